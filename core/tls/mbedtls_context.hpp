// The control channel's TLS over mbedTLS: MbedTLSContext::Config holds the credentials
// and policy loaded from a profile, MbedTLSContext is the factory made from it, and
// MbedTLSContext::SSL is one session per key, whose ciphertext moves through two memory
// queues rather than a socket.
#pragma once

#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/buffer.hpp"
#include "core/foundation/frame.hpp"
#include "core/foundation/memq_stream.hpp"
#include "core/foundation/option_list.hpp"
#include "core/tls/cert_policy.hpp"
#include "core/tls/mbedtls_pki.hpp"
#include "core/crypto/random_api.hpp"
#include "core/tls/ssl_api.hpp"

namespace quor {

class MbedTLSContext : public SSLFactoryAPI
{
  public:
    using Ptr = RCPtr<MbedTLSContext>;

    // Nothing queued yet: mbedTLS's own "want read" code, so the handshake waits for more
    // ciphertext instead of failing.
    static constexpr int CT_WOULD_BLOCK = MBEDTLS_ERR_SSL_WANT_READ;
    // An exception inside a queue callback.
    static constexpr int CT_INTERNAL_ERROR = -0x8001;
    // Incoming ciphertext buffers queued at most before the session is failed.
    static constexpr std::size_t MAX_CIPHERTEXT_IN = 64;

    class Config : public SSLConfigAPI
    {
        friend class MbedTLSContext;

      public:
        using Ptr = RCPtr<Config>;

        Config() = default;

        SSLFactoryAPI::Ptr new_factory() override;

        void set_mode(const Mode& mode_arg) override { mode = mode_arg; }
        const Mode& get_mode() const override { return mode; }
        void set_external_pki_callback(ExternalPKIBase* external_pki_arg) override { external_pki = external_pki_arg; }
        void set_session_ticket_handler(TLSSessionTicketBase* session_ticket_handler) override;
        void set_client_session_tickets(bool enable) override;
        void set_sni_handler(SNI::HandlerBase* sni_handler) override;
        void set_sni_name(const std::string& sni_name_arg) override;
        void set_private_key_password(const std::string& pwd) override;
        void load_ca(const std::string& ca_txt, bool strict) override;
        void load_crl(const std::string& crl_txt) override;
        void load_cert(const std::string& cert_txt) override;
        void load_cert(const std::string& cert_txt, const std::string& extra_certs_txt) override;
        void load_private_key(const std::string& key_txt) override;
        void load_dh(const std::string& dh_txt) override;
        std::string extract_ca() const override;
        std::string extract_crl() const override;
        std::string extract_cert() const override;
        std::vector<std::string> extract_extra_certs() const override;
        std::string extract_private_key() const override;
        std::string extract_dh() const override;
        PKType::Type private_key_type() const override;
        std::size_t private_key_length() const override;
        void set_frame(const Frame::Ptr& frame_arg) override { frame = frame_arg; }
        void set_debug_level(int debug_level) override { ssl_debug_level = debug_level; }
        void set_flags(unsigned int flags_arg) override { flags = flags_arg; }
        void set_ns_cert_type(NSCert::Type ns_cert_type_arg) override { ns_cert_type = ns_cert_type_arg; }
        void set_remote_cert_tls(KUParse::TLSWebType wt) override { KUParse::remote_cert_tls(wt, ku, eku); }
        void set_tls_remote(const std::string& tls_remote_arg) override { tls_remote = tls_remote_arg; }
        void set_tls_version_min(TLSVersion::Type tvm) override;
        void set_tls_version_min_override(const std::string& override) override;
        void set_tls_cert_profile(TLSCertProfile::Type type) override { tls_cert_profile = type; }
        void set_tls_cert_profile_override(const std::string& override) override;
        void set_local_cert_enabled(bool v) override { local_cert_enabled = v; }
        void set_x509_track(X509Track::ConfigSet x509_track_config_arg) override;
        void set_rng(const RandomAPI::Ptr& rng_arg) override;
        void load(const OptionList& opt, unsigned int lflags) override;
        std::string validate_cert(const std::string& cert_txt) const override;
        std::string validate_cert_list(const std::string& certs_txt) const override;
        std::string validate_crl(const std::string& crl_txt) const override;
        std::string validate_private_key(const std::string& key_txt) const override;
        std::string validate_dh(const std::string& dh_txt) const override;
        void set_tls_cipher_list(const std::string& override) override;
        void set_tls_ciphersuite_list(const std::string& override) override;
        void set_tls_groups(const std::string& groups) override;

