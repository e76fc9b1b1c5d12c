// Tunnel packets framed for the socket pair: the family word and the packet, both ways.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_packet.hpp"

#include <gtest/gtest.h>

using namespace quor;
using platform::NSData;

TEST(VPNPacket, FramedDatagramSplitsIntoFamilyAndPacket)
{
    struct Case
    {
        NSData datagram;
        std::uint32_t family;
        NSData packet;
    };
    // The prefix is read as an unsigned big-endian word, so 12 34 56 78 gives 0x12345678. The
    // 0xFFFFFFFF and 0x12345678 rows also show that a family other than 2 or 30 is passed through,
    // not rejected.
    const Case cases[] = {
        {{0, 0, 0, 2, 0x45, 0, 0, 20}, 2, {0x45, 0, 0, 20}},
        {{0, 0, 0, 0x1E, 0x60, 1}, 30, {0x60, 1}},
        {{0, 0, 0, 2}, 2, {}}, // a bare prefix is an empty packet
        {{0xFF, 0xFF, 0xFF, 0xFF, 7}, 0xFFFFFFFFu, {7}},
        {{0x12, 0x34, 0x56, 0x78}, 0x12345678u, {}},
    };
    for (const Case& c : cases)
    {
        const auto p = VPNPacket::initWithVPNData(c.datagram);
        // Stops the test before an empty optional is dereferenced below.
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->protocolFamily(), c.family);
        EXPECT_EQ(p->packetFlowData(), c.packet);
    }
}

TEST(VPNPacket, DatagramShorterThanThePrefixGivesNoPacket)
{
    // Three bytes is the longest datagram refused; the bare four-byte prefix above is the shortest
    // accepted.
    for (const NSData& d : {NSData{}, NSData{0}, NSData{0, 0, 0}})
        EXPECT_FALSE(VPNPacket::initWithVPNData(d).has_value()) << d.size();
    // A length of 8 would cover the prefix, so here the null pointer alone has to cause the
    // refusal.
    EXPECT_FALSE(VPNPacket::initWithVPNData(nullptr, 8).has_value());
}

TEST(VPNPacket, PacketIsFramedBigEndianWithExactSize)
{
    const VPNPacket v4(NSData{0x45, 0x00}, VPNPacket::FAMILY_IPV4);
    EXPECT_EQ(v4.vpnData(), (NSData{0, 0, 0, 2, 0x45, 0x00}));
    const VPNPacket v6(NSData(1400, 0x60), VPNPacket::FAMILY_IPV6);
    const NSData framed = v6.vpnData();
    ASSERT_EQ(framed.size(), 1404u);
    EXPECT_EQ(framed[3], 30);
    // The OR is zero only if all three high bytes are, which with the 30 in the last byte makes
    // the word 0x0000001E.
    EXPECT_EQ(framed[0] | framed[1] | framed[2], 0);
    // Four different bytes reveal any swap in the order, which 2 or 30 would show less fully.
    const VPNPacket empty(NSData{}, 0x01020304u);
    EXPECT_EQ(empty.vpnData(), (NSData{1, 2, 3, 4}));
}

TEST(VPNPacket, FramingRoundTripsEveryByte)
{
    // Indices 0 to 255 fit a byte, so each value occurs exactly once.
    NSData packet(256);
    for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<std::uint8_t>(i);
    const VPNPacket original(packet, VPNPacket::FAMILY_IPV6);
    const auto back = VPNPacket::initWithVPNData(original.vpnData());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->packetFlowData(), packet);
    EXPECT_EQ(back->protocolFamily(), VPNPacket::FAMILY_IPV6);
}
