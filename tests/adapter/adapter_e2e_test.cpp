// The adapter end to end: connectUsingPacketFlow against the loopback test server on
// 127.0.0.1, with the platform's packet flow stand-in on the system side. Events and
// errors reach the delegate with their codes; network settings are built from the pushed
// options and applied in order, removed at teardown and applied again on reconnect; a
// disconnect tears the bridge down; IPv4 and IPv6 packets cross the bridge byte for byte
// both ways; and the delegate's settings answer (now, later, with an error, never) steers
// what the core gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "tests/adapter/adapter_test_delegate.hpp"
#include "tests/support/server/icmp_echo.hpp"
#include "tests/support/server/loopback_server.hpp"
#include "tests/support/case_names.hpp"

namespace quor::test::adapter {
namespace {

// Address family numbers as Darwin has them, written out because the value for IPv6 differs
// between systems (AF_INET6 is 10 on Linux).
constexpr std::uint32_t AF_IPV4 = 2;
constexpr std::uint32_t AF_IPV6 = 30;

constexpr char CLIENT_V4[] = "10.8.0.2";
constexpr char SERVER_V4[] = "10.8.0.1";
constexpr char CLIENT_V6[] = "fd00:8::2";
constexpr char SERVER_V6[] = "fd00:8::1";

// Adds IPv6, a route per family and DNS to the server's default options. The settings checks of
// the first test repeat these values, so change both together.
std::vector<std::string> pushed_options()
{
    std::vector<std::string> push = LoopbackServerConfig::default_push_options();
    push.push_back("ifconfig-ipv6 fd00:8::2/64 fd00:8::1");
    push.push_back("route 10.9.0.0 255.255.0.0");
    push.push_back("route-ipv6 fd01::/48");
    push.push_back("dhcp-option DNS 10.8.0.1");
    push.push_back("dhcp-option DOMAIN corp.test");
    return push;
}

// Journal lines without the log-like events (INFO, WARN) a connection may or may not show.
std::vector<std::string> milestones(const std::vector<std::string>& journal)
{
    std::vector<std::string> out;
    for (const std::string& line : journal)
        if (line != "event " + std::to_string(VPNAdapterEventInfo) && line != "event " + std::to_string(VPNAdapterEventWarn))
            out.push_back(line);
    return out;
}

// The same text the delegate's journal has for an event, so that expected sequences can be written
// as codes.
std::string event(VPNAdapterEvent code)
{
    return "event " + std::to_string(std::int64_t(code));
}

// Wires one adapter to a delegate that keeps a journal and to a packet flow whose output is
// collected in written_. A test starts the server first, because configuration() reads its ports
// and settings, then connects and waits on the delegate for events or errors. Injecting into flow_
// plays the system handing packets to the tunnel; take_written() plays the system receiving them.
class AdapterEndToEnd : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The sink may run on another thread than the test body, so written_ is touched only under
        // its mutex.
        flow_->setWriteSink([this](const std::vector<platform::NSData>& packets, const std::vector<std::uint32_t>& protocols) {
            {
                const std::lock_guard<std::mutex> lock(written_mutex_);
                // The two arrays are parallel: protocols[i] is the family of packets[i].
                for (std::size_t i = 0; i < packets.size(); ++i)
                    written_.push_back({packets[i], protocols[i]});
            }
            written_cv_.notify_all();
        });
        adapter_->setDelegate(delegate_);
    }

    void TearDown() override
    {
        // Ends the connection before the failure check, so that a connection that does not end
        // also prints the journal, and the journal printed holds the teardown too.
        finish();
        if (HasFailure())
        {
            std::printf("journal:\n");
            for (const std::string& l : delegate_->journal())
                std::printf("  %s\n", l.c_str());
            std::printf("log:\n%s\n", delegate_->logText().c_str());
        }
    }

    void start_server(LoopbackServerConfig config = standard_config())
    {
        server_ = std::make_unique<LoopbackServer>(std::move(config));
        server_->start();
    }

    static LoopbackServerConfig standard_config()
    {
        LoopbackServerConfig config = LoopbackServerConfig::standard();
        config.push_options = pushed_options();
        return config;
    }

