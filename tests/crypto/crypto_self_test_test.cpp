// Library version text and the self-test report.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <mbedtls/version.h>

#include "core/crypto/crypto_self_test.hpp"

namespace quor {
namespace {

// Checks the version text against what the linked library reports about itself, and the self-test
// report line by line. Both functions return plain strings, so the tests look at exact text and
// line structure.
TEST(CryptoSelfTest, VersionTextIsTheRunningLibrarysNumbers)
{
    const std::string v = get_ssl_library_version();
    EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2);
    EXPECT_EQ(v.find('\n'), std::string::npos);
    char expect[32];
    // Asks the library at run time and not a header macro, so the test follows whichever library
    // is linked; 32 bytes is ample for a dotted version number.
    mbedtls_version_get_string(expect);
    EXPECT_EQ(v, std::string("mbed TLS ") + expect);
}

TEST(CryptoSelfTest, ReportHasHeadingAndFivePassingLines)
{
    testing::internal::CaptureStdout(); // the library's verbose chatter
    const std::string report = crypto_self_test_mbedtls();
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.back(), '\n');
    std::istringstream in(report);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Compared as exact text and in order, so spelling, indent and status are all part of the
    // expectation.
    const std::vector<std::string> expect = {
        "mbed TLS self test (tests return 0 if successful):",
        "  mbedlts_aes_self_test status=0",
        "  mbedtls_sha1_self_test status=0",
        "  mbedtls_sha256_self_test status=0",
        "  mbedtls_sha512_self_test status=0",
        "  mbedtls_mpi_self_test status=0",
    };
    EXPECT_EQ(lines, expect);
}

} // namespace
} // namespace quor
