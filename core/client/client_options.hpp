// What one connect() is made of, built once from the evaluated profile and the
// application's settings: the profile checked for what this client can do, the random
// sources, the frame, the protocol settings (and those of relay mode), the remote list
// with the application's overrides, the transport factory of the current remote, the
// tunnel factory, the credentials, the base of the pushed options and the client's part
// of the peer information. The connect state machine asks it for a fresh session
// configuration per attempt and tells it when to move to the next remote.
#pragma once

#include <cstdint>
#include <string>

#include "core/client/client_creds.hpp"
#include "core/client/client_event.hpp"
#include "core/client/client_proto.hpp"
#include "core/client/parse_client_config.hpp"
#include "core/client/tun_builder.hpp"
#include "core/client/tun_client.hpp"
#include "core/crypto/random_api.hpp"
#include "core/foundation/frame.hpp"
#include "core/foundation/layer.hpp"
#include "core/foundation/option_list.hpp"
#include "core/foundation/peer_info.hpp"
#include "core/foundation/protocol.hpp"
#include "core/foundation/pushed_options.hpp"
#include "core/foundation/rc.hpp"
#include "core/foundation/time.hpp"
#include "core/protocol/proto_context.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/tls/ssl_api.hpp"
#include "core/transport/http_proxy_options.hpp"
#include "core/transport/remote_list.hpp"
#include "core/transport/transport_client.hpp"

namespace quor {

// Whether the client offers IPv6 inside the tunnel; "default" leaves it to the server.
class IPv6Setting
{
  public:
    enum Type
    {
        NO = 0,
        YES = 1,
        DEFAULT = 2,
    };

    IPv6Setting() noexcept = default;
    explicit IPv6Setting(Type type) noexcept : type_(type) {}

    // "no", "yes" or "default", exactly; anything else throws.
    static IPv6Setting parse(const std::string& text);

    Type operator()() const noexcept { return type_; }
    std::string to_string() const;

    bool operator==(const IPv6Setting& other) const noexcept { return type_ == other.type_; }

  private:
    Type type_ = DEFAULT;
};

// Asked when a connection attempt times out: pause rather than stop. Implemented by
// the client API.
class ReconnectNotify
{
  public:
    virtual bool pause_on_connection_timeout() = 0;

  protected:
    ~ReconnectNotify() = default;
};

class ClientOptions : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<ClientOptions>;

    // Seconds the client waits for the server's first packet unless the profile says.
    static constexpr std::uint32_t SERVER_POLL_TIMEOUT_DEFAULT = 10;
    // Longest "server-poll-timeout" value read, in characters.
    static constexpr std::size_t SERVER_POLL_TIMEOUT_MAX_CHARS = 16;
    // Packets a stream transport may queue before tunnel packets are dropped.
    static constexpr std::uint32_t TCP_QUEUE_LIMIT_DEFAULT = 64;
    static constexpr std::uint32_t TCP_QUEUE_LIMIT_MIN = 1;
    static constexpr std::uint32_t TCP_QUEUE_LIMIT_MAX = 65536;

    struct Config
    {
        std::string gui_version;
        std::string sso_methods;
        std::string server_override;
        std::string port_override;
        std::string hw_addr_override;
        std::string platform_version;
        Protocol proto_override;
        IPv6Setting ipv6;
        int conn_timeout = 0;
        SessionStats::Ptr cli_stats;
        ClientEvent::Queue::Ptr cli_events;
        ProtoContextOptions::Ptr proto_context_options;
        HTTPProxyTransport::Options::Ptr http_proxy_options;
        bool dco = false;
        bool echo = false;
        bool info = false;
        bool tun_persist = false;
        bool google_dns_fallback = false;
        std::string private_key_password;
        bool disable_client_cert = false;
        int ssl_debug_level = 0;
        int default_key_direction = -1;
        bool autologin_sessions = false;
        bool retry_on_auth_failed = false;
        bool allow_local_lan_access = false;
        std::string tls_version_min_override;
        std::string tls_cert_profile_override;
        std::string tls_cipher_list;
        std::string tls_ciphersuite_list;
        PeerInfo::Set::Ptr extra_peer_info;
        ExternalPKIBase* external_pki = nullptr;
        BaseSocketProtect* socket_protect = nullptr;
        ReconnectNotify* reconnect_notify = nullptr;
        RemoteList::RemoteOverride* remote_override = nullptr;
        TunBuilderBase* builder = nullptr;
    };

    // Builds everything; throws on a profile this client cannot use.
    ClientOptions(const OptionList& opt, const Config& config);

    // Takes the application's credentials unless the profile locked its own.
    void submit_creds(const ClientCreds::Ptr& creds);

