// Digest and HMAC wrappers over mbedTLS's generic message-digest interface.
#include "core/crypto/mbedtls_digest.hpp"

#include <string>

namespace quor::MbedTLSCrypto {

namespace {

// Wraps mbedTLS message-digest contexts in a plain digest class and an HMAC class that share one
// mapping from table rows to library digests. In both, init frees any earlier context, sets up and
// starts a new one, and sets initialized_ last; the later calls check that flag before touching
// the context. Any number of update calls may then precede final, which writes the result and
// returns its length. For the next message an HMAC context needs only reset, while a digest
// context needs a new init.
mbedtls_md_type_t md_type(CryptoAlgs::Type alg)
{
    switch (alg)
    {
    case CryptoAlgs::MD4: return MBEDTLS_MD_MD4;
    case CryptoAlgs::MD5: return MBEDTLS_MD_MD5;
    case CryptoAlgs::SHA1: return MBEDTLS_MD_SHA1;
    case CryptoAlgs::SHA224: return MBEDTLS_MD_SHA224;
    case CryptoAlgs::SHA256: return MBEDTLS_MD_SHA256;
    case CryptoAlgs::SHA384: return MBEDTLS_MD_SHA384;
    case CryptoAlgs::SHA512: return MBEDTLS_MD_SHA512;
    default: return MBEDTLS_MD_NONE;
    }
}

// Rows 12 to 18 map to mbedTLS's digests; anything else is "<name>: not usable".
template <typename ERROR>
const mbedtls_md_info_t* md_info_for(CryptoAlgs::Type alg)
{
    const mbedtls_md_type_t type = md_type(alg);
    const mbedtls_md_info_t* info = type == MBEDTLS_MD_NONE ? nullptr : mbedtls_md_info_from_type(type);
    // Also catches a digest that the library was built without. ERROR lets each class report the
    // failure as its own exception type.
    if (!info)
        throw ERROR(std::string(CryptoAlgs::name(alg)) + ": not usable");
    return info;
}

} // namespace

// ---- DigestContext

const mbedtls_md_info_t* DigestContext::digest_type(CryptoAlgs::Type alg)
{
    return md_info_for<mbedtls_digest_error>(alg);
}

void DigestContext::init(CryptoAlgs::Type alg)
{
    erase();
    const mbedtls_md_info_t* info = digest_type(alg);
    mbedtls_md_init(&ctx_);
    // The HMAC capability is asked for even here so that one set-up serves both uses.
    if (mbedtls_md_setup(&ctx_, info, 1) < 0)
    {
        // initialized_ is still false, so erase() would pass over this context; it has to be freed
        // here before the throw.
        mbedtls_md_free(&ctx_);
        throw mbedtls_digest_error("mbedtls_md_setup");
    }
    if (mbedtls_md_starts(&ctx_) < 0)
    {
        mbedtls_md_free(&ctx_);
        throw mbedtls_digest_error("mbedtls_md_starts");
    }
    initialized_ = true;
}

void DigestContext::update(const unsigned char* in, std::size_t size)
{
    check_initialized();
    if (mbedtls_md_update(&ctx_, in, size) < 0)
        throw mbedtls_digest_error("mbedtls_md_update");
}

std::size_t DigestContext::final(unsigned char* out)
{
    check_initialized();
    if (mbedtls_md_finish(&ctx_, out) < 0)
        throw mbedtls_digest_error("mbedtls_md_finish");
    // This is also the room that out must have: 20 bytes for SHA1, 64 for SHA512.
    return size();
}

std::size_t DigestContext::size() const
{
    check_initialized();
    // Asks the library's description of the digest rather than the algorithm table, so it needs a
    // context that has been set up.
    return mbedtls_md_get_size(ctx_.md_info);
}

void DigestContext::check_initialized() const
{
    if (!initialized_)
        throw mbedtls_digest_error("uninitialized");
}

void DigestContext::erase() noexcept
{
    if (initialized_)
    {
        mbedtls_md_free(&ctx_);
        initialized_ = false;
    }
}

// ---- HMACContext

void HMACContext::init(CryptoAlgs::Type alg, const unsigned char* key, std::size_t key_size)
{
    erase();
    const mbedtls_md_info_t* info = md_info_for<mbedtls_hmac_error>(alg);
    mbedtls_md_init(&ctx_);
    if (mbedtls_md_setup(&ctx_, info, 1) < 0)
    {
        mbedtls_md_free(&ctx_);
        throw mbedtls_hmac_error("mbedtls_md_setup");
    }
    // Derives the inner and outer pads from the key and stores them in the context, so the
    // caller's key buffer is not needed afterwards. A key longer than the digest's block is hashed
    // first, as HMAC defines. The inner hash is started too, so update may follow directly.
    if (mbedtls_md_hmac_starts(&ctx_, key, key_size) < 0)
    {
        mbedtls_md_free(&ctx_);
        throw mbedtls_hmac_error("mbedtls_md_hmac_starts");
    }
    initialized_ = true;
}

void HMACContext::reset()
{
    check_initialized();
    // Restarts the inner hash from the stored pad without the key. It is needed after final before
    // another message, and it also abandons a message left half fed.
    if (mbedtls_md_hmac_reset(&ctx_) < 0)
        throw mbedtls_hmac_error("mbedtls_md_hmac_reset");
}

void HMACContext::update(const unsigned char* in, std::size_t size)
{
    check_initialized();
    if (mbedtls_md_hmac_update(&ctx_, in, size) < 0)
        throw mbedtls_hmac_error("mbedtls_md_hmac_update");
}

std::size_t HMACContext::final(unsigned char* out)
{
    check_initialized();
    if (mbedtls_md_hmac_finish(&ctx_, out) < 0)
        throw mbedtls_hmac_error("mbedtls_md_hmac_finish");
    return size();
}

std::size_t HMACContext::size() const
{
    check_initialized();
    return mbedtls_md_get_size(ctx_.md_info);
}

void HMACContext::check_initialized() const
{
    if (!initialized_)
        throw mbedtls_hmac_error("uninitialized");
}

void HMACContext::erase() noexcept
{
    if (initialized_)
    {
        // mbedtls_md_free zeroes the context, inner and outer key pads included.
        mbedtls_md_free(&ctx_);
        // Cleared so that a second erase() does nothing and later calls throw until init has run
        // again.
        initialized_ = false;
    }
}

} // namespace quor::MbedTLSCrypto
