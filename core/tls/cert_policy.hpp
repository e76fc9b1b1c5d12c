// Server-certificate policy taken from the profile: the parsers of "ns-cert-type",
// "remote-cert-tls", "remote-cert-ku", "remote-cert-eku", "verify-x509-name",
// "tls-remote", "tls-version-min" and "tls-cert-profile", their presets and the
// comparison rules the TLS session applies to the server's leaf certificate.
#pragma once

#include <string>
#include <vector>

#include "core/foundation/option_list.hpp"

namespace quor {

namespace NSCert {
enum Type
{
    NONE = 0,
    CLIENT = 1,
    SERVER = 2,
};

Type ns_cert_type(const std::string& ct);
Type ns_cert_type(const OptionList& opt, const std::string& relay_prefix);
} // namespace NSCert

namespace KUParse {
enum TLSWebType
{
    TLS_WEB_NONE = 0,
    TLS_WEB_SERVER = 1,
    TLS_WEB_CLIENT = 2,
};

// Fills the key-usage list and extended key usage with the preset of the type.
void remote_cert_tls(TLSWebType wt, std::vector<unsigned int>& ku, std::string& eku);
void remote_cert_tls(const OptionList& opt, const std::string& relay_prefix, std::vector<unsigned int>& ku,
                     std::string& eku);
TLSWebType remote_cert_type(const std::string& ct);
// Each replaces its part only when its option is present.
void remote_cert_ku(const OptionList& opt, const std::string& relay_prefix, std::vector<unsigned int>& ku);
void remote_cert_eku(const OptionList& opt, const std::string& relay_prefix, std::string& eku);
} // namespace KUParse

class VerifyX509Name
{
  public:
    enum Mode
    {
        VERIFY_X509_NONE = 0,
        VERIFY_X509_SUBJECT = 1,
        VERIFY_X509_NAME = 2,
        VERIFY_X509_NAME_PREFIX = 3,
    };

    VerifyX509Name() = default;
    VerifyX509Name(const OptionList& opt, const std::string& relay_prefix) { init(opt, relay_prefix); }

    void init(const OptionList& opt, const std::string& relay_prefix);
    // Whether the certificate's subject or common name satisfies the configured value.
    bool verify(const std::string& value) const;

    Mode get_mode() const { return mode_; }
    const std::string& get_value() const { return verify_value_; }

    static Mode parse_x509_verify_mode(const std::string& type);

  private:
    Mode mode_ = VERIFY_X509_NONE;
    std::string verify_value_;
};

namespace TLSVersion {
enum Type
{
    UNDEF = 0,
    V1_0 = 1,
    V1_1 = 2,
    V1_2 = 3,
    V1_3 = 4,
};

std::string to_string(Type version);
Type parse_tls_version_min(const std::string& ver, bool or_highest, Type max_version);
Type parse_tls_version_min(const OptionList& opt, const std::string& relay_prefix, Type max_version);
void apply_override(Type& tvm, const std::string& override);
} // namespace TLSVersion

namespace TLSCertProfile {
enum Type
{
    UNDEF = 0,
    LEGACY = 1,
    PREFERRED = 2,
    SUITEB = 3,
};

Type parse_tls_cert_profile(const std::string& profile_name);
Type parse_tls_cert_profile(const OptionList& opt, const std::string& relay_prefix);
void apply_override(Type& type, const std::string& override);
} // namespace TLSCertProfile

namespace TLSRemote {
// The subject as "tls-remote" compares it: unusual characters and leading hyphens become
// "_", so a name cannot smuggle option-like or shell-like text into logs and scripts.
std::string sanitize_x509_name(const std::string& str);
// The common name as "tls-remote" compares it.
std::string sanitize_common_name(const std::string& str);
void log(const std::string& tls_remote, const std::string& subject, const std::string& common_name);
} // namespace TLSRemote

} // namespace quor
