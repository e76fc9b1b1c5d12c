// Packet-too-big replies built in the head room of the offending packet.
#include <gtest/gtest.h>

#include "core/protocol/ptb.hpp"
#include "tests/protocol/ip_packets.hpp"

namespace quor {
namespace {

using test::Bytes;

// More than either reply needs in front of the packet: 28 bytes for IPv4 and 48 for IPv6.
constexpr std::size_t HEADROOM = 64;

// Neighbouring bytes differ and the pattern repeats only after 256, so a quote shifted by a few
// bytes would not match.
Bytes udp_payload(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 13 + 1);
    return b;
}

TEST(Ptb, IPv4ReplyCarriesMtuAndTheFirst28Bytes)
{
    const Bytes orig = test::ipv4_packet(17, udp_payload(1480));
    ASSERT_EQ(orig.size(), 1500u);
    BufferAllocated buf = test::in_buffer(orig, HEADROOM);
    // Taken before the call, which moves the start of the window forward into the head room.
    const unsigned char* storage = buf.c_data();

    Ptb::generate_icmp_ptb(buf, 1400);
    const Bytes r = test::window_of(buf);
    // 20 bytes of IP header, 8 of ICMP header and 28 quoted.
    ASSERT_EQ(r.size(), 56u);
    EXPECT_EQ(buf.c_data() + 28, storage); // built in front of the packet, not copied

    // The list stops before the header checksum at bytes 10 and 11, which is verified by summing
    // the whole header below.
    const Bytes ip_head = {0x45, 0x00, 0x00, 56, 0, 0, 0, 0, 64, 1};
    EXPECT_TRUE(std::equal(ip_head.begin(), ip_head.end(), r.begin()));
    EXPECT_TRUE(std::equal(r.begin() + 12, r.begin() + 16, orig.begin() + 16)); // from its destination
    EXPECT_TRUE(std::equal(r.begin() + 16, r.begin() + 20, orig.begin() + 12)); // to its source
    EXPECT_EQ(test::fold_complement(test::sum16(r, 0, 20)), 0);
    // Type 3 with code 4 is "fragmentation needed"; the MTU sits in the low half of the next word,
    // and its high half must be zero.
    EXPECT_EQ(r[20], 3);
    EXPECT_EQ(r[21], 4);
    EXPECT_EQ(test::get16(&r[24]), 0);
    EXPECT_EQ(test::get16(&r[26]), 1400);
    // The last argument leaves out the pseudo header, which ICMP for IPv4 does not cover but
    // ICMPv6 does.
    EXPECT_TRUE(test::l4_checksum_ok(r, 20, 1, false));
    EXPECT_TRUE(std::equal(r.begin() + 28, r.end(), orig.begin()));
}

// The quoted length is the smaller of the packet size and min(mtu, 1280) - 48, and never below
// zero. For 1500/1000 that is 1000 - 48 = 952; for 300/1400 the limit is 1232, so all 300 bytes
// fit.
struct V6Case
{
    std::size_t packet_size;
    unsigned short mtu;
    std::size_t quoted;
};

TEST(Ptb, IPv6ReplyQuotesWhatFitsAndNeverExceeds1280Bytes)
{
    const V6Case cases[] = {
        {1500, 1400, 1232},                    // RFC 4443: the whole reply stays within 1280 bytes
        {1500, 1280, 1232}, {1500, 1000, 952}, // and within the next hop
        {300, 1400, 300},                      // a short packet is quoted whole
        {300, 200, 152},    {300, 48, 0},      // next hop smaller than the reply's headers: nothing quoted,
        {300, 20, 0},                          // rather than an unsigned underflow quoting everything
    };
    for (const V6Case& c : cases)
    {
        const Bytes orig = test::ipv6_packet(17, udp_payload(c.packet_size - 40));
        BufferAllocated buf = test::in_buffer(orig, HEADROOM);
        Ptb::generate_icmp_ptb(buf, c.mtu);
        const Bytes r = test::window_of(buf);
        ASSERT_EQ(r.size(), 48 + c.quoted) << c.packet_size << "/" << c.mtu;

        EXPECT_EQ(r[0], 0x60);
        // The IPv6 length field excludes the 40-byte fixed header but counts the 8 bytes of ICMPv6
        // header.
        EXPECT_EQ(test::get16(&r[4]), c.quoted + 8);
        EXPECT_EQ(r[6], 58);
        EXPECT_EQ(r[7], 64);
        EXPECT_TRUE(std::equal(r.begin() + 8, r.begin() + 24, orig.begin() + 24));
        EXPECT_TRUE(std::equal(r.begin() + 24, r.begin() + 40, orig.begin() + 8));
        EXPECT_EQ(r[40], 2);
        EXPECT_EQ(r[41], 0);
        // The MTU is a 32-bit field and is reported as given: 1280 caps the size of the reply, not
        // this value, and even 20 is passed on.
        EXPECT_EQ((std::uint32_t(test::get16(&r[44])) << 16) | test::get16(&r[46]), c.mtu);
        EXPECT_TRUE(test::l4_checksum_ok(r, 40, 58)) << c.packet_size << "/" << c.mtu;
        EXPECT_TRUE(std::equal(r.begin() + 48, r.end(), orig.begin()));
    }
}

// The head room rows are one byte short of the 28 and 48 bytes needed, and the short packets carry
// too little after the IP header to be quoted.
TEST(Ptb, LeavesPacketsItCannotAnswerUnchanged)
{
    const Bytes v4 = test::ipv4_packet(17, udp_payload(1480));
    const Bytes v6 = test::ipv6_packet(17, udp_payload(1460));
    struct Case
    {
        const char* what;
        Bytes packet;
        std::size_t headroom;
        // With 28 bytes in front, a 27-byte packet and nothing behind, the storage is 55 bytes,
        // one less than the reply.
        std::size_t tailroom;
    } cases[] = {
        {"IPv4, head room 27", v4, 27, 0},
        {"IPv6, head room 47", v6, 47, 0},
        {"IPv4 of 24 bytes", test::ipv4_packet(17, udp_payload(4)), HEADROOM, 0},
        {"IPv4 of 20 bytes", test::ipv4_packet(17, {}), HEADROOM, 0},
        {"IPv6 of 40 bytes", test::ipv6_packet(17, {}), HEADROOM, 0},
        {"IPv4 of 27 bytes with no room for the 56-byte reply", test::ipv4_packet(17, udp_payload(7)), 28, 0},
        {"version 5", Bytes{0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, HEADROOM,
         0},
    };
    for (const Case& c : cases)
    {
        BufferAllocated buf = test::in_buffer(c.packet, c.headroom, c.tailroom);
        Ptb::generate_icmp_ptb(buf, 1400);
        EXPECT_EQ(test::window_of(buf), c.packet) << c.what;
        // Content alone is not enough: the window must not have moved either.
        EXPECT_EQ(buf.offset(), c.headroom) << c.what;
    }

    // An empty buffer has no first byte to read an IP version from, so it must be left alone.
    BufferAllocated empty(64, 0);
    Ptb::generate_icmp_ptb(empty, 1400);
    EXPECT_TRUE(empty.empty());
}

TEST(Ptb, IPv4ReplyFitsWhenThePacketIsExactly28Bytes)
{
    const Bytes orig = test::ipv4_packet(17, udp_payload(8));
    // Head room 28 plus the 28-byte packet is exactly the 56 bytes of the reply, so the window
    // ends up covering the whole storage and the offset drops to 0.
    BufferAllocated buf = test::in_buffer(orig, 28, 0);
    Ptb::generate_icmp4_ptb(buf, 576);
    EXPECT_EQ(buf.size(), 56u);
    EXPECT_EQ(buf.offset(), 0u);
}

TEST(Ping6, ChecksumMatchesAPlainPseudoHeaderSum)
{
    // An echo request with an odd-length body, checksummed both ways.
    Bytes p = test::ipv6_packet(58, {128, 0, 0, 0, 0x12, 0x34, 0, 1, 'a', 'b', 'c'});
    // Computed while the checksum field is still zero, before the helper below fills it in, so
    // that both sums cover the same bytes. The length passed includes the IPv6 header.
    const std::uint16_t ours = Ping6::csum_icmp(reinterpret_cast<const ICMPv6*>(p.data()), p.size());
    test::set_l4_checksum(p, 40, 58, 2);
    EXPECT_EQ(ours, test::get16(&p[42]));
    EXPECT_TRUE(test::l4_checksum_ok(p, 40, 58));
}

} // namespace
} // namespace quor
