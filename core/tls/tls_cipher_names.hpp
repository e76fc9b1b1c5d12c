// Cipher-suite names: the suites a client offers when the profile names none, and the
// translation between the older short suite names and the standard-style names that
// mbedTLS understands, so a profile that still uses short names gets a clear warning.
#pragma once

#include <cstddef>

namespace quor {

struct tls_cipher_name_pair
{
    const char* openssl_name;
    const char* iana_name;
};

extern const tls_cipher_name_pair tls_cipher_name_translation_table[];
extern const std::size_t tls_cipher_name_translation_table_size;

// The pair whose standard name or, failing that, short name equals name; null if none.
const tls_cipher_name_pair* tls_get_cipher_name_pair(const char* name, std::size_t len);

// Default suites in order of preference (IANA numbers), zero-terminated.
extern const int tls_default_ciphersuites[];

} // namespace quor