        // The certificate profile mbedTLS checks the peer's chain against.
        const mbedtls_x509_crt_profile* select_crt_profile() const;

        // Read access for the session and for tests.
        unsigned int get_flags() const { return flags; }
        NSCert::Type get_ns_cert_type() const { return ns_cert_type; }
        const std::vector<unsigned int>& get_ku() const { return ku; }
        const std::string& get_eku() const { return eku; }
        const std::string& get_tls_remote() const { return tls_remote; }
        const VerifyX509Name& get_verify_x509_name() const { return verify_x509_name; }
        TLSVersion::Type get_tls_version_min() const { return tls_version_min; }
        TLSCertProfile::Type get_tls_cert_profile() const { return tls_cert_profile; }
        const std::string& get_tls_cipher_list() const { return tls_cipher_list; }
        const std::string& get_tls_groups() const { return tls_groups; }
        const MbedTLSPKI::X509Cert::Ptr& get_ca_chain() const { return ca_chain; }
        const MbedTLSPKI::X509Cert::Ptr& get_crt_chain() const { return crt_chain; }
        const MbedTLSPKI::X509CRL::Ptr& get_crl_chain() const { return crl_chain; }
        const MbedTLSPKI::PKContext::Ptr& get_priv_key() const { return priv_key; }
        bool get_local_cert_enabled() const { return local_cert_enabled; }

      private:
        Mode mode;
        MbedTLSPKI::X509Cert::Ptr crt_chain;
        MbedTLSPKI::X509Cert::Ptr ca_chain;
        MbedTLSPKI::X509CRL::Ptr crl_chain;
        MbedTLSPKI::PKContext::Ptr priv_key;
        BufferAllocated priv_key_pwd; // wiped when freed
        MbedTLSPKI::DH::Ptr dh;
        ExternalPKIBase* external_pki = nullptr;
        Frame::Ptr frame;
        int ssl_debug_level = 0;
        unsigned int flags = 0;
        NSCert::Type ns_cert_type = NSCert::NONE;
        std::vector<unsigned int> ku;
        std::string eku;
        std::string tls_remote;
        VerifyX509Name verify_x509_name;
        TLSVersion::Type tls_version_min = TLSVersion::UNDEF;
        TLSCertProfile::Type tls_cert_profile = TLSCertProfile::UNDEF;
        std::string tls_cipher_list;
        std::string tls_groups;
        X509Track::ConfigSet x509_track_config;
        bool local_cert_enabled = true;
        RandomAPI::Ptr rng;
    };

    class SSL : public SSLAPI
    {
        friend class MbedTLSContext;

      public:
        using Ptr = RCPtr<SSL>;

        ~SSL() override;
        SSL(const SSL&) = delete;
        SSL& operator=(const SSL&) = delete;

        void start_handshake() override;
        ssize_t write_cleartext_unbuffered(const void* data, std::size_t size) override;
        ssize_t read_cleartext(void* data, std::size_t capacity) override;
        bool read_cleartext_ready() const override;
        void write_ciphertext(const BufferPtr& buf) override;
        void write_ciphertext_unbuffered(const unsigned char* data, std::size_t size) override;
        bool read_ciphertext_ready() const override;
        BufferPtr read_ciphertext() override;
        std::string ssl_handshake_details() const override;
        bool export_keying_material(const std::string& label, unsigned char* dest, std::size_t size) override;
        bool did_full_handshake() override { return false; }
        const AuthCert::Ptr& auth_cert() const override { return authcert; }
        void mark_no_cache() override {}

