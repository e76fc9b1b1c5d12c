// The routing-socket and interface-ioctl stand-in; see routing_socket.hpp.

#include "platform/Darwin/routing_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

// Decides which calls a descriptor accepts: write() and read() want ROUTING, ioctl() wants
// DATAGRAM, and close() takes both.
enum class Kind
{
    ROUTING,
    DATAGRAM,
};

struct Descriptor
{
    Kind kind;
    // Oldest first: write() appends, read() takes one from the front.
    std::deque<std::vector<unsigned char>> replies; // routing sockets only
};

// One mutex guards every field. The Linux helpers run while write() and ioctl() hold it, so they
// must not call back into functions that lock it.
struct State
{
    std::mutex mutex;
    DarwinNetScript script;
    // Keyed by the real descriptor number; an entry exists from socket() until close().
    std::map<int, Descriptor> descriptors;
    std::vector<unsigned char> last_request;
    int requests = 0;
    // Datagram sockets asked for since the script was set; closing one does not lower it.
    int datagram_sockets = 0;
};

// The kernel's side is never torn down: a connection's thread still ending while the
// program ends may close its socket here.
State& state()
{
    static State& s = *new State;
    return s;
}

// The Linux routing table keeps the default route in a line whose destination and mask
// are 0 and whose flags say it is up and goes through a gateway.
struct LinuxDefaultRoute
{
    std::string iface;
    std::uint32_t gateway = 0; // network order, as in memory
    unsigned long metric = 0;
};

constexpr unsigned long LINUX_RTF_UP = 0x1;
constexpr unsigned long LINUX_RTF_GATEWAY = 0x2;

// Picks the default route with the lowest metric; on a tie the earlier line wins. A table that
// cannot be opened or is empty gives none.
std::optional<LinuxDefaultRoute> linux_default_route()
{
    std::ifstream in("/proc/net/route");
    std::string line;
    std::optional<LinuxDefaultRoute> best;
    if (!std::getline(in, line)) // the column titles
        return best;
    // The bound keeps the scan finite whatever the table's length.
    for (int lines = 0; lines < 65536 && std::getline(in, line); ++lines)
    {
        std::istringstream words(line);
        std::string iface, dest, gw, flags, refcnt, use, metric, mask;
        // All eight columns up to the mask are needed; a shorter line is skipped. The addresses
        // and flags are hexadecimal, the metric decimal.
        if (!(words >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask))
            continue;
        const unsigned long d = std::strtoul(dest.c_str(), nullptr, 16);
        const unsigned long m = std::strtoul(mask.c_str(), nullptr, 16);
        const unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
        if (d != 0 || m != 0 || (f & LINUX_RTF_UP) == 0 || (f & LINUX_RTF_GATEWAY) == 0)
            continue;
        LinuxDefaultRoute r;
        r.iface = iface;
        // The table prints the address as the host-order integer of its network-order bytes.
        const auto g = static_cast<std::uint32_t>(std::strtoul(gw.c_str(), nullptr, 16));
        std::memcpy(&r.gateway, &g, sizeof(g));
        r.metric = std::strtoul(metric.c_str(), nullptr, 10);
        if (!best || r.metric < best->metric)
            best = r;
    }
    return best;
}

// Gives an empty address for an unknown name or an interface without one. The length is capped at
// 6, the size of the array, since an entry may state more.
std::vector<unsigned char> hwaddr_of(const std::vector<InterfaceEntry>& interfaces, const std::string& name)
{
    for (const InterfaceEntry& e : interfaces)
        if (e.name == name)
            return std::vector<unsigned char>(e.hwaddr.begin(), e.hwaddr.begin() + std::min<std::size_t>(e.hwaddr_len, 6));
    return {};
}

// Judges by the header alone: version, type, and a stated length equal to the number of bytes
// written.
bool is_default_route_request(const unsigned char* p, std::size_t len)
{
    if (len < sizeof(rt_msghdr))
        return false;
    rt_msghdr h;
    // Copied out because the caller's bytes need not be aligned for the struct.
    std::memcpy(&h, p, sizeof(h));
    return h.rtm_version == DARWIN_RTM_VERSION && h.rtm_type == DARWIN_RTM_GET && h.rtm_msglen == len;
}

