// The proxy settings read from a profile and the CONNECT request they give.
#include <gtest/gtest.h>

#include <string>

#include "core/transport/http_proxy_options.hpp"
#include "tests/support/test_helpers.hpp"

using namespace quor;
using HTTPProxyTransport::Options;

namespace {

// Gives a null pointer when the profile has no http-proxy directive. The option list ends with
// this function, so the test that looks at touched() parses a list of its own.
Options::Ptr options_of(const std::string& profile)
{
    const OptionList list = test::read_profile(profile);
    return Options::parse(list);
}

// Uses the options without a null check, so the profile must name a proxy. The empty last argument
// asks for the generated headers.
std::string request_of(const std::string& profile)
{
    const Options::Ptr o = options_of(profile);
    return o->connect_request("server-a", "443", std::string());
}

} // namespace

TEST(HttpProxyOptions, NoProxyDirectiveGivesNoOptions)
{
    EXPECT_FALSE(options_of("remote server-a 443 tcp\n"));
}

TEST(HttpProxyOptions, ReadsTheProxy)
{
    const Options::Ptr o = options_of("http-proxy proxy-a 8080\nremote server-a 443 tcp\n");
    ASSERT_TRUE(o);
    // A null list must stop the test here, because the next lines read its first item.
    ASSERT_TRUE(o->proxy_list);
    EXPECT_EQ(o->proxy_list->get_item(0).host, "proxy-a");
    EXPECT_EQ(o->proxy_list->get_item(0).port, "8080");
    EXPECT_EQ(o->proxy_list->get_item(0).protocol(), Protocol::TCPv4);
    // Basic authentication is allowed by default and with "auto"; "auto-nct" turns it off.
    EXPECT_TRUE(o->cleartext_allowed);
    EXPECT_FALSE(options_of("http-proxy proxy-a 8080 auto-nct\n")->cleartext_allowed);
    EXPECT_TRUE(options_of("http-proxy proxy-a 8080 auto\n")->cleartext_allowed);
    // The last directive wins.
    EXPECT_EQ(options_of("http-proxy a 1\nhttp-proxy b 2\n")->proxy_list->get_item(0).host, "b");
}

TEST(HttpProxyOptions, ReadsCredentials)
{
    // The block's first line is the user name and its second the password. The doubled backslash
    // is one character in the profile, and the domain stays part of user_name.
    const Options::Ptr o =
        options_of("http-proxy proxy-a 8080\n<http-proxy-user-pass>\nDOM\\alice\ns3cret\n</http-proxy-user-pass>\n");
    EXPECT_EQ(o->user_name, "DOM\\alice");
    EXPECT_EQ(o->user_password, "s3cret");
    // With no second line the password is empty, and this is not an error.
    const Options::Ptr user_only =
        options_of("http-proxy proxy-a 8080\n<http-proxy-user-pass>\nbob\n</http-proxy-user-pass>\n");
    EXPECT_EQ(user_only->user_name, "bob");
    EXPECT_EQ(user_only->user_password, "");
    EXPECT_EQ(options_of("http-proxy proxy-a 8080\n")->user_name, "");
    // Three arguments are too many for the directive, and the failure must carry the name
    // creds_error.
    EXPECT_NE(test::error_of([&] {
                  options_of("http-proxy proxy-a 8080\nhttp-proxy-user-pass a b c\n");
              }).find("creds_error"),
              std::string::npos);
}

TEST(HttpProxyOptions, PlainRequest)
{
    // With no options set, the version is 1.0 and there is no User-Agent. The Host header carries
    // the name without the port, unlike the request line.
    EXPECT_EQ(request_of("http-proxy proxy-a 8080\n"), "CONNECT server-a:443 HTTP/1.0\r\nHost: server-a\r\n\r\n");
}

TEST(HttpProxyOptions, VersionAgentAndCustomHeadersInOrder)
{
    // The custom headers keep the profile's order whichever option name brought them, then come
    // User-Agent and Host. AGENT is given before them here and still lands after them. Two
    // arguments are joined as "X-One: 1", while a single one is taken as the whole line.
    EXPECT_EQ(request_of("http-proxy proxy-a 8080\n"
                         "http-proxy-option VERSION 1.1\n"
                         "http-proxy-option AGENT probe\n"
                         "http-proxy-option EXT1 X-One 1\n"
                         "http-proxy-option CUSTOM-HEADER \"X-Whole: line\"\n"
                         "http-proxy-option EXT2 X-Two 2\n"),
              "CONNECT server-a:443 HTTP/1.1\r\nX-One: 1\r\nX-Whole: line\r\nX-Two: 2\r\nUser-Agent: probe\r\n"
              "Host: server-a\r\n\r\n");
}

