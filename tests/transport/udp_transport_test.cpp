#include "core/transport/udp_transport.hpp"
#include "core/transport/udp_batch_io.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>

#include "tests/support/transport/echo_servers.hpp"
#include "tests/support/transport/loop_helpers.hpp"
#include "tests/support/transport/transport_fixture.hpp"
#include "tests/support/case_names.hpp"

using namespace quor;
using namespace quor::test;

namespace {

// Each address family, with the receives the kernel coalesces and with the slots alone.
struct Receiving
{
    const char* name;
    const char* host;
    bool coalesced;
};
using quor::test::PrintTo;

class UdpTransportTest : public ::testing::TestWithParam<Receiving>
{
  protected:
    UdpTransportTest() : server(loop, GetParam().host) {}

    std::string host() const { return GetParam().host; }
    bool v6() const { return host() == "::1"; }

    TransportClient::Ptr make(RemoteList::Ptr remotes, RecordingParent& p)
    {
        config = UDPTransport::ClientConfig::new_obj();
        config->remote_list = std::move(remotes);
        config->frame = frame;
        config->stats = stats;
        config->coalesced_reads = GetParam().coalesced;
        return config->new_transport_client_obj(loop, &p);
    }

    TransportClient::Ptr connected(RecordingParent& p)
    {
        TransportClient::Ptr t = make(one_remote(host(), server.port(), Protocol::UDPv4), p);
        t->transport_start();
        EXPECT_TRUE(run_until(loop, [&] { return p.settled(); }));
        return t;
    }

    bool send(TransportClient& t, const std::string& bytes)
    {
        BufferAllocated buf = packet_of(*frame, bytes);
        return t.transport_send(buf);
    }

    // Makes the echo server learn the client's address, then returns it.
    asio::ip::udp::endpoint client_endpoint(TransportClient& t, RecordingParent& p)
    {
        const std::size_t before = p.packets.size();
        EXPECT_TRUE(send(t, "hello"));
        EXPECT_TRUE(run_until(loop, [&] { return p.packets.size() > before; }));
        return server.last_sender();
    }

    // Sends a datagram to the client from a socket of our own on the same loopback address.
    void send_from_elsewhere(const asio::ip::udp::endpoint& to, const std::string& bytes)
    {
        asio::ip::udp::socket other(loop, asio::ip::udp::endpoint(asio::ip::make_address(host()), 0));
        other.send_to(asio::buffer(bytes), to);
    }

    asio::io_context loop;
    UdpEchoServer server;
    RecordingParent parent;
    Frame::Ptr frame = test_frame();
    TransportStats::Ptr stats{new TransportStats()};
    UDPTransport::ClientConfig::Ptr config;
};

INSTANTIATE_TEST_SUITE_P(Loopback, UdpTransportTest,
                         ::testing::Values(Receiving{"Ipv4", "127.0.0.1", true}, Receiving{"Ipv6", "::1", true},
                                           Receiving{"Ipv4Slots", "127.0.0.1", false},
                                           Receiving{"Ipv6Slots", "::1", false}),
                         case_name);

// Waits, within the bound, until poll reports one of `wanted` on fd; a pending error is
// reported without being asked for, and poll leaves it pending.
bool polled(int fd, short wanted, std::chrono::milliseconds bound = std::chrono::milliseconds(5000))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, short(wanted & ~POLLERR), 0};
        const int ready = ::poll(&p, 1, int(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready > 0)
            return (p.revents & wanted) != 0;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

} // namespace

TEST_P(UdpTransportTest, ConnectsAndEchoesDatagrams)
{
    TransportClient::Ptr t = connected(parent);
    EXPECT_EQ(parent.events, (std::vector<std::string>{"pre_resolve", "wait", "connecting"}));
    EXPECT_FALSE(t->transport_has_send_queue());
    EXPECT_FALSE(t->transport_send_queue_empty());
    EXPECT_EQ(t->transport_send_queue_size(), 0u);

    ASSERT_TRUE(send(*t, "one"));
    BufferAllocated kept = packet_of(*frame, "kept");
    ASSERT_TRUE(t->transport_send_const(kept));
    EXPECT_EQ(buf_to_string(kept), "kept");
    ASSERT_TRUE(run_until(loop, [&] { return parent.packets.size() == 2; }));
    EXPECT_EQ(parent.packets, (std::vector<std::string>{"one", "kept"}));
    EXPECT_EQ(stats->get_stat(SessionStats::BYTES_OUT), 7u);
    EXPECT_EQ(stats->get_stat(SessionStats::PACKETS_IN), 2u);
    EXPECT_EQ(stats->total(), 0u);

    // The remote was written "udp"; the version comes from the address connected to.
    EXPECT_EQ(t->transport_protocol(), Protocol(v6() ? Protocol::UDPv6 : Protocol::UDPv4));
    std::string h, port, proto, ip;
    t->server_endpoint_info(h, port, proto, ip);
    EXPECT_EQ(h + " " + port + " " + proto + " " + ip,
              host() + " " + std::to_string(server.port()) + (v6() ? " UDPv6 " : " UDPv4 ") + host());
    t->stop();
}

