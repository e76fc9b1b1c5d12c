// The HTTP proxy transport against the scripted fake proxy: the request bytes, the
// tunnel, the reply parser's limits, every way a proxy can refuse, and the
// authentication exchanges with their failures.
#include <gtest/gtest.h>

#include <string>

#include "core/foundation/base64.hpp"
#include "core/foundation/log.hpp"
#include "core/transport/http_proxy.hpp"
#include "tests/support/test_helpers.hpp"
#include "tests/support/transport/fake_proxy.hpp"
#include "tests/support/transport/http_proxy_fixture.hpp"
#include "tests/support/transport/ntlm_challenge.hpp"
#include "tests/support/transport/proxy_harness.hpp"
#include "tests/support/case_names.hpp"

using namespace quor;
using namespace quor::test;
using Then = FakeProxy::Then;

namespace {

// The blank line ends the reply; bytes that a test appends after it already belong to the tunnel.
constexpr char ESTABLISHED[] = "HTTP/1.0 200 Connection established\r\n\r\n";
// The request that default options give, with no agent, custom headers or authentication.
constexpr char PLAIN_REQUEST[] = "CONNECT server-a:443 HTTP/1.0\r\nHost: server-a\r\n\r\n";

// Each test scripts the proxy's replies and sets the options before it starts the transport, then
// runs the loop until an event it waits for. Replies are used in the order they were scripted, one
// for each request.
class HttpProxyTest : public testing::Test
{
  protected:
    // Declared before rig, which needs the proxy's port when it is built.
    FakeProxy proxy;
    HttpProxyRig rig{proxy.port()};

    void with_credentials(const std::string& user = "alice", const std::string& password = "s3cret")
    {
        rig.options->user_name = user;
        rig.options->user_password = password;
    }

    // Builds the report as the rig records it: the kind of event, the error code, then the text
    // behind the prefix for this proxy.
    std::string proxy_error(const char* code, const std::string& text) const
    {
        return std::string("proxy_error ") + code + " " + rig.proxy_prefix() + text;
    }

    // Starts, expects a failure, and returns its report.
    std::string failure()
    {
        rig.start();
        EXPECT_TRUE(rig.run_until_failed());
        // One attempt must report one failure, even where several things go wrong at once.
        EXPECT_EQ(rig.parent.failures, 1);
        return rig.last_event();
    }

    // A request that never came gives a readable text, for example "<no request 1>", so the
    // comparison fails with a clear message and does not read past the end.
    std::string request(std::size_t i) const
    {
        const std::vector<std::string> r = proxy.requests();
        return i < r.size() ? r[i] : std::string("<no request ") + std::to_string(i) + ">";
    }

    // Sends a packet through a tunnel that must already be up and expects it back. A failed ASSERT
    // here leaves only this helper, not the calling test.
    void expect_echo()
    {
        const std::size_t before = rig.parent.packets.size();
        ASSERT_TRUE(rig.send("after"));
        ASSERT_TRUE(run_until(rig.loop, [&] { return rig.parent.packets.size() > before; }));
        EXPECT_EQ(rig.parent.packets.back(), "after");
    }
};

} // namespace

