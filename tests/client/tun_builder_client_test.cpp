/*
 * Drives a tunnel client over a local datagram socket pair: the recording builder hands out one
 * end as the tunnel descriptor, and the other end plays the platform. Starting a client sends
 * pushed options through the builder; after that, datagrams from the far end reach the parent
 * through the client's reader, and tun_send takes packets the other way behind a four-byte prefix.
 * Builder and parent write into one call list, so the setup order can be compared as a whole.
 * Reads advance only while a test runs the io_context. The persistence tests add a keeper that
 * carries a tunnel over from one attempt to the next.
 */
#include "core/client/tun_builder_client.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>

#include "core/foundation/error.hpp"
#include "tests/client/recording_builder.hpp"
#include "tests/protocol/counting_stats.hpp"
#include "tests/support/test_helpers.hpp"
#include "tests/support/transport/loop_helpers.hpp"

using namespace quor;
using namespace std::string_literals;

namespace {

// Only the server address is ever asked of the transport here.
class StubTransport : public TransportClient
{
  public:
    explicit StubTransport(const std::string& addr) : addr_(IP::Addr::from_string(addr)) {}
    void transport_start() override {}
    void stop() override {}
    bool transport_send_const(const Buffer&) override { return false; }
    bool transport_send(BufferAllocated&) override { return false; }
    bool transport_send_queue_empty() override { return true; }
    bool transport_has_send_queue() override { return false; }
    void transport_stop_requeueing() override {}
    unsigned int transport_send_queue_size() override { return 0; }
    void reset_align_adjust(std::size_t) override {}
    IP::Addr server_endpoint_addr() const override { return addr_; }
    void server_endpoint_info(std::string&, std::string&, std::string&, std::string&) const override {}
    Protocol transport_protocol() const override { return Protocol(); }
    void transport_reparent(TransportClientParent*) override {}

  private:
    IP::Addr addr_;
};

// Writes its callbacks into the builder's call list, so one list shows the whole order.
struct RecordingTunParent : TunClientParent
{
    explicit RecordingTunParent(std::vector<std::string>& calls) : calls(calls) {}

    void tun_recv(BufferAllocated& buf) override
    {
        // The packet is stored as its own string before the hook runs, so a hook may send the
        // buffer back, stop the client or release it without changing what was recorded.
        packets.push_back(buf_to_string(buf));
        if (on_recv)
            on_recv(buf);
    }
    void tun_error(Error::Type code, const std::string& text) override
    {
        // An empty text still leaves the space after the code. The setup failure test relies on
        // that space to tell where the fixed part of an entry ends.
        calls.push_back("parent:error "s + Error::name(code) + " " + text);
    }
    void tun_recv_burst_begin() override
    {
        if (on_begin)
            on_begin();
    }
    void tun_recv_burst_end() override
    {
        if (on_end)
            on_end();
    }
    void tun_pre_tun_config() override { calls.push_back("parent:pre_tun_config"); }
    void tun_pre_route_config() override { calls.push_back("parent:pre_route_config"); }
    void tun_connected() override { calls.push_back("parent:connected"); }

