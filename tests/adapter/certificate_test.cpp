// Certificate and private-key objects: reading PEM and DER, the properties, writing back,
// and failures as identity-domain errors with mbedTLS's codes.
#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509.h>

#include <fstream>
#include <sstream>

#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_adapter_error.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_certificate.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_private_key.hpp"
#include "tests/support/tls/test_pki.hpp"

using namespace quor;
using platform::NSData;
using platform::NSErrorPtr;

namespace {

// Copies chars to bytes one for one, NUL included; text() below is the exact inverse, so a stray
// NUL in written PEM survives the trip and can be searched for.
NSData data(const std::string& s)
{
    return NSData(s.begin(), s.end());
}

std::string text(const NSData& d)
{
    return std::string(d.begin(), d.end());
}

// A file that cannot be opened is not reported here: the stream inserts nothing and the result is
// empty data, so a wrong path shows up in the caller as a failed read of the key.
NSData readTestFile(const std::string& name)
{
    // Binary mode keeps the bytes as stored, with no line-ending translation.
    std::ifstream in(std::string(QUOR_TEST_DATA_DIR) + "/pkcs8/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return data(s.str());
}

// Built on first use and then shared by reference for the rest of the run. The same key fills both
// key arguments and the result is self-signed, which the issuer and subject comparison depends on.
const test::TestCert& testCert()
{
    static const test::TestCert cert = [] {
        test::CertTemplate t;
        t.subject = "CN=adapter test,O=Quor";
        // Two different non-zero bytes, so that the serial check also shows the byte order.
        t.serial = 0x1234;
        const auto& key = test::TestKey::get(test::TestKey::EC_P256);
        return test::make_cert(t, key, nullptr, key);
    }();
    return cert;
}

// The ASSERT here leaves only this helper, not the test that called it. A test that goes on to
// dereference the error needs its own ASSERT_NE first. The failure reason has only to be present;
// its text is not compared.
void expectIdentityError(const NSErrorPtr& error, int code, const char* description)
{
    ASSERT_NE(error, nullptr) << description;
    EXPECT_EQ(error->domain(), VPNIdentityErrorDomain);
    EXPECT_EQ(error->code(), code) << description;
    EXPECT_EQ(error->localizedDescription(), description);
    EXPECT_TRUE(error->localizedFailureReason().has_value());
}

constexpr const char* CORRECT_PASSWORD = "correct horse";

} // namespace

TEST(VPNCertificate, DERCertificateHasItsPropertiesAndWritesPEMThatReadsBackEqual)
{
    NSErrorPtr error;
    const auto cert = VPNCertificate::certificateWithDER(testCert().der, &error);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(cert->version(), 3);
    // Most significant byte first, as in the DER integer. The top bit of 0x12 is clear, so no
    // leading zero byte is involved.
    EXPECT_EQ(cert->serial(), (NSData{0x12, 0x34}));
    EXPECT_FALSE(cert->subject().empty());
    EXPECT_EQ(cert->issuer(), cert->subject()); // self-signed

    const auto pem = cert->pemData(&error);
    ASSERT_TRUE(pem.has_value());
    const std::string pemText = text(*pem);
    // rfind with position 0 can match only at the very start, so this is a "starts with" check.
    EXPECT_EQ(pemText.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_TRUE(pemText.ends_with("-----END CERTIFICATE-----\n"));
    // mbedTLS ends the PEM it writes with a NUL; that terminator must not become part of the data.
    EXPECT_EQ(pemText.find('\0'), std::string::npos);

    // The PEM passed back has no terminating NUL, so the reader has to accept text without one.
    const auto back = VPNCertificate::certificateWithPEM(*pem, &error);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->serial(), cert->serial());
    EXPECT_EQ(back->issuer(), cert->issuer());
    EXPECT_EQ(back->subject(), cert->subject());
    // Compared byte for byte with the original input, so a trip through PEM must not re-encode the
    // certificate.
    EXPECT_EQ(back->derData(&error), std::optional<NSData>(testCert().der));
}

TEST(VPNCertificate, ReadFailuresCarryMbedTLSCodeAndDescription)
{
    struct Case
    {
        const char* what;
        bool pem;
        NSData input;
        std::optional<int> code; // when the exact code matters
        const char* description;
    };
    // 0xFF and 0xFE cannot occur in UTF-8, and that case alone pins the code. The garbage DER
    // announces three content bytes after 0x30 but only two follow.
    const Case cases[] = {
        {"not UTF-8", true, {0x2D, 0xFF, 0xFE, 0x2D}, MBEDTLS_ERR_X509_BAD_INPUT_DATA, "Failed to read PEM data"},
        {"not a certificate", true, data("-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n"),
         std::nullopt, "Failed to read PEM data"},
        {"empty PEM", true, {}, std::nullopt, "Failed to read PEM data"},
        {"DER garbage", false, {0x30, 0x03, 0x02, 0x01}, std::nullopt, "Failed to read DER data"},
        {"empty DER", false, {}, std::nullopt, "Failed to read DER data"},
    };
    for (const Case& c : cases)
    {
        NSErrorPtr error;
        const auto cert = c.pem ? VPNCertificate::certificateWithPEM(c.input, &error)
                                : VPNCertificate::certificateWithDER(c.input, &error);
        EXPECT_EQ(cert, nullptr) << c.what;
        ASSERT_NE(error, nullptr) << c.what;
        EXPECT_LT(error->code(), 0) << c.what;
        // With no code given, the error's own code is passed as the expected one, so that
        // comparison always holds and the helper checks only domain, description and reason. The
        // sign check above is then the only demand on the code.
        expectIdentityError(error, c.code.value_or(static_cast<int>(error->code())), c.description);
        // Without an error pointer the failure is just the nil answer.
        EXPECT_EQ(c.pem ? VPNCertificate::certificateWithPEM(c.input, nullptr)
                        : VPNCertificate::certificateWithDER(c.input, nullptr),
                  nullptr);
    }
}

// A default-constructed certificate holds no data: both writers answer nil and fill in the error,
// while the properties simply read as zero or empty.
TEST(VPNCertificate, FreshCertificateHasNothingToWrite)
{
    VPNCertificate cert;
    NSErrorPtr error;
    EXPECT_EQ(cert.derData(&error), std::nullopt);
    expectIdentityError(error, -0x2800, "Failed to write DER data");
    // Cleared so that the next checks cannot pass on the error left by derData.
    error = nullptr;
    EXPECT_EQ(cert.pemData(&error), std::nullopt);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->localizedDescription(), "Failed to write PEM data");
    EXPECT_EQ(cert.version(), 0);
    EXPECT_TRUE(cert.serial().empty());
}

