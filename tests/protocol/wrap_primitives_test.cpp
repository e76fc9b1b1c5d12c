// The tls-auth HMAC and tls-crypt instances on their own: sizing rules, key checks,
// direction checks and constant-time comparison results.
#include <gtest/gtest.h>

#include <vector>

#include <mbedtls/md.h>

#include "core/protocol/control_hmac.hpp"
#include "core/protocol/tls_crypt.hpp"
#include "tests/protocol/wrap_fixtures.hpp"

namespace quor {
namespace {

// Drives the packet HMAC and the tls-crypt instances directly, without a session around them. A
// factory makes a context for the chosen algorithms, the context makes instances, and an instance
// needs init with its key before it can produce or match a tag. The tests recompute a tag
// independently, flip bytes to see the comparison fail, and try sizes, keys and directions that
// must be refused. Generating reports bad sizes by throwing, while comparing returns false.
ControlHMACInstance::Ptr hmac_instance(CryptoAlgs::Type digest, const StaticKey& key)
{
    CryptoControlHMACFactory factory;
    auto inst = factory.new_obj(digest)->new_obj();
    inst->init(key);
    return inst;
}

TEST(ControlHMAC, CoversTheThreeSpansInTheirWireOrder)
{
    const VPNStaticKey key = test::make_static_key();
    const StaticKey slice = key.slice(VPNStaticKey::SLICE_HMAC);
    auto inst = hmac_instance(CryptoAlgs::SHA256, slice);
    ASSERT_EQ(inst->output_size(), 32u);

    // The layout is 3 bytes of l1, the 32-byte HMAC, 2 bytes of l3 and 5 bytes of rest, 42 in all.
    // The values run from 0xA0 to 0xC9 without repeating, so spans hashed in the wrong order give
    // another tag.
    std::vector<unsigned char> pkt(3 + 32 + 2 + 5);
    for (std::size_t i = 0; i < pkt.size(); ++i)
        pkt[i] = static_cast<unsigned char>(0xA0 + i);
    inst->vpn_hmac_gen(pkt.data(), pkt.size(), 3, 32, 2);

    // HMAC(l3 span || l1 span || rest), keyed with the first 32 bytes of the slice.
    std::vector<unsigned char> input;
    // Bytes 35 and 36 form the l3 span, right behind the tag. They are hashed first although they
    // come later in the packet, and the tag itself is left out of the input.
    input.insert(input.end(), pkt.begin() + 35, pkt.begin() + 37);
    input.insert(input.end(), pkt.begin(), pkt.begin() + 3);
    input.insert(input.end(), pkt.begin() + 37, pkt.end());
    unsigned char want[32];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), slice.data(), 32, input.data(), input.size(), want);
    EXPECT_EQ(0, std::memcmp(pkt.data() + 3, want, 32));
    EXPECT_TRUE(inst->vpn_hmac_cmp(pkt.data(), pkt.size(), 3, 32, 2));

    for (std::size_t i = 0; i < pkt.size(); ++i)
    {
        // The loop also covers the tag's own bytes. The flip is undone after the comparison, so
        // one byte at a time is wrong.
        pkt[i] ^= 0x01;
        EXPECT_FALSE(inst->vpn_hmac_cmp(pkt.data(), pkt.size(), 3, 32, 2)) << "byte " << i;
        pkt[i] ^= 0x01;
    }
}

TEST(ControlHMAC, BadSizingThrowsWhenSendingAndFailsWhenComparing)
{
    auto inst = hmac_instance(CryptoAlgs::SHA1, test::make_static_key().slice(1));
    std::vector<unsigned char> pkt(40);
    struct Case
    {
        std::size_t size, l1, l2, l3;
    };
    // The valid sum is 9 + 20 + 8 = 37. With l1 at SIZE_MAX the sum wraps to 27, and with l3 at
    // SIZE_MAX - 20 it wraps to 8; both would look smaller than the 40-byte packet if the sum were
    // compared directly.
    const Case bad[] = {
        {36, 9, 20, 8},        // one byte short
        {40, 9, 32, 8},        // l2 is not the HMAC size
        {40, SIZE_MAX, 20, 8}, // sums that wrap must not pass
        {40, 9, 20, SIZE_MAX - 20},
    };
    for (const auto& c : bad)
    {
        EXPECT_THROW(inst->vpn_hmac_gen(pkt.data(), c.size, c.l1, c.l2, c.l3),
                     ControlHMAC::vpn_hmac_context_bad_sizing);
        EXPECT_FALSE(inst->vpn_hmac_cmp(pkt.data(), c.size, c.l1, c.l2, c.l3));
    }
    // Exactly 37 bytes is the lower limit: the rest span is empty, and that is allowed.
    EXPECT_NO_THROW(inst->vpn_hmac_gen(pkt.data(), 37, 9, 20, 8));
    EXPECT_TRUE(inst->vpn_hmac_cmp(pkt.data(), 37, 9, 20, 8));
}

