// tls-crypt-v2 key file reading.
#include "core/protocol/tls_crypt_v2_key.hpp"

#include <mbedtls/pem.h>
#include <mbedtls/version.h>

namespace quor {

namespace {

constexpr char client_key_name[] = "OpenVPN tls-crypt-v2 client key";
constexpr char server_key_name[] = "OpenVPN tls-crypt-v2 server key";

// The first PEM block labelled name, Base64 body, no password; false on any failure.
bool pem_decode(BufferAllocated& dst, const std::string& text, const std::string& name)
{
    const std::string header = "-----BEGIN " + name + "-----";
    const std::string footer = "-----END " + name + "-----";
    mbedtls_pem_context ctx;
    mbedtls_pem_init(&ctx);
    std::size_t used = 0;
    const int ret = mbedtls_pem_read_buffer(&ctx, header.c_str(), footer.c_str(),
                                            reinterpret_cast<const unsigned char*>(text.c_str()), nullptr, 0, &used);
    bool ok = false;
    if (ret == 0)
    {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
        std::size_t len = 0;
        const unsigned char* buf = mbedtls_pem_get_buffer(&ctx, &len);
#else
        const std::size_t len = ctx.buflen;
        const unsigned char* buf = ctx.buf;
#endif
        dst.init(buf, len, BufferFlags::WIPE_ON_FREE);
        ok = true;
    }
    mbedtls_pem_free(&ctx); // wipes the decoded bytes
    return ok;
}

} // namespace

void TLSCryptV2ClientKey::parse(const std::string& key_text)
{
    BufferAllocated data(0, BufferFlags::WIPE_ON_FREE);
    if (!pem_decode(data, key_text, client_key_name))
        throw tls_crypt_v2_client_key_parse_error();
    if (data.size() < KEY_SIZE + tag_size_)
        throw tls_crypt_v2_client_key_bad_size();
    key_.init(data.c_data(), KEY_SIZE, BufferFlags::WIPE_ON_FREE);
    wkc_.init(data.c_data() + KEY_SIZE, data.size() - KEY_SIZE, BufferFlags::WIPE_ON_FREE);
}

void TLSCryptV2ServerKey::parse(const std::string& key_text)
{
    BufferAllocated data(0, BufferFlags::WIPE_ON_FREE);
    if (!pem_decode(data, key_text, server_key_name))
        throw tls_crypt_v2_server_key_parse_error();
    if (data.size() != KEY_SIZE)
        throw tls_crypt_v2_server_key_bad_size();
    key_.swap(data);
}

} // namespace quor
