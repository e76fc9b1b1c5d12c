// The Darwin routing-socket and interface-ioctl stand-in: replies laid out the BSD way,
// answers from this machine's own routing table and interfaces, steered answers and
// failures, and descriptors that are all given back.

#include "platform/Darwin/routing_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

using namespace platform;

namespace {

using Bytes = std::vector<unsigned char>;

// Drives the Darwin socket calls as a route or interface client would: open a descriptor, write a
// request or issue an ioctl, then pick the answer apart at fixed byte offsets. Unsteered answers
// come from the Linux machine, so those tests compare them with /proc and /sys or with the
// loopback interface. A DarwinNetScript replaces answers or forces failures; it is process-wide,
// so the fixture clears it before and after each test. A test must close what it opens, because
// TearDown expects no open descriptors.
class RoutingSocketTest : public ::testing::Test
{
  protected:
    void SetUp() override { reset_darwin_net_script(); }
    void TearDown() override
    {
        EXPECT_EQ(open_descriptors(), 0);
        reset_darwin_net_script();
    }
};

Bytes default_route_request(std::int32_t seq = 1)
{
    Bytes req(sizeof(rt_msghdr) + 2 * sizeof(platform::sockaddr_in), 0);
    rt_msghdr h{};
    h.rtm_msglen = static_cast<std::uint16_t>(req.size());
    h.rtm_version = DARWIN_RTM_VERSION;
    h.rtm_type = DARWIN_RTM_GET;
    // The bits tell the reader which addresses follow, in ascending bit order, so destination must
    // be copied before netmask. The interface bit has no address behind it here; it asks for the
    // interface in the reply.
    h.rtm_addrs = DARWIN_RTA_DST | DARWIN_RTA_NETMASK | DARWIN_RTA_IFP;
    h.rtm_seq = seq;
    std::memcpy(req.data(), &h, sizeof(h));
    const Bytes sin = encode_sockaddr_in(0);
    std::memcpy(req.data() + sizeof(h), sin.data(), sin.size());
    std::memcpy(req.data() + sizeof(h) + sin.size(), sin.data(), sin.size());
    return req;
}

// Decides independently of the code under test which outcome to expect. It covers IPv4 only, and a
// file that cannot be opened counts as no route.
bool linux_has_default_route()
{
    std::ifstream in("/proc/net/route");
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line))
    {
        std::istringstream w(line);
        std::string ifn, dest, gw, flags, ref, use, metric, mask;
        // Extraction comes first in the condition, so a short line is skipped before its fields
        // reach stoul, which throws on empty text. Fields are hexadecimal. Flag bits 1 and 2 mean
        // up and through a gateway, and both are needed: 0003 passes, 0001 does not.
        if ((w >> ifn >> dest >> gw >> flags >> ref >> use >> metric >> mask) && std::stoul(dest, nullptr, 16) == 0
            && std::stoul(mask, nullptr, 16) == 0 && (std::stoul(flags, nullptr, 16) & 3) == 3)
            return true;
    }
    return false;
}

} // namespace

TEST(DarwinLayouts, HaveTheBsdSizes)
{
    // The other tests use these sizes as literal offsets, so a change in padding has to show up
    // here first.
    EXPECT_EQ(sizeof(rt_msghdr), 92u);
    EXPECT_EQ(sizeof(platform::sockaddr_in), 16u);
    EXPECT_EQ(sizeof(sockaddr_dl), 20u);
    EXPECT_EQ(sizeof(platform::ifreq), 32u);
    // Sizes round up to a multiple of 4, so 17 takes 20, and an empty address still takes 4. A
    // reader that advanced by the bare length would stand still on a zero-length netmask.
    EXPECT_EQ(route_sa_size(0), 4u);
    EXPECT_EQ(route_sa_size(1), 4u);
    EXPECT_EQ(route_sa_size(16), 16u);
    EXPECT_EQ(route_sa_size(17), 20u);
}

