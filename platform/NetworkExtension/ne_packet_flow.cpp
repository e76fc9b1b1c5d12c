// The packet flow: injected packets wait until a read takes them all; reads complete on
// the flow's own serial queue in the order they were satisfied; writes go to the sink or
// the write log.

#include "platform/NetworkExtension/ne_packet_flow.hpp"

#include <algorithm>
#include <deque>

namespace platform {

struct NEPacketTunnelFlow::Impl
{
    mutable std::mutex mutex;
    std::vector<NSData> packets;
    std::vector<std::uint32_t> protocols;
    // A read asked for while another waits is kept behind it rather than lost.
    std::deque<ReadCompletion> reads;
    std::size_t read_count = 0;
    // Shared, so that a write takes a reference to it rather than a copy of the callable.
    std::shared_ptr<const WriteSink> sink;
    std::vector<Written> written;
    bool writes_fail = false;
    // Declared last so that it goes first: completions still queued run (and its thread
    // is joined) while the rest of the flow is intact.
    DispatchQueuePtr queue = DispatchQueue::make("NEPacketTunnelFlow");

    // Call with the mutex held: hands everything waiting to the oldest pending read.
    void complete_read()
    {
        if (reads.empty() || packets.empty())
            return;
        ReadCompletion completion = std::move(reads.front());
        reads.pop_front();
        std::vector<NSData> p = std::move(packets);
        std::vector<std::uint32_t> f = std::move(protocols);
        packets.clear();
        protocols.clear();
        // Posted under the lock so completions are queued in the order reads were met.
        queue->async([completion = std::move(completion), p = std::move(p), f = std::move(f)]() mutable {
            completion(std::move(p), std::move(f));
        });
    }
};

NEPacketTunnelFlow::NEPacketTunnelFlow() : impl_(std::make_unique<Impl>())
{
}

NEPacketTunnelFlow::~NEPacketTunnelFlow() = default;

std::shared_ptr<NEPacketTunnelFlow> NEPacketTunnelFlow::make()
{
    return std::shared_ptr<NEPacketTunnelFlow>(new NEPacketTunnelFlow());
}

void NEPacketTunnelFlow::readPacketsWithCompletionHandler(ReadCompletion completion)
{
    std::lock_guard lock(impl_->mutex);
    ++impl_->read_count;
    if (!completion)
        return; // nobody to hand packets to: they stay for the next read
    impl_->reads.push_back(std::move(completion));
    impl_->complete_read();
}

bool NEPacketTunnelFlow::writePackets(const std::vector<NSData>& packets, const std::vector<std::uint32_t>& protocols)
{
    std::shared_ptr<const WriteSink> sink;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->writes_fail || packets.size() != protocols.size())
            return false;
        if (!impl_->sink)
        {
            for (std::size_t i = 0; i < packets.size(); ++i)
                impl_->written.push_back(Written{packets[i], protocols[i]});
            return true;
        }
        sink = impl_->sink;
    }
    // Outside the lock: a sink may well write or inject into this flow again.
    (*sink)(packets, protocols);
    return true;
}

void NEPacketTunnelFlow::inject(std::vector<NSData> packets, std::vector<std::uint32_t> protocols)
{
    // Each packet needs its family; any packet without one is not injected.
    const std::size_t n = std::min(packets.size(), protocols.size());
    std::lock_guard lock(impl_->mutex);
    for (std::size_t i = 0; i < n; ++i)
    {
        impl_->packets.push_back(std::move(packets[i]));
        impl_->protocols.push_back(protocols[i]);
    }
    impl_->complete_read();
}

void NEPacketTunnelFlow::setWriteSink(WriteSink sink)
{
    auto shared = sink ? std::make_shared<const WriteSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(impl_->mutex);
    impl_->sink = std::move(shared);
}

std::vector<NEPacketTunnelFlow::Written> NEPacketTunnelFlow::written() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->written;
}

std::size_t NEPacketTunnelFlow::readCount() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->read_count;
}

void NEPacketTunnelFlow::setWritesFail(bool fail)
{
    std::lock_guard lock(impl_->mutex);
    impl_->writes_fail = fail;
}

} // namespace platform