    std::vector<std::string>& calls;
    std::vector<std::string> packets;
    std::function<void(BufferAllocated&)> on_recv;
    // Hooks left empty are skipped, so a test installs only those it needs.
    std::function<void()> on_begin, on_end;
};

OptionList pushed(const std::string& csv)
{
    OptionList opt;
    opt.parse_from_csv(csv, nullptr);
    opt.update_map();
    return opt;
}

const std::string PUSHED = "topology subnet,ifconfig 10.8.0.2 255.255.255.0,route-gateway 10.8.0.1";

// A bare IP packet of the given version: only the first nibble matters to the framing.
std::string ip_packet(int version, std::size_t size, char fill = 'x')
{
    // The size must be at least one, because the first byte is overwritten below.
    std::string p(size, fill);
    // The version sits in the upper four bits: 0x60 reads as 6 and 0x45 as 4. A version other than
    // 6 gives the IPv4 byte.
    p[0] = static_cast<char>(version == 6 ? 0x60 : 0x45);
    return p;
}

std::string framed(std::uint8_t family, const std::string& packet)
{
    // The length 3 has to be spelled out, since a plain C string would end at its first zero byte.
    // The family lands in the fourth byte: 2 goes with IPv4 packets and 30 with IPv6 ones, so
    // framed(30, p) starts with 00 00 00 1e.
    return std::string("\0\0\0", 3) + static_cast<char>(family) + packet;
}

class TunBuilderClientTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Datagram sockets keep message bounds, so one send is one packet for the reader, and a
        // cut or joined packet would show.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds_), 0);
        builder.descriptor = core_fd();
        config->frame = frame_init(true, 0, 1250, false);
        config->stats = stats;
        config->builder = &builder;
    }

    void TearDown() override
    {
        // Handlers still queued get to run while the descriptors are open. Closing them falls to
        // the fixture, because the client leaves its descriptor alone.
        test::run_briefly(io, std::chrono::milliseconds(2));
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    int core_fd() const { return fds_[0]; }

    // The client is returned whether or not the setup worked. Success or failure has to be read
    // from the parent's entries in the call list or from tun_name().
    TunClient::Ptr start(const std::string& csv = PUSHED)
    {
        TunClient::Ptr c = config->new_tun_client_obj(io, parent, transport.get());
        c->tun_start(pushed(csv), *transport, dc);
        return c;
    }

    // The platform's side of the descriptor.
    void peer_send(const std::string& datagram)
    {
        ASSERT_EQ(::send(fds_[1], datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
    }
    // The next datagram waiting for the platform, or "<none>".
    std::string peer_recv()
    {
        char buf[65536];
        // MSG_DONTWAIT makes an empty socket fail at once instead of hanging the test. An empty
        // datagram would come back as "", which is why nothing waiting has a text of its own.
        const ssize_t n = ::recv(fds_[1], buf, sizeof(buf), MSG_DONTWAIT);
        return n < 0 ? "<none>" : std::string(buf, static_cast<std::size_t>(n));
    }

    // Returns as soon as n packets are in, or gives up after two seconds. True means at least n,
    // so a test that expects no more has to run the loop a little longer and check the size
    // itself.
    bool delivered(std::size_t n)
    {
        return test::run_until(
            io, [&] { return parent.packets.size() >= n; }, std::chrono::milliseconds(2000));
    }

    // A packet as the session hands it over: in a buffer with head room for the prefix.
    static BufferAllocated outbound(const std::string& packet, std::size_t headroom = 64)
    {
        // Room is left on both sides of the packet: 60 bytes with the default head room make a
        // buffer of 64 + 60 + 64 = 188. A test passes a smaller head room to leave no space for
        // the prefix.
        BufferAllocated buf(headroom + packet.size() + 64, 0);
        buf.init_headroom(headroom);
        buf.write(reinterpret_cast<const unsigned char*>(packet.data()), packet.size());
        return buf;
    }

    std::uint64_t stat(SessionStats::Stats s) const { return stats->get_stat(s); }

    asio::io_context io;
    test::RecordingBuilder builder;
    // Must stay below builder, because it binds to the builder's list. Members are destroyed in
    // reverse order, so the list also outlives the parent that writes to it.
    RecordingTunParent parent{builder.calls};
    test::CountingStats::Ptr stats{new test::CountingStats()};
    TunBuilderClient::ClientConfig::Ptr config{new TunBuilderClient::ClientConfig()};
    TransportClient::Ptr transport{new StubTransport("127.0.0.1")};
    CryptoDCSettings dc;
    test::CollectingLog log;
    // Points at log and so has to be declared after it.
    Log::Context log_context{&log};

  private:
    int fds_[2] = {-1, -1};
};

} // namespace

TEST_F(TunBuilderClientTest, NewTunnelIsConfiguredBetweenNewAndEstablish)
{
    TunClient::Ptr c = config->new_tun_client_obj(io, parent, transport.get());
    EXPECT_EQ(c->tun_name(), "UNDEF_TUN");
    // The IPv6 option is added here and missing from the second start further down, so a client
    // that configured itself again would leave different entries.
    c->tun_start(pushed(PUSHED + ",ifconfig-ipv6 fd00::2/64 fd00::1"), *transport, dc);

    const std::vector<std::string> want = {
        "new()",
        "parent:pre_tun_config",
        "address(10.8.0.2,24,10.8.0.1,false,false)",
        "address(fd00::2,64,fd00::1,true,false)",
        "reroute(false,false,256)",
        "block6(false)",
        "remote(127.0.0.1,false)",
        "layer(3)",
        "establish()",
        "parent:connected",
    };
    EXPECT_EQ(builder.calls, want);
    EXPECT_EQ(c->tun_name(), "tun");
    EXPECT_EQ(c->vpn_ip4(), "10.8.0.2");
    EXPECT_EQ(c->vpn_gw4(), "10.8.0.1");
    EXPECT_EQ(c->vpn_ip6(), "fd00::2");
    EXPECT_EQ(c->vpn_gw6(), "fd00::1");

    c->tun_start(pushed(PUSHED), *transport, dc);
    EXPECT_EQ(builder.calls, want) << "a started client starts once";
}

TEST_F(TunBuilderClientTest, UnassignedAddressesReadAsEmpty)
{
    TunClient::Ptr c = start("topology subnet,ifconfig 0.0.0.0 255.255.255.0");
    EXPECT_EQ(c->vpn_ip4(), "");
    EXPECT_EQ(c->vpn_gw4(), "") << "no route-gateway pushed";
    EXPECT_EQ(c->vpn_ip6(), "");
    EXPECT_EQ(c->vpn_gw6(), "");
}

TEST_F(TunBuilderClientTest, PacketsOfBothFamiliesCrossBothWaysWithThePrefix)
{
    TunClient::Ptr c = start();
    const std::string v4 = ip_packet(4, 60, 'a');
    const std::string v6 = ip_packet(6, 1280, 'b');

    peer_send(framed(2, v4));
    peer_send(framed(30, v6));
    ASSERT_TRUE(delivered(2));
    EXPECT_EQ(parent.packets, (std::vector<std::string>{v4, v6}));
    EXPECT_EQ(stat(SessionStats::TUN_PACKETS_IN), 2u);
    // The two datagrams make 64 + 1284 = 1348 bytes.
    EXPECT_EQ(stat(SessionStats::TUN_BYTES_IN), 4u + 60 + 4 + 1280) << "the prefix bytes count too";

    BufferAllocated out4 = outbound(v4);
    BufferAllocated out6 = outbound(v6);
    EXPECT_TRUE(c->tun_send(out4));
    EXPECT_TRUE(c->tun_send(out6));
    // The prefix bytes are written out instead of taken from framed(), which checks the helper's
    // layout too: 30 is 0x1e.
    EXPECT_EQ(peer_recv(), std::string("\x00\x00\x00\x02", 4) + v4);
    EXPECT_EQ(peer_recv(), std::string("\x00\x00\x00\x1e", 4) + v6);
    EXPECT_EQ(stat(SessionStats::TUN_PACKETS_OUT), 2u);
    EXPECT_EQ(stat(SessionStats::TUN_BYTES_OUT), 4u + 60 + 4 + 1280);
    // The packet counters stand at two by now, so total() does not include them; zero here means
    // that no error was counted.
    EXPECT_EQ(stats->total(), 0u);
}

TEST_F(TunBuilderClientTest, ReadBufferIsSentBackInPlaceAndReadingGoesOn)
{
    // Several packets, each echoed from inside tun_recv: the buffer a read fills has the
    // head room for the prefix, and the next read reuses it.
    TunClient::Ptr c = start();
    parent.on_recv = [&](BufferAllocated& buf) { EXPECT_TRUE(c->tun_send(buf)); };
    std::vector<std::string> sent;
    for (int i = 0; i < 24; ++i)
    {
        // Sizes run from 100 to 123 and the fill from 'a' to 'x'. With a different length and
        // content for each packet, a swap or bytes left over from an earlier read would show.
        sent.push_back(ip_packet(i % 2 ? 6 : 4, 100 + i, static_cast<char>('a' + i)));
        peer_send(framed(i % 2 ? 30 : 2, sent.back()));
    }
    ASSERT_TRUE(delivered(sent.size()));
    EXPECT_EQ(parent.packets, sent) << "packets arrive in order";
    // The parent recorded bare packets, while the platform must see the prefix put back with the
    // right family.
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(peer_recv(), framed(i % 2 ? 30 : 2, sent[i]));
}

TEST_F(TunBuilderClientTest, ShortReadsAreCountedAndDroppedWhileReadingGoesOn)
{
    TunClient::Ptr c = start();
    peer_send(""); // seen as end of file by the stream object: a failed read
    peer_send("abc");
    peer_send(std::string("\0\0\0\2", 4));
    peer_send(framed(2, ip_packet(4, 40)));
    ASSERT_TRUE(delivered(2));
    EXPECT_EQ(parent.packets, (std::vector<std::string>{"", ip_packet(4, 40)}))
        << "a bare prefix is an empty packet; three bytes are none";
    EXPECT_EQ(stats->count(Error::TUN_READ_ERROR), 2u);
    // The three-byte read is counted as a packet in and as an error, while the empty datagram
    // counts only as an error. That leaves "abc", the bare prefix and the full packet, with 3 + 4
    // + 44 = 51 bytes.
    EXPECT_EQ(stat(SessionStats::TUN_PACKETS_IN), 3u);
    EXPECT_EQ(stat(SessionStats::TUN_BYTES_IN), 3u + 4 + 44);
    EXPECT_NE(log.text().find("TUN Read Error: cannot read prefix\n"), std::string::npos);
}

TEST_F(TunBuilderClientTest, DatagramsLargerThanTheReadBufferAreDroppedWholeNeverCut)
{
    // The limit is taken from the frame the client is configured with, so the sizes below follow
    // if the frame settings change.
    const std::size_t window = (*config->frame)[Frame::CTX_TUN_READ].payload();
    ASSERT_GT(window, 64u);
    TunClient::Ptr c = start();
    // With its prefix this datagram is exactly as long as the window. The next one is a single
    // byte longer, which puts the two on either side of the limit.
    const std::string fits = ip_packet(4, window - TunPrefix::SIZE, 'f');
    peer_send(framed(2, fits));
    peer_send(framed(2, ip_packet(4, window - TunPrefix::SIZE + 1, 'a'))); // one byte too many
    peer_send(framed(30, ip_packet(6, window + 600, 'b')));
    peer_send(framed(2, ip_packet(4, 60)));
    ASSERT_TRUE(delivered(2));
    // Two wrongly delivered packets would already satisfy the wait above. Running on gives the
    // remaining datagrams time to arrive before the sizes are compared.
    test::run_briefly(io, std::chrono::milliseconds(2));
    std::vector<std::size_t> sizes;
    for (const auto& p : parent.packets)
        sizes.push_back(p.size());
    ASSERT_EQ(sizes, (std::vector<std::size_t>{fits.size(), 60}))
        << "a datagram that fills the window exactly is whole; larger ones are not delivered at all";
    EXPECT_TRUE(parent.packets[0] == fits && parent.packets[1] == ip_packet(4, 60));
    EXPECT_EQ(stats->count(Error::TUN_READ_ERROR), 2u);
    EXPECT_EQ(stat(SessionStats::TUN_PACKETS_IN), 2u);
    // Only the delivered datagrams count: the first fills the window and the last has 60 + 4
    // bytes. Unlike a short read, a dropped oversized one adds nothing to the packet and byte
    // counters.
    EXPECT_EQ(stat(SessionStats::TUN_BYTES_IN), window + 64);
    EXPECT_NE(log.text().find("TUN Read Error: packet larger than the read buffer dropped\n"), std::string::npos);
}

TEST_F(TunBuilderClientTest, EveryReadShorterThanThePrefixIsCountedAndDropped)
{
    TunClient::Ptr c = start();
    // These are the lengths above zero that cannot hold the four-byte prefix. The good packet sent
    // after them shows that the reader survived all three.
    for (const std::size_t n : {1u, 2u, 3u})
        peer_send(std::string(n, '\0'));
    peer_send(framed(30, ip_packet(6, 48)));
    ASSERT_TRUE(delivered(1));
    EXPECT_EQ(parent.packets, (std::vector<std::string>{ip_packet(6, 48)}));
    EXPECT_EQ(stats->count(Error::TUN_READ_ERROR), 3u);
}

TEST_F(TunBuilderClientTest, PacketsThatCannotBeFramedAreCountedAndNotWritten)
{
    struct Case
    {
        std::string packet;
        std::size_t headroom;
        const char* log;
    };
    // 0x55 has 5 in its upper four bits, which is neither IP version. Three bytes of head room are
    // one short of the prefix. The empty packet has room enough but no first byte to take a
    // version from, and ends in the same message as the missing room.
    const Case cases[] = {
        {"\x00" + std::string(39, 'x'), 64, "TUN write error: cannot identify IP version for prefix\n"},
        {"\x55" + std::string(39, 'x'), 64, "TUN write error: cannot identify IP version for prefix\n"},
        {ip_packet(4, 40), 3, "TUN write error: cannot write prefix\n"},
        {"", 64, "TUN write error: cannot write prefix\n"},
    };
    TunClient::Ptr c = start();
    std::size_t n = 0;
    for (const Case& k : cases)
    {
        // The log is cleared for each case so its text can be compared whole, while the error
        // counter runs on and must grow by exactly one.
        log.lines.clear();
        BufferAllocated buf = outbound(k.packet, k.headroom);
        EXPECT_FALSE(c->tun_send(buf));
        EXPECT_EQ(log.text(), k.log);
        EXPECT_EQ(stats->count(Error::TUN_FRAMING_ERROR), ++n);
    }
    EXPECT_EQ(peer_recv(), "<none>");
    EXPECT_EQ(stat(SessionStats::TUN_PACKETS_OUT), 0u);
}

TEST_F(TunBuilderClientTest, FullDescriptorKeepsPacketsInOrderInsteadOfBlocking)
{
    TunClient::Ptr c = start();
    // A framed packet here takes 1404 bytes, so a small send buffer fills long before the 500
    // packets, about 700 kB, are through.
    const int sndbuf = 4096;
    ASSERT_EQ(::setsockopt(core_fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)), 0);

    // Nobody reads the platform's end yet: a blocking write would hang here for good.
    std::vector<std::string> sent;
    for (int i = 0; i < 500; ++i)
    {
        sent.push_back(ip_packet(4, 1400, static_cast<char>('a' + i % 26)));
        BufferAllocated buf = outbound(sent.back());
        // tun_send answers true for a packet it can only queue, so the result does not tell
        // whether the packet was written.
        ASSERT_TRUE(c->tun_send(buf)) << "packet " << i;
    }
    // The counter rises when a packet is written, not when it is accepted. A value below 500
    // proves that some packets are still waiting in the client.
    ASSERT_LT(stat(SessionStats::TUN_PACKETS_OUT), sent.size()) << "the descriptor never filled up";

    // The reader catches up: everything arrives whole and in order.
    std::vector<std::string> got;
    // Each check empties the socket, which makes room for the client's waiting writes on the next
    // round of the loop.
    ASSERT_TRUE(test::run_until(io, [&] {
        for (std::string d = peer_recv(); d != "<none>"; d = peer_recv())
            got.push_back(d);
        return got.size() >= sent.size();
    }));
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(got[i], framed(2, sent[i])) << "packet " << i;
    EXPECT_EQ(stats->total(), 0u);
    EXPECT_EQ(stat(SessionStats::TUN_PACKETS_OUT), sent.size());
}