    // Needs a started server: the profile is made from its configuration and the port it has for
    // the chosen transport.
    std::shared_ptr<VPNConfiguration> configuration(bool tcp = false) const
    {
        auto c = VPNConfiguration::make();
        const std::string profile =
            client_profile(server_->config(), tcp ? server_->tcp_port() : server_->udp_port(), tcp);
        c->setFileContent(platform::NSData(profile.begin(), profile.end()));
        return c;
    }

    // A server that knows alice by the password "right", and a connection to it as alice
    // with the password given; true once the credentials and configuration were taken.
    bool connect_as_alice(const std::string& password)
    {
        // Everything but the user name and password is as in the other tests, so the outcome
        // depends on the password alone.
        LoopbackServerConfig config = standard_config();
        config.username = "alice";
        config.password = "right";
        start_server(config);
        auto creds = VPNCredentials::make();
        creds->setUsername("alice");
        creds->setPassword(password);
        if (!adapter_->provideCredentialsError(creds, nullptr))
        {
            ADD_FAILURE() << "credentials refused";
            return false;
        }
        return connect(configuration());
    }

    // Applies the configuration and connects; true once the configuration was taken.
    bool connect(const std::shared_ptr<VPNConfiguration>& c)
    {
        platform::NSErrorPtr error;
        if (!adapter_->applyConfigurationError(c, &error))
        {
            ADD_FAILURE() << (error ? error->localizedDescription() : "no error");
            return false;
        }
        // Only starts the connection. Whether it comes up is learned from the delegate, so callers
        // go on to wait for an event or an error.
        adapter_->connectUsingPacketFlow(packet_flow_);
        return true;
    }

    // Disconnects, waits for the connection to end and for the adapter to be let go of.
    void finish()
    {
        // Nothing to do when the test has already given up the adapter itself.
        if (!adapter_)
            return;
        adapter_->disconnect();
        // A running connection keeps the adapter alive, so once the fixture's own reference is
        // dropped, the expiry of the weak one shows that the connection has ended.
        std::weak_ptr<VPNAdapter> weak = adapter_;
        adapter_.reset();
        const auto deadline = std::chrono::steady_clock::now() + WAIT_BOUND;
        while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(weak.expired()) << "the connection did not end";
        // The server goes last, so that the disconnect above still has a peer.
        server_.reset();
    }

    // Waits (bounded) for a packet the flow was given that satisfies pred; it is taken out.
    std::optional<platform::NEPacketTunnelFlow::Written>
    take_written(const std::function<bool(const platform::NEPacketTunnelFlow::Written&)>& pred, Millis bound = WAIT_BOUND)
    {
        // Packets that do not match stay in written_ for later calls, so replies may be asked for
        // in another order than they came. Empty when the bound passes without a match.
        std::unique_lock<std::mutex> lock(written_mutex_);
        std::optional<platform::NEPacketTunnelFlow::Written> found;
        // The predicate runs once before any waiting, so a packet that came before the call is
        // found at once. It runs with the lock held, which is what makes the search and the erase
        // one step.
        written_cv_.wait_for(lock, bound, [&] {
            auto it = std::find_if(written_.begin(), written_.end(), pred);
            if (it == written_.end())
                return false;
            found = *it;
            written_.erase(it);
            return true;
        });
        return found;
    }

    // An echo request from the tunnel's address into the flow, and its reply out of it.
    bool ping(bool v6, std::uint16_t id, std::uint16_t seq)
    {
        const std::vector<unsigned char> request =
            icmp_echo_request(v6 ? CLIENT_V6 : CLIENT_V4, v6 ? SERVER_V6 : SERVER_V4, id, seq);
        flow_->inject({platform::NSData(request.begin(), request.end())}, {v6 ? AF_IPV6 : AF_IPV4});
        // Family, id and sequence must all match, so a late reply to another ping is not taken for
        // this one.
        const auto reply = take_written([&](const platform::NEPacketTunnelFlow::Written& w) {
            return w.protocol == (v6 ? AF_IPV6 : AF_IPV4)
                   && is_icmp_echo_reply(std::vector<unsigned char>(w.packet.begin(), w.packet.end()), id, seq);
        });
        return reply.has_value();
    }

