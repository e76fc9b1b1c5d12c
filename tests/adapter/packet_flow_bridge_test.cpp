// The packet flow bridge: packets from the flow become framed datagrams on the core's end
// and back, set-up failures come out as socket set-up errors, and the descriptors the
// bridge owns are never used after it has let them go.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_packet_flow_bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_adapter_error.hpp"

using namespace quor;
using platform::NSData;
using namespace std::chrono_literals;

namespace {

constexpr auto WAIT = 2s; // upper bound of every wait; passing tests never reach it

// A packet flow steered by the test: reads wait until the test delivers packets (on the
// test's thread), writes are recorded and may be held up.
class FakeFlow : public VPNAdapterPacketFlow
{
  public:
    void readPacketsWithCompletionHandler(ReadCompletion completion) override
    {
        std::lock_guard lock(mutex_);
        pending_ = std::move(completion);
        ++reads_;
        cv_.notify_all();
    }

    bool writePacketsWithProtocols(const std::vector<NSData>& packets, const std::vector<std::uint32_t>& protocols) override
    {
        if (holdWrites_)
        {
            std::unique_lock lock(mutex_);
            writeHeld_ = true;
            cv_.notify_all();
            cv_.wait_for(lock, WAIT, [&] { return !holdWrites_; });
        }
        std::lock_guard lock(mutex_);
        batches_.push_back(packets.size());
        for (std::size_t i = 0; i < packets.size(); ++i)
            written_.push_back({packets[i], protocols.at(i)});
        cv_.notify_all();
        return true;
    }

    // Completes the pending read with these packets; false when no read is pending.
    bool deliver(std::vector<NSData> packets, std::vector<std::uint32_t> protocols)
    {
        ReadCompletion completion;
        {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, WAIT, [&] { return static_cast<bool>(pending_); }))
                return false;
            completion = std::move(pending_);
            pending_ = nullptr;
        }
        completion(std::move(packets), std::move(protocols));
        return true;
    }

    bool hasPendingRead()
    {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(pending_);
    }
    int reads()
    {
        std::lock_guard lock(mutex_);
        return reads_;
    }

    struct Written
    {
        NSData packet;
        std::uint32_t protocol;
    };
    std::vector<Written> waitWritten(std::size_t n)
    {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, WAIT, [&] { return written_.size() >= n; });
        return written_;
    }
    // The number of packets in each write, in order.
    std::vector<std::size_t> batches()
    {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    std::size_t writtenCount()
    {
        std::lock_guard lock(mutex_);
        return written_.size();
    }

    void holdWrites()
    {
        holdWrites_ = true;
    }
    bool waitWriteHeld()
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, WAIT, [&] { return writeHeld_; });
    }
    void releaseWrites()
    {
        std::lock_guard lock(mutex_);
        holdWrites_ = false;
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    ReadCompletion pending_;
    int reads_ = 0;
    std::vector<Written> written_;
    std::vector<std::size_t> batches_;
    std::atomic<bool> holdWrites_{false};
    bool writeHeld_ = false;
};

// A bridge whose set-up system calls the test can make fail.
class SteeredBridge : public VPNPacketFlowBridge
{
  public:
    static std::shared_ptr<SteeredBridge> make() { return std::shared_ptr<SteeredBridge>(new SteeredBridge()); }

    bool failPair = false;
    int failOption = 0;         // SO_RCVBUF or SO_SNDBUF; 0: none
    bool failOnCoreEnd = false; // which end the option fails on

  protected:
    int makeSocketPair(int sockets[2]) override
    {
        if (failPair)
        {
            errno = EMFILE;
            return -1;
        }
        return VPNPacketFlowBridge::makeSocketPair(sockets);
    }
    int setSocketOption(int socket, int option, int value) override
    {
        const int end = failOnCoreEnd ? vpnSocket() : packetFlowSocket();
        if (option == failOption && socket == end)
        {
            errno = ENOBUFS;
            return -1;
        }
        return VPNPacketFlowBridge::setSocketOption(socket, option, value);
    }
};

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

