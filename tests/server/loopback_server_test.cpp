// The loopback test server seen from our client engine over real loopback sockets: the
// handshake and push reply, ICMP echo through the data channel, credentials and
// challenges, scripted and injected control messages, restarts on the same port, and
// the failure modes. Every case runs over UDP and over TCP unless it is about one.
#include <gtest/gtest.h>

#include <memory>

#include "core/foundation/base64.hpp"
#include "tests/server/engine_client.hpp"
#include "tests/support/server/icmp_echo.hpp"

namespace quor::test {
namespace {

using namespace std::chrono_literals;

// Runs real engine clients against a loopback server and compares what both sides saw. A test
// edits the configuration, starts the server, connects clients and then drives the event loop
// until a message, packet, fault or counter shows up. The server works without being driven, but
// the clients move only while drive() runs, so waiting any other way would stall them. This helper
// joins the configured options with commas, the form in which the client receives them.
std::string push_reply_of(const LoopbackServerConfig& c)
{
    std::string s = "PUSH_REPLY,";
    for (std::size_t i = 0; i < c.push_options.size(); ++i)
        s += (i ? "," : "") + c.push_options[i];
    return s;
}

// The parameter picks the transport: false is UDP, true is TCP. Tests change config before
// start_server(), which builds the server from it.
class ServerTest : public ::testing::TestWithParam<bool>
{
  protected:
    ServerTest()
    {
        SessionSetup setup;
        setup.wrap = ControlWrap::TLS_CRYPT;
        // Client and server settings come from one session set-up, so their keys and ciphers
        // agree. The server half is copied to config for tests to change, and the client half
        // stays private.
        configs_ = matched_configs(setup, tcp());
        config = configs_.server;
    }

    bool tcp() const { return GetParam(); }
    unsigned short port() const { return tcp() ? server->tcp_port() : server->udp_port(); }

    void start_server()
    {
        server = std::make_unique<LoopbackServer>(config);
        server->start();
    }

    // A new client of the running server; each has its own socket.
    EngineClient& new_client()
    {
        auto stats = RCPtr<CountingStats>(new CountingStats());
        // Every client works on its own copy, as every session of the client does.
        ProtoContext::Config::Ptr c(new ProtoContext::Config(*configs_.client));
        // The EngineClient constructor writes the address of its own clock into the configuration
        // it gets. Sharing one would make the clients read the clock of the latest.
        clients_.push_back(std::make_unique<EngineClient>(io, c, stats, port(), tcp()));
        // The vector holds pointers, so this reference stays valid when later clients make it
        // grow.
        return *clients_.back();
    }

    // Only starts the connection; the caller has to drive the client before anything arrives. The
    // credentials are set first because the handshake sends them.
    EngineClient& connect(const std::string& user = "", const std::string& pass = "")
    {
        EngineClient& c = new_client();
        c.username = user;
        c.password = pass;
        c.connect();
        return c;
    }

    static bool got(const EngineClient& c, const std::string& prefix) { return c.has_message(prefix); }

    // Shared by the clients, so driving one also moves the sockets of the others, though only the
    // driven one gets its housekeeping. It is declared before clients_ and so outlives them.
    asio::io_context io;
    LoopbackServerConfig config;
    std::unique_ptr<LoopbackServer> server;

