// Texts and codes of mbedTLS failures.
#include "core/crypto/mbedtls_exception.hpp"

#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>

namespace quor {

namespace {

constexpr const char* CERT_DATES_HELP_URL = "https://quor.app/help/certificate-dates";

} // namespace

MbedTLSException::MbedTLSException(const std::string& error_text) : message_("mbed TLS: " + error_text) {}

MbedTLSException::MbedTLSException(const std::string& error_text, int mbedtls_errnum)
    : message_("mbed TLS: " + error_text + " : " + mbedtls_errtext(mbedtls_errnum)), errnum_(mbedtls_errnum)
{
    switch (mbedtls_errnum)
    {
    case MBEDTLS_ERR_X509_INVALID_DATE:
        message_ += ", please see ";
        message_ += CERT_DATES_HELP_URL;
        message_ += " for more info";
        break;
    case MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION: set_code(Error::TLS_VERSION_MIN, true); break;
    case MBEDTLS_ERR_PK_PASSWORD_REQUIRED:
    case MBEDTLS_ERR_PK_PASSWORD_MISMATCH: set_code(Error::PEM_PASSWORD_FAIL, true); break;
    case MBEDTLS_ERR_X509_CERT_VERIFY_FAILED: set_code(Error::CERT_VERIFY_FAIL, true); break;
    default: break;
    }
}

MbedTLSException::MbedTLSException(const std::string& error_text, Error::Type code, bool fatal)
    : message_("mbed TLS: " + error_text)
{
    set_code(code, fatal);
}

std::string MbedTLSException::mbedtls_errtext(int errnum)
{
    char buf[256];
    mbedtls_strerror(errnum, buf, sizeof(buf));
    return buf;
}

} // namespace quor
