// Logins and what the server says about them, end to end: a refused login
// ("AUTH_FAILED"), a server that halts the client ("HALT"), a login the server keeps
// pending ("AUTH_PENDING") before it sends the push reply, a dynamic challenge answered
// with a second connection, and a static challenge answered up front.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base64.hpp"
#include "tests/e2e/e2e_client.hpp"

namespace quor::test::e2e {
namespace {

// Runs the client against a loopback server and compares what both sides saw of a login: the
// client's events and builder calls, the server's counters and the credentials it last received. A
// test shapes a LoopbackServerConfig, starts it in a Rig, has the client evaluate the profile,
// provides credentials where the login needs them, and only then creates the ConnectRun, whose
// thread calls connect() at once. Where the server is to end the connection, the test waits for
// connect() to return by itself; where a tunnel is expected, it waits for CONNECTED.
constexpr char USER[] = "alice";
constexpr char PASSWORD[] = "correct horse";

// The standard server with a user name and password to check. Tests that start from standard()
// instead connect without calling provide_creds().
LoopbackServerConfig with_login()
{
    LoopbackServerConfig config = LoopbackServerConfig::standard();
    config.username = USER;
    config.password = PASSWORD;
    return config;
}

// A started server and a client whose profile points at its UDP port.
struct Rig
{
    // The server starts first, so that the profile is written with the port of a running server.
    explicit Rig(const LoopbackServerConfig& config) : server(config)
    {
        server.start();
        profile.content = client_profile(server.config(), server.udp_port(), false);
    }

