// The protocol settings of one connection (ProtoContext::Config): TLS factory,
// data-channel choice, control-channel wrapping and its key, key-negotiation and
// keepalive timers, MTU values, compression, peer information and the scramble. The
// client options make one record, fill what only they know (factories, random sources,
// frame, clock), then `load` reads the profile; every session works on its own copy,
// which the server's pushed options then change through `process_push`.
//
// How the engine joins: the engine is `class ProtoContext` (proto_context.hpp), which
// names this record `ProtoContext::Config`. The record lives here, apart from the
// engine, so that the profile evaluation and the client options can use it without
// pulling in the engine; the engine adds its own members to ProtoContext and leaves
// this header as it is.
#pragma once

#include <cstdint>
#include <string>

#include "core/foundation/buffer.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/frame.hpp"
#include "core/foundation/layer.hpp"
#include "core/foundation/option_list.hpp"
#include "core/foundation/peer_info.hpp"
#include "core/foundation/protocol.hpp"
#include "core/foundation/rc.hpp"
#include "core/foundation/scramble_setting.hpp"
#include "core/foundation/time.hpp"
#include "core/crypto/crypto_algs.hpp"
#include "core/crypto/random_api.hpp"
#include "core/tls/ssl_api.hpp"
#include "core/protocol/compress_context.hpp"
#include "core/protocol/control_hmac.hpp"
#include "core/protocol/crypto_dc.hpp"
#include "core/protocol/mss_parms.hpp"
#include "core/protocol/static_key.hpp"
#include "core/protocol/tls_crypt.hpp"
#include "core/protocol/tls_prf.hpp"

namespace quor {

// A protocol directive of the profile that cannot be used; it is an option error, so the
// profile evaluation reports it like any other bad option.
class proto_option_error : public option_error
{
  public:
    explicit proto_option_error(const std::string& message) : option_error("proto_option_error: " + message) {}
};

// A pushed option the client cannot accept; it ends the connection attempt.
QUOR_EXCEPTION(process_server_push_error);

// The one protocol setting that comes from the client API rather than the profile.
class ProtoContextOptions : public RC<thread_safe_refcount>
{
  public:
    using Ptr = RCPtr<ProtoContextOptions>;

    enum CompressionMode
    {
        COMPRESS_NO = 0,
        COMPRESS_YES = 1,
        COMPRESS_ASYM = 2,
    };

    // "no", "yes" or "asym"; anything else is an option error.
    void parse_compression_mode(const std::string& mode);

    CompressionMode compression_mode = COMPRESS_NO;
};

class ProtoContextConfig : public RCCopyable<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<ProtoContextConfig>;

    enum LoadCommonType
    {
        SERVER_OPTIONS = 0,
        CLIENT_OPTIONS = 1,
        PUSHED_OPTIONS = 2,
    };

    // Defaults and limits of the profile's protocol directives.
    static constexpr std::uint32_t TUN_MTU_DEFAULT = 1500;
    static constexpr std::uint32_t TUN_MTU_MIN = 576;
    static constexpr std::uint32_t TUN_MTU_MAX = 65535;
    static constexpr std::int32_t PEER_ID_MAX = 0xFFFFFE;

    // Reads the profile's protocol directives; throws at the first bad one, leaving the
    // record partly filled.
    void load(const OptionList& opt, const ProtoContextOptions& pco, int default_key_direction, bool server);
    // The timer directives that the profile and the server may both give.
    void load_common(const OptionList& opt, const ProtoContextOptions& pco, LoadCommonType type);

    // Applies the options the server pushed; throws process_server_push_error. What an
    // earlier step changed stays changed when a later one fails.
    void process_push(const OptionList& opt, const ProtoContextOptions& pco);

    // The options string of key method 2, built once and then kept.
    std::string options_string();
    // Link overhead on top of the tunnel MTU, as the options string reports it.
    int link_mtu_adjust();
    // The engine's fixed peer information followed by the client's.
    std::string peer_info_string() const;
    // The multi-line summary of the settings that pushed options can change.
    std::string show_options() const;

    std::string relay_prefix(const char* name) const;
    void set_tls_auth_digest(CryptoAlgs::Type digest);
    void set_tls_crypt_algs(CryptoAlgs::Type digest, CryptoAlgs::Type cipher);

    bool tls_auth_enabled() const noexcept { return bool(tls_auth_context); }
    bool tls_crypt_enabled() const noexcept { return bool(tls_crypt_context); }

    // Filled by the owner before load.
    SSLFactoryAPI::Ptr tls_factory;
    CryptoDCSettings data_channel;
    TLSPRFFactory::Ptr prf_factory;
    Frame::Ptr frame;
    Time* clock = nullptr;
    RandomAPI::Ptr rng;
    RandomAPI::Ptr prng;

    bool relay = false;
    bool defer_data_channel = false;
    bool send_credentials = true;

    Protocol protocol;
    Layer layer;
    CompressContext compression;

    // Control-channel wrapping.
    VPNStaticKey tls_key;
    bool tls_crypt_v2 = false;
    BufferAllocated wkc;
    ControlHMACFactory::Ptr tls_auth_hmac_factory;
    ControlHMACContext::Ptr tls_auth_context;
    int key_direction = -1;
    TLSCryptFactory::Ptr tls_crypt_cipher_factory;
    TLSCryptContext::Ptr tls_crypt_context;
    TLSCryptMetadataFactory::Ptr tls_crypt_metadata_source;

    // Reliable layer and timers.
    std::uint32_t reliable_window = 0;
    std::uint64_t max_ack_list = 0;
    std::int32_t pid_mode = 0;
    Time::Duration handshake_window;
    Time::Duration become_primary;
    Time::Duration renegotiate;
    Time::Duration expire;
    Time::Duration tls_timeout;
    Time::Duration keepalive_ping;
    Time::Duration keepalive_timeout;

    PeerInfo::Set::Ptr peer_info_extra;
    Scramble scramble;

    bool use_data_v2 = false;
    std::int32_t remote_peer_id = -1;
    std::uint32_t tun_mtu = TUN_MTU_DEFAULT;
    MSSParms mss_parms;
    std::uint32_t effective_mssfix = 0;
    std::int32_t debug_level = 1;
    std::string options_string_cache;

  private:
    void load_tunnel_type(const OptionList& opt);
    CryptoAlgs::Type load_data_channel_algs(const OptionList& opt);
    void load_wrapping(const OptionList& opt, CryptoAlgs::Type auth_digest, bool server);
    void load_key_direction(const OptionList& opt);
    void load_compression(const OptionList& opt, const ProtoContextOptions& pco);
};

} // namespace quor
