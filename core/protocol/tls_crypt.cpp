// tls-crypt HMAC and AES-256-CTR over mbedTLS.
#include "core/protocol/tls_crypt.hpp"

#include "core/crypto/const_time.hpp"

namespace quor {

// Authenticates and encrypts tls-crypt packets with one keyed HMAC and one AES-CTR context. init
// must run first, as it loads both keys; later calls only restart the contexts. hmac_gen and
// hmac_cmp share compute and keep the tag directly behind the header, while encrypt and decrypt
// check the instance's mode and then share run_cipher. Both contexts are reused between calls, so
// calls on one instance must not overlap.
void CryptoTLSCryptInstance::init(const StaticKey& hmac_key, const StaticKey& cipher_key)
{
    const std::size_t digest_size = CryptoAlgs::size(digest_);
    if (hmac_key.size() < digest_size)
        throw TLSCrypt::vpn_tls_crypt_context_digest_size();
    // The cipher wrapper reads the table's key size from the slice.
    if (cipher_key.size() < CryptoAlgs::size(cipher_))
        throw TLSCrypt::vpn_tls_crypt_context_digest_size();
    // Only the first digest_size bytes become the HMAC key: a 32-byte digest uses half of a
    // 64-byte slice.
    hmac_.init(digest_, hmac_key.data(), digest_size);
    cipher_ctx_.init(cipher_, cipher_key.data(), mode_);
}

void CryptoTLSCryptInstance::compute(const unsigned char* header, std::size_t header_size, const unsigned char* payload,
                                     std::size_t payload_size, unsigned char* out)
{
    // Drops the state of the previous message, so each tag depends on this header and payload
    // alone.
    hmac_.reset();
    hmac_.update(header, header_size);
    hmac_.update(payload, payload_size);
    hmac_.final(out);
}

// The header's buffer must have room for a whole digest after header_size bytes.
void CryptoTLSCryptInstance::hmac_gen(unsigned char* header, std::size_t header_size, const unsigned char* payload,
                                      std::size_t payload_size)
{
    compute(header, header_size, payload, payload_size, header + header_size);
}

bool CryptoTLSCryptInstance::hmac_cmp(const unsigned char* header, std::size_t header_size,
                                      const unsigned char* payload, std::size_t payload_size) noexcept
{
    try
    {
        unsigned char local[MbedTLSCrypto::MAX_DIGEST_SIZE];
        compute(header, header_size, payload, payload_size, local);
        // The received tag is read from behind the header, so the caller must have checked that
        // the packet is long enough to hold it. The constant-time comparison does not reveal how
        // many leading bytes matched.
        return const_time_equal(local, header + header_size, output_hmac_size());
    }
    catch (...)
    {
        // A failed computation counts as a mismatch, so the packet is not accepted.
        return false;
    }
}

std::size_t CryptoTLSCryptInstance::run_cipher(const unsigned char* iv, unsigned char* out, std::size_t out_capacity,
                                               const unsigned char* in, std::size_t in_size) noexcept
{
    // CTR keeps the length, so the output needs no more room than the input.
    if (out_capacity < in_size)
        return 0;
    try
    {
        // Restarts the counter from this packet's iv, so packets can be processed in any order.
        cipher_ctx_.reset(iv);
    }
    catch (...)
    {
        return 0;
    }
    std::size_t written = 0;
    if (!cipher_ctx_.update(out, out_capacity, in, in_size, written)
        || !cipher_ctx_.final(out + written, out_capacity - written, written))
        return 0;
    return written;
}

std::size_t CryptoTLSCryptInstance::encrypt(const unsigned char* iv, unsigned char* out, std::size_t out_capacity,
                                            const unsigned char* in, std::size_t in_size)
{
    // run_cipher does not look at the mode, so it is checked here. Misuse throws, while a cipher
    // failure comes back as 0.
    if (mode_ != MbedTLSCrypto::CipherContextCommon::ENCRYPT)
        throw TLSCrypt::vpn_tls_crypt_wrong_mode();
    return run_cipher(iv, out, out_capacity, in, in_size);
}

std::size_t CryptoTLSCryptInstance::decrypt(const unsigned char* iv, unsigned char* out, std::size_t out_capacity,
                                            const unsigned char* in, std::size_t in_size)
{
    if (mode_ != MbedTLSCrypto::CipherContextCommon::DECRYPT)
        throw TLSCrypt::vpn_tls_crypt_wrong_mode();
    return run_cipher(iv, out, out_capacity, in, in_size);
}

} // namespace quor
