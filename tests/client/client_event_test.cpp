/*
 * Checks the name, severity and rendered text of client events. Name and severity both follow from
 * the numeric type, so the first test drives the base class with raw numbers, and the later ones
 * check that the derived classes pass the right type and build their text from their own fields.
 */
#include "core/client/client_event.hpp"

#include <gtest/gtest.h>

using namespace quor;
using namespace quor::ClientEvent;

TEST(ClientEvent, NamesAndThresholdsFollowTheTypeTable)
{
    struct Case
    {
        int type;
        const char* name;
        bool error;
        bool fatal;
    };
    // Errors start at 19 and fatal events at 22, so the rows sit on both sides of each limit. 39
    // lies past the last name yet still counts as fatal, while -1 gets the same fallback name but
    // stays below both limits.
    const Case cases[] = {
        {0, "DISCONNECTED", false, false},         {11, "ECHO", false, false},
        {18, "UNSUPPORTED_FEATURE", false, false}, {19, "TRANSPORT_ERROR", true, false},
        {21, "CLIENT_RESTART", true, false},       {22, "AUTH_FAILED", true, true},
        {28, "CONNECTION_TIMEOUT", true, true},    {38, "RELAY_ERROR", true, true},
        {39, "UNKNOWN_EVENT_TYPE", true, true},    {-1, "UNKNOWN_EVENT_TYPE", false, false},
    };
    for (const auto& c : cases)
    {
        Base e(static_cast<Type>(c.type));
        EXPECT_STREQ(e.name(), c.name) << c.type;
        EXPECT_EQ(e.is_error(), c.error) << c.type;
        EXPECT_EQ(e.is_fatal(), c.fatal) << c.type;
    }
}

TEST(ClientEvent, EachClassCarriesItsTypeAndRendersItsReason)
{
    EXPECT_EQ(Resolve().render(), "");
    EXPECT_STREQ(Resolve().name(), "RESOLVE");
    EXPECT_EQ(AuthFailed("bad password").render(), "bad password");
    EXPECT_STREQ(TLSVersionMinFail().name(), "TLS_VERSION_MIN");
    EXPECT_STREQ(Echo("x").name(), "ECHO");
    EXPECT_STREQ(RelayError("r").name(), "RELAY_ERROR");
    // The ": " separator appears only when both parts are present.
    EXPECT_EQ(ClientSetup("ERR", "went wrong").render(), "ERR: went wrong");
    EXPECT_EQ(ClientSetup("", "only the message").render(), "only the message");
    EXPECT_EQ(ClientSetup("ONLY_STATUS", "").render(), "ONLY_STATUS");
}

TEST(ClientEvent, ConnectedRendersUserHostAndAddresses)
{
    Connected c;
    c.user = "alice";
    c.server_host = "2001:db8::1";
    c.server_port = "1194";
    c.server_proto = "UDPv6";
    c.server_ip = "2001:db8::1";
    c.vpn_ip4 = "10.8.0.2";
    c.vpn_ip6 = "";
    c.vpn_gw4 = "10.8.0.1";
    c.vpn_gw6 = "";
    c.client_ip = "2001:db8::2";
    c.tun_name = "utun3";
    EXPECT_EQ(c.render(),
              "alice@[2001:db8::1]:1194 (2001:db8::1) via 2001:db8::2/UDPv6 on utun3/10.8.0.2/ gw=[10.8.0.1/]");

    c.user.clear();
    c.server_host = "vpn.example.com";
    EXPECT_EQ(c.render(), "vpn.example.com:1194 (2001:db8::1) via 2001:db8::2/UDPv6 on utun3/10.8.0.2/ gw=[10.8.0.1/]");
}
