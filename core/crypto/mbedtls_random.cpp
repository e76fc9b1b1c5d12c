// CTR-DRBG random source and its entropy callback.
#include "core/crypto/mbedtls_random.hpp"

#include <mbedtls/entropy.h>
#include <mbedtls/entropy_poll.h>

#include "core/crypto/mbedtls_exception.hpp"

namespace quor {

namespace detail {

// Runs a CTR-DRBG whose seed bytes come through the entropy_poll callback, either from an injected
// RandomAPI or from the platform poll, repeated here until the buffer is full. Both public draw
// methods go through generate and differ only in how they report failure.
int fill_from_platform_poll(PlatformPoll poll, unsigned char* buf, std::size_t len)
{
    std::size_t done = 0;
    while (done < len)
    {
        std::size_t got = 0;
        // An oversized count must be refused: done would pass len and len - done would wrap. For
        // len 48, a first poll of 32 leaves a second call asking for 16 at buf + 32.
        if (poll(nullptr, buf + done, len - done, &got) != 0 || got == 0 || got > len - done)
            return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
        done += got;
    }
    return 0;
}

} // namespace detail

MbedTLSRandom::MbedTLSRandom(bool prng) : MbedTLSRandom(prng, RandomAPI::Ptr()) {}

MbedTLSRandom::MbedTLSRandom(bool prng, RandomAPI::Ptr entropy_source) : entropy_source_(std::move(entropy_source))
{
    mbedtls_ctr_drbg_init(&ctx_);
    // Seeding already calls entropy_poll with this, so entropy_source_ has to be set in the
    // initialiser list. The context keeps the pointer for later reseeds, so the object must stay
    // at its address.
    const int status = mbedtls_ctr_drbg_seed(&ctx_, entropy_poll, this, nullptr, 0);
    if (status < 0)
    {
        // The destructor does not run when a constructor throws, so the context is freed here.
        mbedtls_ctr_drbg_free(&ctx_);
        throw MbedTLSException("mbedtls_ctr_drbg_seed", status);
    }
    if (prng)
        mbedtls_ctr_drbg_set_reseed_interval(&ctx_, PRNG_RESEED_INTERVAL);
}

MbedTLSRandom::~MbedTLSRandom()
{
    mbedtls_ctr_drbg_free(&ctx_);
}

std::string MbedTLSRandom::name() const
{
    std::string ret = "mbedTLS-CTR_DRBG";
    if (entropy_source_)
        ret += "+" + entropy_source_->name();
    return ret;
}

// The DRBG refuses requests above MBEDTLS_CTR_DRBG_MAX_REQUEST bytes; larger buffers are
// filled in pieces so that the interface's "fills the buffer" holds for any size.
int MbedTLSRandom::generate(unsigned char* buf, std::size_t size) noexcept
{
    while (size > 0)
    {
        // With a limit of 1024, a request for 2500 bytes is served as 1024, 1024 and 452. If a
        // later piece fails, the earlier ones stay written.
        const std::size_t n = size < MBEDTLS_CTR_DRBG_MAX_REQUEST ? size : MBEDTLS_CTR_DRBG_MAX_REQUEST;
        const int status = mbedtls_ctr_drbg_random(&ctx_, buf, n);
        if (status != 0)
            return status;
        buf += n;
        size -= n;
    }
    return 0;
}

void MbedTLSRandom::rand_bytes(unsigned char* buf, std::size_t size)
{
    const int status = generate(buf, size);
    if (status < 0)
        throw MbedTLSException("mbedtls_ctr_drbg_random", status);
}

bool MbedTLSRandom::rand_bytes_noexcept(unsigned char* buf, std::size_t size) noexcept
{
    return generate(buf, size) == 0;
}

int MbedTLSRandom::entropy_poll(void* arg, unsigned char* buf, std::size_t len)
{
    auto* self = static_cast<MbedTLSRandom*>(arg);
    // The noexcept variant is used because an exception must not travel through the library's C
    // code.
    if (self->entropy_source_)
        return self->entropy_source_->rand_bytes_noexcept(buf, len) ? 0 : MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
    return detail::fill_from_platform_poll(mbedtls_platform_entropy_poll, buf, len);
}

} // namespace quor
