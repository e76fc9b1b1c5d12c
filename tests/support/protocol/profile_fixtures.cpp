// Profile material for tests; see profile_fixtures.hpp.
#include "tests/support/protocol/profile_fixtures.hpp"

#include <mbedtls/base64.h>
#include <mbedtls/x509.h>

#include <algorithm>
#include <vector>

#include "core/foundation/hexstr.hpp"
#include "tests/support/tls/test_pki.hpp"

namespace quor::test {

// Builds the text inputs that protocol tests parse: key files, certificates and keys, a whole
// client profile and a server's option list. Byte patterns are computed from an index and an
// optional salt, then framed as PEM or hex, so equal arguments give equal key files. Certificates
// come from the test PKI and are built once per key type, on first use, then shared by later
// callers. typical_profile() joins these parts: plain option lines first, then each piece wrapped
// by inline_block().
std::string pem_block(const std::string& label, const std::vector<unsigned char>& body)
{
    // Room for the Base64 text and the terminating zero that mbedtls also writes. For 256 bytes
    // this is 4 * (85 + 2) + 1 = 349, while 344 characters and the zero need 345.
    std::vector<unsigned char> b64(4 * (body.size() / 3 + 2) + 1);
    std::size_t n = 0;
    mbedtls_base64_encode(b64.data(), b64.size(), &n, body.data(), body.size());
    std::string text = "-----BEGIN " + label + "-----\n";
    // n excludes the terminator. 344 characters give five lines of 64 and one of 24; an empty body
    // gives no line between the markers.
    for (std::size_t i = 0; i < n; i += 64)
        text += std::string(reinterpret_cast<const char*>(b64.data()) + i, std::min<std::size_t>(64, n - i)) + "\n";
    return text + "-----END " + label + "-----\n";
}

namespace {

// Uses two neighbouring test keys: first_index for the CA and first_index + 1 for the client. The
// CA has no issuer and signs with its own key; the client certificate is signed by that CA.
ProfilePKI make_pki(TestKey::Kind kind, int first_index)
{
    const TestKey& ca_key = TestKey::get(kind, first_index);
    const TestKey& client_key = TestKey::get(kind, first_index + 1);
    CertTemplate ca_tmpl;
    ca_tmpl.subject = "CN=Quor Test CA,O=Quor";
    ca_tmpl.ca = true;
    ca_tmpl.key_usage = MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_CRL_SIGN;
    const TestCert ca = make_cert(ca_tmpl, ca_key, nullptr, ca_key);
    CertTemplate client_tmpl;
    client_tmpl.subject = "CN=alice,O=Quor";
    client_tmpl.serial = 2;
    client_tmpl.key_usage = MBEDTLS_X509_KU_DIGITAL_SIGNATURE;
    const TestCert client = make_cert(client_tmpl, client_key, &ca, ca_key);
    std::vector<int> revoked;
    // Serials 100 to 129 stay clear of the client's serial 2, so the CRL has entries without
    // revoking the client.
    for (int serial = 100; serial < 130; ++serial)
        revoked.push_back(serial);
    // The order must follow the fields of ProfilePKI. They are all strings, so a swapped pair
    // would still compile.
    return ProfilePKI{ca.pem, client.pem, client_key.private_pem(), client_key.encrypted_pem("secret"),
                      make_crl(ca, ca_key, revoked)};
}

} // namespace

// XOR with a fixed salt keeps the 256 byte values distinct. Salt 0 starts 00 01 02, and salt 0x5a
// starts 5a 5b 58.
std::string static_key_file(unsigned char salt)
{
    std::vector<unsigned char> key(256);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i ^ salt);
    const std::string hex = render_hex(key.data(), key.size());
    std::string text = "#\n# 2048 bit static key\n#\n-----BEGIN OpenVPN Static key V1-----\n";
    // 256 bytes are 512 hex digits, written as 16 lines of 16 bytes each.
    for (std::size_t i = 0; i < hex.size(); i += 32)
        text += hex.substr(i, 32) + "\n";
    return text + "-----END OpenVPN Static key V1-----\n";
}

std::string tls_crypt_v2_client_key_file(unsigned char salt, std::size_t wkc_size)
{
    std::vector<unsigned char> body(256 + wkc_size);
    for (std::size_t i = 0; i < 256; ++i)
        body[i] = static_cast<unsigned char>(i ^ salt);
    // The part after the key is a counting pattern, not the result of wrapping with a server key.
    // The cast keeps the low byte: with salt 0, i = 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < wkc_size; ++i)
        body[256 + i] = static_cast<unsigned char>(i * 7 + salt);
    return pem_block("OpenVPN tls-crypt-v2 client key", body);
}

std::string tls_crypt_v2_server_key_file()
{
    // There is no salt, so repeated calls give the same block. Values wrap at 256: i = 86 gives
    // 258, stored as 2.
    std::vector<unsigned char> body(128);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<unsigned char>(i * 3);
    return pem_block("OpenVPN tls-crypt-v2 server key", body);
}

