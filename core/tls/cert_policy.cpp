// Certificate policy parsers and comparisons; see cert_policy.hpp.
#include "core/tls/cert_policy.hpp"

#include "core/foundation/log.hpp"

namespace quor {

namespace {
// Compares plain ASCII ranges and so does not depend on the locale. Bytes of a multi-byte UTF-8
// character fail the test, and the sanitizers turn each of them into its own underscore.
bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One hexadecimal value of "remote-cert-ku"; digits past the eighth push out the first.
bool parse_hex(const std::string& text, unsigned int& value)
{
    if (text.empty())
        return false;
    unsigned int v = 0;
    for (char c : text)
    {
        unsigned int digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return false;
        // Each digit shifts the value by four bits: "a0" gives 10, then 10 * 16 + 0 = 160. A "0x"
        // prefix is refused because "x" is no hex digit.
        v = (v << 4) | digit;
    }
    value = v;
    return true;
}
} // namespace

// The match is exact and case-sensitive; anything other than the two words throws instead of
// falling back to NONE.
NSCert::Type NSCert::ns_cert_type(const std::string& ct)
{
    if (ct == "client")
        return CLIENT;
    if (ct == "server")
        return SERVER;
    throw option_error("ns-cert-type must be 'client' or 'server'");
}

// The prefix is put in front of the option name, so the same parser can read a second, separately
// named set of options. An absent option gives NONE.
NSCert::Type NSCert::ns_cert_type(const OptionList& opt, const std::string& relay_prefix)
{
    const Option* o = opt.get_ptr(relay_prefix + "ns-cert-type");
    if (!o)
        return NONE;
    return ns_cert_type(o->get_optional(1, 16));
}

void KUParse::remote_cert_tls(TLSWebType wt, std::vector<unsigned int>& ku, std::string& eku)
{
    // Cleared first, so TLS_WEB_NONE leaves both empty and nothing of an earlier preset survives.
    ku.clear();
    eku.clear();
    switch (wt)
    {
    case TLS_WEB_SERVER:
        ku = {0xa0, 0x88};
        eku = "TLS Web Server Authentication";
        break;
    case TLS_WEB_CLIENT:
        ku = {0x80, 0x08, 0x88};
        eku = "TLS Web Client Authentication";
        break;
    case TLS_WEB_NONE: break;
    }
}

KUParse::TLSWebType KUParse::remote_cert_type(const std::string& ct)
{
    if (ct == "server")
        return TLS_WEB_SERVER;
    if (ct == "client")
        return TLS_WEB_CLIENT;
    throw option_error("remote-cert-tls must be 'client' or 'server'");
}

// Unlike remote_cert_ku and remote_cert_eku, this resets both outputs even when its option is
// absent. It therefore has to run before those two, or it would erase the values they set.
void KUParse::remote_cert_tls(const OptionList& opt, const std::string& relay_prefix, std::vector<unsigned int>& ku,
                              std::string& eku)
{
    TLSWebType wt = TLS_WEB_NONE;
    if (const Option* o = opt.get_ptr(relay_prefix + "remote-cert-tls"))
        wt = remote_cert_type(o->get(1, 16));
    remote_cert_tls(wt, ku, eku);
}

void KUParse::remote_cert_ku(const OptionList& opt, const std::string& relay_prefix, std::vector<unsigned int>& ku)
{
    const Option* o = opt.get_ptr(relay_prefix + "remote-cert-ku");
    if (!o)
        return;
    // Element 0 is the option name, so the limits here allow 1 to 62 hex values.
    if (o->size() < 2)
        throw option_error("remote-cert-ku: no hex values specified");
    if (o->size() > 63)
        throw option_error("remote-cert-ku: too many parameters");
    // Values are gathered in a local list, so one bad entry throws without changing ku. On success
    // the list replaces a preset rather than adding to it.
    std::vector<unsigned int> values;
    for (std::size_t i = 1; i < o->size(); ++i)
    {
        unsigned int value = 0;
        if (!parse_hex(o->get(i, 16), value))
            throw option_error("remote-cert-ku: error parsing hex value list");
        values.push_back(value);
    }
    ku = std::move(values);
}

void KUParse::remote_cert_eku(const OptionList& opt, const std::string& relay_prefix, std::string& eku)
{
    if (const Option* o = opt.get_ptr(relay_prefix + "remote-cert-eku"))
        eku = o->get(1, 256);
}

void VerifyX509Name::init(const OptionList& opt, const std::string& relay_prefix)
{
    const Option* o = opt.get_ptr(relay_prefix + "verify-x509-name");
    // Without the option the object keeps its state; a fresh one stays at VERIFY_X509_NONE, which
    // accepts every name.
    if (!o)
        return;
    verify_value_ = o->get(1, 256);
    // The type argument may be left out, in which case the whole subject is compared.
    mode_ = parse_x509_verify_mode(o->get_default(2, 256, "subject"));
}

VerifyX509Name::Mode VerifyX509Name::parse_x509_verify_mode(const std::string& type)
{
    if (type == "subject")
        return VERIFY_X509_SUBJECT;
    if (type == "name")
        return VERIFY_X509_NAME;
    if (type == "name-prefix")
        return VERIFY_X509_NAME_PREFIX;
    throw option_error("Invalid verify-x509-name type: " + type);
}

bool VerifyX509Name::verify(const std::string& value) const
{
    switch (mode_)
    {
    case VERIFY_X509_NONE: return true;
    case VERIFY_X509_SUBJECT:
    // Both modes use the same exact, case-sensitive comparison. They differ only in what the
    // caller must pass: the subject or the common name, chosen through get_mode.
    case VERIFY_X509_NAME: return value == verify_value_;
    case VERIFY_X509_NAME_PREFIX:
        // With the prefix "server-", the name "server-12" passes, while the shorter "server"
        // fails.
        return value.compare(0, verify_value_.size(), verify_value_) == 0 && value.size() >= verify_value_.size();
    }
    return false;
}

std::string TLSVersion::to_string(Type version)
{
    switch (version)
    {
    case UNDEF: return "UNDEF";
    case V1_0: return "V1_0";
    case V1_1: return "V1_1";
    case V1_2: return "V1_2";
    case V1_3: return "V1_3";
    }
    return "???";
}

// A version counts only if max_version reaches it, which relies on the enum values rising with the
// version. With "1.2" and a maximum of V1_1 no branch matches: or_highest then yields V1_1,
// otherwise it throws. An unknown version string takes the same path.
TLSVersion::Type TLSVersion::parse_tls_version_min(const std::string& ver, bool or_highest, Type max_version)
{
    if (ver == "1.0" && max_version >= V1_0)
        return V1_0;
    if (ver == "1.1" && max_version >= V1_1)
        return V1_1;
    if (ver == "1.2" && max_version >= V1_2)
        return V1_2;
    if (or_highest)
        return max_version;
    throw option_error("tls-version-min: unrecognized TLS version");
}

TLSVersion::Type TLSVersion::parse_tls_version_min(const OptionList& opt, const std::string& relay_prefix,
                                                   Type max_version)
{
    const Option* o = opt.get_ptr(relay_prefix + "tls-version-min");
    // UNDEF tells the caller that the profile sets no minimum.
    if (!o)
        return UNDEF;
    const std::string ver = o->get_optional(1, 16);
    // Any other second argument is ignored without an error.
    const bool or_highest = o->get_optional(2, 16) == "or-highest";
    return parse_tls_version_min(ver, or_highest, max_version);
}

// Meant to run on the parsed profile value. A named version replaces it whether higher or lower,
// and "disabled" drops the minimum altogether. Empty or "default" keeps it, and an unknown string
// throws with tvm unchanged.
void TLSVersion::apply_override(Type& tvm, const std::string& override)
{
    if (override.empty() || override == "default")
        return;
    if (override == "disabled")
        tvm = UNDEF;
    else if (override == "tls_1_0")
        tvm = V1_0;
    else if (override == "tls_1_1")
        tvm = V1_1;
    else if (override == "tls_1_2")
        tvm = V1_2;
    else if (override == "tls_1_3")
        tvm = V1_3;
    else
        throw option_error("tls-version-min: unrecognized override string");
}

TLSCertProfile::Type TLSCertProfile::parse_tls_cert_profile(const std::string& profile_name)
{
    if (profile_name == "legacy")
        return LEGACY;
    if (profile_name == "preferred")
        return PREFERRED;
    if (profile_name == "suiteb")
        return SUITEB;
    throw option_error("tls-cert-profile: unrecognized profile name");
}

TLSCertProfile::Type TLSCertProfile::parse_tls_cert_profile(const OptionList& opt, const std::string& relay_prefix)
{
    const Option* o = opt.get_ptr(relay_prefix + "tls-cert-profile");
    // UNDEF stays distinct from LEGACY so that apply_override can tell an absent option from an
    // explicit choice.
    if (!o)
        return UNDEF;
    return parse_tls_cert_profile(o->get_optional(1, 16));
}

// Plain names replace the profile's choice, while the "-default" forms only fill a gap. Given
// SUITEB, "legacy" yields LEGACY but "legacy-default" leaves SUITEB; given UNDEF, both yield
// LEGACY.
void TLSCertProfile::apply_override(Type& type, const std::string& override)
{
    if (override.empty() || override == "default")
        return;
    if (override == "legacy")
        type = LEGACY;
    else if (override == "preferred")
        type = PREFERRED;
    else if (override == "suiteb")
        type = SUITEB;
    else if (override == "legacy-default")
    {
        if (type == UNDEF)
            type = LEGACY;
    }
    else if (override == "preferred-default")
    {
        if (type == UNDEF)
            type = PREFERRED;
    }
    else
        throw option_error("tls-cert-profile: unrecognized override string");
}

std::string TLSRemote::sanitize_x509_name(const std::string& str)
{
    std::string ret;
    ret.reserve(str.size());
    // Stays true until the first character that is not a hyphen, so only the leading run is
    // replaced: "--a-b" becomes "__a-b".
    bool leading_dash = true;
    for (char c : str)
    {
        if (c == '-' && leading_dash)
        {
            ret += '_';
            continue;
        }
        leading_dash = false;
        // Colons and equals signs are kept so that the fields of a subject stay readable. Commas
        // and spaces are not: "C=US, CN=a b" becomes "C=US__CN=a_b".
        if (is_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '_' || c == '@')
            ret += c;
        else
            ret += '_';
    }
    return ret;
}

std::string TLSRemote::sanitize_common_name(const std::string& str)
{
    std::string ret;
    ret.reserve(str.size());
    // Stricter than the subject form on ":" and "=", but leading hyphens stay: "-a=b" becomes
    // "-a_b". A configured value must be written in this replaced form to match.
    for (char c : str)
        ret += (is_alnum(c) || c == '-' || c == '.' || c == '/' || c == '@' || c == '_') ? c : '_';
    return ret;
}

void TLSRemote::log(const std::string& tls_remote, const std::string& subject, const std::string& common_name)
{
    // The quotes make empty values and stray blanks visible when a comparison fails.
    QUOR_LOG("tls-remote validation"
             << "\n  tls-remote: '" << tls_remote << "'"
             << "\n  Subj: '" << subject << "'"
             << "\n  CN: '" << common_name << "'");
}

} // namespace quor