// Appends the value's bytes as they lie in memory, so T must be trivially copyable.
template <typename T>
void append_bytes(std::vector<unsigned char>& out, const T& value)
{
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

// Lets a call set errno and return its failure in one statement.
int fail(int err)
{
    errno = err;
    return -1;
}

// Linux's answer to SIOCGIFNETMASK, in the BSD layout.
int linux_netmask(const std::string& name, std::uint32_t& netmask)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    ::ifreq req{};
    // The request was zeroed and the last byte is not written, so the name stays terminated even
    // when cut to 15 characters.
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const int r = ::ioctl(s, SIOCGIFNETMASK, &req);
    // Saved first, since close() may overwrite the errno that the caller is to see.
    const int saved = errno;
    ::close(s);
    if (r < 0)
        return fail(saved);
    ::sockaddr_in sin;
    std::memcpy(&sin, &req.ifr_netmask, sizeof(sin));
    netmask = sin.sin_addr.s_addr;
    return 0;
}

} // namespace

// --- encoders

std::vector<unsigned char> encode_sockaddr_in(std::uint32_t addr_network_order)
{
    // Unqualified, this is the BSD struct of this namespace with its length byte; Linux's own is
    // written ::sockaddr_in throughout.
    sockaddr_in sin{};
    sin.sin_len = sizeof(sockaddr_in);
    sin.sin_family = DARWIN_AF_INET;
    sin.sin_addr = addr_network_order;
    std::vector<unsigned char> out;
    append_bytes(out, sin);
    return out;
}

std::vector<unsigned char> encode_sockaddr_dl(const std::string& name, std::uint16_t index,
                                              const std::vector<unsigned char>& hwaddr)
{
    // Header up to sdl_data, then the name and the address; never shorter than the struct.
    constexpr std::size_t header = offsetof(sockaddr_dl, sdl_data);
    // For "eth0" with a 6-byte address, 8 + 4 + 6 = 18 is less than the struct's 20, so two zero
    // bytes end it. A 10-character name needs 24 and gets all of them.
    const std::size_t len = std::max(sizeof(sockaddr_dl), header + name.size() + hwaddr.size());
    // The length has to fit the single byte out[0], hence the cap at 255; the copy loops below
    // stop at the same size.
    std::vector<unsigned char> out(std::min<std::size_t>(len, 255), 0);
    out[0] = static_cast<unsigned char>(out.size());
    out[1] = DARWIN_AF_LINK;
    std::memcpy(&out[2], &index, sizeof(index));
    out[4] = DARWIN_IFT_ETHER;
    out[5] = static_cast<unsigned char>(name.size());
    out[6] = static_cast<unsigned char>(hwaddr.size());
    out[7] = 0;
    std::size_t pos = header;
    for (const char c : name)
        if (pos < out.size())
            out[pos++] = static_cast<unsigned char>(c);
    for (const unsigned char b : hwaddr)
        if (pos < out.size())
            out[pos++] = b;
    return out;
}

// Builds the addresses first, because the header's address bits and total length follow from them.
// They are laid out in the order given, so the caller must list them lowest bit first for a reader
// to match them to the bits.
std::vector<unsigned char> encode_route_reply(const RouteReply& reply)
{
    rt_msghdr h{};
    h.rtm_version = reply.version;
    h.rtm_type = reply.type;
    h.rtm_index = reply.index;
    h.rtm_flags = reply.flags;
    h.rtm_pid = reply.pid;
    h.rtm_seq = reply.seq;
    h.rtm_errno = reply.rt_errno;
    std::vector<unsigned char> body;
    for (const auto& [bit, sa] : reply.addrs)
    {
        h.rtm_addrs |= bit;
        std::vector<unsigned char> padded = sa;
        // The address's own length byte decides the space, not the vector's size: a length of 18
        // takes 20 bytes, and an empty vector or a length of 0 takes 4.
        padded.resize(route_sa_size(sa.empty() ? 0 : sa[0]), 0);
        body.insert(body.end(), padded.begin(), padded.end());
    }
    // The length covers header and addresses. A default-route reply for "eth0" has 92 + 16 + 16 +
    // 4 + 20 = 148 bytes.
    h.rtm_msglen = static_cast<std::uint16_t>(sizeof(h) + body.size());
    std::vector<unsigned char> out(sizeof(h) + body.size());
    std::memcpy(out.data(), &h, sizeof(h));
    if (!body.empty())
        std::memcpy(out.data() + sizeof(h), body.data(), body.size());
    return out;
}

