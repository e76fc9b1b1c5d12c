// Test certificates, keys and CRLs made with mbedTLS's own writers from a deterministic
// random source, so every test binary builds the same small PKI without files on disk.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>

#include <optional>
#include <string>
#include <vector>

namespace quor::test {

using Der = std::vector<unsigned char>;

// A CTR-DRBG seeded from a fixed label: the same label gives the same bytes every run.
class TestDrbg
{
  public:
    explicit TestDrbg(const std::string& label);
    ~TestDrbg();
    TestDrbg(const TestDrbg&) = delete;
    TestDrbg& operator=(const TestDrbg&) = delete;

    // The mbedTLS random callback and its context.
    static int rng(void* ctx, unsigned char* out, size_t len);
    void* ctx() { return &drbg_; }

  private:
    mbedtls_ctr_drbg_context drbg_;
    unsigned long counter_ = 0;
    std::string label_;
    static int entropy(void* self, unsigned char* out, size_t len);
};

// A private key made once per test binary (key generation is the slow part).
class TestKey
{
  public:
    enum Kind
    {
        EC_P256,
        RSA_2048,
    };
    // The index-th key of a kind, generated on first use and then kept.
    static const TestKey& get(Kind kind, int index = 0);

    mbedtls_pk_context* pk() const { return &pk_; }
    Kind kind() const { return kind_; }
    std::string private_pem() const;
    // The key as a legacy password-protected PEM ("Proc-Type: 4,ENCRYPTED", AES-128-CBC).
    std::string encrypted_pem(const std::string& password) const;

    TestKey(Kind kind, int index);
    ~TestKey();
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;

  private:
    mutable mbedtls_pk_context pk_;
    Kind kind_;
};

struct CertTemplate
{
    std::string subject = "CN=server";
    std::string not_before = "20200101000000";
    std::string not_after = "20991231235959";
    int serial = 1;
    bool ca = false;
    std::optional<unsigned char> key_usage;    // mbedTLS's MBEDTLS_X509_KU_* bits
    std::optional<unsigned char> ns_cert_type; // MBEDTLS_X509_NS_CERT_TYPE_* bits
    std::vector<std::string> eku_oids;         // raw OID bytes (MBEDTLS_OID_SERVER_AUTH...)
    mbedtls_md_type_t md = MBEDTLS_MD_SHA256;
};

struct TestCert
{
    Der der;
    std::string pem;
    std::string subject; // as given to the writer, used as the issuer name of children
};

// Issues a certificate for subject_key, signed by issuer_key under the issuer's name;
// without an issuer the certificate is self-signed.
TestCert make_cert(const CertTemplate& tmpl, const TestKey& subject_key, const TestCert* issuer,
                   const TestKey& issuer_key);

// A version 2 CRL from the issuer listing the revoked serial numbers.
std::string make_crl(const TestCert& issuer, const TestKey& issuer_key, const std::vector<int>& revoked_serials,
                     const std::string& this_update = "200101000000Z",
                     const std::string& next_update = "491231235959Z");

// Replaces the validity of an issued certificate with the given encoded times (each a
// complete DER element, tag included) and signs it again with issuer_key (SHA-256).
Der resign_with_validity(const Der& cert, const TestKey& issuer_key, const Der& not_before, const Der& not_after);

// DER helpers.
Der der_tlv(unsigned char tag, const Der& content);
Der der_time(unsigned char tag, const std::string& text);
std::string der_to_pem(const Der& der, const std::string& label);

} // namespace quor::test