        // The suite and curve lists handed to mbedTLS (zero-terminated), for tests.
        const int* offered_ciphersuites() const;
        const mbedtls_ecp_group_id* offered_groups() const { return allowed_groups.get(); }

      private:
        // An incoming queue that can tell how many buffers it holds.
        class CiphertextQueue : public MemQStream
        {
          public:
            std::size_t buffer_count() const { return q_.size(); }
        };

        SSL(MbedTLSContext* ctx, const std::string* hostname);
        void erase();
        void set_mbedtls_cipherlist(const std::string& cipher_list);
        void set_mbedtls_groups(const std::string& groups);
        bool overflow_guard();

        static int ct_write_func(void* arg, const unsigned char* data, std::size_t length);
        static int ct_read_func(void* arg, unsigned char* data, std::size_t length);
        static int rng_callback(void* arg, unsigned char* data, std::size_t len);

        mbedtls_ssl_config* sslconf = nullptr;
        std::unique_ptr<int[]> allowed_ciphers;
        std::unique_ptr<mbedtls_ecp_group_id[]> allowed_groups;
        // Counted, so a session dropped after its factory still finds its configuration.
        RCPtr<MbedTLSContext> parent;
        // mbedTLS keeps bare pointers into these: the session holds them, so a configuration
        // whose credentials are loaded again meanwhile cannot free them under it.
        MbedTLSPKI::X509Cert::Ptr ca_chain;
        MbedTLSPKI::X509CRL::Ptr crl_chain;
        MbedTLSPKI::X509Cert::Ptr crt_chain;
        MbedTLSPKI::PKContext::Ptr priv_key;
        MbedTLSPKI::DH::Ptr dh;
        mbedtls_ssl_context* ssl = nullptr;
        MbedTLSPKI::PKContext epki_ctx;
        RandomAPI::Ptr rng;
        CiphertextQueue ct_in;
        CiphertextQueue ct_out;
        AuthCert::Ptr authcert;
        bool overflow = false;
    };

    explicit MbedTLSContext(Config* config);

    SSLAPI::Ptr ssl() override;
    SSLAPI::Ptr ssl(const std::string* hostname, const std::string* cache_key) override;
    const Mode& mode() const override { return config->mode; }

    // "VERIFY OK : depth=<n>" or "VERIFY FAIL -- <reasons> : depth=<n>", then the certificate.
    static std::string status_string(const mbedtls_x509_crt* cert, int depth, uint32_t flags);

    // The curves of a colon-separated "tls-groups" list that mbedTLS knows, in order; each
    // unknown name is logged as skipped when log_unknown is set.
    static std::vector<mbedtls_ecp_group_id> known_groups(const std::string& groups, bool log_unknown);
    // Raises the option error of "tls-groups" when the list names no curve mbedTLS knows:
    // an empty curve list would only fail later, in the middle of the handshake.
    static void check_groups(const std::string& groups);

  private:
    friend class SSL;

    static int verify_callback_client(void* arg, mbedtls_x509_crt* cert, int depth, uint32_t* flags);
    static int verify_callback_server(void* arg, mbedtls_x509_crt* cert, int depth, uint32_t* flags);
    // The leaf checks of the certificate policy; true when the leaf passes all of them.
    bool verify_leaf(const mbedtls_x509_crt* cert) const;
    bool verify_x509_cert_eku(const mbedtls_x509_crt* cert) const;

    static int epki_decrypt(void* arg, int mode, std::size_t* olen, const unsigned char* input, unsigned char* output,
                            std::size_t output_max_len);
    static int epki_sign(void* arg, int (*f_rng)(void*, unsigned char*, std::size_t), void* p_rng, int mode,
                         mbedtls_md_type_t md_alg, unsigned int hashlen, const unsigned char* hash, unsigned char* sig);
    static std::size_t epki_key_length(void* arg);
    static void dbg_callback(void* arg, int level, const char* filename, int linenum, const char* text);

    Config::Ptr config;
};

} // namespace quor