std::vector<unsigned char> encode_ifconf(const std::vector<InterfaceEntry>& interfaces)
{
    std::vector<unsigned char> out;
    auto add_entry = [&](const std::string& name, const std::vector<unsigned char>& sa) {
        char n[DARWIN_IFNAMSIZ] = {};
        // At most 15 characters are copied, so the zeroed last byte always ends the name.
        std::memcpy(n, name.data(), std::min(name.size(), DARWIN_IFNAMSIZ - 1));
        out.insert(out.end(), n, n + DARWIN_IFNAMSIZ);
        std::vector<unsigned char> padded = sa;
        // A reader steps by the address's length but by no less than 16. "eth0" with both
        // addresses thus takes (16 + 20) + (16 + 16) = 68 bytes.
        if (padded.size() < sizeof(sockaddr))
            padded.resize(sizeof(sockaddr), 0);
        out.insert(out.end(), padded.begin(), padded.end());
    };
    // Interfaces are numbered from 1 by their place in the list; Linux's own index is not asked
    // for.
    std::uint16_t index = 0;
    for (const InterfaceEntry& e : interfaces)
    {
        ++index;
        add_entry(e.name, encode_sockaddr_dl(e.name, index, hwaddr_of(interfaces, e.name)));
        // An address of 0 stands for no IPv4 address, so only the link-layer entry is listed.
        if (e.ipv4 != 0)
            add_entry(e.name, encode_sockaddr_in(e.ipv4));
    }
    return out;
}

// --- Linux's own answers

std::optional<std::vector<unsigned char>> linux_default_route_reply(std::int32_t pid, std::int32_t seq)
{
    const std::optional<LinuxDefaultRoute> route = linux_default_route();
    if (!route)
        return std::nullopt;
    RouteReply reply;
    // Becomes 0 if the interface has gone since the table was read.
    reply.index = static_cast<std::uint16_t>(::if_nametoindex(route->iface.c_str()));
    reply.pid = pid;
    reply.seq = seq;
    reply.addrs.emplace_back(DARWIN_RTA_DST, encode_sockaddr_in(0));
    reply.addrs.emplace_back(DARWIN_RTA_GATEWAY, encode_sockaddr_in(route->gateway));
    // Darwin sends the all-zero mask of the default route as an empty address, which
    // still takes 4 bytes in the message.
    reply.addrs.emplace_back(DARWIN_RTA_NETMASK, std::vector<unsigned char>{0, 0, 0, 0});
    // Carries the interface's name along with its hardware address, so a reader can learn both
    // from the one reply.
    reply.addrs.emplace_back(DARWIN_RTA_IFP,
                             encode_sockaddr_dl(route->iface, reply.index, hwaddr_of(linux_interfaces(), route->iface)));
    return encode_route_reply(reply);
}

