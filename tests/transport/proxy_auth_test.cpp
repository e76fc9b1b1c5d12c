// Proxy-Authenticate parsing and the Basic and Digest answers, against the RFC examples.
#include <gtest/gtest.h>

#include <string>

#include "core/transport/proxy_auth.hpp"
#include "tests/support/test_helpers.hpp"
#include "tests/support/transport/auth_fixtures.hpp"

using namespace quor;
using namespace quor::HTTPProxy;

TEST(ProxyAuthenticate, SplitsSchemeAndQuotedParameters)
{
    const ProxyAuthenticate pa("Digest realm=\"r\", nonce=\"a,b\", qop=\"auth\"");
    EXPECT_EQ(pa.scheme, "Digest");
    ASSERT_EQ(pa.parameters.size(), 3u);
    EXPECT_EQ(pa.parameters[0].name, "realm");
    EXPECT_EQ(pa.parameters[0].value, "r");
    EXPECT_EQ(pa.parameters.get_value("nonce"), "a,b");
    EXPECT_EQ(pa.parameters.get_value("QOP"), "auth");
}

TEST(ProxyAuthenticate, OddValues)
{
    struct Case
    {
        const char* value;
        const char* scheme;
        std::size_t parameters;
    };
    const Case cases[] = {
        {"NTLM", "NTLM", 0},
        {"", "", 0},
        {"Basic realm=\"a b\"", "Basic", 1},
        {"Basic  realm=x", "Basic", 1},         // extra space before the parameters
        {"Digest realm, nonce=1", "Digest", 1}, // a piece without "=" is dropped
        {"Digest a=b=c", "Digest", 1},
        {"\"Quoted Scheme\" x=1", "\"Quoted Scheme\"", 1},
    };
    for (const Case& c : cases)
    {
        const ProxyAuthenticate pa(c.value);
        EXPECT_EQ(pa.scheme, c.scheme) << c.value;
        EXPECT_EQ(pa.parameters.size(), c.parameters) << c.value;
    }
    EXPECT_EQ(ProxyAuthenticate("Digest a=b=c").parameters.get_value("a"), "b=c");
    EXPECT_EQ(ProxyAuthenticate("Basic realm=\"a b\"").parameters.get_value("realm"), "a b");
    EXPECT_EQ(ProxyAuthenticate("Basic realm=\"a\\\"b\"").parameters.get_value("realm"), "a\"b");
}

TEST(ProxyAuthenticate, RendersForTheLog)
{
    EXPECT_EQ(ProxyAuthenticate("Digest realm=\"r\", nonce=n").to_string(),
              "Proxy-Authenticate header\nmethod=Digest\n[0] realm=r\n[1] nonce=n\n");
}

TEST(BasicAuth, EncodesUserColonPassword)
{
    // RFC 7617, section 2, and its UTF-8 example of section 2.1.
    EXPECT_EQ(Basic::authorization_line("Aladdin", "open sesame"),
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
    EXPECT_EQ(Basic::authorization_line("test", "123\xC2\xA3"), "Proxy-Authorization: Basic dGVzdDoxMjPCow==\r\n");
}

class DigestAuth : public testing::Test
{
  protected:
    DigestFactory::Ptr factory = test::make_digest_factory();
    test::RepeatingRandom random{0xAB};

    std::string line(const std::string& challenge)
    {
        return Digest::authorization_line(*factory, random, ProxyAuthenticate(challenge), "alice", "s3cret",
                                          "10.0.0.1:1194");
    }
};

TEST_F(DigestAuth, Rfc2617Example)
{
    const std::string ha1 = Digest::calcHA1(*factory, "", "Mufasa", "testrealm@host.com", "Circle Of Life", "", "");
    EXPECT_EQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    EXPECT_EQ(Digest::calcResponse(*factory, ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth",
                                   "GET", "/dir/index.html", ""),
              "6629fae49393a05397450978507c4ef1");
}

TEST_F(DigestAuth, Rfc7616Md5Example)
{
    const std::string ha1 =
        Digest::calcHA1(*factory, "MD5", "Mufasa", "http-auth@example.org", "Circle of Life", "", "");
    EXPECT_EQ(Digest::calcResponse(*factory, ha1, "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "00000001",
                                   "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "auth", "GET", "/dir/index.html",
                                   ""),
              "8ca523f5e9506fed4657c9700eebdbec");
}

TEST_F(DigestAuth, SessionFormKeysHa1WithBothNonces)
{
    EXPECT_EQ(Digest::calcHA1(*factory, "md5-SESS", "alice", "proxy", "s3cret", "n0nce", "abababababababab"),
              "46777959b413735777226a6abb11a435");
}

TEST_F(DigestAuth, AnswersWithQopAuthEchoedAlgorithmAndOpaque)
{
    EXPECT_EQ(line("Digest realm=\"proxy\", nonce=\"n0nce\", qop=\"auth,auth-int\", algorithm=MD5-sess, "
                   "opaque=\"op\""),
              "Proxy-Authorization: Digest username=\"alice\", realm=\"proxy\", nonce=\"n0nce\", "
              "uri=\"10.0.0.1:1194\", qop=auth, nc=00000001, cnonce=\"abababababababab\", "
              "response=\"3ff91e236b7925f96a8ccbaa30f44732\", algorithm=MD5-sess, opaque=\"op\"\r\n");
}

TEST_F(DigestAuth, WithoutOfferedQopSendsTheRfc2069Form)
{
    EXPECT_EQ(line("Digest realm=\"proxy\", nonce=\"n0nce\""),
              "Proxy-Authorization: Digest username=\"alice\", realm=\"proxy\", nonce=\"n0nce\", "
              "uri=\"10.0.0.1:1194\", response=\"ad4d63afe58dcd02bb748bfb94f419f5\"\r\n");
}

TEST_F(DigestAuth, QuotesValuesSafely)
{
    const std::string l = Digest::authorization_line(*factory, random, ProxyAuthenticate("Digest realm=r, nonce=n"),
                                                     "a\"b\\c", "p", "h:1");
    EXPECT_NE(l.find("username=\"a\\\"b\\\\c\""), std::string::npos) << l;
}

TEST_F(DigestAuth, RefusesWhatItDoesNotImplement)
{
    EXPECT_EQ(test::error_of([&] { line("Digest realm=r, nonce=n, qop=auth, algorithm=SHA-256"); }),
              "unsupported algorithm: SHA-256");
    EXPECT_EQ(test::error_of([&] { line("Digest realm=r, nonce=n, qop=\"auth-int\""); }), "unsupported qop: auth-int");
    EXPECT_EQ(test::error_of([&] { line("Digest realm=r, nonce=n, algorithm=MD5-sess"); }),
              "algorithm MD5-sess needs a qop");
    test::RepeatingRandom weak(1, false);
    EXPECT_EQ(test::error_of([&] {
                  Digest::authorization_line(*factory, weak, ProxyAuthenticate("Digest realm=r, nonce=n, qop=auth"),
                                             "u", "p", "h:1");
              }),
              "RandomAPI: repeating algorithm is not crypto-strength");
}
