// The algorithm vocabulary of the core: one constant table of the ciphers and digests
// that profiles, pushed options, the data channel, the control-channel wrappers and the
// TLS pseudo-random function refer to by number, and the checks that say which of them
// may protect the data channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/foundation/exception.hpp"

namespace quor::CryptoAlgs {

QUOR_EXCEPTION(crypto_alg);
QUOR_SIMPLE_EXCEPTION(crypto_alg_index);

// The value is the row number in `algs`.
enum Type : unsigned
{
    NONE = 0,
    AES_128_CBC,
    AES_192_CBC,
    AES_256_CBC,
    DES_CBC,
    DES_EDE3_CBC,
    BF_CBC,
    AES_256_CTR,
    AES_128_GCM,
    AES_192_GCM,
    AES_256_GCM,
    CHACHA20_POLY1305,
    MD4,
    MD5,
    SHA1,
    SHA224,
    SHA256,
    SHA384,
    SHA512,
    SIZE, // number of rows
};

enum AlgFlags : std::uint32_t
{
    ALG_CBC_HMAC = 1,      // data-channel mode: CBC cipher with a separate HMAC
    ALG_AEAD = 2,          // data-channel mode: authenticated encryption
    ALG_CIPHER = 4,        // the row is a cipher
    ALG_DIGEST = 8,        // the row is a digest
    ALG_DATA_CHANNEL = 16, // the row may be used on the data channel
    ALG_NO_DIGEST = 32,    // a cipher that needs no separate digest
    MODE_MASK = ALG_CBC_HMAC | ALG_AEAD,
};

// How the data-channel keys are derived; carried beside cipher and digest.
enum class KeyDerivation : unsigned
{
    PRF = 1,     // the VPN pseudo-random function (the default)
    TLS_EKM = 2, // TLS keying-material export
};

struct Alg
{
    const char* name;
    std::uint32_t flags;
    std::uint32_t size; // key size of a cipher, output size of a digest
    std::uint32_t iv_length;
    std::uint32_t block_size;
};

inline constexpr std::uint32_t CBC_DC = ALG_CBC_HMAC | ALG_CIPHER | ALG_DATA_CHANNEL;
inline constexpr std::uint32_t AEAD_DC = ALG_AEAD | ALG_CIPHER | ALG_DATA_CHANNEL | ALG_NO_DIGEST;
inline constexpr std::uint32_t DIGEST_DC = ALG_DIGEST | ALG_DATA_CHANNEL;

inline constexpr Alg algs[SIZE] = {
    {"NONE", ALG_CBC_HMAC | ALG_CIPHER | ALG_DIGEST | ALG_DATA_CHANNEL, 0, 0, 0},
    {"AES-128-CBC", CBC_DC, 16, 16, 16},
    {"AES-192-CBC", CBC_DC, 24, 16, 16},
    {"AES-256-CBC", CBC_DC, 32, 16, 16},
    {"DES-CBC", CBC_DC, 8, 8, 8},
    {"DES-EDE3-CBC", CBC_DC, 24, 8, 8},
    {"BF-CBC", CBC_DC, 16, 8, 8},
    {"AES-256-CTR", ALG_CIPHER, 32, 16, 16}, // tls-crypt only
    {"AES-128-GCM", AEAD_DC, 16, 12, 16},
    {"AES-192-GCM", AEAD_DC, 24, 12, 16},
    {"AES-256-GCM", AEAD_DC, 32, 12, 16},
    {"CHACHA20-POLY1305", AEAD_DC, 32, 12, 16},
    {"MD4", ALG_DIGEST, 16, 0, 0}, // NTLM proxy authentication only
    {"MD5", DIGEST_DC, 16, 0, 0},
    {"SHA1", DIGEST_DC, 20, 0, 0},
    {"SHA224", DIGEST_DC, 28, 0, 0},
    {"SHA256", DIGEST_DC, 32, 0, 0},
    {"SHA384", DIGEST_DC, 48, 0, 0},
    {"SHA512", DIGEST_DC, 64, 0, 0},
};

inline const Alg& get(Type type)
{
    if (static_cast<std::size_t>(type) >= SIZE)
        throw crypto_alg_index();
    return algs[type];
}

inline const char* name(Type type)
{
    return get(type).name;
}
inline std::size_t size(Type type)
{
    return get(type).size;
}
inline std::size_t iv_length(Type type)
{
    return get(type).iv_length;
}
inline std::size_t block_size(Type type)
{
    return get(type).block_size;
}
inline std::uint32_t flags(Type type)
{
    return get(type).flags;
}
// 0 none, ALG_CBC_HMAC or ALG_AEAD.
inline std::uint32_t mode(Type type)
{
    return get(type).flags & MODE_MASK;
}

// Case-insensitive; the first row in table order wins. Unknown: "<name>: not found".
Type lookup(const std::string& name);

// Return the type unchanged when it may protect the data channel, else raise crypto_alg.
Type legal_dc_cipher(Type type);
Type legal_dc_digest(Type type);

} // namespace quor::CryptoAlgs
