// The adapter's error and event codes: every row of both tables, the error objects built
// from them and the mbedTLS error objects of the identity domain.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_adapter_error.hpp"

#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509.h>

#include <set>

#include "core/client/client_event.hpp"
#include "core/foundation/error.hpp"

using namespace quor;
using platform::NSValue;

namespace {

// Checks the adapter's lookups from name to code and from code to reason against one expected
// table, then the error objects that carry their results. The table drives the lookups that must
// succeed, while separate lists probe names and codes that must not match. Other tests feed the
// core's error and event names through the same lookups, so a name added, dropped or reordered in
// the core shows up as a failure. A name without a row comes back as code 74, which has a reason
// but no name of its own. The tests share only constant data and need no order among themselves.
struct ErrorRow
{
    std::int64_t code;
    const char* name;   // nullptr: no name looks this code up
    const char* reason; // nullptr: no reason
};

// Written out by hand, so that a slip in the implementation's table shows here.
const ErrorRow kErrorRows[] = {
        {1, nullptr, "See VPN error message for more details."},
        {2, nullptr, "See VPN error message for more details."},
        {3, "NETWORK_RECV_ERROR", "Errors receiving on network socket."},
        {4, "NETWORK_EOF_ERROR", "EOF received on TCP network socket."},
        {5, "NETWORK_SEND_ERROR", "Errors sending on network socket"},
        {6, "NETWORK_UNAVAILABLE", "Network unavailable."},
        {7, "DECRYPT_ERROR", "Data channel encrypt/decrypt error."},
        {8, "HMAC_ERROR", "HMAC verification failure."},
        {9, "REPLAY_ERROR", "Error from PacketIDReceive."},
        {10, "BUFFER_ERROR", "Exception thrown in Buffer methods."},
        {11, "CC_ERROR", "General control channel errors."},
        {12, "BAD_SRC_ADDR", "Packet from unknown source address."},
        {13, "COMPRESS_ERROR", "Compress/Decompress errors on data channel."},
        {14, "RESOLVE_ERROR", "DNS resolution error."},
        {15, nullptr, nullptr},
        {16, "SOCKET_PROTECT_ERROR", "Error calling protect() method on socket."},
        {17, "TUN_READ_ERROR", "Read errors on TUN/TAP interface."},
        {18, "TUN_WRITE_ERROR", "Write errors on TUN/TAP interface."},
        {19, "TUN_FRAMING_ERROR", "Error with tun PF_INET/PF_INET6 prefix."},
        {20, "TUN_SETUP_FAILED", "Error setting up TUN/TAP interface."},
        {21, "TUN_IFACE_CREATE", "Error creating TUN/TAP interface."},
        {22, "TUN_IFACE_DISABLED", "TUN/TAP interface is disabled."},
        {23, "TUN_ERROR", "General tun error."},
        {24, "TUN_REGISTER_RINGS_ERROR", "Error registering ring buffers with wintun."},
        {25, "TAP_NOT_SUPPORTED", "Dev TAP is present in profile but not supported."},
        {26, "REROUTE_GW_NO_DNS", "redirect-gateway specified without alt DNS servers."},
        {27, "TRANSPORT_ERROR", "General transport error"},
        {28, "TCP_OVERFLOW", "TCP output queue overflow."},
        {29, "TCP_SIZE_ERROR", "Bad embedded uint16_t TCP packet size."},
        {30, "TCP_CONNECT_ERROR", "Client error on TCP connect."},
        {31, "UDP_CONNECT_ERROR", "Client error on UDP connect."},
        {32, "SSL_ERROR", "Errors resulting from read/write on SSL object."},
        {33, "SSL_PARTIAL_WRITE", "SSL object did not process all written cleartext."},
        {34, "SSL_CA_MD_TOO_WEAK", "CA message digest is too weak"},
        {35, "SSL_CA_KEY_TOO_SMALL", "CA key is too small"},
        {36, "SSL_DH_KEY_TOO_SMALL", "DH key is too small"},
        {37, "ENCAPSULATION_ERROR", "Exceptions thrown during packet encapsulation."},
        {38, "EPKI_CERT_ERROR", "Error obtaining certificate from External PKI provider."},
        {39, "EPKI_SIGN_ERROR", "Error obtaining RSA signature from External PKI provider."},
        {40, "HANDSHAKE_TIMEOUT", "Handshake failed to complete within given time frame."},
        {41, "KEEPALIVE_TIMEOUT", "Lost contact with peer."},
        {42, "INACTIVE_TIMEOUT", "Disconnected due to inactive timer."},
        {43, "CONNECTION_TIMEOUT", "Connection failed to establish within given time."},
        {44, "PRIMARY_EXPIRE", "Primary key context expired."},
        {45, "TLS_VERSION_MIN", "Peer cannot handshake at our minimum required TLS version."},
        {46, "TLS_AUTH_FAIL", "tls-auth HMAC verification failed."},
        {47, "TLS_CRYPT_META_FAIL", "tls-crypt-v2 metadata verification failed."},
        {48, "CERT_VERIFY_FAIL", "Peer certificate verification failure."},
        {49, "PEM_PASSWORD_FAIL", "Incorrect or missing PEM private key decryption password."},
        {50, "AUTH_FAILED", "General authentication failure"},
        {51, "CLIENT_HALT", "HALT message from server received."},
        {52, "CLIENT_RESTART", "RESTART message from server received."},
        {53, "TUN_HALT", "Halt command from tun interface"},
        {54, "RELAY", "RELAY message from server received."},
        {55, "RELAY_ERROR", "RELAY error."},
        {56, "N_PAUSE", nullptr},
        {57, "N_RECONNECT", nullptr},
        {58, "N_KEY_LIMIT_RENEG", nullptr},
        {59, "KEY_STATE_ERROR", "Received packet didn't match expected key state."},
        {60, "PROXY_ERROR", "HTTP proxy error."},
        {61, "PROXY_NEED_CREDS", "HTTP proxy needs credentials."},
        {62, "KEV_NEGOTIATE_ERROR", nullptr},
        {63, "KEV_PENDING_ERROR", nullptr},
        {64, "N_KEV_EXPIRE", nullptr},
        {65, "KEY_EXPANSION_ERROR", nullptr},
        {66, "PKTID_INVALID", nullptr},
        {67, "PKTID_BACKTRACK", nullptr},
        {68, "PKTID_EXPIRE", nullptr},
        {69, "PKTID_REPLAY", nullptr},
        {70, "PKTID_TIME_BACKTRACK", nullptr},
        {71, "DYNAMIC_CHALLENGE", nullptr},
        {72, "EPKI_ERROR", nullptr},
        {73, "EPKI_INVALID_ALIAS", nullptr},
        {74, nullptr, "Unknown error."},
};

// Gives null for a key that is absent, which lets the tests tell an entry that was left out from
// one stored with a false value.
const NSValue* entry(const platform::NSError& e, const char* key)
{
    return platform::lookup(e.userInfo(), key);
}

} // namespace