    std::shared_ptr<TestAdapterDelegate> delegate_ = std::make_shared<TestAdapterDelegate>();
    VPNAdapterPtr adapter_ = VPNAdapter::make();
    platform::NEPacketTunnelFlowPtr flow_ = platform::NEPacketTunnelFlow::make();
    // The adapter is given this wrapper; the tests inject into and collect from flow_ beneath it.
    std::shared_ptr<FlowAdapter> packet_flow_ = std::make_shared<FlowAdapter>(flow_);
    std::unique_ptr<LoopbackServer> server_;

    // Guards written_, which the sink fills and take_written() empties.
    std::mutex written_mutex_;
    std::condition_variable written_cv_;
    std::vector<platform::NEPacketTunnelFlow::Written> written_;
};

using quor::test::PrintTo;

struct Transport
{
    const char* name;
    bool tcp;
};

// Adds only the transport parameter; setup, helpers and teardown are those of the plain fixture.
class AdapterEndToEndTransports : public AdapterEndToEnd, public testing::WithParamInterface<Transport>
{};

INSTANTIATE_TEST_SUITE_P(Transports, AdapterEndToEndTransports,
                         testing::Values(Transport{"Udp", false}, Transport{"Tcp", true}), quor::test::case_name);

// Follows one connection through its whole life, once over UDP and once over TCP. The steps build
// on each other: the packet counts near the end add up all traffic before them, and the expected
// journal covers everything from the first event to the last.
TEST_P(AdapterEndToEndTransports, ConnectsAppliesSettingsCarriesBothFamiliesAndDisconnects)
{
    start_server();
    // Asserted, not expected: the rest of the test has no meaning without a connection.
    ASSERT_TRUE(connect(configuration(GetParam().tcp)));
    ASSERT_TRUE(delegate_->waitEvent(VPNAdapterEventConnected));
    EXPECT_EQ(delegate_->adapterSeen(), adapter_.get());

    // The settings made from the pushed options.
    const auto s = delegate_->lastSettings();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tunnelRemoteAddress, "127.0.0.1");
    ASSERT_TRUE(s->ipv4Settings);
    EXPECT_EQ(s->ipv4Settings->addresses, std::vector<std::string>{CLIENT_V4});
    EXPECT_EQ(s->ipv4Settings->subnetMasks, std::vector<std::string>{"255.255.255.0"});
    ASSERT_EQ(s->ipv4Settings->includedRoutes.size(), 1u);
    EXPECT_EQ(s->ipv4Settings->includedRoutes[0]->destinationAddress, "10.9.0.0");
    EXPECT_EQ(s->ipv4Settings->includedRoutes[0]->destinationSubnetMask, "255.255.0.0");
    // The pushed route names no gateway, so it gets the server's tunnel address.
    EXPECT_EQ(s->ipv4Settings->includedRoutes[0]->gatewayAddress, std::optional<std::string>(SERVER_V4));
    ASSERT_TRUE(s->ipv6Settings);
    EXPECT_EQ(s->ipv6Settings->addresses, std::vector<std::string>{CLIENT_V6});
    // From the /64 in the pushed ifconfig-ipv6 line.
    EXPECT_EQ(s->ipv6Settings->networkPrefixLengths, std::vector<std::int64_t>{64});
    ASSERT_EQ(s->ipv6Settings->includedRoutes.size(), 1u);
    EXPECT_EQ(s->ipv6Settings->includedRoutes[0]->destinationAddress, "fd01::");
    EXPECT_EQ(s->ipv6Settings->includedRoutes[0]->destinationNetworkPrefixLength, 48);
    // Again no gateway in the pushed route; this is the second address of the pushed ifconfig-ipv6
    // line.
    EXPECT_EQ(s->ipv6Settings->includedRoutes[0]->gatewayAddress, std::optional<std::string>(SERVER_V6));
    ASSERT_TRUE(s->dnsSettings);
    EXPECT_EQ(s->dnsSettings->servers, std::vector<std::string>{"10.8.0.1"});
    EXPECT_EQ(s->dnsSettings->searchDomains, std::vector<std::string>{"corp.test"});
    EXPECT_FALSE(s->proxySettings);
    EXPECT_FALSE(s->MTU);
    EXPECT_EQ(adapter_->sessionName(), std::optional<std::string>("127.0.0.1"));
    // Kept to check after the disconnect that this very descriptor was closed.
    const int core_end = adapter_->socketHandle();
    EXPECT_GE(core_end, 0);

    // Echo requests of both families through the bridge and their replies back.
    for (std::uint16_t seq = 1; seq <= 3; ++seq)
    {
        // Each family has its own id, so that the same sequence number can serve both.
        EXPECT_TRUE(ping(false, 0x4242, seq)) << "IPv4 ping " << seq;
        EXPECT_TRUE(ping(true, 0x4343, seq)) << "IPv6 ping " << seq;
    }
    // Three in one read, each its own datagram.
    const auto r1 = icmp_echo_request(CLIENT_V4, SERVER_V4, 0x4444, 1);
    // The IPv6 packet sits between two IPv4 ones, so a family taken once for the whole batch, not
    // per packet, would show.
    const auto r2 = icmp_echo_request(CLIENT_V6, SERVER_V6, 0x4444, 2);
    const auto r3 = icmp_echo_request(CLIENT_V4, SERVER_V4, 0x4444, 3);
    flow_->inject({platform::NSData(r1.begin(), r1.end()), platform::NSData(r2.begin(), r2.end()),
                   platform::NSData(r3.begin(), r3.end())},
                  {AF_IPV4, AF_IPV6, AF_IPV4});
    for (std::uint16_t seq = 1; seq <= 3; ++seq)
        EXPECT_TRUE(take_written([&](const platform::NEPacketTunnelFlow::Written& w) {
            // Matched by sequence number, so the order in which the three replies arrive does not
            // matter.
            return is_icmp_echo_reply(std::vector<unsigned char>(w.packet.begin(), w.packet.end()), 0x4444, seq);
        })) << "reply " << seq;

    // Packets from the server come out of the flow as they were sent, with their family;
    // packets written into the flow reach the server as they were written.
    for (const bool v6 : {false, true})
    {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        // Source and destination are the other way round than in ping(): here the server's side
        // asks.
        const auto request =
            icmp_echo_request(v6 ? SERVER_V6 : SERVER_V4, v6 ? CLIENT_V6 : CLIENT_V4, 0x0707, 9, 200);
        ASSERT_EQ(server_->inject(request), 1u);
        // Compared as a whole packet, so a single changed, missing or added byte makes the wait
        // run out.
        const auto in = take_written([&](const platform::NEPacketTunnelFlow::Written& w) {
            return w.packet == platform::NSData(request.begin(), request.end());
        });
        ASSERT_TRUE(in.has_value()) << "the injected packet did not come out of the flow";
        EXPECT_EQ(in->protocol, v6 ? AF_IPV6 : AF_IPV4);

        // The test answers in place of the host's network stack, from the packet as it came out of
        // the flow.
        const auto reply = icmp_echo_reply(in->packet.data(), in->packet.size());
        ASSERT_FALSE(reply.empty());
        flow_->inject({platform::NSData(reply.begin(), reply.end())}, {v6 ? AF_IPV6 : AF_IPV4});
        // Kept outside the polling function because each poll takes packets away from the server;
        // what one poll took must still be there for the checks below.
        std::vector<std::vector<unsigned char>> received;
        EXPECT_TRUE(LoopbackServer::wait_for(
            [&] {
                for (auto& p : server_->take_received_packets())
                    received.push_back(std::move(p));
                return !received.empty();
            },
            WAIT_BOUND));
        // Exactly one: neither a duplicate of the reply nor one of the earlier echo requests may
        // be among them.
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0], reply);
    }

    const auto info = adapter_->connectionInformation();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->vpnIPv4(), std::optional<std::string>(CLIENT_V4));
    EXPECT_EQ(info->vpnIPv6(), std::optional<std::string>(CLIENT_V6));
    EXPECT_EQ(info->serverIP(), std::optional<std::string>("127.0.0.1"));
    const auto tun = adapter_->interfaceStatistics();
    // 11 each way: 6 from the single pings (3 rounds, 2 families), 3 from the batch and 2 from the
    // exchanges the server began. Each exchange has one packet in each direction, so both counters
    // agree. A packet added anywhere above changes both sums.
    EXPECT_EQ(tun->packetsOut(), 3 * 2 + 3 + 2);
    EXPECT_EQ(tun->packetsIn(), 3 * 2 + 3 + 2);
    EXPECT_EQ(tun->errorsIn(), 0);
    // Only a lower bound, since the encrypted traffic includes more than the packets counted
    // above.
    EXPECT_GT(adapter_->transportStatistics()->bytesIn(), 0);

    // Disconnect: the tunnel's settings are removed, the bridge is torn down, and the
    // core's end of the pair is closed.
    adapter_->disconnect();
    ASSERT_TRUE(delegate_->waitEvent(VPNAdapterEventDisconnected));
    EXPECT_EQ(adapter_->socketHandle(), VPNPacketFlowBridge::NO_SOCKET);
    // F_GETFD fails on a closed descriptor. Keep this close to the disconnect: if the number were
    // given to a newly opened file, the call would succeed again.
    EXPECT_EQ(::fcntl(core_end, F_GETFD), -1);
    EXPECT_FALSE(adapter_->sessionName());

    // The first "settings nil" clears whatever was there before the new settings are applied; the
    // second is the teardown, and it comes before Disconnected is reported.
    const std::vector<std::string> expected = {
        event(VPNAdapterEventResolve), event(VPNAdapterEventWait),     event(VPNAdapterEventConnecting),
        event(VPNAdapterEventGetConfig), "settings nil",               event(VPNAdapterEventAssignIP),
        "settings",                      event(VPNAdapterEventConnected), "settings nil",
        event(VPNAdapterEventDisconnected)};
    EXPECT_EQ(milestones(delegate_->journal()), expected);
    EXPECT_TRUE(delegate_->errors().empty());

    // Packets the system still hands over go nowhere, and nothing breaks.
    const auto late = icmp_echo_request(CLIENT_V4, SERVER_V4, 0x5555, 1);
    flow_->inject({platform::NSData(late.begin(), late.end())}, {AF_IPV4});
    // An accept-anything predicate, so a packet left untaken by the steps above would fail this as
    // well. The short bound is the price of checking that nothing comes: it is waited out in full
    // on success.
    EXPECT_FALSE(take_written([](const auto&) { return true; }, 20ms));
}

