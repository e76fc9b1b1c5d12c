// The socket pair between the packet flow and the core, and the two pumps over it.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_packet_flow_bridge.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_adapter_error.hpp"
#include "core/transport/udp_batch_io.hpp"

namespace quor {

namespace {

// Datagrams one read event takes from our end before it hands them to the flow.
constexpr std::size_t READ_TURN_LIMIT = 64;
// Datagrams one system call takes. A slot can hold the longest datagram, so their number
// is kept small; a burst longer than this takes a few calls.
constexpr std::size_t RECEIVE_SLOTS = 16;
static_assert(RECEIVE_SLOTS <= UdpBatchIO::MAX_BATCH);

// How long invalidation waits for a running read handler to return. Handlers only read a
// burst of datagrams and hand it to the flow, so this is a safety bound, not an expected wait; when
// it passes, the cancel handler still closes the descriptor once the handler is done.
constexpr std::chrono::seconds HANDLER_WAIT_LIMIT{5};

void fail(platform::NSErrorPtr* error, const char* description, std::optional<std::string> reason)
{
    if (!error)
        return;
    platform::NSDictionary userInfo;
    userInfo.emplace(platform::NSLocalizedDescriptionKey, platform::NSValue(description));
    if (reason)
        userInfo.emplace(platform::NSLocalizedFailureReasonErrorKey, platform::NSValue(std::move(*reason)));
    userInfo.emplace(VPNAdapterErrorFatalKey, platform::NSValue(true));
    *error = platform::NSError::make(VPNAdapterErrorDomain, VPNAdapterErrorSocketSetupFailed, std::move(userInfo));
}

// Framed datagrams for the socket, each gathered from its family word and the packet's
// own bytes, sent several per system call where the system has the call for it.
class FramedBatch
{
  public:
    static constexpr int LIMIT = UdpBatchIO::MAX_BATCH;

    void frame(int i, const platform::NSData& packet, std::uint32_t protocol) noexcept
    {
        VPNPacket::writeFamily(protocol, prefixes_[i].data());
        out_[i] = {packet.data(), packet.size()};
        out_[i].head = prefixes_[i].data();
        out_[i].head_size = VPNPacket::PREFIX_SIZE;
    }

    // Sends datagrams [from, from + n) in order: how many went before the first that did
    // not (a negative count when the first did not).
    int send(int socket, int from, int n) noexcept { return UdpBatchIO::send(socket, &out_[from], n); }

  private:
    std::array<UdpBatchIO::Outbound, LIMIT> out_;
    std::array<std::array<std::uint8_t, VPNPacket::PREFIX_SIZE>, LIMIT> prefixes_;
};

// Called on the connection queue while other threads may describe errors of their own:
// strerror's shared buffer is not safe there, the error category's message is.
std::string errnoText(int err)
{
    return std::system_category().message(err);
}

} // namespace

// The flow as the bridge and its read handlers see it: a weak reference that the adapter's
// queue sets while the handlers and completions read it.
struct VPNPacketFlowBridge::FlowSlot
{
    std::shared_ptr<VPNAdapterPacketFlow> lock() const
    {
        std::lock_guard guard(mutex);
        return flow.lock();
    }
    void set(const std::shared_ptr<VPNAdapterPacketFlow>& f)
    {
        std::lock_guard guard(mutex);
        flow = f;
    }

    mutable std::mutex mutex;
    std::weak_ptr<VPNAdapterPacketFlow> flow;

