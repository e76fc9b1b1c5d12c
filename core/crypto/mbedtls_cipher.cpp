// Cipher wrappers over mbedTLS's generic cipher interface and its GCM module.
#include "core/crypto/mbedtls_cipher.hpp"

#include <string>

#include <mbedtls/gcm.h>

namespace quor::MbedTLSCrypto {

// ---- CipherContext

const mbedtls_cipher_info_t* CipherContext::cipher_type(CryptoAlgs::Type alg)
{
    // NONE marks a row without a mapping. GCM rows and digests keep it and end in the same error
    // as a cipher that the linked library was built without.
    mbedtls_cipher_type_t type = MBEDTLS_CIPHER_NONE;
    switch (alg)
    {
    case CryptoAlgs::AES_128_CBC: type = MBEDTLS_CIPHER_AES_128_CBC; break;
    case CryptoAlgs::AES_192_CBC: type = MBEDTLS_CIPHER_AES_192_CBC; break;
    case CryptoAlgs::AES_256_CBC: type = MBEDTLS_CIPHER_AES_256_CBC; break;
    case CryptoAlgs::DES_CBC: type = MBEDTLS_CIPHER_DES_CBC; break;
    case CryptoAlgs::DES_EDE3_CBC: type = MBEDTLS_CIPHER_DES_EDE3_CBC; break;
    case CryptoAlgs::BF_CBC: type = MBEDTLS_CIPHER_BLOWFISH_CBC; break;
    case CryptoAlgs::AES_256_CTR: type = MBEDTLS_CIPHER_AES_256_CTR; break;
    default: break;
    }
    const mbedtls_cipher_info_t* info = type == MBEDTLS_CIPHER_NONE ? nullptr : mbedtls_cipher_info_from_type(type);
    if (!info)
        throw mbedtls_cipher_error(std::string(CryptoAlgs::name(alg)) + ": not usable");
    return info;
}

void CipherContext::init(CryptoAlgs::Type alg, const unsigned char* key, int mode)
{
    // Drops any earlier key first, so init can be called again to rekey. If a later step throws,
    // the object is left uninitialized rather than still holding the old key.
    erase();
    // Must come before the cast to mbedtls_operation_t below, which would accept any integer.
    check_mode(mode);
    const mbedtls_cipher_info_t* info = cipher_type(alg);
    mbedtls_cipher_init(&ctx_);
    if (mbedtls_cipher_setup(&ctx_, info) < 0)
    {
        // erase() skips a context whose initialized_ is false, so each failure path has to free
        // what setup allocated before it throws.
        mbedtls_cipher_free(&ctx_);
        throw mbedtls_cipher_error("mbedtls_cipher_setup");
    }
    // The length comes from the library's cipher description, in bits: AES-256-CBC reads 256 bits,
    // so 32 bytes, from key. No length is passed in that could be checked.
    if (mbedtls_cipher_setkey(&ctx_, key, static_cast<int>(info->key_bitlen), static_cast<mbedtls_operation_t>(mode))
        < 0)
    {
        mbedtls_cipher_free(&ctx_);
        throw mbedtls_cipher_error("mbedtls_cipher_setkey");
    }
    initialized_ = true;
}

// Begins a new message under the same key. It must precede the first update of each message,
// because it discards partial-block data left from the last one and loads the new IV, of which
// iv_length() bytes are read.
void CipherContext::reset(const unsigned char* iv)
{
    check_initialized();
    if (mbedtls_cipher_reset(&ctx_) < 0)
        throw mbedtls_cipher_error("mbedtls_cipher_reset");
    if (mbedtls_cipher_set_iv(&ctx_, iv, iv_length()) != 0)
        throw mbedtls_cipher_error("mbedtls_cipher_set_iv");
}

bool CipherContext::update(unsigned char* out, std::size_t out_capacity, const unsigned char* in, std::size_t in_len,
                           std::size_t& written) noexcept
{
    // The library call takes no output size, so room for the worst case is demanded first: 100
    // input bytes under AES-CBC need a capacity of 116. The flag is tested first because slack()
    // reads the context.
    if (!initialized_ || out_capacity < in_len + slack())
        return false;
    std::size_t produced = 0;
    if (mbedtls_cipher_update(&ctx_, in, in_len, out, &produced) < 0)
        return false;
    // Added rather than assigned, so one counter can span update and final. Encrypting 20 bytes
    // with AES-CBC and the library's default padding yields 16 here and 16 from final, 32 in all.
    written += produced;
    return true;
}

bool CipherContext::final(unsigned char* out, std::size_t out_capacity, std::size_t& written) noexcept
{
    // final takes no input, so slack() alone bounds its output: one block for CBC, nothing for
    // CTR.
    if (!initialized_ || out_capacity < slack())
        return false;
    std::size_t produced = 0;
    if (mbedtls_cipher_finish(&ctx_, out, &produced) < 0)
        return false;
    written += produced;
    return true;
}

std::size_t CipherContext::iv_length() const
{
    check_initialized();
    return static_cast<std::size_t>(mbedtls_cipher_get_iv_size(&ctx_));
}

std::size_t CipherContext::block_size() const
{
    // Gives 0 before init, where iv_length() and cipher_mode() throw.
    return initialized_ ? mbedtls_cipher_get_block_size(&ctx_) : 0;
}

// CBC may hold back up to a block and emit it later, padding adds up to one more;
// stream modes produce exactly what they are given.
std::size_t CipherContext::slack() const noexcept
{
    return mbedtls_cipher_get_cipher_mode(&ctx_) == MBEDTLS_MODE_CBC ? mbedtls_cipher_get_block_size(&ctx_) : 0;
}

int CipherContext::cipher_mode() const
{
    check_initialized();
    return mbedtls_cipher_get_cipher_mode(&ctx_);
}

// ---- CipherContextAEAD

void CipherContextAEAD::init(CryptoAlgs::Type alg, const unsigned char* key, unsigned int key_len, int mode)
{
    erase();
    check_mode(mode);
    mbedtls_cipher_type_t type = MBEDTLS_CIPHER_NONE;
    unsigned int needed = 0;
    switch (alg)
    {
    case CryptoAlgs::AES_128_GCM:
        type = MBEDTLS_CIPHER_AES_128_GCM;
        needed = 16;
        break;
    case CryptoAlgs::AES_192_GCM:
        type = MBEDTLS_CIPHER_AES_192_GCM;
        needed = 24;
        break;
    case CryptoAlgs::AES_256_GCM:
        type = MBEDTLS_CIPHER_AES_256_GCM;
        needed = 32;
        break;
    default: throw mbedtls_aead_error(std::string(CryptoAlgs::name(alg)) + ": not usable");
    }
    // Longer material is accepted and only its first bytes are used: with 64 bytes given,
    // AES-128-GCM takes the first 16. This throw and the one above come before any set-up, so
    // there is nothing to free.
    if (key_len < needed)
        throw mbedtls_aead_error("insufficient key material");
    const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(type);
    mbedtls_cipher_init(&ctx_);
    if (!info || mbedtls_cipher_setup(&ctx_, info) < 0)
    {
        mbedtls_cipher_free(&ctx_);
        throw mbedtls_aead_error("mbedtls_cipher_setup");
    }
    if (mbedtls_cipher_setkey(&ctx_, key, static_cast<int>(needed * 8), static_cast<mbedtls_operation_t>(mode)) < 0)
    {
        mbedtls_cipher_free(&ctx_);
        throw mbedtls_aead_error("mbedtls_cipher_setkey");
    }
    initialized_ = true;
}

// The generic context set up for GCM keeps a ready mbedtls_gcm_context; calling the GCM
// module on it directly gives the tag-in-front layout of the wire in one pass, which
// the generic authenticated calls (tag after the ciphertext) would not.
void CipherContextAEAD::encrypt(const unsigned char* in, unsigned char* out, std::size_t len, const unsigned char* iv,
                                unsigned char* tag, const unsigned char* ad, std::size_t ad_len)
{
    check_initialized();
    // The cast holds only because init admits nothing but GCM rows; another cipher mode would keep
    // a different structure behind this pointer.
    auto* gcm = static_cast<mbedtls_gcm_context*>(ctx_.cipher_ctx);
    // iv must supply 12 bytes and tag must have room for 16. GCM loses its protection if an iv
    // repeats under one key, so the caller has to vary it for each packet.
    const int status =
        mbedtls_gcm_crypt_and_tag(gcm, MBEDTLS_GCM_ENCRYPT, len, iv, IV_LEN, ad, ad_len, in, out, AUTH_TAG_LEN, tag);
    if (status != 0)
        throw mbedtls_aead_error("mbedtls_gcm_crypt_and_tag failed with status=" + std::to_string(status));
}

bool CipherContextAEAD::decrypt(const unsigned char* in, unsigned char* out, std::size_t len, const unsigned char* iv,
                                const unsigned char* tag, const unsigned char* ad, std::size_t ad_len)
{
    check_initialized();
    auto* gcm = static_cast<mbedtls_gcm_context*>(ctx_.cipher_ctx);
    // On a tag mismatch the library zeroes out before it returns, so a failed in-place call also
    // destroys the ciphertext. An unkeyed context throws above instead of returning false.
    return mbedtls_gcm_auth_decrypt(gcm, len, iv, IV_LEN, ad, ad_len, tag, AUTH_TAG_LEN, in, out) == 0;
}

} // namespace quor::MbedTLSCrypto
