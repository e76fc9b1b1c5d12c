// A private key read from PEM or DER (optionally under a password), with its size and
// type, written back as PEM or DER. A thin owner of mbedTLS's key context. Key material
// lives only in that context, which mbedTLS wipes when it is freed, and in the data handed
// to the caller: every working copy made on the way in or out is wiped before it is
// released, and nothing here ever logs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Foundation/ns_error.hpp"
#include "platform/Foundation/ns_value.hpp"

struct mbedtls_pk_context;

namespace quor {

class VPNPrivateKey
{
  public:
    // An empty key: size 0, type none, nothing to write.
    VPNPrivateKey();
    ~VPNPrivateKey();
    VPNPrivateKey(const VPNPrivateKey&) = delete;
    VPNPrivateKey& operator=(const VPNPrivateKey&) = delete;

    // From PEM text (UTF-8) or DER bytes, decrypted with the password when one is given;
    // nullptr and the error on failure.
    static std::shared_ptr<VPNPrivateKey> keyWithPEM(const platform::NSData& pem,
                                                     const std::optional<std::string>& password,
                                                     platform::NSErrorPtr* error);
    static std::shared_ptr<VPNPrivateKey> keyWithDER(const platform::NSData& der,
                                                     const std::optional<std::string>& password,
                                                     platform::NSErrorPtr* error);

    // The key unencrypted, as PEM text without a NUL, or as DER.
    std::optional<platform::NSData> pemData(platform::NSErrorPtr* error) const;
    std::optional<platform::NSData> derData(platform::NSErrorPtr* error) const;

    // Size in bits; type as mbedTLS's key module numbers its key types.
    std::int64_t size() const;
    std::int64_t type() const;

    mbedtls_pk_context* ctx() const { return ctx_.get(); }

  private:
    struct Free
    {
        void operator()(mbedtls_pk_context* ctx) const;
    };
    std::unique_ptr<mbedtls_pk_context, Free> ctx_;
};

} // namespace quor
