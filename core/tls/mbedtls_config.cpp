// Loading and holding the TLS configuration of a profile; see mbedtls_context.hpp.
#include <mbedtls/x509_crt.h>

#include "core/foundation/log.hpp"
#include "core/tls/mbedtls_context.hpp"
#include "core/crypto/mbedtls_exception.hpp"

namespace quor {

namespace mbedtls_ctx_private {

// MBEDTLS_X509_ID_FLAG shifts 1 left by the id minus one, so id 3 gives 4. MBEDTLS_MD_NONE is 0
// and has no bit, so it must not be passed.
constexpr uint32_t md_flag(mbedtls_md_type_t md)
{
    return MBEDTLS_X509_ID_FLAG(md);
}

// Accepts what older servers still present: SHA-1 signatures and 1024-bit RSA.
const mbedtls_x509_crt_profile crt_profile_legacy = {
    md_flag(MBEDTLS_MD_SHA1) | md_flag(MBEDTLS_MD_SHA224) | md_flag(MBEDTLS_MD_SHA256) | md_flag(MBEDTLS_MD_SHA384)
        | md_flag(MBEDTLS_MD_SHA512) | md_flag(MBEDTLS_MD_RIPEMD160),
    0xFFFFFFF, // any public key type
    0xFFFFFFF, // any curve
    1024,
};

// Fields are positional: digests, key types, curves, smallest RSA size in bits. A certificate
// signed with SHA-1 or SHA-224, or holding a 1024-bit RSA key, passes the legacy profile's limits
// but not these.
const mbedtls_x509_crt_profile crt_profile_preferred = {
    md_flag(MBEDTLS_MD_SHA256) | md_flag(MBEDTLS_MD_SHA384) | md_flag(MBEDTLS_MD_SHA512),
    0xFFFFFFF,
    0xFFFFFFF,
    2048,
};

} // namespace mbedtls_ctx_private

namespace {
// The text a file-type option carries: its whole inline block, lines included.
constexpr std::size_t FILE_TEXT_MAX = Option::MULTILINE;

// The library speaks TLS 1.2 at most: a newer floor cannot be met, and falling back to the
// lowest version instead would weaken the connection the user meant to strengthen.
TLSVersion::Type clamp_to_supported(TLSVersion::Type tvm)
{
    // The comparison relies on the enumerators running from oldest to newest; V1_1 comes back
    // unchanged.
    if (tvm > TLSVersion::V1_2)
    {
        QUOR_LOG("mbed TLS: tls-version-min " << TLSVersion::to_string(tvm)
                                              << " is newer than this TLS library supports, using V1_2");
        return TLSVersion::V1_2;
    }
    return tvm;
}
} // namespace

// Load the certificate first: with local_cert_enabled set, the context's constructor throws if
// there is none. Sessions read this Config through the context when they are created and again
// while verifying, so later changes can still reach them.
SSLFactoryAPI::Ptr MbedTLSContext::Config::new_factory()
{
    return SSLFactoryAPI::Ptr(new MbedTLSContext(this));
}

void MbedTLSContext::Config::set_session_ticket_handler(TLSSessionTicketBase*)
{
    throw MbedTLSException("set_session_ticket_handler not implemented");
}

void MbedTLSContext::Config::set_client_session_tickets(bool)
{
    throw MbedTLSException("set_client_session_tickets not implemented");
}

void MbedTLSContext::Config::set_sni_handler(SNI::HandlerBase*)
{
    throw MbedTLSException("set_sni_handler not implemented");
}

// load() calls this for a non-empty "sni" option, so a profile that carries one fails to load
// instead of running without the name.
void MbedTLSContext::Config::set_sni_name(const std::string&)
{
    throw MbedTLSException("set_sni_name not implemented");
}

// Must run before load_private_key(), which hands the password held at that moment to the key
// parser. Setting it later does not touch a key already loaded.
void MbedTLSContext::Config::set_private_key_password(const std::string& pwd)
{
    priv_key_pwd =
        BufferAllocated(reinterpret_cast<const unsigned char*>(pwd.data()), pwd.size(), BufferFlags::WIPE_ON_FREE);
}

// The new chain is built before reset() swaps it in, so if its constructor throws, the earlier
// chain stays. Running sessions hold their own reference to the chain they started with.
void MbedTLSContext::Config::load_ca(const std::string& ca_txt, bool strict)
{
    ca_chain.reset(new MbedTLSPKI::X509Cert(ca_txt, "ca", strict));
}

void MbedTLSContext::Config::load_crl(const std::string& crl_txt)
{
    crl_chain.reset(new MbedTLSPKI::X509CRL(crl_txt));
}

void MbedTLSContext::Config::load_cert(const std::string& cert_txt)
{
    crt_chain.reset(new MbedTLSPKI::X509Cert(cert_txt, "cert", true));
}

void MbedTLSContext::Config::load_cert(const std::string& cert_txt, const std::string& extra_certs_txt)
{
    // This creates the chain that parse() is then called on, so it has to come first; it also
    // discards extra certificates from an earlier load.
    load_cert(cert_txt);
    if (!extra_certs_txt.empty())
        crt_chain->parse(extra_certs_txt, "extra-certs", true);
}

void MbedTLSContext::Config::load_private_key(const std::string& key_txt)
{
    priv_key.reset(new MbedTLSPKI::PKContext(key_txt, "config", priv_key_pwd));
}

void MbedTLSContext::Config::load_dh(const std::string& dh_txt)
{
    dh.reset(new MbedTLSPKI::DH(dh_txt, "server-config"));
}

std::string MbedTLSContext::Config::extract_ca() const
{
    return ca_chain ? ca_chain->extract() : std::string();
}

std::string MbedTLSContext::Config::extract_crl() const
{
    return crl_chain ? crl_chain->extract() : std::string();
}

std::string MbedTLSContext::Config::extract_cert() const
{
    return crt_chain ? crt_chain->extract() : std::string();
}

std::vector<std::string> MbedTLSContext::Config::extract_extra_certs() const
{
    return crt_chain ? crt_chain->extract_extra_certs() : std::vector<std::string>();
}

std::string MbedTLSContext::Config::extract_private_key() const
{
    return priv_key ? priv_key->extract() : std::string();
}

std::string MbedTLSContext::Config::extract_dh() const
{
    return dh ? dh->extract() : std::string();
}

// PK_NONE means that no key is held here, which is also the normal state with external PKI, where
// load() skips the "key" option.
PKType::Type MbedTLSContext::Config::private_key_type() const
{
    return priv_key ? priv_key->key_type() : PKType::PK_NONE;
}

std::size_t MbedTLSContext::Config::private_key_length() const
{
    return priv_key ? priv_key->key_length() : 0;
}

void MbedTLSContext::Config::set_tls_version_min(TLSVersion::Type tvm)
{
    tls_version_min = clamp_to_supported(tvm);
}

void MbedTLSContext::Config::set_tls_version_min_override(const std::string& override)
{
    TLSVersion::apply_override(tls_version_min, override);
    // The override may have raised the floor past what the library speaks, so the limit is applied
    // again to the result.
    tls_version_min = clamp_to_supported(tls_version_min);
}

void MbedTLSContext::Config::set_tls_cert_profile_override(const std::string& override)
{
    TLSCertProfile::apply_override(tls_cert_profile, override);
}

void MbedTLSContext::Config::set_x509_track(X509Track::ConfigSet x509_track_config_arg)
{
    x509_track_config = std::move(x509_track_config_arg);
}

// The argument must not be null, as it is dereferenced at once. The check runs before the
// assignment, so a generator that fails it by throwing leaves the old one in place. Creating a
// session without a generator throws.
void MbedTLSContext::Config::set_rng(const RandomAPI::Ptr& rng_arg)
{
    rng_arg->assert_crypto();
    rng = rng_arg;
}

// An empty override keeps the present list; it does not clear it.
void MbedTLSContext::Config::set_tls_cipher_list(const std::string& override)
{
    if (!override.empty())
        tls_cipher_list = override;
}

void MbedTLSContext::Config::set_tls_ciphersuite_list(const std::string&)
{
    // TLS 1.3 suites: this library has no TLS 1.3.
}

void MbedTLSContext::Config::set_tls_groups(const std::string& groups)
{
    if (groups.empty())
        return;
    // Throws when not one name is known, so a useless list is reported while configuring. A list
    // with some unknown names is stored as written, and each session logs and skips those.
    check_groups(groups);
    tls_groups = groups;
}

// local_cert_enabled, external_pki and the key password steer what is read here, so set them
// beforehand. Fields are assigned one by one: an exception part way leaves the earlier ones
// changed.
void MbedTLSContext::Config::load(const OptionList& opt, unsigned int lflags)
{
    // Without this flag the mode set earlier stays, and it decides below whether "dh" is read.
    if (lflags & SSLConst::LOAD_MODE_FROM_OPTIONS)
        mode = Mode(opt.exists("client") ? Mode::CLIENT : Mode::SERVER);

    // Both the caller's permission and the profile's option are needed. The bit is only added
    // here, so loading another profile into the same object does not remove it.
    if ((lflags & SSLConst::LOAD_ALLOW_NO_CLIENT_CERT) && opt.exists("client-cert-not-required"))
        flags |= SSLConst::NO_PEER_VERIFY;

    const std::string sni = opt.get_optional("sni", 1, 256);
    if (!sni.empty())
        set_sni_name(sni);

    std::string ca_txt = opt.cat("ca");
    // The relay's authorities are added to those of the profile and do not replace them.
    if (lflags & SSLConst::LOAD_RELAY)
        ca_txt += opt.cat("relay-extra-ca");
    load_ca(ca_txt, true);

    const std::string crl_txt = opt.cat("crl-verify");
    if (!crl_txt.empty())
        load_crl(crl_txt);

    if (local_cert_enabled)
    {
        const std::string& cert_txt = opt.get("cert", 1, FILE_TEXT_MAX);
        const std::string ec_txt = opt.cat("extra-certs");
        load_cert(cert_txt, ec_txt);
        // With external PKI the private key stays outside this process's configuration, and
        // signing goes through epki_sign.
        if (!external_pki)
            load_private_key(opt.get("key", 1, FILE_TEXT_MAX));
    }

    // Only the server chooses the Diffie-Hellman parameters in TLS, so a client has no use for
    // them.
    if (mode.is_server())
        load_dh(opt.get("dh", 1, FILE_TEXT_MAX));

    // For a relay the peer checks come from their own options: "tls-remote" is looked up as
    // "relay-tls-remote". The cipher and group lists further down have no such variant.
    const std::string relay_prefix = (lflags & SSLConst::LOAD_RELAY) ? "relay-" : "";
    ns_cert_type = NSCert::ns_cert_type(opt, relay_prefix);
    KUParse::remote_cert_tls(opt, relay_prefix, ku, eku);
    KUParse::remote_cert_ku(opt, relay_prefix, ku);
    KUParse::remote_cert_eku(opt, relay_prefix, eku);
    tls_remote = opt.get_optional(relay_prefix + "tls-remote", 1, 256);
    verify_x509_name.init(opt, relay_prefix);
    tls_version_min = TLSVersion::parse_tls_version_min(opt, relay_prefix, TLSVersion::V1_2);
    tls_cert_profile = TLSCertProfile::parse_tls_cert_profile(opt, relay_prefix);

    if (const Option* o = opt.get_ptr("tls-cipher"))
        tls_cipher_list = o->get(1, 256);
    if (const Option* o = opt.get_ptr("tls-groups"))
    {
        const std::string& groups = o->get(1, 256);
        if (!groups.empty())
            check_groups(groups);
        // Unlike set_tls_groups(), this also stores an empty value, which drops an earlier list
        // and leaves sessions with the library's default curves.
        tls_groups = groups;
    }
}

// The object is built just for the exception its parser raises on bad text. The result is the
// input itself, not a re-rendered form.
std::string MbedTLSContext::Config::validate_cert(const std::string& cert_txt) const
{
    MbedTLSPKI::X509Cert::Ptr cert(new MbedTLSPKI::X509Cert(cert_txt, "validation cert", true));
    return cert_txt;
}

std::string MbedTLSContext::Config::validate_cert_list(const std::string& certs_txt) const
{
    MbedTLSPKI::X509Cert::Ptr cert(new MbedTLSPKI::X509Cert(certs_txt, "validation cert list", true));
    return certs_txt;
}

std::string MbedTLSContext::Config::validate_crl(const std::string& crl_txt) const
{
    MbedTLSPKI::X509CRL::Ptr crl(new MbedTLSPKI::X509CRL(crl_txt));
    return crl_txt;
}

std::string MbedTLSContext::Config::validate_private_key(const std::string& key_txt) const
{
    // Parsed with an empty password; the stored priv_key_pwd plays no part here.
    MbedTLSPKI::PKContext::Ptr key(new MbedTLSPKI::PKContext(key_txt, "validation", BufferAllocated()));
    return key_txt;
}

std::string MbedTLSContext::Config::validate_dh(const std::string& dh_txt) const
{
    MbedTLSPKI::DH::Ptr dh_params(new MbedTLSPKI::DH(dh_txt, "validation"));
    return dh_txt;
}

const mbedtls_x509_crt_profile* MbedTLSContext::Config::select_crt_profile() const
{
    switch (tls_cert_profile)
    {
    // An unset profile counts as legacy, the most lenient choice. All three results have static
    // storage, which matters because mbedTLS keeps the pointer.
    case TLSCertProfile::UNDEF:
    case TLSCertProfile::LEGACY: return &mbedtls_ctx_private::crt_profile_legacy;
    case TLSCertProfile::PREFERRED: return &mbedtls_ctx_private::crt_profile_preferred;
    case TLSCertProfile::SUITEB: return &mbedtls_x509_crt_profile_suiteb;
    }
    // Reached only by a value outside the enumerators above; without a default label the compiler
    // can warn when a new one is not handled.
    throw MbedTLSException("select_crt_profile: unknown cert profile");
}

} // namespace quor
