// One connection attempt of the client: the protocol engine of the attempt, joined to
// the attempt's transport and, once the server's options have arrived, to its tunnel
// client. The connect-and-reconnect machine makes a new Session for every attempt,
// starts it, reads its fatal code when it has ended and drops it.
//
//   transport --transport_recv--> unscramble -> engine -> tun_send --> tunnel
//   tunnel    --tun_recv--------> MSS/queue checks -> engine -> scramble -> transport
//   engine    --control_recv----> "PUSH_REPLY", "AUTH_FAILED", "HALT", "RESTART",
//                                 "INFO", "INFO_PRE", "AUTH_PENDING", "RELAY"
//
// Everything runs on the connection's one event-loop thread. The packet paths are in
// client_proto.cpp, the control messages in client_proto_control.cpp, the timers in
// client_proto_timers.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/error_code.hpp>
#include <asio/io_context.hpp>

#include "core/foundation/buffer.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/option_list.hpp"
#include "core/foundation/pushed_options.hpp"
#include "core/foundation/rc.hpp"
#include "core/foundation/time.hpp"
#include "core/protocol/proto_context.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/transport/transport_client.hpp"
#include "core/client/client_creds.hpp"
#include "core/client/client_event.hpp"
#include "core/client/client_proto_clock.hpp"
#include "core/client/client_proto_halt.hpp"
#include "core/client/tun_client.hpp"

namespace quor::ClientProto {

// Implemented by the connect-and-reconnect machine that owns the session.
class NotifyCallback
{
  public:
    // The session has ended; its fatal_error() and fatal_reason() say why.
    virtual void client_proto_terminate() = 0;
    // The tunnel is up and the data channel installed.
    virtual void client_proto_connected() {}
    // The server asked for more time to authenticate (seconds).
    virtual void client_proto_auth_pending_timeout(int /*timeout*/) {}

    virtual ~NotifyCallback() = default;
};

// The AUTH_PENDING event renders the server's key words and also carries the time-out
// the session took from them (0: none).
struct AuthPendingEvent : public ClientEvent::AuthPending
{
    AuthPendingEvent(unsigned int timeout_arg, std::string key_words)
        : ClientEvent::AuthPending(std::move(key_words)), timeout(timeout_arg)
    {}

    unsigned int timeout;
};

class Session : public ProtoContext,
                public TransportClientParent,
                public TunClientParent,
                public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<Session>;

    // Built afresh for every attempt by the client options.
    struct Config : public RC<thread_unsafe_refcount>
    {
        using Ptr = RCPtr<Config>;

        // Budget of all "PUSH_REPLY" messages of one attempt together.
        static constexpr std::uint64_t PUSHED_OPTIONS_MAX_BYTES = 262144;
        static constexpr std::size_t PUSHED_OPTIONS_OPTION_CHARGE = 64;
        static constexpr std::size_t PUSHED_OPTIONS_TOKEN_CHARGE = 16;
        static constexpr std::size_t PUSHED_OPTIONS_MAX_LINE_LENGTH = 0; // no limit
        static constexpr std::size_t PUSHED_OPTIONS_MAX_DIRECTIVE_LENGTH = 64;

        Config()
            : pushed_options_limit("server-pushed options data too large", PUSHED_OPTIONS_MAX_BYTES,
                                   PUSHED_OPTIONS_OPTION_CHARGE, PUSHED_OPTIONS_TOKEN_CHARGE,
                                   PUSHED_OPTIONS_MAX_LINE_LENGTH, PUSHED_OPTIONS_MAX_DIRECTIVE_LENGTH)
        {}

        ProtoContext::Config::Ptr proto_context_config; // this attempt's own copy
        ProtoContextOptions::Ptr proto_context_options;
        PushOptionsBase::Ptr push_base;
        TransportClientFactory::Ptr transport_factory;
        TunClientFactory::Ptr tun_factory;
        SessionStats::Ptr cli_stats;
        ClientEvent::Queue::Ptr cli_events;
        ClientCreds::Ptr creds; // may be null
        OptionList::Limits pushed_options_limit;
        OptionList::FilterBase::Ptr pushed_options_filter; // may be null
        std::uint32_t tcp_queue_limit = 0;
        bool echo = false;
        bool info = false;
        bool autologin_sessions = false;
    };