TEST_F(TunBuilderClientTest, StopHaltsDeliveryAndLeavesTheDescriptorOpen)
{
    TunClient::Ptr c = config->new_tun_client_obj(io, parent, transport.get());
    BufferAllocated early = outbound(ip_packet(4, 40));
    EXPECT_FALSE(c->tun_send(early)) << "nothing to write to before the start";
    c->tun_start(pushed(PUSHED), *transport, dc);

    // The session may stop the tunnel from inside tun_recv; the rest is not delivered.
    parent.on_recv = [&](BufferAllocated&) { c->stop(); };
    for (int i = 0; i < 3; ++i)
        peer_send(framed(2, ip_packet(4, 40)));
    ASSERT_TRUE(delivered(1));
    test::run_briefly(io);
    EXPECT_EQ(parent.packets.size(), 1u);

    BufferAllocated late = outbound(ip_packet(4, 40));
    EXPECT_FALSE(c->tun_send(late));
    EXPECT_EQ(builder.count("teardown"), 1u) << "without persistence the stop tears the tunnel down";
    // fcntl fails on a closed descriptor, so a result other than -1 shows that it is still open.
    EXPECT_NE(::fcntl(core_fd(), F_GETFD), -1) << "the descriptor belongs to the builder";
    EXPECT_EQ(stats->total(), 0u) << "cancelled reads count nothing";
}

