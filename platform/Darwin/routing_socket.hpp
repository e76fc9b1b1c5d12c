// Our stand-in for the few Darwin networking calls the default-gateway lookup makes: a
// routing socket that answers a route request (RTM_GET) with a reply in the BSD layout
// (a route message header followed by length-prefixed socket addresses, each padded to
// a multiple of 4 bytes), and the two interface ioctls (netmask of an interface, list of
// interface addresses including link-layer ones). Unless a test steers it, the answers
// come from Linux's own routing table (/proc/net/route) and interfaces (getifaddrs and
// the real SIOCGIFNETMASK). The structures below are our own definitions of the BSD
// wire layouts; Linux headers are not involved, so their macros (ifr_name, AF_ROUTE ...)
// are kept out of the names here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform {

// --- Darwin values (prefixed: several of the bare names are Linux macros)
constexpr int DARWIN_AF_INET = 2;
constexpr int DARWIN_AF_ROUTE = 17;
constexpr int DARWIN_AF_LINK = 18;
constexpr int DARWIN_SOCK_DGRAM = 2;
constexpr int DARWIN_SOCK_RAW = 3;

constexpr std::uint8_t DARWIN_RTM_VERSION = 5;
constexpr std::uint8_t DARWIN_RTM_GET = 4;

constexpr int DARWIN_RTF_UP = 0x1;
constexpr int DARWIN_RTF_GATEWAY = 0x2;
constexpr int DARWIN_RTF_DONE = 0x40;

// Address bits of a route message, lowest first, in the order the addresses follow.
constexpr int DARWIN_RTA_DST = 0x1;
constexpr int DARWIN_RTA_GATEWAY = 0x2;
constexpr int DARWIN_RTA_NETMASK = 0x4;
constexpr int DARWIN_RTA_GENMASK = 0x8;
constexpr int DARWIN_RTA_IFP = 0x10;
constexpr int DARWIN_RTA_IFA = 0x20;

constexpr std::uint8_t DARWIN_IFT_ETHER = 0x6;
constexpr std::size_t DARWIN_IFNAMSIZ = 16;

// _IOWR('i', 37, struct ifreq) and _IOWR('i', 36, struct ifconf) on 64-bit Darwin.
constexpr unsigned long DARWIN_SIOCGIFNETMASK = 0xc0206925UL;
constexpr unsigned long DARWIN_SIOCGIFCONF = 0xc00c6924UL;

struct rt_metrics
{
    std::uint32_t rmx_locks;
    std::uint32_t rmx_mtu;
    std::uint32_t rmx_hopcount;
    std::int32_t rmx_expire;
    std::uint32_t rmx_recvpipe;
    std::uint32_t rmx_sendpipe;
    std::uint32_t rmx_ssthresh;
    std::uint32_t rmx_rtt;
    std::uint32_t rmx_rttvar;
    std::uint32_t rmx_pksent;
    std::uint32_t rmx_state;
    std::uint32_t rmx_filler[3];
};
static_assert(sizeof(rt_metrics) == 56);

struct rt_msghdr
{
    std::uint16_t rtm_msglen;
    std::uint8_t rtm_version;
    std::uint8_t rtm_type;
    std::uint16_t rtm_index;
    std::int32_t rtm_flags;
    std::int32_t rtm_addrs;
    std::int32_t rtm_pid;
    std::int32_t rtm_seq;
    std::int32_t rtm_errno;
    std::int32_t rtm_use;
    std::uint32_t rtm_inits;
    rt_metrics rtm_rmx;
};
static_assert(sizeof(rt_msghdr) == 92);

// The generic BSD socket address: a length byte comes first.
struct sockaddr
{
    std::uint8_t sa_len;
    std::uint8_t sa_family;
    char sa_data[14];
};
static_assert(sizeof(sockaddr) == 16);

