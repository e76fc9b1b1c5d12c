// tls-auth HMAC over mbedTLS.
#include "core/protocol/control_hmac.hpp"

#include "core/crypto/const_time.hpp"

namespace quor {

// Signs and checks control packets with an HMAC stored inside the packet itself. The constructor
// fixes the digest size, init must then supply the key, and after that vpn_hmac_gen and
// vpn_hmac_cmp can be called for packet after packet. Both check the lengths with sizing_ok before
// compute does any pointer arithmetic, and both share ctx_, so one instance handles one packet at
// a time.
CryptoControlHMACInstance::CryptoControlHMACInstance(CryptoAlgs::Type digest)
    : digest_(digest), digest_size_(CryptoAlgs::size(digest))
{
    // The comparison computes into a stack buffer of the largest digest.
    if (digest_size_ > MbedTLSCrypto::MAX_DIGEST_SIZE)
        throw ControlHMAC::vpn_hmac_context_digest_size();
}

void CryptoControlHMACInstance::init(const StaticKey& key)
{
    // A longer key is accepted and its tail ignored: with a 20-byte digest only the first 20 bytes
    // of a 64-byte slice are used.
    if (key.size() < digest_size_)
        throw ControlHMAC::vpn_hmac_context_digest_size();
    ctx_.init(digest_, key.data(), digest_size_);
}

bool CryptoControlHMACInstance::sizing_ok(std::size_t size, std::size_t l1, std::size_t l2,
                                          std::size_t l3) const noexcept
{
    // Each term is checked on its own so that huge lengths cannot wrap the sum.
    return l2 == digest_size_ && l1 <= size && l2 <= size - l1 && l3 <= size - l1 - l2;
}

// Needs lengths that passed sizing_ok. With size 50, l1 9, l2 20 and l3 8 it hashes bytes 29 to
// 36, then 0 to 8, then 37 to 49. Bytes 9 to 28, the HMAC field, are left out, so the field's
// contents never affect the result.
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

bool CryptoControlHMACInstance::vpn_hmac_cmp(const unsigned char* data, std::size_t size, std::size_t l1,
                                             std::size_t l2, std::size_t l3) noexcept
{
    if (!sizing_ok(size, l1, l2, l3))
        return false;
    // The function is noexcept, so an exception from the digest code would end the program if it
    // were not turned into a mismatch here.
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
