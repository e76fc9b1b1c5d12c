// The connect and reconnect state machine joined to the real client options and
// sessions.
#include "core/client/client_connect.hpp"

namespace quor {

// Instantiates the state machine once for the sessions' clock, matching the extern template
// declaration in the header, and supplies the two adapters through which it runs.
// connect_options() wraps the client options, and the machine then calls new_attempt() on that
// wrapper for each connection attempt. Each resulting attempt forwards the machine's calls to one
// session, while the session calls back into the machine through the notify pointer it was built
// with.
template class ClientConnectT<ClientProto::Clock>;

namespace {

class SessionAttempt : public ConnectAttempt
{
  public:
    explicit SessionAttempt(ClientProto::Session::Ptr session) : session_(std::move(session)) {}

    // A session dropped by the machine is already stopped; stopping again is harmless and
    // makes sure no callback reaches the machine from a session it no longer holds.
    ~SessionAttempt() override
    {
        // Destructors are noexcept by default, so an exception leaving this one would end the
        // process; the wrapper keeps a throwing stop inside.
        run_without_throwing("ClientConnect: stop of a dropped session", [this] { session_->stop(false); });
    }

    void start() override { session_->start(); }
    void stop(bool call_terminate) override { session_->stop(call_terminate); }
    void post_cc_msg(const std::string& msg) override { session_->post_cc_msg(msg); }
    TransportClientFactory::Ptr transport_factory_relay() override { return session_->transport_factory_relay(); }
    Error::Type fatal_error() const override { return session_->fatal_error(); }
    std::string fatal_reason() const override { return session_->fatal_reason(); }
    bool first_packet_received() const override { return session_->first_packet_received(); }
    bool reached_connected_state() const override { return session_->reached_connected_state(); }
    bool is_halted() const override { return session_->is_halted(); }
    void tun_set_disconnect() override { session_->tun_set_disconnect(); }
    void send_explicit_exit_notify() override { session_->send_explicit_exit_notify(); }

  private:
    ClientProto::Session::Ptr session_;
};

class ClientOptionsConnect : public ConnectOptions
{
  public:
    explicit ClientOptionsConnect(ClientOptions::Ptr options) : options_(std::move(options)) {}

    // Dereferenced on each call, so the options must already hold an event queue when the machine
    // emits its first event.
    ClientEvent::Queue& events() override { return *options_->events(); }
    SessionStats::Ptr stats() override { return options_->stats(); }
    RemoteList::Ptr remote_list_precache() override { return options_->remote_list_precache(); }
    void next() override { options_->next(); }
    void remote_reset_cache_item() override { options_->remote_reset_cache_item(); }
    void finalize(bool disconnected) override { options_->finalize(disconnected); }
    int conn_timeout() const override { return options_->conn_timeout_seconds(); }
    unsigned int server_poll_timeout() const override { return options_->server_poll_timeout_seconds(); }
    bool server_poll_enabled() const override { return options_->server_poll_timeout_enabled(); }
    bool retry_on_auth_failed() const override { return options_->retry_on_auth_failed_enabled(); }
    bool pause_on_connection_timeout() override { return options_->pause_on_connection_timeout(); }

    // The machine passes relay_mode as true exactly when it holds no relay transport. An ordinary
    // attempt therefore arrives as (true, null), and the one following a RELAY as (false, live
    // transport).
    ConnectAttempt::Ptr new_attempt(asio::io_context& io_context, bool relay_mode,
                                    TransportClientFactory::Ptr relay_transport, ConnectNotify& notify) override
    {
        ClientProto::Session::Config::Ptr config = options_->client_config(relay_mode);
        // The session gets a plain pointer to notify, which keeps nothing alive: the machine has
        // to outlive the session's callbacks.
        ClientProto::Session::Ptr session(new ClientProto::Session(io_context, *config, &notify));
        // Must happen before the machine calls start(), so that the session connects over the
        // relayed transport.
        if (relay_transport)
            session->set_transport_factory(relay_transport);
        return ConnectAttempt::Ptr(new SessionAttempt(std::move(session)));
    }

  private:
    ClientOptions::Ptr options_;
};

} // namespace

ConnectOptions::Ptr connect_options(ClientOptions::Ptr options)
{
    // The wrapper's reference count is the thread-unsafe kind, so its handles must not be copied
    // or dropped on two threads at once.
    return ConnectOptions::Ptr(new ClientOptionsConnect(std::move(options)));
}

} // namespace quor
