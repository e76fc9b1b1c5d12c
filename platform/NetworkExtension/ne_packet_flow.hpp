// Our stand-in for the packet flow the platform gives a packet-tunnel provider: the
// system side of the virtual interface. Reads complete (on the flow's own queue) with the
// packets the system has for the tunnel, each with its protocol family; writes hand
// packets from the tunnel to the system. Tests and the stand-in host steer the system
// side: inject() makes packets available to a pending or later read, and a write sink
// (or the written() log) receives what the tunnel wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Dispatch/dispatch.hpp"
#include "platform/Foundation/ns_value.hpp"

namespace platform {

class NEPacketTunnelFlow : public std::enable_shared_from_this<NEPacketTunnelFlow>
{
  public:
    using ReadCompletion = std::function<void(std::vector<NSData> packets, std::vector<std::uint32_t> protocols)>;
    using WriteSink = std::function<void(const std::vector<NSData>& packets, const std::vector<std::uint32_t>& protocols)>;

    static std::shared_ptr<NEPacketTunnelFlow> make();
    virtual ~NEPacketTunnelFlow();

    // --- the platform's interface
    // At most one read is pending at a time; it completes once, with every packet that
    // was injected and not yet read (at least one), on the flow's queue.
    void readPacketsWithCompletionHandler(ReadCompletion completion);
    bool writePackets(const std::vector<NSData>& packets, const std::vector<std::uint32_t>& protocols);

    // --- the system side, for tests and the host
    void inject(std::vector<NSData> packets, std::vector<std::uint32_t> protocols);
    // Replaces the write log: every write goes to the sink (on the writer's thread).
    void setWriteSink(WriteSink sink);
    struct Written
    {
        NSData packet;
        std::uint32_t protocol;
    };
    // What was written so far when no sink is set.
    std::vector<Written> written() const;
    // Number of reads asked for so far (a test sees the flow being read again).
    std::size_t readCount() const;
    // Makes the following writes answer false (and drop the packets).
    void setWritesFail(bool fail);

  protected:
    NEPacketTunnelFlow();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

using NEPacketTunnelFlowPtr = std::shared_ptr<NEPacketTunnelFlow>;

} // namespace platform