TEST_F(TunBuilderClientTest, SessionMayReleaseTheClientFromInsideTunRecv)
{
    TunClient::Ptr c = start();
    // This drops the test's only reference while the client is still calling the parent, so the
    // client must stay alive until that call returns. No stop() is made, yet the teardown below
    // must still happen once.
    parent.on_recv = [&](BufferAllocated&) { c.reset(); };
    for (int i = 0; i < 3; ++i)
        peer_send(framed(2, ip_packet(4, 40)));
    ASSERT_TRUE(delivered(1));
    test::run_briefly(io);
    EXPECT_EQ(parent.packets.size(), 1u);
    EXPECT_EQ(builder.count("teardown"), 1u);
}

TEST_F(TunBuilderClientTest, SetupFailuresReachTheParentWithTheirCode)
{
    // Gives a number that was valid a moment ago but no longer names an open descriptor. The
    // builder can hand it out as if all were well, and the failure comes later, when the client
    // attaches to it.
    const int closed = ::dup(core_fd());
    ::close(closed);

    struct Case
    {
        const char* name;
        std::function<void(test::RecordingBuilder&)> steer;
        std::string pushed;
        std::vector<std::string> want;
    };
    // Each want is only the end of the call list, so the MTU case names one entry although other
    // calls come before it. The last case ends its error entry with a space because the words
    // after it come from the platform.
    const std::vector<Case> cases = {
        {"builder refuses to start",
         [](test::RecordingBuilder& b) { b.refuse = {"new"}; },
         PUSHED,
         {"new()", "teardown(false)", "teardown(false)",
          "parent:error TUN_SETUP_FAILED tun_builder_error: tun_builder_new failed"}},
        {"nothing to address the tunnel with",
         [](test::RecordingBuilder&) {},
         "route 10.0.0.0 255.0.0.0",
         {"new()", "parent:pre_tun_config", "teardown(false)", "teardown(false)",
          "parent:error TUN_SETUP_FAILED tun_prop_error: one of ifconfig or ifconfig-ipv6 must be specified"}},
        {"builder refuses the MTU",
         [](test::RecordingBuilder& b) { b.refuse = {"mtu"}; },
         PUSHED,
         {"parent:error TUN_SETUP_FAILED tun_prop_error: tun_builder_set_mtu failed"}},
        {"no descriptor",
         [](test::RecordingBuilder& b) { b.descriptor = -1; },
         PUSHED,
         {"establish()", "parent:error TUN_IFACE_CREATE cannot acquire tun interface socket"}},
        {"descriptor cannot be attached",
         [closed](test::RecordingBuilder& b) { b.descriptor = closed; },
         PUSHED,
         {"establish()", "teardown(false)", "teardown(false)", "parent:error TUN_SETUP_FAILED "}},
    };
    std::size_t configured = 0;
    for (const Case& k : cases)
    {
        builder.calls.clear();
        builder.refuse.clear();
        // The builder is shared by the cases, so a descriptor or refusal set by one must be undone
        // before the next is steered.
        builder.descriptor = core_fd();
        k.steer(builder);
        // An MTU has to be configured for the builder to be asked about it; without it the refusal
        // of "mtu" would have no effect.
        config->tun_prop.mtu = 1400;
        TunClient::Ptr c = start(k.pushed);

        // Compare the tail of the call list, cutting the parent's error text where the
        // platform words it.
        std::vector<std::string> tail(builder.calls.end() - std::min(builder.calls.size(), k.want.size()),
                                      builder.calls.end());
        if (!tail.empty() && k.want.back().back() == ' ')
            tail.back() = tail.back().substr(0, k.want.back().size());
        EXPECT_EQ(tail, k.want) << k.name;
        EXPECT_EQ(builder.count("parent:connected"), 0u) << k.name;
        EXPECT_EQ(c->tun_name(), "UNDEF_TUN") << k.name;
        BufferAllocated buf = outbound(ip_packet(4, 40));
        EXPECT_FALSE(c->tun_send(buf)) << k.name;
        configured += builder.count("parent:pre_tun_config");
    }
    // Of the five cases only the refused "new" stops before the parent hears of the configuration,
    // which leaves four.
    EXPECT_EQ(configured, cases.size() - 1) << "a refused start is never configured";
}