TEST_F(HttpProxyTest, SendsConnectAndCarriesFramedPacketsThatFollowTheReply)
{
    // The packet is a two-byte length, 0x0005, and five letters: 7 bytes. The size must be given
    // because the text starts with a null, where a plain C string would end. The packet follows
    // the reply directly, so bytes read beyond the header must be passed on to the tunnel.
    proxy.script(std::string(ESTABLISHED) + std::string("\x00\x05hello", 7), Then::TUNNEL);
    rig.start();
    ASSERT_TRUE(run_until(rig.loop, [&] { return !rig.parent.packets.empty(); }));
    EXPECT_EQ(request(0), PLAIN_REQUEST);
    // No request for credentials and no second attempt appear between these steps, and
    // "connecting" comes last, once the tunnel is up.
    EXPECT_EQ(rig.parent.events,
              (std::vector<std::string>{"pre_resolve", "wait_proxy", "wait", "is_vpn_protocol", "connecting"}));
    EXPECT_EQ(rig.parent.packets, std::vector<std::string>{"hello"});
    expect_echo();

    std::string host, port, proto, ip;
    rig.transport->server_endpoint_info(host, port, proto, ip);
    // The host and port are those of the VPN server, but the address is the proxy's, since that is
    // where the socket leads.
    EXPECT_EQ(host + " " + port + " " + proto + " " + ip, "server-a 443 TCPv4-via-HTTP 127.0.0.1");
    EXPECT_EQ(rig.transport->transport_protocol()(), Protocol::TCPv4);
    EXPECT_EQ(rig.transport->server_endpoint_addr().to_string(), "127.0.0.1");
}

TEST_F(HttpProxyTest, RawOwnerGetsTheBytesAsTheyCome)
{
    proxy.script(std::string(ESTABLISHED) + "raw bytes", Then::TUNNEL);
    // False turns packet framing off, so neither direction has a length in front and the owner
    // gets the bytes unchanged.
    rig.start(false);
    ASSERT_TRUE(run_until(rig.loop, [&] { return !rig.parent.packets.empty(); }));
    EXPECT_EQ(rig.parent.packets, std::vector<std::string>{"raw bytes"});
    BufferAllocated buf = packet_of(*rig.frame, "unframed");
    ASSERT_TRUE(rig.transport->transport_send(buf));
    ASSERT_TRUE(run_until(rig.loop, [&] { return rig.parent.packets.size() >= 2; }));
    EXPECT_EQ(rig.parent.packets.back(), "unframed");
}

TEST_F(HttpProxyTest, SlowProxyReplyInTinyPieces)
{
    // The status line and the blank line arrive spread over several reads, so the parser has to
    // keep its place between them. The reply also shows that HTTP/1.1 is accepted in answer to a
    // 1.0 request.
    proxy.script(FakeProxy::Exchange{std::string("HTTP/1.1 200 OK\r\nProxy-agent: slow\r\n\r\n"), Then::TUNNEL, 1});
    rig.start();
    ASSERT_TRUE(rig.run_until_connected());
    expect_echo();
}

TEST_F(HttpProxyTest, SendingBeforeTheTunnelIsUpSendsNothing)
{
    proxy.script("", Then::HOLD);
    // A client that was never started must refuse to send.
    EXPECT_FALSE(rig.config->new_transport_client_obj(rig.loop, &rig.parent)->transport_send_const(Buffer()));
    rig.start();
    // Started, but the proxy has not answered, so the packet is refused and not queued for later.
    EXPECT_FALSE(rig.send("early"));
    run_briefly(rig.loop);
    // Stopping twice must have no further effect, and a stop by the owner is not reported to it as
    // a failure.
    rig.transport->stop();
    rig.transport->stop();
    run_briefly(rig.loop);
    EXPECT_EQ(rig.parent.failures, 0);
}