    // Raised only when the session has no NotifyCallback (except tun_exception).
    QUOR_EXCEPTION(tun_exception);
    QUOR_EXCEPTION(transport_exception);
    QUOR_EXCEPTION(proxy_exception);
    QUOR_EXCEPTION(client_exception);
    QUOR_EXCEPTION(client_halt_restart);
    QUOR_SIMPLE_EXCEPTION(authentication_failed);
    QUOR_SIMPLE_EXCEPTION(inactive_timer_expired);
    QUOR_SIMPLE_EXCEPTION(relay_event);
    QUOR_SIMPLE_EXCEPTION(session_invalidated);

    // Timer intervals and windows, in ticks of 1/1024 second.
    static constexpr Time::type HOUSEKEEPING_WINDOW_BEFORE = 512;
    static constexpr Time::type HOUSEKEEPING_WINDOW_AFTER = 1024;
    static constexpr Time::type PUSH_REQUEST_STEP = 1024;
    static constexpr Time::type PUSH_REQUEST_MAX = 3072;
    static constexpr Time::type PUSH_REQUEST_AUTH_PENDING = 8192;
    static constexpr Time::type INFO_HOLD = 1024;

    Session(asio::io_context& io_context, const Config& config, NotifyCallback* notify_callback);
    ~Session() override;

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Asks the transport factory for this attempt's transport and starts it.
    void start();
    // Ends the attempt for good. call_terminate_callback is true when the session ends
    // itself, false when the owner stops it.
    void stop(bool call_terminate_callback);

    // Sends a control-channel text message to the server (event-loop thread only).
    void post_cc_msg(const std::string& msg);

    // Hands the live transport over to the next attempt (after "RELAY"); this session
    // keeps a snapshot of it in its place.
    TransportClientFactory::Ptr transport_factory_relay();
    // Makes the coming start use this factory instead of the Config's (the relay
    // factory of the previous attempt).
    void set_transport_factory(const TransportClientFactory::Ptr& factory);

    Error::Type fatal_error() const noexcept { return fatal_; }
    const std::string& fatal_reason() const noexcept { return fatal_reason_; }
    bool first_packet_received() const noexcept { return first_packet_received_; }
    bool reached_connected_state() const noexcept { return bool(connected_); }
    bool is_halted() const noexcept { return halt_; }
    // INFO messages that came while the hold was full and were dropped.
    std::size_t info_hold_dropped() const noexcept { return info_hold_dropped_; }

    // The tunnel's coming teardown ends the connection, not just this attempt.
    void tun_set_disconnect();

    // ProtoContext::send_explicit_exit_notify() is public on the engine; the owner calls
    // it on a session that has not halted.

  protected:
    // ---- engine
    void control_net_send(const Buffer& net_buf) override;
    void control_recv(BufferPtr&& app_bp) override;
    void client_auth(Buffer& buf) override;
    void active() override;

    // ---- transport parent
    bool transport_is_vpn_protocol() override { return true; }
    void transport_recv(BufferAllocated& buf) override;
    void transport_recv_burst_begin() override;
    void transport_recv_burst_end() override;
    void transport_needs_send() override {}
    bool is_keepalive_enabled() const override;
    void disable_keepalive(unsigned int& keepalive_ping, unsigned int& keepalive_timeout) override;
    void transport_pre_resolve() override;
    void transport_wait_proxy() override;
    void transport_wait() override;
    void transport_connecting() override;
    void transport_error(Error::Type fatal_err, const std::string& err_text) override;
    void proxy_error(Error::Type fatal_err, const std::string& err_text) override;

