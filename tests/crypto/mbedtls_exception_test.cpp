// Texts and fatal codes of mbedTLS failures.
#include <gtest/gtest.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>

#include "core/crypto/mbedtls_exception.hpp"

namespace quor {
namespace {

// Pins what MbedTLSException makes of a bare text and of a library error number: the text, the
// kept number and, for some errors, a fatal code. The texts for certificate verify flags are
// checked last. In ends_with the size check must come first, because the unsigned subtraction
// would wrap around for a string shorter than the tail.
bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(MbedTLSException, TextAloneHasNoCode)
{
    MbedTLSException e("something broke");
    EXPECT_STREQ(e.what(), "mbed TLS: something broke");
    EXPECT_FALSE(e.code_defined());
}

TEST(MbedTLSException, LibraryErrorsMapToFatalCodes)
{
    struct Case
    {
        int errnum;
        bool has_code;
        Error::Type code;
    };
    const Case cases[] = {
        {MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION, true, Error::TLS_VERSION_MIN},
        {MBEDTLS_ERR_PK_PASSWORD_REQUIRED, true, Error::PEM_PASSWORD_FAIL},
        {MBEDTLS_ERR_PK_PASSWORD_MISMATCH, true, Error::PEM_PASSWORD_FAIL},
        {MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, true, Error::CERT_VERIFY_FAIL},
        {MBEDTLS_ERR_X509_INVALID_DATE, false, Error::SUCCESS},
        {MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED, false, Error::SUCCESS},
    };
    for (const Case& c : cases)
    {
        MbedTLSException e("x509_crt_parse", c.errnum);
        SCOPED_TRACE(e.what());
        EXPECT_EQ(e.get_errnum(), c.errnum);
        const std::string prefix = "mbed TLS: x509_crt_parse : " + MbedTLSException::mbedtls_errtext(c.errnum);
        // With a start position of 0, rfind can match only at the very beginning, so text may
        // follow the prefix, as it does for the invalid date below.
        EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u);
        EXPECT_EQ(e.code_defined(), c.has_code);
        // SUCCESS in the rows without a code is only a filler and is never compared.
        if (c.has_code)
        {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_TRUE(e.fatal());
        }
    }
    MbedTLSException dated("x509_crt_parse", MBEDTLS_ERR_X509_INVALID_DATE);
    const std::string text = dated.what();
    // Only the two ends of the hint are pinned, so the link between them may change.
    EXPECT_NE(text.find(", please see https://"), std::string::npos);
    EXPECT_TRUE(ends_with(text, " for more info")) << text;
}

// The verification log shows every failed check on the one line it writes.
TEST(MbedTLSException, VerifyFlagsReadAsOneLine)
{
    EXPECT_EQ(MbedTLSException::mbedtls_verify_flags_errtext(MBEDTLS_X509_BADCERT_EXPIRED),
              "The certificate validity has expired");
    // The order comes from the flags themselves, since OR keeps no trace of how the expression was
    // written.
    EXPECT_EQ(
        MbedTLSException::mbedtls_verify_flags_errtext(MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_NOT_TRUSTED),
        "The certificate validity has expired, The certificate is not correctly signed by the trusted CA");
    EXPECT_EQ(MbedTLSException::mbedtls_verify_flags_errtext(0), "");
}

} // namespace
} // namespace quor