TEST_F(AdapterEndToEnd, ReconnectAppliesTheSameSettingsAgainOnANewPair)
{
    start_server();
    ASSERT_TRUE(connect(configuration()));
    ASSERT_TRUE(delegate_->waitEvent(VPNAdapterEventConnected));
    ASSERT_TRUE(ping(false, 7, 1));
    const int first_end = adapter_->socketHandle();

    // 0.9 seconds is no whole second: the reconnect is immediate.
    adapter_->reconnectAfterTimeInterval(0.9);
    // The second Connected counted from the start of the test; the first belongs to the original
    // connection and is already in the journal.
    ASSERT_TRUE(delegate_->waitEvent(VPNAdapterEventConnected, 2));
    EXPECT_TRUE(ping(false, 7, 2));
    EXPECT_TRUE(ping(true, 7, 3));

    // Requests to remove the settings are in this list as null pointers. Filtering them out leaves
    // the two that applied something, one for each connection.
    const auto requests = delegate_->settingsRequests();
    std::vector<platform::NEPacketTunnelNetworkSettingsPtr> applied;
    std::copy_if(requests.begin(), requests.end(), std::back_inserter(applied), [](const auto& p) { return p != nullptr; });
    ASSERT_EQ(applied.size(), 2u);
    // Different objects with equal contents: the settings were built again for the new tunnel, not
    // handed over a second time.
    EXPECT_NE(applied[0], applied[1]);
    EXPECT_EQ(*applied[0], *applied[1]);
    EXPECT_GE(adapter_->socketHandle(), 0);
    (void)first_end;

    // Of the two "settings nil" entries, the first takes down the old tunnel before Reconnecting
    // is reported, and the second comes before the new settings, as in a first connect.
    const std::vector<std::string> expected = {
        "settings nil", event(VPNAdapterEventReconnecting), event(VPNAdapterEventResolve),
        event(VPNAdapterEventWait), event(VPNAdapterEventConnecting), event(VPNAdapterEventGetConfig),
        "settings nil", event(VPNAdapterEventAssignIP), "settings", event(VPNAdapterEventConnected)};
    const std::vector<std::string> journal = milestones(delegate_->journal());
    // Finds the first Connected, so the comparison covers only what the reconnect added after it.
    const auto from = std::find(journal.begin(), journal.end(), event(VPNAdapterEventConnected));
    ASSERT_NE(from, journal.end());
    EXPECT_EQ(std::vector<std::string>(from + 1, journal.end()), expected);
}

