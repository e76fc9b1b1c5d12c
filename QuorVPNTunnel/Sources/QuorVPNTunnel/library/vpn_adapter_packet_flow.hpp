// The packet flow the adapter reads tunnel packets from and writes them to: the system side
// of the virtual interface. The provider hands in the platform's flow (wrapped to this
// interface); tests and benchmarks hand in their own.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Foundation/ns_value.hpp"

namespace quor {

class VPNAdapterPacketFlow
{
  public:
    // Receives the packets of one read and, at the same index, each packet's protocol family.
    using ReadCompletion = std::function<void(std::vector<platform::NSData> packets, std::vector<std::uint32_t> protocols)>;

    virtual ~VPNAdapterPacketFlow() = default;

    // Completes once, on the flow's own queue, with at least one packet.
    virtual void readPacketsWithCompletionHandler(ReadCompletion completionHandler) = 0;
    // Hands packets from the tunnel to the system; the two arrays have the same length.
    virtual bool writePacketsWithProtocols(const std::vector<platform::NSData>& packets,
                                           const std::vector<std::uint32_t>& protocols) = 0;
};

} // namespace quor