TEST_F(HttpProxyTest, RefusalsByStatus)
{
    struct Case
    {
        std::string reply;
        const char* code;
        const char* text;
    };
    // 404, 502 and 503 mean that the proxy works but could not reach the server, and they carry
    // SUCCESS; 403 and 500 carry PROXY_ERROR. The last three replies are malformed: no space after
    // the header's colon, a status of four digits, and a reply cut off in its first line.
    const Case cases[] = {
        {http_reply(403, "Forbidden"), "PROXY_ERROR", "HTTP proxy returned Forbidden status code"},
        {http_reply(404, "Not Found"), "SUCCESS", "HTTP proxy server could not connect to VPN server"},
        {http_reply(502, "Bad Gateway"), "SUCCESS", "HTTP proxy server could not connect to VPN server"},
        {http_reply(503, "Service Unavailable"), "SUCCESS", "HTTP proxy server could not connect to VPN server"},
        {http_reply(500, "Internal"), "PROXY_ERROR", "HTTP proxy status code: 500"},
        {http_reply(407, "Auth", "Proxy-Authenticate: Basic realm=x\r\n"), "PROXY_NEED_CREDS",
         "HTTP proxy requires credentials"},
        {"HTTP/1.1 407 X\r\nProxy-Authenticate:Basic\r\n\r\n", "PROXY_ERROR", "HTTP proxy header parse error"},
        {"HTTP/1.1 2000 OK\r\n\r\n", "PROXY_ERROR", "HTTP proxy header parse error"},
        {"HTTP/1.1 200", "PROXY_ERROR", "HTTP proxy unexpected EOF: reply incomplete"},
    };
    for (const Case& c : cases)
    {
        FakeProxy p;
        HttpProxyRig r(p.port());
        // The close matters for the cut-off reply, which is known to be incomplete only when the
        // connection ends.
        p.script(c.reply, Then::CLOSE);
        r.start();
        ASSERT_TRUE(r.run_until_failed()) << c.reply;
        EXPECT_EQ(r.parent.failures, 1);
        EXPECT_EQ(r.last_event(), std::string("proxy_error ") + c.code + " " + r.proxy_prefix() + c.text) << c.reply;
    }
}

TEST_F(HttpProxyTest, RefusalWithBodyOnKeptAliveConnectionIsDecidedFromTheHeader)
{
    // The proxy keeps the connection open after its 503 and its body: the attempt must
    // not wait for a close that never comes.
    proxy.script(http_reply(503, "Unavailable", "Content-Length: 9\r\nConnection: keep-alive\r\n", "try later"),
                 Then::HOLD);
    // The script holds the connection open, so a failure reported here cannot have come from a
    // close.
    EXPECT_EQ(failure(), proxy_error("SUCCESS", "HTTP proxy server could not connect to VPN server"));
}

TEST_F(HttpProxyTest, OversizedRepliesAreRefused)
{
    // The status line and 1,024 headers make 1,025 lines, one over the limit, with no blank line
    // to end the header. Because the proxy holds the connection, the refusal has to come from the
    // count.
    std::string many_lines = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 1024; ++i)
        many_lines += "A: b\r\n";
    proxy.script(many_lines, Then::HOLD);
    EXPECT_EQ(failure(), proxy_error("PROXY_ERROR", "HTTP proxy response too large (> 1024 lines)"));

    FakeProxy p;
    HttpProxyRig r(p.port());
    // A single long line passes 65,536 bytes with only one line feed sent, so here it is the byte
    // limit that stops it.
    p.script("HTTP/1.1 200 OK\r\nA: " + std::string(65537, 'x'), Then::HOLD);
    r.start();
    ASSERT_TRUE(r.run_until_failed());
    EXPECT_EQ(r.last_event(),
              "proxy_error PROXY_ERROR " + r.proxy_prefix() + "HTTP proxy response too large (> 65536 bytes)");
}

TEST_F(HttpProxyTest, ExactlyTheLimitsPass)
{
    // 1,024 line feeds and 65,536 bytes in all, with the header ending at both limits.
    std::string reply = "HTTP/1.1 200 OK\r\n";
    // The status line and these 1,021 make 1,022 line feeds; the long line and the blank line
    // below bring them to 1,024.
    for (int i = 0; i < 1021; ++i)
        reply += "A: b\r\n";
    // The reply so far is 17 + 1,021 * 6 = 6,143 bytes, and the last header without its value
    // takes 7, so the filler is 65,536 - 6,143 - 7 = 59,386 bytes.
    const std::size_t filler = 65536 - reply.size() - std::string("L: \r\n\r\n").size();
    reply += "L: " + std::string(filler, 'x') + "\r\n\r\n";
    ASSERT_EQ(reply.size(), 65536u);
    proxy.script(reply, Then::TUNNEL);
    rig.start();
    EXPECT_TRUE(rig.run_until_connected());
}

