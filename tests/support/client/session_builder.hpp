// The real tunnel client of the core behind a client session in tests: a tunnel builder
// that records every setting (TunBuilderCapture) and hands out one end of a datagram
// socket pair as the tunnel descriptor; the test plays the platform on the other end,
// with the 4-byte address-family prefix before each packet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/client/tun_builder_capture.hpp"
#include "core/client/tun_builder_client.hpp"

namespace quor::test {

class SessionCaptureBuilder : public TunBuilderCapture
{
  public:
    using Ptr = RCPtr<SessionCaptureBuilder>;

    bool tun_builder_new() override
    {
        ++new_calls;
        return true;
    }
    int tun_builder_establish() override
    {
        ++establish_calls;
        return descriptor;
    }

    int descriptor = -1;
    int new_calls = 0;
    int establish_calls = 0;
};

// The socket pair and the platform's side of it.
class SessionTunnelDescriptor
{
  public:
    SessionTunnelDescriptor();
    ~SessionTunnelDescriptor();
    SessionTunnelDescriptor(const SessionTunnelDescriptor&) = delete;
    SessionTunnelDescriptor& operator=(const SessionTunnelDescriptor&) = delete;

    int core_end() const { return fds_[0]; }
    // Writes one packet with its family prefix (2 for IPv4, 30 for IPv6).
    bool platform_send(const std::vector<unsigned char>& packet);
    // The next packet waiting for the platform, prefix removed; empty when none. The
    // family read is stored in last_family.
    std::vector<unsigned char> platform_recv();

    std::uint32_t last_family = 0;

  private:
    int fds_[2] = {-1, -1};
};

// A tunnel factory of the real tunnel client over the builder.
TunBuilderClient::ClientConfig::Ptr session_tun_factory(TunBuilderBase* builder, const Frame::Ptr& frame,
                                                        const SessionStats::Ptr& stats);

} // namespace quor::test