// The socket is connected, so the kernel already keeps other sources out; the check
// behind it counts what gets through anyway and lets "float" accept it.
TEST_P(UdpTransportTest, DatagramsFromAnotherSourceAreDroppedUnlessFloating)
{
    TransportClient::Ptr t = connected(parent);
    const asio::ip::udp::endpoint me = client_endpoint(*t, parent);
    send_from_elsewhere(me, "intruder");
    run_briefly(loop);
    EXPECT_EQ(parent.packets, std::vector<std::string>{"hello"});

    auto& client = static_cast<UDPTransport::Client&>(*t);
    UDPTransport::PacketFrom slot;
    slot.buf = packet_of(*frame, "from another port");
    slot.sender = asio::ip::udp::endpoint(server.endpoint().address(), static_cast<unsigned short>(server.port() ^ 1));
    client.udp_read_handler(slot);
    EXPECT_EQ(parent.packets.size(), 1u);
    EXPECT_EQ(stats->count(Error::BAD_SRC_ADDR), 1u);

    config->accept_any_source = true;
    client.udp_read_handler(slot);
    EXPECT_EQ(parent.packets.back(), "from another port");
    slot.sender = server.endpoint();
    config->accept_any_source = false;
    client.udp_read_handler(slot);
    EXPECT_EQ(parent.packets.size(), 3u);
    EXPECT_EQ(stats->count(Error::BAD_SRC_ADDR), 1u);
    t->stop();
}

// A datagram larger than the receive window used to arrive cut to the window; a cut
// control packet would corrupt the TLS stream.
TEST_P(UdpTransportTest, ADatagramLargerThanTheReceiveWindowIsDroppedAndCounted)
{
    TransportClient::Ptr t = connected(parent);
    client_endpoint(*t, parent);
    const std::size_t payload = (*frame)[Frame::CTX_UDP_READ].payload();
    // The echo comes back from the server's own address at the size sent: only the size
    // is wrong.
    for (const std::size_t size : {payload + 1, payload + 500, payload})
        ASSERT_TRUE(send(*t, std::string(size, 'x')));
    ASSERT_TRUE(run_until(loop, [&] { return parent.packets.size() == 2; }));
    run_briefly(loop);
    ASSERT_EQ(parent.packets.size(), 2u);
    EXPECT_EQ(parent.packets.back(), std::string(payload, 'x'));
    EXPECT_EQ(stats->count(Error::BUFFER_ERROR), 2u);
    t->stop();
}

TEST_P(UdpTransportTest, StoppingFromTheReceiveHandlerEndsDelivery)
{
    TransportClient::Ptr t = connected(parent);
    parent.on_recv = [&](BufferAllocated&) { t->stop(); };
    for (const char* p : {"a", "b", "c"})
        ASSERT_TRUE(send(*t, p));
    ASSERT_TRUE(run_until(loop, [&] { return !parent.packets.empty(); }));
    run_briefly(loop);
    EXPECT_EQ(parent.packets, std::vector<std::string>{"a"});
    EXPECT_FALSE(send(*t, "after stop"));
    EXPECT_EQ(parent.failures, 0);
}

TEST_P(UdpTransportTest, AlignmentAdjustAppliesFromTheNextPreparedBuffer)
{
    RecordingParent p;
    TransportClient::Ptr t = make(one_remote(host(), server.port(), Protocol::UDPv4), p);
    t->reset_align_adjust(5); // no link yet: nothing
    t->transport_start();
    ASSERT_TRUE(run_until(loop, [&] { return p.connected; }));
    t->reset_align_adjust(5);
    std::vector<std::uintptr_t> misalignment;
    p.on_recv = [&](BufferAllocated& buf) {
        misalignment.push_back((reinterpret_cast<std::uintptr_t>(buf.c_data()) + 5) % 16);
    };
    const int reads = config->parallel_reads;
    for (int i = 0; i < 2 * reads; ++i)
    {
        ASSERT_TRUE(send(*t, "p" + std::to_string(i)));
        ASSERT_TRUE(run_until(loop, [&] { return p.packets.size() == std::size_t(i + 1); }));
    }
    for (int i = reads; i < 2 * reads; ++i)
        EXPECT_EQ(misalignment[i], 0u) << i;
    t->stop();
}

