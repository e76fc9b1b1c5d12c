// The loopback test server's ready configuration and the client profile that matches it.
#include "tests/support/server/loopback_server_config.hpp"

#include "core/crypto/crypto_algs.hpp"
#include "tests/support/protocol/peer_pki.hpp"
#include "tests/support/protocol/profile_fixtures.hpp"

namespace quor::test {

namespace {

// Feeds standard_static_key_text(), which both standard() and client_profile() call, so server and
// client hold the same static key for tls-auth and tls-crypt.
constexpr unsigned char STATIC_KEY_SALT = 0x5c;
// Used twice: for the server key in standard() and to wrap the client key in
// standard_tls_crypt_v2_client_key(). Both must use the same seed, or the server could not unwrap
// the key the client presents.
constexpr unsigned char V2_SERVER_KEY_SEED = 0x33;
constexpr auto SERVER_KEEPALIVE = Time::Duration::seconds(10);

Bytes v2_client_key()
{
    Bytes k(VPNStaticKey::KEY_SIZE);
    // The cast keeps the low eight bits, so the bytes run 5, 18, 31 and on, and at i = 20 the sum
    // 265 wraps to 9. The pattern is fixed, so every call gives the same key.
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<unsigned char>(i * 13 + 5);
    return k;
}

// Null for a method without a profile word; client_profile() then writes no scramble line.
const char* scramble_word(std::int32_t method)
{
    switch (method)
    {
    case SCRAMBLE_XORMASK: return "xormask";
    case SCRAMBLE_XORPTRPOS: return "xorptrpos";
    case SCRAMBLE_REVERSE: return "reverse";
    case SCRAMBLE_OBFUSCATE: return "obfuscate";
    default: return nullptr;
    }
}

} // namespace

// The peer-id and cipher here must agree with peer_id and cipher in standard(), since the client
// sets up its data channel from what is pushed.
std::vector<std::string> LoopbackServerConfig::default_push_options()
{
    return {"topology subnet",        "ifconfig 10.8.0.2 255.255.255.0",
            "route-gateway 10.8.0.1", "ping 10",
            "ping-restart 60",        "peer-id 0",
            "cipher AES-256-GCM"};
}

std::string standard_static_key_text()
{
    return static_key_file(STATIC_KEY_SALT);
}

std::string standard_tls_crypt_v2_client_key()
{
    return TLSCryptV2TestServerKey::from_seed(V2_SERVER_KEY_SEED).client_key_pem(v2_client_key(), {'l', 'o'});
}

const char* wrap_mode_name(ControlWrap::Mode mode)
{
    switch (mode)
    {
    case ControlWrap::PLAIN: return "Plain";
    case ControlWrap::TLS_AUTH: return "TlsAuth";
    case ControlWrap::TLS_CRYPT: return "TlsCrypt";
    case ControlWrap::TLS_CRYPT_V2: return "TlsCryptV2";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "Unknown";
}

LoopbackServerConfig LoopbackServerConfig::standard(ControlWrap::Mode wrap)
{
    const PeerPki& pki = PeerPki::get();
    LoopbackServerConfig c;
    TestPeerConfig& p = c.peer;
    p.wrap = wrap;
    p.cert_pem = pki.server_cert_pem;
    p.key_pem = pki.server_key_pem;
    p.cipher = CryptoAlgs::AES_256_GCM;
    p.digest = CryptoAlgs::SHA256;
    // The pushed "peer-id 0" has the client send data packets in the v2 form; the server
    // answers in the same form.
    p.send_data_v2 = true;
    p.peer_id = 0;
    p.keepalive_ping = SERVER_KEEPALIVE;
    // PLAIN needs no key; each other mode fills only the key fields it uses.
    switch (wrap)
    {
    case ControlWrap::PLAIN: break;
    case ControlWrap::TLS_AUTH:
        p.tls_key.parse(standard_static_key_text());
        p.key_direction = 0;          // the client then uses "key-direction 1"
        p.tls_auth_digest = p.digest; // the profile's "auth" digest serves tls-auth too
        break;
    case ControlWrap::TLS_CRYPT: p.tls_key.parse(standard_static_key_text()); break;
    case ControlWrap::TLS_CRYPT_V2: p.v2_server_key = TLSCryptV2TestServerKey::from_seed(V2_SERVER_KEY_SEED); break;
    }
    return c;
}

std::string client_profile(const LoopbackServerConfig& config, unsigned short port, bool tcp)
{
    const PeerPki& pki = PeerPki::get();
    const TestPeerConfig& p = config.peer;
    std::string s = "client\ndev tun\nnobind\n";
    s += "remote 127.0.0.1 " + std::to_string(port) + (tcp ? " tcp" : " udp") + "\n";
    s += std::string("cipher ") + CryptoAlgs::name(p.cipher) + "\n";
    s += std::string("auth ") + CryptoAlgs::name(p.digest) + "\n";
    s += "remote-cert-tls server\nverb 3\n";
    // An empty key leaves the word alone, as in "scramble reverse".
    if (const char* word = scramble_word(p.scramble.method))
        s += std::string("scramble ") + word + (p.scramble.key.empty() ? "" : " " + p.scramble.key) + "\n";
    // A static challenge needs this line too, because its response travels with the password.
    if (!config.username.empty() || config.dynamic_challenge || config.static_challenge_response)
        s += "auth-user-pass\n";
    if (config.static_challenge_response)
        s += "static-challenge \"Enter the token\" 1\n";
    s += inline_block("ca", pki.ca_pem);
    s += inline_block("cert", pki.client_cert_pem);
    s += inline_block("key", pki.client_key_pem);
    // Keys and direction come from the standard helpers, not from config, so the profile fits only
    // a configuration that keeps the keys standard() set.
    switch (p.wrap)
    {
    case ControlWrap::PLAIN: break;
    case ControlWrap::TLS_AUTH:
        s += "key-direction 1\n";
        s += inline_block("tls-auth", standard_static_key_text());
        break;
    case ControlWrap::TLS_CRYPT: s += inline_block("tls-crypt", standard_static_key_text()); break;
    case ControlWrap::TLS_CRYPT_V2: s += inline_block("tls-crypt-v2", standard_tls_crypt_v2_client_key()); break;
    }
    return s;
}

} // namespace quor::test
