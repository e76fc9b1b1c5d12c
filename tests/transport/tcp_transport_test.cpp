#include "core/transport/tcp_transport.hpp"

#include <gtest/gtest.h>

#include "tests/support/transport/echo_servers.hpp"
#include "tests/support/transport/loop_helpers.hpp"
#include "tests/support/transport/transport_fixture.hpp"
#include "tests/support/case_names.hpp"

using namespace quor;
using namespace quor::test;

namespace {

class TcpTransportTest : public ::testing::TestWithParam<const char*>
{
  protected:
    TcpTransportTest() : server(loop, GetParam()) {}

    std::string host() const { return GetParam(); }

    TransportClient::Ptr make(RemoteList::Ptr remotes, RecordingParent& p)
    {
        config = TCPTransport::ClientConfig::new_obj();
        config->remote_list = std::move(remotes);
        config->frame = frame;
        config->stats = stats;
        return config->new_transport_client_obj(loop, &p);
    }

    // A started transport connected to the echo server.
    TransportClient::Ptr connected(RecordingParent& p)
    {
        TransportClient::Ptr t = make(one_remote(host(), server.port(), Protocol::TCPv4), p);
        t->transport_start();
        EXPECT_TRUE(run_until(loop, [&] { return p.settled() && server.connections() == 1; }));
        return t;
    }

    bool send(TransportClient& t, const std::string& bytes)
    {
        BufferAllocated buf = packet_of(*frame, bytes);
        return t.transport_send(buf);
    }

    std::string error_text(const std::string& name) const { return "Transport error on '" + host() + ": " + name; }

    asio::io_context loop;
    TcpEchoServer server;
    RecordingParent parent;
    Frame::Ptr frame = test_frame();
    TransportStats::Ptr stats{new TransportStats()};
    TCPTransport::ClientConfig::Ptr config;
};

INSTANTIATE_TEST_SUITE_P(Loopback, TcpTransportTest, ::testing::Values("127.0.0.1", "::1"), address_family_name);

} // namespace

TEST_P(TcpTransportTest, ConnectsAndEchoesFramedPackets)
{
    TransportClient::Ptr t = connected(parent);
    EXPECT_EQ(parent.events, (std::vector<std::string>{"pre_resolve", "wait", "is_vpn_protocol", "connecting"}));
    EXPECT_TRUE(t->transport_has_send_queue());

    for (const char* p : {"one", "second packet", "3"})
        ASSERT_TRUE(send(*t, p));
    ASSERT_TRUE(run_until(loop, [&] { return parent.packets.size() == 3; }));
    EXPECT_EQ(parent.packets, (std::vector<std::string>{"one", "second packet", "3"}));
    EXPECT_EQ(server.bytes_received(), 3u + 13 + 1 + 3 * 2);
    EXPECT_EQ(stats->get_stat(SessionStats::BYTES_OUT), 3u + 13 + 1 + 3 * 2);
    EXPECT_EQ(stats->get_stat(SessionStats::PACKETS_OUT), 3u);
    EXPECT_EQ(stats->total(), 0u);

    // The protocol is fixed at start: the remote's own until an address is cached.
    EXPECT_EQ(t->transport_protocol(), Protocol(Protocol::TCPv4));
    std::string h, port, proto, ip;
    t->server_endpoint_info(h, port, proto, ip);
    EXPECT_EQ(h + " " + port + " " + proto + " " + ip,
              host() + " " + std::to_string(server.port()) + " TCPv4 " + host());
    EXPECT_EQ(t->server_endpoint_addr().to_string(), host());

    t->transport_start(); // a live link: nothing happens
    EXPECT_EQ(server.connections(), 1u);
    t->stop();

    RecordingParent again;
    TransportClient::Ptr cached = config->new_transport_client_obj(loop, &again);
    cached->transport_start();
    ASSERT_TRUE(run_until(loop, [&] { return again.settled(); }));
    EXPECT_EQ(again.events, (std::vector<std::string>{"wait", "is_vpn_protocol", "connecting"}));
    EXPECT_EQ(cached->transport_protocol(), Protocol(host() == "::1" ? Protocol::TCPv6 : Protocol::TCPv4));
    cached->stop();
}

