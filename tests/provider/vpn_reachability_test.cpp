// Reachability: the probes' statuses from their flags, the printed forms, and tracking
// that schedules once and reports changes through the block.
#include <atomic>

#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_reachability.hpp"
#include "tests/provider/provider_fixture.hpp"
#include "tests/support/case_names.hpp"

namespace quor::test::provider {
namespace {

using namespace platform;

// Drives the reachability classes against a controllable set of system calls. A test sets flags
// for an address through SCNetworkReachabilitySystem, then reads them back as a status, as printed
// text or as a call of the tracking block. That state is shared by the whole process, so the
// fixture resets it before and after its tests. Scheduling and change reports are checked after
// drainMainQueue(), once the queued work has run.
constexpr std::uint32_t internet = 0;
constexpr std::uint32_t linkLocal = 0xA9FE0000;

class ReachabilityTest : public testing::Test
{
  protected:
    void SetUp() override { SCNetworkReachabilitySystem::reset(); }
    void TearDown() override { SCNetworkReachabilitySystem::reset(); }
};

using quor::test::PrintTo;

struct ProbeCase
{
    const char* name;
    bool wifiProbe;
    SCNetworkReachabilityFlags flags;
    int status;
};

// These cases need no reset of the shared state, since vstatus() judges the flags passed to it.
class ProbeStatus : public testing::TestWithParam<ProbeCase>
{};

TEST_P(ProbeStatus, FollowsTheFlags)
{
    const ProbeCase& c = GetParam();
    if (c.wifiProbe)
        EXPECT_EQ(ReachabilityViaWiFi().vstatus(c.flags), c.status);
    else
        EXPECT_EQ(ReachabilityViaInternet().vstatus(c.flags), c.status);
}

// WiFi needs the reachable and the direct bit together. The Internet probe needs reachable without
// connection-required, and a cellular path still yields 1.
const ProbeCase probeCases[] = {
    {"WiFiReachableAndDirect", true, kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsDirect, 1},
    {"WiFiReachableAlone", true, kSCNetworkReachabilityFlagsReachable, 0},
    {"WiFiDirectAlone", true, kSCNetworkReachabilityFlagsIsDirect, 0},
    {"InternetReachable", false, kSCNetworkReachabilityFlagsReachable, 1},
    {"InternetNeedsAConnection", false,
     kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsConnectionRequired, 0},
    {"InternetCellularStillWiFiStatus", false, kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsWWAN,
     1},
    {"InternetNothing", false, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProbeStatus, testing::ValuesIn(probeCases), quor::test::case_name);

// The text is two characters, a space and seven more, with a fixed place for each flag and '-'
// where it is unset. Reachable plus direct puts R second and d last. The first place stays '-'
// even with all 32 bits set.
TEST_F(ReachabilityTest, FlagsRenderAsTenCharacters)
{
    EXPECT_EQ(
        ReachabilityBase::render_flags(kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsDirect),
        "-R ------d");
    EXPECT_EQ(ReachabilityBase::render_flags(0), "-- -------");
    EXPECT_EQ(ReachabilityBase::render_flags(0xFFFFFFFF), "-R tcCiDld");
    EXPECT_EQ(
        ReachabilityViaWiFi().to_string(kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsDirect),
        "WiFi:ReachableViaWiFi/-R ------d");
    // A number outside the known statuses must still give a printable name.
    EXPECT_EQ(ReachabilityBase::status_string(7), "ReachableVia???");
}

TEST_F(ReachabilityTest, PairNeedsBothProbesAndPrintsBoth)
{
    Reachability pair(true, true);
    EXPECT_EQ(pair.reachable(), ReachabilityBase::NotReachable);
    SCNetworkReachabilitySystem::setFlags(internet, kSCNetworkReachabilityFlagsReachable);
    // One reachable probe is not enough: the link-local address has no flags yet.
    EXPECT_EQ(pair.reachable(), ReachabilityBase::NotReachable);
    SCNetworkReachabilitySystem::setFlags(linkLocal,
                                          kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsDirect);
    EXPECT_EQ(pair.reachable(), ReachabilityBase::ReachableViaWiFi);
    EXPECT_TRUE(pair.reachableVia("wifi"));
    EXPECT_FALSE(pair.reachableVia("cellular"));
    // This name puts no limit on the kind of network, so being reachable at all satisfies it.
    EXPECT_TRUE(pair.reachableVia("anything"));
    EXPECT_EQ(pair.to_string(), "Internet:ReachableViaWiFi/-R ------- WiFi:ReachableViaWiFi/-R ------d");
    // The flags set above were not cleared, but a probe that cannot read them counts as not
    // reachable.
    SCNetworkReachabilitySystem::setFlagsUnreadable(true);
    EXPECT_EQ(pair.reachable(), ReachabilityBase::NotReachable);
    EXPECT_FALSE(Reachability(false, false).reachableViaWiFi());
}

TEST_F(ReachabilityTest, AProbeWhoseReferenceCannotBeMadeIsSkipped)
{
    SCNetworkReachabilitySystem::failNextCreate();
    ReachabilityViaInternet probe;
    // With no reference there is nothing to query, so flags() has to answer 0 by itself.
    EXPECT_FALSE(probe.reach.defined());
    EXPECT_EQ(probe.flags(), 0u);
}

TEST_F(ReachabilityTest, ANewObjectDoesNotTrackAndStoppingOnlyChangesTheFlag)
{
    const auto r = VPNReachability::make();
    EXPECT_FALSE(r->isTracking());
    r->stopTracking();
    EXPECT_FALSE(r->isTracking());
    drainMainQueue();
    EXPECT_EQ(SCNetworkReachabilitySystem::scheduledCount(), 0u);
}

TEST_F(ReachabilityTest, TrackingTwiceSchedulesOnceAndReportsChanges)
{
    const std::size_t before = SCNetworkReachabilitySystem::scheduledCount();
    const auto r = VPNReachability::make();
    // Both blocks share these counters, so one change must raise calls to exactly 1, whichever
    // block runs. They are destroyed before r, which is declared earlier, so tracking has to stop
    // and the queue has to drain before the test ends.
    std::atomic<int> calls{0};
    std::atomic<int> last{-1};
    r->startTrackingWithCallback([&](VPNReachabilityStatus s) {
        ++calls;
        last = int(s);
    });
    r->startTrackingWithCallback([&](VPNReachabilityStatus s) {
        ++calls;
        last = int(s);
    });
    EXPECT_TRUE(r->isTracking());
    drainMainQueue();
    // The tracker has the Internet probe only.
    EXPECT_EQ(SCNetworkReachabilitySystem::scheduledCount(), before + 1);
    SCNetworkReachabilitySystem::setFlags(internet, kSCNetworkReachabilityFlagsReachable);
    drainMainQueue();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(last.load(), 1);
    r->stopTracking();
    EXPECT_FALSE(r->isTracking());
    drainMainQueue();
    EXPECT_EQ(SCNetworkReachabilitySystem::scheduledCount(), before);
    // A change after the stop must not reach the block, so calls stays at 1.
    SCNetworkReachabilitySystem::setFlags(internet, 0);
    drainMainQueue();
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(ReachabilityTest, DestroyingATrackingObjectEndsItsScheduling)
{
    const std::size_t live = SCNetworkReachabilitySystem::liveCount();
    {
        const auto r = VPNReachability::make();
        r->startTrackingWithCallback([](VPNReachabilityStatus) {});
        drainMainQueue();
        // Three references fit the two probes behind the status and the tracker's own Internet
        // probe.
        EXPECT_EQ(SCNetworkReachabilitySystem::liveCount(), live + 3);
    }
    EXPECT_EQ(SCNetworkReachabilitySystem::liveCount(), live);
    // A registration left behind would call into the destroyed object during this drain. There is
    // no value to compare: the test passes by getting through.
    SCNetworkReachabilitySystem::setFlags(internet, kSCNetworkReachabilityFlagsReachable);
    drainMainQueue();
}

TEST_F(ReachabilityTest, StatusIsThePairsStatus)
{
    const auto r = VPNReachability::make();
    EXPECT_EQ(r->reachabilityStatus(), VPNReachabilityStatus::NotReachable);
    SCNetworkReachabilitySystem::setFlags(internet, kSCNetworkReachabilityFlagsReachable);
    SCNetworkReachabilitySystem::setFlags(linkLocal,
                                          kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsDirect);
    EXPECT_EQ(r->reachabilityStatus(), VPNReachabilityStatus::ReachableViaWiFi);
}

} // namespace
} // namespace quor::test::provider