  private:
    MatchedConfigs configs_;
    std::vector<std::unique_ptr<EngineClient>> clients_;
};

INSTANTIATE_TEST_SUITE_P(Transport, ServerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TCP" : "UDP"; });

TEST_P(ServerTest, HandshakeEndsWithThePushReplyOfTheConfiguration)
{
    start_server();
    EXPECT_NE(port(), 0);
    EngineClient& c = connect();
    // Stopping on an error as well shows the engine's own text at once instead of a timeout after
    // 3 seconds.
    ASSERT_TRUE(c.drive([&] { return got(c, "PUSH_REPLY,") || !c.error.empty(); })) << c.error;
    EXPECT_EQ(c.messages.front(), push_reply_of(config));
    // The comparison above follows the configuration; this literal also pins the standard options,
    // so a change to them shows up here.
    EXPECT_EQ(c.messages.front(),
              "PUSH_REPLY,topology subnet,ifconfig 10.8.0.2 255.255.255.0,route-gateway 10.8.0.1,ping 10,"
              "ping-restart 60,peer-id 0,cipher AES-256-GCM");
    EXPECT_TRUE(c.data_channel_ready());
    const LoopbackServerCounters& n = server->counters();
    EXPECT_EQ(n.handshakes, 1u);
    EXPECT_GE(n.push_requests, 1u);
    EXPECT_GE(n.push_replies, 1u);
    EXPECT_EQ(tcp() ? n.tcp_connections.load() : n.udp_sessions.load(), 1u);
    EXPECT_EQ(server->sessions(), 1u);
    ASSERT_TRUE(server->last_auth());
    EXPECT_NE(server->last_auth()->peer_info.find("IV_"), std::string::npos);
    EXPECT_EQ(server->received_control_messages().front(), "PUSH_REQUEST");
}

TEST_P(ServerTest, EchoRequestsOfBothFamiliesComeBackThroughTheDataChannel)
{
    start_server();
    EngineClient& c = connect();
    ASSERT_TRUE(c.drive([&] { return got(c, "PUSH_REPLY,"); }));
    // Data can be sent only once the handshake has given the engine keys, hence the wait for the
    // push reply. The sequence numbers 1 and 2 tell the two replies apart.
    ASSERT_TRUE(c.send_ip(icmp_echo_request("10.8.0.2", "10.8.0.1", 77, 1)));
    ASSERT_TRUE(c.send_ip(icmp_echo_request("fd00::2", "fd00::1", 77, 2)));
    ASSERT_TRUE(c.drive([&] { return c.tun.size() >= 2; }));
    EXPECT_TRUE(is_icmp_echo_reply(c.tun[0], 77, 1));
    EXPECT_TRUE(is_icmp_echo_reply(c.tun[1], 77, 2));
    EXPECT_EQ(server->counters().echo_replies, 2u);
    EXPECT_EQ(server->counters().data_packets_in, 2u);
    EXPECT_TRUE(server->take_received_packets().empty()); // echo requests are not kept
}

TEST_P(ServerTest, OtherPacketsAreKeptAndInjectedPacketsReachTheClient)
{
    start_server();
    EngineClient& c = connect();
    ASSERT_TRUE(c.drive([&] { return got(c, "PUSH_REPLY,"); }));
    auto other = icmp_echo_request("10.8.0.2", "10.8.0.1", 5, 5);
    // Byte 9 of an IPv4 header is the protocol, and 17 is UDP. The header checksum is left as it
    // was, and the packet must still be kept byte for byte.
    other[9] = 17; // not ICMP any more
    ASSERT_TRUE(c.send_ip(other));
    // The condition turns the client's loop for 5 ms on each check, because its done function
    // never holds. Without that the client would not be served while the test waits for the
    // server.
    ASSERT_TRUE(LoopbackServer::wait_for([&] {
        c.drive([] { return false; }, 5ms);
        return server->counters().data_packets_in >= 1;
    }));
    const auto kept = server->take_received_packets();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], other);

