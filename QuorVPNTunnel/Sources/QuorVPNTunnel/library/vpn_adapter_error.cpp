// The adapter's error and event code tables and the error-object builders.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_adapter_error.hpp"

#include "core/client/client_event.hpp"

#include <mbedtls/error.h>

#include <array>

namespace quor {

namespace {

// One row of the table. Both strings point to literals, which live as long as the program, so the
// table can be built at compile time and nobody has to free them.
struct ErrorEntry
{
    // Repeats what the row's position already says, so that the compile-time check below can catch
    // a missing or misplaced row.
    std::int64_t code;
    const char* name;   // nullptr: no name maps to this code
    const char* reason; // nullptr: the code has no reason
};

constexpr const char* SEE_MESSAGE = "See VPN error message for more details.";

// Codes 1 to 74 in order. The names follow the core's error table, except that the code
// kept for socket set-up has no name, and the key of 65 is spelt "KEY_..." where the core
// says "KEV_...": a status carrying the core's spelling therefore lands on 74, as users of
// these codes expect.
constexpr std::array<ErrorEntry, 74> error_table{{
    {1, nullptr, SEE_MESSAGE},
    {2, nullptr, SEE_MESSAGE},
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
}};

// Compares each row's code with its index plus one: row 0 must hold 1 and row 73 must hold 74.
constexpr bool table_is_in_code_order()
{
    for (std::size_t i = 0; i < error_table.size(); ++i)
        if (error_table[i].code != static_cast<std::int64_t>(i) + 1)
            return false;
    return true;
}
// vpn_reasonForAdapterError() finds a row by position and not by searching, so a row out of order
// would return another code's reason. This stops the build instead.
static_assert(table_is_in_code_order(), "row i holds code i + 1");

// The event codes are the core's first event types, its non-error events, in the core's
// order: a code is its type's number.
constexpr int EVENT_CODE_COUNT = 19;
// With 19 codes the last non-error event must be type 18. If the core adds or removes an event
// before it, the build fails here and the event codes have to be brought back in line.
static_assert(ClientEvent::UNSUPPORTED_FEATURE + 1 == EVENT_CODE_COUNT, "the last non-error event closes the table");

// mbedTLS writes its error text into a buffer of this size.
constexpr std::size_t MBEDTLS_ERROR_TEXT_SIZE = 1024;

} // namespace

// Builds an error in the adapter's domain. Description and fatal flag are always present; the
// reason and the message are added only when there is something to say, so readers must expect
// those two keys to be missing. The code is not checked against the table: one outside it is kept
// and merely gets no reason.
platform::NSErrorPtr vpn_errorObjectForAdapterErrorDescriptionMessageFatal(std::int64_t code,
                                                                           const std::string& description,
                                                                           const std::optional<std::string>& message,
                                                                           bool fatal)
{
    platform::NSDictionary userInfo;
    userInfo.emplace(platform::NSLocalizedDescriptionKey, platform::NSValue(description));
    userInfo.emplace(VPNAdapterErrorFatalKey, platform::NSValue(fatal));
    // Codes such as 15 or 56 have no reason in the table, and the key is then left out instead of
    // holding an empty string.
    if (auto reason = vpn_reasonForAdapterError(code))
        userInfo.emplace(platform::NSLocalizedFailureReasonErrorKey, platform::NSValue(std::move(*reason)));
    // An empty message is treated like an absent one.
    if (message && !message->empty())
        userInfo.emplace(VPNAdapterErrorMessageKey, platform::NSValue(*message));
    return platform::NSError::make(VPNAdapterErrorDomain, code, std::move(userInfo));
}

// Searches the names from the top for an exact, case-sensitive match: "TLS_AUTH_FAIL" gives 46,
// while "tls_auth_fail" gives the unknown error, as do an absent and an empty name. It works on a
// string_view and allocates nothing, in keeping with noexcept.
VPNAdapterError vpn_adapterErrorByName(std::optional<std::string_view> name) noexcept
{
    if (name && !name->empty())
        for (const ErrorEntry& e : error_table)
            if (e.name && *name == e.name)
                return static_cast<VPNAdapterError>(e.code);
    return VPNAdapterErrorUnknown;
}

std::optional<std::string> vpn_reasonForAdapterError(std::int64_t code)
{
    // The range is checked before the subtraction below: code 0 would otherwise turn into a huge
    // index, and 75 would read past the last row.
    if (code < 1 || code > static_cast<std::int64_t>(error_table.size()))
        return std::nullopt;
    // Code 50 reads row 49, "General authentication failure".
    const char* reason = error_table[static_cast<std::size_t>(code - 1)].reason;
    if (!reason)
        return std::nullopt;
    return std::string(reason);
}

// Uses the identity domain and the library's own number as the code, so these codes must not be
// looked up in the table above. No fatal flag is set, unlike in the adapter's errors.
platform::NSErrorPtr vpn_errorObjectForMbedTLSErrorDescription(int mbedtlsError, const std::string& description)
{
    char text[MBEDTLS_ERROR_TEXT_SIZE];
    // The library cuts its text to the given size and ends it with a zero byte, so the buffer can
    // be turned into a string directly.
    mbedtls_strerror(mbedtlsError, text, sizeof(text));
    platform::NSDictionary userInfo;
    userInfo.emplace(platform::NSLocalizedDescriptionKey, platform::NSValue(description));
    userInfo.emplace(platform::NSLocalizedFailureReasonErrorKey, platform::NSValue(std::string(text)));
    return platform::NSError::make(VPNIdentityErrorDomain, mbedtlsError, std::move(userInfo));
}

// Compares the name with the core's own names for types 0 to 18, and the matching index is the
// event code. Names of the core's error events lie beyond that range and give the unknown event;
// they are translated by vpn_adapterErrorByName() instead.
VPNAdapterEvent vpn_adapterEventByName(std::optional<std::string_view> name) noexcept
{
    if (name)
        for (int i = 0; i < EVENT_CODE_COUNT; ++i)
            if (*name == ClientEvent::event_name(static_cast<ClientEvent::Type>(i)))
                return static_cast<VPNAdapterEvent>(i);
    return VPNAdapterEventUnknown;
}

} // namespace quor