    // The read loop: its generation and whether one is waiting on a flow.
    std::mutex loopMutex;
    std::uint64_t loopGeneration = 0;
    std::weak_ptr<VPNAdapterPacketFlow> loopFlow;
    bool loopRunning = false;
};

// What one read source works with: its descriptor, which it alone closes (once), and its
// own receive slots. The handlers hold this, never the bridge, so the bridge can go away
// while a handler runs without the handler waiting for itself.
struct VPNPacketFlowBridge::SourceContext
{
    SourceContext(int socket, std::shared_ptr<FlowSlot> slot)
        // Left unwritten: only the pages that datagrams reach are ever backed by memory, so
        // each slot can take the longest datagram while a stream of small ones costs a
        // page or so per slot.
        : fd(socket), flow(std::move(slot)), slots(new std::uint8_t[RECEIVE_SLOTS * RECEIVE_BUFFER_SIZE])
    {
        for (std::size_t i = 0; i < RECEIVE_SLOTS; ++i)
        {
            inbound[i].data = slots.get() + i * RECEIVE_BUFFER_SIZE;
            inbound[i].capacity = RECEIVE_BUFFER_SIZE;
        }
        packets.reserve(READ_TURN_LIMIT);
        protocols.reserve(READ_TURN_LIMIT);
        spare.reserve(READ_TURN_LIMIT);
    }

    // Everything waiting on our end, up to READ_TURN_LIMIT datagrams, to the flow in one
    // write: one wake-up and one hand-over per burst rather than per packet, and the
    // datagrams taken several per system call. The turn reads until a read finds nothing,
    // so that the rest of a burst the core is still writing joins it instead of costing
    // another wake-up. What is left beyond the limit keeps the descriptor readable, so the
    // next event takes it. The packet arrays and the packets' storage are kept from one
    // event to the next so that a steady stream of packets allocates nothing here.
    void onReadable()
    {
        current = this;
        const auto f = flow->lock();
        packets.clear();
        protocols.clear();
        for (std::size_t taken = 0; taken < READ_TURN_LIMIT;)
        {
            const int want = static_cast<int>(std::min(RECEIVE_SLOTS, READ_TURN_LIMIT - taken));
            // A failed read ends the turn; the descriptor, still readable, brings the next.
            const int got = UdpBatchIO::receive(fd, inbound.data(), want);
            if (got <= 0)
                break;
            taken += static_cast<std::size_t>(got);
            if (f)
                for (int i = 0; i < got; ++i)
                    take(inbound[static_cast<std::size_t>(i)]);
        }
        if (f && !packets.empty())
        {
            try
            {
                f->writePacketsWithProtocols(packets, protocols);
            }
            catch (...)
            {
            }
        }
        // The storage goes back for the next event.
        for (auto& p : packets)
            spare.push_back(std::move(p));
        packets.clear();
        current = nullptr;
    }

    // One received datagram to the packets for the flow. Datagrams without a whole prefix
    // and datagrams longer than a slot (which arrive cut short) are dropped.
    void take(const UdpBatchIO::Inbound& datagram) noexcept
    {
        if (datagram.size < VPNPacket::PREFIX_SIZE || datagram.size > datagram.capacity)
            return;
        // The data path never lets an exception out: a packet that cannot be copied for
        // the flow is dropped.
        try
        {
            if (spare.empty())
                spare.emplace_back();
            packets.push_back(std::move(spare.back()));
            spare.pop_back();
            packets.back().assign(datagram.data + VPNPacket::PREFIX_SIZE, datagram.data + datagram.size);
            protocols.push_back(VPNPacket::readFamily(datagram.data));
        }
        catch (...)
        {
            if (packets.size() > protocols.size())
                packets.pop_back();
        }
    }

    // Runs once, after the last event handler has returned.
    void onCancelled()
    {
        closeOnce();
        std::lock_guard guard(mutex);
        finished = true;
        cv.notify_all();
    }

    void closeOnce()
    {
        if (!closed.exchange(true))
            ::close(fd);
    }

    bool waitFinished()
    {
        std::unique_lock guard(mutex);
        return cv.wait_for(guard, HANDLER_WAIT_LIMIT, [this] { return finished; });
    }

    const int fd;
    std::atomic<bool> closed{false};
    std::shared_ptr<FlowSlot> flow;
    std::unique_ptr<std::uint8_t[]> slots;
    std::array<UdpBatchIO::Inbound, RECEIVE_SLOTS> inbound{};
    std::vector<platform::NSData> packets;
    std::vector<std::uint32_t> protocols;
    std::vector<platform::NSData> spare;

    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;