TEST(VPNPrivateKey, EncryptedKeysNeedTheirPassword)
{
    struct Case
    {
        const char* file;
        std::optional<std::string> password;
        // For a non-zero code, bits and type are not looked at.
        int code; // 0: the key is read
        std::int64_t bits;
        mbedtls_pk_type_t type;
    };
    // A missing password and a wrong one must give different codes, so a caller can tell when to
    // ask and when to ask again. A password given for an unencrypted key does no harm.
    const Case cases[] = {
        {"ec_aes128.pem", std::nullopt, MBEDTLS_ERR_PK_PASSWORD_REQUIRED, 0, MBEDTLS_PK_NONE},
        {"ec_aes128.pem", std::string("wrong horse"), MBEDTLS_ERR_PK_PASSWORD_MISMATCH, 0, MBEDTLS_PK_NONE},
        {"ec_aes128.pem", std::string(CORRECT_PASSWORD), 0, 256, MBEDTLS_PK_ECKEY},
        {"rsa_aes256.pem", std::string(CORRECT_PASSWORD), 0, 2048, MBEDTLS_PK_RSA},
        {"rsa_aes256.pem", std::nullopt, MBEDTLS_ERR_PK_PASSWORD_REQUIRED, 0, MBEDTLS_PK_NONE},
        {"rsa_plain.pem", std::nullopt, 0, 2048, MBEDTLS_PK_RSA},
        {"ec_plain.pem", std::string("ignored"), 0, 256, MBEDTLS_PK_ECKEY},
    };
    for (const Case& c : cases)
    {
        NSErrorPtr error;
        const auto key = VPNPrivateKey::keyWithPEM(readTestFile(c.file), c.password, &error);
        if (c.code != 0)
        {
            EXPECT_EQ(key, nullptr) << c.file;
            expectIdentityError(error, c.code, "Failed to read PEM data");
            // There is no key to look at after an expected failure.
            continue;
        }
        ASSERT_NE(key, nullptr) << c.file << " " << (error ? error->localizedDescription() : "");
        // The size is in bits, 256 for the P-256 curve, and not in bytes.
        EXPECT_EQ(key->size(), c.bits) << c.file;
        EXPECT_EQ(key->type(), c.type) << c.file;
    }
}

