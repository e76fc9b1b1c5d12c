// Profile evaluation, credentials and the static operations of the client API.
#include <gtest/gtest.h>

#include <string>

#include "tests/vpncli/test_client.hpp"
#include "tests/support/case_names.hpp"

namespace quor::test::vpncli {
namespace {

using ClientAPI::VPNClient;

// These tests cover the client API short of a lasting connection: default values, evaluation of a
// profile into a summary, credentials, and the static helpers for challenges and merging.
// Configurations start from a typical or a loopback profile, and a failing case changes settings
// or content. Failures are expected back in the result record, not as exceptions. One test does go
// on to connect(), since the address it contacts shows which profile the client kept after failed
// evaluations.
TEST(VpncliRecords, DefaultsAreTheDocumentedOnes)
{
    const ClientAPI::Config c;
    EXPECT_TRUE(c.autologinSessions);
    EXPECT_EQ(c.defaultKeyDirection, -1);
    EXPECT_EQ(c.connTimeout, 0);
    EXPECT_EQ(c.clockTickMS, 0u);
    EXPECT_FALSE(c.retryOnAuthFailed);
    const ClientAPI::TransportStats ts;
    EXPECT_EQ(ts.lastPacketReceived, -1);
    const ClientAPI::ConnectionInfo ci;
    EXPECT_FALSE(ci.defined);
    const ClientAPI::EvalConfig ev;
    EXPECT_FALSE(ev.error);
}

TEST(VpncliEval, TypicalProfileIsSummarised)
{
    ClientAPI::Config config;
    config.content = typical_profile();
    TestClient client;
    const ClientAPI::EvalConfig ev = client.eval_config(config);
    ASSERT_FALSE(ev.error) << ev.message;
    EXPECT_EQ(ev.remoteHost, "vpn1.example.net");
    EXPECT_EQ(ev.remotePort, "1194");
    EXPECT_EQ(ev.friendlyName, "Quor Frankfurt");
    EXPECT_FALSE(ev.externalPki);
}

TEST(VpncliEval, ServerOverrideIsTheReportedRemoteHost)
{
    ClientAPI::Config config;
    config.content = typical_profile();
    // The override replaces the profile's own host, vpn1.example.net, in the reported result.
    config.serverOverride = "override.example.org";
    EXPECT_EQ(VPNClient::eval_config_static(config).remoteHost, "override.example.org");
}

TEST(VpncliEval, StaticEvaluationMatchesTheInstanceOne)
{
    ClientAPI::Config config;
    config.content = typical_profile();
    TestClient client;
    const ClientAPI::EvalConfig a = client.eval_config(config);
    // The static call needs no client. The two results are compared by error flag, host and server
    // count, not field by field.
    const ClientAPI::EvalConfig b = VPNClient::eval_config_static(config);
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.remoteHost, b.remoteHost);
    EXPECT_EQ(a.serverList.size(), b.serverList.size());
}

using quor::test::PrintTo;

// One failing configuration. apply is a plain function pointer, so the lambdas in the table cannot
// capture anything; message_prefix needs to match just the start of the message.
struct BadSetting
{
    const char* name;
    void (*apply)(ClientAPI::Config&);
    const char* message_prefix;
};

// Holds no state of its own; it ties the BadSetting cases to the test below.
class VpncliEvalFailure : public ::testing::TestWithParam<BadSetting>
{};

TEST_P(VpncliEvalFailure, ComesBackInTheResult)
{
    ClientAPI::Config config = loopback_config();
    // The change is made to a configuration that otherwise evaluates, so the failure can be put
    // down to it.
    GetParam().apply(config);
    TestClient client;
    ClientAPI::EvalConfig ev;
    EXPECT_NO_THROW(ev = client.eval_config(config));
    EXPECT_TRUE(ev.error);
    // rfind with position 0 tries a match at the start only, so 0 means "begins with" and a prefix
    // found further on does not count.
    EXPECT_EQ(ev.message.rfind(GetParam().message_prefix, 0), 0u) << ev.message;
    // A loose bound that leaves room for the "..." of a cut message; the exact length is checked
    // in AGenericFailureMessageIsCutAsAWhole.
    EXPECT_LE(ev.message.size(), 256u + 30u);
}

// The expected prefixes differ in length on purpose of the match: the profile case stops at
// "ERR_PROFILE_" and so accepts any error of that family, while the ipv6 case also pins the quoted
// value.
INSTANTIATE_TEST_SUITE_P(
    Settings, VpncliEvalFailure,
    ::testing::Values(
        BadSetting{"proto", [](ClientAPI::Config& c) { c.protoOverride = "carrier-pigeon"; }, "ERR_PROFILE_GENERIC: "},
        BadSetting{"ipv6", [](ClientAPI::Config& c) { c.ipv6 = "maybe"; },
                   "ERR_PROFILE_GENERIC: IPv6Setting: unrecognized setting: 'maybe'"},
        BadSetting{"compression", [](ClientAPI::Config& c) { c.compressionMode = "lots"; },
                   "option_error: error parsing compression mode: lots"},
        BadSetting{"gremlin", [](ClientAPI::Config& c) { c.gremlinConfig = "x"; }, "client not built with VPN_GREMLIN"},
        BadSetting{"profile", [](ClientAPI::Config& c) { c.content = "client\ndev tun\n"; }, "ERR_PROFILE_"}),
    quor::test::case_name);

// The whole message, prefix included, keeps to the limit of 256 characters, with "..."
// marking the cut; a failure that fits is not cut.
TEST(VpncliEval, AGenericFailureMessageIsCutAsAWhole)
{
    TestClient client;
    ClientAPI::Config config = loopback_config();
    // With 400 characters the value alone is over the limit, so the cut must fall inside it
    // whatever text precedes it.
    config.protoOverride = std::string(400, 'p');
    const ClientAPI::EvalConfig ev = client.eval_config(config);
    ASSERT_TRUE(ev.error);
    EXPECT_EQ(ev.message.rfind("ERR_PROFILE_GENERIC: option_error: error parsing ", 0), 0u) << ev.message;
    // The limit does not count the marker: 256 characters are kept and three dots follow, which
    // makes 259.
    EXPECT_EQ(ev.message.size(), VPNClient::MAX_MESSAGE_CHARS + 3) << ev.message;
    // One letter of the value and then exactly three dots.
    EXPECT_EQ(ev.message.substr(ev.message.size() - 4), "p...");

    config.protoOverride = "pigeon";
    const ClientAPI::EvalConfig fits = client.eval_config(config);
    // The message ends with the value itself, so no marker was added.
    EXPECT_EQ(fits.message.substr(fits.message.size() - 6), "pigeon") << fits.message;
}

// A failed evaluation must leave the profile that connect uses and its evaluation
// together: the connection then goes to the last good profile's server.
TEST(VpncliEval, FailedEvaluationKeepsTheLastGoodProfile)
{
    TestClient client;
    ASSERT_FALSE(client.eval_config(loopback_config("9")).error);

    ClientAPI::Config broken;
    broken.content = typical_profile() + "remote 127.0.0.2 1194 udp\ncipher NO-SUCH-CIPHER\n";
    ASSERT_TRUE(client.eval_config(broken).error);
    // Here the profile text is good and a setting is at fault, so the failure does not come from
    // the content as it did above.
    ClientAPI::Config bad_proto = loopback_config("9");
    bad_proto.serverOverride = "127.0.0.3";
    bad_proto.protoOverride = "nonsense";
    ASSERT_TRUE(client.eval_config(bad_proto).error);

    // Stopping from the callback ends the run once its socket has been announced; no server has to
    // answer.
    client.on_protect = [&client]() { client.stop(); };
    const ClientAPI::Status status = client.connect();
    EXPECT_FALSE(status.error) << status.message;
    const auto journal = client.journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_NE(std::find(journal.begin(), journal.end(), "protect:127.0.0.1/4"), journal.end());
}

TEST(VpncliCreds, BadDynamicChallengeCookieKeepsTheEarlierCredentials)
{
    TestClient client;
    ClientAPI::ProvideCreds good;
    good.username = "alice";
    good.password = "pw";
    EXPECT_FALSE(client.provide_creds(good).error);
    ClientAPI::ProvideCreds bad;
    // This cookie has three fields between colons, where the one accepted in
    // DynamicChallengeParses has five.
    bad.dynamicChallengeCookie = "CRV1:only:three";
    const ClientAPI::Status st = client.provide_creds(bad);
    EXPECT_TRUE(st.error);
    EXPECT_EQ(st.message, "dynamic_challenge_parse_error");
}

TEST(VpncliCreds, SessionTokenIsFalseBeforeTheConnection)
{
    TestClient client;
    ClientAPI::ProvideCreds creds;
    creds.username = "alice";
    creds.password = "pw";
    client.provide_creds(creds);
    ClientAPI::SessionToken tok;
    // A marker value: a refused request must leave the caller's record as it was.
    tok.username = "untouched";
    EXPECT_FALSE(client.session_token(tok));
    EXPECT_EQ(tok.username, "untouched");
}

TEST(VpncliStatic, DynamicChallengeParses)
{
    ClientAPI::DynamicChallenge dc;
    // The R and E flags of the second field become responseRequired and echo, the third field is
    // the state and the last is the text to show.
    ASSERT_TRUE(VPNClient::parse_dynamic_challenge("CRV1:R,E:state42:YWxpY2U=:Enter your code", dc));
    EXPECT_EQ(dc.challenge, "Enter your code");
    EXPECT_TRUE(dc.echo);
    EXPECT_TRUE(dc.responseRequired);
    EXPECT_EQ(dc.stateID, "state42");
    EXPECT_FALSE(VPNClient::parse_dynamic_challenge("nonsense", dc));
}

TEST(VpncliStatic, MergeOfProfileTextInMemory)
{
    // Text that refers to no file comes back unchanged.
    const ClientAPI::MergeConfig ok = VPNClient::merge_config_string_static("client\nremote a 1194\n");
    EXPECT_EQ(ok.status, "MERGE_SUCCESS");
    EXPECT_EQ(ok.profileContent, "client\nremote a 1194\n");
    // The ca line names a file, which the in-memory merge refuses. The profile content is then
    // empty, so callers must check the status before using it.
    const ClientAPI::MergeConfig ref = VPNClient::merge_config_string_static("client\nca ca.crt\n");
    EXPECT_EQ(ref.status, "MERGE_EXCEPTION");
    EXPECT_FALSE(ref.errorText.empty());
    EXPECT_TRUE(ref.profileContent.empty());
}

TEST(VpncliStatic, FixedAnswers)
{
    EXPECT_EQ(VPNClient::max_profile_size(), 262144);
    // One more than the last valid index, 75; the statistics tests rely on the same number.
    EXPECT_EQ(VPNClient::stats_n(), 76);
    EXPECT_FALSE(VPNClient::platform().empty());
    EXPECT_FALSE(VPNClient::copyright().empty());
}

} // namespace
} // namespace quor::test::vpncli