    LoopbackServer server;
    ClientAPI::Config profile;
};

// Leaves the response and the challenge cookie at their defaults; the challenge tests fill them in
// on the result.
ClientAPI::ProvideCreds creds(const std::string& user, const std::string& password)
{
    ClientAPI::ProvideCreds c;
    c.username = user;
    c.password = password;
    return c;
}

// Checks the login from both ends: the credentials as the server received them, and the user name
// the client reports for its connection.
TEST(Login, RightPasswordConnectsAndTheServerSeesTheUser)
{
    Rig rig(with_login());
    E2EClient client;
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ASSERT_FALSE(client.provide_creds(creds(USER, PASSWORD)).error);
    // Declared after the client and so destroyed before it: the destructor stops and joins the
    // connection's thread while the client still exists, also when an ASSERT leaves the test
    // early. The other tests rely on the same order.
    ConnectRun run(client);
    // The wait also ends when DISCONNECTED comes, so a refused login fails here at once instead of
    // after the full bound.
    ASSERT_TRUE(client.wait_event("CONNECTED")) << testing::PrintToString(client.event_names());
    // Stops the test before the dereferences below if no login has reached the server.
    ASSERT_TRUE(rig.server.last_auth().has_value());
    EXPECT_EQ(rig.server.last_auth()->username, USER);
    EXPECT_EQ(rig.server.last_auth()->password, PASSWORD);
    EXPECT_EQ(client.connection_info().user, USER);
    // An echo there and back shows that packets pass through the tunnel, which the event alone
    // does not.
    EXPECT_TRUE(ping(client, 10, 1));
    run.stop_and_join();
}

TEST(Login, WrongPasswordEndsTheConnectionWithAuthFailed)
{
    Rig rig(with_login());
    E2EClient client;
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ASSERT_FALSE(client.provide_creds(creds(USER, "wrong")).error);
    ConnectRun run(client);
    // The connection ends by itself: a refused login is final.
    ASSERT_TRUE(run.wait_done()) << testing::PrintToString(client.event_names());

    const std::optional<ClientAPI::Event> failed = client.event_named("AUTH_FAILED");
    ASSERT_TRUE(failed.has_value()) << testing::PrintToString(client.event_names());
    EXPECT_TRUE(failed->error);
    EXPECT_TRUE(failed->fatal);
    EXPECT_EQ(failed->info, "user/password verification failed");
    // GET_CONFIG may or may not come before the refusal: the first push request and the
    // server's answer to the login cross on the wire.
    std::vector<std::string> names = milestones(client.events());
    names.erase(std::remove(names.begin(), names.end(), "GET_CONFIG"), names.end());
    const std::vector<std::string> expected = {"RESOLVE", "WAIT", "CONNECTING", "AUTH_FAILED", "DISCONNECTED"};
    EXPECT_EQ(names, expected);
    // The login is refused before any settings are pushed, so the builder is not even asked for a
    // new tunnel.
    EXPECT_EQ(client.builder_calls().size(), 0u);
    EXPECT_EQ(rig.server.counters().auth_failures.load(), 1u);
    EXPECT_EQ(rig.server.counters().push_replies.load(), 0u);
    // Error counters follow the traffic counters in one index range, so an error's index is its
    // code plus N_TRAFFIC_STATS.
    EXPECT_EQ(client.stats_value(ClientAPI::VPNClient::N_TRAFFIC_STATS + Error::AUTH_FAILED), 1);
}

TEST(Login, HaltFromTheServerIsFinal)
{
    LoopbackServerConfig config = LoopbackServerConfig::standard();
    // Goes out without delay once the login is accepted, before the client has a tunnel. The text
    // after the comma comes back as the event's info.
    config.messages.push_back(ScriptedMessage{ServerMoment::authenticated, "HALT,server going down", 0ms});
    Rig rig(config);
    E2EClient client;
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ConnectRun run(client);
    ASSERT_TRUE(run.wait_done()) << testing::PrintToString(client.event_names());

    const std::optional<ClientAPI::Event> halt = client.event_named("CLIENT_HALT");
    ASSERT_TRUE(halt.has_value()) << testing::PrintToString(client.event_names());
    EXPECT_TRUE(halt->error);
    EXPECT_TRUE(halt->fatal);
    EXPECT_EQ(halt->info, "server going down");
    EXPECT_EQ(client.count("CONNECTED"), 0u);
    EXPECT_EQ(client.count("RECONNECTING"), 0u);
    EXPECT_EQ(client.event_names().back(), "DISCONNECTED");
    // A second handshake would mean that the client had tried again after the halt.
    EXPECT_EQ(rig.server.counters().handshakes.load(), 1u);
    // The halt shows up as a fatal event, while connect() itself returns a status without an
    // error.
    EXPECT_FALSE(run.status().error) << run.status().message;
}

TEST(Login, HaltWhileConnectedTearsTheTunnelDown)
{
    Rig rig(LoopbackServerConfig::standard());
    E2EClient client;
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ConnectRun run(client);
    ASSERT_TRUE(client.wait_event("CONNECTED")) << testing::PrintToString(client.event_names());
    ASSERT_EQ(rig.server.send_control("HALT,bye"), 1u);
    ASSERT_TRUE(run.wait_done()) << testing::PrintToString(client.event_names());
    const std::vector<std::string> names = milestones(client.events());
    // Keeps names.end() - 3 inside the vector.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"CONNECTED", "CLIENT_HALT", "DISCONNECTED"}));
    // During a run only tun_builder_teardown() closes the core's end of a tunnel, so zero means
    // that the teardown did happen.
    EXPECT_EQ(client.tunnels_open(), 0);
}

// The server's push reply comes in the same receive pass as its AUTH_FAILED or HALT:
// in the same TLS record, or in the next record when the first packet comes late. The
// ended session builds no tunnel, and connect() returns by itself.
TEST(Login, PushReplyArrivingWithAnEndingMessageIsNotActedOn)
{
    struct Case
    {
        const char* msg;
        const char* event;
        bool same_record;
    };
    for (const Case& c : {Case{"AUTH_FAILED,go away", "AUTH_FAILED", true},
                          Case{"AUTH_FAILED,go away", "AUTH_FAILED", false}, Case{"HALT,go away", "CLIENT_HALT", true},
                          Case{"HALT,go away", "CLIENT_HALT", false}})
    {
        SCOPED_TRACE(std::string(c.msg) + (c.same_record ? ", same record" : ", consecutive records"));
        LoopbackServerConfig config = LoopbackServerConfig::standard();
        ScriptedMessage m{ServerMoment::push_request, c.msg, 0ms};
        if (c.same_record)
        {
            std::string push = "PUSH_REPLY";
            for (const std::string& o : config.push_options)
                push += "," + o;
            // A NUL separates two control messages within one record, giving "HALT,go away", NUL,
            // "PUSH_REPLY,..." for example. The count-and-character constructor is needed because
            // a "\0" literal would be taken as an empty string.
            m.text += std::string(1, '\0') + push;
        }
        else
            m.held_back = true; // the server's own push reply follows it
        config.messages.push_back(m);
        Rig rig(config);
        E2EClient client;
        ASSERT_FALSE(client.eval_config(rig.profile).error);
        ConnectRun run(client);
        ASSERT_TRUE(run.wait_done()) << testing::PrintToString(client.event_names());

        const std::optional<ClientAPI::Event> ended = client.event_named(c.event);
        ASSERT_TRUE(ended.has_value()) << testing::PrintToString(client.event_names());
        EXPECT_EQ(ended->info, "go away");
        const std::vector<std::string> names = milestones(client.events());
        EXPECT_EQ(count_of(names, "ASSIGN_IP"), 0u) << testing::PrintToString(names);
        EXPECT_EQ(count_of(names, "CONNECTED"), 0u) << testing::PrintToString(names);
        EXPECT_EQ(count_of(names, "DISCONNECTED"), 1u) << testing::PrintToString(names);
        EXPECT_EQ(names.back(), "DISCONNECTED") << testing::PrintToString(names);
        EXPECT_EQ(client.tunnels_established(), 0);
        // Not a single builder call, not even "new": the push reply was dropped before it reached
        // the tunnel setup.
        EXPECT_TRUE(client.builder_calls().empty()) << testing::PrintToString(client.builder_calls());
        EXPECT_FALSE(run.status().error) << run.status().message;
        if (!c.same_record)
        {
            // Proves that the server really sent its reply after the message, so the checks above
            // do not pass merely for lack of one. In the other layout the reply is part of the
            // scripted text.
            EXPECT_EQ(rig.server.counters().push_replies.load(), 1u);
        }
    }
}

// The platform hears of the end before the tunnel goes, and the tunnel goes as a
// disconnect: the server's word ends the connection for good.
TEST(Login, EndFromTheServerIsReportedBeforeTheTunnelIsTornDownAsADisconnect)
{
    // Events and builder teardowns in one list, in the order they happened.
    struct JournalClient : E2EClient
    {
        // Notes the event before passing it on, so the journal keeps the order in which the
        // callbacks came. The base class must still get it, because wait_event() looks only at its
        // own records.
        void event(const ClientAPI::Event& ev) override
        {
            add(ev.name);
            E2EClient::event(ev);
        }
        void tun_builder_teardown(bool disconnect) override
        {
            add(disconnect ? "teardown disconnect" : "teardown reconnect");
            E2EClient::tun_builder_teardown(disconnect);
        }
        void add(const std::string& line)
        {
            const std::lock_guard<std::mutex> lock(journal_mutex);
            journal.push_back(line);
        }
        // Returns at most the last four lines, INFO and WARN left out: room for CONNECTED and the
        // three steps that end the connection. Anything from the setup before that is cut off.
        std::vector<std::string> tail() const
        {
            const std::lock_guard<std::mutex> lock(journal_mutex);
            std::vector<std::string> t;
            for (const std::string& l : journal)
                if (l != "INFO" && l != "WARN")
                    t.push_back(l);
            if (t.size() > 4)
                t.erase(t.begin(), t.end() - 4);
            return t;
        }
        // The callbacks write on the connection's thread while the test reads on its own. The base
        // class keeps its mutex private, so the journal needs one; mutable lets the const tail()
        // lock it.
        mutable std::mutex journal_mutex;
        std::vector<std::string> journal;
    };
    struct Case
    {
        const char* msg;
        const char* event;
    };
    for (const Case& c : {Case{"HALT,bye", "CLIENT_HALT"}, Case{"AUTH_FAILED,bye", "AUTH_FAILED"}})
    {
        SCOPED_TRACE(c.msg);
        Rig rig(LoopbackServerConfig::standard());
        JournalClient client;
        ASSERT_FALSE(client.eval_config(rig.profile).error);
        ConnectRun run(client);
        ASSERT_TRUE(client.wait_event("CONNECTED")) << testing::PrintToString(client.event_names());
        ASSERT_EQ(rig.server.send_control(c.msg), 1u);
        ASSERT_TRUE(run.wait_done()) << testing::PrintToString(client.event_names());
        // The order is the point here: a teardown ahead of DISCONNECTED, or one marked as a
        // reconnect, fails the comparison.
        EXPECT_EQ(client.tail(),
                  (std::vector<std::string>{"CONNECTED", c.event, "DISCONNECTED", "teardown disconnect"}));
        EXPECT_EQ(client.tunnels_open(), 0);
    }
}

// The server holds the login with AUTH_PENDING and sends its push reply later than the
// connection time-out would allow; the pending login's own time-out extends it.
TEST(Login, AuthPendingThenPushReplyConnects)
{
    LoopbackServerConfig config = LoopbackServerConfig::standard();
    config.messages.push_back(ScriptedMessage{ServerMoment::authenticated, "AUTH_PENDING,timeout 30", 0ms});
    // 2.5 s is past the 2 s connTimeout set below, but well within the 30 s that the pending
    // message grants and the 10 s that wait_event() allows.
    config.push_reply_delay = 2500ms;
    Rig rig(config);
    rig.profile.connTimeout = 2;
    E2EClient client;
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ConnectRun run(client);
    ASSERT_TRUE(client.wait_event("CONNECTED")) << testing::PrintToString(client.event_names());
    EXPECT_TRUE(ping(client, 11, 1));
    run.stop_and_join();

    const std::optional<ClientAPI::Event> pending = client.event_named("AUTH_PENDING");
    ASSERT_TRUE(pending.has_value()) << testing::PrintToString(client.event_names());
    EXPECT_NE(pending->info.find("timeout 30"), std::string::npos) << pending->info;
    const std::vector<std::string> names = milestones(client.events());
    EXPECT_EQ(count_of(names, "CONNECTION_TIMEOUT"), 0u);
    // CONNECTED is known to be in the list from the wait above. A missing AUTH_PENDING would yield
    // end(), which is not less, so the check fails in that case too.
    EXPECT_LT(std::find(names.begin(), names.end(), "AUTH_PENDING"),
              std::find(names.begin(), names.end(), "CONNECTED"));
    EXPECT_EQ(rig.server.counters().push_replies.load(), 1u);
}

// Without AUTH_PENDING the same late push reply is a connection time-out.
TEST(Login, LatePushReplyWithoutAuthPendingTimesOut)
{
    LoopbackServerConfig config = LoopbackServerConfig::standard();
    // 5 s against a connTimeout of 1 s leaves a wide margin, so a slow machine does not turn this
    // into a successful login.
    config.push_reply_delay = 5000ms;
    Rig rig(config);
    rig.profile.connTimeout = 1;
    E2EClient client;
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ConnectRun run(client);
    ASSERT_TRUE(run.wait_done()) << testing::PrintToString(client.event_names());
    const std::vector<std::string> names = milestones(client.events());
    // Keeps names.end() - 2 inside the vector; what came before the time-out is left open.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"CONNECTION_TIMEOUT", "DISCONNECTED"}));
    EXPECT_EQ(client.count("CONNECTED"), 0u);
}

TEST(Login, DynamicChallengeIsAnsweredWithASecondConnection)
{
    LoopbackServerConfig config = with_login();
    // The default values are the ones repeated as literals below: state ID 7a1f, the prompt "Enter
    // the code" and the response 424242.
    config.dynamic_challenge = DynamicChallenge{};
    Rig rig(config);

    // First connection: the password is right, and the server answers with a challenge.
    std::string cookie;
    {
        // This client and its run live only in the inner block, so they are gone before the second
        // connection starts. The cookie is all that is carried over.
        E2EClient client;
        ASSERT_FALSE(client.eval_config(rig.profile).error);
        ASSERT_FALSE(client.provide_creds(creds(USER, PASSWORD)).error);
        ConnectRun run(client);
        ASSERT_TRUE(run.wait_done()) << testing::PrintToString(client.event_names());
        const std::optional<ClientAPI::Event> ch = client.event_named("DYNAMIC_CHALLENGE");
        ASSERT_TRUE(ch.has_value()) << testing::PrintToString(client.event_names());
        cookie = ch->info;
        // The challenge ends the connection, yet it must not be reported as a failed login.
        EXPECT_EQ(client.count("AUTH_FAILED"), 0u);
        EXPECT_EQ(client.event_names().back(), "DISCONNECTED");
    }
    // The fields are separated by colons: the CRV1 mark, the flags, the state ID, the user name in
    // base64 ("YWxpY2U=" for alice) and the prompt. The flags R and E come out of the parser below
    // as responseRequired and echo.
    EXPECT_EQ(cookie, "CRV1:R,E:7a1f:" + Base64().encode(std::string(USER)) + ":Enter the code");
    ClientAPI::DynamicChallenge dc;
    ASSERT_TRUE(ClientAPI::VPNClient::parse_dynamic_challenge(cookie, dc));
    EXPECT_EQ(dc.challenge, "Enter the code");
    EXPECT_TRUE(dc.echo);
    EXPECT_TRUE(dc.responseRequired);
    EXPECT_EQ(dc.stateID, "7a1f");

    // Second connection: the response with the cookie.
    E2EClient client;
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    // The password stays empty, because this time the cookie and the response take its place.
    ClientAPI::ProvideCreds answer = creds(USER, "");
    answer.response = "424242";
    answer.dynamicChallengeCookie = cookie;
    ASSERT_FALSE(client.provide_creds(answer).error);
    ConnectRun run(client);
    ASSERT_TRUE(client.wait_event("CONNECTED")) << testing::PrintToString(client.event_names());
    ASSERT_TRUE(rig.server.last_auth().has_value());
    EXPECT_EQ(rig.server.last_auth()->username, USER);
    // The client builds this from the state ID in the cookie and the user's response; the fields
    // between the doubled colons stay empty.
    EXPECT_EQ(rig.server.last_auth()->password, "CRV1::7a1f::424242");
    EXPECT_TRUE(ping(client, 12, 1));
    run.stop_and_join();
    // The Rig's server serves both connections, so a count of one means that the second login was
    // accepted without a new challenge.
    EXPECT_EQ(rig.server.counters().challenges.load(), 1u);
}

TEST(Login, WrongDynamicChallengeResponseFails)
{
    LoopbackServerConfig config = with_login();
    config.dynamic_challenge = DynamicChallenge{};
    Rig rig(config);
    E2EClient client;
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ClientAPI::ProvideCreds answer = creds(USER, "");
    answer.response = "000000";
    // Written out by hand in the form the test above receives, which spares a first connection.
    // Its state ID is the server's default one, so the response is what is wrong.
    answer.dynamicChallengeCookie = "CRV1:R,E:7a1f:" + Base64().encode(std::string(USER)) + ":Enter the code";
    ASSERT_FALSE(client.provide_creds(answer).error);
    ConnectRun run(client);
    ASSERT_TRUE(run.wait_done()) << testing::PrintToString(client.event_names());
    EXPECT_EQ(client.count("AUTH_FAILED"), 1u);
    EXPECT_EQ(client.count("CONNECTED"), 0u);
}

TEST(Login, StaticChallengeResponseGoesWithThePassword)
{
    LoopbackServerConfig config = with_login();
    // Rig builds the profile from this same config, so the client finds the challenge when it
    // evaluates the profile, before any connection.
    config.static_challenge_response = "918273";
    Rig rig(config);
    E2EClient client;
    const ClientAPI::EvalConfig eval = client.eval_config(rig.profile);
    ASSERT_FALSE(eval.error) << eval.message;
    EXPECT_EQ(eval.staticChallenge, "Enter the token");
    EXPECT_TRUE(eval.staticChallengeEcho);

    ClientAPI::ProvideCreds c = creds(USER, PASSWORD);
    c.response = "918273";
    ASSERT_FALSE(client.provide_creds(c).error);
    ConnectRun run(client);
    ASSERT_TRUE(client.wait_event("CONNECTED")) << testing::PrintToString(client.event_names());
    ASSERT_TRUE(rig.server.last_auth().has_value());
    // Password and response are encoded separately, so a colon inside either cannot be taken for
    // the separator. The response 918273 goes out as "OTE4Mjcz".
    EXPECT_EQ(rig.server.last_auth()->password,
              "SCRV1:" + Base64().encode(std::string(PASSWORD)) + ":" + Base64().encode(std::string("918273")));
    EXPECT_TRUE(ping(client, 13, 1));
    run.stop_and_join();
}

TEST(Login, WrongStaticChallengeResponseFails)
{
    LoopbackServerConfig config = with_login();
    config.static_challenge_response = "918273";
    Rig rig(config);
    E2EClient client;
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ClientAPI::ProvideCreds c = creds(USER, PASSWORD);
    // The password is right, so the refusal can only come from the response.
    c.response = "111111";
    ASSERT_FALSE(client.provide_creds(c).error);
    ConnectRun run(client);
    ASSERT_TRUE(run.wait_done()) << testing::PrintToString(client.event_names());
    EXPECT_EQ(client.count("AUTH_FAILED"), 1u);
    EXPECT_EQ(client.count("CONNECTED"), 0u);
}

// A pushed session token replaces the password for the next login, and a restart that
// asks to keep it ("[P]:") logs in again with the token alone.
TEST(Login, SessionTokenIsUsedForTheLoginAfterARestart)
{
    LoopbackServerConfig config = with_login();
    // Travels to the client in the push reply of the first login, where the password is still the
    // real one.
    config.push_options.push_back("auth-token SESS-7");
    Rig rig(config);
    E2EClient client;
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ClientAPI::ProvideCreds c = creds(USER, PASSWORD);
    c.replacePasswordWithSessionID = true;
    ASSERT_FALSE(client.provide_creds(c).error);
    ConnectRun run(client);
    ASSERT_TRUE(client.wait_event("CONNECTED")) << testing::PrintToString(client.event_names());

    ClientAPI::SessionToken token;
    ASSERT_TRUE(client.session_token(token));
    EXPECT_EQ(token.username, USER);
    EXPECT_EQ(token.session, "SESS-7");

    // From now on the server takes the token, and only the token, as the password.
    config.password = "SESS-7";
    // Must be in place before the restart is sent, since the client logs in again in answer to it.
    // A client that still sent the old password would now be refused.
    rig.server.set_config(config);
    // The "[P]:" part is an instruction to the client and does not show in the event, whose info
    // below is only the text after it.
    ASSERT_EQ(rig.server.send_control("RESTART,[P]:keep your token"), 1u);
    // Events add up over the whole run, so the second CONNECTED has to be awaited; a count of one
    // was already met by the first login.
    ASSERT_TRUE(client.wait_event("CONNECTED", 2)) << testing::PrintToString(client.event_names());
    ASSERT_TRUE(rig.server.last_auth().has_value());
    EXPECT_EQ(rig.server.last_auth()->username, USER);
    EXPECT_EQ(rig.server.last_auth()->password, "SESS-7");
    EXPECT_EQ(client.event_named("CLIENT_RESTART")->info, "keep your token");
    run.stop_and_join();
}

} // namespace
} // namespace quor::test::e2e
