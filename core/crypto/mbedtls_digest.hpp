// Thin owners of mbedTLS message-digest contexts: a plain digest and an HMAC. Each is
// set up once (per key, for HMAC) and then only reset, updated and finished.
#pragma once

#include <cstddef>

#include <mbedtls/md.h>

#include "core/foundation/exception.hpp"
#include "core/crypto/crypto_algs.hpp"

namespace quor::MbedTLSCrypto {

// Largest output of any digest in the table (SHA512).
inline constexpr std::size_t MAX_DIGEST_SIZE = 64;

class DigestContext
{
  public:
    QUOR_EXCEPTION(mbedtls_digest_error);

    DigestContext() = default;
    explicit DigestContext(CryptoAlgs::Type alg) { init(alg); }
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
    ~DigestContext() { erase(); }

    static const mbedtls_md_info_t* digest_type(CryptoAlgs::Type alg);

    void init(CryptoAlgs::Type alg);
    void update(const unsigned char* in, std::size_t size);
    std::size_t final(unsigned char* out);
    std::size_t size() const;
    bool is_initialized() const noexcept { return initialized_; }

  private:
    void check_initialized() const;
    void erase() noexcept;

    bool initialized_ = false;
    mbedtls_md_context_t ctx_{};
};

class HMACContext
{
  public:
    QUOR_EXCEPTION(mbedtls_hmac_error);

    static constexpr std::size_t MAX_HMAC_SIZE = MAX_DIGEST_SIZE;

    HMACContext() = default;
    HMACContext(CryptoAlgs::Type alg, const unsigned char* key, std::size_t key_size) { init(alg, key, key_size); }
    HMACContext(const HMACContext&) = delete;
    HMACContext& operator=(const HMACContext&) = delete;
    ~HMACContext() { erase(); }

    void init(CryptoAlgs::Type alg, const unsigned char* key, std::size_t key_size);
    void reset();
    void update(const unsigned char* in, std::size_t size);
    std::size_t final(unsigned char* out);
    std::size_t size() const;
    bool is_initialized() const noexcept { return initialized_; }

  private:
    void check_initialized() const;
    void erase() noexcept;

    bool initialized_ = false;
    mbedtls_md_context_t ctx_{};
};

} // namespace quor::MbedTLSCrypto