// Goes from name to code only. Rows without a name cannot be reached this way, so their codes are
// checked by the reason test and by the test of the adapter's own codes.
TEST(AdapterErrorCodes, EveryNamedCodeIsFoundByItsName)
{
    for (const ErrorRow& row : kErrorRows)
    {
        // Codes 1, 2, 15 and 74 have no name, and streaming or converting a null pointer as a
        // string would be undefined behaviour.
        if (row.name)
        {
            EXPECT_EQ(vpn_adapterErrorByName(row.name), row.code) << row.name;
        }
    }
}

// A code in the table may still lack a reason: 15 and 56 must give an empty optional, just as a
// code outside the table does. Callers therefore cannot use the absence of a reason to decide that
// a code is unknown.
TEST(AdapterErrorCodes, EveryCodeHasItsReasonAndNothingOutsideTheTable)
{
    for (const ErrorRow& row : kErrorRows)
    {
        // The lookup returns an optional, so a missing reason stays distinct from an empty text.
        const auto reason = vpn_reasonForAdapterError(row.code);
        if (row.reason)
            EXPECT_EQ(reason, std::optional<std::string>(row.reason)) << row.code;
        else
            EXPECT_FALSE(reason.has_value()) << row.code;
    }
    // Probes both edges of the table, which runs from 1 to 74: 0 and 75 are the nearest codes
    // outside it, -1 and 1000 lie further away. A lookup that indexed an array without a range
    // check would go wrong here.
    for (const std::int64_t code : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{75}, std::int64_t{1000}})
        EXPECT_FALSE(vpn_reasonForAdapterError(code).has_value()) << code;
}

