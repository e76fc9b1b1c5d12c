// Stand-ins for driving the connect state machine without a network: a clock that the
// test moves by hand, options that record what the machine asks of them, and sessions
// that end when the test says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>
#include <utility>
#include <vector>

#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/client/client_connect.hpp"
#include "core/client/client_event.hpp"
#include "core/protocol/session_stats.hpp"

namespace quor::test::connect {

// Ticks of 1/1024 s, like the core's clock, but standing still until advanced.
struct FakeClock
{
    using rep = std::int64_t;
    using period = std::ratio<1, 1024>;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<FakeClock>;
    static constexpr bool is_steady = true;

    static time_point now() { return time_point(duration(ticks)); }

    inline static rep ticks = 0;
};

using TestConnect = ClientConnectT<FakeClock>;

// Moves the fake clock and runs whatever became due. Asio looks at the timers again only
// when its system timer fires or when a new earliest timer is scheduled, so a timer due
// at the beginning of time is armed to wake the loop; then every ready handler runs
// (bounded).
inline void advance(asio::io_context& io, FakeClock::rep ticks)
{
    FakeClock::ticks += ticks;
    asio::basic_waitable_timer<FakeClock> poke(io);
    poke.expires_at(FakeClock::time_point::min());
    poke.async_wait([](const std::error_code&) {});
    for (int i = 0; i < 100 && io.poll() > 0; ++i)
        io.restart();
    io.restart();
}

// Moves the fake clock and lets the loop queue the completions that became due without
// running them (only the wake-up timer's own completion runs): what the test does next
// happens after an expiry was queued and before its handler runs.
inline void queue_due(asio::io_context& io, FakeClock::rep ticks)
{
    FakeClock::ticks += ticks;
    asio::basic_waitable_timer<FakeClock> poke(io);
    poke.expires_at(FakeClock::time_point::min());
    poke.async_wait([](const std::error_code&) {});
    io.poll_one(); // the reactor queues every due completion, then the wake-up's runs
    io.restart();
}

inline void advance_seconds(asio::io_context& io, double seconds)
{
    advance(io, FakeClock::rep(seconds * 1024));
}

// Runs what is ready without moving the clock.
inline void settle(asio::io_context& io)
{
    advance(io, 0);
}

struct RecordingEvents : public ClientEvent::Queue
{
    void add_event(ClientEvent::Base::Ptr event) override
    {
        names.emplace_back(event->name());
        texts.push_back(event->render());
    }
    std::vector<std::string> names;
    std::vector<std::string> texts;
};

struct CountingStats : public SessionStats
{
    void error(std::size_t code, const std::string*) noexcept override
    {
        if (code < Error::N_ERRORS)
            ++errors[code];
    }
    std::uint64_t errors[Error::N_ERRORS] = {};
};

class FakeSession : public ConnectAttempt
{
  public:
    using Ptr = RCPtr<FakeSession>;

    FakeSession(ConnectNotify& notify, bool relay_mode_arg, TransportClientFactory::Ptr relay_transport_arg)
        : relay_mode(relay_mode_arg), relay_transport(std::move(relay_transport_arg)), notify_(notify)
    {}

    void start() override { ++starts; }
    void stop(bool call_terminate) override
    {
        if (halted)
            return;
        halted = true;
        ++stops;
        if (call_terminate)
            notify_.client_proto_terminate();
    }
    void post_cc_msg(const std::string& msg) override { cc_msgs.push_back(msg); }
    // Hands the factory over, as a real session does: it keeps only a stand-in.
    TransportClientFactory::Ptr transport_factory_relay() override { return std::move(relay_factory); }
    Error::Type fatal_error() const override { return fatal; }
    std::string fatal_reason() const override { return reason; }
    bool first_packet_received() const override { return first_packet; }
    bool reached_connected_state() const override { return connected; }
    bool is_halted() const override { return halted; }
    void tun_set_disconnect() override { disconnect_set = true; }
    void send_explicit_exit_notify() override { ++exit_notifies; }

    // The session ends itself, as a real one does: it records why, then stops with its
    // terminate callback.
    void end(Error::Type code, const std::string& why = std::string())
    {
        fatal = code;
        reason = why;
        stop(true);
    }

    void reach_connected()
    {
        first_packet = true;
        connected = true;
        notify_.client_proto_connected();
    }

    bool relay_mode;
    TransportClientFactory::Ptr relay_transport;
    TransportClientFactory::Ptr relay_factory;
    Error::Type fatal = Error::SUCCESS;
    std::string reason;
    bool first_packet = false;
    bool connected = false;
    bool halted = false;
    bool disconnect_set = false;
    int starts = 0;
    int stops = 0;
    int exit_notifies = 0;
    std::vector<std::string> cc_msgs;

  private:
    ConnectNotify& notify_;
};

class FakeOptions : public ConnectOptions
{
  public:
    using Ptr = RCPtr<FakeOptions>;

    ClientEvent::Queue& events() override { return *event_queue; }
    SessionStats::Ptr stats() override { return statistics; }
    RemoteList::Ptr remote_list_precache() override { return precache; }
    void next() override { ++nexts; }
    void remote_reset_cache_item() override { ++cache_resets; }
    void finalize(bool disconnected) override { finalizes.push_back(disconnected); }
    int conn_timeout() const override { return connection_timeout; }
    unsigned int server_poll_timeout() const override { return poll_timeout; }
    bool server_poll_enabled() const override { return poll_enabled; }
    bool retry_on_auth_failed() const override { return retry_auth; }
    bool pause_on_connection_timeout() override { return pause_policy; }
    ConnectAttempt::Ptr new_attempt(asio::io_context&, bool relay_mode, TransportClientFactory::Ptr relay_transport,
                                    ConnectNotify& notify) override
    {
        sessions.emplace_back(new FakeSession(notify, relay_mode, std::move(relay_transport)));
        return sessions.back();
    }

    FakeSession& last() { return *sessions.back(); }

    RCPtr<RecordingEvents> event_queue{new RecordingEvents()};
    RCPtr<CountingStats> statistics{new CountingStats()};
    RemoteList::Ptr precache;
    int connection_timeout = 0;
    unsigned int poll_timeout = 10;
    bool poll_enabled = true;
    bool retry_auth = false;
    bool pause_policy = false;
    int nexts = 0;
    int cache_resets = 0;
    std::vector<bool> finalizes;
    std::vector<FakeSession::Ptr> sessions;
};

// A connect machine over fake options on a loop the test drives by hand.
class ConnectFixture : public ::testing::Test
{
  protected:
    void start()
    {
        connect.reset(new TestConnect(io, options));
        connect->start();
    }
    void TearDown() override
    {
        connect.reset();
        io.restart();
        io.poll();
    }
    const std::vector<std::string>& names() const { return options->event_queue->names; }

    asio::io_context io;
    FakeOptions::Ptr options{new FakeOptions()};
    TestConnect::Ptr connect;
};

} // namespace quor::test::connect