TEST(HttpProxyOptions, CustomHostHeaderSuppressesTheGeneratedOne)
{
    // The header's name decides, whether it comes as an argument of its own or inside a whole
    // line.
    EXPECT_EQ(request_of("http-proxy proxy-a 8080\nhttp-proxy-option CUSTOM-HEADER Host server-b\n"),
              "CONNECT server-a:443 HTTP/1.0\r\nHost: server-b\r\n\r\n");
    // The comparison ignores case, but the line is sent as it was written.
    EXPECT_EQ(request_of("http-proxy proxy-a 8080\nhttp-proxy-option EXT1 \"host: server-b\"\n"),
              "CONNECT server-a:443 HTTP/1.0\r\nhost: server-b\r\n\r\n");
    // A header merely starting with "Host" is another header.
    EXPECT_EQ(request_of("http-proxy proxy-a 8080\nhttp-proxy-option EXT1 Hostname x\n"),
              "CONNECT server-a:443 HTTP/1.0\r\nHostname: x\r\nHost: server-a\r\n\r\n");
}

TEST(HttpProxyOptions, PreparedHeadersReplaceTheGeneratedOnes)
{
    const Options::Ptr o = options_of("http-proxy proxy-a 8080\n");
    // Text in the last argument goes in as it is, with no generated Host beside it. It must end
    // its own last line, since only the closing blank line is added.
    EXPECT_EQ(o->connect_request("10.0.0.1", "1194", "Host: x\r\nProxy-Authorization: Basic eA==\r\n"),
              "CONNECT 10.0.0.1:1194 HTTP/1.0\r\nHost: x\r\nProxy-Authorization: Basic eA==\r\n\r\n");
}

TEST(HttpProxyOptions, UnknownOptionIsLeftUnused)
{
    // Items keep the profile's order: 0 is http-proxy, 1 is FUTURE and 2 is AGENT.
    const OptionList list = test::read_profile("http-proxy proxy-a 8080\nhttp-proxy-option FUTURE x\n"
                                               "http-proxy-option AGENT a\n");
    Options::parse(list);
    // Parsing does not throw on the unknown name; it leaves the item unmarked, so a caller can
    // still find it among the unused options.
    EXPECT_FALSE(list[1].touched());
    EXPECT_TRUE(list[2].touched());
}

TEST(HttpProxyOptions, RefusesMissingAndOverlongArguments)
{
    const char* const bad[] = {
        "http-proxy proxy-a\n",
        "http-proxy\n",
        "http-proxy proxy-a 99999\n", // not a port
        "http-proxy proxy-a 8080\nhttp-proxy-option VERSION\n",
        "http-proxy proxy-a 8080\nhttp-proxy-option EXT1\n",
    };
    // error_of gives "<no error>" when nothing was thrown, so any other text means that the
    // profile was refused.
    for (const char* profile : bad)
        EXPECT_NE(test::error_of([&] { options_of(profile); }), "<no error>") << profile;
    // An overlong host is checked by its error name, to tell a refusal for length from some other
    // failure.
    const std::string long_host(257, 'h');
    EXPECT_NE(test::error_of([&] { options_of("http-proxy " + long_host + " 8080\n"); }).find("option_error"),
              std::string::npos);
}

TEST(HttpProxyOptions, LogLeavesOutCredentials)
{
    // The header is found whatever its case, and its line is cut after the scheme word: "Digest
    // username=..." becomes "Digest". The other lines pass through unchanged.
    EXPECT_EQ(HTTPProxyTransport::request_for_log("CONNECT a:1 HTTP/1.0\r\nproxy-authorization: Digest username=\"u\", "
                                                  "response=\"x\"\r\nHost: a\r\n\r\n"),
              "CONNECT a:1 HTTP/1.0\r\nproxy-authorization: Digest\r\nHost: a\r\n\r\n");
    // A header with no request line before it is cut in the same way.
    EXPECT_EQ(HTTPProxyTransport::request_for_log("Proxy-Authorization: Basic c2VjcmV0\r\n"),
              "Proxy-Authorization: Basic\r\n");
}
