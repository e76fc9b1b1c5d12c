// Digest, HMAC and cipher wrappers and the digest factory, checked against published
// known answers (FIPS 180 / RFC 1320 / RFC 1321 digests, RFC 2202 and RFC 4231 HMACs,
// NIST SP 800-38A CBC, the test cases published with GCM).
#include <gtest/gtest.h>

#include "core/crypto/digest_api.hpp"
#include "core/crypto/mbedtls_crypto_api.hpp"
#include "tests/crypto/crypto_test_helpers.hpp"

namespace quor {
namespace {

using MbedTLSCrypto::CipherContext;
using MbedTLSCrypto::CipherContextAEAD;
using MbedTLSCrypto::HMACContext;
using MbedTLSCrypto::MAX_DIGEST_SIZE;
using test::bytes;
using test::from_hex;
using test::to_hex;
using MDContext = MbedTLSCrypto::DigestContext;

// Runs the digest, HMAC, cipher and AEAD wrappers on fixed inputs and compares the results with
// known answers written as hex. The digest, HMAC and block cipher contexts follow one path: init
// or the constructor picks the algorithm, update feeds data, and final writes the result and
// reports its length; the ciphers also need reset with an IV before a message. The AEAD context
// instead handles a whole message in one encrypt or decrypt call. Errors in setup are expected as
// exceptions, while bad padding, a wrong tag or too little room come back as false. HMAC cases are
// shared by three tests through hmac_cases().
TEST(Digest, KnownAnswersForAbc)
{
    struct Case
    {
        CryptoAlgs::Type type;
        const char* hex;
    };
    const Case cases[] = {
        {CryptoAlgs::MD4, "a448017aaf21d8525fc10ae87aa6729d"},
        {CryptoAlgs::MD5, "900150983cd24fb0d6963f7d28e17f72"},
        {CryptoAlgs::SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {CryptoAlgs::SHA224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {CryptoAlgs::SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {CryptoAlgs::SHA384, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
                             "8086072ba1e7cc2358baeca134c825a7"},
        {CryptoAlgs::SHA512, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                             "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(CryptoAlgs::name(c.type));
        MDContext ctx(c.type);
        // Fed in two pieces: the context must accumulate.
        ctx.update(reinterpret_cast<const unsigned char*>("a"), 1);
        ctx.update(reinterpret_cast<const unsigned char*>("bc"), 2);
        // Sized for the largest digest, so one buffer serves each row; only the first n bytes are
        // written and compared.
        unsigned char out[MAX_DIGEST_SIZE];
        const std::size_t n = ctx.final(out);
        EXPECT_EQ(n, CryptoAlgs::size(c.type));
        EXPECT_EQ(to_hex(out, n), c.hex);
    }
}

TEST(Digest, RowsThatAreNotDigestsAreNotUsable)
{
    MDContext ctx;
    try
    {
        ctx.init(CryptoAlgs::AES_128_CBC);
        ADD_FAILURE();
    }
    catch (const MDContext::mbedtls_digest_error& e)
    {
        EXPECT_STREQ(e.what(), "mbedtls_digest_error: AES-128-CBC: not usable");
    }
    // A refused init must leave the context uninitialized, not half set up for the wrong
    // algorithm.
    EXPECT_FALSE(ctx.is_initialized());
    EXPECT_THROW(ctx.init(CryptoAlgs::NONE), MDContext::mbedtls_digest_error);
}

// One HMAC known answer. Key and data own their bytes, so a case stays valid however the list is
// passed around; mac is lowercase hex, as to_hex produces it.
struct HmacCase
{
    // Used only to label a failure; it repeats between rows, so the traces add the algorithm name.
    const char* source;
    CryptoAlgs::Type type;
    std::vector<unsigned char> key;
    std::vector<unsigned char> data;
    const char* mac;
};

std::vector<HmacCase> hmac_cases()
{
    // The 131-byte key is longer than the block of SHA256 (64 bytes) and of SHA512 (128 bytes),
    // which makes HMAC hash the key down before using it.
    const std::vector<unsigned char> k0b16(16, 0x0b), k0b20(20, 0x0b), kaa16(16, 0xaa), kaa20(20, 0xaa),
        kaa131(131, 0xaa), dd50(50, 0xdd);
    const auto jefe = bytes("Jefe"), hi = bytes("Hi There"), want = bytes("what do ya want for nothing?");
    const auto big = bytes("Test Using Larger Than Block-Size Key - Hash Key First");
    // The order matters: SecondInitReplacesTheFirstKey picks rows by index, 4 for SHA1 with "Jefe"
    // and 7 for SHA256 with the 20-byte key. Add new rows at the end, or change those indices too.
    return {
        {"RFC 2202 1", CryptoAlgs::MD5, k0b16, hi, "9294727a3638bb1c13f48ef8158bfc9d"},
        {"RFC 2202 2", CryptoAlgs::MD5, jefe, want, "750c783e6ab0b503eaa86e310a5db738"},
        {"RFC 2202 3", CryptoAlgs::MD5, kaa16, dd50, "56be34521d144c88dbb8c733f0e8b3f6"},
        {"RFC 2202 1", CryptoAlgs::SHA1, k0b20, hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"RFC 2202 2", CryptoAlgs::SHA1, jefe, want, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"RFC 2202 3", CryptoAlgs::SHA1, kaa20, dd50, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"RFC 4231 1", CryptoAlgs::SHA224, k0b20, hi, "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
        {"RFC 4231 1", CryptoAlgs::SHA256, k0b20, hi,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 1", CryptoAlgs::SHA384, k0b20, hi,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {"RFC 4231 1", CryptoAlgs::SHA512, k0b20, hi,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"RFC 4231 2", CryptoAlgs::SHA256, jefe, want,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"RFC 4231 2", CryptoAlgs::SHA512, jefe, want,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
         "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {"RFC 4231 6", CryptoAlgs::SHA256, kaa131, big,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"RFC 4231 6", CryptoAlgs::SHA512, kaa131, big,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
         "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    };
}

TEST(HMAC, KnownAnswersFromRfc2202AndRfc4231)
{
    for (const HmacCase& c : hmac_cases())
    {
        SCOPED_TRACE(std::string(c.source) + " " + CryptoAlgs::name(c.type));
        HMACContext ctx(c.type, c.key.data(), c.key.size());
        unsigned char out[MAX_DIGEST_SIZE];
        // Twice: reset must restart with the same key and forget the previous message.
        for (int round = 0; round < 2; ++round)
        {
            // In the first round this follows the constructor directly, so reset must also be
            // harmless on a context that has seen no data yet.
            ctx.reset();
            ctx.update(c.data.data(), c.data.size());
            const std::size_t n = ctx.final(out);
            EXPECT_EQ(n, CryptoAlgs::size(c.type));
            EXPECT_EQ(to_hex(out, n), c.mac);
        }
    }
}

TEST(HMAC, FactoryInstancesGiveTheSameAnswers)
{
    // The same cases again, this time through the abstract interfaces: the factory makes a context
    // for an algorithm, and that context makes the keyed HMAC instance.
    CryptoDigestFactory<MbedTLSCryptoAPI>::Ptr factory(new CryptoDigestFactory<MbedTLSCryptoAPI>);
    for (const HmacCase& c : hmac_cases())
    {
        SCOPED_TRACE(std::string(c.source) + " " + CryptoAlgs::name(c.type));
        DigestContext::Ptr ctx = factory->new_context(c.type);
        EXPECT_EQ(ctx->name(), CryptoAlgs::name(c.type));
        EXPECT_EQ(ctx->size(), CryptoAlgs::size(c.type));
        HMACInstance::Ptr hmac = ctx->new_hmac(c.key.data(), c.key.size());
        // The returned pointer must be the only owner; a higher count would mean that a reference
        // was kept elsewhere or leaked.
        EXPECT_EQ(hmac->use_count(), 1);
        hmac->update(c.data.data(), c.data.size());
        unsigned char out[MAX_DIGEST_SIZE];
        // Asserted, since the hex comparison below takes its length from size() and not from what
        // final returned.
        ASSERT_EQ(hmac->final(out), hmac->size());
        EXPECT_EQ(to_hex(out, hmac->size()), c.mac);
    }
    DigestInstance::Ptr md5 = factory->new_digest(CryptoAlgs::MD5);
    md5->update(reinterpret_cast<const unsigned char*>("abc"), 3);
    unsigned char out[16];
    EXPECT_EQ(md5->final(out), 16u);
    EXPECT_EQ(to_hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
    // Unusable rows must surface as the wrapper's own exception types even when the request goes
    // through the factory: the digest error here, the HMAC error below.
    EXPECT_THROW(factory->new_digest(CryptoAlgs::AES_256_GCM), MDContext::mbedtls_digest_error);
    EXPECT_THROW(factory->new_hmac(CryptoAlgs::NONE, nullptr, 0), HMACContext::mbedtls_hmac_error);
}

TEST(HMAC, SecondInitReplacesTheFirstKey)
{
    const auto cases = hmac_cases();
    const HmacCase& a = cases[4]; // SHA1 "Jefe"
    const HmacCase& b = cases[7]; // SHA256 0x0b key
    HMACContext ctx(a.type, a.key.data(), a.key.size());
    // Both key and algorithm change on a live context. The result grows from 20 to 32 bytes, so a
    // leftover of either the old key or the old digest would show up in the comparison.
    ctx.init(b.type, b.key.data(), b.key.size());
    ctx.update(b.data.data(), b.data.size());
    unsigned char out[MAX_DIGEST_SIZE];
    // Arguments are evaluated before the call, so final has filled the buffer by the time to_hex
    // reads it through the pointer.
    EXPECT_EQ(to_hex(out, ctx.final(out)), b.mac);
}

TEST(Cipher, RowsThatAreNotBlockCiphersAreNotUsable)
{
    const unsigned char key[32] = {};
    CipherContext ctx;
    try
    {
        // AES-128-GCM is a valid table row but belongs to the AEAD context; this one must refuse
        // it by name.
        ctx.init(CryptoAlgs::AES_128_GCM, key, CipherContext::ENCRYPT);
        ADD_FAILURE();
    }
    catch (const CipherContext::mbedtls_cipher_error& e)
    {
        EXPECT_STREQ(e.what(), "mbedtls_cipher_error: AES-128-GCM: not usable");
    }
    // NONE is a telling case: the table gives it the same mode bits as the CBC rows (29 & 3 is 1),
    // so the mode alone cannot decide what is usable.
    for (auto t : {CryptoAlgs::NONE, CryptoAlgs::CHACHA20_POLY1305, CryptoAlgs::SHA1})
        EXPECT_THROW(ctx.init(t, key, CipherContext::ENCRYPT), CipherContext::mbedtls_cipher_error);
    // Algorithm and key are fine here, so the direction argument is the only thing left to reject.
    EXPECT_THROW(ctx.init(CryptoAlgs::AES_128_CBC, key, 2), CipherContext::mbedtls_cipher_mode_error);
    // No init above succeeded, so the context is still unset. The key array only serves as a
    // pointer to enough bytes for an IV.
    EXPECT_THROW(ctx.reset(key), CipherContext::mbedtls_cipher_uninitialized);
    EXPECT_STREQ(CipherContext::mbedtls_cipher_mode_error().what(), "mbedtls_cipher_mode_error");
    EXPECT_STREQ(CipherContext::mbedtls_cipher_uninitialized().what(), "mbedtls_cipher_uninitialized");
}

// NIST SP 800-38A F.2.5 (CBC-AES256.Encrypt), first two blocks, plus the PKCS#7 block.
TEST(Cipher, AesCbcMatchesSp80038aAndPadsAFullBlock)
{
    const auto key = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
    const auto plain = from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    CipherContext enc;
    enc.init(CryptoAlgs::AES_256_CBC, key.data(), CipherContext::ENCRYPT);
    // Leaves one block beyond the largest input: decrypting the 48 bytes of ciphertext with 16 to
    // spare takes 64, the size of both buffers here.
    unsigned char out[64];
    std::size_t n = 0;
    enc.reset(iv.data());
    ASSERT_TRUE(enc.update(out, sizeof(out), plain.data(), plain.size(), n));
    // n is a running total. The pointer and the remaining room are worked out from update's count
    // before the call, then final adds its own bytes to n.
    ASSERT_TRUE(enc.final(out + n, sizeof(out) - n, n));
    // The plaintext is 32 bytes, already a whole number of blocks, so PKCS#7 adds a full block of
    // padding: 32 + 16 = 48.
    ASSERT_EQ(n, 48u);
    // Only the first two blocks have a published answer; the third is padding and is checked by
    // decrypting it below.
    EXPECT_EQ(to_hex(out, 32), "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");

    CipherContext dec;
    dec.init(CryptoAlgs::AES_256_CBC, key.data(), CipherContext::DECRYPT);
    unsigned char back[64];
    std::size_t m = 0;
    dec.reset(iv.data());
    ASSERT_TRUE(dec.update(back, sizeof(back), out, n, m));
    ASSERT_TRUE(dec.final(back + m, sizeof(back) - m, m));
    EXPECT_EQ(std::vector<unsigned char>(back, back + m), plain);

    // A corrupted last block fails the padding check: false, no exception.
    out[47] ^= 1;
    // The total from the successful decryption is still in m and would shift the output position,
    // so it starts again from zero.
    m = 0;
    dec.reset(iv.data());
    // The && keeps final from running after a failed update. Byte 47, the one changed, is the last
    // of the padding block, and all inputs are fixed, so the outcome is the same on each run.
    const bool ok = dec.update(back, sizeof(back), out, n, m) && dec.final(back + m, sizeof(back) - m, m);
    EXPECT_FALSE(ok);

    // Too little output room is refused before the library is called.
    m = 0;
    // Room equal to the input, 32 bytes for 32, counts as too little for CBC; the CTR test below
    // passes with equal sizes.
    EXPECT_FALSE(enc.update(back, plain.size(), plain.data(), plain.size(), m));
}

TEST(Cipher, EveryDataChannelCbcCipherRoundTrips)
{
    // One buffer serves all the ciphers. CipherContext::init takes no key length, so the array
    // must cover the longest key in the table, 32 bytes; DES-CBC needs only 8. The byte pattern
    // does not repeat, so the three parts of the DES-EDE3 key differ.
    unsigned char key[32];
    for (unsigned i = 0; i < sizeof(key); ++i)
        key[i] = static_cast<unsigned char>(i * 7 + 1);
    for (auto t : {CryptoAlgs::AES_128_CBC, CryptoAlgs::AES_192_CBC, CryptoAlgs::AES_256_CBC, CryptoAlgs::DES_CBC,
                   CryptoAlgs::DES_EDE3_CBC, CryptoAlgs::BF_CBC})
    {
        SCOPED_TRACE(CryptoAlgs::name(t));
        CipherContext enc, dec;
        enc.init(t, key, CipherContext::ENCRYPT);
        dec.init(t, key, CipherContext::DECRYPT);
        EXPECT_EQ(enc.iv_length(), CryptoAlgs::iv_length(t));
        EXPECT_EQ(enc.block_size(), CryptoAlgs::block_size(t));
        EXPECT_EQ(enc.cipher_mode(), CipherContext::CIPH_CBC_MODE);
        // Long enough for AES; the ciphers with 8-byte blocks have an 8-byte IV. The bytes not
        // listed are zero.
        const unsigned char iv[16] = {9, 8, 7};
        // 33 bytes is no multiple of either block size, so padding fills a partial block: 48 bytes
        // of ciphertext for AES, 40 for the 8-byte ciphers.
        const auto plain = bytes("thirty-three bytes of plain text!");
        unsigned char ct[64], pt[64];
        std::size_t n = 0, m = 0;
        enc.reset(iv);
        ASSERT_TRUE(enc.update(ct, sizeof(ct), plain.data(), plain.size(), n));
        ASSERT_TRUE(enc.final(ct + n, sizeof(ct) - n, n));
        EXPECT_EQ(n % CryptoAlgs::block_size(t), 0u);
        dec.reset(iv);
        ASSERT_TRUE(dec.update(pt, sizeof(pt), ct, n, m));
        ASSERT_TRUE(dec.final(pt + m, sizeof(pt) - m, m));
        EXPECT_EQ(std::vector<unsigned char>(pt, pt + m), plain);
    }
}

// NIST SP 800-38A F.5.5 (CTR-AES256.Encrypt), first block; stream output needs no slack.
TEST(Cipher, AesCtrMatchesSp80038a)
{
    const auto key = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const auto iv = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const auto plain = from_hex("6bc1bee22e409f96e93d7e117393172a");
    CipherContext ctx;
    ctx.init(CryptoAlgs::AES_256_CTR, key.data(), CipherContext::ENCRYPT);
    unsigned char out[16];
    std::size_t n = 0;
    ctx.reset(iv.data());
    // Exactly 16 bytes of room for 16 of input must be enough here. That leaves none for final,
    // which has nothing to add because CTR does not pad.
    ASSERT_TRUE(ctx.update(out, sizeof(out), plain.data(), plain.size(), n));
    ASSERT_TRUE(ctx.final(out + n, sizeof(out) - n, n));
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(to_hex(out, 16), "601ec313775789a5b7a7f504bbf3d228");
}

// One GCM vector, all fields in hex. The ciphertext is as long as the plaintext and the 16-byte
// tag is kept apart from it, matching the separate tag argument of encrypt and decrypt.
struct GcmCase
{
    const char* name;
    CryptoAlgs::Type type;
    const char *key, *iv, *plain, *aad, *cipher, *tag;
};

// From "The Galois/Counter Mode of Operation (GCM)", McGrew and Viega, test cases 2, 3, 4, 14, 16.
const GcmCase gcm_cases[] = {
    {"TC2", CryptoAlgs::AES_128_GCM, "00000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"TC3", CryptoAlgs::AES_128_GCM, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b391aafd255",
     "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
     "3d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"TC4", CryptoAlgs::AES_128_GCM, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
     "3d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"TC14", CryptoAlgs::AES_256_GCM, "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"TC16", CryptoAlgs::AES_256_GCM, "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(CipherAEAD, MatchesTheGcmStandardsTestVectors)
{
    for (const GcmCase& c : gcm_cases)
    {
        SCOPED_TRACE(c.name);
        const auto key = from_hex(c.key), iv = from_hex(c.iv), plain = from_hex(c.plain), aad = from_hex(c.aad);
        CipherContextAEAD enc, dec;
        // Unlike CipherContext, this init is told the key length and can refuse a key that is too
        // short.
        enc.init(c.type, key.data(), unsigned(key.size()), CipherContextAEAD::ENCRYPT);
        dec.init(c.type, key.data(), unsigned(key.size()), CipherContextAEAD::DECRYPT);

        std::vector<unsigned char> buf = plain; // in place, as the data channel does it
        unsigned char tag[16];
        enc.encrypt(buf.data(), buf.data(), buf.size(), iv.data(), tag, aad.data(), aad.size());
        EXPECT_EQ(to_hex(buf), c.cipher);
        EXPECT_EQ(to_hex(tag, 16), c.tag);

        std::vector<unsigned char> out(buf.size());
        // Decrypts into a second buffer, so between them the two calls cover both in-place and
        // separate output. It also leaves the ciphertext intact for the failing call below.
        ASSERT_TRUE(dec.decrypt(buf.data(), out.data(), buf.size(), iv.data(), tag, aad.data(), aad.size()));
        EXPECT_EQ(out, plain);

        // Flips one bit in the last tag byte; a check that compared fewer than 16 bytes would
        // still accept it.
        tag[15] ^= 0x80;
        EXPECT_FALSE(dec.decrypt(buf.data(), out.data(), buf.size(), iv.data(), tag, aad.data(), aad.size()));
    }
}

TEST(CipherAEAD, InitRefusesOtherCiphersAndShortKeys)
{
    const unsigned char key[32] = {};
    CipherContextAEAD ctx;
    struct Case
    {
        CryptoAlgs::Type type;
        unsigned key_len;
        const char* what;
    };
    // ChaCha20-Poly1305 carries the same flags as the GCM rows (54) and still must be refused, so
    // flags alone do not settle the choice. The two key lengths are each one byte short, 31 for 32
    // and 15 for 16.
    const Case cases[] = {
        {CryptoAlgs::CHACHA20_POLY1305, 32, "mbedtls_aead_error: CHACHA20-POLY1305: not usable"},
        {CryptoAlgs::AES_256_CBC, 32, "mbedtls_aead_error: AES-256-CBC: not usable"},
        {CryptoAlgs::AES_256_GCM, 31, "mbedtls_aead_error: insufficient key material"},
        {CryptoAlgs::AES_128_GCM, 15, "mbedtls_aead_error: insufficient key material"},
    };
    for (const Case& c : cases)
    {
        try
        {
            ctx.init(c.type, key, c.key_len, CipherContextAEAD::ENCRYPT);
            ADD_FAILURE() << c.what;
        }
        catch (const CipherContextAEAD::mbedtls_aead_error& e)
        {
            EXPECT_STREQ(e.what(), c.what);
        }
        // Checked after each refusal because the one context is reused: a failed init must leave
        // nothing behind for the next case or for the uninitialized checks below.
        EXPECT_FALSE(ctx.is_initialized());
    }
    EXPECT_THROW(ctx.init(CryptoAlgs::AES_128_GCM, key, 16, -1), CipherContextAEAD::mbedtls_cipher_mode_error);
    unsigned char tag[16];
    // These calls depend on no init having succeeded so far. The pointers are fillers with a
    // length of zero; the state check must throw before they matter.
    EXPECT_THROW(ctx.encrypt(key, tag, 0, key, tag, nullptr, 0), CipherContextAEAD::mbedtls_cipher_uninitialized);
    EXPECT_THROW(ctx.decrypt(key, tag, 0, key, tag, nullptr, 0), CipherContextAEAD::mbedtls_cipher_uninitialized);
    // A 192-bit key works and uses only its first 24 bytes.
    ctx.init(CryptoAlgs::AES_192_GCM, key, 32, CipherContextAEAD::ENCRYPT);
    EXPECT_TRUE(ctx.is_initialized());
}

} // namespace
} // namespace quor