TEST_F(HttpProxyTest, SilentProxyLeavesTheAttemptToItsOwner)
{
    proxy.script("", Then::HOLD);
    rig.start();
    // For these 50 ms the transport reports neither success nor failure; ending the wait is left
    // to the owner, which does so with stop().
    run_briefly(rig.loop, std::chrono::milliseconds(50));
    EXPECT_EQ(rig.parent.failures, 0);
    EXPECT_FALSE(rig.parent.connected);
    rig.transport->stop();
    run_briefly(rig.loop);
    EXPECT_EQ(rig.parent.failures, 0);
}

TEST_F(HttpProxyTest, ProxyClosingTheTunnelIsATransportError)
{
    proxy.script(ESTABLISHED, Then::CLOSE);
    rig.start();
    ASSERT_TRUE(rig.run_until_failed());
    // Once the tunnel is up, a close is a transport_error and no longer a proxy_error. The text
    // names both the server and the proxy, and the end of the stream is also counted in the
    // statistics.
    EXPECT_EQ(rig.last_event(),
              "transport_error TRANSPORT_ERROR Transport error on 'server-a' via HTTP proxy 127.0.0.1:"
                  + std::to_string(proxy.port()) + " : NETWORK_EOF_ERROR");
    EXPECT_EQ(rig.stats->count(Error::NETWORK_EOF_ERROR), 1u);
}

TEST_F(HttpProxyTest, WithoutProxyOptionsReportsAndStaysUnstopped)
{
    rig.config->proxy_options.reset();
    rig.start();
    // Checked without running the loop, so the report is made inside start() itself, before any
    // resolving begins.
    EXPECT_EQ(rig.parent.events, std::vector<std::string>{"proxy_error PROXY_ERROR http_proxy_options not defined"});
}

TEST_F(HttpProxyTest, FailedConnectMovesToTheProxysNextAddress)
{
    // Two addresses for the proxy, the first with nothing listening.
    const std::uint16_t closed = free_loopback_port();
    // Changes the proxy's entry, so the item has to be fetched after this call.
    rig.options->set_proxy_server("127.0.0.1", std::to_string(closed));
    RemoteList::Item& item = rig.options->proxy_list->current_item();
    // With the addresses filled in by hand, the order of the two is fixed and does not depend on
    // name resolution.
    item.addresses.reset(new RemoteList::ResolvedAddrList());
    item.addresses->emplace_back(new RemoteList::ResolvedAddr(IP::Addr::from_string("127.0.0.1")));
    item.addresses->emplace_back(new RemoteList::ResolvedAddr(IP::Addr::from_string("127.0.0.2")));
    rig.start();
    ASSERT_TRUE(rig.run_until_failed());
    // rfind with position 0 tests only whether the text starts this way, because the system's own
    // error message follows and differs between platforms.
    EXPECT_EQ(rig.last_event().rfind("transport_error SUCCESS TCP connect error on '127.0.0.1:" + std::to_string(closed)
                                         + "' (127.0.0.1:" + std::to_string(closed)
                                         + ") for TCP-via-HTTP-proxy session: ",
                                     0),
              0u)
        << rig.last_event();
    EXPECT_EQ(rig.stats->count(Error::TCP_CONNECT_ERROR), 1u);
    // The failed attempt ends, but the list now points to the second address, which the next
    // attempt will use.
    EXPECT_EQ(rig.options->proxy_list->address_index(), 1u);
}

TEST_F(HttpProxyTest, SocketProtectRefusal)
{
    RecordingProtect protect(false);
    rig.config->socket_protect = &protect;
    // The refusal ends the attempt with SUCCESS as its code; what went wrong is in the text and in
    // the statistics.
    EXPECT_EQ(failure(), "transport_error SUCCESS socket_protect error (HTTP Proxy)");
    // The address to protect is the proxy's, since the socket connects there and not to the VPN
    // server.
    EXPECT_EQ(protect.last_endpoint, "127.0.0.1");
    EXPECT_EQ(rig.stats->count(Error::SOCKET_PROTECT_ERROR), 1u);
}

