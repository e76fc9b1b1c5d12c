// The numbered error codes counted in session statistics and carried by fatal errors.
// Their names are part of the system's vocabulary: logs, fatal texts, adapter codes.
#pragma once

#include <cstddef>

namespace quor::Error {

// Int-sized, so that a code from outside the table (a peer's, or a newer build's) is still a
// well-defined value that the name lookups can refuse.
enum Type : int
{
    SUCCESS,
    NETWORK_RECV_ERROR,
    NETWORK_EOF_ERROR,
    NETWORK_SEND_ERROR,
    NETWORK_UNAVAILABLE,
    DECRYPT_ERROR,
    HMAC_ERROR,
    REPLAY_ERROR,
    BUFFER_ERROR,
    CC_ERROR,
    BAD_SRC_ADDR,
    COMPRESS_ERROR,
    RESOLVE_ERROR,
    SOCKET_PROTECT_ERROR,
    TUN_READ_ERROR,
    TUN_WRITE_ERROR,
    TUN_FRAMING_ERROR,
    TUN_SETUP_FAILED,
    TUN_IFACE_CREATE,
    TUN_IFACE_DISABLED,
    TUN_ERROR,
    TUN_REGISTER_RINGS_ERROR,
    TAP_NOT_SUPPORTED,
    REROUTE_GW_NO_DNS,
    TRANSPORT_ERROR,
    TCP_OVERFLOW,
    TCP_SIZE_ERROR,
    TCP_CONNECT_ERROR,
    UDP_CONNECT_ERROR,
    SSL_ERROR,
    SSL_PARTIAL_WRITE,
    SSL_CA_MD_TOO_WEAK,
    SSL_CA_KEY_TOO_SMALL,
    SSL_DH_KEY_TOO_SMALL,
    ENCAPSULATION_ERROR,
    EPKI_CERT_ERROR,
    EPKI_SIGN_ERROR,
    HANDSHAKE_TIMEOUT,
    KEEPALIVE_TIMEOUT,
    INACTIVE_TIMEOUT,
    CONNECTION_TIMEOUT,
    PRIMARY_EXPIRE,
    TLS_VERSION_MIN,
    TLS_AUTH_FAIL,
    TLS_CRYPT_META_FAIL,
    CERT_VERIFY_FAIL,
    PEM_PASSWORD_FAIL,
    AUTH_FAILED,
    CLIENT_HALT,
    CLIENT_RESTART,
    TUN_HALT,
    RELAY,
    RELAY_ERROR,
    N_PAUSE,
    N_RECONNECT,
    N_KEY_LIMIT_RENEG,
    KEY_STATE_ERROR,
    PROXY_ERROR,
    PROXY_NEED_CREDS,
    KEV_NEGOTIATE_ERROR,
    KEV_PENDING_ERROR,
    N_KEV_EXPIRE,
    KEV_EXPANSION_ERROR,
    PKTID_INVALID,
    PKTID_BACKTRACK,
    PKTID_EXPIRE,
    PKTID_REPLAY,
    PKTID_TIME_BACKTRACK,
    N_ERRORS,
};

// The code's name; "UNKNOWN_ERROR_TYPE" for any value past the table.
const char* name(std::size_t type) noexcept;

} // namespace quor::Error
