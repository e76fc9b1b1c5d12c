// The default-gateway lookup over the routing-socket stand-in: the request it writes,
// the walk over real answers from this machine's routing table, and the walk over
// crafted answers (other processes' messages, cut-short, oversized, zero-length
// addresses, no gateway), with every failure's text and no descriptor left open.

#include "core/client/mac_gateway.hpp"

#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/Darwin/routing_socket.hpp"
#include "tests/support/test_helpers.hpp"

using namespace quor;

namespace {

using Bytes = std::vector<unsigned char>;

std::uint32_t net(unsigned a, unsigned b, unsigned c, unsigned d)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                    static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    std::uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

const Bytes MAC = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

platform::InterfaceEntry make_iface(const std::string& name, const Bytes& mac, std::uint32_t ip, std::uint32_t mask)
{
    platform::InterfaceEntry e;
    e.name = name;
    e.hwaddr_len = static_cast<std::uint8_t>(mac.size());
    std::copy(mac.begin(), mac.end(), e.hwaddr.begin());
    e.ipv4 = ip;
    e.netmask = mask;
    return e;
}

std::vector<platform::InterfaceEntry> standard_interfaces()
{
    return {make_iface("lo0", {}, net(127, 0, 0, 1), net(255, 0, 0, 0)),
            make_iface("en0", MAC, net(10, 0, 0, 7), net(255, 255, 255, 0))};
}

// The answer Darwin gives for a default route via gw on interface name.
platform::RouteReply answer(std::uint32_t gw = net(10, 0, 0, 1), const std::string& name = "en0")
{
    platform::RouteReply r;
    r.pid = platform::getpid();
    r.seq = MacGatewayInfoV4::ROUTE_REQUEST_SEQ;
    r.index = 2;
    r.addrs.emplace_back(platform::DARWIN_RTA_DST, platform::encode_sockaddr_in(0));
    r.addrs.emplace_back(platform::DARWIN_RTA_GATEWAY, platform::encode_sockaddr_in(gw));
    r.addrs.emplace_back(platform::DARWIN_RTA_NETMASK, Bytes{0, 0, 0, 0});
    r.addrs.emplace_back(platform::DARWIN_RTA_IFP, platform::encode_sockaddr_dl(name, 2, MAC));
    return r;
}

class MacGatewayTest : public ::testing::Test
{
  protected:
    void SetUp() override { platform::reset_darwin_net_script(); }
    void TearDown() override
    {
        EXPECT_EQ(platform::open_descriptors(), 0) << "a descriptor was left open";
        platform::reset_darwin_net_script();
    }

    static void steer(const std::vector<Bytes>& replies,
                      std::vector<platform::InterfaceEntry> interfaces = standard_interfaces())
    {
        platform::DarwinNetScript s;
        s.route_replies = replies;
        s.interfaces = std::move(interfaces);
        platform::set_darwin_net_script(s);
    }
};

// Reads this machine's default route the plain way, for comparison.
struct LinuxDefault
{
    bool found = false;
    std::string iface;
    std::string gateway;
};

LinuxDefault linux_default()
{
    LinuxDefault d;
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);
    unsigned long best_metric = ~0ul;
    while (std::getline(in, line))
    {
        std::istringstream w(line);
        std::string ifn, dest, gw, flags, ref, use, metric, mask;
        if (!(w >> ifn >> dest >> gw >> flags >> ref >> use >> metric >> mask))
            continue;
        if (std::stoul(dest, nullptr, 16) || std::stoul(mask, nullptr, 16) || (std::stoul(flags, nullptr, 16) & 3) != 3)
            continue;
        if (std::stoul(metric) >= best_metric)
            continue;
        best_metric = std::stoul(metric);
        const auto g = static_cast<std::uint32_t>(std::stoul(gw, nullptr, 16));
        unsigned char b[4];
        std::memcpy(b, &g, 4);
        d.found = true;
        d.iface = ifn;
        d.gateway = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "."
                    + std::to_string(b[3]);
    }
    return d;
}

std::string sys_mac(const std::string& name)
{
    std::ifstream in("/sys/class/net/" + name + "/address");
    std::string mac;
    std::getline(in, mac);
    return mac;
}

} // namespace

