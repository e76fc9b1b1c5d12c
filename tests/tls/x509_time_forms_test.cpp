// The mbedTLS we link must accept certificate validity times written to the minute and
// with a "+hhmm" zone in place of "Z" (some issuers do both), without loosening the
// signature check; and it must offer MD4, which NTLM proxy authentication needs.
#include "tests/support/tls/test_pki.hpp"
#include "tests/support/case_names.hpp"

#include <gtest/gtest.h>
#include <mbedtls/config.h>
#include <mbedtls/md.h>
#include <mbedtls/x509_crt.h>

#if !defined(MBEDTLS_MD4_C)
#error "mbedTLS must be built with MBEDTLS_MD4_C"
#endif

using namespace quor::test;

namespace {

using quor::test::PrintTo;

// One case: two validity strings written as they stand into a certificate under tag, and the
// values mbedTLS must read from not_before. Month and day have no fields because each row starts
// on 2 January, which the test checks as constants.
struct TimeForm
{
    const char* name;
    unsigned char tag; // 0x17 UTCTime, 0x18 GeneralizedTime
    const char* not_before;
    const char* not_after;
    // What not_before must parse to. Seconds are 0 where the text has none.
    int from_year, from_hour, from_min, from_sec;
};

void PrintTo(const TimeForm& f, std::ostream* os)
{
    *os << f.name;
}

// For example "2001020304+0530" reads as year 20, month 01, day 02, 03:04, giving 2020, 3, 4, 0. A
// UTCTime year below 50 belongs to the 2000s, so "49" is 2049. StandardForm is the control: it
// shows the usual form still parses.
const TimeForm kForms[] = {
    {"UtcWithoutSeconds", 0x17, "2001020304Z", "4912312359Z", 2020, 3, 4, 0},
    {"UtcWithZone", 0x17, "200102030405+0100", "491231235959+0000", 2020, 3, 4, 5},
    {"UtcWithoutSecondsWithZone", 0x17, "2001020304+0530", "4912312359+0000", 2020, 3, 4, 0},
    {"GeneralizedWithoutSeconds", 0x18, "202001020304Z", "209912312359Z", 2020, 3, 4, 0},
    {"GeneralizedWithZone", 0x18, "20200102030405+1200", "20991231235959+0000", 2020, 3, 4, 5},
    {"StandardForm", 0x17, "200102030405Z", "491231235959Z", 2020, 3, 4, 5},
};

// The CA and leaf are built once and shared by the cases. That works because with_times() returns
// new bytes and leaves both certificates as they were.
class X509TimeForms : public ::testing::TestWithParam<TimeForm>
{
  protected:
    static void SetUpTestSuite()
    {
        // Key 0 signs the CA, the leaf and, in with_times(), the re-dated leaf. These must stay
        // the same key, or verification would report the leaf as not trusted.
        const TestKey& ca_key = TestKey::get(TestKey::EC_P256, 0);
        CertTemplate ca_template;
        ca_template.subject = "CN=Time CA";
        ca_template.ca = true;
        ca_ = new TestCert(make_cert(ca_template, ca_key, nullptr, ca_key));
        leaf_ = new TestCert(make_cert(CertTemplate{}, TestKey::get(TestKey::EC_P256, 1), ca_, ca_key));
    }
    static void TearDownTestSuite()
    {
        delete ca_;
        delete leaf_;
    }

    // Parses der as a leaf and verifies it against the CA: the parse result, the flags.
    static std::pair<int, uint32_t> parse_and_verify(const Der& der, mbedtls_x509_time* from = nullptr)
    {
        mbedtls_x509_crt ca, leaf;
        mbedtls_x509_crt_init(&ca);
        mbedtls_x509_crt_init(&leaf);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one
        // to return.
        EXPECT_EQ(0, mbedtls_x509_crt_parse_der(&ca, ca_->der.data(), ca_->der.size()));
        int ret = mbedtls_x509_crt_parse_der(&leaf, der.data(), der.size());
        uint32_t flags = 0;
        // After a failed parse flags stays 0, which looks like a good verdict, so callers must
        // check the parse result first.
        if (ret == 0)
        {
            if (from)
                *from = leaf.valid_from;
            // The return value is dropped because flags carries the verdict. The null arguments
            // mean no revocation list, no expected host name and no callback.
            mbedtls_x509_crt_verify(&leaf, &ca, nullptr, nullptr, &flags, nullptr, nullptr);
        }
        mbedtls_x509_crt_free(&leaf);
        mbedtls_x509_crt_free(&ca);
        return {ret, flags};
    }

