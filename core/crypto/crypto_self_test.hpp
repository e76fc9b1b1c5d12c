// What the client reports about the crypto library: its version (sent to the server as
// peer information) and the result of the library's own self tests.
#pragma once

#include <string>

namespace quor {

// "mbed TLS <major>.<minor>.<patch>" from the library's run-time version number.
std::string get_ssl_library_version();

// Runs mbedTLS's AES, SHA-1, SHA-256, SHA-512 and big-number self tests and reports each
// status on its own line (0 = passed); a failing test does not stop the others.
std::string crypto_self_test_mbedtls();

} // namespace quor