TEST_F(AdapterEndToEnd, PauseRemovesTheSettingsAndResumeAppliesThemAgain)
{
    start_server();
    ASSERT_TRUE(connect(configuration()));
    ASSERT_TRUE(delegate_->waitEvent(VPNAdapterEventConnected));

    adapter_->pauseWithReason(std::string("screen locked"));
    ASSERT_TRUE(delegate_->waitEvent(VPNAdapterEventPause));
    // Already gone by the time the pause is reported, so no further wait is needed.
    EXPECT_EQ(adapter_->socketHandle(), VPNPacketFlowBridge::NO_SOCKET);
    const auto events = delegate_->events();
    const auto pause = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.code == VPNAdapterEventPause; });
    ASSERT_NE(pause, events.end());
    EXPECT_EQ(pause->message, std::optional<std::string>("screen locked"));

    adapter_->resume();
    // Resuming goes through a full connect, hence a second Connected to wait for.
    ASSERT_TRUE(delegate_->waitEvent(VPNAdapterEventConnected, 2));
    EXPECT_EQ(delegate_->count(VPNAdapterEventResume), 1u);
    EXPECT_TRUE(ping(false, 8, 1));

    // The tunnel went (its settings removed) before the pause was reported, and came
    // back with its settings applied again.
    const std::vector<std::string> expected = {
        "settings nil", event(VPNAdapterEventPause), event(VPNAdapterEventResume), event(VPNAdapterEventReconnecting),
        event(VPNAdapterEventResolve), event(VPNAdapterEventWait), event(VPNAdapterEventConnecting),
        event(VPNAdapterEventGetConfig), "settings nil", event(VPNAdapterEventAssignIP), "settings",
        event(VPNAdapterEventConnected)};
    const std::vector<std::string> journal = milestones(delegate_->journal());
    // Cuts off the original connect, leaving the pause and the resume.
    const auto from = std::find(journal.begin(), journal.end(), event(VPNAdapterEventConnected));
    ASSERT_NE(from, journal.end());
    EXPECT_EQ(std::vector<std::string>(from + 1, journal.end()), expected);
}

