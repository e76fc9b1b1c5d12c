// The abstract TLS interfaces the protocol engine works with: the configuration
// (SSLConfigAPI), the factory it makes (SSLFactoryAPI), one session per key (SSLAPI),
// and the external-key hook (ExternalPKIBase) through which a client whose private key
// lives outside the process signs the handshake.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/foundation/buffer.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/frame.hpp"
#include "core/foundation/option_list.hpp"
#include "core/foundation/rc.hpp"
#include "core/tls/cert_policy.hpp"
#include "core/crypto/random_api.hpp"

namespace quor {

// Defines the contract between the protocol engine and a TLS library, along with the constants and
// small types that cross it. Control runs one way: an SSLConfigAPI is given its mode, credentials
// and policy, new_factory() turns it into an SSLFactoryAPI, and ssl() on that yields a session.
// The session does no network I/O; its caller carries ciphertext in and out. Configurations,
// factories and sessions are reference counted with thread_unsafe_refcount, so handles to one
// object should stay on one thread.
class Mode
{
  public:
    enum Type
    {
        CLIENT = 0,
        SERVER = 1,
    };

    Mode() = default;
    // Explicit, so a bare enum value does not silently turn into a Mode.
    explicit Mode(Type type) : type_(type) {}

    bool is_client() const { return type_ == CLIENT; }
    bool is_server() const { return type_ == SERVER; }
    Type type() const { return type_; }
    bool operator==(const Mode& other) const { return type_ == other.type_; }

  private:
    // A default-made Mode is a client; a server has to be asked for.
    Type type_ = CLIENT;
};

namespace SSLConst {
// Configuration flags.
constexpr unsigned int LOG_VERIFY_STATUS = 1;
// The configuration flags are separate bits to be combined with |, so NO_PEER_VERIFY |
// PEER_CERT_OPTIONAL is 66.
constexpr unsigned int NO_PEER_VERIFY = 2;
constexpr unsigned int HOSTNAME_WITHOUT_CA = 4;
constexpr unsigned int PEER_CERT_OPTIONAL = 64;

// Flags of SSLConfigAPI::load.
constexpr unsigned int LOAD_MODE_FROM_OPTIONS = 1;
// The load flags reuse the values of the configuration flags: 2 means this in load() but
// NO_PEER_VERIFY in set_flags(). The two sets must not be mixed.
constexpr unsigned int LOAD_ALLOW_NO_CLIENT_CERT = 2;
constexpr unsigned int LOAD_RELAY = 4;

// Results of the cleartext operations besides a byte count.
constexpr ssize_t RETRY_LATER = -1;
// Both special results are negative, so test the sign before using a result as a byte count or
// converting it to an unsigned size.
constexpr ssize_t PEER_CLOSED = -2;
} // namespace SSLConst

namespace PKType {
enum Type
{
    // Zero is "unknown", not "none": a missing key is PK_NONE, which is 1, so testing the type for
    // zero does not detect it.
    PK_UNKNOWN = 0,
    PK_NONE = 1,
    PK_DSA = 2,
    PK_RSA = 3,
    PK_EC = 4,
    PK_ECDSA = 5,
};
} // namespace PKType

// Peer-certificate facts gathered by a server-side session; a client's stays empty.
class AuthCert : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<AuthCert>;
};

// Certificate attributes a server would export to its scripts; carried, never used here.
namespace X509Track {
struct Config
{
    std::string attribute;
    int depth = 0;
};
using ConfigSet = std::vector<Config>;
} // namespace X509Track

// Declared but not defined, which is enough because the interfaces here pass these handlers only
// by pointer.
class TLSSessionTicketBase;
namespace SNI {
class HandlerBase;
}

// The holder of a private key that the process cannot see. data and sig are Base64.
class ExternalPKIBase
{
  public:
    // The call is synchronous: there is no completion callback, so the signature has to be in sig
    // when it returns.
    virtual bool sign(const std::string& data, std::string& sig, const std::string& algorithm) = 0;
    virtual ~ExternalPKIBase() = default;
};

// Data crosses a session in two directions. Cleartext written here comes out through
// read_ciphertext(), and ciphertext written here comes out through read_cleartext(). Handshake
// messages use the same ciphertext path, so after start_handshake() the caller must keep draining
// and feeding it before any cleartext can flow.
class SSLAPI : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<SSLAPI>;

    // Bits, not consecutive numbers: a session that saw both kinds of signature reports 3.
    enum TLSWarningFlag : unsigned int
    {
        md5_signature = 1,
        sha1_signature = 2,
    };

    virtual void start_handshake() = 0;
    virtual ssize_t write_cleartext_unbuffered(const void* data, std::size_t size) = 0;
    virtual ssize_t read_cleartext(void* data, std::size_t capacity) = 0;
    virtual bool read_cleartext_ready() const = 0;
    virtual void write_ciphertext(const BufferPtr& buf) = 0;
    virtual void write_ciphertext_unbuffered(const unsigned char* data, std::size_t size) = 0;
    virtual bool read_ciphertext_ready() const = 0;
    virtual BufferPtr read_ciphertext() = 0;
    virtual std::string ssl_handshake_details() const = 0;
    // The caller owns dest and must provide room for size bytes.
    virtual bool export_keying_material(const std::string& label, unsigned char* dest, std::size_t size) = 0;
    virtual bool did_full_handshake() = 0;
    // Returns a reference to the pointer, so an implementation has to keep the pointer as a member
    // rather than build one for the call.
    virtual const AuthCert::Ptr& auth_cert() const = 0;
    virtual void mark_no_cache() = 0;

    unsigned int get_tls_warnings() const { return tls_warnings; }

  protected:
    // Derived sessions set bits here and outsiders read them through get_tls_warnings(); 0 means
    // no warning was recorded.
    unsigned int tls_warnings = 0;
};

