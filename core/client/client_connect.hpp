// The connect and reconnect state machine: turns one evaluated profile into a connection
// that survives failures. It runs on the connection's event loop and makes one client
// session per attempt; when a session ends it reads the session's fatal code and either
// reports a final failure and halts, or tries again after a fixed delay. Between attempts
// it moves along the remote list. Three timers drive it:
//
//   restart wait   - the delay before the next attempt (and the application's reconnect)
//   server poll    - an attempt that hears nothing from the server gives up after it
//   connection     - the whole connection, across attempts, must reach CONNECTED in time
//
// The machine reaches the client options and the sessions through two small interfaces
// (ConnectOptions, ConnectAttempt) so that it can be driven with stand-ins and a clock
// that a test moves by hand; client_connect.cpp joins them to the real ones. Other
// threads reach the machine only through the thread_safe_* operations, which post into
// the event loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <asio/basic_waitable_timer.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "core/client/client_event.hpp"
#include "core/client/client_options.hpp"
#include "core/client/client_proto.hpp"
#include "core/client/client_proto_clock.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/rc.hpp"
#include "core/foundation/teardown.hpp"
#include "core/foundation/time.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/transport/remote_list.hpp"
#include "core/transport/remote_list_pre_resolve.hpp"
#include "core/transport/transport_client.hpp"

namespace quor {

// The callbacks a session makes to the machine that owns it.
using ConnectNotify = ClientProto::NotifyCallback;

// One connection attempt as the machine sees it.
class ConnectAttempt : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<ConnectAttempt>;

    virtual void start() = 0;
    // With call_terminate the session reports client_proto_terminate(); the machine always
    // passes false, since it already knows.
    virtual void stop(bool call_terminate) = 0;
    virtual void post_cc_msg(const std::string& msg) = 0;
    // Hands the live transport over to the next attempt after a RELAY.
    virtual TransportClientFactory::Ptr transport_factory_relay() = 0;
    virtual Error::Type fatal_error() const = 0;
    virtual std::string fatal_reason() const = 0;
    virtual bool first_packet_received() const = 0;
    virtual bool reached_connected_state() const = 0;
    virtual bool is_halted() const = 0;
    // The coming close of the tunnel is a disconnect, not a reconnect.
    virtual void tun_set_disconnect() = 0;
    virtual void send_explicit_exit_notify() = 0;
};

// What the machine uses of the client options.
class ConnectOptions : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<ConnectOptions>;

    virtual ClientEvent::Queue& events() = 0;
    virtual SessionStats::Ptr stats() = 0;
    // The list to look up before the first attempt.
    virtual RemoteList::Ptr remote_list_precache() = 0;
    // Moves to the next remote.
    virtual void next() = 0;
    // Forgets the current remote's looked-up addresses unless the list caches them.
    virtual void remote_reset_cache_item() = 0;
    // Tells the tunnel factory that the current tunnel is done.
    virtual void finalize(bool disconnected) = 0;
    virtual int conn_timeout() const = 0;
    virtual unsigned int server_poll_timeout() const = 0; // seconds
    virtual bool server_poll_enabled() const = 0;         // false behind an HTTP proxy
    virtual bool retry_on_auth_failed() const = 0;
    virtual bool pause_on_connection_timeout() = 0;
    // A new, not yet started session. relay_mode asks for the relay-mode protocol
    // settings; relay_transport, when set, is the transport the session must use.
    virtual ConnectAttempt::Ptr new_attempt(asio::io_context& io_context, bool relay_mode,
                                            TransportClientFactory::Ptr relay_transport, ConnectNotify& notify) = 0;
};

// "client_connect_unhandled_exception": a session ended with a code the machine has no
// rule for.
QUOR_SIMPLE_EXCEPTION(client_connect_unhandled_exception);

// An event-loop timer that knows which of its armings is current. A completion that was
// already queued when the timer was cancelled or re-armed arrives with no error; the
// serial tells it apart, so only the current arming acts.
template <typename Clock>
class SerialTimer
{
  public:
    using duration = typename Clock::duration;

    explicit SerialTimer(asio::io_context& io_context) : timer_(io_context) {}