TEST(DarwinLayouts, RouteReplyPadsEachAddressToFourBytes)
{
    RouteReply r;
    r.pid = 77;
    r.seq = 9;
    r.addrs.emplace_back(DARWIN_RTA_DST, encode_sockaddr_in(0));
    r.addrs.emplace_back(DARWIN_RTA_NETMASK, Bytes{0});
    r.addrs.emplace_back(DARWIN_RTA_IFP, encode_sockaddr_dl("en10", 3, {1, 2, 3, 4, 5, 6}));
    const Bytes m = encode_route_reply(r);
    ASSERT_EQ(m.size(), 92u + 16 + 4 + 20);
    rt_msghdr h;
    std::memcpy(&h, m.data(), sizeof(h));
    EXPECT_EQ(h.rtm_msglen, m.size());
    EXPECT_EQ(h.rtm_addrs, DARWIN_RTA_DST | DARWIN_RTA_NETMASK | DARWIN_RTA_IFP);
    EXPECT_EQ(h.rtm_pid, 77);
    EXPECT_EQ(h.rtm_seq, 9);
    // The link address starts at byte 112. Its data begins 8 bytes in with the name, and the
    // hardware address follows with no gap: "en10" fills 8 to 11, the six address bytes 12 to 17.
    // A reader must add the name length to find them.
    const unsigned char* dl = m.data() + 92 + 16 + 4;
    EXPECT_EQ(dl[0], 20);
    EXPECT_EQ(dl[1], DARWIN_AF_LINK);
    EXPECT_EQ(dl[5], 4);  // name length
    EXPECT_EQ(dl[6], 6);  // address length
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dl + 8), 4), "en10");
    EXPECT_EQ(Bytes(dl + 12, dl + 18), (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST_F(RoutingSocketTest, AnswersTheDefaultRouteFromLinux)
{
    const int fd = platform::socket(DARWIN_AF_ROUTE, DARWIN_SOCK_RAW, 0);
    ASSERT_GE(fd, 0);
    const Bytes req = default_route_request(5);
    const ssize_t w = platform::write(fd, req.data(), req.size());
    // A machine or container may have no default route. The write itself then fails with ESRCH and
    // nothing is queued to read.
    if (!linux_has_default_route())
    {
        EXPECT_EQ(w, -1);
        EXPECT_EQ(errno, ESRCH);
        platform::close(fd);
        return;
    }
    ASSERT_EQ(w, static_cast<ssize_t>(req.size()));
    unsigned char buf[604];
    const ssize_t n = platform::read(fd, buf, sizeof(buf));
    ASSERT_GT(n, static_cast<ssize_t>(sizeof(rt_msghdr)));
    rt_msghdr h;
    // Copied out instead of cast, since a char array need not be aligned for the header.
    std::memcpy(&h, buf, sizeof(h));
    EXPECT_EQ(h.rtm_msglen, n);
    EXPECT_EQ(h.rtm_version, DARWIN_RTM_VERSION);
    EXPECT_EQ(h.rtm_type, DARWIN_RTM_GET);
    EXPECT_EQ(h.rtm_seq, 5);
    // A routing socket can also carry messages meant for others, so clients match a reply by
    // sequence number and process id.
    EXPECT_EQ(h.rtm_pid, platform::getpid());
    EXPECT_EQ(h.rtm_addrs, DARWIN_RTA_DST | DARWIN_RTA_GATEWAY | DARWIN_RTA_NETMASK | DARWIN_RTA_IFP);
    // Destination, gateway, the empty netmask in 4 bytes, then the interface.
    EXPECT_EQ(buf[92], 16);
    // The gateway was not asked for but comes along, which shifts what follows: destination at 92,
    // gateway at 108, netmask at 124, interface at 128.
    EXPECT_EQ(buf[92 + 16], 16);
    EXPECT_EQ(buf[92 + 16 + 1], DARWIN_AF_INET);
    EXPECT_EQ(buf[92 + 32], 0);
    EXPECT_EQ(buf[92 + 36 + 1], DARWIN_AF_LINK);
    // Nothing more queued: the next read ends instead of blocking.
    EXPECT_EQ(platform::read(fd, buf, sizeof(buf)), 0);
    EXPECT_EQ(platform::close(fd), 0);
}

TEST_F(RoutingSocketTest, SteeredRepliesComeOnePerReadCutToTheBuffer)
{
    DarwinNetScript s;
    s.route_replies = std::vector<Bytes>{Bytes(10, 1), Bytes(700, 2)};
    set_darwin_net_script(s);
    const int fd = platform::socket(DARWIN_AF_ROUTE, DARWIN_SOCK_RAW, 0);
    const Bytes req = default_route_request();
    ASSERT_EQ(platform::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    EXPECT_EQ(last_route_request(), req);
    EXPECT_EQ(route_requests_written(), 1);
    unsigned char buf[604];
    EXPECT_EQ(platform::read(fd, buf, sizeof(buf)), 10);
    // Replies are not joined: the first read gave 10 bytes although more was waiting. Here 700
    // bytes meet a 604-byte buffer and the other 96 are dropped, as the next read shows by
    // returning 0.
    EXPECT_EQ(platform::read(fd, buf, sizeof(buf)), 604);
    EXPECT_EQ(buf[603], 2);
    EXPECT_EQ(platform::read(fd, buf, sizeof(buf)), 0);
    platform::close(fd);
}

TEST_F(RoutingSocketTest, RefusesWhatDarwinWouldRefuse)
{
    // Cleared so that a value left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(platform::socket(99, DARWIN_SOCK_RAW, 0), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);

    const int fd = platform::socket(DARWIN_AF_ROUTE, DARWIN_SOCK_RAW, 0);
    Bytes bad = default_route_request();
    // The two-byte message length comes first, which puts the version at byte 2.
    bad[2] = 4; // version
    EXPECT_EQ(platform::write(fd, bad.data(), bad.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    // Ten bytes cannot hold the 92-byte header.
    EXPECT_EQ(platform::write(fd, bad.data(), 10), -1);
    platform::ifreq req{};
    EXPECT_EQ(platform::ioctl(fd, DARWIN_SIOCGIFNETMASK, &req), -1); // not a datagram socket
    EXPECT_EQ(errno, EBADF);
    platform::close(fd);
    // A closed descriptor stays invalid for a second close and for a read.
    EXPECT_EQ(platform::close(fd), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(platform::read(fd, &req, sizeof(req)), -1);
}

TEST_F(RoutingSocketTest, SteeredFailures)
{
    DarwinNetScript s;
    s.fail_routing_socket = true;
    s.datagram_sockets_before_failure = 1;
    s.fail_route_write = true;
    set_darwin_net_script(s);
    EXPECT_EQ(platform::socket(DARWIN_AF_ROUTE, DARWIN_SOCK_RAW, 0), -1);
    const int d1 = platform::socket(DARWIN_AF_INET, DARWIN_SOCK_DGRAM, 0);
    EXPECT_GE(d1, 0);
    // The script allows one datagram socket, and d1 used it up.
    EXPECT_EQ(platform::socket(DARWIN_AF_INET, DARWIN_SOCK_DGRAM, 0), -1);
    EXPECT_EQ(errno, EMFILE);
    platform::close(d1);

    // Opening must work again, or there would be no descriptor for the write failure to act on.
    s.fail_routing_socket = false;
    set_darwin_net_script(s);
    const int fd = platform::socket(DARWIN_AF_ROUTE, DARWIN_SOCK_RAW, 0);
    const Bytes req = default_route_request();
    EXPECT_EQ(platform::write(fd, req.data(), req.size()), -1);
    platform::close(fd);
}

TEST_F(RoutingSocketTest, InterfaceIoctlsReportLinuxInterfaces)
{
    const int fd = platform::socket(DARWIN_AF_INET, DARWIN_SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    platform::ifreq req{};
    std::strcpy(req.name, "lo");
    req.addr.sa_family = DARWIN_AF_INET;
    ASSERT_EQ(platform::ioctl(fd, DARWIN_SIOCGIFNETMASK, &req), 0);
    // The answer overwrites the request's address in place: length, family, two port bytes, then
    // the mask in bytes 4 to 7.
    const auto* mask = reinterpret_cast<const unsigned char*>(&req.addr);
    EXPECT_EQ(mask[0], 16);
    EXPECT_EQ(mask[1], DARWIN_AF_INET);
    EXPECT_EQ(Bytes(mask + 4, mask + 8), (Bytes{255, 0, 0, 0}));

    std::strcpy(req.name, "nosuchif0");
    EXPECT_EQ(platform::ioctl(fd, DARWIN_SIOCGIFNETMASK, &req), -1);

    std::vector<char> buf(4096, 0);
    // The length goes in as the capacity and comes back as the number of bytes filled.
    platform::ifconf conf{static_cast<std::int32_t>(buf.size()), buf.data()};
    ASSERT_EQ(platform::ioctl(fd, DARWIN_SIOCGIFCONF, &conf), 0);
    ASSERT_GT(conf.len, 0);
    // Every Linux interface with a hardware address appears as a link entry carrying it.
    const std::vector<InterfaceEntry> linux = linux_interfaces();
    int checked = 0;
    for (const InterfaceEntry& e : linux)
    {
        // Only six-byte hardware addresses fit the text form compared below.
        if (e.hwaddr_len != 6)
            continue;
        std::ifstream in("/sys/class/net/" + e.name + "/address");
        std::string text;
        std::getline(in, text);
        // Twelve hex digits, five colons and the terminator.
        char expect[18];
        std::snprintf(expect, sizeof(expect), "%02x:%02x:%02x:%02x:%02x:%02x", e.hwaddr[0], e.hwaddr[1], e.hwaddr[2],
                      e.hwaddr[3], e.hwaddr[4], e.hwaddr[5]);
        EXPECT_EQ(text, expect) << e.name;
        bool found = false;
        // Entries vary in size, so the loop goes on only while a name and a minimal address, 16
        // bytes each, still fit.
        for (std::size_t i = 0; i + 32 <= static_cast<std::size_t>(conf.len);)
        {
            const auto* sa = reinterpret_cast<const unsigned char*>(buf.data() + i + 16);
            // One interface can have several entries, and only the link entry carries the hardware
            // address, found after the name at 8 plus the name length.
            if (sa[1] == DARWIN_AF_LINK && e.name == buf.data() + i)
                found = std::memcmp(sa + 8 + sa[5], e.hwaddr.data(), 6) == 0;
            // An address shorter than 16 bytes still occupies 16. An IPv4 entry therefore advances
            // by 32, a 20-byte link entry by 36.
            i += 16 + std::max<std::size_t>(sa[0], 16);
        }
        EXPECT_TRUE(found) << e.name;
        ++checked;
    }
    (void)checked;

    // A small buffer is filled no further than its size.
    std::vector<char> small(40, 0x5A);
    platform::ifconf tiny{32, small.data()};
    ASSERT_EQ(platform::ioctl(fd, DARWIN_SIOCGIFCONF, &tiny), 0);
    EXPECT_LE(tiny.len, 32);
    // The buffer is larger than the size announced; the spare bytes keep their fill unless
    // something writes past the limit.
    EXPECT_EQ(small[32], 0x5A);
    EXPECT_EQ(platform::ioctl(fd, 0x1234, &tiny), -1);
    EXPECT_EQ(errno, ENOTTY);
    platform::close(fd);
}

TEST_F(RoutingSocketTest, SteeredInterfacesAndRawInterfaceList)
{
    InterfaceEntry en0;
    en0.name = "en0";
    en0.hwaddr = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    en0.netmask = 0x00FFFFFF; // 255.255.255.0 in memory order on this little-endian machine
    DarwinNetScript s;
    s.interfaces = std::vector<InterfaceEntry>{en0};
    set_darwin_net_script(s);
    const int fd = platform::socket(DARWIN_AF_INET, DARWIN_SOCK_DGRAM, 0);
    platform::ifreq req{};
    std::strcpy(req.name, "en0");
    ASSERT_EQ(platform::ioctl(fd, DARWIN_SIOCGIFNETMASK, &req), 0);
    // Steered interfaces replace the machine's own list, so even the loopback is unknown now.
    std::strcpy(req.name, "lo");
    EXPECT_EQ(platform::ioctl(fd, DARWIN_SIOCGIFNETMASK, &req), -1);
    EXPECT_EQ(errno, ENXIO);

    std::vector<char> buf(4096, 0);
    platform::ifconf conf{4096, buf.data()};
    ASSERT_EQ(platform::ioctl(fd, DARWIN_SIOCGIFCONF, &conf), 0);
    EXPECT_EQ(conf.len, 16 + 20); // one link entry, no IPv4 address
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + conf.len), encode_ifconf({en0}));

    s.ifconf_reply = Bytes{1, 2, 3};
    // The reported length is passed on as scripted, even though only three bytes are supplied. A
    // client can thus be tried against a length that disagrees with the data.
    s.ifconf_reported_len = 999;
    set_darwin_net_script(s);
    ASSERT_EQ(platform::ioctl(fd, DARWIN_SIOCGIFCONF, &conf), 0);
    EXPECT_EQ(conf.len, 999);
    EXPECT_EQ(buf[2], 3);
    platform::close(fd);
}