TEST_P(UdpTransportTest, FailuresAreReportedOnceWithTheirTexts)
{
    {
        RecordingProtect refuse(false);
        RecordingParent p;
        TransportClient::Ptr t = make(one_remote(host(), server.port(), Protocol::UDPv4), p);
        config->socket_protect = &refuse;
        t->transport_start();
        ASSERT_TRUE(run_until(loop, [&] { return p.failures > 0; }));
        EXPECT_EQ(p.events.back(), "transport_error SUCCESS socket_protect error (UDP)");
        EXPECT_EQ(refuse.last_endpoint, host());
        EXPECT_FALSE(send(*t, "x"));
    }
    {
        RecordingParent p;
        RemoteList::Ptr remotes = one_remote(host(), server.port(), Protocol::UDPv4);
        remotes->set_port_override("no-such-service-here");
        TransportClient::Ptr t = make(remotes, p);
        t->transport_start();
        ASSERT_TRUE(run_until(loop, [&] { return p.failures > 0; }));
        run_briefly(loop);
        EXPECT_EQ(p.failures, 1);
        EXPECT_EQ(
            p.events.back().rfind("transport_error SUCCESS DNS resolve error on '" + host() + "' for UDP session: ", 0),
            0u)
            << p.events.back();
    }
    EXPECT_EQ(stats->count(Error::SOCKET_PROTECT_ERROR), 1u);
    EXPECT_EQ(stats->count(Error::RESOLVE_ERROR), 1u);
}

TEST_P(UdpTransportTest, NothingHappensBeforeStartOrAfterStop)
{
    TransportClient::Ptr t = make(one_remote(host(), server.port(), Protocol::UDPv4), parent);
    EXPECT_FALSE(send(*t, "too early"));
    t->stop();
    t->stop();
    run_briefly(loop);
    EXPECT_TRUE(parent.events.empty());
}

// Between hold and release nothing leaves; on release everything leaves in the order it
// was given, and the echoes (read back in turns) arrive in that order too.
TEST_P(UdpTransportTest, HeldSendsLeaveTogetherInOrderOnRelease)
{
    TransportClient::Ptr t = connected(parent);
    client_endpoint(*t, parent);
    const std::size_t before = parent.packets.size();
    const std::size_t server_before = server.datagrams();
    t->transport_hold_sends();
    std::vector<std::string> sent;
    // As many as are held before they leave anyway, the kept packet last.
    for (std::size_t i = 0; i + 1 < UDPTransport::Link::HOLD_LIMIT; ++i)
    {
        sent.push_back("held " + std::to_string(i));
        ASSERT_TRUE(send(*t, sent.back()));
    }
    const BufferAllocated kept = packet_of(*frame, "const");
    ASSERT_TRUE(t->transport_send_const(kept));
    sent.push_back("const");
    run_briefly(loop);
    EXPECT_EQ(server.datagrams(), server_before) << "nothing left while held";
    t->transport_release_sends();
    ASSERT_TRUE(run_until(loop, [&] { return parent.packets.size() == before + sent.size(); }));
    EXPECT_EQ(std::vector<std::string>(parent.packets.begin() + std::ptrdiff_t(before), parent.packets.end()), sent);
    EXPECT_EQ(stats->count(Error::NETWORK_SEND_ERROR), 0u);
    ASSERT_TRUE(send(*t, "unheld"));
    ASSERT_TRUE(run_until(loop, [&] { return parent.packets.back() == "unheld"; }));
    t->stop();
}

// A held packet leaves with the sender's storage, not a copy: the sender gets its buffer
// back empty, may fill it again at once without touching what is held, and once the held
// slots are warm gets storage back that already fits the next packet.
TEST_P(UdpTransportTest, AHeldPacketTakesTheSendersStorageAndLeavesItFreeToReuse)
{
    TransportClient::Ptr t = connected(parent);
    client_endpoint(*t, parent);
    const std::size_t before = parent.packets.size();
    std::vector<std::string> sent;
    BufferAllocated buf;
    for (int round = 0; round < 2; ++round)
    {
        t->transport_hold_sends();
        for (int i = 0; i < 4; ++i)
        {
            (*frame)[Frame::CTX_TUN_READ].prepare(buf);
            sent.push_back("round " + std::to_string(round) + " packet " + std::to_string(i));
            buf.write(reinterpret_cast<const unsigned char*>(sent.back().data()), sent.back().size());
            ASSERT_TRUE(t->transport_send(buf));
            EXPECT_TRUE(buf.empty());
            if (round == 1)
            {
                EXPECT_GE(buf.capacity(), (*frame)[Frame::CTX_TUN_READ].payload()) << "warm storage came back";
            }
        }
        t->transport_release_sends();
        ASSERT_TRUE(run_until(loop, [&] { return parent.packets.size() == before + sent.size(); }));
    }
    EXPECT_EQ(std::vector<std::string>(parent.packets.begin() + std::ptrdiff_t(before), parent.packets.end()), sent);
    t->stop();
}

