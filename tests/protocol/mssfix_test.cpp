// The MSS clamp over IPv4 and IPv6 SYN segments, and the packets it must leave alone.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/protocol/mssfix.hpp"
#include "tests/protocol/ip_packets.hpp"

namespace quor {
namespace {

using test::Bytes;

constexpr unsigned char SYN = 0x02;
constexpr unsigned char ACK = 0x10;
constexpr unsigned char TCP = 6;

Bytes mss_option(std::uint16_t mss)
{
    return {2, 4, static_cast<unsigned char>(mss >> 8), static_cast<unsigned char>(mss)};
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A typical SYN option list: MSS, SACK permitted, timestamps, NOP, window scale.
Bytes syn_options(std::uint16_t mss)
{
    return concat({mss_option(mss), {4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7}});
}

Bytes ipv4_syn(unsigned char flags, const Bytes& options)
{
    Bytes p = test::ipv4_packet(TCP, test::tcp_segment(flags, options, 0));
    test::set_l4_checksum(p, 20, TCP, 16);
    return p;
}

Bytes ipv6_syn(unsigned char flags, const Bytes& options)
{
    Bytes p = test::ipv6_packet(TCP, test::tcp_segment(flags, options, 0));
    test::set_l4_checksum(p, 40, TCP, 16);
    return p;
}

Bytes clamp(const Bytes& packet, int mss_fix)
{
    BufferAllocated buf = test::in_buffer(packet, 16);
    MSSFix::mssfix(buf, mss_fix);
    return test::window_of(buf);
}

TEST(MSSFix, LowersIPv4SynMssAndKeepsTheChecksumValid)
{
    for (unsigned char flags : {SYN, static_cast<unsigned char>(SYN | ACK)})
    {
        const Bytes in = ipv4_syn(flags, syn_options(1460));
        const Bytes out = clamp(in, 1400);
        ASSERT_EQ(out.size(), in.size());
        EXPECT_EQ(test::get16(&out[40 + 2]), 1360);
        EXPECT_TRUE(test::l4_checksum_ok(out, 20, TCP));
        // Only the MSS value and the checksum changed.
        for (std::size_t i = 0; i < in.size(); ++i)
        {
            const bool may_change = i == 36 || i == 37 || i == 42 || i == 43;
            EXPECT_TRUE(may_change || out[i] == in[i]) << i;
        }
    }
}

TEST(MSSFix, ChecksumStaysValidAcrossManyValues)
{
    // The incremental update has a negative branch; walk values on both sides of it.
    for (std::uint16_t mss = 600; mss < 65535 - 997; mss += 997)
        for (int fix : {576, 1000, 1400, 9000})
        {
            const Bytes out = clamp(ipv4_syn(SYN, syn_options(mss)), fix);
            const int expect = mss > fix - 40 ? fix - 40 : mss;
            EXPECT_EQ(test::get16(&out[42]), expect) << mss << " " << fix;
            EXPECT_TRUE(test::l4_checksum_ok(out, 20, TCP)) << mss << " " << fix;
        }
}

TEST(MSSFix, LowersIPv6SynMss)
{
    const Bytes out = clamp(ipv6_syn(SYN, syn_options(1440)), 1400);
    EXPECT_EQ(test::get16(&out[60 + 2]), 1340);
    EXPECT_TRUE(test::l4_checksum_ok(out, 40, TCP));
}

// The second option sits at an odd offset, where the value enters the checksum
// byte-swapped.
TEST(MSSFix, ClampsEveryMssOptionInTheList)
{
    const Bytes out = clamp(ipv4_syn(SYN, concat({mss_option(1460), {1}, mss_option(8960)})), 1400);
    EXPECT_EQ(test::get16(&out[42]), 1360);
    EXPECT_EQ(test::get16(&out[47]), 1360);
    EXPECT_TRUE(test::l4_checksum_ok(out, 20, TCP));
}

// NOP, MSS, NOP, NOP, NOP puts the MSS value at an odd offset of the TCP header, where
// it enters the checksum byte-swapped; the incremental update then goes negative
// whenever the old checksum plus the swapped old value is below the swapped new value.
// Both branches must be walked, on IPv4 and IPv6, and every result must verify.
TEST(MSSFix, OddOffsetMssKeepsTheChecksumValidOnBothUpdateBranches)
{
    const auto swapped = [](int v) { return ((v & 0xFF) << 8) | (v >> 8); };
    int negative = 0, positive = 0;
    for (const bool v6 : {false, true})
    {
        const std::size_t l4 = v6 ? 40 : 20;
        const int headers = v6 ? 60 : 40;
        for (int mss = 536; mss <= 65535; mss += 61)
            for (const int fix : {576, 1000, 1040, 1400, 1500, 9000})
            {
                SCOPED_TRACE(testing::Message() << (v6 ? "IPv6" : "IPv4") << " mss " << mss << " fix " << fix);
                const Bytes options = concat({{1}, mss_option(static_cast<std::uint16_t>(mss)), {1, 1, 1}});
                const Bytes in = v6 ? ipv6_syn(SYN, options) : ipv4_syn(SYN, options);
                const Bytes out = clamp(in, fix);
                const int max_mss = fix - headers;
                ASSERT_EQ(test::get16(&out[l4 + 23]), std::min(mss, max_mss));
                ASSERT_TRUE(test::l4_checksum_ok(out, l4, TCP));
                if (mss > max_mss)
                    (test::get16(&in[l4 + 16]) + swapped(mss) < swapped(max_mss) ? negative : positive) += 1;
            }
    }
    EXPECT_GT(negative, 0);
    EXPECT_GT(positive, 0);
    // 1597 lowered to 1000 with this layout takes the negative branch.
    const Bytes out = clamp(ipv4_syn(SYN, concat({{1}, mss_option(1597), {1, 1, 1}})), 1040);
    EXPECT_EQ(test::get16(&out[43]), 1000);
    EXPECT_TRUE(test::l4_checksum_ok(out, 20, TCP));
}

struct Unchanged
{
    const char* what;
    Bytes packet;
};

Bytes with(Bytes p, std::size_t at, unsigned char value)
{
    p[at] = value;
    return p;
}

TEST(MSSFix, LeavesNonMatchingPacketsAlone)
{
    const Bytes v4 = ipv4_syn(SYN, syn_options(1460));
    const Bytes v6 = ipv6_syn(SYN, syn_options(1460));
    Bytes hop_by_hop =
        test::ipv6_packet(0, concat({{TCP, 0, 1, 4, 0, 0, 0, 0}, test::tcp_segment(SYN, mss_option(1460))}));
    Bytes short_v4 = v4;
    short_v4.pop_back();

    const Unchanged cases[] = {
        {"MSS already small", ipv4_syn(SYN, syn_options(1300))},
        {"no SYN", ipv4_syn(ACK, syn_options(1460))},
        {"no options", ipv4_syn(SYN, {})},
        {"fragment offset", with(v4, 7, 1)},
        {"total length differs", with(v4, 3, static_cast<unsigned char>(v4[3] + 1))},
        {"truncated packet", short_v4},
        {"not TCP", with(v4, 9, 17)},
        {"IPv4 header length 16", with(v4, 0, 0x44)},
        {"IPv4 header length 0", with(v4, 0, 0x40)},
        {"IPv4 header past the packet", with(v4, 0, 0x4F)},
        {"option length runs past the header", ipv4_syn(SYN, {1, 1, 8, 12, 2, 4, 5, 0xB4})},
        {"zero option length", ipv4_syn(SYN, concat({{3, 0}, {0, 0}, mss_option(1460)}))},
        {"MSS option after end of list", ipv4_syn(SYN, concat({{0, 0, 0, 0}, mss_option(1460)}))},
        {"MSS option of the wrong length", ipv4_syn(SYN, {2, 6, 5, 0xB4, 0, 0, 1, 1})},
        {"TCP data offset past the segment", with(v4, 32, 0xF0)},
        {"IPv6 behind a hop-by-hop header", hop_by_hop},
        {"IPv6 payload length differs", with(v6, 5, static_cast<unsigned char>(v6[5] - 1))},
        {"IP version 5", with(v4, 0, 0x55)},
        {"a lone byte", {0x45}},
    };
    for (const Unchanged& c : cases)
        EXPECT_EQ(clamp(c.packet, 1400), c.packet) << c.what;

    // MF set with offset 0 is a first fragment: still clamped.
    EXPECT_NE(clamp(with(v4, 6, 0x20), 1400), with(v4, 6, 0x20));

    BufferAllocated empty(16, 0);
    MSSFix::mssfix(empty, 1400);
    EXPECT_TRUE(empty.empty());
}

// A clamp that leaves nothing once the IP and TCP headers are taken off must not be
// written: it would wrap to an MSS near 65535 or announce 0.
TEST(MSSFix, IgnoresAClampNoLargerThanTheHeaders)
{
    const Bytes v4 = ipv4_syn(SYN, syn_options(1460));
    const Bytes v6 = ipv6_syn(SYN, syn_options(1460));
    for (int fix : {-1, 0, 1, 39, 40})
        EXPECT_EQ(clamp(v4, fix), v4) << fix;
    for (int fix : {0, 59, 60})
        EXPECT_EQ(clamp(v6, fix), v6) << fix;
    EXPECT_EQ(test::get16(&clamp(v4, 41)[42]), 1);
    EXPECT_EQ(test::get16(&clamp(v6, 61)[62]), 1);
}

} // namespace
} // namespace quor
