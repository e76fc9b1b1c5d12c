// The default-gateway lookup; see mac_gateway.hpp.
//
// Flow: route request for 0.0.0.0/0 → read replies until ours (sequence and process id)
// → walk its socket addresses for the gateway and the interface → netmask of that
// interface → its link-layer address from the interface list. Every length in a reply
// is checked against the bytes really read before it is used: the replies come from
// the kernel, but a short read or a message of another layout must not send the walk
// past its buffer.

#include "core/client/mac_gateway.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/foundation/ipv4_addr.hpp"
#include "platform/Darwin/routing_socket.hpp"

namespace quor {

namespace {

// Closes a stand-in descriptor on every way out.
class PlatformFD
{
  public:
    explicit PlatformFD(int fd) noexcept : fd_(fd) {}
    PlatformFD(const PlatformFD&) = delete;
    PlatformFD& operator=(const PlatformFD&) = delete;
    ~PlatformFD() { close(); }
    int operator()() const noexcept { return fd_; }
    void close() noexcept
    {
        if (fd_ >= 0)
            platform::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// Bytes of a sockaddr_in up to and including the address.
constexpr std::size_t SIN_ADDR_END = offsetof(platform::sockaddr_in, sin_addr) + 4;
// Bytes of a sockaddr_dl before its name.
constexpr std::size_t SDL_DATA = offsetof(platform::sockaddr_dl, sdl_data);

IP::Addr ipv4_at(const unsigned char* sa)
{
    return IP::Addr(IPv4::Addr::from_bytes(sa + offsetof(platform::sockaddr_in, sin_addr)));
}

} // namespace

MacGatewayInfoV4::MacGatewayInfoV4() : gateway_addr(IPv4::Addr()), netmask(IPv4::Addr())
{
    query_route();
    if (iface_defined())
    {
        query_netmask();
        query_hwaddr();
    }
}

void MacGatewayInfoV4::query_route()
{
    PlatformFD sock(platform::socket(platform::DARWIN_AF_ROUTE, platform::DARWIN_SOCK_RAW, 0));
    if (sock() < 0)
        throw route_gateway_error("GDG: socket #1 failed");

    unsigned char request[ROUTE_REQUEST_SIZE] = {};
    platform::rt_msghdr h{};
    h.rtm_msglen = ROUTE_REQUEST_SIZE;
    h.rtm_version = platform::DARWIN_RTM_VERSION;
    h.rtm_type = platform::DARWIN_RTM_GET;
    h.rtm_flags = platform::DARWIN_RTF_UP | platform::DARWIN_RTF_GATEWAY;
    h.rtm_addrs = platform::DARWIN_RTA_DST | platform::DARWIN_RTA_NETMASK | platform::DARWIN_RTA_IFP;
    h.rtm_seq = ROUTE_REQUEST_SEQ;
    std::memcpy(request, &h, sizeof(h));
    platform::sockaddr_in any{};
    any.sin_len = sizeof(any);
    any.sin_family = platform::DARWIN_AF_INET;
    std::memcpy(request + sizeof(h), &any, sizeof(any));                // destination 0.0.0.0
    std::memcpy(request + sizeof(h) + sizeof(any), &any, sizeof(any));  // netmask 0.0.0.0
    static_assert(sizeof(platform::rt_msghdr) + 2 * sizeof(platform::sockaddr_in) == ROUTE_REQUEST_SIZE);

    if (platform::write(sock(), request, sizeof(request)) != static_cast<ssize_t>(sizeof(request)))
        throw route_gateway_error("GDG: problem writing to routing socket");

    const int pid = platform::getpid();
    std::vector<unsigned char> reply(sizeof(platform::rt_msghdr) + ROUTE_REPLY_ROOM);
    std::size_t answer_len = 0;
    for (int reads = 0; reads < MAX_ROUTE_READS; ++reads)
    {
        const ssize_t n = platform::read(sock(), reply.data(), reply.size());
        if (n <= 0)
            break;
        if (static_cast<std::size_t>(n) < sizeof(platform::rt_msghdr))
            continue; // too short to be anybody's route message
        platform::rt_msghdr r;
        std::memcpy(&r, reply.data(), sizeof(r));
        // Only our own answer, in the layout we know, is walked: a message of another
        // version or type would be misread.
        if (r.rtm_seq == ROUTE_REQUEST_SEQ && r.rtm_pid == pid && r.rtm_version == platform::DARWIN_RTM_VERSION
            && r.rtm_type == platform::DARWIN_RTM_GET)
        {
            answer_len = static_cast<std::size_t>(n);
            break;
        }
    }
    sock.close();

    // Without an answer nothing is known; the message last read is somebody else's.
    if (answer_len)
        walk_route_reply(reply.data(), answer_len);
}

void MacGatewayInfoV4::walk_route_reply(const unsigned char* msg, std::size_t len)
{
    platform::rt_msghdr h;
    std::memcpy(&h, msg, sizeof(h));
    if (h.rtm_addrs == 0 || h.rtm_errno != 0)
        return;
    // A message claims its own length; the walk never goes past it or past what was read.
    const std::size_t end = std::min<std::size_t>(len, std::max<std::size_t>(h.rtm_msglen, sizeof(h)));

    const unsigned char* gateway = nullptr;
    const unsigned char* ifp = nullptr;
    std::size_t pos = sizeof(h);
    for (int bit = 0; bit < 32; ++bit)
    {
        if (!(static_cast<unsigned int>(h.rtm_addrs) & (1u << bit)))
            continue;
        if (pos >= end)
            break;
        const std::size_t sa_len = msg[pos];
        if (pos + sa_len > end)
            break; // cut short: this address and those after it are not there
        if ((1 << bit) == platform::DARWIN_RTA_GATEWAY && sa_len >= SIN_ADDR_END)
            gateway = msg + pos;
        else if ((1 << bit) == platform::DARWIN_RTA_IFP && sa_len >= SDL_DATA)
            ifp = msg + pos;
        pos += platform::route_sa_size(sa_len);
    }

    // A gateway given as a link-layer address (an interface route) has no IPv4 address.
    if (gateway && gateway[1] == platform::DARWIN_AF_INET)
    {
        gateway_addr = ipv4_at(gateway);
        if (gateway_addr.specified())
            flags |= ADDR_DEFINED;
    }
    if (ifp && ifp[1] == platform::DARWIN_AF_LINK)
    {
        const std::size_t nlen = ifp[offsetof(platform::sockaddr_dl, sdl_nlen)];
        if (nlen >= 1 && nlen < sizeof(iface) && SDL_DATA + nlen <= ifp[0])
        {
            std::memcpy(iface, ifp + SDL_DATA, nlen);
            iface[nlen] = '\0';
            flags |= IFACE_DEFINED;
        }
    }
}

void MacGatewayInfoV4::query_netmask()
{
    PlatformFD sock(platform::socket(platform::DARWIN_AF_INET, platform::DARWIN_SOCK_DGRAM, 0));
    if (sock() < 0)
        throw route_gateway_error("GDG: socket #2 failed");
    platform::ifreq req{};
    std::memcpy(req.name, iface, sizeof(req.name));
    req.addr.sa_family = platform::DARWIN_AF_INET;
    if (platform::ioctl(sock(), platform::DARWIN_SIOCGIFNETMASK, &req) < 0)
        throw route_gateway_error("GDG: ioctl #1 failed");
    unsigned char sa[sizeof(req.addr)];
    std::memcpy(sa, &req.addr, sizeof(sa));
    netmask = ipv4_at(sa);
    flags |= MASK_DEFINED;
}

void MacGatewayInfoV4::query_hwaddr()
{
    PlatformFD sock(platform::socket(platform::DARWIN_AF_INET, platform::DARWIN_SOCK_DGRAM, 0));
    if (sock() < 0)
        throw route_gateway_error("GDG: socket #3 failed");
    std::vector<char> buffer(IFCONF_BUFFER_SIZE, 0);
    platform::ifconf conf{};
    conf.len = static_cast<std::int32_t>(buffer.size());
    conf.buf = buffer.data();
    if (platform::ioctl(sock(), platform::DARWIN_SIOCGIFCONF, &conf) < 0)
        throw route_gateway_error("GDG: ioctl #2 failed");
    sock.close();

    // The reported length is believed only as far as the buffer goes.
    const std::size_t len = std::min<std::size_t>(conf.len < 0 ? 0 : static_cast<std::size_t>(conf.len), buffer.size());
    const auto* p = reinterpret_cast<const unsigned char*>(buffer.data());
    constexpr std::size_t NAME = platform::DARWIN_IFNAMSIZ;
    constexpr std::size_t MIN_ENTRY = NAME + sizeof(platform::sockaddr);
    std::size_t i = 0;
    while (len - i >= MIN_ENTRY)
    {
        const unsigned char* sa = p + i + NAME;
        const std::size_t sa_len = sa[0];
        const unsigned char family = sa[1];
        if (family == 0)
            break;
        if (NAME + sa_len > len - i)
            break; // the entry runs past the answer
        if (family == platform::DARWIN_AF_LINK && std::strncmp(reinterpret_cast<const char*>(p + i), iface, NAME) == 0)
        {
            const std::size_t nlen = sa[offsetof(platform::sockaddr_dl, sdl_nlen)];
            const std::size_t alen = sa[offsetof(platform::sockaddr_dl, sdl_alen)];
            // Only a 6-byte address that lies inside the entry is an Ethernet address.
            if (alen == MACAddr::SIZE && SDL_DATA + nlen + alen <= sa_len)
            {
                hwaddr.reset(sa + SDL_DATA + nlen);
                flags |= HWADDR_DEFINED;
            }
        }
        i += NAME + std::max(sa_len, sizeof(platform::sockaddr));
    }
}

std::string MacGatewayInfoV4::to_string() const
{
    std::string out = "GW ";
    out += gateway_defined() ? gateway_addr.to_string() : "UNDEF";
    if (netmask_defined())
        out += '/' + netmask.to_string();
    if (iface_defined())
        out += std::string(" iface=") + iface;
    if (hwaddr_defined())
        out += " mac=" + hwaddr.to_string();
    return out;
}

} // namespace quor