// ---- tunnel persistence

class TunPersistenceTest : public TunBuilderClientTest
{
  protected:
    void SetUp() override
    {
        TunBuilderClientTest::SetUp();
        // The base setup must run first, since it fills in the rest of the configuration. The
        // keeper gets the same builder, so its calls land in the same list.
        config->tun_persist.reset(new TunPersistTemplate(true, &builder));
    }

    // One attempt's life: start, then the session's stop and the per-attempt finalize.
    TunClient::Ptr attempt(const std::string& csv = PUSHED)
    {
        // Clearing both records lets a test compare the calls and log of this attempt alone.
        builder.calls.clear();
        log.lines.clear();
        return start(csv);
    }
    // Takes the pointer by reference so that the test's own hold on the client is gone before
    // finalize. The argument false means that another attempt may follow, so the kept tunnel
    // stays; finalize(true) takes it down.
    void end(TunClient::Ptr& c)
    {
        c->stop();
        c.reset();
        config->finalize(false);
    }
};

TEST_F(TunPersistenceTest, SameSettingsReuseTheKeptTunnel)
{
    TunClient::Ptr first = attempt();
    EXPECT_EQ(builder.count("new"), 1u);
    EXPECT_NE(log.text().find("TunPersist: saving tun context:\nSession Name: \nLayer: OSI_LAYER_3\n"),
              std::string::npos)
        << log.text();
    end(first);
    EXPECT_EQ(builder.count("teardown"), 0u) << "a kept tunnel outlives its attempt";

    TunClient::Ptr second = attempt();
    // No "new()" and no address or route calls: the kept tunnel is taken over as it stands. The
    // parent is still told that it is connected, as after a full setup.
    EXPECT_EQ(builder.calls, (std::vector<std::string>{"persist()", "establish_lite()", "parent:connected"}));
    EXPECT_EQ(log.text(), "TunPersist: reused tun context\n");
    EXPECT_EQ(second->vpn_ip4(), "10.8.0.2");

    peer_send(framed(2, ip_packet(4, 40)));
    ASSERT_TRUE(delivered(1)) << "the new reader works on the kept descriptor";
    BufferAllocated out = outbound(ip_packet(6, 48));
    EXPECT_TRUE(second->tun_send(out));
    EXPECT_EQ(peer_recv(), framed(30, ip_packet(6, 48)));

    // The connection's final stop: mark, stop, let go of the record.
    builder.calls.clear();
    // Marking the disconnect does not bring the tunnel down, and neither does the stop after it.
    // The teardown comes with finalize(true), and its argument is then true.
    second->set_disconnect();
    second->stop();
    EXPECT_EQ(builder.count("teardown"), 0u);
    config->finalize(true);
    EXPECT_EQ(builder.calls, (std::vector<std::string>{"teardown(true)"}));
}