    // Replaces both dates in the shared leaf and signs the result again, so that the signature
    // matches the new bytes and a refusal would point to the dates.
    static Der with_times(const char* nb, const char* na, unsigned char tag)
    {
        return resign_with_validity(leaf_->der, TestKey::get(TestKey::EC_P256, 0), der_time(tag, nb),
                                    der_time(tag, na));
    }

    static inline TestCert* ca_ = nullptr;
    static inline TestCert* leaf_ = nullptr;
};

TEST_P(X509TimeForms, AcceptsAndVerifies)
{
    const TimeForm& f = GetParam();
    mbedtls_x509_time from{};
    auto [ret, flags] = parse_and_verify(with_times(f.not_before, f.not_after, f.tag), &from);
    ASSERT_EQ(0, ret);
    // Zero flags also means that the present time lies between the two dates, so this checks that
    // not_after was understood as well.
    EXPECT_EQ(0u, flags);
    EXPECT_EQ(f.from_year, from.year);
    EXPECT_EQ(1, from.mon);
    EXPECT_EQ(2, from.day);
    // The zone's offset is ignored: the hour stands as written.
    EXPECT_EQ(f.from_hour, from.hour);
    EXPECT_EQ(f.from_min, from.min);
    EXPECT_EQ(f.from_sec, from.sec);
}

TEST_P(X509TimeForms, RefusesTamperedSignature)
{
    const TimeForm& f = GetParam();
    Der der = with_times(f.not_before, f.not_after, f.tag);
    // The signature's last byte sits at the very end of the certificate.
    der.back() ^= 0x01;
    auto [ret, flags] = parse_and_verify(der);
    // Flipping one bit of the signature value leaves the DER structure whole, so the parse still
    // succeeds and the damage shows only in verification.
    ASSERT_EQ(0, ret);
    EXPECT_NE(0u, flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED);
}

INSTANTIATE_TEST_SUITE_P(Forms, X509TimeForms, ::testing::ValuesIn(kForms), quor::test::case_name);

TEST(X509TimeFormsMalformed, RefusesOtherSuffixes)
{
    // In turn: a zone of two digits, a minus sign, a zone of five digits, a wrong final letter, a
    // doubled Z, and a letter among the zone's digits. The not_after used with them is well
    // formed, so not_before is the cause of the refusal.
    const char* bad[] = {"2001020304+01", "2001020304-0100", "2001020304+01000",
                         "20010203Y",     "200102030405ZZ",  "2001020304+01a0"};
    const TestKey& ca_key = TestKey::get(TestKey::EC_P256, 0);
    // A self-signed certificate is enough here, as the test only parses and never verifies.
    TestCert leaf = make_cert(CertTemplate{}, ca_key, nullptr, ca_key);
    for (const char* text : bad)
    {
        Der der = resign_with_validity(leaf.der, ca_key, der_time(0x17, text), der_time(0x17, "491231235959Z"));
        mbedtls_x509_crt crt;
        mbedtls_x509_crt_init(&crt);
        EXPECT_NE(0, mbedtls_x509_crt_parse_der(&crt, der.data(), der.size())) << text;
        mbedtls_x509_crt_free(&crt);
    }
}

TEST(MbedTLSBuild, OffersMD4)
{
    // The #if above sees only the configuration header; this asks the library that was really
    // linked.
    const mbedtls_md_info_t* md4 = mbedtls_md_info_from_type(MBEDTLS_MD_MD4);
    ASSERT_NE(nullptr, md4);
    // RFC 1320 test vector: MD4("abc").
    unsigned char out[16];
    // The length 3 leaves out the terminating null. An MD4 digest is 16 bytes, the size of out.
    ASSERT_EQ(0, mbedtls_md(md4, reinterpret_cast<const unsigned char*>("abc"), 3, out));
    const unsigned char expect[16] = {0xa4, 0x48, 0x01, 0x7a, 0xaf, 0x21, 0xd8, 0x52,
                                      0x5f, 0xc1, 0x0a, 0xe8, 0x7a, 0xa6, 0x72, 0x9d};
    EXPECT_EQ(0, memcmp(out, expect, 16));
}

} // namespace
