// Fixtures for the proxy-authentication tests: the real digest factory and a random
// source that repeats one byte, so nonces are known in advance.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "core/crypto/digest_api.hpp"
#include "core/crypto/mbedtls_crypto_api.hpp"
#include "core/crypto/random_api.hpp"

namespace quor::test {

inline DigestFactory::Ptr make_digest_factory()
{
    return new CryptoDigestFactory<MbedTLSCryptoAPI>();
}

class RepeatingRandom : public RandomAPI
{
  public:
    using Ptr = RCPtr<RepeatingRandom>;

    explicit RepeatingRandom(unsigned char byte, bool crypto = true) : byte_(byte), crypto_(crypto) {}

    std::string name() const override { return "repeating"; }
    bool is_crypto() const override { return crypto_; }
    void rand_bytes(unsigned char* buf, std::size_t size) override { std::memset(buf, byte_, size); }
    bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) noexcept override
    {
        rand_bytes(buf, size);
        return true;
    }

  private:
    unsigned char byte_;
    bool crypto_;
};

} // namespace quor::test
