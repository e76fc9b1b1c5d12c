// What the client API object holds: the evaluated profile, the settings, the credentials,
// the statistics and event sink and, during and after connect, the running connection
// with its event loop and its stop relay.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "core/client/client_connect.hpp"
#include "core/client/client_creds.hpp"
#include "core/client/client_options.hpp"
#include "core/foundation/asio_stop_scope.hpp"
#include "core/foundation/init_process.hpp"
#include "core/foundation/option_list.hpp"
#include "core/foundation/peer_info.hpp"
#include "core/foundation/protocol.hpp"
#include "core/foundation/stop.hpp"
#include "core/protocol/proto_context_config.hpp"
#include "core/transport/http_proxy_options.hpp"
#include "QuorVPNTunnel/Sources/VPNClient/library/client_hooks.hpp"
#include "QuorVPNTunnel/Sources/VPNClient/library/vpncli_records.hpp"

namespace quor::ClientAPI::Private {

class ClientState
{
  public:
    ClientState();
    ~ClientState();

    ClientState(const ClientState&) = delete;
    ClientState& operator=(const ClientState&) = delete;

    // Once per state: the event loop (made here when none is given), the statistics and
    // the event sink, and the parents of the hook objects.
    void attach(VPNClient* parent, asio::io_context* io_context, Stop* async_stop_global);
    // stop() on async_stop_local posts a graceful stop into the loop; a stop of the
    // application's global Stop stops async_stop_local.
    void setup_async_stop_scopes();

    bool is_ready() const noexcept { return ready.load(std::memory_order_acquire); }

    OptionList options;
    EvalConfig eval;
    MySocketProtect socket_protect;
    MyReconnectNotify reconnect_notify;
    MyRemoteOverride remote_override;
    ClientCreds::Ptr creds;
    MySessionStats::Ptr stats;
    MyClientEvents::Ptr events;
    ClientConnect::Ptr session;
    std::unique_ptr<MyClockTick> clock_tick;

    // The settings copied by eval_config.
    std::string server_override;
    std::string port_override;
    Protocol proto_override;
    IPv6Setting ipv6;
    int conn_timeout = 0;
    bool tun_persist = false;
    bool google_dns_fallback = false;
    bool synchronous_dns_lookup = false;
    bool autologin_sessions = false;
    bool retry_on_auth_failed = false;
    std::string private_key_password;
    std::string external_pki_alias;
    bool disable_client_cert = false;
    int ssl_debug_level = 0;
    int default_key_direction = -1;
    std::string tls_version_min_override;
    std::string tls_cert_profile_override;
    std::string tls_cipher_list;
    std::string tls_ciphersuite_list;
    std::string gui_version;
    std::string sso_methods;
    bool allow_local_lan_access = false;
    std::string hw_addr_override;
    std::string platform_version;
    ProtoContextOptions::Ptr proto_context_options;
    PeerInfo::Set::Ptr extra_peer_info;
    HTTPProxyTransport::Options::Ptr http_proxy_options;
    std::uint32_t clock_tick_ms = 0;
    bool alt_proxy = false;
    bool dco = false;
    bool echo = false;
    bool info = false;

    InitProcess::Init process_init;
    bool attach_called = false;
    Stop async_stop_local;
    Stop* async_stop_global = nullptr;
    std::unique_ptr<AsioStopScope> stop_scope_local;
    std::unique_ptr<AsioStopScope> stop_scope_global;
    asio::io_context* io_context = nullptr;
    bool io_context_owned = false;
    std::atomic<bool> ready{false}; // set (release) at the end of the set-up, never cleared
};

} // namespace quor::ClientAPI::Private
