// The TLS 1.0 PRF (checked against mbedTLS's own) and the key method 2 expansion.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <mbedtls/ssl.h>

#include "core/foundation/buffer.hpp"
#include "core/foundation/buffer_collection.hpp"
#include "core/protocol/tls_prf.hpp"
#include "tests/protocol/wrap_fixtures.hpp"

namespace quor {
namespace {

using Bytes = std::vector<unsigned char>;

// Checks the PRF against mbedTLS, then the records two peers exchange and the key block they
// derive from them. Deterministic random sources make both records predictable, so the expansion
// can be rebuilt by hand from the oracle. A record instance must randomize its own half and read
// the peer's before it can expand keys. The later tests take one of these conditions away at a
// time and expect a refusal.
Bytes counting(std::size_t n, unsigned char start)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(start + i * 7);
    return b;
}

Bytes oracle_prf(const Bytes& secret, const char* label, const Bytes& seed, std::size_t out_len)
{
    Bytes out(out_len);
    // mbedTLS's TLS 1.0 PRF, the one its own TLS 1.0 handshake uses.
    const int ret = mbedtls_ssl_tls_prf(MBEDTLS_SSL_TLS_PRF_TLS1, secret.data(), secret.size(), label, seed.data(),
                                        seed.size(), out.data(), out.size());
    // A failed oracle call marks the test as failed but still returns the zero-filled buffer, so a
    // mismatch reported after it is a consequence.
    EXPECT_EQ(ret, 0);
    return out;
}

TEST(TLSPRF, MatchesMbedTLSForOddAndEvenSecretsAndAnyLength)
{
    struct Case
    {
        std::size_t secret, seed, out;
    };
    // Odd secrets share their middle byte between the two halves; outputs that are not
    // a multiple of either digest size end inside a block.
    const Case cases[] = {{48, 64, 48}, {48, 80, 256}, {47, 13, 100}, {1, 1, 1}, {20, 32, 16}, {129, 200, 333}};
    // A 47-byte secret gives two 24-byte halves that both contain byte 23. An output of 333 bytes
    // is 20 MD5 blocks of 16 plus 13 bytes, and 16 SHA-1 blocks of 20 plus 13, so both digests end
    // mid-block.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.secret << "/" << c.seed << "/" << c.out);
        const Bytes secret = counting(c.secret, 3);
        const Bytes seed = counting(c.seed, 101);
        Bytes out(c.out);
        tls1_prf(secret.data(), secret.size(), "OpenVPN master secret", seed.data(), seed.size(), out.data(),
                 out.size());
        EXPECT_EQ(out, oracle_prf(secret, "OpenVPN master secret", seed, c.out));
    }
}

// Two instances that have completed the exchange and are ready to expand keys. The order in the
// constructor matters: both sides randomize first, because self_write sends what self_randomize
// drew.
struct PrfPair
{
    PrfPair() : client(new CryptoTLSPRFInstance(false)), server(new CryptoTLSPRFInstance(true))
    {
        test::CountingRandom crng(1), srng(200);
        client->self_randomize(crng);
        server->self_randomize(srng);
        exchange(*client, *server);
        exchange(*server, *client);
        // The two IDs differ, so swapping them in the expansion seed would change the key block
        // and be noticed.
        unsigned char cid[8] = {1, 2, 3, 4, 5, 6, 7, 8}, sid[8] = {9, 10, 11, 12, 13, 14, 15, 16};
        client_id = ProtoSessionID(cid);
        server_id = ProtoSessionID(sid);
    }
    static void exchange(TLSPRFInstance& from, TLSPRFInstance& to)
    {
        BufferAllocated wire(200, 0);
        from.self_write(wire);
        to.peer_read(wire);
        // The reader must consume the record completely; leftover bytes would mean the two roles
        // disagree about its layout.
        EXPECT_TRUE(wire.empty());
    }
    TLSPRFInstance::Ptr client, server;
    ProtoSessionID client_id, server_id;
};

TEST(TLSPRF, BothSidesDeriveTheSameKeyBlockAsTheFormulaSays)
{
    PrfPair p;
    VPNStaticKey ckey, skey;
    // Each side passes its own session ID first and the peer's second. The expansion has to put
    // them in client, server order itself, or the two key blocks would differ.
    p.client->generate_key_expansion(ckey, p.client_id, p.server_id);
    p.server->generate_key_expansion(skey, p.server_id, p.client_id);
    ASSERT_EQ(ckey.size(), 256u);
    ASSERT_EQ(skey.size(), 256u);
    EXPECT_EQ(0, std::memcmp(ckey.data(), skey.data(), 256));

    // The client's random source gave pre-master 1..48, random1 49..80, random2 81..112;
    // the server's random1 200..231 and random2 232..263 (wrapping at 256).
    test::CountingRandom crng(1), srng(200);
    Bytes pre(48), c1(32), c2(32), s1(32), s2(32);
    crng.rand_bytes(pre.data(), 48);
    crng.rand_bytes(c1.data(), 32);
    crng.rand_bytes(c2.data(), 32);
    srng.rand_bytes(s1.data(), 32);
    srng.rand_bytes(s2.data(), 32);
    // The master secret's seed is client random1 followed by server random1, 64 bytes in total.
    Bytes seed1 = c1;
    seed1.insert(seed1.end(), s1.begin(), s1.end());
    const Bytes master = oracle_prf(pre, "OpenVPN master secret", seed1, 48);
    // The expansion seed is client random2, server random2, client ID, server ID: 32 + 32 + 8 + 8
    // = 80 bytes. The 48-byte master secret takes the place of the pre-master as the secret.
    Bytes seed2 = c2;
    seed2.insert(seed2.end(), s2.begin(), s2.end());
    seed2.insert(seed2.end(), p.client_id.data(), p.client_id.data() + 8);
    seed2.insert(seed2.end(), p.server_id.data(), p.server_id.data() + 8);
    const Bytes key = oracle_prf(master, "OpenVPN key expansion", seed2, 256);
    EXPECT_EQ(0, std::memcmp(ckey.data(), key.data(), 256));
}

