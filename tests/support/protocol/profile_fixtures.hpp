// Realistic profile material for the tests, benchmarks and fuzz seeds of the protocol
// settings and the profile evaluation: static and tls-crypt-v2 key files, inline blocks,
// and certificates and keys from the test PKI.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quor::test {

// A PEM block of the bytes under the label, 64 Base64 characters a line.
std::string pem_block(const std::string& label, const std::vector<unsigned char>& body);

// A static key file (tls-auth, tls-crypt) whose 256 bytes are (i ^ salt).
std::string static_key_file(unsigned char salt = 0);

// A tls-crypt-v2 client key block: 256 key bytes (i ^ salt) followed by a wrapped key of
// wkc_size bytes (i * 7 + salt).
std::string tls_crypt_v2_client_key_file(unsigned char salt = 0, std::size_t wkc_size = 300);
// A tls-crypt-v2 server key block (128 bytes).
std::string tls_crypt_v2_server_key_file();

// "<name>\n" + content (a line feed added when missing) + "</name>\n".
std::string inline_block(const std::string& name, const std::string& content);

// A CA, a client certificate it issued, the client's key in the clear and encrypted
// with the password "secret", and a CRL of the CA revoking 30 other serials. EC P-256 keeps generation fast; the
// typical profile below uses RSA, as most deployed profiles do.
struct ProfilePKI
{
    std::string ca;
    std::string cert;
    std::string key;
    std::string encrypted_key;
    std::string crl;
};
const ProfilePKI& profile_pki_ec();
const ProfilePKI& profile_pki_rsa();

// The inline ca, cert and key blocks of a PKI.
std::string pki_blocks(const ProfilePKI& pki);

// A typical client profile of about 8 KB: remotes, cipher settings, a bundle of two CA
// certificates, the client's RSA certificate, an extra certificate, its key, a CRL and a
// tls-crypt key, all inline.
std::string typical_profile();

// A typical PUSH_REPLY option list of about 1 KB (routes, DNS, cipher, peer id, timers).
std::string typical_push_reply();

} // namespace quor::test