    // A new session configuration for one attempt, with its own copy of the protocol
    // settings (the relay ones when asked for and the profile has them).
    ClientProto::Session::Config::Ptr client_config(bool relay_mode);

    // Moves to the next remote and makes the transport factory for it.
    void next();

    // The list whose names are looked up before the first attempt.
    RemoteList::Ptr remote_list_precache() const;
    // Forgets the current remote's looked-up addresses unless lookups are kept.
    void remote_reset_cache_item();
    void finalize(bool disconnected);
    bool pause_on_connection_timeout();

    // The client's part of the peer information, in the order the server reads it.
    static PeerInfo::Set::Ptr build_peer_info(const Config& config, const ParseClientConfig& pcc,
                                              bool autologin_sessions);

    // --- accessors
    const ClientEvent::Queue::Ptr& events() const noexcept { return cli_events; }
    const SessionStats::Ptr& stats() const noexcept { return cli_stats; }
    int conn_timeout_seconds() const noexcept { return conn_timeout; }
    bool retry_on_auth_failed_enabled() const noexcept { return retry_on_auth_failed; }
    std::uint32_t server_poll_timeout_seconds() const noexcept { return server_poll_timeout; }
    // The server-poll timer applies only without an HTTP proxy.
    bool server_poll_timeout_enabled() const noexcept { return !http_proxy_options; }

    const RemoteList::Ptr& remote_list_ptr() const noexcept { return remote_list; }
    const TransportClientFactory::Ptr& transport_factory_ptr() const noexcept { return transport_factory; }
    const TunClientFactory::Ptr& tun_factory_ptr() const noexcept { return tun_factory; }
    const ProtoContext::Config::Ptr& proto_config_main() const noexcept { return cp_main; }
    const ProtoContext::Config::Ptr& proto_config_relay() const noexcept { return cp_relay; }
    const PushOptionsBase::Ptr& push_base_ptr() const noexcept { return push_base; }
    const PushedOptionsFilter::Ptr& pushed_options_filter_ptr() const noexcept { return pushed_options_filter; }
    const HTTPProxyTransport::Options::Ptr& http_proxy_options_ptr() const noexcept { return http_proxy_options; }
    const ClientCreds::Ptr& creds_ptr() const noexcept { return creds; }
    const Frame::Ptr& frame_ptr() const noexcept { return frame; }
    const Layer& tunnel_layer() const noexcept { return layer; }
    bool creds_are_locked() const noexcept { return creds_locked; }
    bool autologin_profile() const noexcept { return autologin; }
    bool autologin_sessions_enabled() const noexcept { return autologin_sessions; }
    bool server_addr_floats() const noexcept { return server_addr_float; }
    std::uint32_t tcp_queue_limit_packets() const noexcept { return tcp_queue_limit; }
    const std::string& locked_username() const noexcept { return userlocked_username; }

  private:
    ProtoContext::Config::Ptr proto_config(const OptionList& opt, const Config& config, const ParseClientConfig& pcc,
                                           bool relay_mode);
    // Makes the transport factory of the current remote; answers its server host.
    std::string load_transport_config();
    void build_push_base(const OptionList& opt, const Config& config);

    Time now;
    RandomAPI::Ptr rng;
    RandomAPI::Ptr prng;
    Frame::Ptr frame;
    Layer layer;
    ProtoContext::Config::Ptr cp_main;
    ProtoContext::Config::Ptr cp_relay;
    RemoteList::Ptr remote_list;
    bool server_addr_float = false;
    TransportClientFactory::Ptr transport_factory;
    TunClientFactory::Ptr tun_factory;
    BaseSocketProtect* socket_protect = nullptr;
    ReconnectNotify* reconnect_notify = nullptr;
    SessionStats::Ptr cli_stats;
    ClientEvent::Queue::Ptr cli_events;
    ClientCreds::Ptr creds;
    std::uint32_t server_poll_timeout = SERVER_POLL_TIMEOUT_DEFAULT;
    std::string server_override;
    std::string port_override;
    Protocol proto_override;
    int conn_timeout = 0;
    std::uint32_t tcp_queue_limit = TCP_QUEUE_LIMIT_DEFAULT;
    ProtoContextOptions::Ptr proto_context_options;
    HTTPProxyTransport::Options::Ptr http_proxy_options;
    std::string userlocked_username;
    bool echo = false;
    bool info = false;
    bool autologin = false;
    bool autologin_sessions = false;
    bool creds_locked = false;
    bool retry_on_auth_failed = false;
    PushOptionsBase::Ptr push_base;
    PushedOptionsFilter::Ptr pushed_options_filter;
};

} // namespace quor