std::vector<InterfaceEntry> linux_interfaces()
{
    std::vector<InterfaceEntry> out;
    ::ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    // getifaddrs gives a record per address, so records with the same name are merged into one
    // entry. The reference holds only until the next entry is added, as that may move the vector's
    // storage.
    auto entry_for = [&](const char* name) -> InterfaceEntry& {
        for (InterfaceEntry& e : out)
            if (e.name == name)
                return e;
        InterfaceEntry e;
        e.name = name;
        // The default is 6; without this an interface with no link-layer record would claim an
        // address of zeros.
        e.hwaddr_len = 0;
        out.push_back(e);
        return out.back();
    };
    for (const ::ifaddrs* a = list; a; a = a->ifa_next)
    {
        // Names must fit the 16-byte field with their terminator; longer ones are left out rather
        // than cut, which could make two names equal.
        if (!a->ifa_name || std::strlen(a->ifa_name) >= DARWIN_IFNAMSIZ)
            continue;
        // Made before the address is looked at, so an interface without addresses is still listed.
        InterfaceEntry& e = entry_for(a->ifa_name);
        if (!a->ifa_addr)
            continue;
        if (a->ifa_addr->sa_family == AF_PACKET)
        {
            ::sockaddr_ll ll;
            std::memcpy(&ll, a->ifa_addr, sizeof(ll));
            // Loopback reports six zero bytes; Darwin's loopback has no hardware address.
            const bool zero = std::all_of(ll.sll_addr, ll.sll_addr + 6, [](unsigned char b) { return b == 0; });
            if (ll.sll_halen == 6 && !zero)
            {
                std::copy(ll.sll_addr, ll.sll_addr + 6, e.hwaddr.begin());
                e.hwaddr_len = 6;
            }
        }
        else if (a->ifa_addr->sa_family == AF_INET && e.ipv4 == 0)
        {
            ::sockaddr_in sin;
            std::memcpy(&sin, a->ifa_addr, sizeof(sin));
            // The first IPv4 address is kept and later ones are passed over, so the mask read next
            // belongs to this address.
            e.ipv4 = sin.sin_addr.s_addr;
            if (a->ifa_netmask)
            {
                std::memcpy(&sin, a->ifa_netmask, sizeof(sin));
                e.netmask = sin.sin_addr.s_addr;
            }
        }
    }
    ::freeifaddrs(list);
    return out;
}

// --- steering

void set_darwin_net_script(const DarwinNetScript& script)
{
    // Descriptors stay open across a new script, and replies already queued on them can still be
    // read; only the script, the recorded request and the two counters start afresh.
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.script = script;
    s.last_request.clear();
    s.requests = 0;
    s.datagram_sockets = 0;
}

void reset_darwin_net_script()
{
    // A default script forces no failure and leaves every answer to Linux.
    set_darwin_net_script(DarwinNetScript());
}

std::vector<unsigned char> last_route_request()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.last_request;
}

int route_requests_written()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.requests;
}

int open_descriptors()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return static_cast<int>(s.descriptors.size());
}

// --- the calls

int socket(int domain, int type, int protocol)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    int fd = -1;
    Kind kind;
    if (domain == DARWIN_AF_ROUTE && type == DARWIN_SOCK_RAW)
    {
        if (s.script.fail_routing_socket)
            return fail(EACCES);
        // A real descriptor keeps the number unique and closable.
        fd = ::eventfd(0, EFD_CLOEXEC);
        kind = Kind::ROUTING;
    }
    else if (domain == DARWIN_AF_INET && type == DARWIN_SOCK_DGRAM && protocol == 0)
    {
        // The limit is the number of attempts that pass: with 2, the counts 0 and 1 get through
        // and the third attempt fails; with 0 the first one does.
        if (s.script.datagram_sockets_before_failure >= 0
            && s.datagram_sockets >= s.script.datagram_sockets_before_failure)
            return fail(EMFILE);
        ++s.datagram_sockets;
        // Kept for its number only: ioctl() uses it to find the entry, and linux_netmask() opens a
        // socket of its own.
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        kind = Kind::DATAGRAM;
    }
    else
        return fail(EAFNOSUPPORT);
    // errno is still the one set by the failed system call.
    if (fd < 0)
        return -1;
    s.descriptors[fd] = Descriptor{kind, {}};
    return fd;
}

ssize_t write(int fd, const void* buf, std::size_t len)
{
    State& s = state();
    std::unique_lock lock(s.mutex);
    auto it = s.descriptors.find(fd);
    if (it == s.descriptors.end() || it->second.kind != Kind::ROUTING)
        return fail(EBADF);
    const auto* p = static_cast<const unsigned char*>(buf);
    // Recorded and counted before the checks below, so a request that is refused is visible to
    // last_route_request() and route_requests_written() too.
    s.last_request.assign(p, p + len);
    ++s.requests;
    if (s.script.fail_route_write)
        return fail(ENOBUFS);
    if (!is_default_route_request(p, len))
        return fail(EINVAL);
    rt_msghdr h;
    std::memcpy(&h, p, sizeof(h));
    if (s.script.route_replies)
    {
        // Each request queues the whole list again, with the messages unchanged: their process id
        // and sequence number are not fitted to the request.
        for (const auto& m : *s.script.route_replies)
            it->second.replies.push_back(m);
        return static_cast<ssize_t>(len);
    }
    // Answers with this process's id and the request's sequence number, so that the caller can
    // match the reply to what it wrote.
    std::optional<std::vector<unsigned char>> reply = linux_default_route_reply(::getpid(), h.rtm_seq);
    if (!reply)
        return fail(ESRCH);
    it->second.replies.push_back(std::move(*reply));
    return static_cast<ssize_t>(len);
}