// Collects what the names map to and looks at the results as a set, which catches two names
// sharing one code as well as a name that leads to a code meant to have none.
TEST(AdapterErrorCodes, NoNameMapsToTheAdaptersOwnCodes)
{
    // A set drops duplicates, so its size is the number of different codes reached and not the
    // number of lookups made.
    std::set<std::int64_t> found;
    for (const ErrorRow& row : kErrorRows)
    {
        if (row.name)
            found.insert(vpn_adapterErrorByName(row.name));
    }
    // There are 74 rows and 4 of them have no name, which leaves 70 different codes. Adding a
    // named row to the table means raising this number too.
    EXPECT_EQ(found.size(), 70u);
    // The size alone is not enough. If a single name were lost from the implementation it would
    // give 74, and the set would still hold 70 codes; finding 74 in the set exposes that.
    for (const std::int64_t own : {1, 2, 15, 74})
        EXPECT_EQ(found.count(own), 0u) << own;
}

// The match is on the exact text: lower case and a trailing space both miss. An empty name and no
// name at all are treated alike, and so is a name that belongs to an event, such as CONNECTED.
TEST(AdapterErrorCodes, NamesOutsideTheTableGiveUnknown)
{
    const std::optional<std::string_view> names[] = {
        "SUCCESS", "CLIENT_SETUP", "KEV_EXPANSION_ERROR", "hmac_error", "HMAC_ERROR ", "", std::nullopt,
        "UNKNOWN_ERROR_TYPE", "CONNECTED",
    };
    // The fallback text is only for the failure message, since an empty optional has nothing to
    // stream.
    for (const auto& name : names)
        EXPECT_EQ(vpn_adapterErrorByName(name), VPNAdapterErrorUnknown) << name.value_or("<nil>");
}

// Ties the adapter's numbering to the core's enum. Inserting an error in the middle of the core's
// list shifts the later types and makes this test fail, even though the lookup by name may still
// work.
TEST(AdapterErrorCodes, CoreErrorNamesLandOnTheirCodesInTableOrder)
{
    // Codes 3..14 follow the core's codes 1..12, 16..70 its codes 13..67; only the core's
    // spelling of the key-expansion name is not in the table.
    for (int type = 1; type < Error::N_ERRORS; ++type)
    {
        const std::string name = Error::name(static_cast<std::size_t>(type));
        // The shift grows from 2 to 3 after type 12 because code 15 has no name and is skipped.
        // Type 12 gives 14, type 13 gives 16 and type 67 gives 70. The key-expansion type would
        // give 65 by this rule, but its core spelling finds no row and ends at 74.
        const std::int64_t expected = type == Error::KEV_EXPANSION_ERROR ? 74 : (type <= 12 ? type + 2 : type + 3);
        EXPECT_EQ(vpn_adapterErrorByName(name), expected) << name;
    }
}

// The core also reports errors as events, and those names go through the same lookup as its error
// codes. CLIENT_SETUP has no row, so it arrives as 74, while codes 71, 72 and 73 belong to names
// that come from events.
TEST(AdapterErrorCodes, CoreErrorEventsArriveUnderTheirCodes)
{
    struct Case
    {
        const char* name;
        std::int64_t code;
    };
    // The order of this list does not matter, but its length does: it is compared with the number
    // of error events in the core at the end of the test.
    const Case cases[] = {
        {"TRANSPORT_ERROR", 27},    {"TUN_ERROR", 23},          {"CLIENT_RESTART", 52},     {"AUTH_FAILED", 50},
        {"CERT_VERIFY_FAIL", 48},   {"TLS_VERSION_MIN", 45},    {"CLIENT_HALT", 51},        {"CLIENT_SETUP", 74},
        {"TUN_HALT", 53},           {"CONNECTION_TIMEOUT", 43}, {"INACTIVE_TIMEOUT", 42},   {"DYNAMIC_CHALLENGE", 71},
        {"PROXY_NEED_CREDS", 61},   {"PROXY_ERROR", 60},        {"TUN_SETUP_FAILED", 20},   {"TUN_IFACE_CREATE", 21},
        {"TUN_IFACE_DISABLED", 22}, {"EPKI_ERROR", 72},         {"EPKI_INVALID_ALIAS", 73}, {"RELAY_ERROR", 55},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vpn_adapterErrorByName(c.name), c.code) << c.name;
    // Every error event of the core is covered above.
    int error_events = 0;
    // Error events fill the end of the core's enum, from ERROR_START up to N_TYPES. Counting them
    // makes a newly added event fail the test until it gets a case above; the count does not by
    // itself compare names.
    for (int t = ClientEvent::ERROR_START; t < ClientEvent::N_TYPES; ++t)
        ++error_events;
    EXPECT_EQ(error_events, static_cast<int>(std::size(cases)));
}

