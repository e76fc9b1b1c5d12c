// What the loopback test server does: its keys and wrapping, what it pushes, how it
// checks credentials, which control messages it sends and when, and the ways it can be
// told to misbehave. Plain values; a server takes a copy when it starts a session.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/protocol/test_peer.hpp"

namespace quor::test {

// The moments at which scripted control messages can go out on a session.
enum class ServerMoment
{
    authenticated, // the client's credentials were accepted (key method 2 done)
    push_request,  // the client's first "PUSH_REQUEST" arrived
    push_reply,    // the "PUSH_REPLY" has just been sent
};

struct ScriptedMessage
{
    ServerMoment at = ServerMoment::push_reply;
    // The whole message, e.g. "HALT,bye" or "AUTH_PENDING,timeout 30". Several messages
    // joined by a zero byte go out in one TLS record.
    std::string text;
    std::chrono::milliseconds delay{0};
    // Its packet leaves only after the session's next one, as a lost packet's resend
    // would: the client's reliable layer then releases both together, so that it handles
    // this message and the one after it (at push_request: the push reply) in one pass.
    bool held_back = false;
};

// A dynamic challenge: the first login with the right user name and password is answered
// with "AUTH_FAILED,CRV1:<flags>:<state_id>:<Base64 user>:<text>"; a later login whose
// password is "CRV1::<state_id>::<response>" is accepted.
struct DynamicChallenge
{
    std::string flags = "R,E";
    std::string state_id = "7a1f";
    std::string text = "Enter the code";
    std::string response = "424242";
};

struct LoopbackServerConfig
{
    // Wrapping mode and keys, data-channel cipher, scramble, the server's certificate and
    // key, the CA a client certificate must chain to (empty: none asked for). The push
    // reply of the peer itself is not used: the server answers "PUSH_REQUEST" itself.
    TestPeerConfig peer;

    // Pushed options, joined with commas after "PUSH_REPLY,".
    std::vector<std::string> push_options = default_push_options();
    bool answer_push_request = true;
    std::chrono::milliseconds push_reply_delay{0}; // after the first "PUSH_REQUEST"

    // Credentials. Without a user name any login is accepted.
    std::string username;
    std::string password;
    // Sent as "AUTH_FAILED,<text>" ("AUTH_FAILED" alone when empty) on a refused login.
    std::string auth_failed_text = "user/password verification failed";
    std::optional<DynamicChallenge> dynamic_challenge;
    // The static-challenge answer: the password must then be
    // "SCRV1:<Base64 password>:<Base64 response>".
    std::optional<std::string> static_challenge_response;

    std::vector<ScriptedMessage> messages;

    // Failure modes.
    bool silent = false;                // reads everything, sends nothing
    std::size_t drop_first_packets = 0; // client packets dropped before any is read, over the server's life
    bool refuse_tcp = false;            // the TCP port is bound but not listening: connections are refused
    std::size_t close_after_packets =
        0; // a session is closed (TCP) or forgotten (UDP) after this many packets; 0: never

    bool answer_icmp_echo = true;
    std::size_t max_sessions = 32; // the oldest UDP session is forgotten beyond this

    static std::vector<std::string> default_push_options();

    // A ready configuration: the test PKI's server certificate, tls-crypt (or the given
    // wrapping) with the key of standard_static_key_text(), AES-256-GCM, peer id 0, the
    // default pushed options and server keepalive pings every 10 seconds.
    static LoopbackServerConfig standard(ControlWrap::Mode wrap = ControlWrap::TLS_CRYPT);
};

// The static key (tls-auth, tls-crypt) of standard(), as a key file text.
std::string standard_static_key_text();
// The tls-crypt-v2 client key of standard(TLS_CRYPT_V2), as its PEM block.
std::string standard_tls_crypt_v2_client_key();

// A complete client profile for a server made by standard(): "client", "dev tun",
// "remote 127.0.0.1 <port> <udp|tcp>", the cipher, inline CA, client certificate and key,
// the wrapping key block, "auth-user-pass" when the configuration checks credentials and
// "static-challenge" when it asks for one.
std::string client_profile(const LoopbackServerConfig& config, unsigned short port, bool tcp);

// A wrapping mode's name in test names and failure messages: "Plain", "TlsAuth",
// "TlsCrypt" or "TlsCryptV2".
const char* wrap_mode_name(ControlWrap::Mode mode);

} // namespace quor::test

namespace quor {

// How a test prints a wrapping mode it is given as a parameter.
inline void PrintTo(ControlWrap::Mode mode, std::ostream* os)
{
    *os << test::wrap_mode_name(mode);
}

} // namespace quor
