// The HTTP proxy transport through real proxies started by the test on loopback: squid
// with Basic, Digest and (fake-checked) NTLM authentication, tinyproxy with Basic; the
// tunnel reaches an echo server on 127.0.0.1 and carries framed packets both ways.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/transport/echo_servers.hpp"
#include "tests/support/transport/http_proxy_fixture.hpp"
#include "tests/support/transport/proxy_harness.hpp"
#include "tests/support/case_names.hpp"

using namespace quor;
using namespace quor::test;

namespace {

// The limit for each wait separately: connecting, failing, and each echoed packet. A wait ends as
// soon as its condition holds, so a high limit costs time only on failure.
constexpr std::chrono::milliseconds PROXY_BOUND{15000};

using quor::test::PrintTo;

struct ProxyCase
{
    const char* name;
    RealProxy::Kind kind;
};

// Runs each test once per proxy kind. The proxy belongs to the test and must already be running
// when make() asks for its port.
class RealProxyTransport : public testing::TestWithParam<ProxyCase>
{
  protected:
    // The rig's event loop also runs the echo server the proxy tunnels to.
    void make(const RealProxy& proxy, const std::string& user, const std::string& password)
    {
        // The rig comes first because the echo server runs on its loop.
        rig = std::make_unique<HttpProxyRig>(proxy.port(), "127.0.0.1", 9);
        echo = std::make_unique<TcpEchoServer>(rig->loop, "127.0.0.1");
        // The echo server's port is known only once the server exists, so the target is set here,
        // replacing the one the rig was built with. This and the credentials must be in place
        // before start().
        rig->config->remote_list = one_remote("127.0.0.1", echo->port(), Protocol::TCPv4);
        rig->options->user_name = user;
        rig->options->user_password = password;
    }

    std::unique_ptr<HttpProxyRig> rig;
    // Declared after rig so that it is destroyed first, while the loop it uses still exists.
    std::unique_ptr<TcpEchoServer> echo;
};

INSTANTIATE_TEST_SUITE_P(Proxies, RealProxyTransport,
                         testing::Values(ProxyCase{"SquidBasic", RealProxy::Kind::SquidBasic},
                                         ProxyCase{"SquidDigest", RealProxy::Kind::SquidDigest},
                                         ProxyCase{"SquidNtlm", RealProxy::Kind::SquidNtlm},
                                         ProxyCase{"TinyproxyBasic", RealProxy::Kind::TinyproxyBasic}),
                         quor::test::case_name);

} // namespace

TEST_P(RealProxyTransport, TunnelsPacketsToTheEchoServer)
{
    const RealProxy proxy(GetParam().kind);
    // The NTLM user name carries a domain before the backslash; the other kinds take the plain
    // name.
    make(proxy, GetParam().kind == RealProxy::Kind::SquidNtlm ? "QUOR\\quor" : PROXY_USER, PROXY_PASSWORD);
    rig->start();
    ASSERT_TRUE(rig->run_until_connected(PROXY_BOUND)) << rig->last_event() << "\n" << proxy.log();
    // Three sizes go through one tunnel in turn, so an error in the framing of one packet would
    // also spoil those after it.
    for (const std::string& packet : {std::string("first"), std::string("second packet"), std::string(1200, 'x')})
    {
        // Counted before sending, so the wait below is for a new packet and cannot be met by an
        // earlier echo.
        const std::size_t before = rig->parent.packets.size();
        ASSERT_TRUE(rig->send(packet));
        ASSERT_TRUE(run_until(
            rig->loop, [&] { return rig->parent.packets.size() > before; }, PROXY_BOUND));
        EXPECT_EQ(rig->parent.packets.back(), packet);
    }
    // The proxy may need several requests to authenticate, but only the accepted one may reach the
    // echo server.
    EXPECT_EQ(echo->connections(), 1u);
    EXPECT_EQ(rig->parent.failures, 0);
}

TEST_P(RealProxyTransport, NoCredentialsMeansTheyAreNeeded)
{
    const RealProxy proxy(GetParam().kind);
    make(proxy, "", "");
    rig->start();
    ASSERT_TRUE(rig->run_until_failed(PROXY_BOUND)) << proxy.log();
    // Without a user name the first demand for authentication ends the attempt, with a message
    // that differs from the one for refused credentials.
    EXPECT_EQ(rig->last_event(),
              "proxy_error PROXY_NEED_CREDS " + rig->proxy_prefix() + "HTTP proxy requires credentials");
    // The refusal came before any tunnel was opened.
    EXPECT_EQ(echo->connections(), 0u);
}

TEST(RealProxyTransportRefusal, SquidRefusesAWrongPassword)
{
    for (const RealProxy::Kind kind : {RealProxy::Kind::SquidBasic, RealProxy::Kind::SquidDigest})
    {
        const RealProxy proxy(kind);
        // No echo server is needed, since a refused attempt gets no tunnel.
        HttpProxyRig rig(proxy.port(), "127.0.0.1", 9);
        rig.options->user_name = PROXY_USER;
        rig.options->user_password = "wrong";
        rig.start();
        ASSERT_TRUE(rig.run_until_failed(PROXY_BOUND)) << proxy.log();
        // "Not accepted" and not "requires credentials": the proxy asked again after credentials
        // had been sent.
        EXPECT_EQ(rig.last_event(),
                  "proxy_error PROXY_NEED_CREDS " + rig.proxy_prefix() + "HTTP proxy credentials were not accepted");
    }
}
