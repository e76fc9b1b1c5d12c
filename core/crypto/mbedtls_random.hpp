// The only random source of the core: mbedTLS's CTR-DRBG, seeded from the operating
// system's entropy (or from another RandomAPI when one is given).
#pragma once

#include <cstddef>
#include <string>

#include <mbedtls/ctr_drbg.h>

#include "core/crypto/random_api.hpp"

namespace quor {

class MbedTLSRandom : public RandomAPI
{
  public:
    using Ptr = RCPtr<MbedTLSRandom>;

    // Requests between reseeds of the pseudo-random (non-key) instance.
    static constexpr int PRNG_RESEED_INTERVAL = 1000000;

    explicit MbedTLSRandom(bool prng);
    MbedTLSRandom(bool prng, RandomAPI::Ptr entropy_source);
    ~MbedTLSRandom() override;

    std::string name() const override;
    bool is_crypto() const override { return true; }
    void rand_bytes(unsigned char* buf, std::size_t size) override;
    bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) noexcept override;

  private:
    int generate(unsigned char* buf, std::size_t size) noexcept;
    static int entropy_poll(void* arg, unsigned char* buf, std::size_t len);

    mbedtls_ctr_drbg_context ctx_;
    RandomAPI::Ptr entropy_source_;
};

namespace detail {

// The platform poll may return fewer bytes than asked (getrandom is allowed to), so it is
// called until the buffer is full; a call that fails or yields nothing fails the poll
// rather than hand the DRBG a seed with unfilled bytes. Returns 0 or the mbedTLS
// "entropy source failed" code.
using PlatformPoll = int (*)(void* data, unsigned char* output, std::size_t len, std::size_t* olen);
int fill_from_platform_poll(PlatformPoll poll, unsigned char* buf, std::size_t len);

} // namespace detail

} // namespace quor
