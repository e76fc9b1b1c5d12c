// An X.509 certificate read from PEM or DER, with the few properties a user of the adapter
// asks for, written back as PEM or DER. A thin owner of mbedTLS's certificate chain; every
// failure is an error of the identity domain carrying mbedTLS's code and text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Foundation/ns_error.hpp"
#include "platform/Foundation/ns_value.hpp"

struct mbedtls_x509_crt;

namespace quor {

class VPNCertificate
{
  public:
    // An empty certificate: no properties, nothing to write.
    VPNCertificate();
    ~VPNCertificate();
    VPNCertificate(const VPNCertificate&) = delete;
    VPNCertificate& operator=(const VPNCertificate&) = delete;

    // From PEM text (UTF-8); nullptr and the error on failure.
    static std::shared_ptr<VPNCertificate> certificateWithPEM(const platform::NSData& pem, platform::NSErrorPtr* error);
    static std::shared_ptr<VPNCertificate> certificateWithDER(const platform::NSData& der, platform::NSErrorPtr* error);

    // The first certificate as PEM text ("-----BEGIN CERTIFICATE-----" ...), without a NUL.
    std::optional<platform::NSData> pemData(platform::NSErrorPtr* error) const;
    // The first certificate's DER bytes.
    std::optional<platform::NSData> derData(platform::NSErrorPtr* error) const;

    // Of the first certificate; 0 or empty while there is none.
    std::int64_t version() const;
    platform::NSData serial() const;
    platform::NSData issuer() const;  // raw DER name
    platform::NSData subject() const; // raw DER name

    mbedtls_x509_crt* crt() const { return crt_.get(); }

  private:
    struct Free
    {
        void operator()(mbedtls_x509_crt* crt) const;
    };
    std::unique_ptr<mbedtls_x509_crt, Free> crt_;
};

} // namespace quor
