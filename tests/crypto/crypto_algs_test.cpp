// The algorithm table, name lookup and data-channel legality.
#include <gtest/gtest.h>

#include "core/crypto/crypto_algs.hpp"

namespace quor {
namespace {

using namespace CryptoAlgs;

// Checks the algorithm table through its accessors, the lookup by name, and the two filters that
// decide what may be used on the data channel. The first test spells out the expected table in
// number order, and two later tests lean on that order when they step through a range of numbers
// or pick one past the end. Failures come as two exception types: crypto_alg for a wrong name or
// use, crypto_alg_index for a number outside the table. The tests share no state, so their order
// does not matter.
TEST(CryptoAlgs, TableRowsMatchTheirNumbersAndSizes)
{
    struct Row
    {
        Type type;
        const char* name;
        std::uint32_t flags;
        std::size_t size, iv, block;
    };
    const Row rows[] = {
        {NONE, "NONE", 29, 0, 0, 0},
        {AES_128_CBC, "AES-128-CBC", 21, 16, 16, 16},
        {AES_192_CBC, "AES-192-CBC", 21, 24, 16, 16},
        {AES_256_CBC, "AES-256-CBC", 21, 32, 16, 16},
        {DES_CBC, "DES-CBC", 21, 8, 8, 8},
        {DES_EDE3_CBC, "DES-EDE3-CBC", 21, 24, 8, 8},
        {BF_CBC, "BF-CBC", 21, 16, 8, 8},
        {AES_256_CTR, "AES-256-CTR", 4, 32, 16, 16},
        {AES_128_GCM, "AES-128-GCM", 54, 16, 12, 16},
        {AES_192_GCM, "AES-192-GCM", 54, 24, 12, 16},
        {AES_256_GCM, "AES-256-GCM", 54, 32, 12, 16},
        {CHACHA20_POLY1305, "CHACHA20-POLY1305", 54, 32, 12, 16},
        {MD4, "MD4", 8, 16, 0, 0},
        {MD5, "MD5", 24, 16, 0, 0},
        {SHA1, "SHA1", 24, 20, 0, 0},
        {SHA224, "SHA224", 24, 28, 0, 0},
        {SHA256, "SHA256", 24, 32, 0, 0},
        {SHA384, "SHA384", 24, 48, 0, 0},
        {SHA512, "SHA512", 24, 64, 0, 0},
    };
    // Asserted before the loop, so an algorithm added to the table without a row here stops the
    // test at once.
    ASSERT_EQ(std::size(rows), std::size_t(SIZE));
    for (std::size_t i = 0; i < std::size(rows); ++i)
    {
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(std::size_t(r.type), i);
        EXPECT_STREQ(name(r.type), r.name);
        EXPECT_EQ(flags(r.type), r.flags);
        EXPECT_EQ(size(r.type), r.size);
        EXPECT_EQ(iv_length(r.type), r.iv);
        EXPECT_EQ(block_size(r.type), r.block);
        // The mode is the low two bits of the flags: 21 & 3 is 1 for the CBC rows, 54 & 3 is 2 for
        // the GCM rows, 4 & 3 is 0 for CTR.
        EXPECT_EQ(mode(r.type), r.flags & 3);
    }
}

TEST(CryptoAlgs, LookupIgnoresCaseAndRejectsUnknownNames)
{
    EXPECT_EQ(lookup("aes-256-gcm"), AES_256_GCM);
    EXPECT_EQ(lookup("Aes-256-Gcm"), AES_256_GCM);
    EXPECT_EQ(lookup("AES-256-GCM"), AES_256_GCM);
    EXPECT_EQ(lookup("none"), NONE);
    EXPECT_EQ(lookup("sha512"), SHA512);
    for (const char* bad : {"AES-256-CFB", "", "AES-256-GCMX", "AES-256-GC", "SHA"})
    {
        try
        {
            lookup(bad);
            ADD_FAILURE() << bad;
        }
        catch (const crypto_alg& e)
        {
            EXPECT_EQ(std::string(e.what()), std::string("crypto_alg: ") + bad + ": not found");
        }
    }
    // The explicit length of 5 keeps the NUL inside the string. A lookup that compared only up to
    // the first NUL would take it for NONE.
    EXPECT_THROW(lookup(std::string("NONE\0", 5)), crypto_alg);
}

TEST(CryptoAlgs, DataChannelLegality)
{
    for (Type t : {NONE, AES_128_CBC, AES_192_CBC, AES_256_CBC, DES_CBC, DES_EDE3_CBC, BF_CBC, AES_128_GCM, AES_192_GCM,
                   AES_256_GCM, CHACHA20_POLY1305})
        EXPECT_EQ(legal_dc_cipher(t), t) << name(t);
    for (Type t : {NONE, MD5, SHA1, SHA224, SHA256, SHA384, SHA512})
        EXPECT_EQ(legal_dc_digest(t), t) << name(t);

    try
    {
        legal_dc_cipher(AES_256_CTR);
        ADD_FAILURE();
    }
    catch (const crypto_alg& e)
    {
        EXPECT_STREQ(e.what(), "crypto_alg: AES-256-CTR: bad cipher for data channel use");
    }
    for (Type t : {MD4, MD5, SHA256})
        EXPECT_THROW(legal_dc_cipher(t), crypto_alg) << name(t);

    try
    {
        legal_dc_digest(MD4);
        ADD_FAILURE();
    }
    catch (const crypto_alg& e)
    {
        EXPECT_STREQ(e.what(), "crypto_alg: MD4: bad digest for data channel use");
    }
    // Runs over numbers 1 to 11. NONE, number 0, stays out because it is legal as a digest.
    for (unsigned t = AES_128_CBC; t <= CHACHA20_POLY1305; ++t)
        EXPECT_THROW(legal_dc_digest(Type(t)), crypto_alg) << name(Type(t));
}

TEST(CryptoAlgs, NumberPastTheTableRaisesIndexError)
{
    // The rows end at number 18, so 19 is the first one past them; it must move up when the table
    // grows.
    const Type bad = Type(19);
    EXPECT_THROW(name(bad), crypto_alg_index);
    EXPECT_THROW(size(bad), crypto_alg_index);
    EXPECT_THROW(mode(bad), crypto_alg_index);
    EXPECT_THROW(legal_dc_cipher(bad), crypto_alg_index);
    EXPECT_THROW(legal_dc_digest(bad), crypto_alg_index);
    EXPECT_STREQ(crypto_alg_index().what(), "crypto_alg_index");
}

} // namespace
} // namespace quor
