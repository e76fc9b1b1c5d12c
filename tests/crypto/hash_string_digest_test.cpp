// The crypto layer's digests behind the text layer's string hasher.
#include <gtest/gtest.h>

#include "core/crypto/hash_string_digest.hpp"
#include "core/crypto/mbedtls_crypto_api.hpp"

namespace quor {
namespace {

// Hashes "abc" through the digest that a crypto factory supplies, in two pieces for the hex
// results and in one for the raw bytes, and compares both with published answers.
TEST(HashStringDigest, HashesTextThroughTheFactorysDigest)
{
    CryptoDigestFactory<MbedTLSCryptoAPI> factory;
    struct Case
    {
        CryptoAlgs::Type type;
        const char* hex; // RFC 1321 / FIPS 180 answers for "abc"
    };
    const Case cases[] = {
        {CryptoAlgs::MD5, "900150983cd24fb0d6963f7d28e17f72"},
        {CryptoAlgs::SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const Case& c : cases)
    {
        HashString hash = make_hash_string(factory, c.type);
        hash.update("ab");
        hash.update('c');
        EXPECT_EQ(hash.final_hex(), c.hex);
    }
    HashString md5 = make_hash_string(factory, CryptoAlgs::MD5);
    md5.update("abc");
    BufferPtr raw = md5.final();
    // An MD5 digest is 16 bytes long, and 0x90 is the first byte of the hex answer in the table.
    EXPECT_EQ(raw->size(), 16u);
    EXPECT_EQ(raw->c_data()[0], 0x90);
    // A cipher has no digest, so the throw comes while the hasher is being made.
    EXPECT_THROW(make_hash_string(factory, CryptoAlgs::AES_128_GCM),
                 MbedTLSCrypto::DigestContext::mbedtls_digest_error);
}

} // namespace
} // namespace quor
