// The real tunnel client behind a client session in tests.
#include "tests/support/client/session_builder.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace quor::test {

SessionTunnelDescriptor::SessionTunnelDescriptor()
{
    // A datagram pair keeps packet boundaries, so one send on either end is one packet at the
    // other. If the call fails, both ends are set to -1, which the destructor skips and core_end()
    // then returns.
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds_) != 0)
        fds_[0] = fds_[1] = -1;
}

SessionTunnelDescriptor::~SessionTunnelDescriptor()
{
    for (int fd : fds_)
        if (fd >= 0)
            ::close(fd);
}

bool SessionTunnelDescriptor::platform_send(const std::vector<unsigned char>& packet)
{
    // The high four bits of the first byte are the IP version: 0x60 gives 6 and family 30, 0x45
    // gives 4 and family 2. An empty packet also gets 2 and goes out as the bare prefix.
    const unsigned char family = !packet.empty() && (packet[0] >> 4) == 6 ? 30 : 2;
    std::vector<unsigned char> framed = {0, 0, 0, family};
    framed.insert(framed.end(), packet.begin(), packet.end());
    return ::send(fds_[1], framed.data(), framed.size(), 0) == static_cast<ssize_t>(framed.size());
}

std::vector<unsigned char> SessionTunnelDescriptor::platform_recv()
{
    unsigned char buf[65536];
    const ssize_t n = ::recv(fds_[1], buf, sizeof(buf), MSG_DONTWAIT);
    // With nothing queued, recv returns -1 at once instead of blocking. That and a datagram too
    // short for the prefix both end here, leaving last_family as it was.
    if (n < 4)
        return {};
    last_family = (std::uint32_t(buf[0]) << 24) | (std::uint32_t(buf[1]) << 16) | (std::uint32_t(buf[2]) << 8) | buf[3];
    return std::vector<unsigned char>(buf + 4, buf + n);
}

TunBuilderClient::ClientConfig::Ptr session_tun_factory(TunBuilderBase* builder, const Frame::Ptr& frame,
                                                        const SessionStats::Ptr& stats)
{
    TunBuilderClient::ClientConfig::Ptr c(new TunBuilderClient::ClientConfig());
    c->builder = builder;
    c->frame = frame;
    c->stats = stats;
    return c;
}

} // namespace quor::test
