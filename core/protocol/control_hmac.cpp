// tls-auth HMAC over mbedTLS.
#include "core/protocol/control_hmac.hpp"

#include "core/crypto/const_time.hpp"

namespace quor {

void CryptoControlHMACInstance::init(const StaticKey& key)
{
    const std::size_t digest_size = CryptoAlgs::size(digest_);
    if (key.size() < digest_size)
        throw ControlHMAC::vpn_hmac_context_digest_size();
    ctx_.init(digest_, key.data(), digest_size);
}

bool CryptoControlHMACInstance::sizing_ok(std::size_t size, std::size_t l1, std::size_t l2, std::size_t l3) const noexcept
{
    // Each term is checked on its own so that huge lengths cannot wrap the sum.
    return l2 == CryptoAlgs::size(digest_) && l1 <= size && l2 <= size - l1 && l3 <= size - l1 - l2;
}

void CryptoControlHMACInstance::compute(const unsigned char* data, std::size_t size, std::size_t l1, std::size_t l2,
                                     std::size_t l3, unsigned char* out)
{
    const std::size_t lsum = l1 + l2 + l3;
    ctx_.reset();
    ctx_.update(data + l1 + l2, l3);
    ctx_.update(data, l1);
    ctx_.update(data + lsum, size - lsum);
    ctx_.final(out);
}

void CryptoControlHMACInstance::vpn_hmac_gen(unsigned char* data, std::size_t size, std::size_t l1, std::size_t l2,
                                          std::size_t l3)
{
    if (!sizing_ok(size, l1, l2, l3))
        throw ControlHMAC::vpn_hmac_context_bad_sizing();
    compute(data, size, l1, l2, l3, data + l1);
}

bool CryptoControlHMACInstance::vpn_hmac_cmp(const unsigned char* data, std::size_t size, std::size_t l1, std::size_t l2,
                                          std::size_t l3) noexcept
{
    if (!sizing_ok(size, l1, l2, l3))
        return false;
    try
    {
        unsigned char local[MbedTLSCrypto::MAX_DIGEST_SIZE];
        compute(data, size, l1, l2, l3, local);
        return const_time_equal(local, data + l1, l2);
    }
    catch (...)
    {
        return false;
    }
}

} // namespace quor