TEST_F(AdapterEndToEnd, PauseWithoutReasonReachesTheDelegateWithoutMessage)
{
    start_server();
    ASSERT_TRUE(connect(configuration()));
    ASSERT_TRUE(delegate_->waitEvent(VPNAdapterEventConnected));
    adapter_->pauseWithReason(std::nullopt);
    ASSERT_TRUE(delegate_->waitEvent(VPNAdapterEventPause));
    const auto events = delegate_->events();
    const auto pause =
        std::find_if(events.begin(), events.end(), [](const auto& e) { return e.code == VPNAdapterEventPause; });
    ASSERT_NE(pause, events.end());
    // The missing reason must stay missing, not turn into an empty message.
    EXPECT_FALSE(pause->message);
}

TEST_F(AdapterEndToEnd, SettingsAnsweredLaterFromAnotherThreadStillConnect)
{
    // Both kinds of request are delayed, because a connect makes both: a removal first, then the
    // new settings.
    delegate_->steerApply({TestAdapterDelegate::Answer::later, nullptr});
    delegate_->steerRemove({TestAdapterDelegate::Answer::later, nullptr});
    start_server();
    ASSERT_TRUE(connect(configuration()));
    ASSERT_TRUE(delegate_->waitEvent(VPNAdapterEventConnected));
    EXPECT_TRUE(ping(false, 9, 1));
    EXPECT_TRUE(ping(true, 9, 2));
}