// The position of a name in the list is its expected code, so DISCONNECTED is 0, CONNECTED is 1
// and UNSUPPORTED_FEATURE is 18. Reordering the list changes what is expected.
TEST(AdapterEventCodes, EveryNonErrorEventNameHasItsCode)
{
    const char* names[] = {
        "DISCONNECTED", "CONNECTED", "RECONNECTING", "AUTH_PENDING", "RESOLVE",
        "WAIT",         "WAIT_PROXY", "CONNECTING",  "GET_CONFIG",   "ASSIGN_IP",
        "ADD_ROUTES",   "ECHO",       "INFO",        "WARN",         "PAUSE",
        "RESUME",       "RELAY",      "COMPRESSION_ENABLED", "UNSUPPORTED_FEATURE",
    };
    // The bound has to match the length of the list, which is used as an index without a further
    // check.
    for (std::int64_t code = 0; code < 19; ++code)
    {
        // Event codes and error codes are separate number ranges. RELAY is in both tables: it is
        // 16 here and 54 as an error.
        EXPECT_EQ(vpn_adapterEventByName(names[code]), code) << names[code];
        // The core's own names in the core's order.
        EXPECT_STREQ(ClientEvent::event_name(static_cast<ClientEvent::Type>(code)), names[code]);
    }
}

// The event lookup does not fall through to the error table, so a caller has to ask the error
// lookup for names such as AUTH_FAILED.
TEST(AdapterEventCodes, ErrorEventsAndOtherNamesGiveUnknown)
{
    const std::optional<std::string_view> names[] = {"TRANSPORT_ERROR", "AUTH_FAILED", "RELAY_ERROR", "connected",
                                                     "",                std::nullopt,  "UNKNOWN_EVENT_TYPE"};
    for (const auto& name : names)
        EXPECT_EQ(vpn_adapterEventByName(name), VPNAdapterEventUnknown) << name.value_or("<nil>");
    // A counter-check to the lower-case spelling above: the same word in capitals is found, so the
    // misses come from the spelling and not from a lookup that always answers unknown.
    EXPECT_EQ(vpn_adapterEventByName("CONNECTED"), VPNAdapterEventConnected);
}

// The full form of the object, with a reason known for the code and a message that is not empty.
// The reason is not passed in; it has to come from the code.
TEST(AdapterErrorObject, CarriesDescriptionFatalReasonAndMessage)
{
    const auto e = vpn_errorObjectForAdapterErrorDescriptionMessageFatal(3, "VPN error occured", "recv failed", false);
    EXPECT_EQ(e->domain(), VPNAdapterErrorDomain);
    EXPECT_EQ(e->code(), 3);
    // The four entries are the description, the fatal flag, the reason and the message. The exact
    // count also catches an entry nobody asked for.
    EXPECT_EQ(e->userInfo().size(), 4u);
    EXPECT_EQ(e->localizedDescription(), "VPN error occured");
    EXPECT_EQ(e->localizedFailureReason(), std::optional<std::string>("Errors receiving on network socket."));
    ASSERT_NE(entry(*e, VPNAdapterErrorFatalKey), nullptr);
    // These assertions stop the test before the lines below follow a null pointer.
    ASSERT_NE(entry(*e, VPNAdapterErrorFatalKey)->number(), nullptr);
    // The flag has to be stored as a boolean and not as the integer 0, and it is present even when
    // it is false.
    EXPECT_TRUE(entry(*e, VPNAdapterErrorFatalKey)->number()->isBool());
    EXPECT_FALSE(entry(*e, VPNAdapterErrorFatalKey)->number()->boolValue());
    ASSERT_NE(entry(*e, VPNAdapterErrorMessageKey), nullptr);
    EXPECT_EQ(*entry(*e, VPNAdapterErrorMessageKey)->string(), "recv failed");
}