// ---- authentication

TEST_F(HttpProxyTest, BasicRetryOnANewConnection)
{
    with_credentials();
    // An agent is set to show that the retry keeps the ordinary headers and adds the authorization
    // after them.
    rig.options->agent = "probe";
    proxy.script(http_reply(407, "Auth", "Proxy-Authenticate: Basic realm=\"x\"\r\n"), Then::CLOSE);
    proxy.script(ESTABLISHED, Then::TUNNEL);

    CollectingLog log;
    // Must be in place before start() for the log of the whole exchange to be collected.
    Log::Context log_context(&log);
    rig.start();
    ASSERT_TRUE(rig.run_until_connected());
    // The credentials are the base64 form of "user:password", here "alice:s3cret".
    EXPECT_EQ(request(1), "CONNECT server-a:443 HTTP/1.0\r\nUser-Agent: probe\r\nHost: server-a\r\n"
                          "Proxy-Authorization: Basic "
                              + base64->encode(std::string("alice:s3cret")) + "\r\n\r\n");
    // The proxy closed after its 407, so the retry needs a second connection.
    EXPECT_EQ(proxy.connections(), 2u);
    expect_echo();

    // The quotes around the realm are gone after parsing: realm="x" is logged as realm=x.
    EXPECT_NE(log.text().find("Proxy method: Basic\nProxy-Authenticate header\nmethod=Basic\n[0] realm=x\n"),
              std::string::npos);
    EXPECT_NE(log.text().find("Proxy-Authorization: Basic\r\n"), std::string::npos);
    // The log shows the header with its scheme, but the encoded credentials must not appear
    // anywhere in it.
    EXPECT_EQ(log.text().find(base64->encode(std::string("alice:s3cret"))), std::string::npos);
}

TEST_F(HttpProxyTest, KeptAlive407WithBodyStillLeadsToTheRetry)
{
    with_credentials();
    proxy.script(http_reply(407, "Auth", "Proxy-Authenticate: Basic realm=x\r\nContent-Length: 11\r\n", "hello world"),
                 Then::HOLD);
    proxy.script(ESTABLISHED, Then::TUNNEL);
    rig.start();
    // The proxy neither closes nor sends more after the body, so the transport has to leave this
    // connection itself and open the one for the retry.
    EXPECT_TRUE(rig.run_until_connected()) << rig.last_event();
}

TEST_F(HttpProxyTest, SecondDemandMeansCredentialsWereRefused)
{
    with_credentials();
    proxy.script(http_reply(407, "Auth", "Proxy-Authenticate: Basic realm=x\r\n"), Then::CLOSE);
    proxy.script(http_reply(407, "Auth", "Proxy-Authenticate: Basic realm=x\r\n"), Then::CLOSE);
    // A second 407 after credentials were sent ends the attempt. Trying again with the same ones
    // would only repeat it.
    EXPECT_EQ(failure(), proxy_error("PROXY_NEED_CREDS", "HTTP proxy credentials were not accepted"));
}

TEST_F(HttpProxyTest, MethodChoiceRefusals)
{
    with_credentials();
    // With cleartext forbidden, an offer of Basic alone leaves no usable method, so the attempt
    // ends without sending the password.
    rig.options->cleartext_allowed = false;
    proxy.script(http_reply(407, "Auth", "Proxy-Authenticate: Basic realm=x\r\n"), Then::CLOSE);
    EXPECT_EQ(failure(), proxy_error("PROXY_ERROR", "HTTP proxy Basic authentication not allowed by user preference"));

    FakeProxy p;
    HttpProxyRig r(p.port());
    // A user name with no password still counts as credentials: the complaint is about the method,
    // not about missing credentials.
    r.options->user_name = "u";
    p.script(http_reply(407, "Auth", "Proxy-Authenticate: Negotiate abc\r\n"), Then::CLOSE);
    r.start();
    ASSERT_TRUE(r.run_until_failed());
    EXPECT_EQ(r.last_event(), "proxy_error PROXY_ERROR " + r.proxy_prefix()
                                  + "HTTP proxy-authenticate method must be Basic, Digest, or NTLM");
}