struct sockaddr_in
{
    std::uint8_t sin_len;
    std::uint8_t sin_family;
    std::uint16_t sin_port;     // network order
    std::uint32_t sin_addr;     // network order, as in memory
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

// Link-layer address: sdl_data holds the interface name (sdl_nlen bytes, no NUL), then
// the hardware address (sdl_alen bytes); sdl_len may exceed the 20 bytes below.
struct sockaddr_dl
{
    std::uint8_t sdl_len;
    std::uint8_t sdl_family;
    std::uint16_t sdl_index;
    std::uint8_t sdl_type;
    std::uint8_t sdl_nlen;
    std::uint8_t sdl_alen;
    std::uint8_t sdl_slen;
    char sdl_data[12];
};
static_assert(sizeof(sockaddr_dl) == 20);

// An interface request: the name, then (for the ioctls used here) one socket address.
struct ifreq
{
    char name[DARWIN_IFNAMSIZ];
    sockaddr addr;
};
static_assert(sizeof(ifreq) == 32);

// The interface list request: len is the buffer size on the way in and the bytes filled
// on the way out. The entries are variable: a 16-byte name, then a socket address of
// sa_len bytes taking at least 16.
struct ifconf
{
    std::int32_t len;
    char* buf;
};

// Rounds a socket address length the way route messages lay addresses out: up to a
// multiple of 4, and 4 for a length of 0.
constexpr std::size_t route_sa_size(std::size_t sa_len)
{
    return sa_len == 0 ? 4 : (sa_len + 3) & ~std::size_t(3);
}

// --- the calls (they set errno and answer -1 on failure, like the real ones)

// DARWIN_AF_ROUTE/DARWIN_SOCK_RAW: a routing socket; DARWIN_AF_INET/DARWIN_SOCK_DGRAM:
// a datagram socket for the interface ioctls. Any other kind fails with EAFNOSUPPORT.
int socket(int domain, int type, int protocol);
// On a routing socket: one route message. An RTM_GET for the default route queues the
// answer (the steered replies, or one built from Linux's table); with no default route
// the write fails with ESRCH, as on Darwin.
ssize_t write(int fd, const void* buf, std::size_t len);
// On a routing socket: the next queued message, cut to len like a datagram. An empty
// queue reads as 0 bytes rather than blocking, so a reader waiting for its answer ends.
ssize_t read(int fd, void* buf, std::size_t len);
// DARWIN_SIOCGIFNETMASK (arg: ifreq*) and DARWIN_SIOCGIFCONF (arg: ifconf*) on a datagram
// socket of this stand-in.
int ioctl(int fd, unsigned long request, void* arg);
int close(int fd);
int getpid();

// --- steering, for tests

// One interface as the ioctls report it; addresses in network order as in memory.
struct InterfaceEntry
{
    std::string name;
    std::array<std::uint8_t, 6> hwaddr{};
    std::uint8_t hwaddr_len = 6; // 0 for interfaces without one (loopback)
    std::uint32_t ipv4 = 0;
    std::uint32_t netmask = 0;
};

struct DarwinNetScript
{
    // Messages a routing socket answers a route request with, read one per read();
    // none: the answer built from Linux's routing table.
    std::optional<std::vector<std::vector<unsigned char>>> route_replies;
    // The interfaces the ioctls report; none: Linux's own.
    std::optional<std::vector<InterfaceEntry>> interfaces;
    // The raw bytes SIOCGIFCONF answers with (cut to the caller's buffer), overriding
    // `interfaces` for that ioctl; the reported length can be forced apart from them.
    std::optional<std::vector<unsigned char>> ifconf_reply;
    std::optional<std::int32_t> ifconf_reported_len;

    bool fail_routing_socket = false;
    bool fail_route_write = false;
    int datagram_sockets_before_failure = -1; // -1: never fail
    bool fail_netmask_ioctl = false;
    bool fail_ifconf_ioctl = false;
};

// Replaces the steering for the whole process (tests run one at a time).
void set_darwin_net_script(const DarwinNetScript& script);
void reset_darwin_net_script();

// The bytes of the last route request written to a routing socket.
std::vector<unsigned char> last_route_request();
// Route requests written since the last reset.
int route_requests_written();
// Descriptors of this stand-in that are still open.
int open_descriptors();

// Everything a route reply carries, to build one the way Darwin lays it out.
struct RouteReply
{
    std::uint8_t version = DARWIN_RTM_VERSION;
    std::uint8_t type = DARWIN_RTM_GET;
    std::uint16_t index = 0;
    std::int32_t flags = DARWIN_RTF_UP | DARWIN_RTF_GATEWAY | DARWIN_RTF_DONE;
    std::int32_t pid = 0;
    std::int32_t seq = 1;
    std::int32_t rt_errno = 0;
    // The addresses in bit order, each already a full socket address (length byte
    // first); the address bits are set for exactly these.
    std::vector<std::pair<int, std::vector<unsigned char>>> addrs;
};

std::vector<unsigned char> encode_route_reply(const RouteReply& reply);
std::vector<unsigned char> encode_sockaddr_in(std::uint32_t addr_network_order);
std::vector<unsigned char> encode_sockaddr_dl(const std::string& name, std::uint16_t index,
                                              const std::vector<unsigned char>& hwaddr);
// A SIOCGIFCONF answer listing each interface's link-layer address and then its IPv4
// address (when it has one).
std::vector<unsigned char> encode_ifconf(const std::vector<InterfaceEntry>& interfaces);

// The answer built from Linux's routing table for the given requester, or none when
// Linux has no default IPv4 route.
std::optional<std::vector<unsigned char>> linux_default_route_reply(std::int32_t pid, std::int32_t seq);
// Linux's own interfaces as the ioctls report them.
std::vector<InterfaceEntry> linux_interfaces();

} // namespace platform
