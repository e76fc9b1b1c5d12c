// The adapter object without a server: the settings it collects from the core's builder
// calls and hands to the delegate, the bounded wait for the delegate's answer (now, later,
// with an error, never, and after the wait gave up), the tunnel reset, the event and error
// translation, configuration, credentials and the class operations.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_adapter.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include "platform/Log/log.hpp"
#include "tests/adapter/adapter_test_delegate.hpp"
#include "tests/support/server/loopback_server_config.hpp"
#include "tests/support/case_names.hpp"

namespace quor::test::adapter {
namespace {

using platform::NEIPv4Route;
using platform::NEIPv6Route;
using platform::NSErrorPtr;

// Short enough that a test whose delegate never answers gives up after 20 ms. Tests where the
// answer comes from another thread raise the wait to WAIT_BOUND, because 20 ms could run out
// before that thread is scheduled.
constexpr Millis SHORT_WAIT = 20ms;

// Asks the kernel about the descriptor: F_GETFD changes nothing and fails with EBADF when the
// number is not open. A number that was closed and then handed out again counts as open, so the
// result says nothing about which object is behind it.
bool is_open(int fd)
{
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

// Gives false when the entry is missing, when it is not a number and when it holds false. A test
// that expects false therefore cannot tell these apart by this call alone.
bool fatal_of(const NSErrorPtr& e)
{
    const platform::NSValue* v = platform::lookup(e->userInfo(), VPNAdapterErrorFatalKey);
    return v && v->number() && v->number()->boolValue();
}

// A missing entry and one that is not a string both give nullopt, so the result can be compared
// directly with an optional message: a case without a message then also checks that no such string
// was stored.
std::optional<std::string> string_of(const NSErrorPtr& e, const char* key)
{
    const platform::NSValue* v = platform::lookup(e->userInfo(), key);
    if (v && v->string())
        return *v->string();
    return std::nullopt;
}

// Gives each test its own adapter wired to its own recording delegate. The parameterized suites
// derive from it, so they share the same set-up and closing steps.
class Adapter : public testing::Test
{
  protected:
    // The delegate must be set before a tunnel is established, since an adapter without one turns
    // settings requests down. The short wait applies from the start, and a test that needs longer
    // overrides it in its body.
    void SetUp() override
    {
        adapter->setDelegate(delegate);
        adapter->setSettingsWaitForTesting(SHORT_WAIT);
    }

    void TearDown() override
    {
        // Whatever a test left configured is closed.
        delegate->steerRemove({});
        // The removal answer was put back to its default just before, so a test that steered it to
        // never or to an error does not make this call sit out the wait or report a failure. The
        // adapter must not be null here, so a test that drops it has to put another in its place.
        adapter->resetTun();
    }

    // The builder calls of a minimal tunnel: remote and one IPv4 address.
    void minimal()
    {
        EXPECT_TRUE(adapter->setRemoteAddress("198.51.100.7"));
        EXPECT_TRUE(adapter->addIPV4AddressSubnetMaskGateway("10.8.0.2", "255.255.255.0", std::string("10.8.0.1")));
    }

    // Declared before the adapter and so destroyed after it: the fixture's reference keeps the
    // delegate alive while the fixture lets go of the adapter.
    std::shared_ptr<TestAdapterDelegate> delegate = std::make_shared<TestAdapterDelegate>();
    VPNAdapterPtr adapter = VPNAdapter::make();
};

// Fills each part of the settings by builder calls, then reads them back from the object the
// delegate was given. The builder calls use EXPECT so that one refusal does not hide the others,
// while ASSERT guards the pointers that are dereferenced later.
TEST_F(Adapter, SettingsCollectedFromBuilderCallsReachTheDelegate)
{
    minimal();
    // Comes before the IPv6 route is added, because a route takes the gateway that is current at
    // that moment: fd01::/48 ends up with fd00::1.
    EXPECT_TRUE(adapter->addIPV6AddressPrefixLengthGateway("fd00::2", 64, std::string("fd00::1")));
    EXPECT_TRUE(adapter->addIPV4Route(std::make_shared<NEIPv4Route>("10.9.0.0", "255.255.0.0")));
    EXPECT_TRUE(adapter->addIPV6Route(std::make_shared<NEIPv6Route>("fd01::", 48)));
    EXPECT_TRUE(adapter->excludeIPV4Route(std::make_shared<NEIPv4Route>("192.0.2.0", "255.255.255.0")));
    EXPECT_TRUE(adapter->excludeIPV6Route(std::make_shared<NEIPv6Route>("fd02::", 64)));
    EXPECT_TRUE(adapter->addDNS("10.8.0.1"));
    EXPECT_TRUE(adapter->addSearchDomain("corp.test"));
    EXPECT_TRUE(adapter->setMTU(1400));
    EXPECT_TRUE(adapter->addProxyBypassHost("intra.test"));
    // HTTP and HTTPS servers are set by separate calls on the same proxy part. The second call
    // must not undo the first, which the two enabled flags further down confirm.
    EXPECT_TRUE(adapter->setProxyServerProtocol(platform::NEProxyServer{"proxy.test", 8080},
                                                VPNProxyServerProtocol::HTTP));
    EXPECT_TRUE(adapter->setProxyServerProtocol(platform::NEProxyServer{"secure.test", 3128},
                                                VPNProxyServerProtocol::HTTPS));
    EXPECT_TRUE(adapter->setProxyAutoConfigurationURL(*platform::NSURL::URLWithString("http://wpad.test/p.pac")));

    // The delegate's default answer is an immediate success, so the settings are recorded by the
    // time this returns.
    ASSERT_TRUE(adapter->establishTunnel());
    EXPECT_EQ(delegate->adapterSeen(), adapter.get());
    const auto s = delegate->lastSettings();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tunnelRemoteAddress, "198.51.100.7");
    ASSERT_TRUE(s->ipv4Settings);
    EXPECT_EQ(s->ipv4Settings->addresses, std::vector<std::string>{"10.8.0.2"});
    EXPECT_EQ(s->ipv4Settings->subnetMasks, std::vector<std::string>{"255.255.255.0"});
    ASSERT_EQ(s->ipv4Settings->includedRoutes.size(), 1u);
    // The route was built from a destination and a mask only. The adapter filled in this gateway,
    // from the address added in minimal().
    EXPECT_EQ(s->ipv4Settings->includedRoutes[0]->gatewayAddress, std::optional<std::string>("10.8.0.1"));
    ASSERT_EQ(s->ipv4Settings->excludedRoutes.size(), 1u);
    EXPECT_FALSE(s->ipv4Settings->excludedRoutes[0]->gatewayAddress); // excluded routes keep theirs
    ASSERT_TRUE(s->ipv6Settings);
    EXPECT_EQ(s->ipv6Settings->networkPrefixLengths, std::vector<std::int64_t>{64});
    EXPECT_EQ(s->ipv6Settings->includedRoutes[0]->gatewayAddress, std::optional<std::string>("fd00::1"));
    EXPECT_EQ(s->ipv6Settings->excludedRoutes.size(), 1u);
    ASSERT_TRUE(s->dnsSettings);
    EXPECT_EQ(s->dnsSettings->searchDomains, std::vector<std::string>{"corp.test"});
    ASSERT_TRUE(s->proxySettings);
    EXPECT_TRUE(s->proxySettings->HTTPEnabled);
    EXPECT_TRUE(s->proxySettings->HTTPSEnabled);
    EXPECT_TRUE(s->proxySettings->autoProxyConfigurationEnabled);
    EXPECT_EQ(s->proxySettings->HTTPSServer, (platform::NEProxyServer{"secure.test", 3128}));
    EXPECT_EQ(s->proxySettings->exceptionList, std::vector<std::string>{"intra.test"});
    EXPECT_EQ(s->MTU, 1400);
}

// Follows the current gateway through a sequence of calls. The test keeps its own pointers to the
// routes and reads the gateway through them, since the adapter writes into the very object it is
// passed.
TEST_F(Adapter, RoutesTakeTheGatewayCurrentWhenTheyAreAdded)
{
    EXPECT_TRUE(adapter->setRemoteAddress("198.51.100.7"));
    EXPECT_TRUE(adapter->addIPV4AddressSubnetMaskGateway("10.8.0.2", "255.255.255.0", std::string("10.8.0.1")));
    auto before = std::make_shared<NEIPv4Route>("10.9.0.0", "255.255.0.0");
    EXPECT_TRUE(adapter->addIPV4Route(before));
    EXPECT_TRUE(adapter->addIPV4AddressSubnetMaskGateway("10.7.0.2", "255.255.255.0", std::string("10.7.0.1")));
    auto after = std::make_shared<NEIPv4Route>("10.10.0.0", "255.255.0.0");
    EXPECT_TRUE(adapter->addIPV4Route(after));
    // A duplicate is refused, but it still took the gateway current at its call.
    auto duplicate = std::make_shared<NEIPv4Route>("10.9.0.0", "255.255.0.0");
    EXPECT_FALSE(adapter->addIPV4Route(duplicate));
    EXPECT_EQ(before->gatewayAddress, std::optional<std::string>("10.8.0.1"));
    EXPECT_EQ(after->gatewayAddress, std::optional<std::string>("10.7.0.1"));
    EXPECT_EQ(duplicate->gatewayAddress, std::optional<std::string>("10.7.0.1"));
    // An address without gateway leaves later routes without one.
    EXPECT_TRUE(adapter->addIPV4AddressSubnetMaskGateway("10.6.0.2", "255.255.255.0", std::nullopt));
    auto last = std::make_shared<NEIPv4Route>("10.11.0.0", "255.255.0.0");
    EXPECT_TRUE(adapter->addIPV4Route(last));
    EXPECT_FALSE(last->gatewayAddress);

    ASSERT_TRUE(adapter->establishTunnel());
    EXPECT_EQ(delegate->lastSettings()->ipv4Settings->includedRoutes.size(), 3u);
}

using quor::test::PrintTo;

// One builder call with a list that it feeds. The members are plain function pointers, so the
// lambdas in the table must not capture anything.
struct DuplicateCase
{
    const char* name;
    // Called twice by the test. The route cases build a new object in each call, so a refusal
    // shows that routes are compared by value and not by pointer.
    bool (*add)(VPNAdapter&);
    // Reads the length of the matching list from the settings the delegate received. It
    // dereferences a part such as dnsSettings without a check, so the test has to make that part
    // exist first.
    std::size_t (*count)(const platform::NEPacketTunnelNetworkSettings&);
    std::size_t expected; // the list also holds what the set-up added
};

class AdapterDuplicates : public Adapter, public testing::WithParamInterface<DuplicateCase>
{};

// The same add runs twice: the first must be accepted and the second refused. The count is taken
// from the delivered settings, so a call that returned false but still appended would be caught.
TEST_P(AdapterDuplicates, SecondEqualAddIsRefusedAndTheListHoldsOne)
{
    minimal();
    // So that the DNS, proxy and IPv6 parts exist.
    EXPECT_TRUE(adapter->addDNS("10.8.0.9"));
    EXPECT_TRUE(adapter->setProxyServerProtocol(platform::NEProxyServer{"p.test", 1}, VPNProxyServerProtocol::HTTP));
    // Given without a gateway, so the IPv6 route cases also cover adding a route while no gateway
    // is current.
    EXPECT_TRUE(adapter->addIPV6AddressPrefixLengthGateway("fd00::2", 64, std::nullopt));
    EXPECT_TRUE(GetParam().add(*adapter));
    EXPECT_FALSE(GetParam().add(*adapter));
    ASSERT_TRUE(adapter->establishTunnel());
    EXPECT_EQ(GetParam().count(*delegate->lastSettings()), GetParam().expected);
}

const DuplicateCase kDuplicateCases[] = {
    {"Dns", [](VPNAdapter& a) { return a.addDNS("10.8.0.1"); },
     [](const platform::NEPacketTunnelNetworkSettings& s) { return s.dnsSettings->servers.size(); }, 2},
    {"SearchDomain", [](VPNAdapter& a) { return a.addSearchDomain("corp.test"); },
     [](const platform::NEPacketTunnelNetworkSettings& s) { return s.dnsSettings->searchDomains.size(); }, 1},
    {"BypassHost", [](VPNAdapter& a) { return a.addProxyBypassHost("intra.test"); },
     [](const platform::NEPacketTunnelNetworkSettings& s) { return s.proxySettings->exceptionList.size(); }, 1},
    {"Ipv4Route", [](VPNAdapter& a) { return a.addIPV4Route(std::make_shared<NEIPv4Route>("10.9.0.0", "255.255.0.0")); },
     [](const platform::NEPacketTunnelNetworkSettings& s) { return s.ipv4Settings->includedRoutes.size(); }, 1},
    {"Ipv6Route", [](VPNAdapter& a) { return a.addIPV6Route(std::make_shared<NEIPv6Route>("fd01::", 48)); },
     [](const platform::NEPacketTunnelNetworkSettings& s) { return s.ipv6Settings->includedRoutes.size(); }, 1},
    {"ExcludedIpv4Route",
     [](VPNAdapter& a) { return a.excludeIPV4Route(std::make_shared<NEIPv4Route>("192.0.2.0", "255.255.255.0")); },
     [](const platform::NEPacketTunnelNetworkSettings& s) { return s.ipv4Settings->excludedRoutes.size(); }, 1},
    {"ExcludedIpv6Route", [](VPNAdapter& a) { return a.excludeIPV6Route(std::make_shared<NEIPv6Route>("fd02::", 64)); },
     [](const platform::NEPacketTunnelNetworkSettings& s) { return s.ipv6Settings->excludedRoutes.size(); }, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, AdapterDuplicates, testing::ValuesIn(kDuplicateCases), quor::test::case_name);

TEST_F(Adapter, RoutesDifferingInMaskOrPrefixAreNoDuplicates)
{
    minimal();
    EXPECT_TRUE(adapter->addIPV4Route(std::make_shared<NEIPv4Route>("10.9.0.0", "255.255.0.0")));
    EXPECT_TRUE(adapter->addIPV4Route(std::make_shared<NEIPv4Route>("10.9.0.0", "255.255.255.0")));
    EXPECT_TRUE(adapter->addIPV6Route(std::make_shared<NEIPv6Route>("fd01::", 48)));
    EXPECT_TRUE(adapter->addIPV6Route(std::make_shared<NEIPv6Route>("fd01::", 64)));
    // An included and an excluded route are separate lists.
    EXPECT_TRUE(adapter->excludeIPV4Route(std::make_shared<NEIPv4Route>("10.9.0.0", "255.255.0.0")));
}

TEST_F(Adapter, UnknownProxyProtocolChangesNothingButIsAccepted)
{
    minimal();
    // The cast makes a value that is neither HTTP nor HTTPS. The call still returns true, and the
    // missing proxy part afterwards shows that not even an empty one was created for it.
    EXPECT_TRUE(adapter->setProxyServerProtocol(platform::NEProxyServer{"p.test", 1},
                                                static_cast<VPNProxyServerProtocol>(2)));
    ASSERT_TRUE(adapter->establishTunnel());
    EXPECT_FALSE(delegate->lastSettings()->proxySettings);
}

// The session name and the collected settings share one lifetime: resetSettings drops both, and
// nothing from before it may show up in the next tunnel.
TEST_F(Adapter, SessionNameAndBuilderGoWithResetSettings)
{
    EXPECT_FALSE(adapter->sessionName());
    EXPECT_TRUE(adapter->setSessionName("office"));
    EXPECT_EQ(adapter->sessionName(), std::optional<std::string>("office"));
    minimal();
    EXPECT_TRUE(adapter->addDNS("10.8.0.1"));
    adapter->resetSettings();
    EXPECT_FALSE(adapter->sessionName());

    // The next builder call starts from an empty builder, so a DNS server seen before
    // the reset is welcome again.
    EXPECT_TRUE(adapter->setRemoteAddress("198.51.100.8"));
    EXPECT_TRUE(adapter->addDNS("10.8.0.1"));
    ASSERT_TRUE(adapter->establishTunnel());
    const auto s = delegate->lastSettings();
    EXPECT_EQ(s->tunnelRemoteAddress, "198.51.100.8");
    // The IPv4 address from minimal() was added before the reset, so the new settings have no IPv4
    // part at all. The tunnel is still established, which shows that a remote address is enough.
    EXPECT_FALSE(s->ipv4Settings);
    EXPECT_EQ(s->dnsSettings->servers.size(), 1u);
}

// --- establishing the tunnel

TEST_F(Adapter, EstablishWithSettingsAppliedLendsTheCoreItsEndOfANewPair)
{
    minimal();
    // Before a tunnel exists the handle is the NO_SOCKET value. The same value returns after a
    // refusal, a timeout and a reset, so callers have one thing to compare with.
    EXPECT_EQ(adapter->socketHandle(), VPNPacketFlowBridge::NO_SOCKET);
    ASSERT_TRUE(adapter->establishTunnel());
    const int fd = adapter->socketHandle();
    EXPECT_TRUE(is_open(fd));
    int type = 0;
    socklen_t len = sizeof(type);
    // Asks the socket itself for its type. Datagram sockets keep message boundaries, so one packet
    // written is one packet read; a stream socket could join or split them.
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_EQ(delegate->journal(), std::vector<std::string>{"settings"});
    EXPECT_TRUE(delegate->errors().empty());
}

TEST_F(Adapter, EstablishAnsweredLaterFromAnotherThreadSucceeds)
{
    // The answer comes from another thread, so the wait has to be generous. Success returns as
    // soon as the answer arrives, so the larger bound does not slow the test down.
    adapter->setSettingsWaitForTesting(WAIT_BOUND);
    delegate->steerApply({TestAdapterDelegate::Answer::later, nullptr});
    minimal();
    EXPECT_TRUE(adapter->establishTunnel());
    EXPECT_TRUE(is_open(adapter->socketHandle()));
}

// A refusal leads to three things together: the call returns false, no socket is left behind, and
// the delegate gets exactly one error that wraps its own.
TEST_F(Adapter, EstablishRefusedByTheDelegateReportsCode20WithTheUnderlyingError)
{
    const NSErrorPtr refusal = platform::NSError::make("NEVPNErrorDomain", 1);
    delegate->steerApply({TestAdapterDelegate::Answer::now, refusal});
    minimal();
    EXPECT_FALSE(adapter->establishTunnel());
    EXPECT_EQ(adapter->socketHandle(), VPNPacketFlowBridge::NO_SOCKET);
    const auto errors = delegate->errors();
    ASSERT_EQ(errors.size(), 1u);
    const NSErrorPtr& e = errors[0];
    EXPECT_EQ(e->domain(), VPNAdapterErrorDomain);
    EXPECT_EQ(e->code(), 20);
    EXPECT_EQ(e->localizedDescription(),
              "Failed to configure tunnel using provided settings. Check underlying error for more details.");
    // Compares pointers, so the delegate's error object itself must be passed on, not a copy with
    // the same domain and code.
    EXPECT_EQ(e->underlyingError(), refusal);
    EXPECT_TRUE(fatal_of(e));
    EXPECT_FALSE(e->localizedFailureReason());
    // The three entries are the description, the underlying error and the fatal flag. The count
    // catches an extra entry that the single checks would miss.
    EXPECT_EQ(e->userInfo().size(), 3u);
}

// Unlike a refusal, silence is not reported to the delegate: the caller learns of it only by the
// false result.
TEST_F(Adapter, EstablishNeverAnsweredGivesUpAfterTheWaitWithoutReport)
{
    delegate->steerApply({TestAdapterDelegate::Answer::never, nullptr});
    minimal();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(adapter->establishTunnel());
    // Only a lower limit is checked, because the time beyond the wait depends on the load of the
    // machine. A steady clock keeps clock adjustments out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - start, SHORT_WAIT);
    EXPECT_TRUE(delegate->errors().empty());
    EXPECT_EQ(adapter->socketHandle(), VPNPacketFlowBridge::NO_SOCKET);
}

TEST_F(Adapter, TheWaitIsThirtySecondsUnlessATestShortensIt)
{
    EXPECT_EQ(VPNAdapter::SETTINGS_WAIT, std::chrono::seconds(30));
}

// An answer that comes after the wait gave up lands in memory that is still alive and
// changes nothing: no report, no tunnel, and the next request is unaffected.
TEST_F(Adapter, AnswerAfterTheWaitGaveUpIsHarmless)
{
    delegate->steerApply({TestAdapterDelegate::Answer::never, nullptr});
    minimal();
    EXPECT_FALSE(adapter->establishTunnel());
    // Removal is steered to never as well, so that resetTun also gives up and leaves a second
    // unanswered completion with the delegate.
    delegate->steerRemove({TestAdapterDelegate::Answer::never, nullptr});
    adapter->resetTun();
    std::vector<VPNAdapterDelegate::SettingsCompletion> late = delegate->takeHeld();
    // One completion is left from establishTunnel and one from resetTun.
    ASSERT_EQ(late.size(), 2u);

    // Called from another thread, with errors, twice each, after the frames that waited
    // for them are long gone.
    std::thread answering([late] {
        for (const auto& completion : late)
        {
            // The error goes first, so that if a late answer were still acted on, it would show up
            // as a reported error. The success after it would be the second answer to the same
            // request.
            completion(platform::NSError::make("NEVPNErrorDomain", 5));
            completion(nullptr);
        }
    });
    // Joined before the checks, so all four late calls have returned when the error list is read.
    answering.join();
    EXPECT_TRUE(delegate->errors().empty());

    delegate->steerApply({});
    delegate->steerRemove({});
    minimal();
    // Runs with the same adapter, to show that the late answers did not count as the answer to
    // this new request.
    EXPECT_TRUE(adapter->establishTunnel());
    EXPECT_TRUE(is_open(adapter->socketHandle()));
}

TEST_F(Adapter, OnlyTheFirstAnswerCounts)
{
    delegate->steerApply({TestAdapterDelegate::Answer::never, nullptr});
    minimal();
    // Has to be started before establishTunnel, because that call blocks the test's own thread
    // until the completion is called. It touches only the delegate and not the adapter.
    std::thread answering([this] {
        // Answers as soon as the request is there: first success, then a stray error.
        ASSERT_TRUE(delegate->waitJournal([](const auto& j) { return !j.empty(); }));
        for (const auto& completion : delegate->takeHeld())
        {
            completion(nullptr);
            completion(platform::NSError::make("NEVPNErrorDomain", 5));
        }
    });
    // Must be set before establishTunnel starts to wait. With 20 ms the call could give up before
    // the other thread has seen the request and answered it.
    adapter->setSettingsWaitForTesting(WAIT_BOUND);
    EXPECT_TRUE(adapter->establishTunnel());
    // The stray error may arrive after establishTunnel has already returned. Only after the join
    // is it certain that it was delivered and still not reported.
    answering.join();
    EXPECT_TRUE(delegate->errors().empty());
}

// The check runs before the delegate is involved: with no remote address the journal stays empty,
// and the reason appears both in the delegate's log text and in the platform log.
TEST_F(Adapter, SettingsThatFailTheBuildersCheckAreNotOfferedAndSayWhy)
{
    // Has to exist before establishTunnel, since it is meant to catch the line logged during that
    // call.
    platform::LogCapture capture;
    EXPECT_TRUE(adapter->addIPV4AddressSubnetMaskGateway("10.8.0.2", "255.255.255.0", std::nullopt));
    EXPECT_FALSE(adapter->establishTunnel());
    EXPECT_TRUE(delegate->journal().empty());
    EXPECT_EQ(delegate->logText(), "Remote address is nil or empty.\n");
    EXPECT_TRUE(capture.contains("Remote address is nil or empty."));
}

// --- resetting the tunnel

TEST_F(Adapter, ResetClosesThePairThenAsksForTheSettingsToGo)
{
    minimal();
    ASSERT_TRUE(adapter->establishTunnel());
    // Read before the reset, because afterwards the adapter no longer gives out the number.
    const int fd = adapter->socketHandle();
    ASSERT_TRUE(is_open(fd));
    adapter->resetTun();
    EXPECT_EQ(adapter->socketHandle(), VPNPacketFlowBridge::NO_SOCKET);
    EXPECT_EQ(delegate->journal(), (std::vector<std::string>{"settings", "settings nil"}));
    // Null settings are how the adapter asks the delegate to remove the tunnel's settings. They go
    // through the same delegate call as a request to apply them.
    EXPECT_EQ(delegate->settingsRequests().back(), nullptr);
    EXPECT_TRUE(delegate->errors().empty());
}

// No tunnel was established here, so this also shows that a reset asks the delegate for removal
// whether or not there is anything to close. The error has the same code as a refused establish
// and differs in its description.
TEST_F(Adapter, ResetRefusedByTheDelegateReportsCode20)
{
    const NSErrorPtr refusal = platform::NSError::make("NEVPNErrorDomain", 2);
    delegate->steerRemove({TestAdapterDelegate::Answer::later, refusal});
    adapter->setSettingsWaitForTesting(WAIT_BOUND);
    adapter->resetTun();
    const auto errors = delegate->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->code(), 20);
    EXPECT_EQ(errors[0]->localizedDescription(), "Failed to reset tunnel. Check underlying error for more details.");
    EXPECT_EQ(errors[0]->underlyingError(), refusal);
    EXPECT_TRUE(fatal_of(errors[0]));
}

TEST_F(Adapter, ResetNeverAnsweredReportsNothing)
{
    // The wait stays at 20 ms here, so the reset returns quickly. As with establishing, a timeout
    // produces no error, and the journal proves that the request was made.
    delegate->steerRemove({TestAdapterDelegate::Answer::never, nullptr});
    adapter->resetTun();
    EXPECT_TRUE(delegate->errors().empty());
    EXPECT_EQ(delegate->journal(), std::vector<std::string>{"settings nil"});
}

// Uses no fixture, so the settings wait is not shortened. If the two requests waited for an answer
// that nobody can give, the test would hang for up to a minute. The notification calls after them
// have no receiver and just have to return.
TEST(AdapterWithoutDelegate, SettingsRequestsAreAnsweredNoAtOnce)
{
    VPNAdapterPtr adapter = VPNAdapter::make();
    EXPECT_TRUE(adapter->setRemoteAddress("198.51.100.7"));
    EXPECT_FALSE(adapter->establishTunnel());
    adapter->resetTun();
    adapter->clientEventNameMessage("CONNECTED", std::nullopt);
    adapter->clientErrorNameFatalMessage("AUTH_FAILED", true, std::nullopt);
    adapter->clientLogMessage("line\n");
    adapter->tick();
}

// --- events, errors, log lines, ticks

struct EventCase
{
    const char* name;
    std::optional<std::string> message;
    VPNAdapterEvent code;
};

class AdapterEvents : public Adapter, public testing::WithParamInterface<EventCase>
{};

TEST_P(AdapterEvents, ReachTheDelegateWithTheirCode)
{
    adapter->clientEventNameMessage(GetParam().name, GetParam().message);
    const auto events = delegate->events();
    // Exactly one event must arrive for each name, so an unknown name is passed on with the
    // Unknown code and is not dropped.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, GetParam().code);
    EXPECT_EQ(events[0].message, GetParam().message);
}

// TRANSPORT_ERROR is translated as an error name in the error cases, but as an event it is
// unknown. The lower-case connected is unknown too, which shows that names are matched with regard
// to case.
const EventCase kEventCases[] = {
    {"DISCONNECTED", std::nullopt, VPNAdapterEventDisconnected},
    {"CONNECTED", std::string("alice@127.0.0.1:1194"), VPNAdapterEventConnected},
    {"PAUSE", std::nullopt, VPNAdapterEventPause},
    {"UNSUPPORTED_FEATURE", std::string("x"), VPNAdapterEventUnsupportedFeature},
    {"TRANSPORT_ERROR", std::nullopt, VPNAdapterEventUnknown},
    {"connected", std::nullopt, VPNAdapterEventUnknown},
};

INSTANTIATE_TEST_SUITE_P(Cases, AdapterEvents, testing::ValuesIn(kEventCases),
                         [](const testing::TestParamInfo<EventCase>& info) {
                             // CONNECTED and connected would give test names that differ only in
                             // case, so the second one gets a name of its own.
                             std::string n = info.param.name;
                             return n == "connected" ? std::string("lower_connected") : n;
                         });

struct ErrorCase
{
    const char* name;
    bool fatal;
    std::optional<std::string> message;
    std::int64_t code;
    const char* description;
    // Expected size of the user info. It pins down entries that the test does not look up by name,
    // such as one that should be absent.
    std::size_t entries;
};

class AdapterErrors : public Adapter, public testing::WithParamInterface<ErrorCase>
{};

TEST_P(AdapterErrors, ReachTheDelegateAsErrorObjects)
{
    const ErrorCase& c = GetParam();
    adapter->clientErrorNameFatalMessage(c.name, c.fatal, c.message);
    const auto errors = delegate->errors();
    ASSERT_EQ(errors.size(), 1u);
    const NSErrorPtr& e = errors[0];
    EXPECT_EQ(e->domain(), VPNAdapterErrorDomain);
    EXPECT_EQ(e->code(), c.code);
    EXPECT_EQ(e->localizedDescription(), c.description);
    EXPECT_EQ(fatal_of(e), c.fatal);
    // For a case without a message this compares with nullopt, so an empty string stored in its
    // place would fail.
    EXPECT_EQ(string_of(e, VPNAdapterErrorMessageKey), c.message);
    EXPECT_EQ(e->userInfo().size(), c.entries);
}

// DYNAMIC_CHALLENGE has 2 entries, description and fatal flag. CLIENT_SETUP has one more although
// it has no message either, and a message adds a further one, which gives 4 for AUTH_FAILED. The
// description depends on the fatal flag alone, while the code depends on the name.
const ErrorCase kErrorCases[] = {
    {"AUTH_FAILED", true, std::string("bad password"), 50, "VPN fatal error occured", 4},
    {"TRANSPORT_ERROR", false, std::string("reset by peer"), 27, "VPN error occured", 4},
    {"CLIENT_SETUP", true, std::nullopt, 74, "VPN fatal error occured", 3},
    {"DYNAMIC_CHALLENGE", true, std::nullopt, 71, "VPN fatal error occured", 2},
    {"TUN_SETUP_FAILED", true, std::string("tun_prop_error: x"), 20, "VPN fatal error occured", 4},
};

INSTANTIATE_TEST_SUITE_P(Cases, AdapterErrors, testing::ValuesIn(kErrorCases), quor::test::case_name);

// The line must arrive with its newline intact, and two ticks must give two calls, not one merged
// call.
TEST_F(Adapter, LogLinesAndTicksGoToTheOptionalMethods)
{
    adapter->clientLogMessage("one\n");
    adapter->tick();
    adapter->tick();
    EXPECT_EQ(delegate->logLines(), std::vector<std::string>{"one\n"});
    EXPECT_EQ(delegate->ticks(), 2u);
}

TEST(AdapterMinimalDelegate, OptionalMethodsMayBeLeftOut)
{
    // Implements just the three methods a delegate must have. The test is partly done by the
    // compiler: if another method lost its default body, this struct could no longer be
    // instantiated.
    struct Minimal : VPNAdapterDelegate
    {
        void vpnAdapterConfigureTunnelWithNetworkSettingsCompletionHandler(VPNAdapter&,
                                                                           platform::NEPacketTunnelNetworkSettingsPtr,
                                                                           SettingsCompletion c) override
        {
            c(nullptr);
        }
        void vpnAdapterHandleError(VPNAdapter&, platform::NSErrorPtr) override {}
        void vpnAdapterHandleEvent(VPNAdapter&, VPNAdapterEvent, const std::optional<std::string>&) override {}
    };
    auto delegate = std::make_shared<Minimal>();
    VPNAdapterPtr adapter = VPNAdapter::make();
    adapter->setDelegate(delegate);
    adapter->clientLogMessage("dropped\n");
    adapter->tick();
}

// --- connect without a server

TEST_F(Adapter, ConnectWithoutDelegateStartsNothing)
{
    platform::LogCapture capture;
    VPNAdapterPtr lonely = VPNAdapter::make();
    auto flow = std::make_shared<FlowAdapter>(platform::NEPacketTunnelFlow::make());
    lonely->connectUsingPacketFlow(flow);
    // No task took a reference to the adapter: nothing was queued.
    EXPECT_EQ(lonely.use_count(), 1);
    EXPECT_TRUE(capture.contains(VPNAdapter::DELEGATE_MISSING));
}

TEST_F(Adapter, ConnectThatCannotStartReportsItsStatusAsAFatalError)
{
    // No configuration was applied: the core refuses to connect, with a status that names
    // no error.
    std::weak_ptr<VPNAdapter> weak = adapter;
    auto flow = std::make_shared<FlowAdapter>(platform::NEPacketTunnelFlow::make());
    adapter->connectUsingPacketFlow(flow);
    // The connect runs on another thread, so the error has to be waited for and is not there when
    // connectUsingPacketFlow returns.
    ASSERT_TRUE(delegate->waitErrors(1));
    const NSErrorPtr e = delegate->errors()[0];
    // This is the same code that the CLIENT_SETUP error gets, but with its own description.
    EXPECT_EQ(e->code(), 74);
    EXPECT_EQ(e->localizedDescription(), "Failed to establish connection with VPN server.");
    EXPECT_EQ(e->localizedFailureReason(), std::optional<std::string>("Unknown error."));
    EXPECT_TRUE(fatal_of(e));
    EXPECT_TRUE(string_of(e, VPNAdapterErrorMessageKey).has_value());

    // The task lets go of the adapter once the connect has returned.
    adapter.reset();
    const auto deadline = std::chrono::steady_clock::now() + WAIT_BOUND;
    // The error can reach the delegate while the task is still finishing, so its reference may
    // outlive the report by a moment. Polling up to a deadline allows for that without hanging if
    // the reference is never released.
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weak.expired());
    // The replacement has no delegate, so the resetTun in TearDown gets its answer at once.
    adapter = VPNAdapter::make(); // for TearDown
}

// --- configuration, credentials and class operations

std::shared_ptr<VPNConfiguration> good_configuration()
{
    auto c = VPNConfiguration::make();
    // No server is started for this profile. The tests using it evaluate or apply the
    // configuration and do not connect, so port 1194 is just a value to find again in the
    // evaluation.
    const std::string profile = client_profile(LoopbackServerConfig::standard(), 1194, false);
    // Copies the characters of the profile without a terminating zero, so the size of the data is
    // the length of the text.
    c->setFileContent(platform::NSData(profile.begin(), profile.end()));
    return c;
}

// The host, port and protocol must be those written in the profile, and a success must leave the
// caller's error null.
TEST(AdapterClassOperations, EvaluateGivesTheProfileSummary)
{
    NSErrorPtr error;
    const auto eval = VPNAdapter::evaluateConfigurationError(good_configuration(), &error);
    ASSERT_TRUE(eval);
    EXPECT_FALSE(error);
    EXPECT_EQ(eval->remoteHost(), std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(eval->remotePort(), 1194u);
    EXPECT_EQ(eval->remoteProto(), VPNTransportProtocol::UDP);
}

TEST(AdapterClassOperations, EvaluateFailureIsCode1WithTheCoreMessage)
{
    NSErrorPtr error;
    // A null configuration is an ordinary failure with an error object. The last check of this
    // test uses an empty configuration instead and passes no place for the error, so the call has
    // to test that pointer before writing to it.
    EXPECT_FALSE(VPNAdapter::evaluateConfigurationError(nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 1);
    EXPECT_EQ(error->localizedDescription(), "Failed to evaluate VPN configuration.");
    EXPECT_EQ(error->localizedFailureReason(), std::optional<std::string>("See VPN error message for more details."));
    EXPECT_TRUE(string_of(error, VPNAdapterErrorMessageKey).has_value());
    EXPECT_TRUE(fatal_of(error));
    // Without a place for the error the answer is the same.
    EXPECT_FALSE(VPNAdapter::evaluateConfigurationError(VPNConfiguration::make(), nullptr));
}

TEST(AdapterClassOperations, CopyrightAndPlatformComeFromTheCore)
{
    EXPECT_EQ(VPNAdapter::copyright(), ClientAPI::VPNClient::copyright());
    EXPECT_EQ(VPNAdapter::platform(), ClientAPI::VPNClient::platform());
    // Without this check, two empty strings would satisfy the comparison with the core.
    EXPECT_FALSE(VPNAdapter::copyright().empty());
}

TEST_F(Adapter, ApplyGivesTheEvaluationOrCode1)
{
    NSErrorPtr error;
    EXPECT_TRUE(adapter->applyConfigurationError(good_configuration(), &error));
    EXPECT_FALSE(error);
    // The same adapter accepted a good configuration just before, and that does not carry over: an
    // empty one is still refused.
    EXPECT_FALSE(adapter->applyConfigurationError(VPNConfiguration::make(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 1);
    EXPECT_EQ(error->localizedDescription(), "Failed to apply VPN configuration.");
    EXPECT_TRUE(fatal_of(error));
}

TEST_F(Adapter, CredentialsAreTakenOrRefusedWithCode2)
{
    NSErrorPtr error;
    auto creds = VPNCredentials::make();
    creds->setUsername("alice");
    creds->setPassword("s3cret");
    EXPECT_TRUE(adapter->provideCredentialsError(creds, &error));
    EXPECT_FALSE(error);
    // Null credentials are accepted and leave the error null. A refusal takes credentials that are
    // present but unusable.
    EXPECT_TRUE(adapter->provideCredentialsError(nullptr, &error));

    auto bad = VPNCredentials::make();
    // The cookie is the only thing set, so the refusal must come from it and not from a missing
    // username or password.
    bad->setDynamicChallengeCookie("CRV1:not-a-cookie");
    EXPECT_FALSE(adapter->provideCredentialsError(bad, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 2);
    EXPECT_EQ(error->localizedDescription(), "Failed to provide VPN credentials.");
    EXPECT_TRUE(string_of(error, VPNAdapterErrorMessageKey).has_value());
    EXPECT_TRUE(fatal_of(error));
}

// The counters can be read at any time and start from zero, while connection information and
// session token stay empty until there is a session.
TEST_F(Adapter, StatisticsAreNeverNilAndConnectionDataOnlyOnceConnected)
{
    EXPECT_FALSE(adapter->connectionInformation());
    EXPECT_FALSE(adapter->sessionToken());
    // Held in a variable until the end, so its memory cannot be reused and the last comparison
    // really tells two objects apart.
    const auto tun = adapter->interfaceStatistics();
    ASSERT_TRUE(tun);
    EXPECT_EQ(tun->bytesIn(), 0);
    const auto transport = adapter->transportStatistics();
    ASSERT_TRUE(transport);
    EXPECT_FALSE(transport->lastPacketReceived());
    EXPECT_NE(adapter->interfaceStatistics(), tun); // a new object each time
}

TEST(AdapterReconnectDelay, IsTruncatedTowardZeroToWholeSeconds)
{
    // Converting a double that does not fit into an int is undefined in C++, so such inputs need
    // fixed results: NaN gives 0, 1e300 the largest int and minus infinity the smallest. The value
    // -1.5 gives -1, where rounding down would give -2.
    const std::pair<double, int> cases[] = {{2.9, 2},
                                            {0.9, 0},
                                            {0.0, 0},
                                            {5.0, 5},
                                            {-1.5, -1},
                                            {std::numeric_limits<double>::quiet_NaN(), 0},
                                            {1e300, std::numeric_limits<int>::max()},
                                            {-std::numeric_limits<double>::infinity(), std::numeric_limits<int>::min()}};
    for (const auto& [interval, seconds] : cases)
        EXPECT_EQ(VPNAdapter::reconnectDelaySeconds(interval), seconds) << interval;
}

// Each control call must return without a session behind it, including intervals that no int can
// hold. The empty journal shows that none of them led to a settings request.
TEST_F(Adapter, ControlCallsBeforeAnyConnectAreHarmless)
{
    adapter->pauseWithReason(std::nullopt);
    adapter->pauseWithReason(std::string("sleep"));
    adapter->resume();
    adapter->reconnectAfterTimeInterval(2.9);
    adapter->reconnectAfterTimeInterval(std::numeric_limits<double>::quiet_NaN());
    adapter->reconnectAfterTimeInterval(1e300);
    adapter->disconnect();
    EXPECT_TRUE(delegate->journal().empty());
}

} // namespace
} // namespace quor::test::adapter