TEST_F(HttpProxyTest, DigestRetryAnswersTheImplementedAlgorithm)
{
    with_credentials();
    // Digest is preferred to Basic although Basic is listed first. Of the two Digest offers the
    // SHA-256 one is passed over, and the MD5 one is answered.
    proxy.script(http_reply(407, "Auth",
                            "Proxy-Authenticate: Basic realm=x\r\n"
                            "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=SHA-256\r\n"
                            "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=MD5\r\n"),
                 Then::CLOSE);
    proxy.script(ESTABLISHED, Then::TUNNEL);
    rig.start();
    ASSERT_TRUE(rig.run_until_connected());
    const std::string r = request(1);
    // The client nonce can be compared because it has a fixed value in this test. The uri is the
    // CONNECT target, and nc is 1 for the first use of the nonce. The response value itself is not
    // compared here.
    EXPECT_NE(r.find("Proxy-Authorization: Digest username=\"alice\", realm=\"r\", nonce=\"n\", "
                     "uri=\"server-a:443\", qop=auth, nc=00000001, cnonce=\"1111111111111111\", response=\""),
              std::string::npos)
        << r;
    EXPECT_NE(r.find(", algorithm=MD5\r\n"), std::string::npos) << r;
}

TEST_F(HttpProxyTest, DigestRefusalNeedsCredentials)
{
    with_credentials();
    proxy.script(http_reply(407, "Auth", "Proxy-Authenticate: Digest realm=r, nonce=n, algorithm=SHA-512-256\r\n"),
                 Then::CLOSE);
    // When the only offer has an algorithm that is not supported, the report names that algorithm
    // and carries the code for needed credentials.
    EXPECT_EQ(failure(), proxy_error("PROXY_NEED_CREDS", "Digest Auth: unsupported algorithm: SHA-512-256"));
}

// A CR or LF in the user name or password would end a header line early (Digest quotes
// the user name into its line as it is) and let the credentials add lines of their own:
// such credentials end the attempt before the proxy is even contacted.
TEST_F(HttpProxyTest, CredentialsWithALineBreakAreRefusedBeforeTheProxyIsContacted)
{
    struct Case
    {
        std::string user;
        std::string password;
    };
    // CR and LF are tried together and each alone, in the user name and in the password, and at
    // the start, middle and end of the text.
    const Case cases[] = {
        {"alice\r\nX-Injected: 1", "s3cret"},
        {"alice\n", "s3cret"},
        {"alice", "s3cret\rX-Injected: 1"},
        {"alice", "\ns3cret"},
    };
    for (const Case& c : cases)
    {
        FakeProxy p;
        // What the proxy would have asked for: the Digest line carries the user name.
        p.script(http_reply(407, "Auth", "Proxy-Authenticate: Digest realm=r, nonce=n\r\n"), Then::CLOSE);
        // Both replies are ready, so a transport that did connect would get as far as sending the
        // credentials and would show up in the counts below.
        p.script(ESTABLISHED, Then::HOLD);
        HttpProxyRig r(p.port());
        r.options->user_name = c.user;
        r.options->user_password = c.password;
        r.start();
        ASSERT_TRUE(r.run_until_failed()) << c.user << "/" << c.password;
        EXPECT_EQ(r.parent.failures, 1);
        EXPECT_EQ(r.last_event(), std::string("proxy_error PROXY_ERROR ") + r.proxy_prefix()
                                      + HTTPProxyTransport::Client::CREDENTIALS_LINE_BREAK);
        // No connection at all is stricter than no request: the check has to come before
        // connecting.
        EXPECT_EQ(p.connections(), 0u);
        EXPECT_TRUE(p.requests().empty());
    }
}