// The owner hears where each receive turn's datagrams begin and end, so that it can
// pass on what they cause together.
TEST_P(UdpTransportTest, EveryReceivedDatagramComesInsideItsTurnsBeginAndEnd)
{
    TransportClient::Ptr t = connected(parent);
    client_endpoint(*t, parent);
    const std::size_t before = parent.packets.size();
    const std::size_t bursts_before = parent.bursts.size();
    ASSERT_FALSE(parent.in_burst);
    t->transport_hold_sends();
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(send(*t, "burst " + std::to_string(i)));
    t->transport_release_sends();
    ASSERT_TRUE(run_until(loop, [&] { return parent.packets.size() == before + 10 && !parent.in_burst; }));
    std::size_t bracketed = 0;
    for (std::size_t i = bursts_before; i < parent.bursts.size(); ++i)
    {
        EXPECT_GT(parent.bursts[i], 0u) << "a turn that brings nothing is not announced";
        bracketed += parent.bursts[i];
    }
    EXPECT_EQ(bracketed, 10u);
    EXPECT_EQ(parent.outside_bursts, 0u);
    EXPECT_EQ(parent.in_burst_twice, 0u);
    t->stop();
}

TEST_P(UdpTransportTest, HoldingBeyondItsLimitSendsAndStoppingSendsWhatIsHeld)
{
    TransportClient::Ptr t = connected(parent);
    client_endpoint(*t, parent);
    const std::size_t server_before = server.datagrams();
    const std::size_t limit = UDPTransport::Link::HOLD_LIMIT;
    t->transport_hold_sends();
    for (std::size_t i = 0; i < limit + 3; ++i)
        ASSERT_TRUE(send(*t, "p" + std::to_string(i)));
    ASSERT_TRUE(run_until(loop, [&] { return server.datagrams() == server_before + limit; }));
    run_briefly(loop);
    EXPECT_EQ(server.datagrams(), server_before + limit) << "the rest is still held";
    server.echo = false;
    t->stop();
    ASSERT_TRUE(run_until(loop, [&] { return server.datagrams() == server_before + limit + 3; }))
        << "stopping let the held packets go";
    EXPECT_FALSE(send(*t, "after stop"));
}

#if defined(__linux__)
// A server that sends runs of one size as one segmented send reaches a client whose
// kernel may hand them up coalesced: every datagram still reaches the owner whole, on
// its own and in order, and one too large for the receive window is still dropped and
// counted, without taking its neighbours with it.
TEST_P(UdpTransportTest, DatagramsOfARunSentAsOneReachTheOwnerOneByOneInOrder)
{
    asio::ip::udp::socket peer(loop, asio::ip::udp::endpoint(asio::ip::make_address(host()), 0));
    TransportClient::Ptr t = make(one_remote(host(), peer.local_endpoint().port(), Protocol::UDPv4), parent);
    t->transport_start();
    ASSERT_TRUE(run_until(loop, [&] { return parent.settled(); }));
    ASSERT_TRUE(send(*t, "hello"));
    char first[16];
    asio::ip::udp::endpoint client;
    ASSERT_EQ(peer.receive_from(asio::buffer(first), client), 5u);

    const std::size_t payload = (*frame)[Frame::CTX_UDP_READ].payload();
    std::vector<std::string> sent;
    for (int i = 0; i < 20; ++i)
        sent.push_back(std::string(1000, char('a' + i)));
    sent.push_back(std::string(700, 'z'));
    sent.push_back(std::string(payload + 1, 'X'));
    sent.push_back(std::string(payload + 1, 'Y'));
    for (int i = 0; i < 5; ++i)
        sent.push_back(std::string(300, char('0' + i)));
    std::vector<UdpBatchIO::Outbound> out;
    for (const auto& d : sent)
        out.push_back({reinterpret_cast<const unsigned char*>(d.data()), d.size(), client.data(),
                       socklen_t(client.size())});
    bool segmenting = UdpBatchIO::can_segment(peer.native_handle());
    ASSERT_EQ(UdpBatchIO::send_segmented(peer.native_handle(), out.data(), int(out.size()), segmenting),
              int(out.size()));

    std::vector<std::string> expected;
    for (const auto& d : sent)
        if (d.size() <= payload)
            expected.push_back(d);
    ASSERT_TRUE(run_until(loop, [&] { return parent.packets.size() == expected.size(); }));
    run_briefly(loop);
    EXPECT_EQ(parent.packets, expected);
    EXPECT_EQ(stats->count(Error::BUFFER_ERROR), 2u);
    EXPECT_EQ(stats->get_stat(SessionStats::PACKETS_IN), expected.size());
    t->stop();
}