std::optional<NSData> receive(int fd, int timeoutMs = 1000)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
        return std::nullopt;
    NSData buf(VPNPacket::MAX_DATAGRAM_SIZE);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0)
        return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

void send(int fd, const NSData& datagram)
{
    ASSERT_EQ(::send(fd, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
}

struct BridgeFixture : ::testing::Test
{
    void SetUp() override
    {
        bridge->setPacketFlow(flow);
        platform::NSErrorPtr error;
        ASSERT_TRUE(bridge->configureSocketsWithError(&error));
        EXPECT_EQ(error, nullptr);
    }

    std::shared_ptr<FakeFlow> flow = std::make_shared<FakeFlow>();
    VPNPacketFlowBridgePtr bridge = VPNPacketFlowBridge::make();
};

} // namespace

TEST_F(BridgeFixture, ConfiguredPairIsConnectedWithOnlyTheBridgesEndNonBlocking)
{
    const int ours = bridge->packetFlowSocket();
    const int core = bridge->vpnSocket();
    ASSERT_GE(ours, 0);
    ASSERT_GE(core, 0);
    EXPECT_NE(ours, core);
    EXPECT_NE(bridge->source(), nullptr);
    EXPECT_TRUE(::fcntl(ours, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(::fcntl(core, F_GETFL) & O_NONBLOCK);
    for (const int fd : {ours, core})
        for (const int option : {SO_RCVBUF, SO_SNDBUF})
        {
            int value = 0;
            socklen_t len = sizeof(value);
            ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, option, &value, &len), 0);
            EXPECT_GE(value, VPNPacketFlowBridge::SOCKET_BUFFER_SIZE);
        }
}

TEST_F(BridgeFixture, PacketsOfOneFlowReadBecomeFramedDatagramsInOrderAndTheFlowIsReadAgain)
{
    bridge->startReading();
    ASSERT_TRUE(flow->deliver({{0x45, 1}, {0x60, 2, 2}, {}}, {2, 30, 2}));
    EXPECT_EQ(receive(bridge->vpnSocket()), (NSData{0, 0, 0, 2, 0x45, 1}));
    EXPECT_EQ(receive(bridge->vpnSocket()), (NSData{0, 0, 0, 30, 0x60, 2, 2}));
    EXPECT_EQ(receive(bridge->vpnSocket()), (NSData{0, 0, 0, 2}));
    EXPECT_TRUE(flow->hasPendingRead());
    EXPECT_EQ(flow->reads(), 2);
}

TEST_F(BridgeFixture, DatagramsFromTheCoreReachTheFlowWithTheirFamilyAndShortOnesAreDropped)
{
    const int core = bridge->vpnSocket();
    send(core, {0, 0, 0});                  // no whole prefix: dropped
    send(core, {0, 0, 0, 0x1E, 0x60, 9});   // IPv6
    send(core, {0, 0, 0, 2});               // empty IPv4 packet
    send(core, {0, 0, 0, 2, 0x45, 0, 0, 1}); // IPv4
    const auto written = flow->waitWritten(3);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].protocol, 30u);
    EXPECT_EQ(written[0].packet, (NSData{0x60, 9}));
    EXPECT_EQ(written[1].protocol, 2u);
    EXPECT_TRUE(written[1].packet.empty());
    EXPECT_EQ(written[2].packet, (NSData{0x45, 0, 0, 1}));
}

// What waits on our end when the read source looks goes to the flow in one write, a
// bounded number at a time, every packet in order.
TEST_F(BridgeFixture, WaitingDatagramsReachTheFlowAsOneWritePerBoundedBurst)
{
    const int core = bridge->vpnSocket();
    flow->holdWrites();
    send(core, {0, 0, 0, 2, 0});
    ASSERT_TRUE(flow->waitWriteHeld()) << "the first datagram's write is under way";
    constexpr std::size_t more = 68;
    for (std::size_t i = 1; i <= more; ++i)
        send(core, {0, 0, 0, 2, static_cast<std::uint8_t>(i)});
    flow->releaseWrites();
    const auto written = flow->waitWritten(1 + more);
    ASSERT_EQ(written.size(), 1 + more);
    for (std::size_t i = 0; i < written.size(); ++i)
        EXPECT_EQ(written[i].packet, (NSData{static_cast<std::uint8_t>(i)})) << i;
    EXPECT_EQ(flow->batches(), (std::vector<std::size_t>{1, 64, more - 64}));
}

