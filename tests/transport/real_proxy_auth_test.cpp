// Our Basic and Digest answers against real proxies (squid with its bundled helpers,
// tinyproxy), driven by hand over loopback: a CONNECT without credentials is refused
// with 407, the answer built from the proxy's own demand opens the tunnel to an echo
// server, and a wrong password is refused again.
#include <gtest/gtest.h>

#include <string>

#include "core/transport/proxy_auth.hpp"
#include "tests/support/transport/auth_fixtures.hpp"
#include "tests/support/transport/proxy_harness.hpp"

using namespace quor;
using namespace quor::test;
using HTTPProxy::ProxyAuthenticate;

namespace {

std::string connect_request(const std::string& target, const std::string& extra_headers = "")
{
    return "CONNECT " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

// The proxy's first Proxy-Authenticate demand of the given scheme, from an unauthorised
// CONNECT.
ProxyAuthenticate::Ptr demand(const RealProxy& proxy, const std::string& target, const char* scheme)
{
    BlockingClient c(proxy.port());
    c.send(connect_request(target));
    HTTP::Reply reply;
    EXPECT_TRUE(c.read_reply(reply)) << proxy.log();
    EXPECT_EQ(reply.status, 407);
    for (const HTTP::Header& h : reply.headers)
        if (HTTP::same_word(h.name, "Proxy-Authenticate"))
        {
            ProxyAuthenticate::Ptr pa(new ProxyAuthenticate(h.value));
            if (HTTP::same_word(pa->scheme, scheme))
                return pa;
        }
    ADD_FAILURE() << "no " << scheme << " demand";
    return new ProxyAuthenticate();
}

// Sends a CONNECT with the answer line and, when it is accepted, checks the tunnel.
int tunnel_status(const RealProxy& proxy, const std::string& target, const std::string& answer)
{
    BlockingClient c(proxy.port());
    c.send(connect_request(target, answer));
    HTTP::Reply reply;
    if (!c.read_reply(reply))
        return -1;
    if (reply.status == 200)
    {
        c.send("ping through the tunnel");
        EXPECT_EQ(c.read_exactly(23), "ping through the tunnel");
    }
    return reply.status;
}

class RealProxyAuth : public testing::Test
{
  protected:
    ThreadedEchoServer echo;
    std::string target = "127.0.0.1:" + std::to_string(echo.port());
    DigestFactory::Ptr factory = make_digest_factory();
    RepeatingRandom random{0x42};
};

} // namespace

TEST_F(RealProxyAuth, SquidAcceptsBasic)
{
    const RealProxy proxy(RealProxy::Kind::SquidBasic);
    EXPECT_EQ(demand(proxy, target, "Basic")->parameters.get_value("realm"), "quor-test");
    EXPECT_EQ(tunnel_status(proxy, target, HTTPProxy::Basic::authorization_line(PROXY_USER, PROXY_PASSWORD)), 200)
        << proxy.log();
    EXPECT_EQ(tunnel_status(proxy, target, HTTPProxy::Basic::authorization_line(PROXY_USER, "wrong")), 407);
    EXPECT_EQ(echo.connections(), 1u);
}

TEST_F(RealProxyAuth, SquidAcceptsDigest)
{
    const RealProxy proxy(RealProxy::Kind::SquidDigest);
    const ProxyAuthenticate::Ptr pa = demand(proxy, target, "Digest");
    EXPECT_NE(pa->parameters.get("qop"), nullptr); // squid offers qop="auth"
    const std::string good =
        HTTPProxy::Digest::authorization_line(*factory, random, *pa, PROXY_USER, PROXY_PASSWORD, target);
    EXPECT_EQ(tunnel_status(proxy, target, good), 200) << good << proxy.log();
    const ProxyAuthenticate::Ptr fresh = demand(proxy, target, "Digest");
    EXPECT_EQ(
        tunnel_status(proxy, target,
                      HTTPProxy::Digest::authorization_line(*factory, random, *fresh, PROXY_USER, "wrong", target)),
        407);
}

TEST_F(RealProxyAuth, TinyproxyAcceptsBasic)
{
    const RealProxy proxy(RealProxy::Kind::TinyproxyBasic);
    demand(proxy, target, "Basic");
    EXPECT_EQ(tunnel_status(proxy, target, HTTPProxy::Basic::authorization_line(PROXY_USER, PROXY_PASSWORD)), 200)
        << proxy.log();
    // tinyproxy refuses wrong credentials with 401 rather than 407.
    const int refused = tunnel_status(proxy, target, HTTPProxy::Basic::authorization_line("nobody", PROXY_PASSWORD));
    EXPECT_TRUE(refused == 401 || refused == 407) << refused;
}