TEST_F(TunPersistenceTest, ChangedSettingsOrARefusingBuilderBuildAnewAndKeepTheNewTunnel)
{
    TunClient::Ptr c = attempt();
    end(c);

    // One added DNS server is enough to make the settings differ. They are compared before the
    // builder is asked, hence no "persist()" entry.
    c = attempt(PUSHED + ",dhcp-option DNS 10.8.0.53");
    EXPECT_EQ(builder.count("new"), 1u);
    EXPECT_EQ(builder.count("persist"), 0u) << "different settings are not offered for reuse";
    EXPECT_NE(log.text().find("TunPersist: saving tun context:\n"), std::string::npos);
    EXPECT_NE(log.text().find("DNS Servers:\n  10.8.0.53\n"), std::string::npos);
    end(c);

    // The settings now match the kept tunnel, so the builder is asked and its refusal alone forces
    // the rebuild.
    builder.persist = false;
    c = attempt(PUSHED + ",dhcp-option DNS 10.8.0.53");
    EXPECT_EQ(builder.calls.front(), "persist()");
    EXPECT_EQ(builder.count("new"), 1u) << "the builder declined the kept tunnel";
    EXPECT_EQ(builder.calls.back(), "parent:connected");
    end(c);

    builder.persist = true;
    // The same settings once more: reuse is possible only if the tunnel built after the refusal
    // replaced the earlier record.
    c = attempt(PUSHED + ",dhcp-option DNS 10.8.0.53");
    EXPECT_EQ(builder.count("establish_lite"), 1u) << "the rebuilt tunnel is the one kept";
    end(c);
}