    // ---- tunnel parent
    void tun_recv(BufferAllocated& buf) override;
    void tun_recv_burst_begin() override;
    void tun_recv_burst_end() override;
    void tun_error(Error::Type fatal_err, const std::string& err_text) override;
    void tun_pre_tun_config() override;
    void tun_pre_route_config() override;
    void tun_connected() override;

    virtual void check_tls_warnings();

  private:
    struct HousekeepingSchedule
    {
        Time scheduled; // 0: the timer is not armed
        Time::type window_before = 0;
        Time::type window_after = 0;
    };

    static ProtoContext::Config::Ptr engine_config(const Config& config, Time* fallback_clock);

    void refresh_time() { *now = Clock::now_time(); }
    void report(ClientEvent::Base::Ptr ev);
    void send_control_message_and_flush(const std::string& msg);

    // control messages (client_proto_control.cpp)
    void recv_push_reply(const std::string& msg);
    void recv_auth_failed(const std::string& msg);
    void recv_halt_restart(const std::string& msg);
    void recv_info(const std::string& msg, bool info_pre);
    void recv_auth_pending(const std::string& msg);
    void recv_relay();
    void process_echo(const OptionList& opt);
    void process_auth_token(const OptionList& opt);
    void process_inactive(const OptionList& opt);
    void check_proto_warnings();

    // timers
    void set_housekeeping_timer();
    void release_held_sends();
    void release_held_tun_writes();
    void housekeeping_callback(std::uint64_t generation, const asio::error_code& e);
    void schedule_push_request_callback(Time::Duration dur);
    void send_push_request_callback(Time::Duration dur, const asio::error_code& e);
    void schedule_inactive_timer();
    void inactive_callback(const asio::error_code& e);
    void schedule_info_hold_callback();
    void info_hold_callback(const asio::error_code& e);

    // endings
    void fatal_ending(Error::Type code, const std::string& reason, const char* label, const std::string& text);
    void process_exception(const std::exception& e, const char* method_name);
    void send_explicit_exit_notify_if_running();

    asio::io_context& io_context_;
    Time own_clock_; // only when the protocol settings bring no clock

    TransportClientFactory::Ptr transport_factory_;
    TransportClient::Ptr transport_;
    TunClientFactory::Ptr tun_factory_;
    TunClient::Ptr tun_;

    std::uint32_t tcp_queue_limit_ = 0;
    bool transport_has_send_queue_ = false;
    NotifyCallback* notify_callback_ = nullptr;

    HousekeepingSchedule housekeeping_schedule_;
    // The transport holds this turn's sends until the tunnel's burst ends.
    bool sends_held_ = false;
    bool tun_writes_held_ = false;
    std::uint64_t housekeeping_generation_ = 0;
    Timer housekeeping_timer_;
    Timer push_request_timer_;
    Timer inactive_timer_;
    Timer info_hold_timer_;

    bool halt_ = false;
    OptionListContinuation received_options_;

    ClientCreds::Ptr creds_;
    ProtoContextOptions::Ptr proto_context_options_;
    SessionStats::Ptr cli_stats_;
    ClientEvent::Queue::Ptr cli_events_;

    bool first_packet_received_ = false;
    bool sent_push_request_ = false;
    bool auth_pending_ = false;
    RCPtr<ClientEvent::Connected> connected_;

    bool echo_ = false;
    bool info_ = false;
    bool autologin_sessions_ = false;

    Error::Type fatal_ = Error::SUCCESS;
    std::string fatal_reason_;

    OptionList::Limits pushed_options_limit_;
    OptionList::FilterBase::Ptr pushed_options_filter_;

    Time::Duration inactive_duration_;
    std::uint32_t inactive_bytes_ = 0;
    std::int64_t inactive_last_sample_ = 0;

    std::unique_ptr<std::vector<ClientEvent::Base::Ptr>> info_hold_;
    std::size_t info_hold_dropped_ = 0;
};

} // namespace quor::ClientProto
