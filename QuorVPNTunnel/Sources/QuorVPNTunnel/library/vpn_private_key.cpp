// Private keys through mbedTLS's key parser and writers.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_private_key.hpp"

#include <mbedtls/pk.h>

#include <cstring>
#include <string_view>

#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_adapter_error.hpp"
#include "core/foundation/buffer.hpp"
#include "core/foundation/unicode.hpp"

namespace quor {

namespace {

// The writers' output may take up to this many times the key's size in bytes.
constexpr std::size_t WRITE_BUFFER_FACTOR = 10;

// A working buffer that may hold key material: zeroed at first, its whole storage in
// use, and wiped whichever way it goes.
constexpr unsigned int WIPED_BUFFER =
    BufferFlags::ZERO_ON_ALLOC | BufferFlags::WIPE_ON_FREE | BufferFlags::SIZE_IS_CAPACITY;

void fail(platform::NSErrorPtr* error, int code, const char* description)
{
    if (error)
        *error = vpn_errorObjectForMbedTLSErrorDescription(code, description);
}

std::shared_ptr<VPNPrivateKey> parse(const unsigned char* key,
                                     std::size_t length,
                                     const std::optional<std::string>& password,
                                     const char* description,
                                     platform::NSErrorPtr* error)
{
    auto result = std::make_shared<VPNPrivateKey>();
    const auto* pwd = password ? reinterpret_cast<const unsigned char*>(password->data()) : nullptr;
    const std::size_t pwdLength = password ? password->size() : 0;
    const int ret = mbedtls_pk_parse_key(result->ctx(), key, length, pwd, pwdLength);
    if (ret != 0)
    {
        fail(error, ret, description);
        return nullptr;
    }
    return result;
}

} // namespace

void VPNPrivateKey::Free::operator()(mbedtls_pk_context* ctx) const
{
    // Frees the key's numbers, which mbedTLS zeroes as it goes.
    mbedtls_pk_free(ctx);
    delete ctx;
}

VPNPrivateKey::VPNPrivateKey() : ctx_(new mbedtls_pk_context)
{
    mbedtls_pk_init(ctx_.get());
}

VPNPrivateKey::~VPNPrivateKey() = default;

std::shared_ptr<VPNPrivateKey> VPNPrivateKey::keyWithPEM(const platform::NSData& pem,
                                                         const std::optional<std::string>& password,
                                                         platform::NSErrorPtr* error)
{
    constexpr const char* description = "Failed to read PEM data";
    const std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
    if (!Unicode::is_valid_utf8(text))
    {
        fail(error, MBEDTLS_ERR_PK_BAD_INPUT_DATA, description);
        return nullptr;
    }
    // The parser recognises PEM by its terminating NUL, counted in the length; the copy
    // holds the key and is wiped with the buffer.
    BufferAllocated terminated(pem.size() + 1, WIPED_BUFFER);
    if (!pem.empty())
        std::memcpy(terminated.data(), pem.data(), pem.size());
    terminated.data()[pem.size()] = 0;
    return parse(terminated.data(), terminated.size(), password, description, error);
}

std::shared_ptr<VPNPrivateKey> VPNPrivateKey::keyWithDER(const platform::NSData& der,
                                                         const std::optional<std::string>& password,
                                                         platform::NSErrorPtr* error)
{
    return parse(der.data(), der.size(), password, "Failed to read DER data", error);
}

std::optional<platform::NSData> VPNPrivateKey::pemData(platform::NSErrorPtr* error) const
{
    BufferAllocated out(WRITE_BUFFER_FACTOR * ((static_cast<std::size_t>(size()) + 7) / 8), WIPED_BUFFER);
    const int ret = out.size() ? mbedtls_pk_write_key_pem(ctx_.get(), out.data(), out.size())
                               : MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    if (ret != 0)
    {
        fail(error, ret, "Failed to write PEM data");
        return std::nullopt;
    }
    const auto* begin = out.data();
    const std::size_t length = ::strnlen(reinterpret_cast<const char*>(begin), out.size());
    return platform::NSData(begin, begin + length);
}

std::optional<platform::NSData> VPNPrivateKey::derData(platform::NSErrorPtr* error) const
{
    BufferAllocated out(WRITE_BUFFER_FACTOR * ((static_cast<std::size_t>(size()) + 7) / 8), WIPED_BUFFER);
    const int ret = out.size() ? mbedtls_pk_write_key_der(ctx_.get(), out.data(), out.size())
                               : MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    if (ret <= 0)
    {
        fail(error, ret < 0 ? ret : MBEDTLS_ERR_PK_BAD_INPUT_DATA, "Failed to write DER data");
        return std::nullopt;
    }
    // The writer fills the buffer from its end.
    const auto* end = out.data() + out.size();
    return platform::NSData(end - ret, end);
}

std::int64_t VPNPrivateKey::size() const
{
    return static_cast<std::int64_t>(mbedtls_pk_get_bitlen(ctx_.get()));
}

std::int64_t VPNPrivateKey::type() const
{
    return mbedtls_pk_get_type(ctx_.get());
}

} // namespace quor
