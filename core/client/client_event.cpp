// Event names and the CONNECTED event's rendering.
#include "core/client/client_event.hpp"

namespace quor::ClientEvent {

namespace {

// Maps event types to their names and writes the CONNECTED event as one line of text. The table is
// indexed by the Type value, so its order must follow the enum: a missing entry would shift the
// later names and leave a null pointer in the last slot.
constexpr const char* names[N_TYPES] = {
    "DISCONNECTED",
    "CONNECTED",
    "RECONNECTING",
    "AUTH_PENDING",
    "RESOLVE",
    "WAIT",
    "WAIT_PROXY",
    "CONNECTING",
    "GET_CONFIG",
    "ASSIGN_IP",
    "ADD_ROUTES",
    "ECHO",
    "INFO",
    "WARN",
    "PAUSE",
    "RESUME",
    "RELAY",
    "COMPRESSION_ENABLED",
    "UNSUPPORTED_FEATURE",
    "TRANSPORT_ERROR",
    "TUN_ERROR",
    "CLIENT_RESTART",
    "AUTH_FAILED",
    "CERT_VERIFY_FAIL",
    "TLS_VERSION_MIN",
    "CLIENT_HALT",
    "CLIENT_SETUP",
    "TUN_HALT",
    "CONNECTION_TIMEOUT",
    "INACTIVE_TIMEOUT",
    "DYNAMIC_CHALLENGE",
    "PROXY_NEED_CREDS",
    "PROXY_ERROR",
    "TUN_SETUP_FAILED",
    "TUN_IFACE_CREATE",
    "TUN_IFACE_DISABLED",
    "EPKI_ERROR",
    "EPKI_INVALID_ALIAS",
    "RELAY_ERROR",
};

} // namespace

const char* event_name(Type type) noexcept
{
    // The enum can carry any 32-bit value through a cast, so both ends are checked.
    if (type >= 0 && type < N_TYPES)
        return names[type];
    return "UNKNOWN_EVENT_TYPE";
}

std::string Connected::render() const
{
    std::string out;
    if (!user.empty())
        out += user + "@";
    // Brackets keep an IPv6 host apart from the port: "a::b" and "443" give "[a::b]:443".
    if (server_host.find(':') != std::string::npos)
        out += "[" + server_host + "]";
    else
        out += server_host;
    out += ":" + server_port + " (" + server_ip + ") via " + client_ip + "/" + server_proto + " on " + tun_name + "/"
           + vpn_ip4 + "/" + vpn_ip6 + " gw=[" + vpn_gw4 + "/" + vpn_gw6 + "]";
    return out;
}

} // namespace quor::ClientEvent