TEST_F(BridgeFixture, SecondStartWhileTheLoopRunsIsIgnored)
{
    bridge->startReading();
    bridge->startReading();
    EXPECT_EQ(flow->reads(), 1);
    ASSERT_TRUE(flow->deliver({{1}}, {2}));
    bridge->startReading();
    EXPECT_EQ(flow->reads(), 2);
}

TEST_F(BridgeFixture, ReadingFollowsAFlowThatWasReplacedWhileAReadWasPending)
{
    bridge->startReading();
    auto second = std::make_shared<FakeFlow>();
    bridge->setPacketFlow(second);
    bridge->startReading();
    ASSERT_TRUE(second->deliver({{0x45}}, {2}));
    EXPECT_EQ(receive(bridge->vpnSocket()), (NSData{0, 0, 0, 2, 0x45}));
    // The old flow's late answer still carries real packets; it starts no second loop.
    ASSERT_TRUE(flow->deliver({{0x46}}, {2}));
    EXPECT_EQ(receive(bridge->vpnSocket()), (NSData{0, 0, 0, 2, 0x46}));
    EXPECT_EQ(flow->reads(), 1);
    EXPECT_EQ(second->reads(), 2);
}

TEST(PacketFlowBridge, WithoutAFlowNothingIsReadAndDatagramsAreConsumedAndDropped)
{
    auto bridge = VPNPacketFlowBridge::make();
    ASSERT_TRUE(bridge->configureSocketsWithError(nullptr));
    bridge->startReading();
    for (int i = 0; i < 20; ++i) // more than the socket's queue holds
        send(bridge->vpnSocket(), {0, 0, 0, 2, 1});
    // The read side keeps draining our end although nobody takes the packets.
    int queued = 1;
    for (int i = 0; i < 1000 && queued > 0; ++i)
    {
        ASSERT_EQ(::ioctl(bridge->packetFlowSocket(), FIONREAD, &queued), 0);
        if (queued > 0)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(queued, 0);

    // A flow set later gets what comes next, and is read from the next start on.
    auto flow = std::make_shared<FakeFlow>();
    bridge->setPacketFlow(flow);
    send(bridge->vpnSocket(), {0, 0, 0, 2, 2});
    const auto written = flow->waitWritten(1);
    ASSERT_GE(written.size(), 1u);
    EXPECT_EQ(written.back().packet, (NSData{2}));
    EXPECT_EQ(flow->reads(), 0);
    bridge->startReading();
    EXPECT_EQ(flow->reads(), 1);
}

TEST(PacketFlowBridge, CompletionAfterTheBridgeIsGoneEndsTheLoop)
{
    auto flow = std::make_shared<FakeFlow>();
    auto bridge = VPNPacketFlowBridge::make();
    bridge->setPacketFlow(flow);
    ASSERT_TRUE(bridge->configureSocketsWithError(nullptr));
    const int ours = bridge->packetFlowSocket();
    const int core = bridge->vpnSocket();
    bridge->startReading();
    bridge.reset();
    // Destruction closed both ends.
    EXPECT_FALSE(isOpen(ours));
    EXPECT_FALSE(isOpen(core));
    ASSERT_TRUE(flow->deliver({{1}}, {2}));
    EXPECT_EQ(flow->reads(), 1);
}

TEST(PacketFlowBridge, PacketsHandedToTheFlowKeepTheirOrderAndNoFlowDropsThem)
{
    auto flow = std::make_shared<FakeFlow>();
    VPNPacketFlowBridge::writePacketsToPacketFlow(
        {VPNPacket({1}, 2), VPNPacket({2, 2}, 30), VPNPacket({}, 2)}, flow);
    const auto written = flow->waitWritten(3);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[1].packet, (NSData{2, 2}));
    EXPECT_EQ(written[1].protocol, 30u);
    VPNPacketFlowBridge::writePacketsToPacketFlow({VPNPacket({1}, 2)}, nullptr);
}