// A server's port closed for a moment (the server restarting, a NAT that lost its state)
// has the server's host refuse a packet, and the refusal fails the next send on the
// connected socket: here the first of a held burst. That packet alone is lost, with one
// error counted; the rest of the burst still goes, whether it was to leave as one
// segmented send (all of one size) or as a batch of single sends (sizes that differ).
TEST_P(UdpTransportTest, AFailedHeldSendLosesOnlyItsOwnPacket)
{
    struct Burst
    {
        const char* name;
        std::vector<std::size_t> sizes;
    };
    const Burst bursts[] = {{"one size", {200, 200, 200, 200}}, {"sizes that differ", {100, 200, 300, 400}}};
    for (const Burst& burst : bursts)
    {
        SCOPED_TRACE(burst.name);
        auto server_socket =
            std::make_unique<asio::ip::udp::socket>(loop, asio::ip::udp::endpoint(asio::ip::make_address(host()), 0));
        const asio::ip::udp::endpoint server_at = server_socket->local_endpoint();
        RecordingProtect protect(true); // hands us the transport's socket
        RecordingParent p;
        TransportClient::Ptr t = make(one_remote(host(), server_at.port(), Protocol::UDPv4), p);
        config->socket_protect = &protect;
        t->transport_start();
        ASSERT_TRUE(run_until(loop, [&] { return p.settled(); }));
        ASSERT_TRUE(p.connected);
        const std::size_t errors_before = stats->count(Error::NETWORK_SEND_ERROR);
        const auto packets_out_before = stats->get_stat(SessionStats::PACKETS_OUT);
        const auto bytes_out_before = stats->get_stat(SessionStats::BYTES_OUT);

        server_socket.reset();
        ASSERT_TRUE(send(*t, "refused"));
        // The loop must not run from here to the release: the transport's next receive
        // would take the error off the socket before the burst meets it.
        ASSERT_TRUE(polled(protect.last_socket, POLLERR)) << "the refusal never came back";
        asio::ip::udp::socket restarted(loop, server_at);

        std::vector<std::string> sent;
        t->transport_hold_sends();
        for (std::size_t i = 0; i < burst.sizes.size(); ++i)
        {
            sent.push_back(std::string(burst.sizes[i], char('a' + i)));
            ASSERT_TRUE(send(*t, sent.back()));
        }
        t->transport_release_sends();

        // Each packet is one letter repeated: named by its letter and size, a failure stays readable.
        const auto named = [](const std::string& d) {
            return d.find_first_not_of(d.front()) == std::string::npos
                       ? std::string(1, d.front()) + " x" + std::to_string(d.size())
                       : "garbled, " + std::to_string(d.size()) + " bytes";
        };
        std::vector<std::string> expected;
        for (std::size_t i = 1; i < sent.size(); ++i)
            expected.push_back(named(sent[i]));
        std::vector<std::string> arrived;
        std::vector<char> datagram(2048);
        while (arrived.size() < expected.size() && polled(restarted.native_handle(), POLLIN))
        {
            const std::size_t size = restarted.receive(asio::buffer(datagram));
            arrived.push_back(size ? named(std::string(datagram.data(), size)) : "empty");
        }
        EXPECT_EQ(arrived, expected);
        EXPECT_EQ(stats->count(Error::NETWORK_SEND_ERROR) - errors_before, 1u);
        EXPECT_EQ(stats->get_stat(SessionStats::PACKETS_OUT) - packets_out_before, 1 + arrived.size())
            << "the refused packet and the burst's survivors";
        // The bytes of the same packets: those after a failure in the burst count too.
        std::size_t bytes_out = std::string("refused").size();
        for (std::size_t i = 1; i < sent.size(); ++i)
            bytes_out += sent[i].size();
        EXPECT_EQ(stats->get_stat(SessionStats::BYTES_OUT) - bytes_out_before, bytes_out);
        t->stop();
    }
}
#endif