    // The source whose event handler runs on this thread, if any.
    static thread_local SourceContext* current;
};

thread_local VPNPacketFlowBridge::SourceContext* VPNPacketFlowBridge::SourceContext::current = nullptr;

std::shared_ptr<VPNPacketFlowBridge> VPNPacketFlowBridge::make()
{
    return std::shared_ptr<VPNPacketFlowBridge>(new VPNPacketFlowBridge());
}

VPNPacketFlowBridge::VPNPacketFlowBridge() : flow_(std::make_shared<FlowSlot>()) {}

VPNPacketFlowBridge::~VPNPacketFlowBridge()
{
    invalidateSocketsIfNeeded();
}

std::shared_ptr<VPNAdapterPacketFlow> VPNPacketFlowBridge::packetFlow() const
{
    return flow_->lock();
}

void VPNPacketFlowBridge::setPacketFlow(const std::shared_ptr<VPNAdapterPacketFlow>& packetFlow)
{
    flow_->set(packetFlow);
}

platform::DispatchSourceReadPtr VPNPacketFlowBridge::source() const
{
    std::shared_lock guard(socketsMutex_);
    return source_;
}

// --- set-up and teardown

bool VPNPacketFlowBridge::configureSocketsWithError(platform::NSErrorPtr* error)
{
    // A pair left from an earlier tunnel is ours to close before we make the next.
    invalidateSocketsIfNeeded();

    int sockets[2] = {NO_SOCKET, NO_SOCKET};
    if (makeSocketPair(sockets) != 0)
    {
        fail(error, "Failed to create a pair of connected sockets.", errnoText(errno));
        return false;
    }
    auto context = std::make_shared<SourceContext>(sockets[0], flow_);

    const int flags = ::fcntl(sockets[0], F_GETFL);
    const bool nonBlocking = flags >= 0 && ::fcntl(sockets[0], F_SETFL, flags | O_NONBLOCK) == 0;
    auto source = platform::DispatchSourceRead::make(sockets[0]);
    if (source)
    {
        source->setEventHandler([context] { context->onReadable(); });
        source->setCancelHandler([context] { context->onCancelled(); });
    }
    {
        // From here on the pair is ours whatever happens next: a failed configuration leaves
        // it to the next invalidation.
        std::unique_lock guard(socketsMutex_);
        packetFlowSocket_.store(sockets[0]);
        vpnSocket_.store(sockets[1]);
        sourceContext_ = context;
        source_ = source;
        sourceActivated_ = false;
    }
    if (!nonBlocking || !source)
    {
        fail(error, "Failed to create core foundation sockets from native sockets.", std::nullopt);
        return false;
    }
    if (!configureOptionsForSocketError(sockets[0], error) || !configureOptionsForSocketError(sockets[1], error))
        return false;

    {
        std::unique_lock guard(socketsMutex_);
        sourceActivated_ = true;
    }
    source->activate();
    return true;
}

bool VPNPacketFlowBridge::configureOptionsForSocketError(int socket, platform::NSErrorPtr* error)
{
    if (setSocketOption(socket, SO_RCVBUF, SOCKET_BUFFER_SIZE) != 0)
    {
        fail(error, "Failed to setup buffer size for input.", errnoText(errno));
        return false;
    }
    if (setSocketOption(socket, SO_SNDBUF, SOCKET_BUFFER_SIZE) != 0)
    {
        fail(error, "Failed to setup buffer size for output.", errnoText(errno));
        return false;
    }
    return true;
}

void VPNPacketFlowBridge::invalidateSocketsIfNeeded()
{
    std::shared_ptr<SourceContext> context;
    platform::DispatchSourceReadPtr source;
    bool activated = false;
    {
        // Once this section ends no writer can pick up either descriptor any more, and
        // writers that had one are done with it.
        std::unique_lock guard(socketsMutex_);
        const int core = vpnSocket_.exchange(NO_SOCKET);
        if (core != NO_SOCKET)
            ::close(core);
        packetFlowSocket_.store(NO_SOCKET);
        context = std::move(sourceContext_);
        source = std::move(source_);
        activated = sourceActivated_;
        sourceActivated_ = false;
    }
    if (!context)
        return;
    if (source)
        source->cancel();
    if (!source || !activated)
    {
        // Nothing ever watched our end: it can be closed at once.
        context->closeOnce();
        return;
    }
    // The cancel handler closes our end after the last event handler has returned. Wait for
    // it, unless this is that handler's own thread (it closes once we return).
    if (SourceContext::current != context.get())
        context->waitFinished();
}

// --- flow to socket

void VPNPacketFlowBridge::startReading()
{
    const auto flow = flow_->lock();
    if (!flow)
        return;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(flow_->loopMutex);
        // A loop already reading this flow keeps going by itself; a flow can only have one
        // read pending. A loop still waiting on a flow that was since replaced is left to
        // end, and a new one reads the current flow.
        if (flow_->loopRunning && flow_->loopFlow.lock() == flow)
            return;
        generation = ++flow_->loopGeneration;
        flow_->loopFlow = flow;
        flow_->loopRunning = true;
    }
    std::weak_ptr<VPNPacketFlowBridge> weak = weak_from_this();
    flow->readPacketsWithCompletionHandler(
        [weak, generation](std::vector<platform::NSData> packets, std::vector<std::uint32_t> protocols) {
            const auto self = weak.lock();
            if (!self)
                return;
            self->writeToPacketFlowSocket(packets, protocols);
            {
                std::lock_guard guard(self->flow_->loopMutex);
                if (generation != self->flow_->loopGeneration)
                    return; // a newer loop reads the current flow
                self->flow_->loopRunning = false;
            }
            self->startReading();
        });
}

