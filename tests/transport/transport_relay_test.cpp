/*
 * Checks how a live transport is carried from one session to the next without being stopped.
 * Building the relay factory puts a placeholder in as the stub's parent; a later request on the
 * same loop hands out the very same object and makes the new session its parent. The tests follow
 * these steps through the stub's `parent` pointer and `stops` count. The null transport is checked
 * on its own: it gives the live one's endpoint answers but refuses to send.
 */
#include "core/transport/transport_relay.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_helpers.hpp"
#include "tests/support/transport/recording_parent.hpp"

using namespace quor;
using namespace quor::test;

namespace {

// A live transport as far as the relay can see: fixed answers, and a record of its parent.
class StubTransport : public TransportClient
{
  public:
    void transport_start() override {}
    void stop() override { ++stops; }
    bool transport_send_const(const Buffer&) override { return true; }
    bool transport_send(BufferAllocated&) override { return true; }
    bool transport_send_queue_empty() override { return true; }
    bool transport_has_send_queue() override { return true; }
    void transport_stop_requeueing() override {}
    // Differs from the 0 a null transport must report, as do the true answers above from its false
    // ones.
    unsigned int transport_send_queue_size() override { return 3; }
    void reset_align_adjust(std::size_t) override {}
    IP::Addr server_endpoint_addr() const override { return IP::Addr::from_string("::1"); }
    void server_endpoint_info(std::string& host, std::string& port, std::string& proto,
                              std::string& ip_addr) const override
    {
        host = "vpn.example";
        port = "443";
        proto = "TCPv6";
        ip_addr = "::1";
    }
    Protocol transport_protocol() const override { return Protocol(Protocol::TCPv6); }
    void transport_reparent(TransportClientParent* p) override { parent = p; }

    TransportClientParent* parent = nullptr;
    int stops = 0;
};

} // namespace

TEST(TransportRelay, HandsTheLiveTransportToTheNextSessionOnTheSameLoop)
{
    // Neither loop is run; two exist so that the factory can be asked with one it was not built
    // on.
    asio::io_context loop, other_loop;
    RCPtr<StubTransport> live(new StubTransport());
    RecordingParent old_session(false), next_session;
    TransportRelayFactory::Ptr relay(new TransportRelayFactory(loop, live, &old_session));
    EXPECT_TRUE(relay->is_relay());
    ASSERT_NE(live->parent, nullptr);
    EXPECT_NE(live->parent, &old_session);
    EXPECT_FALSE(live->parent->transport_is_vpn_protocol()); // the old session's answer

    TransportClientParent* waiting = live->parent;
    // A request from the wrong loop must fail before anything changes: the placeholder stays the
    // parent, so the correct request below still finds the transport waiting.
    EXPECT_EQ(error_of([&] { relay->new_transport_client_obj(other_loop, &next_session); }),
              "TransportRelayFactory: inconsistent io_context");
    EXPECT_EQ(live->parent, waiting);

    TransportClient::Ptr taken = relay->new_transport_client_obj(loop, &next_session);
    EXPECT_EQ(taken.get(), live.get());
    EXPECT_EQ(live->parent, &next_session);
}

// Whoever drops a relay before any session took its transport (a stop during the
// hand-over) must not leave that transport receiving for nobody; once a session has
// taken it, the session alone decides when it stops.
TEST(TransportRelay, DroppingTheFactoryStopsOnlyATransportNoSessionTook)
{
    asio::io_context loop;
    RecordingParent old_session, next_session;
    {
        RCPtr<StubTransport> live(new StubTransport());
        TransportRelayFactory::Ptr relay(new TransportRelayFactory(loop, live, &old_session));
        // The factory's only reference goes here, while `live` keeps the stub alive for reading
        // its count.
        relay.reset();
        EXPECT_EQ(live->stops, 1);
    }
    {
        RCPtr<StubTransport> live(new StubTransport());
        TransportRelayFactory::Ptr relay(new TransportRelayFactory(loop, live, &old_session));
        // After this call the stub has a session, so dropping the factory must neither stop it nor
        // change its parent.
        TransportClient::Ptr taken = relay->new_transport_client_obj(loop, &next_session);
        relay.reset();
        EXPECT_EQ(live->stops, 0);
        EXPECT_EQ(live->parent, &next_session);
    }
}

TEST(TransportRelay, NullParentOnlyLogsErrorsWhileTheTransportWaits)
{
    asio::io_context loop;
    RCPtr<StubTransport> live(new StubTransport());
    RecordingParent old_session;
    TransportRelayFactory::Ptr relay(new TransportRelayFactory(loop, live, &old_session));
    CollectingLog log;
    {
        Log::Context ctx(&log);
        BufferAllocated packet(reinterpret_cast<const unsigned char*>("x"), 1, 0);
        // A received packet and a connecting notice are swallowed without a line in the log; only
        // the two errors below leave one each.
        live->parent->transport_recv(packet);
        live->parent->transport_connecting();
        live->parent->transport_error(Error::NETWORK_EOF_ERROR, "gone");
        live->parent->proxy_error(Error::Type(99), "odd");
    }
    // Nonzero at the start, so the sum shows that both were written: left alone they would give
    // 16.
    unsigned int ping = 7, timeout = 9;
    live->parent->disable_keepalive(ping, timeout);
    EXPECT_EQ(ping + timeout, 0u);
    EXPECT_FALSE(live->parent->is_keepalive_enabled());
    EXPECT_EQ(log.text(), "TransportRelayFactory: Transport Error in null parent: NETWORK_EOF_ERROR : gone\n"
                          "TransportRelayFactory: Proxy Error in null parent: UNKNOWN_ERROR_TYPE : odd\n");
    // The one question came from building the factory; none of the events above may reach the old
    // session.
    EXPECT_EQ(old_session.events, std::vector<std::string>{"is_vpn_protocol"});
}

TEST(TransportRelay, NullTransportAnswersFromItsSnapshotAndSendsNothing)
{
    StubTransport live;
    TransportRelayFactory::TransportClientNull stand_in(live);
    std::string host, port, proto, ip;
    stand_in.server_endpoint_info(host, port, proto, ip);
    EXPECT_EQ(host + " " + port + " " + proto + " " + ip, "vpn.example 443 TCPv6 ::1");
    EXPECT_EQ(stand_in.server_endpoint_addr().to_string(), "::1");
    EXPECT_EQ(stand_in.transport_protocol(), Protocol(Protocol::TCPv6));
    // The stub would answer true to these calls and 3 for the queue size, so false and 0 show that
    // nothing is passed on to it.
    BufferAllocated packet(reinterpret_cast<const unsigned char*>("x"), 1, 0);
    EXPECT_FALSE(stand_in.transport_send(packet));
    EXPECT_FALSE(stand_in.transport_send_const(packet));
    EXPECT_FALSE(stand_in.transport_send_queue_empty());
    EXPECT_FALSE(stand_in.transport_has_send_queue());
    EXPECT_EQ(stand_in.transport_send_queue_size(), 0u);
}