TEST_F(MacGatewayTest, WritesTheRouteRequestByteForByte)
{
    steer({platform::encode_route_reply(answer())});
    const MacGatewayInfoV4 gw;
    const Bytes req = platform::last_route_request();
    ASSERT_EQ(req.size(), 124u);
    platform::rt_msghdr h;
    std::memcpy(&h, req.data(), sizeof(h));
    EXPECT_EQ(h.rtm_msglen, 124);
    EXPECT_EQ(h.rtm_version, 5);
    EXPECT_EQ(h.rtm_type, 4);
    EXPECT_EQ(h.rtm_flags, 3);
    EXPECT_EQ(h.rtm_addrs, 0x15);
    EXPECT_EQ(h.rtm_seq, 1);
    EXPECT_EQ(h.rtm_pid, 0);
    EXPECT_EQ(h.rtm_index, 0);
    EXPECT_EQ(h.rtm_errno, 0);
    const Bytes zeros_rest_of_header(sizeof(h) - offsetof(platform::rt_msghdr, rtm_errno), 0);
    EXPECT_EQ(Bytes(req.begin() + offsetof(platform::rt_msghdr, rtm_errno), req.begin() + sizeof(h)),
              zeros_rest_of_header);
    const Bytes sin = {16, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(req.begin() + 92, req.begin() + 108), sin);
    EXPECT_EQ(Bytes(req.begin() + 108, req.end()), sin);
}

TEST_F(MacGatewayTest, RealAnswerMatchesThisMachinesRoutingTable)
{
    const LinuxDefault expected = linux_default();
    if (!expected.found)
    {
        // Darwin refuses the request itself when there is no default route.
        EXPECT_EQ(test::error_of([] { MacGatewayInfoV4 gw; }),
                  "route_gateway_error: GDG: problem writing to routing socket");
        return;
    }
    const MacGatewayInfoV4 gw;
    EXPECT_TRUE(gw.gateway_defined());
    EXPECT_EQ(gw.gateway_addr.to_string(), expected.gateway);
    ASSERT_TRUE(gw.iface_defined());
    EXPECT_EQ(std::string(gw.iface), expected.iface);
    EXPECT_TRUE(gw.netmask_defined());
    const std::string mac = sys_mac(expected.iface);
    if (!mac.empty() && mac != "00:00:00:00:00:00")
    {
        ASSERT_TRUE(gw.hwaddr_defined());
        EXPECT_EQ(gw.hwaddr.to_string(), mac);
    }
}