TEST_F(BridgeFixture, OverlongPacketIsDroppedAndTheNextStillGoes)
{
    const NSData huge(VPNPacket::MAX_DATAGRAM_SIZE - VPNPacket::PREFIX_SIZE + 1, 0x45);
    bridge->writePacketsProtocolsToSocket({huge, {0x45, 7}}, {2, 2}, bridge->packetFlowSocket());
    EXPECT_EQ(receive(bridge->vpnSocket()), (NSData{0, 0, 0, 2, 0x45, 7}));
}

TEST_F(BridgeFixture, PacketsWithoutAProtocolAreDropped)
{
    bridge->writePacketsProtocolsToSocket({{1}, {2}}, {2}, bridge->packetFlowSocket());
    EXPECT_EQ(receive(bridge->vpnSocket()), (NSData{0, 0, 0, 2, 1}));
    EXPECT_EQ(receive(bridge->vpnSocket(), 5), std::nullopt);
}

// A datagram the socket refuses in the middle of a flow read is lost alone: the packets
// around it still go, in order, each as its own datagram.
TEST_F(BridgeFixture, PacketTheSocketRefusesIsDroppedAndTheRestOfTheReadStillGoes)
{
    int sendBuffer = 0;
    socklen_t len = sizeof(sendBuffer);
    ASSERT_EQ(::getsockopt(bridge->packetFlowSocket(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &len), 0);
    // Within the framing's limit, but more than the socket takes in one datagram.
    const NSData tooBigForTheSocket(static_cast<std::size_t>(sendBuffer) + 1, 0x45);
    ASSERT_LE(tooBigForTheSocket.size(), VPNPacket::MAX_DATAGRAM_SIZE - VPNPacket::PREFIX_SIZE);
    bridge->writePacketsProtocolsToSocket({{1}, tooBigForTheSocket, {2}, tooBigForTheSocket, {3}}, {2, 2, 30, 2, 2},
                                          bridge->packetFlowSocket());
    EXPECT_EQ(receive(bridge->vpnSocket()), (NSData{0, 0, 0, 2, 1}));
    EXPECT_EQ(receive(bridge->vpnSocket()), (NSData{0, 0, 0, 30, 2}));
    EXPECT_EQ(receive(bridge->vpnSocket()), (NSData{0, 0, 0, 2, 3}));
    EXPECT_EQ(receive(bridge->vpnSocket(), 5), std::nullopt);
}

// The flow's thread never waits for the core: what does not fit in the socket's buffer is
// dropped, what fits arrives whole and in order, and once the core has read, packets go
// again.
TEST_F(BridgeFixture, FlowReadLargerThanTheSocketBufferKeepsAnInOrderPrefixAndNeverBlocks)
{
    constexpr std::size_t count = 100; // far more than the buffer holds
    std::vector<NSData> packets;
    for (std::size_t i = 0; i < count; ++i)
        packets.push_back(NSData(8000, static_cast<std::uint8_t>(i)));
    bridge->writePacketsProtocolsToSocket(packets, std::vector<std::uint32_t>(count, 2), bridge->packetFlowSocket());

    std::size_t arrived = 0;
    while (const auto datagram = receive(bridge->vpnSocket(), 5))
    {
        ASSERT_EQ(datagram->size(), VPNPacket::PREFIX_SIZE + 8000);
        EXPECT_EQ(datagram->back(), static_cast<std::uint8_t>(arrived)) << "datagram " << arrived;
        ++arrived;
    }
    EXPECT_GT(arrived, 0u);
    EXPECT_LT(arrived, count);

    bridge->writePacketsProtocolsToSocket({{9}}, {2}, bridge->packetFlowSocket());
    EXPECT_EQ(receive(bridge->vpnSocket()), (NSData{0, 0, 0, 2, 9}));
}

// Several long datagrams waiting together each reach the flow whole, between short ones.
TEST_F(BridgeFixture, LongDatagramsReadTogetherReachTheFlowWhole)
{
    const int core = bridge->vpnSocket();
    flow->holdWrites();
    send(core, {0, 0, 0, 2, 0});
    ASSERT_TRUE(flow->waitWriteHeld());
    std::vector<NSData> sent;
    for (std::uint8_t i = 1; i <= 6; ++i)
    {
        const std::size_t size = i % 2 ? 20000 + i : 1;
        NSData datagram(VPNPacket::PREFIX_SIZE + size, i);
        VPNPacket::writeFamily(2, datagram.data());
        send(core, datagram);
        sent.push_back(NSData(size, i));
    }
    flow->releaseWrites();
    const auto written = flow->waitWritten(1 + sent.size());
    ASSERT_EQ(written.size(), 1 + sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(written[1 + i].packet, sent[i]) << i;
}

// --- ownership of the descriptors

TEST_F(BridgeFixture, InvalidationClosesBothEndsOnceAndLeavesReusedNumbersAlone)
{
    const int ours = bridge->packetFlowSocket();
    const int core = bridge->vpnSocket();
    bridge->startReading();
    bridge->invalidateSocketsIfNeeded();
    EXPECT_EQ(bridge->packetFlowSocket(), VPNPacketFlowBridge::NO_SOCKET);
    EXPECT_EQ(bridge->vpnSocket(), VPNPacketFlowBridge::NO_SOCKET);
    EXPECT_EQ(bridge->source(), nullptr);
    // Closed by the time invalidation returns, so the system may hand the numbers out again.
    EXPECT_FALSE(isOpen(ours));
    EXPECT_FALSE(isOpen(core));

    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, other), 0);
    // Packets that still come from the flow go nowhere, least of all into the new pair.
    ASSERT_TRUE(flow->deliver({{0x45, 1}}, {2}));
    for (const int fd : other)
        EXPECT_EQ(receive(fd, 5), std::nullopt);
    bridge->invalidateSocketsIfNeeded();
    EXPECT_TRUE(isOpen(other[0]));
    EXPECT_TRUE(isOpen(other[1]));
    ::close(other[0]);
    ::close(other[1]);
}