TEST(ControlHMAC, RefusesShortKeysAndDigestsNotForTheDataChannel)
{
    CryptoControlHMACFactory factory;
    auto inst = factory.new_obj(CryptoAlgs::SHA512)->new_obj();
    const auto k = test::pattern_key();
    // SHA512 needs 64 key bytes, the size of its digest, so 63 is one short.
    EXPECT_THROW(inst->init(StaticKey(k.data(), 63)), ControlHMAC::vpn_hmac_context_digest_size);
    try
    {
        // An unsuitable digest is refused by the factory, before an instance or a key exists.
        factory.new_obj(CryptoAlgs::MD4);
        ADD_FAILURE();
    }
    catch (const Exception& e)
    {
        EXPECT_STREQ(e.what(), "crypto_alg: MD4: bad digest for data channel use");
    }
    EXPECT_EQ(factory.new_obj(CryptoAlgs::SHA1)->size(), 20u);
}

TEST(ControlHMAC, UnknownDigestIsRefusedWhenTheInstanceIsMadeNotWhenAPacketArrives)
{
    // Before, the size lookup ran inside the noexcept comparison and ended the process.
    const auto beyond_table = static_cast<CryptoAlgs::Type>(CryptoAlgs::SIZE);
    EXPECT_THROW(CryptoControlHMACInstance inst(beyond_table), CryptoAlgs::crypto_alg_index);
    CryptoControlHMACInstance sha1(CryptoAlgs::SHA1);
    EXPECT_EQ(sha1.output_size(), 20u);
    // 9 + 20 + 8 fills the 37 bytes exactly, so the sizes are right and the missing key is what
    // makes the comparison fail.
    std::vector<unsigned char> pkt(37);
    // Not keyed yet: the comparison fails, it does not throw.
    EXPECT_FALSE(sha1.vpn_hmac_cmp(pkt.data(), pkt.size(), 9, 20, 8));
}

TEST(TLSCryptInstance, RoundTripsAndRefusesTheWrongDirection)
{
    CryptoTLSCryptFactory factory;
    auto ctx = factory.new_obj(CryptoAlgs::SHA256, CryptoAlgs::AES_256_CTR);
    EXPECT_EQ(ctx->digest_size(), 32u);
    EXPECT_EQ(ctx->cipher_key_size(), 32u);
    const VPNStaticKey key = test::make_static_key();
    auto send = ctx->new_obj_send();
    auto recv = ctx->new_obj_recv();
    // The first argument is the HMAC key and the second the cipher key. Both instances get the
    // same pair, as they stand for the two ends of one direction.
    send->init(key.slice(1), key.slice(0));
    recv->init(key.slice(1), key.slice(0));

    const unsigned char iv[16] = {1, 2, 3};
    const unsigned char plain[5] = {'h', 'e', 'l', 'l', 'o'};
    unsigned char ct[5], back[5];
    // CTR mode adds no padding, so five bytes in give five bytes out. The return value is the
    // number of bytes written, and 0 means failure.
    ASSERT_EQ(send->encrypt(iv, ct, sizeof(ct), plain, sizeof(plain)), 5u);
    ASSERT_EQ(recv->decrypt(iv, back, sizeof(back), ct, sizeof(ct)), 5u);
    EXPECT_EQ(0, std::memcmp(back, plain, 5));
    // Too little room is a failure, not an overrun.
    EXPECT_EQ(send->encrypt(iv, ct, 4, plain, sizeof(plain)), 0u);

    EXPECT_THROW(recv->encrypt(iv, ct, sizeof(ct), plain, sizeof(plain)), TLSCrypt::vpn_tls_crypt_wrong_mode);
    EXPECT_THROW(send->decrypt(iv, back, sizeof(back), ct, sizeof(ct)), TLSCrypt::vpn_tls_crypt_wrong_mode);

    const auto k = test::pattern_key();
    // The HMAC key is one byte short of the 32-byte digest while the cipher key is fine, so the
    // digest size error is expected.
    EXPECT_THROW(send->init(StaticKey(k.data(), 31), key.slice(0)), TLSCrypt::vpn_tls_crypt_context_digest_size);
}

TEST(TLSCryptInstance, TagComparisonCatchesEveryBitOfHeaderTagAndPayload)
{
    CryptoTLSCryptFactory factory;
    auto ctx = factory.new_obj(CryptoAlgs::SHA256, CryptoAlgs::AES_256_CTR);
    const VPNStaticKey key = test::make_static_key();
    auto send = ctx->new_obj_send();
    send->init(key.slice(1), key.slice(0));

    // A 17-byte header followed by room for the 32-byte tag, which hmac_gen writes at offset 17.
    std::vector<unsigned char> head(17 + 32, 0x11);
    std::vector<unsigned char> payload(10, 0x22);
    send->hmac_gen(head.data(), 17, payload.data(), payload.size());
    ASSERT_TRUE(send->hmac_cmp(head.data(), 17, payload.data(), payload.size()));
    // Flips one bit in each of the 49 bytes, so both the header and the stored tag are covered,
    // and restores it before the next round.
    for (std::size_t i = 0; i < head.size(); ++i)
    {
        head[i] ^= 0x80;
        EXPECT_FALSE(send->hmac_cmp(head.data(), 17, payload.data(), payload.size())) << i;
        head[i] ^= 0x80;
    }
    // The header and tag are intact again here, so this failure shows that the payload is part of
    // the tag's input.
    payload.back() ^= 1;
    EXPECT_FALSE(send->hmac_cmp(head.data(), 17, payload.data(), payload.size()));
}

} // namespace
} // namespace quor
