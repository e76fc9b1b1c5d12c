// AES-GCM data channel: wire layout against a packet built independently from the
// layout, the additional data, and every way a hostile packet must be dropped.
#include <gtest/gtest.h>

#include <set>

#include "tests/protocol/data_channel_test_fixture.hpp"

namespace quor {
namespace {

using test::DataChannelPair;
using test::from_hex;
using test::NOW;

// Drives packets through AES-GCM instances, mostly a client that encrypts and a server that
// decrypts, joined by DataChannelPair. A packet becomes id, tag and ciphertext in place, and the
// same header must be given on both sides because it is authenticated without being sent in the
// buffer. Failures come back as an emptied buffer with an error code or a counter, whereas bad
// keys or packet id settings throw during setup. Client and server keep packet id state between
// calls, so the order of packets inside a test matters.
const std::vector<unsigned char> hello = test::bytes("hello, data channel");

// Data-v2 header: opcode 9 with key id 0, peer id 7.
const unsigned char HEADER_V2[4] = {0x48, 0x00, 0x00, 0x07};

// AES-256-GCM, key 00 01 .. 1f, nonce tail 40 41 .. 47 (first 8 bytes of the HMAC slice),
// packet id 1: IV = 00000001 4041424344454647, additional data = 48000007 00000001,
// payload "hello, data channel". Body = packet id | tag | ciphertext. Computed with an
// independent AES-GCM implementation.
const char* const AEAD_VECTOR = "00000001"
                                "bf428a0603bf9d4cf4d0abce3366bd64"
                                "a3ae17d1049a86ad74ca3557175e694d9d0855";

TEST(DataChannelAEAD, EncryptMatchesHandBuiltPacket)
{
    // The SHA1 argument has no effect on the bytes: the tests that pass NONE as digest produce the
    // same vector.
    DataChannelPair env(CryptoAlgs::AES_256_GCM, CryptoAlgs::SHA1);
    BufferAllocated buf = env.packet(hello);
    EXPECT_FALSE(env.client->encrypt(buf, NOW, HEADER_V2));
    EXPECT_EQ(test::to_hex(DataChannelPair::contents(buf)), AEAD_VECTOR);
}

TEST(DataChannelAEAD, DecryptAcceptsHandBuiltPacketOnlyWithItsHeader)
{
    DataChannelPair env(CryptoAlgs::AES_256_GCM, CryptoAlgs::SHA1);
    // As data v1 the additional data lacks the header: the tag fails.
    BufferAllocated v1 = env.packet(from_hex(AEAD_VECTOR));
    EXPECT_EQ(env.server->decrypt(v1, NOW, nullptr), Error::DECRYPT_ERROR);
    EXPECT_TRUE(v1.empty());
    // Another peer id in the header fails too.
    const unsigned char other[4] = {0x48, 0x00, 0x00, 0x08};
    BufferAllocated wrong = env.packet(from_hex(AEAD_VECTOR));
    EXPECT_EQ(env.server->decrypt(wrong, NOW, other), Error::DECRYPT_ERROR);

    // Both refusals above carried packet id 1 as well. This one passes only because a failed tag
    // check does not mark the id as seen.
    BufferAllocated buf = env.packet(from_hex(AEAD_VECTOR));
    ASSERT_EQ(env.server->decrypt(buf, NOW, HEADER_V2), Error::SUCCESS);
    EXPECT_EQ(DataChannelPair::contents(buf), hello);
    // A failed tag check is reported through the return value alone; decrypt does not add it to
    // the stats.
    EXPECT_EQ(env.stats->total(), 0u);
}

TEST(DataChannelAEAD, RoundTripsEveryGcmCipherBothFramingsAndSizes)
{
    for (auto cipher : {CryptoAlgs::AES_128_GCM, CryptoAlgs::AES_192_GCM, CryptoAlgs::AES_256_GCM})
        for (const unsigned char* header : {static_cast<const unsigned char*>(nullptr), HEADER_V2})
        {
            SCOPED_TRACE(std::string(CryptoAlgs::name(cipher)) + (header ? " v2" : " v1"));
            // A new pair for each cipher and framing starts both packet id sequences afresh;
            // within the size loop the ids simply keep rising.
            DataChannelPair env(cipher, CryptoAlgs::NONE);
            for (std::size_t n : {1u, 15u, 16u, 17u, 100u, 1400u, 2048u})
            {
                std::vector<unsigned char> payload(n);
                for (std::size_t i = 0; i < n; ++i)
                    payload[i] = static_cast<unsigned char>(i * 13 + n);
                BufferAllocated buf = env.packet(payload);
                env.client->encrypt(buf, NOW, header);
                // GCM does not pad, so the growth is fixed at 4 bytes of id and 16 of tag: a
                // 17-byte payload gives 37 bytes.
                EXPECT_EQ(buf.size(), 4 + 16 + n);
                ASSERT_EQ(env.server->decrypt(buf, NOW, header), Error::SUCCESS) << n;
                EXPECT_EQ(DataChannelPair::contents(buf), payload);
            }
        }
}

TEST(DataChannelAEAD, AnyChangedByteIsADecryptErrorAndLeavesTheWindowAlone)
{
    DataChannelPair env(CryptoAlgs::AES_256_GCM, CryptoAlgs::NONE);
    std::vector<unsigned char> payload(100, 0x33);
    BufferAllocated original = env.packet(payload);
    env.client->encrypt(original, NOW, HEADER_V2);
    const auto wire = DataChannelPair::contents(original);
    ASSERT_EQ(wire.size(), 120u);
    // Offsets 0 to 3 hit the packet id, 4 to 19 the tag and 20 to 119 the ciphertext. Changing
    // byte 0 turns id 1 into 0x04000001; if the window moved before the tag was checked, the
    // genuine id 1 would look far too old at the end of the test.
    for (std::size_t i = 0; i < wire.size(); ++i)
    {
        auto forged = wire;
        forged[i] ^= 0x04;
        BufferAllocated buf = env.packet(forged);
        ASSERT_EQ(env.server->decrypt(buf, NOW, HEADER_V2), Error::DECRYPT_ERROR) << i;
        EXPECT_TRUE(buf.empty());
    }
    for (std::size_t i = 0; i < 4; ++i)
    {
        unsigned char header[4];
        std::copy(HEADER_V2, HEADER_V2 + 4, header);
        // The packet itself is intact here. Byte 0 becomes 0x49, which is key id 1, and byte 3
        // makes peer id 6; either way the additional data no longer matches the tag.
        header[i] ^= 0x01;
        BufferAllocated buf = env.packet(wire);
        EXPECT_EQ(env.server->decrypt(buf, NOW, header), Error::DECRYPT_ERROR) << i;
    }
    BufferAllocated buf = env.packet(wire);
    ASSERT_EQ(env.server->decrypt(buf, NOW, HEADER_V2), Error::SUCCESS);
    EXPECT_EQ(DataChannelPair::contents(buf), payload);
    EXPECT_EQ(env.stats->total(), 0u);
}

TEST(DataChannelAEAD, ReplayIsRefusedAndNotDelivered)
{
    DataChannelPair env(CryptoAlgs::AES_128_GCM, CryptoAlgs::NONE);
    BufferAllocated buf = env.packet(hello);
    env.client->encrypt(buf, NOW, HEADER_V2);
    // Copied before decrypt, which replaces the buffer's contents with the plaintext.
    const auto wire = DataChannelPair::contents(buf);
    ASSERT_EQ(env.server->decrypt(buf, NOW, HEADER_V2), Error::SUCCESS);
    BufferAllocated again = env.packet(wire);
    EXPECT_EQ(env.server->decrypt(again, NOW, HEADER_V2), Error::REPLAY_ERROR);
    EXPECT_TRUE(again.empty());
    // The two codes differ: the caller gets REPLAY_ERROR, while the stats record PKTID_REPLAY.
    EXPECT_EQ(env.stats->count(Error::PKTID_REPLAY), 1u);
}

TEST(DataChannelAEAD, PacketsUnderOneKeyNeverShareAnIv)
{
    DataChannelPair env(CryptoAlgs::AES_256_GCM, CryptoAlgs::NONE);
    std::set<std::vector<unsigned char>> ids;
    for (int i = 0; i < 1000; ++i)
    {
        BufferAllocated buf = env.packet(hello);
        env.client->encrypt(buf, NOW, nullptr);
        // The other 8 bytes of the IV are the nonce tail, fixed for the life of the key, so
        // distinct ids are what keeps the IVs distinct. The set drops duplicates, so one repeated
        // id would leave fewer than 1000 entries.
        ids.insert({buf.c_data(), buf.c_data() + 4}); // the explicit part of the IV
    }
    EXPECT_EQ(ids.size(), 1000u);
}

TEST(DataChannelAEAD, TruncatedAndOversizedPacketsAreBufferErrors)
{
    DataChannelPair env(CryptoAlgs::AES_256_GCM, CryptoAlgs::NONE);
    BufferAllocated full = env.packet(hello);
    env.client->encrypt(full, NOW, HEADER_V2);
    const auto wire = DataChannelPair::contents(full);
    // Starts at 1 because an empty buffer counts as success.
    for (std::size_t n = 1; n < wire.size(); ++n)
    {
        BufferAllocated buf(wire.data(), n, 0); // exact size: a read past it trips ASan
        const Error::Type r = env.server->decrypt(buf, NOW, HEADER_V2);
        // Below 4 + 16 = 20 bytes the id and tag do not fit. At exactly 20 the ciphertext is empty
        // but the tag can be read, so the packet gets as far as authentication and fails there.
        EXPECT_EQ(r, n < 20 ? Error::BUFFER_ERROR : Error::DECRYPT_ERROR) << n;
        EXPECT_TRUE(buf.empty());
    }
    std::vector<unsigned char> huge(4 + 16 + 8000, 0x42);
    BufferAllocated buf(huge.data(), huge.size(), 0);
    // These filler bytes carry no valid tag either, so BUFFER_ERROR rather than DECRYPT_ERROR
    // shows that the size is checked before authentication.
    EXPECT_EQ(env.server->decrypt(buf, NOW, HEADER_V2), Error::BUFFER_ERROR);
    EXPECT_TRUE(buf.empty());
}

TEST(DataChannelAEAD, EmptyBuffersPassUntouchedAndUseNoPacketId)
{
    DataChannelPair env(CryptoAlgs::AES_256_GCM, CryptoAlgs::NONE);
    BufferAllocated empty = env.packet({});
    EXPECT_FALSE(env.client->encrypt(empty, NOW, HEADER_V2));
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(env.server->decrypt(empty, NOW, HEADER_V2), Error::SUCCESS);
    // The vector holds id 1, so a match proves that the empty encrypt above did not use it up.
    BufferAllocated buf = env.packet(hello);
    env.client->encrypt(buf, NOW, HEADER_V2);
    EXPECT_EQ(test::to_hex(DataChannelPair::contents(buf)), AEAD_VECTOR);
}

TEST(DataChannelAEAD, EncryptWithoutHeadRoomIsDroppedAndCounted)
{
    DataChannelPair env(CryptoAlgs::AES_256_GCM, CryptoAlgs::NONE);
    // The last argument leaves no room in front of the payload, where encrypt has to put the id
    // and tag.
    BufferAllocated tight(hello.data(), hello.size(), 0);
    EXPECT_NO_THROW(env.client->encrypt(tight, NOW, nullptr));
    EXPECT_TRUE(tight.empty());
    EXPECT_EQ(env.stats->count(Error::ENCAPSULATION_ERROR), 1u);
}

TEST(DataChannelAEAD, KeyingErrorsNameTheirCause)
{
    struct Case
    {
        CryptoAlgs::Type cipher;
        std::size_t cipher_key, hmac_key;
        const char* what;
    };
    // Each short key misses by one byte: AES-256 needs 32 and gets 31, the nonce tail needs 8 and
    // gets 7.
    const Case cases[] = {
        {CryptoAlgs::CHACHA20_POLY1305, 64, 64, "mbedtls_aead_error: CHACHA20-POLY1305: not usable"},
        {CryptoAlgs::AES_256_GCM, 31, 64, "mbedtls_aead_error: insufficient key material"},
        {CryptoAlgs::AES_256_GCM, 64, 7, "aead_error: insufficient key material for nonce tail"},
    };
    for (const Case& c : cases)
    {
        // The pair keys its own instances, so building it with CHACHA20-POLY1305 would throw
        // before the try block. It is built with GCM and only its selector is used for that case.
        DataChannelPair env(c.cipher == CryptoAlgs::CHACHA20_POLY1305 ? CryptoAlgs::AES_256_GCM : c.cipher,
                            CryptoAlgs::NONE);
        auto ctx = env.select->new_obj(c.cipher, CryptoAlgs::NONE, CryptoAlgs::KeyDerivation::PRF);
        auto inst = ctx->new_obj(0);
        EXPECT_EQ(inst->defined(), 7u);
        const std::vector<unsigned char> ck(c.cipher_key, 1), hk(c.hmac_key, 2);
        try
        {
            // The first two cases throw here. Only the short nonce tail gets as far as init_hmac.
            inst->init_cipher(StaticKey(ck.data(), ck.size()), StaticKey(ck.data(), ck.size()));
            inst->init_hmac(StaticKey(hk.data(), hk.size()), StaticKey(hk.data(), hk.size()));
            ADD_FAILURE() << c.what;
        }
        catch (const std::exception& e)
        {
            EXPECT_STREQ(e.what(), c.what);
        }
    }
}

TEST(DataChannelAEAD, LongFormSendIdsAreRefusedAtInit)
{
    DataChannelPair env(CryptoAlgs::AES_256_GCM, CryptoAlgs::NONE);
    auto inst = env.context->new_obj(1);
    try
    {
        // The send form is the first argument. The IV has 4 bytes for the id beside the 8-byte
        // tail, so a longer id would not fit; the receive side is given the short form, so the
        // send side alone causes the error.
        inst->init_pid(PacketID::LONG_FORM, 0, PacketID::SHORT_FORM, "DATA", 1, env.stats);
        ADD_FAILURE();
    }
    catch (const AEAD::aead_error& e)
    {
        EXPECT_STREQ(e.what(), "aead_error: send packet id must use the short form");
    }
}

TEST(DataChannelAEAD, UnkeyedInstanceDropsInsteadOfThrowing)
{
    DataChannelPair env(CryptoAlgs::AES_256_GCM, CryptoAlgs::NONE);
    auto inst = env.context->new_obj(1);
    BufferAllocated buf = env.packet(hello);
    EXPECT_NO_THROW(inst->encrypt(buf, NOW, nullptr));
    EXPECT_TRUE(buf.empty());
    BufferAllocated in = env.packet(from_hex(AEAD_VECTOR));
    // The packet is a genuine one, so the missing key is what makes it fail, and it does so with
    // an ordinary error code.
    EXPECT_EQ(inst->decrypt(in, NOW, HEADER_V2), Error::DECRYPT_ERROR);
    EXPECT_TRUE(in.empty());
}

} // namespace
} // namespace quor
