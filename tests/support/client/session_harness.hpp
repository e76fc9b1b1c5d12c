// A real client session on an asio event loop, talking through the fake transport to the
// in-memory test server peer, with the fake tunnel client (or any tunnel factory the
// test sets). Time: the session's clock is moved ahead with advance(), so timers of
// seconds and minutes fall due at once; the peer is driven on the same clock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "core/client/client_creds.hpp"
#include "core/client/client_proto.hpp"
#include "core/foundation/log.hpp"
#include "tests/support/client/session_fakes.hpp"
#include "tests/support/protocol/peer_session.hpp"
#include "tests/support/protocol/test_peer.hpp"
#include "tests/support/test_helpers.hpp"

namespace quor::test {

class SessionHarness
{
  public:
    explicit SessionHarness(const SessionSetup& setup = SessionSetup());
    ~SessionHarness();
    SessionHarness(const SessionHarness&) = delete;
    SessionHarness& operator=(const SessionHarness&) = delete;

    // Makes the peer (from base.peer_config) and a session on config; with_callback
    // false makes a session without an owner, which raises instead of reporting.
    ClientProto::Session& make(bool with_callback = true);
    // A further session on the same peer and transport factory (a relay's next attempt).
    ClientProto::Session::Ptr make_next(bool relay_mode);
    void start();
    // make(), start(), then run until CONNECTED or the session halts.
    bool connect();
    // make() with a server that does not answer "PUSH_REQUEST" by itself, start(), then
    // run until the first request has reached it.
    bool start_awaiting_push_reply();

    // Runs the loop and moves packets both ways until done() or the bound.
    bool run_until(const std::function<bool()>& done, int max_rounds = 4000);
    void run_idle(int rounds = 30);
    // Moves the session's clock ahead in steps, letting the peer and the loop act after
    // each step.
    void advance(Time::Duration d, Time::Duration step = Time::Duration::seconds(5));

    FakeTransport* transport() const { return transport_factory->last.get(); }
    FakeTun* tun() const { return tun_factory->last.get(); }
    bool halted() const { return session && session->is_halted(); }

    // What the session sent on the control channel, as the peer received it.
    const std::vector<std::string>& control_messages() const { return peer->control_messages(); }
    std::size_t count_control(const std::string& msg) const;

    // An IP packet of the given version, length and payload fill byte.
    static std::vector<unsigned char> ip_packet(int version, std::size_t size, unsigned char fill = 0x5a);

    PeerSession base; // the client's protocol settings and the peer's settings
    CollectingLog log;
    Log::Context log_context{&log};
    Journal journal;
    RecordingEvents::Ptr events;
    RecordingNotify notify{&journal};
    FakeTransportFactory::Ptr transport_factory;
    FakeTunFactory::Ptr tun_factory;
    ClientCreds::Ptr creds;
    ClientProto::Session::Config::Ptr config;
    // An exception a session without owner raised out of the loop.
    std::string error;

    asio::io_context io;
    std::unique_ptr<TestPeer> peer;
    ClientProto::Session::Ptr session;

  private:
    bool pump();
    void poke();
    ClientProto::Session::Config::Ptr fresh_config(bool relay_mode) const;
};

} // namespace quor::test