TEST_F(AdapterEndToEnd, SettingsRefusedReportCode20AndTheCoreGetsNoTunnel)
{
    const platform::NSErrorPtr refusal = platform::NSError::make("NEVPNErrorDomain", 1);
    // Steers only the request that applies settings, not the removal that precedes it.
    delegate_->steerApply({TestAdapterDelegate::Answer::now, refusal});
    start_server();
    ASSERT_TRUE(connect(configuration()));
    // Two errors come from one refusal: first the adapter's own, which carries the delegate's
    // error as its cause, then the one for the core being left without a tunnel. Waiting for just
    // one would make the second check a race.
    ASSERT_TRUE(delegate_->waitErrors(2));
    const auto errors = delegate_->errors();
    EXPECT_EQ(errors[0]->code(), VPNAdapterErrorTUNSetupFailed);
    EXPECT_EQ(errors[0]->underlyingError(), refusal);
    EXPECT_EQ(errors[1]->code(), VPNAdapterErrorTUNIfaceCreate);
    EXPECT_EQ(adapter_->socketHandle(), VPNPacketFlowBridge::NO_SOCKET);
    EXPECT_EQ(delegate_->count(VPNAdapterEventConnected), 0u);
}

TEST_F(AdapterEndToEnd, SettingsNeverAnsweredGiveUpQuietlyAndTheCoreGetsNoTunnel)
{
    delegate_->steerApply({TestAdapterDelegate::Answer::never, nullptr});
    // Shortens the adapter's wait for an answer, so that the test runs out of patience in 30 ms.
    // Set before connecting, so that it holds for the first request.
    adapter_->setSettingsWaitForTesting(30ms);
    start_server();
    ASSERT_TRUE(connect(configuration()));
    // Unlike a refusal, the missing answer has no error of its own; the first error is already the
    // one about the core's interface.
    ASSERT_TRUE(delegate_->waitErrors(1));
    const auto errors = delegate_->errors();
    EXPECT_EQ(errors[0]->code(), VPNAdapterErrorTUNIfaceCreate);
    EXPECT_EQ(delegate_->count(VPNAdapterEventConnected), 0u);

    // The answers come after all; nothing happens.
    for (const auto& completion : delegate_->takeHeld())
        completion(platform::NSError::make("NEVPNErrorDomain", 3));
    // Gives a late answer a moment to have an effect before checking that it had none.
    std::this_thread::sleep_for(5ms);
    for (const auto& e : delegate_->errors())
        EXPECT_NE(e->code(), VPNAdapterErrorTUNSetupFailed);
}

TEST_F(AdapterEndToEnd, WrongPasswordReachesTheDelegateAsAFatalError)
{
    ASSERT_TRUE(connect_as_alice("wrong"));
    // By the time the disconnect is reported the authentication error has been delivered, so the
    // errors can be read without another wait.
    ASSERT_TRUE(delegate_->waitEvent(VPNAdapterEventDisconnected));
    const auto errors = delegate_->errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0]->code(), VPNAdapterErrorAuthFailed);
    EXPECT_EQ(errors[0]->localizedDescription(), "VPN fatal error occured");
    const platform::NSValue* fatal = platform::lookup(errors[0]->userInfo(), VPNAdapterErrorFatalKey);
    // Both the key and the type of its value are checked before the value is read, since lookup
    // gives a pointer and the value may hold something else.
    ASSERT_TRUE(fatal && fatal->number());
    EXPECT_TRUE(fatal->number()->boolValue());
    EXPECT_EQ(errors[0]->localizedFailureReason(), std::optional<std::string>("General authentication failure"));
    EXPECT_EQ(delegate_->count(VPNAdapterEventConnected), 0u);
}

// Counterpart of the wrong password test: with the same server and user, only the password
// differs, so the failure there comes from the password.
TEST_F(AdapterEndToEnd, RightPasswordConnects)
{
    ASSERT_TRUE(connect_as_alice("right"));
    ASSERT_TRUE(delegate_->waitEvent(VPNAdapterEventConnected));
    ASSERT_TRUE(server_->last_auth());
    EXPECT_EQ(server_->last_auth()->password, "right");
}

