// The platform's packet flow already reads and writes packets the way the adapter's packet
// flow interface asks; this is that interface over it, so that a provider can hand its
// own packet flow to the adapter.
#pragma once

#include <memory>

#include "platform/NetworkExtension/ne_packet_flow.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_adapter_packet_flow.hpp"

namespace quor {

class NEPacketTunnelFlowConformance : public VPNAdapterPacketFlow
{
  public:
    explicit NEPacketTunnelFlowConformance(platform::NEPacketTunnelFlowPtr flow) : flow_(std::move(flow)) {}

    void readPacketsWithCompletionHandler(ReadCompletion completionHandler) override
    {
        if (flow_)
            flow_->readPacketsWithCompletionHandler(std::move(completionHandler));
    }

    bool writePacketsWithProtocols(const std::vector<platform::NSData>& packets,
                                   const std::vector<std::uint32_t>& protocols) override
    {
        return flow_ && flow_->writePackets(packets, protocols);
    }

    const platform::NEPacketTunnelFlowPtr& flow() const { return flow_; }

  private:
    platform::NEPacketTunnelFlowPtr flow_;
};

} // namespace quor