std::string inline_block(const std::string& name, const std::string& content)
{
    std::string out = "<" + name + ">\n" + content;
    // back() is valid even for empty content, because the opening tag has already put a line feed
    // at the end. PEM text ends with one too, so nothing is added to it.
    if (out.back() != '\n')
        out += '\n';
    return out + "</" + name + ">\n";
}

const ProfilePKI& profile_pki_ec()
{
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const ProfilePKI pki = make_pki(TestKey::EC_P256, 20);
    return pki;
}

const ProfilePKI& profile_pki_rsa()
{
    // The same indexes as the EC set, but of another key kind, so the two sets have different
    // keys.
    static const ProfilePKI pki = make_pki(TestKey::RSA_2048, 20);
    return pki;
}

// Leaves out the encrypted key and the CRL; a test that needs them wraps them itself with
// inline_block().
std::string pki_blocks(const ProfilePKI& pki)
{
    return inline_block("ca", pki.ca) + inline_block("cert", pki.cert) + inline_block("key", pki.key);
}

// The text is assembled anew on each call, while the certificates come from the cached sets.
std::string typical_profile()
{
    const ProfilePKI& pki = profile_pki_rsa();
    const ProfilePKI& other = profile_pki_ec();
    // The adjacent literals join into one string, so each needs its own line feed or two options
    // would run together.
    std::string p = "# Quor VPN client profile\n"
                    "# Generated for alice@example.net by the Quor portal.\n"
                    "# Keep this file private: it holds the key of your device.\n"
                    "# OVPN_ACCESS_SERVER_FRIENDLY_NAME=Quor Frankfurt\n"
                    "client\n"
                    "dev tun\n"
                    "proto udp\n"
                    "remote vpn1.example.net 1194 udp\n"
                    "remote vpn2.example.net 1194 udp\n"
                    "remote vpn3.example.net 443 tcp-client\n"
                    "remote-random\n"
                    "resolv-retry infinite\n"
                    "nobind\n"
                    "persist-key\n"
                    "persist-tun\n"
                    "remote-cert-tls server\n"
                    "verify-x509-name \"CN=server\" subject\n"
                    "cipher AES-256-GCM\n"
                    "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n"
                    "auth SHA256\n"
                    "tls-version-min 1.2\n"
                    "reneg-sec 3600\n"
                    "hand-window 60\n"
                    "keepalive 10 60\n"
                    "tun-mtu 1500\n"
                    "mssfix 1450\n"
                    "verb 3\n"
                    "mute 20\n"
                    "auth-user-pass\n"
                    "setenv UV_CLIENT_ID 12345\n"
                    "push-peer-info\n"
                    "scramble obfuscate quor-wire-key\n";
    // Two CA certificates, as a bundle of a current and a next root.
    p += inline_block("ca", pki.ca + other.ca);
    // This certificate must go with pki.key below. The extra certificate belongs to the EC set,
    // whose CA is second in the bundle above.
    p += inline_block("cert", pki.cert);
    p += inline_block("extra-certs", other.cert);
    p += inline_block("key", pki.key);
    p += inline_block("crl-verify", pki.crl);
    p += inline_block("tls-crypt", static_key_file(0x5a));
    return p;
}

std::string typical_push_reply()
{
    // The fragments join into one comma-separated list, so each but the last ends with a comma. No
    // zero byte is included; TestPeer::write_control() adds it when sending.
    return "PUSH_REPLY,redirect-gateway def1 bypass-dhcp,dhcp-option DNS 10.8.0.1,dhcp-option DNS 10.8.0.2,"
           "dhcp-option DOMAIN corp.example.net,dhcp-option DOMAIN-SEARCH example.net,"
           "route 10.10.0.0 255.255.0.0,route 10.20.0.0 255.255.0.0,route 10.30.0.0 255.255.0.0,"
           "route 172.16.0.0 255.240.0.0,route 192.168.100.0 255.255.255.0,"
           "route-ipv6 fd00:1::/64,route-ipv6 fd00:2::/64,route-ipv6 2000::/3,"
           "route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 60,"
           "ifconfig 10.8.0.6 255.255.255.0,ifconfig-ipv6 fd00:8::1000/64 fd00:8::1,"
           "block-ipv6,inactive 3600 10000000,route-metric 100,"
           "explicit-exit-notify 3,tun-ipv6,register-dns,dhcp-option WINS 10.8.0.3,"
           "dhcp-option PROXY_HTTP proxy.corp.example.net 3128,dhcp-option PROXY_BYPASS *.local,"
           "auth-token-user YWxpY2U=,auth-token SESS_ID_AT_0123456789abcdef0123456789abcdef,"
           "reneg-sec 3600,tran-window 120,hand-window 60,tls-timeout 2,"
           "peer-id 7,cipher AES-256-GCM,auth SHA256,compress stub-v2,key-derivation tls-ekm,"
           "protocol-flags cc-exit tls-ekm dyn-tls-crypt,tun-mtu 1500";
}

} // namespace quor::test