namespace {

struct WalkCase
{
    const char* name;
    std::vector<Bytes> replies;
    unsigned int flags;
    const char* gateway; // when flag 1
    const char* iface;   // when flag 8
};

Bytes with_pid(int pid)
{
    platform::RouteReply r = answer(net(10, 9, 9, 9));
    r.pid = pid;
    return platform::encode_route_reply(r);
}

Bytes mutated(const std::function<void(platform::RouteReply&)>& fn)
{
    platform::RouteReply r = answer();
    fn(r);
    return platform::encode_route_reply(r);
}

Bytes cut(Bytes b, std::size_t n)
{
    b.resize(n);
    return b;
}

Bytes msglen(Bytes b, std::uint16_t len)
{
    std::memcpy(b.data(), &len, 2);
    return b;
}

std::vector<WalkCase> walk_cases()
{
    const Bytes good = platform::encode_route_reply(answer());
    constexpr unsigned ALL = 15;
    std::vector<WalkCase> v;
    v.push_back({"well formed", {good}, ALL, "10.0.0.1", "en0"});
    v.push_back({"other messages first",
                 {with_pid(platform::getpid() + 1), mutated([](auto& r) { r.seq = 2; }),
                  mutated([](auto& r) { r.version = 4; }), mutated([](auto& r) { r.type = 1; }), Bytes(10, 0xFF), good},
                 ALL, "10.0.0.1", "en0"});
    v.push_back({"only other messages: nothing is walked",
                 {with_pid(platform::getpid() + 1), mutated([](auto& r) { r.seq = 7; })}, 0, nullptr, nullptr});
    v.push_back({"no reply at all", {}, 0, nullptr, nullptr});
    v.push_back({"cut inside the interface address", {cut(good, good.size() - 10)}, 1, "10.0.0.1", nullptr});
    v.push_back({"cut inside the gateway address", {cut(good, 92 + 16 + 8)}, 0, nullptr, nullptr});
    v.push_back({"header only", {cut(good, 92)}, 0, nullptr, nullptr});
    v.push_back({"length claims more than was read", {msglen(cut(good, good.size() - 10), 600)}, 1, "10.0.0.1", nullptr});
    v.push_back({"length claims less than the addresses", {msglen(good, 92 + 20)}, 0, nullptr, nullptr});
    v.push_back({"oversized: extra bytes after the addresses", {[&] {
                     Bytes b = good;
                     b.resize(900, 0xAB);
                     return msglen(b, 900);
                 }()},
                 ALL, "10.0.0.1", "en0"});
    v.push_back({"oversized: interface beyond the read buffer", {mutated([](auto& r) {
                     // 92 + 252 + 16 + 252 puts the interface at byte 612, past the 604 read.
                     Bytes big(252, 0);
                     big[0] = 252;
                     r.addrs[0].second = big;
                     r.addrs[2].second = big;
                 })},
                 1, "10.0.0.1", nullptr});
    v.push_back({"zero-length addresses take four bytes", {mutated([](auto& r) {
                     r.addrs[0].second = Bytes{0, 0, 0, 0};
                     r.addrs[2].second = Bytes{0, 0, 0, 0};
                 })},
                 ALL, "10.0.0.1", "en0"});
    v.push_back({"odd address length rounds up to four", {mutated([](auto& r) {
                     Bytes odd = platform::encode_sockaddr_in(0);
                     odd.resize(5);
                     odd[0] = 5;
                     r.addrs[2].second = odd;
                 })},
                 ALL, "10.0.0.1", "en0"});
    v.push_back({"no gateway", {mutated([](auto& r) { r.addrs.erase(r.addrs.begin() + 1); })}, 14, nullptr, "en0"});
    v.push_back({"gateway 0.0.0.0", {platform::encode_route_reply(answer(0))}, 14, nullptr, "en0"});
    v.push_back({"gateway given as a link-layer address",
                 {mutated([](auto& r) { r.addrs[1].second = platform::encode_sockaddr_dl("en0", 2, MAC); })},
                 14, nullptr, "en0"});
    v.push_back({"gateway address too short for an IPv4 address", {mutated([](auto& r) {
                     r.addrs[1].second.resize(6);
                     r.addrs[1].second[0] = 6;
                 })},
                 14, nullptr, "en0"});
    v.push_back({"no addresses at all", {mutated([](auto& r) { r.addrs.clear(); })}, 0, nullptr, nullptr});
    v.push_back({"reply carrying an error", {mutated([](auto& r) { r.rt_errno = 3; })}, 0, nullptr, nullptr});
    v.push_back({"interface name empty",
                 {mutated([](auto& r) { r.addrs[3].second = platform::encode_sockaddr_dl("", 2, MAC); })}, 1,
                 "10.0.0.1", nullptr});
    v.push_back({"interface name of 16 characters",
                 {mutated([](auto& r) { r.addrs[3].second = platform::encode_sockaddr_dl(std::string(16, 'e'), 2, MAC); })},
                 1, "10.0.0.1", nullptr});
    v.push_back({"interface name longer than its address", {mutated([](auto& r) {
                     r.addrs[3].second[5] = 40; // sdl_nlen past sdl_len
                 })},
                 1, "10.0.0.1", nullptr});
    v.push_back({"interface given as an IPv4 address",
                 {mutated([](auto& r) { r.addrs[3].second = platform::encode_sockaddr_in(net(10, 0, 0, 7)); })}, 1,
                 "10.0.0.1", nullptr});
    return v;
}

} // namespace

TEST_F(MacGatewayTest, WalksCraftedAnswersWithinTheirBounds)
{
    for (const WalkCase& c : walk_cases())
    {
        SCOPED_TRACE(c.name);
        steer(c.replies);
        const MacGatewayInfoV4 gw;
        EXPECT_EQ(gw.flags, c.flags);
        if (c.gateway)
        {
            EXPECT_EQ(gw.gateway_addr.to_string(), c.gateway);
        }
        if (c.iface)
        {
            EXPECT_STREQ(gw.iface, c.iface);
        }
        if (gw.hwaddr_defined())
        {
            EXPECT_EQ(gw.hwaddr.to_string(), "02:11:22:33:44:55");
        }
        if (gw.netmask_defined())
        {
            EXPECT_EQ(gw.netmask.to_string(), "255.255.255.0");
        }
        EXPECT_EQ(platform::open_descriptors(), 0);
    }
}