ssize_t read(int fd, void* buf, std::size_t len)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.descriptors.find(fd);
    if (it == s.descriptors.end() || it->second.kind != Kind::ROUTING)
        return fail(EBADF);
    if (it->second.replies.empty())
        return 0;
    // Taken off the queue whole, whatever fits: reading a 148-byte reply with room for 100 returns
    // 100, and the other 48 are gone.
    const std::vector<unsigned char> m = std::move(it->second.replies.front());
    it->second.replies.pop_front();
    const std::size_t n = std::min(len, m.size());
    if (n)
        std::memcpy(buf, m.data(), n);
    return static_cast<ssize_t>(n);
}

int ioctl(int fd, unsigned long request, void* arg)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.descriptors.find(fd);
    if (it == s.descriptors.end() || it->second.kind != Kind::DATAGRAM)
        return fail(EBADF);
    if (!arg)
        return fail(EFAULT);
    if (request == DARWIN_SIOCGIFNETMASK)
    {
        if (s.script.fail_netmask_ioctl)
            return fail(ENXIO);
        auto* req = static_cast<ifreq*>(arg);
        // A name may fill all 16 bytes with no terminator, so the search for its end stops at the
        // field's size.
        const std::string name(req->name, strnlen(req->name, DARWIN_IFNAMSIZ));
        std::uint32_t netmask = 0;
        if (s.script.interfaces)
        {
            auto e = std::find_if(s.script.interfaces->begin(), s.script.interfaces->end(),
                                  [&](const InterfaceEntry& i) { return i.name == name; });
            // With scripted interfaces an unknown name fails here; Linux is not asked as a second
            // choice.
            if (e == s.script.interfaces->end())
                return fail(ENXIO);
            netmask = e->netmask;
        }
        else if (linux_netmask(name, netmask) < 0)
            return -1;
        const std::vector<unsigned char> sa = encode_sockaddr_in(netmask);
        // Only the address part is written; the caller's name stays as it was.
        std::memcpy(&req->addr, sa.data(), sizeof(req->addr));
        return 0;
    }
    if (request == DARWIN_SIOCGIFCONF)
    {
        if (s.script.fail_ifconf_ioctl)
            return fail(EINVAL);
        auto* conf = static_cast<ifconf*>(arg);
        if (conf->len < 0 || !conf->buf)
            return fail(EINVAL);
        std::vector<unsigned char> bytes;
        // Raw scripted bytes come first, then scripted interfaces, then Linux's own.
        if (s.script.ifconf_reply)
            bytes = *s.script.ifconf_reply;
        else
            bytes = encode_ifconf(s.script.interfaces ? *s.script.interfaces : linux_interfaces());
        // A small buffer cuts the list even inside an entry: of 68 bytes, 40 bring the first
        // 36-byte entry and 4 bytes of the next one's name.
        const std::size_t n = std::min(bytes.size(), static_cast<std::size_t>(conf->len));
        if (n)
            std::memcpy(conf->buf, bytes.data(), n);
        // Normally the bytes copied, so a caller whose buffer comes back full cannot tell whether
        // more were left; a script may report another number.
        conf->len = s.script.ifconf_reported_len ? *s.script.ifconf_reported_len : static_cast<std::int32_t>(n);
        return 0;
    }
    return fail(ENOTTY);
}

int close(int fd)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.descriptors.find(fd);
    if (it == s.descriptors.end())
        return fail(EBADF);
    // Erased under the same lock as the real close, so another thread's socket() cannot be given
    // this number and register it while the old entry still exists.
    s.descriptors.erase(it);
    return ::close(fd);
}

int getpid()
{
    // The same id that write() puts into the replies built from Linux's table.
    return static_cast<int>(::getpid());
}

} // namespace platform