class SSLFactoryAPI : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<SSLFactoryAPI>;

    // Declared on the interface, so callers can catch these without naming a particular TLS
    // implementation.
    QUOR_EXCEPTION(ssl_external_pki);
    QUOR_SIMPLE_EXCEPTION(ssl_ciphertext_in_overflow);

    virtual SSLAPI::Ptr ssl() = 0;
    virtual SSLAPI::Ptr ssl(const std::string* hostname, const std::string* cache_key) = 0;
    virtual const Mode& mode() const = 0;
};

// The setters and loaders fill the configuration and the extract functions read it back. The
// validate functions are const: they check a text without installing it.
class SSLConfigAPI : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<SSLConfigAPI>;

    virtual void set_mode(const Mode& mode) = 0;
    virtual const Mode& get_mode() const = 0;
    // A bare pointer, with no share in ownership: the mbedTLS configuration stores it as it is, so
    // the callback object must outlive its use.
    virtual void set_external_pki_callback(ExternalPKIBase* external_pki) = 0;
    virtual void set_session_ticket_handler(TLSSessionTicketBase* session_ticket_handler) = 0;
    virtual void set_client_session_tickets(bool enable) = 0;
    virtual void set_sni_handler(SNI::HandlerBase* sni_handler) = 0;
    virtual void set_sni_name(const std::string& sni_name) = 0;
    // load_private_key() takes no password of its own, so an encrypted key needs this call first.
    virtual void set_private_key_password(const std::string& pwd) = 0;
    virtual void load_ca(const std::string& ca_txt, bool strict) = 0;
    virtual void load_crl(const std::string& crl_txt) = 0;
    virtual void load_cert(const std::string& cert_txt) = 0;
    virtual void load_cert(const std::string& cert_txt, const std::string& extra_certs_txt) = 0;
    virtual void load_private_key(const std::string& key_txt) = 0;
    virtual void load_dh(const std::string& dh_txt) = 0;
    virtual std::string extract_ca() const = 0;
    virtual std::string extract_crl() const = 0;
    virtual std::string extract_cert() const = 0;
    virtual std::vector<std::string> extract_extra_certs() const = 0;
    virtual std::string extract_private_key() const = 0;
    virtual std::string extract_dh() const = 0;
    virtual PKType::Type private_key_type() const = 0;
    virtual std::size_t private_key_length() const = 0;
    virtual void set_frame(const Frame::Ptr& frame) = 0;
    virtual void set_debug_level(int debug_level) = 0;
    virtual void set_flags(unsigned int flags) = 0;
    virtual void set_ns_cert_type(NSCert::Type ns_cert_type) = 0;
    virtual void set_remote_cert_tls(KUParse::TLSWebType wt) = 0;
    virtual void set_tls_remote(const std::string& tls_remote) = 0;
    virtual void set_tls_version_min(TLSVersion::Type tvm) = 0;
    virtual void set_tls_version_min_override(const std::string& override) = 0;
    virtual void set_tls_cert_profile(TLSCertProfile::Type type) = 0;
    virtual void set_tls_cert_profile_override(const std::string& override) = 0;
    virtual void set_local_cert_enabled(bool v) = 0;
    virtual void set_x509_track(X509Track::ConfigSet x509_track_config) = 0;
    virtual void set_rng(const RandomAPI::Ptr& rng) = 0;
    // lflags takes the LOAD_ constants, not the bits given to set_flags().
    virtual void load(const OptionList& opt, unsigned int lflags) = 0;
    virtual std::string validate_cert(const std::string& cert_txt) const = 0;
    virtual std::string validate_cert_list(const std::string& certs_txt) const = 0;
    virtual std::string validate_crl(const std::string& crl_txt) const = 0;
    virtual std::string validate_private_key(const std::string& key_txt) const = 0;
    virtual std::string validate_dh(const std::string& dh_txt) const = 0;
    // Comes last, once the configuration is filled in. The mbedTLS factory holds a counted pointer
    // to its configuration, so the caller may drop its own handle afterwards.
    virtual SSLFactoryAPI::Ptr new_factory() = 0;
    virtual void set_tls_cipher_list(const std::string& override) = 0;
    virtual void set_tls_ciphersuite_list(const std::string& override) = 0;
    virtual void set_tls_groups(const std::string& groups) = 0;
};

} // namespace quor