TEST_F(TunPersistenceTest, FailedSetupDropsTheKeptTunnel)
{
    TunClient::Ptr c = attempt();
    end(c);

    // Settings that cannot be translated are not reused and fail the real translation.
    c = attempt("route 10.0.0.0 255.0.0.0");
    EXPECT_EQ(builder.count("persist"), 0u);
    EXPECT_EQ(builder.calls.back(),
              "parent:error TUN_SETUP_FAILED tun_prop_error: one of ifconfig or ifconfig-ipv6 must be specified");
    EXPECT_EQ(builder.count("teardown"), 1u) << "the failure tears down; the record lives on with the connection";
    end(c);

    // These are the settings of the first attempt. Had its record survived the failure, they would
    // match and no "new()" would appear.
    c = attempt();
    EXPECT_EQ(builder.count("new"), 1u) << "nothing is left to reuse";
    end(c);
}

TEST_F(TunBuilderClientTest, WithoutPersistenceEveryAttemptBuildsAndTearsDown)
{
    for (int i = 0; i < 2; ++i)
    {
        builder.calls.clear();
        TunClient::Ptr c = start();
        EXPECT_EQ(builder.calls.front(), "new()");
        EXPECT_EQ(builder.count("persist"), 0u);
        c->stop();
        // The teardown comes from the stop itself, before finalize is called.
        EXPECT_EQ(builder.calls.back(), "teardown(false)");
        config->finalize(false);
    }
}