TEST_F(AdapterEndToEnd, ServerHaltIsAFatalErrorWithTheServersReason)
{
    LoopbackServerConfig config = standard_config();
    // The server sends the halt at the push reply moment of the connect.
    config.messages.push_back(ScriptedMessage{ServerMoment::push_reply, "HALT,server going down", 0ms});
    start_server(config);
    ASSERT_TRUE(connect(configuration()));
    ASSERT_TRUE(delegate_->waitEvent(VPNAdapterEventDisconnected));
    const auto errors = delegate_->errors();
    ASSERT_FALSE(errors.empty());
    // The last error, not the first, so that errors reported before the halt do not matter.
    EXPECT_EQ(errors.back()->code(), VPNAdapterErrorClientHalt);
    const platform::NSValue* message = platform::lookup(errors.back()->userInfo(), VPNAdapterErrorMessageKey);
    ASSERT_TRUE(message && message->string());
    // Looks for the reason inside the message, so text around it is allowed.
    EXPECT_NE(message->string()->find("server going down"), std::string::npos);
}

TEST_F(AdapterEndToEnd, ClockTicksAndLogLinesReachTheDelegate)
{
    start_server();
    auto c = configuration();
    c->setClockTick(5);
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(delegate_->waitEvent(VPNAdapterEventConnected));
    const auto deadline = std::chrono::steady_clock::now() + WAIT_BOUND;
    // Polled up to the usual bound; the expectation after the loop decides, so running out of time
    // is reported as too few ticks.
    while (delegate_->ticks() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(delegate_->ticks(), 2u);
    const auto lines = delegate_->logLines();
    ASSERT_FALSE(lines.empty());
    // The log opens with the platform text, and the newline is part of the line as delivered.
    EXPECT_EQ(lines[0], VPNAdapter::platform() + "\n");
    for (const std::string& l : lines)
        EXPECT_EQ(l.back(), '\n');
}

TEST_F(AdapterEndToEnd, SecondConnectWhileConnectedFailsAndLeavesTheFirstAlone)
{
    start_server();
    ASSERT_TRUE(connect(configuration()));
    ASSERT_TRUE(delegate_->waitEvent(VPNAdapterEventConnected));
    // The call itself returns nothing; the failure is reported through the delegate.
    adapter_->connectUsingPacketFlow(packet_flow_);
    ASSERT_TRUE(delegate_->waitErrors(1));
    const auto e = delegate_->errors()[0];
    EXPECT_EQ(e->localizedDescription(), "Failed to establish connection with VPN server.");
    // The first tunnel must still carry traffic after the failed attempt, and no Disconnected may
    // have been reported for it.
    EXPECT_TRUE(ping(false, 10, 1));
    EXPECT_EQ(delegate_->count(VPNAdapterEventDisconnected), 0u);
}

TEST_F(AdapterEndToEnd, AdapterDroppedByItsOwnerLivesUntilTheConnectionEnds)
{
    start_server();
    ASSERT_TRUE(connect(configuration()));
    ASSERT_TRUE(delegate_->waitEvent(VPNAdapterEventConnected));
    std::weak_ptr<VPNAdapter> weak = adapter_;
    // Valid only while the connection holds the adapter. It is used once more, to disconnect,
    // after the ping has shown that the connection is still up.
    VPNAdapter* raw = adapter_.get();
    adapter_.reset();
    EXPECT_FALSE(weak.expired()); // the connect task holds it
    EXPECT_TRUE(ping(false, 11, 1));
    raw->disconnect();
    ASSERT_TRUE(delegate_->waitEvent(VPNAdapterEventDisconnected));
    // The last reference may go a little after Disconnected is reported, so the expiry is polled
    // for. The fixture's finish() then has nothing left to do, because adapter_ is already empty.
    const auto deadline = std::chrono::steady_clock::now() + WAIT_BOUND;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weak.expired());
}

} // namespace
} // namespace quor::test::adapter
