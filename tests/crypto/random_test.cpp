// The random-source interface and the CTR-DRBG source.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <mbedtls/entropy.h>

#include "core/crypto/mbedtls_exception.hpp"
#include "core/crypto/mbedtls_random.hpp"
#include "tests/crypto/crypto_test_helpers.hpp"

namespace quor {
namespace {

// Checks the RandomAPI base through a fake source, then MbedTLSRandom with and without a chained
// source, and last the loop that fills a buffer from a platform poll. The fake gives predictable
// bytes and can be told to fail, which makes seeds repeatable and failures easy to provoke.
TEST(RandomAPI, AssertCryptoNamesTheWeakSource)
{
    RandomAPI::Ptr weak(new test::FakeRandom(false, "xorshift"));
    try
    {
        weak->assert_crypto();
        // Reached only when assert_crypto() returns, so a missing exception fails the test.
        ADD_FAILURE();
    }
    catch (const Exception& e)
    {
        EXPECT_STREQ(e.what(), "RandomAPI: xorshift algorithm is not crypto-strength");
    }
    RandomAPI::Ptr strong(new test::FakeRandom(true));
    EXPECT_NO_THROW(strong->assert_crypto());
}

TEST(RandomAPI, NoThrowFormReportsFailureAsFalse)
{
    test::FakeRandom source;
    RandomAPI& api = source;
    unsigned char buf[4];
    // mbedTLS calls it through a C callback, which an exception must never cross.
    static_assert(noexcept(api.rand_bytes_noexcept(buf, sizeof(buf))));
    EXPECT_TRUE(api.rand_bytes_noexcept(buf, sizeof(buf)));
    // From here on the same source fails: one form turns that into false, the other lets the
    // exception out.
    source.fail = true;
    EXPECT_FALSE(api.rand_bytes_noexcept(buf, sizeof(buf)));
    EXPECT_THROW(api.rand_bytes(buf, sizeof(buf)), Exception);
}

TEST(RandomAPI, OneDrawOfTheBitGeneratorIsFourBytes)
{
    test::FakeRandom rng;
    const RandomAPI::result_type v = rng();
    EXPECT_EQ(rng.drawn, 4u);
    RandomAPI::result_type expect;
    const unsigned char b[4] = {0, 1, 2, 3};
    // Copying the bytes gives the expected value in the host's own byte order, for example
    // 0x03020100 on a little-endian machine.
    std::memcpy(&expect, b, 4);
    EXPECT_EQ(v, expect);
    static_assert(RandomAPI::min() == 0 && RandomAPI::max() == 0xFFFFFFFFu);
    std::vector<int> v10{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::shuffle(v10.begin(), v10.end(), rng); // usable with the standard algorithms
    // Sorting undoes whatever order the shuffle chose, so the comparison shows that no element was
    // lost or doubled.
    std::sort(v10.begin(), v10.end());
    EXPECT_EQ(v10, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(MbedTLSRandom, NameShowsTheEntropySource)
{
    MbedTLSRandom::Ptr plain(new MbedTLSRandom(false));
    EXPECT_EQ(plain->name(), "mbedTLS-CTR_DRBG");
    EXPECT_TRUE(plain->is_crypto());
    MbedTLSRandom::Ptr chained(new MbedTLSRandom(true, RandomAPI::Ptr(new test::FakeRandom(true, "X"))));
    EXPECT_EQ(chained->name(), "mbedTLS-CTR_DRBG+X");
}

TEST(MbedTLSRandom, ProducesDistinctOutputOfAnySize)
{
    MbedTLSRandom rng(true);
    // 3000 is 1024 + 1024 + 952, so filling one takes three requests, the last one short. Both
    // vectors start zeroed, which lets the checks below notice bytes that were not written.
    std::vector<unsigned char> a(3000), b(3000); // above the DRBG's per-request limit
    rng.rand_bytes(a.data(), a.size());
    ASSERT_TRUE(rng.rand_bytes_noexcept(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_NE(std::count(a.begin(), a.end(), 0), long(a.size()));
    // The tail beyond the first 1024 bytes is filled too.
    EXPECT_NE(std::vector<unsigned char>(a.begin() + 2048, a.end()), std::vector<unsigned char>(952, 0));
}

TEST(MbedTLSRandom, FailingEntropySourceFailsTheSeed)
{
    auto* source = new test::FakeRandom(true, "dead");
    // Must be set before the constructor runs, because the seed is drawn inside it.
    source->fail = true;
    try
    {
        MbedTLSRandom rng(false, RandomAPI::Ptr(source));
        ADD_FAILURE();
    }
    catch (const MbedTLSException& e)
    {
        EXPECT_EQ(std::string(e.what()).rfind("mbed TLS: mbedtls_ctr_drbg_seed : ", 0), 0u) << e.what();
        EXPECT_FALSE(e.code_defined());
    }
}

TEST(MbedTLSRandom, EntropySourceSeedsDeterministically)
{
    // Two fresh fakes give the same bytes, so equal output shows that nothing else that varies
    // goes into the seed.
    MbedTLSRandom a(false, RandomAPI::Ptr(new test::FakeRandom));
    MbedTLSRandom b(false, RandomAPI::Ptr(new test::FakeRandom));
    std::array<unsigned char, 32> x{}, y{};
    a.rand_bytes(x.data(), x.size());
    b.rand_bytes(y.data(), y.size());
    EXPECT_EQ(x, y);
}

// A scripted platform poll: hands out at most `chunk` bytes per call.
struct ScriptedPoll
{
    // Static, because the poll is handed over as a plain function with no object; each case has to
    // set all three anew.
    static inline std::size_t chunk = 0;
    static inline int calls = 0;
    static inline int fail_at = -1;
    static int poll(void*, unsigned char* out, std::size_t len, std::size_t* olen)
    {
        // The old value of calls is compared, so fail_at counts from zero: with 2, two calls
        // succeed, the third fails and calls ends at 3. A fail_at of -1 matches no call.
        if (calls++ == fail_at)
            return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
        // With 48 bytes wanted and a chunk of 10, four calls give 10 bytes and the fifth the
        // remaining 8.
        const std::size_t n = std::min(len, chunk);
        std::memset(out, 0xA5, n);
        *olen = n;
        return 0;
    }
};

TEST(MbedTLSRandom, PlatformPollShortReadsAreCompletedOrRefused)
{
    unsigned char buf[48];
    struct Case
    {
        std::size_t chunk;
        int fail_at;
        int expect;
        int calls;
    };
    const Case cases[] = {
        {48, -1, 0, 1},                                // one full read
        {10, -1, 0, 5},                                // short reads are continued until full
        {0, -1, MBEDTLS_ERR_ENTROPY_SOURCE_FAILED, 1}, // a read that yields nothing fails
        {10, 2, MBEDTLS_ERR_ENTROPY_SOURCE_FAILED, 3}, // a failing call fails
    };
    for (const Case& c : cases)
    {
        ScriptedPoll::chunk = c.chunk;
        ScriptedPoll::calls = 0;
        ScriptedPoll::fail_at = c.fail_at;
        // Clears the 0xA5 bytes left by the case before, which would otherwise count as filled by
        // this one.
        std::memset(buf, 0, sizeof(buf));
        EXPECT_EQ(detail::fill_from_platform_poll(ScriptedPoll::poll, buf, sizeof(buf)), c.expect);
        EXPECT_EQ(ScriptedPoll::calls, c.calls);
        if (c.expect == 0)
        {
            EXPECT_EQ(std::count(buf, buf + sizeof(buf), 0xA5), long(sizeof(buf)));
        }
    }
}

} // namespace
} // namespace quor
