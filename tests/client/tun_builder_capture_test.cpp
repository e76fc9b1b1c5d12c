/*
 * Feeds settings into a TunBuilderCapture through the same builder calls a tunnel setup makes,
 * then compares its text form as one whole string. An exact match fixes the order of the sections,
 * the line ends and which lines are left out when nothing was set. The last test turns to calls
 * the capture does not record and to a layer value it does not accept.
 */
#include "core/client/tun_builder_capture.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_helpers.hpp"

using namespace quor;

TEST(TunBuilderCapture, RendersWhatItRecordedWithEmptyListsStillTitled)
{
    // No session name, MTU or default metric is given. The session line is still printed with
    // nothing after the colon, while the other two have no line at all.
    TunBuilderCapture c;
    c.tun_builder_set_layer(3);
    c.tun_builder_set_remote_address("198.51.100.7", false);
    c.tun_builder_add_address("10.8.0.2", 24, "10.8.0.1", false, false);
    c.tun_builder_reroute_gw(true, false, 0x113);
    // A metric of -1 means none was given, so the route is printed without a tag; the excluded
    // route in the next test has metric 7 and shows [METRIC=7].
    c.tun_builder_add_route("192.168.1.0", 24, -1, false);
    c.tun_builder_add_dns_server("10.8.0.1", false);
    EXPECT_EQ(c.to_string(), "Session Name: \n"
                             "Layer: OSI_LAYER_3\n"
                             "Remote Address: 198.51.100.7\n"
                             "Tunnel Addresses:\n"
                             "  10.8.0.2/24 -> 10.8.0.1\n"
                             "Reroute Gateway: IPv4=1 IPv6=0 flags=[ ENABLE REROUTE_GW DEF1 IPv4 ]\n"
                             "Block IPv6: no\n"
                             "Add Routes:\n"
                             "  192.168.1.0/24\n"
                             "Exclude Routes:\n"
                             "DNS Servers:\n"
                             "  10.8.0.1\n"
                             "Search Domains:\n");
}

TEST(TunBuilderCapture, RendersEveryOptionalSettingInItsPlace)
{
    // No layer is set here, yet the text says OSI_LAYER_3, so that is the value a fresh capture
    // starts with. The reroute line is likewise printed with zeros and an empty flag list.
    TunBuilderCapture c;
    c.tun_builder_set_session_name("office");
    c.tun_builder_set_mtu(1400);
    c.tun_builder_set_remote_address("2001:db8::7", true);
    c.tun_builder_add_address("10.8.0.6", 30, "10.8.0.5", false, true);
    // With an empty gateway the arrow is dropped together with the address after it.
    c.tun_builder_add_address("fd00::2", 64, "", true, false);
    c.tun_builder_set_block_ipv6(true);
    // Zero is a real metric and must be printed. Treating it as unset would lose the line, which
    // is what happens in the test above, where the call is not made.
    c.tun_builder_set_route_metric_default(0);
    c.tun_builder_exclude_route("fd01::", 48, 7, true);
    c.tun_builder_add_dns_server("fd00::53", true);
    c.tun_builder_add_search_domain("corp.example");
    c.tun_builder_set_adapter_domain_suffix("corp.example");
    c.tun_builder_add_proxy_bypass("intranet.example");
    c.tun_builder_set_proxy_auto_config_url("http://wpad.example/proxy.pac");
    c.tun_builder_set_proxy_http("proxy.example", 8080);
    c.tun_builder_set_proxy_https("sproxy.example", 8443);
    c.tun_builder_add_wins_server("10.8.0.9");
    EXPECT_EQ(c.to_string(), "Session Name: office\n"
                             "Layer: OSI_LAYER_3\n"
                             "MTU: 1400\n"
                             "Remote Address: 2001:db8::7 [IPv6]\n"
                             "Tunnel Addresses:\n"
                             "  10.8.0.6/30 -> 10.8.0.5 [net30]\n"
                             "  fd00::2/64 [IPv6]\n"
                             "Reroute Gateway: IPv4=0 IPv6=0 flags=[ ]\n"
                             "Block IPv6: yes\n"
                             "Route Metric Default: 0\n"
                             "Add Routes:\n"
                             "Exclude Routes:\n"
                             "  fd01::/48 [METRIC=7] [IPv6]\n"
                             "DNS Servers:\n"
                             "  fd00::53 [IPv6]\n"
                             "Search Domains:\n"
                             "  corp.example\n"
                             "Adapter Domain Suffix: corp.example\n"
                             "Proxy Bypass:\n"
                             "  intranet.example\n"
                             "Proxy Auto Config URL: http://wpad.example/proxy.pac\n"
                             "HTTP Proxy: proxy.example 8080\n"
                             "HTTPS Proxy: sproxy.example 8443\n"
                             "WINS Servers:\n"
                             "  10.8.0.9\n");
}

TEST(TunBuilderCapture, AnswersLikeTheBaseForWhatItDoesNotRecord)
{
    TunBuilderCapture c;
    EXPECT_FALSE(c.tun_builder_new());
    EXPECT_EQ(c.tun_builder_establish(), -1);
    EXPECT_TRUE(c.tun_builder_get_local_networks(false).empty());
    // An unknown layer ends in an error with its own text, not in a plain false as tun_builder_new
    // gives.
    EXPECT_EQ(test::error_of([&] { c.tun_builder_set_layer(7); }), "Layer: unrecognized layer value");
    // The failed call before it does not spoil the object: a valid layer is still taken and read
    // back.
    c.tun_builder_set_layer(2);
    EXPECT_EQ(c.layer(), Layer::OSI_LAYER_2);
}