TEST_P(TcpTransportTest, SendsQueueInOrderAndDrainOnce)
{
    TransportClient::Ptr t = connected(parent);
    for (int i = 0; i < 10; ++i)
    {
        BufferAllocated buf = packet_of(*frame, "packet " + std::to_string(i));
        ASSERT_TRUE(t->transport_send(buf));
        EXPECT_TRUE(buf.empty()); // the link took the packet and gave back spare storage
    }
    EXPECT_EQ(t->transport_send_queue_size(), 10u);
    EXPECT_FALSE(t->transport_send_queue_empty());
    ASSERT_TRUE(run_until(loop, [&] { return parent.packets.size() == 10; }));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(parent.packets[i], "packet " + std::to_string(i));
    EXPECT_EQ(std::count(parent.events.begin(), parent.events.end(), "needs_send"), 1);
    EXPECT_TRUE(t->transport_send_queue_empty());

    const std::string kept = "kept by the caller";
    BufferAllocated original = packet_of(*frame, kept);
    EXPECT_TRUE(t->transport_send_const(original));
    EXPECT_EQ(buf_to_string(original), kept);
    ASSERT_TRUE(run_until(loop, [&] { return parent.packets.size() == 11; }));
    EXPECT_EQ(parent.packets.back(), kept);
    t->stop();
}

TEST_P(TcpTransportTest, ReassemblesWhateverChunksTheServerWrites)
{
    server.echo = false;
    TransportClient::Ptr t = connected(parent);
    server.write(0, std::string("\x00\x05hello\x00\x03"
                                "abc\x00",
                                13));
    ASSERT_TRUE(run_until(loop, [&] { return parent.packets.size() == 2; }));
    server.write(0, std::string("\x02hi", 3));
    ASSERT_TRUE(run_until(loop, [&] { return parent.packets.size() == 3; }));
    EXPECT_EQ(parent.packets, (std::vector<std::string>{"hello", "abc", "hi"}));
    EXPECT_EQ(stats->total(), 0u);
    t->stop();
}

TEST_P(TcpTransportTest, BadLengthsEndTheTransport)
{
    for (const std::string& prefix : {std::string("\x00\x00", 2), std::string("\xff\xff", 2)})
    {
        RecordingParent p;
        server.echo = false;
        const std::size_t accepted = server.connections();
        TransportClient::Ptr t = make(one_remote(host(), server.port(), Protocol::TCPv4), p);
        t->transport_start();
        ASSERT_TRUE(run_until(loop, [&] { return p.connected && server.connections() > accepted; }));
        server.write(accepted, prefix + "data");
        ASSERT_TRUE(run_until(loop, [&] { return p.failures > 0; }));
        run_briefly(loop);
        EXPECT_EQ(p.failures, 1);
        EXPECT_EQ(p.events.back(), "transport_error TRANSPORT_ERROR " + error_text("TCP_SIZE_ERROR"));
        EXPECT_TRUE(p.packets.empty());
        EXPECT_FALSE(send(*t, "after the failure"));
    }
    EXPECT_EQ(stats->count(Error::TCP_SIZE_ERROR), 2u);
}

// A handler that stopped the transport used to go on receiving the rest of the chunk.
TEST_P(TcpTransportTest, StoppingFromTheReceiveHandlerEndsDeliveryAtOnce)
{
    server.echo = false;
    TransportClient::Ptr t = connected(parent);
    parent.on_recv = [&](BufferAllocated&) { t->stop(); };
    server.write(0, std::string("\x00\x01"
                                "a\x00\x01"
                                "b\x00\x01"
                                "c",
                                9));
    ASSERT_TRUE(run_until(loop, [&] { return !parent.packets.empty(); }));
    run_briefly(loop);
    EXPECT_EQ(parent.packets, std::vector<std::string>{"a"});
    EXPECT_EQ(parent.failures, 0);
}