TEST_F(BridgeFixture, InvalidationWaitsForARunningReadHandlerBeforeClosing)
{
    const int ours = bridge->packetFlowSocket();
    flow->holdWrites();
    send(bridge->vpnSocket(), {0, 0, 0, 2, 1});
    ASSERT_TRUE(flow->waitWriteHeld()); // the handler is inside the flow's write now

    auto done = std::async(std::launch::async, [&] { bridge->invalidateSocketsIfNeeded(); });
    EXPECT_EQ(done.wait_for(5ms), std::future_status::timeout);
    EXPECT_TRUE(isOpen(ours)); // the handler may still read from it
    flow->releaseWrites();
    ASSERT_EQ(done.wait_for(WAIT), std::future_status::ready);
    EXPECT_FALSE(isOpen(ours));
    EXPECT_EQ(flow->waitWritten(1).size(), 1u);
}

TEST_F(BridgeFixture, ReconfiguringWhilePacketsFlowNeverWritesIntoAReusedDescriptor)
{
    // The flow keeps delivering from another thread while the pair is replaced again and
    // again; right after each invalidation a foreign pair takes the freed numbers and must
    // never see a datagram.
    bridge->startReading();
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        while (!stop.load())
            if (!flow->deliver({{0x45, 0, 0, 1}}, {2}))
                break;
    });
    int intruded = 0;
    for (int round = 0; round < 100; ++round)
    {
        bridge->invalidateSocketsIfNeeded();
        int foreign[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, foreign), 0);
        ::fcntl(foreign[0], F_SETFL, O_NONBLOCK);
        ::fcntl(foreign[1], F_SETFL, O_NONBLOCK);
        std::this_thread::yield();
        for (const int fd : foreign)
        {
            std::uint8_t b[64];
            while (::recv(fd, b, sizeof(b), MSG_DONTWAIT) > 0)
                ++intruded;
        }
        ::close(foreign[0]);
        ::close(foreign[1]);
        ASSERT_TRUE(bridge->configureSocketsWithError(nullptr));
    }
    stop = true;
    feeder.join();
    EXPECT_EQ(intruded, 0);
}