    // Arms the timer; handler(error) runs only for this arming, and not after cancel().
    template <typename Handler>
    void arm(duration delay, Handler handler)
    {
        timer_.expires_after(delay);
        const std::uint64_t serial = ++serial_;
        timer_.async_wait([this, serial, handler = std::move(handler)](const std::error_code& error) mutable {
            handler(error ? error : (serial == serial_ ? error : asio::error::operation_aborted));
        });
    }

    void cancel()
    {
        ++serial_;
        timer_.cancel();
    }

    typename Clock::time_point expiry() const { return timer_.expiry(); }

  private:
    asio::basic_waitable_timer<Clock> timer_;
    std::uint64_t serial_ = 0;
};

template <typename Clock>
class ClientConnectT : public ConnectNotify,
                       public RemoteList::PreResolve::NotifyCallback,
                       public RC<thread_safe_refcount>
{
  public:
    using Ptr = RCPtr<ClientConnectT>;
    using Timer = SerialTimer<Clock>;

    // Restart delays in milliseconds, by what ended the session.
    static constexpr unsigned int RESTART_DELAY_NORMAL_MS = 2000; // no fatal code, CLIENT_RESTART
    static constexpr unsigned int RESTART_DELAY_ERROR_MS = 5000;  // transport and tunnel errors, AUTH_FAILED
    static constexpr unsigned int RESTART_DELAY_RELAY_MS = 0;

    ClientConnectT(asio::io_context& io_context, ConnectOptions::Ptr options)
        : conn_timeout_(options->conn_timeout()), io_context_(io_context), options_(std::move(options)),
          server_poll_timer_(io_context), restart_wait_timer_(io_context), conn_timer_(io_context)
    {}

    ~ClientConnectT() override
    {
        // The stop reaches the owner's callbacks, which may throw; nothing may leave here.
        run_without_throwing("ClientConnect: stop on destruction", [this] { stop(); });
        pre_resolve_.reset();
        work_guard_.reset();
        transport_factory_relay_.reset();
        session_.reset();
        options_.reset();
    }

    ClientConnectT(const ClientConnectT&) = delete;
    ClientConnectT& operator=(const ClientConnectT&) = delete;

    // --- on the event loop's thread

    // The first attempt, after looking up the remotes when they cache addresses.
    void start()
    {
        if (session_ || halted())
            return;
        RemoteList::Ptr list = options_->remote_list_precache();
        if (list && list->size() > 0 && list->cache_addresses())
        {
            pre_resolve_.reset(new RemoteList::PreResolve(io_context_, list, options_->stats()));
            emit(new ClientEvent::Resolve());
            pre_resolve_->start(this);
        }
        else
        {
            new_client();
        }
    }

    // Halts for good: the session stops, every timer is cancelled, DISCONNECTED goes out.
    void stop()
    {
        if (halted())
            return;
        halt_.store(true, std::memory_order_release);
        // Every step runs even when an earlier one throws (they call out to the owner): a
        // transport, a timer or the work guard left behind would keep connect() running.
        TeardownSteps steps;
        if (pre_resolve_)
            steps.run([this] { pre_resolve_->cancel(); });
        if (session_)
        {
            steps.run([this] { session_->tun_set_disconnect(); });
            steps.run([this] { session_->stop(false); });
        }
        // A relay's live transport that no attempt has taken yet ends with the machine.
        transport_factory_relay_.reset();
        cancel_timers();
        work_guard_.reset();
        steps.run([this] { options_->finalize(true); });
        steps.run([this] { emit(new ClientEvent::Disconnected()); });
        steps.finish();
    }

    // Says goodbye to the server first.
    void graceful_stop()
    {
        if (!halted() && session_)
            send_explicit_exit_notify();
        stop();
    }

    void pause(const std::string& reason)
    {
        if (halted() || paused_)
            return;
        paused_ = true;
        if (session_)
        {
            send_explicit_exit_notify();
            session_->stop(false);
            interim_finalize();
        }
        cancel_timers();
        // Nothing else holds the loop while paused; connect() must keep running.
        work_guard_.emplace(io_context_.get_executor());
        emit(new ClientEvent::Pause(reason));
        count(Error::N_PAUSE);
    }

    void resume()
    {
        if (halted() || !paused_)
            return;
        paused_ = false;
        emit(new ClientEvent::Resume());
        options_->remote_reset_cache_item();
        new_client();
    }

    // The application's reconnect: the current session keeps running until the delay
    // has passed.
    void reconnect(int seconds)
    {
        if (halted())
            return;
        if (seconds < 0)
            seconds = 0;
        QUOR_LOG("Client terminated, reconnecting in " << seconds << "...");
        server_poll_timer_.cancel();
        options_->remote_reset_cache_item();
        arm_restart_wait(typename Clock::duration(Time::Duration::seconds(Time::type(seconds)).raw()));
    }

    // After a failed external-key signature the next end of a session stops for good.
    void dont_restart() { dont_restart_ = true; }

    void post_cc_msg(const std::string& msg)
    {
        if (!halted() && session_)
            session_->post_cc_msg(msg);
    }

    // --- session callbacks

    void client_proto_terminate() override
    {
        if (halted())
            return;
        if (dont_restart_)
        {
            stop();
            return;
        }
        if (!session_)
            return;
        const Error::Type code = session_->fatal_error();
        const std::string reason = session_->fatal_reason();
        switch (code)
        {
        case Error::SUCCESS: queue_restart(RESTART_DELAY_NORMAL_MS); break;
        case Error::TUN_SETUP_FAILED: fail_and_stop(new ClientEvent::TunSetupFailed(reason), code); break;
        case Error::TUN_IFACE_CREATE: fail_and_stop(new ClientEvent::TunIfaceCreate(reason), code); break;
        case Error::TUN_IFACE_DISABLED:
            fail_and_restart(new ClientEvent::TunIfaceDisabled(reason), code, RESTART_DELAY_ERROR_MS);
            break;
        case Error::TUN_ERROR: fail_and_restart(new ClientEvent::TunError(reason), code, RESTART_DELAY_ERROR_MS); break;
        case Error::TUN_REGISTER_RINGS_ERROR: fail_and_stop(new ClientEvent::TunSetupFailed(reason), code); break;
        case Error::TRANSPORT_ERROR:
            fail_and_restart(new ClientEvent::TransportError(reason), code, RESTART_DELAY_ERROR_MS);
            break;
        case Error::INACTIVE_TIMEOUT: fail_and_stop(new ClientEvent::InactiveTimeout(), code); break;
        case Error::TLS_VERSION_MIN: fail_and_stop(new ClientEvent::TLSVersionMinFail(), code); break;
        case Error::CERT_VERIFY_FAIL: fail_and_stop(new ClientEvent::CertVerifyFail(reason), code); break;
        case Error::AUTH_FAILED:
            if (reason.compare(0, 5, "CRV1:") == 0)
            {
                // A dynamic challenge: the user answers it with a new connect; not a
                // failed login.
                emit(new ClientEvent::DynamicChallenge(reason));
                stop();
            }
            else if (options_->retry_on_auth_failed())
            {
                fail_and_restart(new ClientEvent::AuthFailed(reason), code, RESTART_DELAY_ERROR_MS);
            }
            else
            {
                fail_and_stop(new ClientEvent::AuthFailed(reason), code);
            }
            break;
        case Error::CLIENT_HALT: fail_and_stop(new ClientEvent::ClientHalt(reason), code); break;
        case Error::CLIENT_RESTART:
            fail_and_restart(new ClientEvent::ClientRestart(reason), code, RESTART_DELAY_NORMAL_MS);
            break;
        case Error::TUN_HALT: fail_and_stop(new ClientEvent::TunHalt(reason), code); break;
        case Error::RELAY:
            emit(new ClientEvent::Relay());
            count(code);
            transport_factory_relay_ = session_->transport_factory_relay();
            queue_restart(RESTART_DELAY_RELAY_MS);
            break;
        case Error::RELAY_ERROR: fail_and_stop(new ClientEvent::RelayError(reason), code); break;
        case Error::PROXY_ERROR: fail_and_stop(new ClientEvent::ProxyError(reason), code); break;
        case Error::PROXY_NEED_CREDS: fail_and_stop(new ClientEvent::ProxyNeedCreds(reason), code); break;
        default:
            // A code without a rule must not unwind through the event loop (which would
            // leave the session, the tunnel and the timers to the destructors): the
            // connection ends as any final failure does, and connect() reports it.
            QUOR_LOG(client_connect_unhandled_exception().what() << ": " << Error::name(code) << ": " << reason);
            unhandled_error_ = client_connect_unhandled_exception().what();
            stop();
            break;
        }
    }

    void client_proto_connected() override
    {
        conn_timer_.cancel();
        conn_timer_pending_ = false;
    }

    void client_proto_auth_pending_timeout(int timeout) override
    {
        if (!conn_timer_pending_)
            return;
        const auto left_ticks = (conn_timer_.expiry() - Clock::now()).count();
        const long long left = static_cast<long long>(left_ticks) / Time::prec; // toward zero
        if (left < timeout)
        {
            QUOR_LOG("Extending connection timeout from " << left << " to " << timeout
                                                          << " for pending authentification");
            conn_timer_.cancel();
            conn_timer_pending_ = false;
            conn_timer_start(timeout);
        }
    }

    void pre_resolve_done() override
    {
        // A pause during the lookups holds the first attempt back until resume(), which
        // makes it (and may already have, if the lookups outlast the pause).
        if (!halted() && !paused_ && !session_)
            new_client();
    }

    // The lifecycle notifications of a platform that has them; none in this system.
    void cln_stop() { thread_safe_stop(); }
    void cln_pause(const std::string& reason) { thread_safe_pause(reason); }
    void cln_resume() { thread_safe_resume(); }
    void cln_reconnect(int seconds) { thread_safe_reconnect(seconds); }

    // --- from any thread: each posts into the event loop with a counted reference

    void thread_safe_stop()
    {
        post_if_running([](ClientConnectT& self) { self.graceful_stop(); });
    }
    void thread_safe_pause(const std::string& reason)
    {
        post_if_running([reason](ClientConnectT& self) { self.pause(reason); });
    }
    void thread_safe_resume()
    {
        post_if_running([](ClientConnectT& self) { self.resume(); });
    }
    void thread_safe_reconnect(int seconds)
    {
        post_if_running([seconds](ClientConnectT& self) { self.reconnect(seconds); });
    }
    void thread_safe_post_cc_msg(const std::string& msg)
    {
        post_if_running([msg](ClientConnectT& self) { self.post_cc_msg(msg); });
    }

    // --- queries

    bool halted() const noexcept { return halt_.load(std::memory_order_acquire); }
    bool is_paused() const noexcept { return paused_; }
    std::uint32_t generation() const noexcept { return generation_; }
    const ConnectAttempt::Ptr& current_session() const noexcept { return session_; }
    // Set when a session ended with a code that has no rule; the connection has then
    // been stopped and connect() fails with this text.
    const std::optional<std::string>& unhandled_error() const noexcept { return unhandled_error_; }

  private:
    // One new attempt.
    void new_client()
    {
        ++generation_;
        work_guard_.reset();
        if (session_)
        {
            session_->stop(false);
            interim_finalize();
        }
        if (generation_ > 1 && !transport_factory_relay_)
        {
            emit(new ClientEvent::Reconnecting());
            count(Error::N_RECONNECT);
            // A remote that took us as far as connected deserves another try.
            if (!(session_ && session_->reached_connected_state()))
                options_->next();
        }

        const bool relay_mode = !transport_factory_relay_;
        TransportClientFactory::Ptr relay_transport = std::move(transport_factory_relay_);
        transport_factory_relay_.reset();
        session_ = options_->new_attempt(io_context_, relay_mode, std::move(relay_transport), *this);
        client_finalized_ = false;

        restart_wait_timer_.cancel();
        if (options_->server_poll_enabled())
        {
            const std::uint32_t gen = generation_;
            server_poll_timer_.arm(
                typename Clock::duration(Time::Duration::seconds(options_->server_poll_timeout()).raw()),
                [self = Ptr(this), gen](const std::error_code& error) { self->server_poll_callback(gen, error); });
        }
        conn_timer_start(conn_timeout_);
        session_->start();
    }

    void server_poll_callback(std::uint32_t gen, const std::error_code& error)
    {
        if (error || gen != generation_ || halted() || !session_ || session_->first_packet_received())
            return;
        QUOR_LOG("Server poll timeout, trying next remote entry...");
        new_client();
    }

    // Armed once and kept across attempts until CONNECTED, expiry or cancellation.
    void conn_timer_start(int timeout)
    {
        if (conn_timer_pending_ || timeout <= 0)
            return;
        conn_timer_.arm(typename Clock::duration(Time::Duration::seconds(Time::type(timeout)).raw()),
                        [self = Ptr(this)](const std::error_code& error) { self->conn_timer_callback(error); });
        conn_timer_pending_ = true;
    }

    void conn_timer_callback(const std::error_code& error)
    {
        // The timer's serial turns a completion that was already queued when CONNECTED
        // (or AUTH_PENDING) cancelled it into an aborted one.
        if (error || halted() || !conn_timer_pending_)
            return;
        conn_timer_pending_ = false;
        count(Error::CONNECTION_TIMEOUT);
        if (!paused_ && options_->pause_on_connection_timeout())
        {
            pause("");
        }
        else
        {
            emit(new ClientEvent::ConnectionTimeout());
            stop();
        }
    }

    void queue_restart(unsigned int delay_ms)
    {
        QUOR_LOG("Client terminated, restarting in " << delay_ms << " ms...");
        server_poll_timer_.cancel();
        interim_finalize();
        options_->remote_reset_cache_item();
        arm_restart_wait(typename Clock::duration(Time::Duration::milliseconds(delay_ms).raw()));
    }

    void arm_restart_wait(typename Clock::duration delay)
    {
        const std::uint32_t gen = generation_;
        restart_wait_timer_.arm(
            delay, [self = Ptr(this), gen](const std::error_code& error) { self->restart_wait_callback(gen, error); });
    }

    void restart_wait_callback(std::uint32_t gen, const std::error_code& error)
    {
        if (error || gen != generation_ || halted())
            return;
        if (paused_)
        {
            resume();
            return;
        }
        if (session_)
            send_explicit_exit_notify();
        new_client();
    }

    void fail_and_stop(ClientEvent::Base* event, Error::Type code)
    {
        emit(event);
        count(code);
        stop();
    }

    void fail_and_restart(ClientEvent::Base* event, Error::Type code, unsigned int delay_ms)
    {
        emit(event);
        count(code);
        queue_restart(delay_ms);
    }

    void send_explicit_exit_notify()
    {
        if (session_ && !session_->is_halted())
            session_->send_explicit_exit_notify();
    }

    void interim_finalize()
    {
        if (!client_finalized_)
        {
            options_->finalize(false);
            client_finalized_ = true;
        }
    }

    void cancel_timers()
    {
        restart_wait_timer_.cancel();
        server_poll_timer_.cancel();
        conn_timer_.cancel();
        conn_timer_pending_ = false;
    }

    void emit(ClientEvent::Base* event) { options_->events().add_event(ClientEvent::Base::Ptr(event)); }
    void count(Error::Type code) { options_->stats()->error(code); }

    template <typename F>
    void post_if_running(F&& f)
    {
        if (halted())
            return;
        asio::post(io_context_, [self = Ptr(this), f = std::forward<F>(f)]() mutable { f(*self); });
    }

    std::uint32_t generation_ = 0;
    std::atomic<bool> halt_{false}; // read by the thread-safe operations on other threads
    bool paused_ = false;
    bool client_finalized_ = false;
    bool dont_restart_ = false;
    int conn_timeout_;
    asio::io_context& io_context_;
    ConnectOptions::Ptr options_;
    ConnectAttempt::Ptr session_;
    TransportClientFactory::Ptr transport_factory_relay_;
    Timer server_poll_timer_;
    Timer restart_wait_timer_;
    Timer conn_timer_;
    bool conn_timer_pending_ = false;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_guard_;
    RemoteList::PreResolve::Ptr pre_resolve_;
    std::optional<std::string> unhandled_error_;
};

// The machine on the clock of the sessions it runs.
using ClientConnect = ClientConnectT<ClientProto::Clock>;

extern template class ClientConnectT<ClientProto::Clock>;

// The machine's view of the real client options: sessions are ClientProto::Session
// objects made from the options' per-attempt configuration.
ConnectOptions::Ptr connect_options(ClientOptions::Ptr options);

} // namespace quor
