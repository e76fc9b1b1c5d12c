// The loopback server's ICMP echo: well-formed requests of both families get a reply with
// valid checksums; anything else gets none.
#include <gtest/gtest.h>

#include "tests/support/server/icmp_echo.hpp"

namespace quor::test {
namespace {

// Builds echo requests, passes them to the echo function and inspects the raw bytes that come
// back. Good requests must return a reply of the same length with the addresses exchanged, while
// for bad ones an empty vector means no answer. The bad packets are made from good ones by cutting
// or changing a few bytes, apart from the empty one, the wrong version and the echo reply.
std::vector<unsigned char> reply_to(const std::vector<unsigned char>& p)
{
    return icmp_echo_reply(p.data(), p.size());
}

TEST(IcmpEcho, AnswersAnIPv4EchoRequestWithAddressesSwapped)
{
    const auto req = icmp_echo_request("10.8.0.2", "10.8.0.1", 0x1234, 7, 56);
    const auto rep = reply_to(req);
    ASSERT_EQ(rep.size(), req.size());
    EXPECT_TRUE(is_icmp_echo_reply(rep, 0x1234, 7));
    // In an IPv4 header without options the source is at bytes 12 to 15 and the destination at 16
    // to 19. The 20 byte header and the 8 byte ICMP header put the payload at 28.
    EXPECT_TRUE(std::equal(req.begin() + 12, req.begin() + 16, rep.begin() + 16));
    EXPECT_TRUE(std::equal(req.begin() + 16, req.begin() + 20, rep.begin() + 12));
    EXPECT_TRUE(std::equal(req.begin() + 28, req.end(), rep.begin() + 28)); // payload kept
}

TEST(IcmpEcho, AnswersAnIPv6EchoRequest)
{
    const auto req = icmp_echo_request("fd00::2", "fd00::1", 9, 3);
    const auto rep = reply_to(req);
    ASSERT_EQ(rep.size(), req.size());
    EXPECT_TRUE(is_icmp_echo_reply(rep, 9, 3));
    // The sequence number was 3, so the checker itself must refuse 4.
    EXPECT_FALSE(is_icmp_echo_reply(rep, 9, 4));
    // IPv6 keeps the source at bytes 8 to 23 and the destination at 24 to 39.
    EXPECT_TRUE(std::equal(req.begin() + 8, req.begin() + 24, rep.begin() + 24));
}

TEST(IcmpEcho, IgnoresWhatIsNotASoundEchoRequest)
{
    const auto v4 = icmp_echo_request("10.8.0.2", "10.8.0.1", 1, 1);
    const auto v6 = icmp_echo_request("fd00::2", "fd00::1", 1, 1);
    struct Case
    {
        const char* what;
        std::vector<unsigned char> packet;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"truncated IPv4 header", {v4.begin(), v4.begin() + 10}});
    // The header still announces the full length, which is now 4 bytes more than there are.
    cases.push_back({"IPv4 total length beyond the packet", {v4.begin(), v4.end() - 4}});
    auto bad_sum = v4;
    // Byte 30 lies in the payload, so the ICMP checksum breaks while the header checksum still
    // holds.
    bad_sum[30] ^= 1;
    cases.push_back({"IPv4 bad ICMP checksum", bad_sum});
    auto bad_hdr_sum = v4;
    // Byte 8 is the time to live, which only the header checksum covers.
    bad_hdr_sum[8] ^= 1;
    cases.push_back({"IPv4 bad header checksum", bad_hdr_sum});
    cases.push_back({"an echo reply", reply_to(v4)});
    auto fragment = v4;
    fragment[6] = 0x20; // more fragments
    cases.push_back({"IPv4 fragment", fragment});
    auto short_ihl = v4;
    short_ihl[0] = 0x44;
    cases.push_back({"IPv4 header length below 20", short_ihl});
    // The 40 byte header is whole, but only 4 of the 8 ICMPv6 header bytes follow.
    cases.push_back({"truncated IPv6", {v6.begin(), v6.begin() + 44}});
    auto v6_bad = v6;
    v6_bad[v6_bad.size() - 1] ^= 1;
    cases.push_back({"IPv6 bad checksum", v6_bad});
    auto v6_ext = v6;
    v6_ext[6] = 0; // a hop-by-hop header, not followed
    cases.push_back({"IPv6 with an extension header", v6_ext});
    cases.push_back({"version 5", std::vector<unsigned char>(40, 0x50)});
    for (const Case& c : cases)
        EXPECT_TRUE(reply_to(c.packet).empty()) << c.what;
}

} // namespace
} // namespace quor::test