namespace {

using quor::test::PrintTo;

// One form of the NTLM challenge, with or without the target information block.
struct NtlmCase
{
    const char* name;
    bool target_info;
};

// HttpProxyTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HttpProxyNtlm : public HttpProxyTest, public testing::WithParamInterface<NtlmCase>
{};

INSTANTIATE_TEST_SUITE_P(Challenges, HttpProxyNtlm,
                         testing::Values(NtlmCase{"WithTargetInfo", true}, NtlmCase{"WithoutTargetInfo", false}),
                         quor::test::case_name);

} // namespace

TEST_P(HttpProxyNtlm, ThreeMessagesWithTheLastTwoOnOneConnection)
{
    with_credentials("DOM\\alice");
    ChallengeSetup setup;
    setup.target_info_flag = GetParam().target_info;
    if (setup.target_info_flag)
        setup.target_info = std::string(120, 't'); // more than the old 96-byte cap
    const std::string challenge = ntlm_challenge_base64(setup);

    // NTLM is chosen although Basic is offered before it. The close means that the first NTLM
    // message has to go out on a new connection.
    proxy.script(http_reply(407, "Auth", "Proxy-Authenticate: Basic realm=x\r\nProxy-Authenticate: NTLM\r\n"),
                 Then::CLOSE);
    // The reply has a 12-byte body and the connection stays open. The body must be read off before
    // the next request, or its bytes would be taken for the start of the following reply.
    proxy.script(FakeProxy::Exchange{
        http_reply(407, "Auth",
                   "Proxy-Authenticate: NTLM " + challenge + "\r\nContent-Length: 12\r\nConnection: keep-alive\r\n",
                   "challenge..."),
        Then::AWAIT_REQUEST, 5});
    // The length 0x0002 and "ok" make 4 bytes, sent right behind the reply that opens the tunnel.
    proxy.script(std::string(ESTABLISHED) + std::string("\x00\x02ok", 4), Then::TUNNEL);
    rig.start();
    // Also stops on a failure, so a broken exchange is reported at once and does not use up the
    // time limit.
    ASSERT_TRUE(run_until(rig.loop, [&] { return !rig.parent.packets.empty() || rig.parent.failures; }))
        << rig.last_event();
    ASSERT_EQ(rig.parent.failures, 0) << rig.last_event();
    EXPECT_EQ(rig.parent.packets, std::vector<std::string>{"ok"});
    // Three requests on two connections: the second and third share one, because NTLM
    // authenticates the connection and not the single request.
    EXPECT_EQ(proxy.connections(), 2u);

    // This message goes out before the challenge is seen, so it is the same for both cases and can
    // be compared whole.
    EXPECT_EQ(request(1), "CONNECT server-a:443 HTTP/1.0\r\nHost: server-a\r\nProxy-Connection: Keep-Alive\r\n"
                          "Proxy-Authorization: NTLM TlRMTVNTUAABAAAAAgIAAA==\r\n\r\n");
    const std::string third = request(2);
    const std::string prefix = "CONNECT server-a:443 HTTP/1.0\r\nHost: server-a\r\nProxy-Connection: Keep-Alive\r\n"
                               "Proxy-Authorization: NTLM ";
    ASSERT_EQ(third.rfind(prefix, 0), 0u) << third;
    // The 4 characters dropped at the end are the two CR LF pairs that close the request.
    const std::string type3 = base64->decode(third.substr(prefix.size(), third.size() - prefix.size() - 4));
    // The signature is 8 bytes with its null, and the message type 3 follows. The size is given
    // because of the null inside.
    EXPECT_EQ(type3.substr(0, 9), std::string("NTLMSSP\0\3", 9));
    // Bytes 20 and 21 hold the length of the NT response, low byte first. It grows with the target
    // information, which is carried back in full: 48 without it, and 48 + 120 = 168 with it.
    EXPECT_EQ(static_cast<unsigned char>(type3[20]) | static_cast<unsigned char>(type3[21]) << 8,
              48 + int(setup.target_info.size()));
    // The name "DOM\alice" was split at the backslash, and the two parts lie side by side in the
    // message, user first.
    EXPECT_NE(type3.find("aliceDOM"), std::string::npos);
    expect_echo();
}

