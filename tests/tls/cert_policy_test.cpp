// The profile's certificate-policy options: presets, overrides, parse errors and the
// comparison rules.
#include <gtest/gtest.h>

#include "core/foundation/log.hpp"
#include "core/tls/cert_policy.hpp"

using namespace quor;

namespace {

// Feeds small profile fragments to the certificate-policy parsers and checks the value or the
// exact error text that comes back. Most tests go through parse(), which turns text into an
// OptionList, and through error_of(), which turns a thrown exception into a string, so that good
// and bad input can share one table. The override, sanitizing and logging tests call their
// functions directly. No test depends on another.
OptionList parse(const std::string& text)
{
    OptionList opts;
    opts.parse_from_config(text, nullptr);
    opts.update_map();
    return opts;
}

// The option_error text a profile fragment raises, or "" when it loads.
template <typename F>
std::string error_of(F&& f)
{
    try
    {
        f();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "";
}

struct KuResult
{
    std::vector<unsigned int> ku;
    std::string eku;
};

// Runs the three parsers in the order that matters: the preset fills both r.ku and r.eku, then the
// two specific options each overwrite their own half. Calling the preset last would undo the
// overrides.
KuResult load_ku(const std::string& text, const std::string& prefix = "")
{
    const OptionList opts = parse(text);
    KuResult r;
    KUParse::remote_cert_tls(opts, prefix, r.ku, r.eku);
    KUParse::remote_cert_ku(opts, prefix, r.ku);
    KUParse::remote_cert_eku(opts, prefix, r.eku);
    return r;
}

TEST(CertPolicy, RemoteCertTlsPresets)
{
    KuResult server = load_ku("remote-cert-tls server\n");
    // Vector equality also fixes the order and the number of the values, not just their presence.
    EXPECT_EQ((std::vector<unsigned int>{0xA0, 0x88}), server.ku);
    EXPECT_EQ("TLS Web Server Authentication", server.eku);

    KuResult client = load_ku("remote-cert-tls client\n");
    EXPECT_EQ((std::vector<unsigned int>{0x80, 0x08, 0x88}), client.ku);
    EXPECT_EQ("TLS Web Client Authentication", client.eku);

    KuResult none = load_ku("");
    EXPECT_TRUE(none.ku.empty());
    EXPECT_TRUE(none.eku.empty());
}

TEST(CertPolicy, RemoteCertKuAndEkuReplaceOnlyTheirPart)
{
    // The single e0 replaces both preset values instead of joining them, while the name from the
    // preset stays in eku.
    KuResult r = load_ku("remote-cert-tls server\nremote-cert-ku e0\n");
    EXPECT_EQ((std::vector<unsigned int>{0xE0}), r.ku);
    EXPECT_EQ("TLS Web Server Authentication", r.eku);

    r = load_ku("remote-cert-tls server\nremote-cert-eku 1.3.6.1.5.5.7.3.1\n");
    EXPECT_EQ((std::vector<unsigned int>{0xA0, 0x88}), r.ku);
    EXPECT_EQ("1.3.6.1.5.5.7.3.1", r.eku);

    // Hex in either case; digits past the eighth push the first ones out.
    r = load_ku("remote-cert-ku aB 123456789\n");
    EXPECT_EQ((std::vector<unsigned int>{0xAB, 0x23456789}), r.ku);
}

TEST(CertPolicy, RelayPrefixSelectsRelayOptions)
{
    // Both spellings are present with opposite roles. Reading the unprefixed option by mistake
    // would give the client name, so the result shows which one was looked up.
    KuResult r = load_ku("remote-cert-tls client\nrelay-remote-cert-tls server\n", "relay-");
    EXPECT_EQ("TLS Web Server Authentication", r.eku);
}

TEST(CertPolicy, RemoteCertKuErrors)
{
    // The limit sits between these two strings: 62 values after the option name are accepted and a
    // 63rd is refused. The second string is the first plus one more value.
    std::string values62, values63;
    for (int i = 0; i < 62; ++i)
        values62 += " a0";
    values63 = values62 + " a0";
    struct Case
    {
        // Owning strings are needed here, since two rows are concatenated at run time and a plain
        // pointer into them would dangle.
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"remote-cert-ku\n", "option_error: remote-cert-ku: no hex values specified"},
        {"remote-cert-ku a0 a0x\n", "option_error: remote-cert-ku: error parsing hex value list"},
        {"remote-cert-ku a0 0xa0\n", "option_error: remote-cert-ku: error parsing hex value list"},
        {"remote-cert-ku a0 \"\"\n", "option_error: remote-cert-ku: error parsing hex value list"},
        {"remote-cert-ku" + values62 + "\n", ""},
        {"remote-cert-ku" + values63 + "\n", "option_error: remote-cert-ku: too many parameters"},
        {"remote-cert-tls Server\n", "option_error: remote-cert-tls must be 'client' or 'server'"},
    };
    // A row with an empty error expects the fragment to load, because error_of() returns an empty
    // string when nothing is thrown.
    for (const Case& c : cases)
        EXPECT_EQ(c.error, error_of([&] { load_ku(c.text); })) << c.text;
}

TEST(CertPolicy, NsCertType)
{
    EXPECT_EQ(NSCert::NONE, NSCert::ns_cert_type(parse(""), ""));
    EXPECT_EQ(NSCert::SERVER, NSCert::ns_cert_type(parse("ns-cert-type server\n"), ""));
    EXPECT_EQ(NSCert::CLIENT, NSCert::ns_cert_type(parse("ns-cert-type client\n"), ""));
    // The keyword is matched with its case, and a missing argument gives the same text as a wrong
    // one.
    for (const char* text : {"ns-cert-type Server\n", "ns-cert-type\n"})
        EXPECT_EQ("option_error: ns-cert-type must be 'client' or 'server'",
                  error_of([&] { NSCert::ns_cert_type(parse(text), ""); }))
            << text;
}

TEST(CertPolicy, VerifyX509NameModes)
{
    // Without the option the check is off and accepts whatever name it is given.
    VerifyX509Name none(parse(""), "");
    EXPECT_EQ(VerifyX509Name::VERIFY_X509_NONE, none.get_mode());
    EXPECT_TRUE(none.verify("anything"));

    // With no type word after the name, the comparison is against the whole subject, so one extra
    // character is enough to fail.
    VerifyX509Name subject(parse("verify-x509-name \"CN=vpn\"\n"), "");
    EXPECT_EQ(VerifyX509Name::VERIFY_X509_SUBJECT, subject.get_mode());
    EXPECT_TRUE(subject.verify("CN=vpn"));
    EXPECT_FALSE(subject.verify("CN=vpn2"));

    VerifyX509Name name(parse("verify-x509-name vpn.example name\n"), "");
    // One character more and one character less both fail, which rules out a prefix comparison in
    // either direction.
    EXPECT_TRUE(name.verify("vpn.example"));
    EXPECT_FALSE(name.verify("vpn.examplex"));
    EXPECT_FALSE(name.verify("vpn.exampl"));

    VerifyX509Name prefix(parse("verify-x509-name vpn name-prefix\n"), "");
    // A name equal to the prefix counts as a match; a name shorter than the prefix does not.
    EXPECT_TRUE(prefix.verify("vpn"));
    EXPECT_TRUE(prefix.verify("vpn.example"));
    EXPECT_FALSE(prefix.verify("vp"));
    EXPECT_FALSE(prefix.verify(""));

    VerifyX509Name empty_prefix(parse("verify-x509-name \"\" name-prefix\n"), "");
    EXPECT_TRUE(empty_prefix.verify(""));

    EXPECT_EQ("option_error: Invalid verify-x509-name type: cn",
              error_of([] { VerifyX509Name(parse("verify-x509-name vpn cn\n"), ""); }));
}

TEST(CertPolicy, TlsVersionMinParse)
{
    struct Case
    {
        const char* text;
        TLSVersion::Type expect;
        const char* error;
    };
    // The maximum passed below is V1_2, so 1.3 is unknown here and raises. With or-highest an
    // unknown version becomes that maximum instead, even for a word that is no version at all. A
    // known version such as 1.2 is unaffected by the second word.
    const Case cases[] = {
        {"", TLSVersion::UNDEF, ""},
        {"tls-version-min 1.0\n", TLSVersion::V1_0, ""},
        {"tls-version-min 1.1\n", TLSVersion::V1_1, ""},
        {"tls-version-min 1.2\n", TLSVersion::V1_2, ""},
        {"tls-version-min 1.3\n", TLSVersion::UNDEF, "option_error: tls-version-min: unrecognized TLS version"},
        {"tls-version-min 1.3 or-highest\n", TLSVersion::V1_2, ""},
        {"tls-version-min bogus or-highest\n", TLSVersion::V1_2, ""},
        {"tls-version-min 1.2 or-lowest\n", TLSVersion::V1_2, ""},
    };
    for (const Case& c : cases)
    {
        // When the parser throws, the assignment in the lambda never happens and got keeps UNDEF,
        // which is what the failing row expects.
        TLSVersion::Type got = TLSVersion::UNDEF;
        EXPECT_EQ(c.error,
                  error_of([&] { got = TLSVersion::parse_tls_version_min(parse(c.text), "", TLSVersion::V1_2); }))
            << c.text;
        EXPECT_EQ(c.expect, got) << c.text;
    }
    // A lower maximum makes higher versions unknown.
    EXPECT_EQ(TLSVersion::V1_1, TLSVersion::parse_tls_version_min("1.2", true, TLSVersion::V1_1));
}

TEST(CertPolicy, TlsVersionMinOverride)
{
    struct Case
    {
        TLSVersion::Type start;
        const char* override;
        TLSVersion::Type expect;
    };
    // An empty string and "default" leave the starting value alone, "disabled" clears it, and a
    // named version replaces it. V1_3 can be reached this way because an override takes no
    // maximum.
    const Case cases[] = {
        {TLSVersion::V1_1, "", TLSVersion::V1_1},          {TLSVersion::V1_1, "default", TLSVersion::V1_1},
        {TLSVersion::V1_1, "disabled", TLSVersion::UNDEF}, {TLSVersion::UNDEF, "tls_1_0", TLSVersion::V1_0},
        {TLSVersion::UNDEF, "tls_1_1", TLSVersion::V1_1},  {TLSVersion::UNDEF, "tls_1_2", TLSVersion::V1_2},
        {TLSVersion::UNDEF, "tls_1_3", TLSVersion::V1_3},
    };
    for (const Case& c : cases)
    {
        TLSVersion::Type v = c.start;
        TLSVersion::apply_override(v, c.override);
        EXPECT_EQ(c.expect, v) << c.override;
    }
    // Override strings are matched with their case, so the upper-case spelling of a valid one is
    // refused.
    TLSVersion::Type v = TLSVersion::UNDEF;
    EXPECT_EQ("option_error: tls-version-min: unrecognized override string",
              error_of([&] { TLSVersion::apply_override(v, "TLS_1_2"); }));
}

TEST(CertPolicy, TlsCertProfileParseAndOverride)
{
    EXPECT_EQ(TLSCertProfile::UNDEF, TLSCertProfile::parse_tls_cert_profile(parse(""), ""));
    EXPECT_EQ(TLSCertProfile::LEGACY, TLSCertProfile::parse_tls_cert_profile(parse("tls-cert-profile legacy\n"), ""));
    EXPECT_EQ(TLSCertProfile::PREFERRED,
              TLSCertProfile::parse_tls_cert_profile(parse("tls-cert-profile preferred\n"), ""));
    EXPECT_EQ(TLSCertProfile::SUITEB, TLSCertProfile::parse_tls_cert_profile(parse("tls-cert-profile suiteb\n"), ""));
    EXPECT_EQ("option_error: tls-cert-profile: unrecognized profile name",
              error_of([] { TLSCertProfile::parse_tls_cert_profile(parse("tls-cert-profile insecure\n"), ""); }));

    struct Case
    {
        TLSCertProfile::Type start;
        const char* override;
        TLSCertProfile::Type expect;
    };
    // The names ending in -default fill in only an undefined profile and leave a chosen one as it
    // is. The bare names replace the profile in either direction, for example SUITEB down to
    // LEGACY.
    const Case cases[] = {
        {TLSCertProfile::UNDEF, "preferred-default", TLSCertProfile::PREFERRED},
        {TLSCertProfile::LEGACY, "preferred-default", TLSCertProfile::LEGACY},
        {TLSCertProfile::UNDEF, "legacy-default", TLSCertProfile::LEGACY},
        {TLSCertProfile::PREFERRED, "legacy-default", TLSCertProfile::PREFERRED},
        {TLSCertProfile::LEGACY, "suiteb", TLSCertProfile::SUITEB},
        {TLSCertProfile::SUITEB, "legacy", TLSCertProfile::LEGACY},
        {TLSCertProfile::LEGACY, "preferred", TLSCertProfile::PREFERRED},
        {TLSCertProfile::LEGACY, "default", TLSCertProfile::LEGACY},
        {TLSCertProfile::LEGACY, "", TLSCertProfile::LEGACY},
    };
    for (const Case& c : cases)
    {
        TLSCertProfile::Type t = c.start;
        TLSCertProfile::apply_override(t, c.override);
        EXPECT_EQ(c.expect, t) << c.override;
    }
    TLSCertProfile::Type t = TLSCertProfile::UNDEF;
    EXPECT_EQ("option_error: tls-cert-profile: unrecognized override string",
              error_of([&] { TLSCertProfile::apply_override(t, "none"); }));
}

TEST(CertPolicy, SanitizeX509Name)
{
    struct Case
    {
        const char* in;
        const char* out;
    };
    // Each refused byte becomes one underscore, so the length is kept: a comma and a space give
    // two, and so do the two bytes of the accented letter. Leading dashes are replaced, while a
    // dash further in, as in "vpn-1", stays.
    const Case cases[] = {
        {"--rm -rf", "__rm_-rf"},
        {"/C=US/O=Quor, Inc./CN=vpn-1.example", "/C=US/O=Quor__Inc./CN=vpn-1.example"},
        {"user@example:1=2_3", "user@example:1=2_3"},
        {"a\xc3\xa9", "a__"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, TLSRemote::sanitize_x509_name(c.in)) << c.in;
    // The common name has a narrower set: the colon and the equals sign, which the full subject
    // keeps, are replaced here.
    EXPECT_EQ("vpn_1_2_3", TLSRemote::sanitize_common_name("vpn:1=2 3"));
}

class Catcher : public LogReceiver
{
  public:
    // Lines are appended with nothing between them, so the newlines in text are those of the
    // logger itself.
    void log(const std::string& line) override { text += line; }
    std::string text;
};

TEST(CertPolicy, TlsRemoteLogIsOneEntryOfFourLines)
{
    Catcher catcher;
    // The catcher is declared before the context that takes its address, so it is destroyed after
    // it.
    Log::Context ctx(&catcher);
    TLSRemote::log("vpn", "/CN=vpn.example", "vpn.example");
    EXPECT_EQ("tls-remote validation\n  tls-remote: 'vpn'\n  Subj: '/CN=vpn.example'\n  CN: 'vpn.example'\n",
              catcher.text);
}

} // namespace
