// The moment between a "RELAY" and the next attempt, when the machine holds the relay's
// live transport: whatever ends the machine then must close that transport too, or its
// outstanding receives keep the event loop (and connect()) running.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/transport/transport_relay.hpp"
#include "tests/client/client_connect_fakes.hpp"
#include "tests/support/client/session_fakes.hpp"

namespace quor::test::connect {
namespace {

constexpr int CONNECTION_TIMEOUT_S = 10;

struct RelayEndCase
{
    const char* name;
    // Runs before the session reports the relay (clock moves that must come first).
    std::function<void(TestConnect&, asio::io_context&)> before_relay;
    // Ends the machine after the relay and before the restart wait has run.
    std::function<void(TestConnect&, asio::io_context&)> after_relay;
    std::vector<std::string> events;
};

void PrintTo(const RelayEndCase& c, std::ostream* os)
{
    *os << c.name;
}

class ClientConnectRelayEnd : public ConnectFixture, public ::testing::WithParamInterface<RelayEndCase>
{};

TEST_P(ClientConnectRelayEnd, ClosesTheTransportNoAttemptTook)
{
    const RelayEndCase& c = GetParam();
    options->poll_enabled = false;
    options->connection_timeout = CONNECTION_TIMEOUT_S;
    start();

    FakeTransport::Ptr live(new FakeTransport(io, nullptr, TransportScript(), nullptr, nullptr));
    {
        TransportRelayFactory::NullParent old_parent(true);
        options->last().relay_factory.reset(new TransportRelayFactory(io, live, &old_parent));
    }
    c.before_relay(*connect, io);
    options->last().end(Error::RELAY);
    c.after_relay(*connect, io);
    settle(io);

    EXPECT_TRUE(connect->halted());
    EXPECT_EQ(options->sessions.size(), 1u) << "the stop came before the next attempt";
    EXPECT_EQ(names(), c.events);
    EXPECT_TRUE(live->stopped()) << "the relay's transport is still open after the stop";
}

void nothing(TestConnect&, asio::io_context&) {}

std::vector<RelayEndCase> relay_end_cases()
{
    const auto graceful_stop = [](TestConnect& c, asio::io_context&) { c.graceful_stop(); };
    // The connection timer, armed by the first attempt, is already due when the relay
    // comes, so its expiry runs before the restart wait's.
    const auto pass_the_connection_timeout = [](TestConnect&, asio::io_context&) {
        FakeClock::ticks += (CONNECTION_TIMEOUT_S + 1) * 1024;
    };
    const auto pause_then_stop = [](TestConnect& c, asio::io_context& io) {
        c.pause("test");
        settle(io);
        ASSERT_FALSE(c.halted());
        c.stop();
    };
    return {
        {"ApplicationStop", nothing, graceful_stop, {"RELAY", "DISCONNECTED"}},
        {"ConnectionTimeout", pass_the_connection_timeout, nothing, {"RELAY", "CONNECTION_TIMEOUT", "DISCONNECTED"}},
        {"PauseThenStop", nothing, pause_then_stop, {"RELAY", "PAUSE", "DISCONNECTED"}},
    };
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, ClientConnectRelayEnd, ::testing::ValuesIn(relay_end_cases()),
                         [](const ::testing::TestParamInfo<RelayEndCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace quor::test::connect