TEST_F(HttpProxyTest, NtlmChallengeFailures)
{
    struct Case
    {
        std::string second_reply;
        const char* code;
        std::string text;
    };
    ChallengeSetup setup;
    const std::string challenge = ntlm_challenge_base64(setup);
    // A 502 here is PROXY_ERROR, unlike a 502 in answer to the first request. The third and fourth
    // cases need a usable Content-Length, since without it the end of the body on the kept
    // connection is unknown. A challenge that is too short counts as an authentication failure and
    // asks for credentials.
    const Case cases[] = {
        {http_reply(502, "Bad Gateway", "Content-Length: 0\r\n"), "PROXY_ERROR",
         "NTLM phase-2 status is not ProxyAuthenticationRequired"},
        {http_reply(407, "Auth", "Proxy-Authenticate: Basic realm=x\r\nContent-Length: 0\r\n"), "PROXY_ERROR",
         "NTLM phase-2 response missing"},
        {http_reply(407, "Auth", "Proxy-Authenticate: NTLM " + challenge + "\r\n"), "PROXY_ERROR",
         "number_parse_exception: content-length"},
        {http_reply(407, "Auth", "Proxy-Authenticate: NTLM " + challenge + "\r\nContent-Length: -1\r\n"), "PROXY_ERROR",
         "number_parse_exception: content-length"},
        {http_reply(407, "Auth", "Proxy-Authenticate: NTLM TlRMTVNTUAAC\r\nContent-Length: 0\r\n"), "PROXY_NEED_CREDS",
         "NTLM Auth: NTLM challenge too short"},
    };
    for (const Case& c : cases)
    {
        FakeProxy p;
        HttpProxyRig r(p.port());
        r.options->user_name = "u";
        r.options->user_password = "p";
        // This first reply is the same for all cases and brings the client to its first NTLM
        // message, which the case's own reply then answers.
        p.script(http_reply(407, "Auth", "Proxy-Authenticate: NTLM\r\n"), Then::CLOSE);
        // The connection stays open, so each failure must be decided from the reply itself.
        p.script(c.second_reply, Then::HOLD);
        r.start();
        ASSERT_TRUE(r.run_until_failed()) << c.text;
        EXPECT_EQ(r.last_event(), std::string("proxy_error ") + c.code + " " + r.proxy_prefix() + c.text);
    }
}

TEST_F(HttpProxyTest, NtlmType3RefusedOnTheSameConnection)
{
    with_credentials();
    ChallengeSetup setup;
    // The first reply offers NTLM, the second carries the challenge, and the third refuses the
    // final message. The lengths of 0 leave no body to read between requests on the shared
    // connection.
    proxy.script(http_reply(407, "Auth", "Proxy-Authenticate: NTLM\r\n"), Then::CLOSE);
    proxy.script(http_reply(407, "Auth",
                            "Proxy-Authenticate: NTLM " + ntlm_challenge_base64(setup) + "\r\nContent-Length: 0\r\n"),
                 Then::AWAIT_REQUEST);
    proxy.script(http_reply(407, "Auth", "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n"), Then::HOLD);
    // A demand after the final message means a refusal. The exchange is not started again from its
    // first message.
    EXPECT_EQ(failure(), proxy_error("PROXY_NEED_CREDS", "HTTP proxy credentials were not accepted"));
}