// Optional entries are left out altogether instead of being stored empty.
TEST(AdapterErrorObject, CodeWithoutReasonAndEmptyMessageHasTwoEntries)
{
    // An empty message and no message must lead to the same object, so both go through the same
    // checks.
    for (const std::optional<std::string>& message : {std::optional<std::string>(""), std::optional<std::string>()})
    {
        const auto e = vpn_errorObjectForAdapterErrorDescriptionMessageFatal(56, "VPN fatal error occured", message, true);
        // Code 56 has no reason and there is no message, so only the description and the fatal
        // flag remain.
        EXPECT_EQ(e->userInfo().size(), 2u);
        EXPECT_EQ(e->localizedDescription(), "VPN fatal error occured");
        EXPECT_TRUE(entry(*e, VPNAdapterErrorFatalKey)->number()->boolValue());
        EXPECT_EQ(entry(*e, platform::NSLocalizedFailureReasonErrorKey), nullptr);
        EXPECT_EQ(entry(*e, VPNAdapterErrorMessageKey), nullptr);
    }
}

// Follows the path of a name that is not recognised: the lookup yields 74, and that code goes
// straight into the object. Such an error still has a reason, so with a message it reaches all
// four entries.
TEST(AdapterErrorObject, UnknownCodeCarriesItsReason)
{
    const auto e = vpn_errorObjectForAdapterErrorDescriptionMessageFatal(vpn_adapterErrorByName(""),
                                                                         "Failed to establish connection with VPN server.",
                                                                         "it broke", true);
    EXPECT_EQ(e->code(), 74);
    EXPECT_EQ(e->localizedFailureReason(), std::optional<std::string>("Unknown error."));
    EXPECT_EQ(e->userInfo().size(), 4u);
}

// Equal strings would collapse in the set and lower its size. Two equal keys would overwrite each
// other in userInfo, and equal domains would make codes from the two sources impossible to tell
// apart.
TEST(AdapterErrorObject, DomainsAndKeysAreDistinct)
{
    const std::set<std::string> all = {VPNAdapterErrorDomain, VPNIdentityErrorDomain, VPNAdapterErrorFatalKey,
                                       VPNAdapterErrorMessageKey};
    EXPECT_EQ(all.size(), 4u);
}

// Identity errors keep the mbedTLS code unchanged, with its sign, and take the failure reason from
// the library's text for that code. They carry no fatal flag and no message, hence two entries.
TEST(IdentityErrorObject, CarriesTheMbedTLSCodeAndText)
{
    struct Case
    {
        int code;
        // Only a fragment that names the mbedTLS module is compared, so the test does not depend
        // on the full wording of the library's text.
        const char* text_part;
    };
    const Case cases[] = {
        {MBEDTLS_ERR_X509_BAD_INPUT_DATA, "X509"},
        {MBEDTLS_ERR_PK_PASSWORD_REQUIRED, "PK"},
    };
    for (const Case& c : cases)
    {
        const auto e = vpn_errorObjectForMbedTLSErrorDescription(c.code, "Failed to read PEM data");
        EXPECT_EQ(e->domain(), VPNIdentityErrorDomain);
        EXPECT_EQ(e->code(), c.code);
        EXPECT_EQ(e->userInfo().size(), 2u);
        EXPECT_EQ(e->localizedDescription(), "Failed to read PEM data");
        // Must hold before the next line looks inside the optional.
        ASSERT_TRUE(e->localizedFailureReason().has_value());
        EXPECT_NE(e->localizedFailureReason()->find(c.text_part), std::string::npos) << *e->localizedFailureReason();
    }
}