// --- set-up failures

TEST(PacketFlowBridgeSetup, EachFailureIsASocketSetupErrorAndLeavesNothingOpen)
{
    struct Case
    {
        const char* what;
        bool failPair;
        int failOption;
        bool failOnCoreEnd;
        bool failSource;
        const char* description;
        bool hasReason;
    };
    const Case cases[] = {
        {"pair", true, 0, false, false, "Failed to create a pair of connected sockets.", true},
        {"source", false, 0, false, true, "Failed to create core foundation sockets from native sockets.", false},
        {"rcvbuf ours", false, SO_RCVBUF, false, false, "Failed to setup buffer size for input.", true},
        {"sndbuf ours", false, SO_SNDBUF, false, false, "Failed to setup buffer size for output.", true},
        {"rcvbuf core", false, SO_RCVBUF, true, false, "Failed to setup buffer size for input.", true},
        {"sndbuf core", false, SO_SNDBUF, true, false, "Failed to setup buffer size for output.", true},
    };
    for (const Case& c : cases)
    {
        auto bridge = SteeredBridge::make();
        bridge->failPair = c.failPair;
        bridge->failOption = c.failOption;
        bridge->failOnCoreEnd = c.failOnCoreEnd;
        if (c.failSource)
            platform::DispatchSourceRead::failNextMake();
        platform::NSErrorPtr error;
        EXPECT_FALSE(bridge->configureSocketsWithError(&error)) << c.what;
        ASSERT_NE(error, nullptr) << c.what;
        EXPECT_EQ(error->domain(), VPNAdapterErrorDomain) << c.what;
        EXPECT_EQ(error->code(), 15) << c.what;
        EXPECT_EQ(error->localizedDescription(), c.description) << c.what;
        EXPECT_EQ(error->localizedFailureReason().has_value(), c.hasReason) << c.what;
        const platform::NSValue* fatal = platform::lookup(error->userInfo(), VPNAdapterErrorFatalKey);
        ASSERT_NE(fatal, nullptr) << c.what;
        EXPECT_TRUE(fatal->number()->boolValue()) << c.what;
        EXPECT_EQ(error->userInfo().size(), c.hasReason ? 3u : 2u) << c.what;

        // Whatever was made belongs to the bridge until the next invalidation.
        const int ours = bridge->packetFlowSocket();
        const int core = bridge->vpnSocket();
        bridge->invalidateSocketsIfNeeded();
        if (ours != VPNPacketFlowBridge::NO_SOCKET)
        {
            EXPECT_FALSE(isOpen(ours)) << c.what;
        }
        if (core != VPNPacketFlowBridge::NO_SOCKET)
        {
            EXPECT_FALSE(isOpen(core)) << c.what;
        }
        // And without an error pointer the failure is just an answer.
        if (c.failSource)
            platform::DispatchSourceRead::failNextMake();
        EXPECT_FALSE(bridge->configureSocketsWithError(nullptr)) << c.what;
    }
}

TEST(PacketFlowBridgeSetup, OptionsOnAClosedDescriptorFailForInputFirst)
{
    auto bridge = VPNPacketFlowBridge::make();
    platform::NSErrorPtr error;
    EXPECT_FALSE(bridge->configureOptionsForSocketError(-1, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->localizedDescription(), "Failed to setup buffer size for input.");
    EXPECT_EQ(error->code(), VPNAdapterErrorSocketSetupFailed);
}
