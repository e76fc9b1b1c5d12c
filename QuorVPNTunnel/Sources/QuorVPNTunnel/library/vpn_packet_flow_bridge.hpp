// The bridge between the platform's packet flow and the core's tunnel descriptor: a local
// datagram socket pair, one end lent to the core, the other pumped to and from the flow.
//
//   flow read  -> frame (family word + packet) -> one datagram on our end -> core's end
//   core's end -> datagrams on our end -> read source (a burst per event) -> unframe -> one flow write
//
// Both directions move several datagrams per system call where the system has the calls
// for it (the switch the core's batched datagram calls use), one by one elsewhere.
//
// The bridge owns both descriptors from configureSocketsWithError() until
// invalidateSocketsIfNeeded(). Invalidation first makes sure nothing of the bridge can
// still use a descriptor (writers are shut out, the read source is cancelled and its last
// handler has returned) and only then closes it, so a descriptor number that the system
// hands out again is never written to or read from by the bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_adapter_packet_flow.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_packet.hpp"
#include "platform/Dispatch/dispatch.hpp"
#include "platform/Foundation/ns_error.hpp"

namespace quor {

class VPNPacketFlowBridge : public std::enable_shared_from_this<VPNPacketFlowBridge>
{
  public:
    static constexpr int SOCKET_BUFFER_SIZE = 65536;
    // Each of the read source's receive slots takes the longest framed datagram.
    static constexpr std::size_t RECEIVE_BUFFER_SIZE = VPNPacket::MAX_DATAGRAM_SIZE;
    // What a descriptor field holds while it holds no descriptor.
    static constexpr int NO_SOCKET = -1;

    static std::shared_ptr<VPNPacketFlowBridge> make();
    virtual ~VPNPacketFlowBridge();

    VPNPacketFlowBridge(const VPNPacketFlowBridge&) = delete;
    VPNPacketFlowBridge& operator=(const VPNPacketFlowBridge&) = delete;

    // The flow is held weakly: the bridge never keeps the system's flow alive.
    std::shared_ptr<VPNAdapterPacketFlow> packetFlow() const;
    void setPacketFlow(const std::shared_ptr<VPNAdapterPacketFlow>& packetFlow);
    // The core's end; NO_SOCKET until configured and after invalidation.
    int vpnSocket() const { return vpnSocket_.load(); }
    // The bridge's own end; NO_SOCKET likewise.
    int packetFlowSocket() const { return packetFlowSocket_.load(); }
    platform::DispatchSourceReadPtr source() const;

    // A fresh socket pair and its read source (any earlier pair is invalidated first).
    bool configureSocketsWithError(platform::NSErrorPtr* error);
    // Receive and send buffers of SOCKET_BUFFER_SIZE bytes.
    bool configureOptionsForSocketError(int socket, platform::NSErrorPtr* error);
    // Stops the read source, waits for its last handler and closes both ends; again: nothing.
    void invalidateSocketsIfNeeded();
    // Keeps the flow being read, each read's packets framed into our end. A call while the
    // loop runs is ignored; without a flow the loop does not start (or ends).
    void startReading();

    // Writes each packet framed, one datagram each, to the descriptor; a packet that does
    // not fit (full socket buffer, over-long) is dropped and the ones after it still go.
    void writePacketsProtocolsToSocket(const std::vector<platform::NSData>& packets,
                                       const std::vector<std::uint32_t>& protocols,
                                       int socket);
    // Hands the packets to the flow; without a flow they are dropped.
    static void writePacketsToPacketFlow(const std::vector<VPNPacket>& packets,
                                         const std::shared_ptr<VPNAdapterPacketFlow>& packetFlow);

  protected:
    VPNPacketFlowBridge();

    // The system calls that can fail during set-up, so that a test can make them fail.
    virtual int makeSocketPair(int sockets[2]);
    virtual int setSocketOption(int socket, int option, int value);

  private:
    struct FlowSlot;
    struct SourceContext;

    void readNextFromFlow();
    void writeToPacketFlowSocket(const std::vector<platform::NSData>& packets, const std::vector<std::uint32_t>& protocols);

    std::shared_ptr<FlowSlot> flow_;
    std::atomic<int> vpnSocket_{NO_SOCKET};
    std::atomic<int> packetFlowSocket_{NO_SOCKET};

    // Writers to our end hold it shared; invalidation holds it exclusively while it takes
    // the descriptors away.
    mutable std::shared_mutex socketsMutex_;
    platform::DispatchSourceReadPtr source_;
    std::shared_ptr<SourceContext> sourceContext_;
    bool sourceActivated_ = false;

    std::atomic<bool> reading_{false};
};

using VPNPacketFlowBridgePtr = std::shared_ptr<VPNPacketFlowBridge>;

} // namespace quor
