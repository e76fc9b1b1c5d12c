// tls-crypt-v2 key file reading.
#include "core/protocol/tls_crypt_v2_key.hpp"

#include "core/tls/mbedtls_pki.hpp"

namespace quor {

namespace {

constexpr char client_key_name[] = "OpenVPN tls-crypt-v2 client key";
constexpr char server_key_name[] = "OpenVPN tls-crypt-v2 server key";

} // namespace

void TLSCryptV2ClientKey::parse(const std::string& key_text)
{
    BufferAllocated data(0, BufferFlags::WIPE_ON_FREE);
    if (!MbedTLSPEM::pem_decode(data, key_text.c_str(), key_text.size(), client_key_name))
        throw tls_crypt_v2_client_key_parse_error();
    // KEY_SIZE is 256, so with a 32-byte tag anything under 288 bytes is refused. This also keeps
    // the subtraction below from wrapping.
    if (data.size() < KEY_SIZE + tag_size_)
        throw tls_crypt_v2_client_key_bad_size();
    key_.init(data.c_data(), KEY_SIZE, BufferFlags::WIPE_ON_FREE);
    wkc_.init(data.c_data() + KEY_SIZE, data.size() - KEY_SIZE, BufferFlags::WIPE_ON_FREE);
}

void TLSCryptV2ServerKey::parse(const std::string& key_text)
{
    BufferAllocated data(0, BufferFlags::WIPE_ON_FREE);
    if (!MbedTLSPEM::pem_decode(data, key_text.c_str(), key_text.size(), server_key_name))
        throw tls_crypt_v2_server_key_parse_error();
    // The size must match exactly, since no wrapped part follows a server key.
    if (data.size() != KEY_SIZE)
        throw tls_crypt_v2_server_key_bad_size();
    // The swap hands over the decoded buffer without another copy of the secret; the previous key
    // ends up in the local and is wiped with it.
    key_.swap(data);
}

} // namespace quor
