// Library version text and self-test report.
#include "core/crypto/crypto_self_test.hpp"

#include <mbedtls/aes.h>
#include <mbedtls/bignum.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>
#include <mbedtls/version.h>

namespace quor {

// Builds two texts from mbed TLS, the run-time version and a report of the library's self tests.
std::string get_ssl_library_version()
{
    // Major, minor and patch sit in the top three bytes, so 0x02100300 gives "2.16.3"; the lowest
    // byte is dropped.
    const unsigned int v = mbedtls_version_get_number();
    return "mbed TLS " + std::to_string((v >> 24) & 0xFF) + "." + std::to_string((v >> 16) & 0xFF) + "."
           + std::to_string((v >> 8) & 0xFF);
}

std::string crypto_self_test_mbedtls()
{
    // Nonzero makes each test print its progress through the library's own output; the returned
    // string carries only the final statuses.
    constexpr int verbose = 1;
    std::string ret = "mbed TLS self test (tests return 0 if successful):\n";
    // The first label's spelling is what users of this report already match on.
    ret += "  mbedlts_aes_self_test status=" + std::to_string(mbedtls_aes_self_test(verbose)) + "\n";
    ret += "  mbedtls_sha1_self_test status=" + std::to_string(mbedtls_sha1_self_test(verbose)) + "\n";
    ret += "  mbedtls_sha256_self_test status=" + std::to_string(mbedtls_sha256_self_test(verbose)) + "\n";
    ret += "  mbedtls_sha512_self_test status=" + std::to_string(mbedtls_sha512_self_test(verbose)) + "\n";
    ret += "  mbedtls_mpi_self_test status=" + std::to_string(mbedtls_mpi_self_test(verbose)) + "\n";
    return ret;
}

} // namespace quor