namespace {

struct IfconfCase
{
    const char* name;
    std::function<void(platform::DarwinNetScript&)> steer;
    bool hwaddr;
};

Bytes ifconf_entry(const std::string& name, const Bytes& sa)
{
    Bytes e(16, 0);
    std::memcpy(e.data(), name.data(), std::min<std::size_t>(name.size(), 16));
    e.insert(e.end(), sa.begin(), sa.end());
    if (sa.size() < 16)
        e.resize(32, 0);
    return e;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST_F(MacGatewayTest, FindsTheHardwareAddressOnlyInAWholeMatchingLinkEntry)
{
    const Bytes en0_link = ifconf_entry("en0", platform::encode_sockaddr_dl("en0", 2, MAC));
    const Bytes lo_link = ifconf_entry("lo0", platform::encode_sockaddr_dl("lo0", 1, {}));
    const Bytes en0_inet = ifconf_entry("en0", platform::encode_sockaddr_in(net(10, 0, 0, 7)));
    const std::vector<IfconfCase> cases = {
        {"link entry after others", [&](auto& s) { s.ifconf_reply = concat({lo_link, en0_inet, en0_link}); }, true},
        {"interface without a hardware address",
         [&](auto& s) { s.interfaces = std::vector<platform::InterfaceEntry>{make_iface("en0", {}, net(10, 0, 0, 7), net(255, 255, 255, 0))}; }, false},
        {"an entry of family 0 ends the list", [&](auto& s) {
             s.ifconf_reply = concat({lo_link, Bytes(32, 0), en0_link});
         }, false},
        {"longer name with the same start does not match", [&](auto& s) {
             s.ifconf_reply = concat({ifconf_entry("en01", platform::encode_sockaddr_dl("en01", 3, MAC))});
         }, false},
        {"reported length beyond the buffer", [&](auto& s) {
             s.ifconf_reply = concat({lo_link, en0_link});
             s.ifconf_reported_len = 1 << 20;
         }, true},
        {"negative reported length", [&](auto& s) {
             s.ifconf_reply = concat({en0_link});
             s.ifconf_reported_len = -5;
         }, false},
        {"entry cut by the reported length", [&](auto& s) {
             s.ifconf_reply = concat({lo_link, en0_link});
             s.ifconf_reported_len = static_cast<std::int32_t>(lo_link.size() + 30);
         }, false},
        {"address length past the answer", [&](auto& s) {
             Bytes e = en0_link;
             e[16] = 200; // sdl_len
             s.ifconf_reply = e;
         }, false},
        {"hardware address length other than six", [&](auto& s) {
             s.ifconf_reply = ifconf_entry("en0", platform::encode_sockaddr_dl("en0", 2, {1, 2, 3, 4, 5, 6, 7, 8}));
         }, false},
    };
    for (const IfconfCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        platform::DarwinNetScript s;
        s.route_replies = std::vector<Bytes>{platform::encode_route_reply(answer())};
        s.interfaces = standard_interfaces();
        c.steer(s);
        platform::set_darwin_net_script(s);
        const MacGatewayInfoV4 gw;
        EXPECT_EQ(gw.hwaddr_defined(), c.hwaddr);
        EXPECT_TRUE(gw.iface_defined());
        if (c.hwaddr)
        {
            EXPECT_EQ(gw.hwaddr.to_string(), "02:11:22:33:44:55");
        }
    }
}

TEST_F(MacGatewayTest, EveryFailureHasItsTextAndClosesWhatWasOpen)
{
    const std::vector<std::pair<std::function<void(platform::DarwinNetScript&)>, std::string>> cases = {
        {[](auto& s) { s.fail_routing_socket = true; }, "GDG: socket #1 failed"},
        {[](auto& s) { s.fail_route_write = true; }, "GDG: problem writing to routing socket"},
        {[](auto& s) { s.datagram_sockets_before_failure = 0; }, "GDG: socket #2 failed"},
        {[](auto& s) { s.datagram_sockets_before_failure = 1; }, "GDG: socket #3 failed"},
        {[](auto& s) { s.fail_netmask_ioctl = true; }, "GDG: ioctl #1 failed"},
        {[](auto& s) { s.fail_ifconf_ioctl = true; }, "GDG: ioctl #2 failed"},
        {[](auto& s) { s.interfaces = std::vector<platform::InterfaceEntry>{}; }, "GDG: ioctl #1 failed"},
    };
    for (const auto& [fn, text] : cases)
    {
        SCOPED_TRACE(text);
        platform::DarwinNetScript s;
        s.route_replies = std::vector<Bytes>{platform::encode_route_reply(answer())};
        s.interfaces = standard_interfaces();
        fn(s);
        platform::set_darwin_net_script(s);
        EXPECT_EQ(test::error_of<route_gateway_error>([] { MacGatewayInfoV4 gw; }), "route_gateway_error: " + text);
        EXPECT_EQ(platform::open_descriptors(), 0);
    }
}

TEST_F(MacGatewayTest, NoInterfaceMeansNoInterfaceQueries)
{
    // Without an interface the lookup ends after the route: failing ioctls are never met.
    platform::DarwinNetScript s;
    s.route_replies = std::vector<Bytes>{mutated([](auto& r) { r.addrs.pop_back(); })};
    s.fail_netmask_ioctl = true;
    s.datagram_sockets_before_failure = 0;
    platform::set_darwin_net_script(s);
    const MacGatewayInfoV4 gw;
    EXPECT_EQ(gw.flags, 1u);
    EXPECT_EQ(gw.to_string(), "GW 10.0.0.1");
}
