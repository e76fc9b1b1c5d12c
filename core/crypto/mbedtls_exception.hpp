// The error raised when an mbedTLS call fails in the random source or the TLS layer.
// A few library errors carry a fatal session code, so the client ends with a precise
// reason (weak TLS version, wrong key password, failed certificate check).
#pragma once

#include <cstdint>
#include <string>

#include "core/foundation/error.hpp"
#include "core/foundation/exception.hpp"

namespace quor {

class MbedTLSException : public ExceptionCode
{
  public:
    // "mbed TLS: <text>", no code.
    explicit MbedTLSException(const std::string& error_text);
    // "mbed TLS: <text> : <library description>", with a fatal code for the errors that have one.
    MbedTLSException(const std::string& error_text, int mbedtls_errnum);
    // "mbed TLS: <text>" with the given code.
    MbedTLSException(const std::string& error_text, Error::Type code, bool fatal);

    const char* what() const noexcept override { return message_.c_str(); }
    int get_errnum() const noexcept { return errnum_; }

    // mbedTLS's own text for an error number.
    static std::string mbedtls_errtext(int errnum);
    // mbedTLS's texts for certificate-verification flags, on one line joined by ", ".
    static std::string mbedtls_verify_flags_errtext(std::uint32_t flags);

  private:
    std::string message_;
    int errnum_ = 0;
};

} // namespace quor