void VPNPacketFlowBridge::writeToPacketFlowSocket(const std::vector<platform::NSData>& packets,
                                                  const std::vector<std::uint32_t>& protocols)
{
    std::shared_lock guard(socketsMutex_);
    const int socket = packetFlowSocket_.load();
    if (socket == NO_SOCKET)
        return; // invalidated: the packets are dropped
    writePacketsProtocolsToSocket(packets, protocols, socket);
}

void VPNPacketFlowBridge::writePacketsProtocolsToSocket(const std::vector<platform::NSData>& packets,
                                                        const std::vector<std::uint32_t>& protocols,
                                                        int socket)
{
    const std::size_t count = std::min(packets.size(), protocols.size());
    FramedBatch batch;
    std::size_t next = 0;
    while (next < count)
    {
        // A turn's datagrams each gather their prefix and the packet straight from where
        // they are; over-long packets are left out.
        int framed = 0;
        for (; next < count && framed < FramedBatch::LIMIT; ++next)
            if (packets[next].size() <= VPNPacket::MAX_DATAGRAM_SIZE - VPNPacket::PREFIX_SIZE)
                batch.frame(framed++, packets[next], protocols[next]);
        // The flow's thread never waits for the core: a datagram that finds the socket
        // buffer full is lost, as on a real interface, and the ones after it still go.
        for (int from = 0; from < framed;)
        {
            from += std::max(batch.send(socket, from, framed - from), 0);
            if (from < framed)
                ++from; // the one that did not fit
        }
    }
}

// --- socket to flow

void VPNPacketFlowBridge::writePacketsToPacketFlow(const std::vector<VPNPacket>& packets,
                                                   const std::shared_ptr<VPNAdapterPacketFlow>& packetFlow)
{
    if (!packetFlow)
        return;
    std::vector<platform::NSData> data;
    std::vector<std::uint32_t> protocols;
    data.reserve(packets.size());
    protocols.reserve(packets.size());
    for (const VPNPacket& packet : packets)
    {
        data.push_back(packet.packetFlowData());
        protocols.push_back(packet.protocolFamily());
    }
    packetFlow->writePacketsWithProtocols(data, protocols);
}

// --- system calls

int VPNPacketFlowBridge::makeSocketPair(int sockets[2])
{
    return ::socketpair(AF_UNIX, SOCK_DGRAM, 0, sockets);
}

int VPNPacketFlowBridge::setSocketOption(int socket, int option, int value)
{
    const std::int32_t v = value;
    return ::setsockopt(socket, SOL_SOCKET, option, &v, sizeof(v));
}

} // namespace quor