TEST(TLSPRF, WiresOneHundredTwelveBytesFromAClientAndSixtyFourFromAServer)
{
    test::CountingRandom rng;
    for (bool server : {false, true})
    {
        CryptoTLSPRFInstance inst(server);
        inst.self_randomize(rng);
        BufferAllocated wire(200, 0);
        inst.self_write(wire);
        // A client sends a 48-byte pre-master and two 32-byte randoms, 112 in all. A server sends
        // just the two randoms, 64.
        EXPECT_EQ(wire.size(), server ? 64u : 112u);
    }
}

TEST(TLSPRF, PeerReadCompleteNeedsTheWholeRecord)
{
    // A client reads a server's 64 bytes, a server a client's 112.
    for (bool server : {false, true})
    {
        // The size needed is that of the opposite role's record, because an instance reads what
        // its peer wrote.
        const std::size_t need = server ? 112 : 64;
        for (std::size_t have : {need - 1, need, need + 5})
        {
            SCOPED_TRACE(testing::Message() << server << "/" << have);
            BufferComposed bc;
            // The bytes are split over two buffers so that the check has to add up sizes across
            // the collection. For 111 bytes the parts are 55 and 56, neither of which is enough
            // alone.
            bc.put(BufferPtr(new BufferAllocated(have / 2, BufferFlags::SIZE_IS_CAPACITY)));
            bc.put(BufferPtr(new BufferAllocated(have - have / 2, BufferFlags::SIZE_IS_CAPACITY)));
            BufferComposed::Complete cursor = bc.complete();
            CryptoTLSPRFInstance inst(server);
            EXPECT_EQ(inst.peer_read_complete(cursor), have >= need);
        }
    }
}

TEST(TLSPRF, RefusesRecordsOfOneRoleOrUninitialised)
{
    test::CountingRandom rng;
    const ProtoSessionID id;
    VPNStaticKey out;

    TLSPRF a(false), b(false);
    a.randomize(rng);
    b.randomize(rng);
    // Both records are fully randomized, so the refusal comes from their roles: two clients cannot
    // form a pair.
    EXPECT_THROW(TLSPRF::generate_key_expansion(out, a, b, id, id), TLSPRF::tlsprf_client_server_mismatch);

    CryptoTLSPRFInstance inst(false);
    inst.self_randomize(rng);
    try
    {
        inst.generate_key_expansion(out, id, id); // the peer never sent anything
        ADD_FAILURE();
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "tlsprf_uninitialized");
    }

    PrfPair p;
    // Erasing must undo a completed exchange, so an instance that could derive keys a moment ago
    // now refuses.
    p.client->erase();
    EXPECT_THROW(p.client->generate_key_expansion(out, id, id), TLSPRF::tlsprf_uninitialized);
    // The same output key went through the three refused expansions above and must still be unset.
    EXPECT_FALSE(out.defined());
}

TEST(TLSPRF, WeakRandomSourceIsRefused)
{
    test::CountingRandom weak(1, false);
    TLSPRF rec(false);
    try
    {
        rec.randomize(weak);
        ADD_FAILURE();
    }
    catch (const Exception& e)
    {
        EXPECT_STREQ(e.what(), "RandomAPI: CountingRandom algorithm is not crypto-strength");
    }
    // The refusal must come before the record counts as filled, or weak bytes could later go into
    // a key.
    EXPECT_FALSE(rec.initialized());
}

TEST(TLSPRF, ShortPeerRecordRaisesTheBufferErrorAndStaysUninitialised)
{
    CryptoTLSPRFInstance inst(false); // reads a server record: 64 bytes
    // One byte less than the 64 a client expects from a server.
    BufferAllocated wire(63, BufferFlags::SIZE_IS_CAPACITY);
    EXPECT_THROW(inst.peer_read(wire), BufferException);
    VPNStaticKey out;
    test::CountingRandom rng;
    // The instance's own half is filled in, which leaves the failed peer read as the reason for
    // the refusal below.
    inst.self_randomize(rng);
    EXPECT_THROW(inst.generate_key_expansion(out, ProtoSessionID(), ProtoSessionID()), TLSPRF::tlsprf_uninitialized);
}

} // namespace
} // namespace quor