    const auto injected = icmp_echo_request("10.8.0.1", "10.8.0.2", 1, 9);
    // The result is the number of clients the packet was sent to.
    EXPECT_EQ(server->inject(injected), 1u);
    ASSERT_TRUE(c.drive([&] { return !c.tun.empty(); }));
    EXPECT_EQ(c.tun[0], injected);
}

TEST_P(ServerTest, ControlMessagesSentAtRunTimeReachEveryAuthenticatedClient)
{
    start_server();
    EngineClient& a = connect();
    EngineClient& b = connect();
    // Driving a is enough for both clients, because they share the event loop.
    ASSERT_TRUE(a.drive([&] { return got(a, "PUSH_REPLY,") && got(b, "PUSH_REPLY,"); }));
    EXPECT_EQ(server->send_control("INFO,hello there"), 2u);
    ASSERT_TRUE(a.drive([&] { return got(a, "INFO,") && got(b, "INFO,"); }));
    EXPECT_EQ(a.messages.back(), "INFO,hello there");
    EXPECT_EQ(server->counters().control_messages_out, 2u);
}

// The scripted moments, in the order a client sees them.
struct ScriptCase
{
    const char* name;
    std::vector<ScriptedMessage> messages;
    std::vector<std::string> expected; // message prefixes in order
};

TEST_P(ServerTest, ScriptedMessagesArriveAtTheirMoments)
{
    // The string with two messages needs its length spelled out: 12 characters, a zero byte and 12
    // more make 25. Built from the bare literal it would end at the zero and lose the second
    // message.
    const std::vector<ScriptCase> cases = {
        {"halt after push", {{ServerMoment::push_reply, "HALT,going down", 0ms}}, {"PUSH_REPLY,", "HALT,going down"}},
        {"restart after push",
         {{ServerMoment::push_reply, "RESTART,[P]:try again", 0ms}},
         {"PUSH_REPLY,", "RESTART,[P]:try again"}},
        {"info before push and later halt",
         {{ServerMoment::authenticated, "INFO,welcome", 0ms}, {ServerMoment::push_reply, "HALT", 30ms}},
         {"INFO,welcome", "PUSH_REPLY,", "HALT"}},
        {"info_pre at the push request",
         {{ServerMoment::push_request, "INFO_PRE,wait", 0ms}},
         {"INFO_PRE,wait", "PUSH_REPLY,"}},
        {"two messages in one record",
         {{ServerMoment::push_request, std::string("INFO_PRE,one\0INFO_PRE,two", 25), 0ms}},
         {"INFO_PRE,one", "INFO_PRE,two", "PUSH_REPLY,"}},
        // Held back behind the push reply on the wire, but handed up in its place.
        {"held back", {{ServerMoment::push_request, "INFO_PRE,late", 0ms, true}}, {"INFO_PRE,late", "PUSH_REPLY,"}},
    };
    for (const ScriptCase& sc : cases)
    {
        SCOPED_TRACE(sc.name);
        config.messages = sc.messages;
        start_server();
        EngineClient& c = connect();
        ASSERT_TRUE(c.drive([&] { return c.messages.size() >= sc.expected.size(); }));
        // The wait ends at the expected count or above, so the exact size is checked too: a
        // surplus message is a failure.
        ASSERT_EQ(c.messages.size(), sc.expected.size());
        for (std::size_t i = 0; i < sc.expected.size(); ++i)
            EXPECT_EQ(c.messages[i].rfind(sc.expected[i], 0), 0u) << c.messages[i];
        // The next case sets new messages, which take effect in a newly built server. Clients of
        // earlier cases stay in the fixture until the test ends.
        server.reset();
    }
}

TEST_P(ServerTest, AuthPendingComesFirstAndThePushReplyLater)
{
    config.messages = {{ServerMoment::authenticated, "AUTH_PENDING,timeout 30", 0ms}};
    // The delay opens a gap in which the pending message has arrived and the push reply has not.
    // The client is checked every few milliseconds, well within the 150.
    config.push_reply_delay = 150ms;
    start_server();
    EngineClient& c = connect();
    ASSERT_TRUE(c.drive([&] { return got(c, "AUTH_PENDING"); }));
    EXPECT_FALSE(got(c, "PUSH_REPLY,"));
    ASSERT_TRUE(c.drive([&] { return got(c, "PUSH_REPLY,"); }));
    ASSERT_EQ(c.messages.size(), 2u);
    EXPECT_EQ(c.messages[0], "AUTH_PENDING,timeout 30");
    EXPECT_EQ(server->counters().push_replies, 1u);
}

TEST_P(ServerTest, NoPushReplyWhenTheServerDoesNotAnswerPushRequests)
{
    config.answer_push_request = false;
    start_server();
    EngineClient& c = connect();
    ASSERT_TRUE(c.drive([&] { return server->counters().push_requests >= 1; }));
    // The condition never holds, so this runs for the full 50 ms and gives an unwanted reply time
    // to arrive.
    c.drive([] { return false; }, 50ms);
    EXPECT_TRUE(c.messages.empty());
}

// ---- credentials

struct CredsCase
{
    const char* name;
    std::string user;
    std::string pass;
    std::string expected; // the first message
};

TEST_P(ServerTest, UserAndPasswordAreCheckedAndRefusedWithTheConfiguredText)
{
    config.username = "alice";
    config.password = "wonderland";
    config.auth_failed_text = "bad credentials";
    start_server();
    const std::vector<CredsCase> cases = {
        {"right", "alice", "wonderland", "PUSH_REPLY,"},
        {"wrong password", "alice", "looking-glass", "AUTH_FAILED,bad credentials"},
        {"wrong user", "bob", "wonderland", "AUTH_FAILED,bad credentials"},
        {"none", "", "", "AUTH_FAILED,bad credentials"},
    };
    for (const CredsCase& cc : cases)
    {
        SCOPED_TRACE(cc.name);
        EngineClient& c = connect(cc.user, cc.pass);
        ASSERT_TRUE(c.drive([&] { return !c.messages.empty(); }));
        EXPECT_EQ(c.messages[0].rfind(cc.expected, 0), 0u) << c.messages[0];
        // Read after the client got its answer, when the server has processed this login, and
        // before the next case replaces it.
        EXPECT_EQ(server->last_auth()->username, cc.user);
    }
    // One server takes all four logins, so the counters add up to three refusals and one push
    // reply.
    EXPECT_EQ(server->counters().auth_failures, 3u);
    EXPECT_EQ(server->counters().push_replies, 1u);
}

TEST_P(ServerTest, BareAuthFailedWhenTheTextIsEmpty)
{
    config.username = "alice";
    config.password = "x";
    config.auth_failed_text.clear();
    start_server();
    EngineClient& c = connect("alice", "y");
    ASSERT_TRUE(c.drive([&] { return !c.messages.empty(); }));
    // Compared in full, because a trailing comma after the missing text would pass a prefix check.
    EXPECT_EQ(c.messages[0], "AUTH_FAILED");
}

TEST_P(ServerTest, DynamicChallengeThenTheRightResponseIsAccepted)
{
    config.username = "alice";
    config.password = "wonderland";
    config.dynamic_challenge = DynamicChallenge{};
    start_server();

    EngineClient& first = connect("alice", "wonderland");
    ASSERT_TRUE(first.drive([&] { return !first.messages.empty(); }));
    // The user name travels in Base64, so alice appears as YWxpY2U= between the state id and the
    // prompt.
    EXPECT_EQ(first.messages[0],
              "AUTH_FAILED,CRV1:R,E:7a1f:" + Base64().encode(std::string("alice")) + ":Enter the code");
    EXPECT_EQ(server->counters().challenges, 1u);

    // The answer comes from a new client in the password field, with the state id repeated before
    // the code. The server therefore has to recognise a challenge that it gave to another session.
    EngineClient& wrong = connect("alice", "CRV1::7a1f::000000");
    ASSERT_TRUE(wrong.drive([&] { return !wrong.messages.empty(); }));
    EXPECT_EQ(wrong.messages[0].rfind("AUTH_FAILED", 0), 0u);
    // A wrong code is refused outright and not met with a second challenge.
    EXPECT_EQ(wrong.messages[0].find("CRV1"), std::string::npos);

    // The same state id still works after the failed attempt, so a wrong code does not use up the
    // challenge.
    EngineClient& right = connect("alice", "CRV1::7a1f::424242");
    ASSERT_TRUE(right.drive([&] { return !right.messages.empty(); }));
    EXPECT_EQ(right.messages[0].rfind("PUSH_REPLY,", 0), 0u);

    // A wrong password gets the ordinary refusal, so the challenge is offered only after the
    // password has passed.
    EngineClient& bad_pass = connect("alice", "nope");
    ASSERT_TRUE(bad_pass.drive([&] { return !bad_pass.messages.empty(); }));
    EXPECT_EQ(bad_pass.messages[0].rfind("AUTH_FAILED,user/password", 0), 0u);
}

TEST_P(ServerTest, StaticChallengeResponseIsCheckedWithThePassword)
{
    config.username = "alice";
    config.password = "wonderland";
    config.static_challenge_response = "123456";
    start_server();
    const Base64 b64;
    // Password and response are encoded separately, so a colon in either cannot be taken for the
    // separator. For oz and 123456 the result is SCRV1:b3o=:MTIzNDU2.
    auto scrv1 = [&](const std::string& p, const std::string& r) {
        return "SCRV1:" + b64.encode(p) + ":" + b64.encode(r);
    };
    // Both parts have to be right. The correct password sent plainly is refused too, since it
    // brings no response.
    const std::vector<CredsCase> cases = {
        {"right", "alice", scrv1("wonderland", "123456"), "PUSH_REPLY,"},
        {"wrong response", "alice", scrv1("wonderland", "654321"), "AUTH_FAILED"},
        {"wrong password", "alice", scrv1("oz", "123456"), "AUTH_FAILED"},
        {"plain password", "alice", "wonderland", "AUTH_FAILED"},
        {"not Base64", "alice", "SCRV1:***:***", "AUTH_FAILED"},
    };
    for (const CredsCase& cc : cases)
    {
        SCOPED_TRACE(cc.name);
        EngineClient& c = connect(cc.user, cc.pass);
        ASSERT_TRUE(c.drive([&] { return !c.messages.empty(); }));
        EXPECT_EQ(c.messages[0].rfind(cc.expected, 0), 0u) << c.messages[0];
    }
}

// ---- restarts and failure modes

TEST_P(ServerTest, RestartComesBackOnTheSamePortAndTakesNewClients)
{
    start_server();
    // Both ports are recorded whichever transport is tested, because the server opens both and
    // must get both back.
    const unsigned short udp = server->udp_port(), tcp_port = server->tcp_port();
    EngineClient& before = connect();
    ASSERT_TRUE(before.drive([&] { return got(before, "PUSH_REPLY,"); }));

    server->restart();
    EXPECT_TRUE(server->running());
    EXPECT_EQ(server->udp_port(), udp);
    EXPECT_EQ(server->tcp_port(), tcp_port);
    EXPECT_EQ(server->sessions(), 0u);
    // Only TCP is checked, as a UDP client gets no signal when its server goes away.
    if (tcp())
    {
        // The connection went with the old server.
        EXPECT_TRUE(before.drive([&] { return !before.transport_fault.empty(); })) << "no end of stream";
    }

    EngineClient& after = connect();
    ASSERT_TRUE(after.drive([&] { return got(after, "PUSH_REPLY,"); }));
    EXPECT_EQ(server->counters().handshakes, 2u); // counters span restarts
}

TEST_P(ServerTest, RestartWithANewConfigurationAppliesIt)
{
    start_server();
    // A changed copy, so the halt message can only come from the configuration given to restart().
    LoopbackServerConfig halting = config;
    halting.messages = {{ServerMoment::push_reply, "HALT,maintenance", 0ms}};
    server->restart(halting);
    EngineClient& c = connect();
    ASSERT_TRUE(c.drive([&] { return got(c, "HALT"); }));
    EXPECT_EQ(c.messages.back(), "HALT,maintenance");
}

TEST_P(ServerTest, SilentServerReadsButNeverAnswersUntilToldToSpeak)
{
    config.silent = true;
    start_server();
    EngineClient& c = connect();
    // Waiting for a packet to arrive first shows that the silence below is a choice and not a
    // failure to receive.
    ASSERT_TRUE(c.drive([&] { return server->counters().packets_in >= 1; }));
    c.drive([] { return false; }, 100ms);
    EXPECT_EQ(server->counters().packets_out, 0u);
    EXPECT_TRUE(c.messages.empty());
    EXPECT_FALSE(c.data_channel_ready());

    // Silence is lifted on the running server, and a fresh client then completes its handshake
    // without a restart.
    server->set_silent(false);
    EngineClient& d = connect();
    ASSERT_TRUE(d.drive([&] { return got(d, "PUSH_REPLY,"); }));
}

TEST_P(ServerTest, DroppedFirstPacketIsMadeUpOverUdpAndStallsTcp)
{
    config.drop_first_packets = 1;
    start_server();
    EngineClient& c = connect();
    if (tcp())
    {
        // A stream is never retransmitted: the server waits for a reset it will not get.
        ASSERT_TRUE(c.drive([&] { return server->counters().packets_dropped == 1; }));
        c.drive([] { return false; }, 100ms);
        EXPECT_TRUE(c.messages.empty());
        EXPECT_EQ(server->counters().packets_out, 0u);
    }
    else
    {
        // The lost packet is replaced only when the client's retransmit timer runs out, so the
        // bound is 4 seconds instead of the default 3.
        ASSERT_TRUE(c.drive([&] { return got(c, "PUSH_REPLY,"); }, 4000ms));
        EXPECT_EQ(server->counters().packets_dropped, 1u);
    }
}

TEST_P(ServerTest, ClosingMidHandshakeEndsTheConnection)
{
    // Two packets are too few to finish a handshake, which the zero count at the end confirms.
    config.close_after_packets = 2;
    start_server();
    EngineClient& c = connect();
    ASSERT_TRUE(c.drive([&] { return server->counters().sessions_closed >= 1; }));
    if (tcp())
    {
        EXPECT_TRUE(c.drive([&] { return !c.transport_fault.empty(); }));
    }
    // Gives the client time to go on, so the checks below would notice a handshake that completed
    // after the close.
    c.drive([] { return false; }, 50ms);
    EXPECT_FALSE(c.data_channel_ready());
    EXPECT_EQ(server->counters().handshakes, 0u);
}

TEST_P(ServerTest, DroppedSessionsLoseTheirClients)
{
    start_server();
    EngineClient& c = connect();
    ASSERT_TRUE(c.drive([&] { return got(c, "PUSH_REPLY,"); }));
    EXPECT_EQ(server->drop_sessions(), 1u);
    EXPECT_EQ(server->sessions(), 0u);
    // With no session left there is nobody to send to, so the count is 0.
    EXPECT_EQ(server->inject(icmp_echo_request("10.8.0.1", "10.8.0.2", 1, 1)), 0u);
    if (!tcp())
    {
        // A forgotten UDP client's data is stray: it opens no session and gets no answer.
        ASSERT_TRUE(c.send_ip(icmp_echo_request("10.8.0.2", "10.8.0.1", 1, 1)));
        ASSERT_TRUE(c.drive([&] { return server->counters().stray_packets >= 1; }));
        EXPECT_EQ(server->sessions(), 0u);
        EXPECT_EQ(server->counters().echo_replies, 0u);
    }
}

TEST(LoopbackServer, RefusedTcpConnectionsFailTheClientAtOnce)
{
    asio::io_context io;
    SessionSetup setup;
    setup.wrap = ControlWrap::TLS_CRYPT;
    MatchedConfigs m = matched_configs(setup, true);
    m.server.refuse_tcp = true;
    LoopbackServer server(m.server);
    server.start();
    // Even while refusing, the server has to report a real port, or the client would have nothing
    // to connect to.
    ASSERT_NE(server.tcp_port(), 0);
    EngineClient c(io, m.client, RCPtr<CountingStats>(new CountingStats()), server.tcp_port(), true);
    c.connect();
    ASSERT_TRUE(c.drive([&] { return !c.transport_fault.empty(); }));
    // The failure comes from the transport and not from the engine, so it is found in
    // transport_fault while error plays no part.
    EXPECT_NE(c.transport_fault.find("connect error"), std::string::npos) << c.transport_fault;
    EXPECT_EQ(server.counters().tcp_connections, 0u);
}

TEST(LoopbackServer, StopIsIdempotentAndCallsNeedARunningServer)
{
    LoopbackServer server;
    server.stop();
    EXPECT_FALSE(server.running());
    // Without a running server these calls report 0 recipients and do not fail or wait.
    EXPECT_EQ(server.send_control("INFO,x"), 0u);
    EXPECT_EQ(server.inject({1, 2, 3}), 0u);
    EXPECT_EQ(server.sessions(), 0u);
    server.start();
    EXPECT_TRUE(server.running());
    EXPECT_NE(server.udp_port(), 0);
    EXPECT_NE(server.tcp_port(), 0);
    server.stop();
    server.stop();
    EXPECT_FALSE(server.running());
}

TEST(LoopbackServer, StartAndStopFromSeveralThreadsLeaveOneConsistentServer)
{
    LoopbackServer server;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&server, i] {
            for (int k = 0; k < 5; ++k)
            {
                // Threads 0 and 2 begin with a stop, threads 1 and 3 with a start, and each then
                // alternates, so the two calls keep meeting. For thread 1 the sums run from 1 to
                // 5: start, stop, start, stop, start.
                if ((i + k) % 2)
                    server.start();
                else
                    server.stop();
                // The result depends on which thread was last, so it is not checked; the call only
                // has to cope with a server that is starting or stopping.
                server.send_control("INFO,x");
                (void)server.counters().handshakes.load();
            }
        });
    // The threads hold a reference to the server, so they must finish before it is destroyed.
    for (std::thread& t : threads)
        t.join();
    // Whether the server runs after the race is a matter of timing. An explicit start brings it to
    // a known state, and it must work whether or not the server was already up.
    server.start();
    EXPECT_TRUE(server.running());
    server.stop();
    EXPECT_FALSE(server.running());
}

} // namespace
} // namespace quor::test