TEST_P(TcpTransportTest, StopRequeueingFinishesTheChunkAndReceivesNoMore)
{
    server.echo = false;
    TransportClient::Ptr t = connected(parent);
    parent.on_recv = [&](BufferAllocated&) { t->transport_stop_requeueing(); };
    server.write(0, std::string("\x00\x01"
                                "a\x00\x01"
                                "b",
                                6));
    ASSERT_TRUE(run_until(loop, [&] { return parent.packets.size() == 2; }));
    server.write(0, std::string("\x00\x01"
                                "c",
                                3));
    run_briefly(loop);
    EXPECT_EQ(parent.packets, (std::vector<std::string>{"a", "b"}));
    t->stop();
}

TEST_P(TcpTransportTest, ServerClosingIsAnEndOfStreamError)
{
    TransportClient::Ptr t = connected(parent);
    server.socket(0).close();
    ASSERT_TRUE(run_until(loop, [&] { return parent.failures > 0; }));
    EXPECT_EQ(parent.events.back(), "transport_error TRANSPORT_ERROR " + error_text("NETWORK_EOF_ERROR"));
    EXPECT_EQ(stats->count(Error::NETWORK_EOF_ERROR), 1u);
    EXPECT_EQ(stats->total(), 1u);
}

TEST_P(TcpTransportTest, RawModeCarriesBytesAsTheyCome)
{
    RecordingParent raw(false);
    TransportClient::Ptr t = connected(raw);
    ASSERT_TRUE(send(*t, "GET / HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(run_until(loop, [&] { return !raw.packets.empty(); }));
    EXPECT_EQ(raw.packets, std::vector<std::string>{"GET / HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(server.bytes_received(), 18u);
    t->stop();
}

TEST_P(TcpTransportTest, ConnectFailureIsReportedOnceWithItsText)
{
    unsigned short closed_port;
    {
        asio::ip::tcp::acceptor probe(loop, asio::ip::tcp::endpoint(asio::ip::make_address(host()), 0));
        closed_port = probe.local_endpoint().port();
    }
    TransportClient::Ptr t = make(one_remote(host(), closed_port, Protocol::TCPv4), parent);
    t->transport_start();
    ASSERT_TRUE(run_until(loop, [&] { return parent.failures > 0; }));
    run_briefly(loop);
    const std::string ep = host() == "::1" ? "[::1]:" : host() + ":";
    const std::string proto = "TCPv4";
    EXPECT_EQ(parent.failures, 1);
    EXPECT_EQ(parent.events.back(), "transport_error SUCCESS " + proto + " connect error on '" + host() + ":"
                                        + std::to_string(closed_port) + "' (" + ep + std::to_string(closed_port)
                                        + "): Connection refused");
    EXPECT_EQ(stats->count(Error::TCP_CONNECT_ERROR), 1u);
}

TEST_P(TcpTransportTest, SocketProtectHookDecides)
{
    RecordingProtect refuse(false);
    TransportClient::Ptr t = make(one_remote(host(), server.port(), Protocol::TCPv4), parent);
    config->socket_protect = &refuse;
    t->transport_start();
    ASSERT_TRUE(run_until(loop, [&] { return parent.failures > 0; }));
    EXPECT_EQ(refuse.last_endpoint, host());
    EXPECT_GE(refuse.last_socket, 0);
    EXPECT_EQ(parent.events.back(), "transport_error SUCCESS socket_protect error (TCPv4)");
    EXPECT_EQ(stats->count(Error::SOCKET_PROTECT_ERROR), 1u);

    RecordingProtect allow(true);
    RecordingParent p2;
    TransportClient::Ptr t2 = make(one_remote(host(), server.port(), Protocol::TCPv4), p2);
    config->socket_protect = &allow;
    t2->transport_start();
    EXPECT_TRUE(run_until(loop, [&] { return p2.connected; }));
    EXPECT_EQ(allow.calls, 1);
    t2->stop();
}

TEST_P(TcpTransportTest, LookupFailureIsReportedWithTheProtocolName)
{
    RemoteList::Ptr remotes = one_remote(host(), server.port(), Protocol::TCPv4);
    remotes->set_port_override("no-such-service-here");
    TransportClient::Ptr t = make(remotes, parent);
    t->transport_start();
    ASSERT_TRUE(run_until(loop, [&] { return parent.failures > 0; }));
    EXPECT_EQ(parent.events.back().rfind(
                  "transport_error SUCCESS DNS resolve error on '" + host() + "' for TCPv4 session: ", 0),
              0u)
        << parent.events.back();
    EXPECT_EQ(stats->count(Error::RESOLVE_ERROR), 1u);
}

TEST_P(TcpTransportTest, NothingHappensBeforeStartOrAfterStop)
{
    TransportClient::Ptr t = make(one_remote(host(), server.port(), Protocol::TCPv4), parent);
    EXPECT_FALSE(send(*t, "too early"));
    BufferAllocated buf = packet_of(*frame, "too early");
    EXPECT_FALSE(t->transport_send_const(buf));
    EXPECT_FALSE(t->transport_send_queue_empty());
    EXPECT_EQ(t->transport_send_queue_size(), 0u);
    t->stop();
    t->stop();
    run_briefly(loop);
    EXPECT_TRUE(parent.events.empty());
}

TEST_P(TcpTransportTest, DestroyingTheTransportWhileItLooksUpIsSafe)
{
    RemoteList::Ptr remotes = one_remote(host(), server.port(), Protocol::TCPv4);
    TransportClient::Ptr t = make(remotes, parent);
    t->transport_start();
    t.reset();
    run_briefly(loop);
    EXPECT_EQ(parent.events, std::vector<std::string>{"pre_resolve"});
}

TEST(TcpLink, AlignmentAdjustCountsThePrefixOnlyWhenFramed)
{
    struct NoHandler
    {
        bool tcp_read_handler(BufferAllocated&) { return true; }
        void tcp_eof_handler() {}
        void tcp_error_handler(const char*) {}
        void tcp_send_queue_drained() {}
    } handler;
    asio::io_context loop;
    asio::ip::tcp::socket socket(loop);
    TCPTransport::Link<NoHandler>::Ptr link(new TCPTransport::Link<NoHandler>(
        socket, &handler, 0, 8, (*test_frame())[Frame::CTX_TCP_READ], SessionStats::Ptr(new SessionStats())));
    link->reset_align_adjust(3);
    EXPECT_EQ(link->frame_context().alignment_offset(), 5u);
    link->set_raw_mode(true);
    link->reset_align_adjust(3);
    EXPECT_EQ(link->frame_context().alignment_offset(), 3u);
}

// Bytes left over after a proxy's reply can be more than one receive buffer holds: they are
// reassembled like any received stream, never refused as a size error.
TEST(TcpLink, LeftoverBytesLargerThanAReceiveBufferAreReassembled)
{
    struct Collector
    {
        bool tcp_read_handler(BufferAllocated& buf)
        {
            packets.emplace_back(reinterpret_cast<const char*>(buf.c_data()), buf.size());
            return true;
        }
        void tcp_eof_handler() {}
        void tcp_error_handler(const char* name) { error = name; }
        void tcp_send_queue_drained() {}
        std::vector<std::string> packets;
        std::string error;
    } handler;
    asio::io_context loop;
    asio::ip::tcp::socket socket(loop);
    const Frame::Context small(16, 100, 16, 3, 16, 0);
    TCPTransport::Link<Collector>::Ptr link(
        new TCPTransport::Link<Collector>(socket, &handler, 0, 8, small, SessionStats::Ptr(new SessionStats())));

    std::string stream, want;
    for (int i = 0; i < 20; ++i)
    {
        const std::string payload(1 + i * 5 % 100, char('a' + i));
        stream += char(payload.size() >> 8);
        stream += char(payload.size() & 0xFF);
        stream += payload;
        want += payload + "|";
    }
    ASSERT_GT(stream.size(), 4 * (16 + 100 + 16u));
    link->inject(Buffer(reinterpret_cast<unsigned char*>(stream.data()), stream.size(), true));

    std::string got;
    for (const std::string& p : handler.packets)
        got += p + "|";
    EXPECT_EQ(handler.error, "");
    EXPECT_EQ(got, want);
}
