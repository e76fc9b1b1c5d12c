// Data-channel settings, family selection and the contexts' sizes.
#include <gtest/gtest.h>

#include "tests/protocol/data_channel_test_fixture.hpp"

namespace quor {
namespace {

using test::DataChannelPair;

// Checks how data-channel crypto is configured before any packet flows. CountingFactory counts
// each request and passes it to the selector held in inner, so the settings test can tell a cached
// context from a rebuilt one. The selector test maps cipher and digest pairs to acceptance or to
// an exact error text, and the context tests compare reported overhead and defined bits with
// worked figures. inner has to be assigned before the first new_obj, which dereferences it.
class CountingFactory : public CryptoDCFactory
{
  public:
    CryptoDCContext::Ptr new_obj(CryptoAlgs::Type cipher, CryptoAlgs::Type digest,
                                 CryptoAlgs::KeyDerivation kd) override
    {
        // Counted before forwarding, so a request that inner refuses by throwing still counts.
        ++made;
        return inner->new_obj(cipher, digest, kd);
    }
    CryptoDCFactory::Ptr inner;
    int made = 0;
};

TEST(CryptoDCSettings, ContextIsBuiltOnceAndRebuiltOnlyWhenChanged)
{
    CryptoDCSettings settings;
    EXPECT_THROW(settings.context(), CryptoDCSettings::no_data_channel_factory);
    EXPECT_STREQ(CryptoDCSettings::no_data_channel_factory().what(), "no_data_channel_factory");

    DataChannelPair env(CryptoAlgs::AES_256_GCM, CryptoAlgs::SHA1);
    RCPtr<CountingFactory> factory(new CountingFactory);
    factory->inner = env.select;
    settings.set_factory(factory);
    settings.set_cipher(CryptoAlgs::AES_256_GCM);
    settings.set_digest(CryptoAlgs::SHA1);

    CryptoDCContext* first = &settings.context();
    // A context freed and rebuilt could land at the same address, so the equal pointer is backed
    // up by the factory's count.
    EXPECT_EQ(&settings.context(), first);
    EXPECT_EQ(factory->made, 1);

    settings.set_cipher(CryptoAlgs::AES_256_GCM); // pushed cipher equal to the configured one
    EXPECT_EQ(&settings.context(), first);
    EXPECT_EQ(factory->made, 1);

    // Each real change costs one new_obj by the next context() call: made goes from 1 to 2, 3 and
    // 4 as cipher, digest and key derivation change, while the untouched settings carry over.
    settings.set_cipher(CryptoAlgs::AES_128_CBC);
    EXPECT_EQ(settings.context().crypto_info().cipher, CryptoAlgs::AES_128_CBC);
    EXPECT_EQ(settings.context().crypto_info().digest, CryptoAlgs::SHA1);
    EXPECT_EQ(factory->made, 2);

    settings.set_digest(CryptoAlgs::SHA256);
    EXPECT_EQ(settings.context().crypto_info().digest, CryptoAlgs::SHA256);
    EXPECT_EQ(factory->made, 3);

    settings.set_key_derivation(CryptoAlgs::KeyDerivation::TLS_EKM);
    EXPECT_EQ(settings.context().crypto_info().key_derivation, CryptoAlgs::KeyDerivation::TLS_EKM);
    EXPECT_EQ(factory->made, 4);
}

TEST(CryptoDCSettings, DigestIsNoneForAeadCiphers)
{
    CryptoDCSettings settings;
    settings.set_cipher(CryptoAlgs::AES_256_GCM);
    settings.set_digest(CryptoAlgs::SHA1);
    // The SHA1 set above is hidden, not lost: once the cipher is CBC, digest() returns it without
    // a second set_digest.
    EXPECT_EQ(settings.digest(), CryptoAlgs::NONE);
    settings.set_cipher(CryptoAlgs::AES_256_CBC);
    EXPECT_EQ(settings.digest(), CryptoAlgs::SHA1);
    // set_cipher accepts a value outside the algorithm table; the error surfaces only when
    // digest() has to look the cipher up.
    settings.set_cipher(CryptoAlgs::Type(19));
    EXPECT_THROW(settings.digest(), CryptoAlgs::crypto_alg_index);
}

TEST(CryptoDCSelect, PicksTheFamilyByCipherMode)
{
    DataChannelPair env(CryptoAlgs::NONE, CryptoAlgs::NONE);
    auto& select = *env.select;
    struct Case
    {
        CryptoAlgs::Type cipher, digest;
        const char* what; // null: accepted
    };
    const Case cases[] = {
        {CryptoAlgs::AES_256_CTR, CryptoAlgs::SHA1,
         "crypto_dc_select: AES-256-CTR: only CBC/HMAC and AEAD cipher modes supported"},
        {CryptoAlgs::MD5, CryptoAlgs::SHA1, "crypto_dc_select: MD5: only CBC/HMAC and AEAD cipher modes supported"},
        {CryptoAlgs::AES_128_CBC, CryptoAlgs::MD4, "crypto_alg: MD4: bad digest for data channel use"},
        {CryptoAlgs::AES_128_CBC, CryptoAlgs::AES_128_CBC, "crypto_alg: AES-128-CBC: bad digest for data channel use"},
        {CryptoAlgs::NONE, CryptoAlgs::NONE, nullptr},
        {CryptoAlgs::BF_CBC, CryptoAlgs::SHA1, nullptr},
        {CryptoAlgs::CHACHA20_POLY1305, CryptoAlgs::SHA1, nullptr}, // refused only when keyed
        {CryptoAlgs::AES_128_GCM, CryptoAlgs::MD4, nullptr},        // AEAD ignores the digest
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(CryptoAlgs::name(c.cipher)) + "/" + CryptoAlgs::name(c.digest));
        try
        {
            // A return means the case must have a null what; a throw means it must have a text,
            // and the catch block compares it word for word.
            CryptoDCContext::Ptr ctx = select.new_obj(c.cipher, c.digest, CryptoAlgs::KeyDerivation::PRF);
            EXPECT_EQ(c.what, nullptr);
            EXPECT_EQ(ctx->crypto_info().cipher, c.cipher);
        }
        catch (const std::exception& e)
        {
            ASSERT_NE(c.what, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.what);
        }
    }
    EXPECT_THROW(select.new_obj(CryptoAlgs::Type(19), CryptoAlgs::NONE, CryptoAlgs::KeyDerivation::PRF),
                 CryptoAlgs::crypto_alg_index);
}

TEST(CryptoDCContext, OverheadAndDefinedBitsFollowCipherAndDigest)
{
    struct Case
    {
        CryptoAlgs::Type cipher, digest;
        std::size_t overhead;
        unsigned int defined;
        CryptoAlgs::Type info_digest;
    };
    // Overhead is HMAC plus IV plus the largest padding: AES-256-CBC with SHA1 gives 20 + 16 + 16
    // = 52, BF-CBC 20 + 8 + 8 = 36. GCM adds only its 16-byte tag. The 4-byte packet id is not
    // included, hence 0 for NONE/NONE. In defined, 1 goes with a cipher, 2 with a digest and 4 is
    // set in every row; GCM reports 7 although its digest reads NONE.
    const Case cases[] = {
        {CryptoAlgs::AES_256_CBC, CryptoAlgs::SHA1, 52, 7, CryptoAlgs::SHA1},
        {CryptoAlgs::BF_CBC, CryptoAlgs::SHA1, 36, 7, CryptoAlgs::SHA1},
        {CryptoAlgs::AES_128_CBC, CryptoAlgs::SHA256, 64, 7, CryptoAlgs::SHA256},
        {CryptoAlgs::NONE, CryptoAlgs::SHA256, 32, 6, CryptoAlgs::SHA256},
        {CryptoAlgs::AES_128_CBC, CryptoAlgs::NONE, 32, 5, CryptoAlgs::NONE},
        {CryptoAlgs::NONE, CryptoAlgs::NONE, 0, 4, CryptoAlgs::NONE},
        {CryptoAlgs::AES_256_GCM, CryptoAlgs::SHA1, 16, 7, CryptoAlgs::NONE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(CryptoAlgs::name(c.cipher)) + "/" + CryptoAlgs::name(c.digest));
        DataChannelPair env(c.cipher, c.digest);
        EXPECT_EQ(env.context->encap_overhead(), c.overhead);
        EXPECT_EQ(env.client->defined(), c.defined);
        EXPECT_EQ(env.context->crypto_info().digest, c.info_digest);
        EXPECT_EQ(env.context->crypto_info().key_derivation, CryptoAlgs::KeyDerivation::PRF);
    }
}

TEST(CryptoDCContext, WeakPrngIsRefusedWhenTheCbcInstanceIsMade)
{
    auto frame = frame_init(true, 0, 1250, false);
    SessionStats::Ptr stats(new SessionStats);
    RandomAPI::Ptr weak(new test::FakeRandom(false, "weak"));
    CryptoDCSelect<MbedTLSCryptoAPI> select(frame, stats, weak);
    // Building the context with the weak generator succeeds; the refusal comes from new_obj below,
    // so this call stays outside the try block.
    auto ctx = select.new_obj(CryptoAlgs::AES_128_CBC, CryptoAlgs::SHA1, CryptoAlgs::KeyDerivation::PRF);
    try
    {
        ctx->new_obj(0);
        ADD_FAILURE();
    }
    catch (const Exception& e)
    {
        EXPECT_STREQ(e.what(), "RandomAPI: weak algorithm is not crypto-strength");
    }
}

TEST(CryptoDCInstance, RekeyTypesHaveNames)
{
    EXPECT_STREQ(CryptoDCInstance::rekey_type_string(CryptoDCInstance::REKEY_SWAP), "REKEY_SWAP");
    // A value with no name yields a fixed fallback string instead of null.
    EXPECT_STREQ(CryptoDCInstance::rekey_type_string(CryptoDCInstance::RekeyType(1)), "REKEY_UNKNOWN");
}

} // namespace
} // namespace quor
