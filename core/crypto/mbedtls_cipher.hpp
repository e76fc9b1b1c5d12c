// Thin owners of mbedTLS generic cipher contexts: a block or stream cipher driven one
// packet at a time (CBC for the data channel, CTR for tls-crypt), and an AES-GCM
// context for the AEAD data channel. Each is keyed once and reused for every packet;
// the per-packet calls never allocate.
#pragma once

#include <cstddef>

#include <mbedtls/cipher.h>

#include "core/foundation/exception.hpp"
#include "core/crypto/crypto_algs.hpp"

namespace quor::MbedTLSCrypto {

class CipherContextCommon
{
  public:
    QUOR_SIMPLE_EXCEPTION(mbedtls_cipher_mode_error);
    QUOR_SIMPLE_EXCEPTION(mbedtls_cipher_uninitialized);

    // mbedTLS's operation values.
    static constexpr int ENCRYPT = MBEDTLS_ENCRYPT; // 1
    static constexpr int DECRYPT = MBEDTLS_DECRYPT; // 0

    bool is_initialized() const noexcept { return initialized_; }

  protected:
    CipherContextCommon() = default;
    CipherContextCommon(const CipherContextCommon&) = delete;
    CipherContextCommon& operator=(const CipherContextCommon&) = delete;
    ~CipherContextCommon() { erase(); }

    static void check_mode(int mode)
    {
        if (mode != ENCRYPT && mode != DECRYPT)
            throw mbedtls_cipher_mode_error();
    }
    void check_initialized() const
    {
        if (!initialized_)
            throw mbedtls_cipher_uninitialized();
    }
    // mbedtls_cipher_free also wipes the expanded key.
    void erase() noexcept
    {
        if (initialized_)
        {
            mbedtls_cipher_free(&ctx_);
            initialized_ = false;
        }
    }

    bool initialized_ = false;
    mbedtls_cipher_context_t ctx_{};
};

class CipherContext : public CipherContextCommon
{
  public:
    QUOR_EXCEPTION(mbedtls_cipher_error);

    static constexpr std::size_t MAX_IV_LENGTH = MBEDTLS_MAX_IV_LENGTH; // 16
    static constexpr int CIPH_CBC_MODE = MBEDTLS_MODE_CBC;

    CipherContext() = default;

    // Rows 1 to 7; anything else raises "<name>: not usable".
    static const mbedtls_cipher_info_t* cipher_type(CryptoAlgs::Type alg);

    // The key must hold at least the table's key size for `alg`.
    void init(CryptoAlgs::Type alg, const unsigned char* key, int mode);
    void reset(const unsigned char* iv);

    // One pass of the cipher. `written` grows by what was produced; false on any
    // library failure (wrong padding included). Neither call throws.
    bool update(unsigned char* out, std::size_t out_capacity, const unsigned char* in, std::size_t in_len,
                std::size_t& written) noexcept;
    bool final(unsigned char* out, std::size_t out_capacity, std::size_t& written) noexcept;

    std::size_t iv_length() const;
    std::size_t block_size() const;
    int cipher_mode() const;

  private:
    std::size_t slack() const noexcept;
};

class CipherContextAEAD : public CipherContextCommon
{
  public:
    QUOR_EXCEPTION(mbedtls_aead_error);

    static constexpr std::size_t IV_LEN = 12;
    static constexpr std::size_t AUTH_TAG_LEN = 16;

    CipherContextAEAD() = default;

    // Only the AES-GCM rows; the key must hold `key_len` >= the key size bytes.
    void init(CryptoAlgs::Type alg, const unsigned char* key, unsigned int key_len, int mode);

    // In place is allowed (in == out). Raises on a library failure.
    void encrypt(const unsigned char* in, unsigned char* out, std::size_t len, const unsigned char* iv,
                 unsigned char* tag, const unsigned char* ad, std::size_t ad_len);
    // Verifies the tag in constant time; false on any failure, a wrong tag included.
    bool decrypt(const unsigned char* in, unsigned char* out, std::size_t len, const unsigned char* iv,
                 const unsigned char* tag, const unsigned char* ad, std::size_t ad_len);
};

} // namespace quor::MbedTLSCrypto