TEST(VPNPrivateKey, LegacyEncryptedPEMReadsWithTheRightPasswordOnly)
{
    const auto& testKey = test::TestKey::get(test::TestKey::EC_P256);
    const NSData pem = data(testKey.encrypted_pem("s3cret"));
    NSErrorPtr error;
    // Without a password the encrypted PEM must give nil and an error; which code it carries is
    // left open.
    EXPECT_EQ(VPNPrivateKey::keyWithPEM(pem, std::nullopt, &error), nullptr);
    ASSERT_NE(error, nullptr);
    const auto key = VPNPrivateKey::keyWithPEM(pem, std::string("s3cret"), nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->size(), 256);
}

TEST(VPNPrivateKey, WrittenPEMAndDERReadBackAsTheSameKey)
{
    for (const char* file : {"ec_plain.pem", "rsa_plain.pem"})
    {
        const auto key = VPNPrivateKey::keyWithPEM(readTestFile(file), std::nullopt, nullptr);
        ASSERT_NE(key, nullptr) << file;
        NSErrorPtr error;
        // The DER serves as the key's identity: both keys read back below must write exactly these
        // bytes, whichever format they came through.
        const auto der = key->derData(&error);
        const auto pem = key->pemData(&error);
        ASSERT_TRUE(der.has_value()) << file;
        ASSERT_TRUE(pem.has_value()) << file;
        EXPECT_EQ(text(*pem).rfind("-----BEGIN ", 0), 0u) << file;
        // Only the end of the footer is compared, because the words before PRIVATE KEY depend on
        // the format and key type, as in EC PRIVATE KEY or RSA PRIVATE KEY.
        EXPECT_TRUE(text(*pem).ends_with("PRIVATE KEY-----\n")) << file;
        EXPECT_EQ(text(*pem).find('\0'), std::string::npos) << file;

        const auto fromDer = VPNPrivateKey::keyWithDER(*der, std::nullopt, &error);
        const auto fromPem = VPNPrivateKey::keyWithPEM(*pem, std::nullopt, &error);
        ASSERT_NE(fromDer, nullptr) << file;
        ASSERT_NE(fromPem, nullptr) << file;
        EXPECT_EQ(fromDer->derData(nullptr), der) << file;
        EXPECT_EQ(fromPem->derData(nullptr), der) << file;
        EXPECT_EQ(fromDer->size(), key->size());
        EXPECT_EQ(fromDer->type(), key->type());
    }
}

TEST(VPNPrivateKey, BadInputAndEmptyKeysFailWithTheirDescriptions)
{
    NSErrorPtr error;
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the text is
    // malformed.
    EXPECT_EQ(VPNPrivateKey::keyWithPEM({0xC3, 0x28}, std::nullopt, &error), nullptr);
    expectIdentityError(error, MBEDTLS_ERR_PK_BAD_INPUT_DATA, "Failed to read PEM data");
    // A well-formed but empty SEQUENCE: valid DER with no key in it. The error variable is reused
    // without clearing from here on; as the expected description alternates between PEM and DER, a
    // failure that did not overwrite it would be noticed.
    EXPECT_EQ(VPNPrivateKey::keyWithDER({0x30, 0x00}, std::nullopt, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->localizedDescription(), "Failed to read DER data");

    // A key object that was never filled reads as size 0 and type NONE, and refuses to write
    // either format.
    VPNPrivateKey empty;
    EXPECT_EQ(empty.size(), 0);
    EXPECT_EQ(empty.type(), MBEDTLS_PK_NONE);
    EXPECT_EQ(empty.pemData(&error), std::nullopt);
    EXPECT_EQ(error->localizedDescription(), "Failed to write PEM data");
    EXPECT_EQ(empty.derData(&error), std::nullopt);
    EXPECT_EQ(error->localizedDescription(), "Failed to write DER data");
}
