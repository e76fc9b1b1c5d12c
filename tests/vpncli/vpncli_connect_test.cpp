// The blocking connect run: stop before and during the run, from the connection's own
// thread and from another, a second connect, set-up failures, the clock tick and the
// log channel.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/vpncli/test_client.hpp"

namespace quor::test::vpncli {
namespace {

using ClientAPI::VPNClient;

// The tests run the client's blocking connect() against a loopback profile. A test evaluates a
// configuration, then calls connect(), which returns when the run ends; the stop therefore comes
// before the call, from a second thread or from a callback inside the run. What happened is read
// from the returned status and from what TestClient recorded: events, journal, log lines and the
// count of protected sockets. The last tests need no client and drive the exception-to-status
// conversion and the per-thread log channel directly.
TEST(VpncliConnect, StopBeforeTheConnectionIsReadyIsNotLost)
{
    TestClient client;
    ASSERT_FALSE(client.eval_config(loopback_config()).error);
    // No run exists yet to receive this request, so the client has to remember it. If it were
    // dropped, connect() below could go on blocking the test.
    client.stop(); // before connect() has even begun
    const ClientAPI::Status status = client.connect();
    EXPECT_FALSE(status.error) << status.message;
    ASSERT_FALSE(client.event_names().empty());
    EXPECT_EQ(client.event_names().back(), "DISCONNECTED");
}

TEST(VpncliConnect, StopFromAnotherThreadEndsTheRun)
{
    TestClient client;
    ASSERT_FALSE(client.eval_config(loopback_config()).error);
    ClientAPI::Status status;
    std::thread runner([&]() { status = client.connect(); });
    // A protected socket shows that the run is under way, so the stop lands in the middle of it.
    // The wait gives up after 5000 sleeps of 1 ms and stops the client anyway, so join() is still
    // reached.
    for (int i = 0; i < 5000 && client.protected_sockets.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client.stop();
    // The runner writes status without a lock; join() orders that write before the reads below.
    runner.join();
    EXPECT_FALSE(status.error) << status.message;
    EXPECT_EQ(client.event_names().back(), "DISCONNECTED");
    // Stopping again after the end does nothing harmful.
    client.stop();
    // These calls have no run to act on. Nothing is asserted: a crash, a hang or an escaping
    // exception would fail the test.
    client.pause("late");
    client.resume();
    client.reconnect(1);
    client.post_cc_msg("late");
}

TEST(VpncliConnect, SecondConnectFailsAtOnce)
{
    TestClient client;
    ASSERT_FALSE(client.eval_config(loopback_config()).error);
    // The early stop lets the first run finish by itself, so the second connect() meets a client
    // whose run is already over.
    client.stop();
    ASSERT_FALSE(client.connect().error);
    const ClientAPI::Status again = client.connect();
    EXPECT_TRUE(again.error);
    EXPECT_EQ(again.message, "ClientState::attach() can only be called once per ClientState instantiation");
}

TEST(VpncliConnect, KernelDataChannelIsRefusedWithAStatus)
{
    TestClient client;
    ClientAPI::Config config = loopback_config();
    config.dco = true;
    // The setting passes evaluation; the refusal comes later, from connect(), and as a status
    // instead of an exception.
    ASSERT_FALSE(client.eval_config(config).error);
    const ClientAPI::Status status = client.connect();
    EXPECT_TRUE(status.error);
    EXPECT_EQ(status.message, "option_error: DCO not enabled in this build");
}

TEST(VpncliConnect, ClockTicksUntilDisconnectedAndSurvivesAThrowingTick)
{
    TestClient client;
    ClientAPI::Config config = loopback_config();
    config.clockTickMS = 1;
    ASSERT_FALSE(client.eval_config(config).error);
    client.on_tick = [&client]() {
        const int n = client.ticks.load();
        // The run must outlive this exception: the stop is requested at count 4, so a clock that
        // died at count 2 would leave connect() waiting.
        if (n == 2)
            throw std::runtime_error("the application's tick failed");
        if (n == 4)
            client.stop();
    };
    ASSERT_FALSE(client.connect().error);
    // At least 4, not exactly 4, because more ticks may come between the stop request and the end
    // of the run.
    EXPECT_GE(client.ticks.load(), 4);
    const auto journal = client.journal();
    // Events and ticks share one journal in order, so a search that starts at DISCONNECTED finds a
    // late tick: "tick", "event:DISCONNECTED", "tick" would fail.
    const auto disconnected = std::find(journal.begin(), journal.end(), "event:DISCONNECTED");
    ASSERT_NE(disconnected, journal.end());
    EXPECT_EQ(std::find(disconnected, journal.end(), "tick"), journal.end()) << "a tick after DISCONNECTED";
}

TEST(VpncliConnect, LogLinesOfTheConnectThreadReachTheApplication)
{
    TestClient client;
    ASSERT_FALSE(client.eval_config(loopback_config()).error);
    client.stop();
    ASSERT_FALSE(client.connect().error);
    const auto logs = client.logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front(), VPNClient::platform() + "\n");
    for (const auto& line : logs)
        EXPECT_EQ(line.back(), '\n');
    // The thread's slot is empty again afterwards.
    EXPECT_FALSE(Log::defined());
}

// Adds the external key marker but no alias, so that a test can choose between leaving the alias
// out and setting one.
ClientAPI::Config external_pki_config()
{
    ClientAPI::Config config = loopback_config();
    config.contentList.emplace_back("EXTERNAL_PKI", "1");
    return config;
}

TEST(VpncliConnect, ExternalKeyWithoutAliasEndsTheSetUp)
{
    TestClient client;
    const ClientAPI::EvalConfig ev = client.eval_config(external_pki_config());
    ASSERT_FALSE(ev.error) << ev.message;
    ASSERT_TRUE(ev.externalPki);
    const ClientAPI::Status status = client.connect();
    EXPECT_TRUE(status.error);
    EXPECT_EQ(status.message, "Missing External PKI alias");
    // No event and no protected socket: the failure came during set-up, and the status is its one
    // report.
    EXPECT_TRUE(client.events().empty());
    EXPECT_EQ(client.protected_sockets.load(), 0);
}

TEST(VpncliConnect, FailedCertificateRequestReportsAndStartsNothing)
{
    TestClient client; // its certificate request always fails
    ClientAPI::Config config = external_pki_config();
    config.externalPkiAlias = "my-key";
    ASSERT_FALSE(client.eval_config(config).error);
    const ClientAPI::Status status = client.connect();
    // Unlike the missing alias, this failure leaves the status without an error and arrives as a
    // fatal event. A caller that looks at the status alone would miss it.
    EXPECT_FALSE(status.error) << status.message;
    ASSERT_EQ(client.events().size(), 1u);
    EXPECT_EQ(client.events()[0].name, "EPKI_ERROR");
    EXPECT_EQ(client.events()[0].info, "no external key here");
    EXPECT_TRUE(client.events()[0].fatal);
    EXPECT_EQ(client.protected_sockets.load(), 0);
}

TEST(VpncliStatus, FromExceptions)
{
    const ClientAPI::Status coded = ClientAPI::status_from_exception(ErrorCode(Error::TUN_HALT, true, "tunnel gone"));
    EXPECT_TRUE(coded.error);
    EXPECT_EQ(coded.status, "TUN_HALT"); // the fatal bit is not part of the name
    EXPECT_EQ(coded.message, "tunnel gone");
    EXPECT_EQ(ClientAPI::status_from_exception(ErrorCode(Error::Type(200), false, "odd")).status, "UNKNOWN_ERROR_TYPE");
    // An exception without a code gives an empty status name. Its 300 characters are cut to 256
    // and "..." is added, 259 in all.
    const ClientAPI::Status plain = ClientAPI::status_from_exception(Exception(std::string(300, 'x')));
    EXPECT_TRUE(plain.status.empty());
    EXPECT_EQ(plain.message, std::string(256, 'x') + "...");
    EXPECT_EQ(ClientAPI::status_from_exception(Exception("line\nbreak")).message.find('\n'), std::string::npos);
}

// Keeps lines in order of arrival without a lock, which suffices while lines from other threads do
// not reach it.
struct Collector : public ClientAPI::LogReceiver
{
    void log(const ClientAPI::LogInfo& info) override { lines.push_back(info.text); }
    std::vector<std::string> lines;
};

TEST(VpncliLogChannel, ChannelsNestAndOtherThreadsAreNotHeard)
{
    // Both collectors are declared before the channels that take their addresses, so they outlive
    // them.
    Collector outer;
    Collector inner;
    {
        const ClientAPI::LogChannel a(&outer);
        QUOR_LOG("one " << 1);
        {
            // While b lives it takes this thread's lines away from a; when it is destroyed a hears
            // them again, so "three" goes to outer.
            const ClientAPI::LogChannel b(&inner);
            QUOR_LOG("two");
            // A channel belongs to the thread that made it. The join keeps both channels alive
            // while the other thread logs, so its line could have been heard if channels were
            // shared.
            std::thread other([]() { QUOR_LOG("from elsewhere"); });
            other.join();
        }
        QUOR_LOG("three");
    }
    QUOR_LOG("nobody");
    EXPECT_EQ(outer.lines, (std::vector<std::string>{"one 1\n", "three\n"}));
    EXPECT_EQ(inner.lines, std::vector<std::string>{"two\n"});
}

} // namespace
} // namespace quor::test::vpncli
