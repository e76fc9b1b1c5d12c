// Texts and codes of mbedTLS failures.
#include "core/crypto/mbedtls_exception.hpp"

#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>
#include <mbedtls/x509_crt.h>

namespace quor {

namespace {

// Turns mbedTLS failures into exception text and, for a few error numbers, a fatal session code.
// The error-number constructor renders the library's description first, then picks the code in a
// switch. The two static functions render text alone and also work without an exception object.
constexpr const char* CERT_DATES_HELP_URL = "https://quor.app/help/certificate-dates";

} // namespace

MbedTLSException::MbedTLSException(const std::string& error_text) : message_("mbed TLS: " + error_text) {}

MbedTLSException::MbedTLSException(const std::string& error_text, int mbedtls_errnum)
    : message_("mbed TLS: " + error_text + " : " + mbedtls_errtext(mbedtls_errnum)), errnum_(mbedtls_errnum)
{
    switch (mbedtls_errnum)
    {
    // A date failure only gains a help link in its message; no session code is set, unlike the
    // cases below.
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

// The caller chooses the code here, so errnum_ keeps its default of 0.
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

std::string MbedTLSException::mbedtls_verify_flags_errtext(std::uint32_t flags)
{
    char buf[1024];
    // The return value is the text length without the NUL, or negative on failure. The library
    // ends each reason with a newline, so "A\nB\n" is trimmed to "A\nB" and comes out as "A, B".
    const int ret = mbedtls_x509_crt_verify_info(buf, sizeof(buf), "", flags);
    if (ret < 0)
        return "error rendering verify flags";
    std::string text(buf, static_cast<std::size_t>(ret));
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::string out;
    for (char c : text)
    {
        if (c == '\n')
            out += ", ";
        else
            out += c;
    }
    return out;
}

} // namespace quor