// A long burst is read in turns: between two turns the event loop runs what is due, and
// each turn's packets are announced to the parent as one burst.
TEST_F(TunBuilderClientTest, ALongBurstIsReadInBoundedTurnsThatLetDueTimersRun)
{
    constexpr int LIMIT = TunBuilderClient::Tun::READ_TURN_LIMIT;
    // Three full turns and a remainder of five, so both a turn cut off at the limit and one that
    // ends because the socket is empty are covered.
    const int total = 3 * LIMIT + 5;
    // The datagrams are all sent before the loop runs, so the socket is asked for enough room to
    // hold the whole burst.
    const int room = 1 << 20;
    ::setsockopt(core_fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    TunClient::Ptr c = start();
    std::vector<std::string> sent;
    for (int i = 0; i < total; ++i)
    {
        sent.push_back(ip_packet(4, 40, static_cast<char>('a' + i % 26)));
        peer_send(framed(2, sent.back()));
    }
    std::vector<std::size_t> bursts;
    // The begin hook stores the packets seen so far and the end hook turns that into the size of
    // the turn. The second turn begins at LIMIT and ends at 2 * LIMIT, which leaves LIMIT.
    parent.on_begin = [&] { bursts.push_back(parent.packets.size()); };
    parent.on_end = [&] { bursts.back() = parent.packets.size() - bursts.back(); };
    std::size_t seen_when_timer_fired = 0;
    asio::steady_timer due(io);
    // An expiry of zero makes the timer due at once, so it fires at the first chance the reader
    // gives the loop. The count it sees must lie between nothing and the whole burst.
    due.expires_after(std::chrono::seconds(0));
    due.async_wait([&](const asio::error_code&) { seen_when_timer_fired = parent.packets.size(); });

    ASSERT_TRUE(delivered(sent.size()));
    EXPECT_EQ(parent.packets, sent) << "every packet, in order";
    EXPECT_GT(seen_when_timer_fired, 0u);
    EXPECT_LT(seen_when_timer_fired, sent.size()) << "the timer waited for the whole burst";
    EXPECT_EQ(bursts, (std::vector<std::size_t>{LIMIT, LIMIT, LIMIT, 5}));
}

TEST_F(TunBuilderClientTest, StoppingInsideABurstEndsItWithoutAnEnd)
{
    TunClient::Ptr c = start();
    for (int i = 0; i < 3; ++i)
        peer_send(framed(2, ip_packet(4, 40)));
    int ends = 0;
    parent.on_end = [&] { ++ends; };
    // The stop comes with the first of three packets, in the middle of an open burst. The other
    // two must not be delivered, and the parent must cope with a begin that has no matching end.
    parent.on_recv = [&](BufferAllocated&) { c->stop(); };
    ASSERT_TRUE(delivered(1));
    test::run_briefly(io, std::chrono::milliseconds(2));
    EXPECT_EQ(parent.packets.size(), 1u);
    EXPECT_EQ(ends, 0) << "a stopped tunnel tells its parent nothing more";
}
