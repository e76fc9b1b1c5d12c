// CBC+HMAC data channel: wire layout against a packet built independently from the
// layout, round trips, and every way a hostile packet must be dropped.
#include <gtest/gtest.h>

#include <mbedtls/md.h>

#include "tests/protocol/data_channel_test_fixture.hpp"

namespace quor {
namespace {

using test::DataChannelPair;
using test::from_hex;
using test::NOW;

// Runs packets through CBC+HMAC instances, from a client to a server and, in the round trips, back
// again. Encrypt puts the packet id before the payload, pads and encrypts both, then prepends the
// IV and an HMAC over the IV and ciphertext; decrypt undoes this in reverse, so a forgery fails at
// the HMAC before the packet id is consulted. With cipher NONE there is no IV or padding, and with
// digest NONE no HMAC. Dropped packets leave the buffer empty. sign_sha1 builds bodies with a
// valid HMAC to reach the checks behind it.
const std::vector<unsigned char> hello = test::bytes("hello, data channel");

// AES-128-CBC / SHA1, cipher key 00 01 .. 0f, HMAC key 40 41 .. 53, IV 00 01 .. 0f, packet
// id 1, payload "hello, data channel": HMAC-SHA1(IV | CBC(00000001 | payload | 09 x 9)),
// then IV, then the ciphertext. Computed with an independent AES/HMAC implementation.
const char* const CHM_VECTOR = "3fe9a8a6791ed6b5ba6f09e3fe4a254b0cab869b"
                               "000102030405060708090a0b0c0d0e0f"
                               "5ecefcd0041be4b512f46dffb94807d248e7a3dbbfa7362228b4384ed15f7723";

TEST(DataChannelCHM, EncryptMatchesHandBuiltPacket)
{
    // Comparing with a fixed vector works only because the fixture's generator yields the known IV
    // 00 01 .. 0f for the first packet.
    DataChannelPair env(CryptoAlgs::AES_128_CBC, CryptoAlgs::SHA1);
    BufferAllocated buf = env.packet(hello);
    EXPECT_FALSE(env.client->encrypt(buf, NOW, nullptr));
    EXPECT_EQ(test::to_hex(DataChannelPair::contents(buf)), CHM_VECTOR);
}

TEST(DataChannelCHM, DecryptAcceptsHandBuiltPacket)
{
    DataChannelPair env(CryptoAlgs::AES_128_CBC, CryptoAlgs::SHA1);
    BufferAllocated buf = env.packet(from_hex(CHM_VECTOR));
    ASSERT_EQ(env.server->decrypt(buf, NOW, nullptr), Error::SUCCESS);
    EXPECT_EQ(DataChannelPair::contents(buf), hello);
}

TEST(DataChannelCHM, BodySizesFollowTheLayout)
{
    struct Case
    {
        CryptoAlgs::Type cipher, digest;
        std::size_t payload, body;
    };
    // Each body is HMAC + IV + ciphertext, where the ciphertext covers the 4-byte id, the payload
    // and the padding. 100 + 4 = 104 pads to 112 for both 16-byte and 8-byte blocks. 12 + 4 = 16
    // already fills a block, yet CBC padding adds another whole one, giving 32; 11 + 4 = 15 needs
    // a single byte and stays at 16. Without a cipher the id and payload go out unpadded.
    const Case cases[] = {
        {CryptoAlgs::AES_128_CBC, CryptoAlgs::SHA1, 100, 20 + 16 + 112},
        {CryptoAlgs::AES_256_CBC, CryptoAlgs::SHA512, 12, 64 + 16 + 32},
        {CryptoAlgs::BF_CBC, CryptoAlgs::SHA1, 100, 20 + 8 + 112},
        {CryptoAlgs::DES_EDE3_CBC, CryptoAlgs::MD5, 4, 16 + 8 + 16},
        {CryptoAlgs::NONE, CryptoAlgs::SHA256, 100, 32 + 4 + 100},
        {CryptoAlgs::NONE, CryptoAlgs::NONE, 100, 4 + 100},
        {CryptoAlgs::AES_128_CBC, CryptoAlgs::NONE, 11, 16 + 16},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(CryptoAlgs::name(c.cipher)) + "/" + CryptoAlgs::name(c.digest));
        DataChannelPair env(c.cipher, c.digest);
        std::vector<unsigned char> payload(c.payload, 0x5a);
        BufferAllocated buf = env.packet(payload);
        env.client->encrypt(buf, NOW, nullptr);
        EXPECT_EQ(buf.size(), c.body);
        if (c.cipher == CryptoAlgs::NONE)
        {
            // The packet id follows the HMAC in clear.
            const std::size_t h = CryptoAlgs::size(c.digest);
            EXPECT_EQ(test::to_hex(buf.c_data() + h, 4), "00000001");
        }
        ASSERT_EQ(env.server->decrypt(buf, NOW, nullptr), Error::SUCCESS);
        EXPECT_EQ(DataChannelPair::contents(buf), payload);
    }
}

TEST(DataChannelCHM, RoundTripsEveryCipherDigestAndSize)
{
    for (auto cipher : {CryptoAlgs::NONE, CryptoAlgs::AES_128_CBC, CryptoAlgs::AES_192_CBC, CryptoAlgs::AES_256_CBC,
                        CryptoAlgs::DES_CBC, CryptoAlgs::DES_EDE3_CBC, CryptoAlgs::BF_CBC})
        for (auto digest : {CryptoAlgs::NONE, CryptoAlgs::MD5, CryptoAlgs::SHA1, CryptoAlgs::SHA224, CryptoAlgs::SHA256,
                            CryptoAlgs::SHA384, CryptoAlgs::SHA512})
        {
            SCOPED_TRACE(std::string(CryptoAlgs::name(cipher)) + "/" + CryptoAlgs::name(digest));
            DataChannelPair env(cipher, digest);
            // None of these sizes plus the 4-byte id ends on a block boundary; that case is
            // covered by the 12-byte payload in BodySizesFollowTheLayout.
            for (std::size_t n : {1u, 15u, 16u, 17u, 64u, 1400u, 2048u})
            {
                std::vector<unsigned char> payload(n);
                for (std::size_t i = 0; i < n; ++i)
                    payload[i] = static_cast<unsigned char>(i * 31 + n);
                BufferAllocated buf = env.packet(payload);
                env.client->encrypt(buf, NOW, nullptr);
                ASSERT_EQ(env.server->decrypt(buf, NOW, nullptr), Error::SUCCESS) << n;
                EXPECT_EQ(DataChannelPair::contents(buf), payload);
                // And the other way round.
                buf = env.packet(payload);
                // Each direction has its own id sequence and its own window, so the server's
                // packets are not taken for replays of the client's.
                env.server->encrypt(buf, NOW, nullptr);
                ASSERT_EQ(env.client->decrypt(buf, NOW, nullptr), Error::SUCCESS) << n;
            }
            EXPECT_EQ(env.stats->total(), 0u);
        }
}

TEST(DataChannelCHM, AnyTamperedByteIsAnHmacErrorAndLeavesTheWindowAlone)
{
    // With NONE the packet id travels in clear, so the changed bytes strike the id itself and only
    // the HMAC stands between a forged id and the replay window.
    for (auto cipher : {CryptoAlgs::AES_256_CBC, CryptoAlgs::NONE})
    {
        SCOPED_TRACE(CryptoAlgs::name(cipher));
        DataChannelPair env(cipher, CryptoAlgs::SHA256);
        BufferAllocated original = env.packet(hello);
        env.client->encrypt(original, NOW, nullptr);
        const auto wire = DataChannelPair::contents(original);
        for (std::size_t i = 0; i < wire.size(); ++i)
            for (unsigned char bit : {0x01, 0x80})
            {
                auto forged = wire;
                forged[i] ^= bit;
                BufferAllocated buf = env.packet(forged);
                ASSERT_EQ(env.server->decrypt(buf, NOW, nullptr), Error::HMAC_ERROR) << i;
                EXPECT_TRUE(buf.empty());
            }
        // The forgeries never touched the replay window: the genuine packet still passes.
        BufferAllocated buf = env.packet(wire);
        ASSERT_EQ(env.server->decrypt(buf, NOW, nullptr), Error::SUCCESS);
        EXPECT_EQ(DataChannelPair::contents(buf), hello);
        EXPECT_EQ(env.stats->total(), 0u);
    }
}

TEST(DataChannelCHM, ReplayedAndReorderedPacketsFollowTheWindow)
{
    DataChannelPair env(CryptoAlgs::AES_128_CBC, CryptoAlgs::SHA1);
    std::vector<std::vector<unsigned char>> wire;
    for (int i = 0; i < 5; ++i)
    {
        BufferAllocated buf = env.packet(hello);
        env.client->encrypt(buf, NOW, nullptr);
        wire.push_back(DataChannelPair::contents(buf));
    }
    // Sends a fresh copy of packet i, because decrypt alters the buffer it is given. Packet i
    // carries id i + 1, as the ids start at 1.
    auto offer = [&](int i) {
        BufferAllocated buf = env.packet(wire[i]);
        const Error::Type r = env.server->decrypt(buf, NOW, nullptr);
        if (r != Error::SUCCESS)
        {
            EXPECT_TRUE(buf.empty());
        }
        return r;
    };
    EXPECT_EQ(offer(0), Error::SUCCESS);
    EXPECT_EQ(offer(4), Error::SUCCESS); // ids 1 and 5
    EXPECT_EQ(offer(2), Error::SUCCESS); // reordered ids are accepted once
    EXPECT_EQ(offer(1), Error::SUCCESS);
    // By now ids 1, 5, 3 and 2 have been seen, so 3 and then 1 are refused. Id 4 is below the
    // highest id but unseen, and is still accepted afterwards.
    EXPECT_EQ(offer(2), Error::REPLAY_ERROR);
    EXPECT_EQ(offer(0), Error::REPLAY_ERROR);
    EXPECT_EQ(offer(3), Error::SUCCESS);
    EXPECT_EQ(env.stats->count(Error::PKTID_REPLAY), 2u);
}

TEST(DataChannelCHM, TruncatedPacketsAreDroppedWithoutReadingPastThem)
{
    for (auto [cipher, digest] :
         {std::pair{CryptoAlgs::AES_128_CBC, CryptoAlgs::SHA1}, std::pair{CryptoAlgs::NONE, CryptoAlgs::SHA1},
          std::pair{CryptoAlgs::AES_128_CBC, CryptoAlgs::NONE}, std::pair{CryptoAlgs::NONE, CryptoAlgs::NONE}})
    {
        SCOPED_TRACE(std::string(CryptoAlgs::name(cipher)) + "/" + CryptoAlgs::name(digest));
        DataChannelPair env(cipher, digest);
        BufferAllocated full = env.packet(hello);
        env.client->encrypt(full, NOW, nullptr);
        const auto wire = DataChannelPair::contents(full);
        for (std::size_t n = 1; n < wire.size(); ++n)
        {
            // An exact-size allocation, so that any read past the end trips the sanitizer.
            BufferAllocated buf(wire.data(), n, 0);
            const Error::Type r = env.server->decrypt(buf, NOW, nullptr);
            if (cipher == CryptoAlgs::NONE && digest == CryptoAlgs::NONE && n >= 4)
            {
                // Nothing protects a shorter payload; only the id is checked.
                EXPECT_EQ(r, n == 4 ? Error::SUCCESS : Error::REPLAY_ERROR);
                continue;
            }
            // Which error comes back depends on where the cut falls, so only failure is required.
            // With AES and no digest, n = 32 leaves one whole block, which decrypts to the id and
            // "hello, data "; its last byte, the space 0x20, is more than 16 and so cannot be
            // padding.
            EXPECT_NE(r, Error::SUCCESS) << n;
            EXPECT_TRUE(buf.empty());
        }
        const std::size_t mac = CryptoAlgs::size(digest);
        if (mac)
        {
            // One byte less than the HMAC itself, so there is nothing to compare and the result is
            // BUFFER_ERROR, not HMAC_ERROR.
            BufferAllocated buf(wire.data(), mac - 1, 0);
            EXPECT_EQ(env.server->decrypt(buf, NOW, nullptr), Error::BUFFER_ERROR);
        }
    }
}

// Signs an arbitrary body with the client's send HMAC key, as a peer holding the key would.
std::vector<unsigned char> sign_sha1(const std::vector<unsigned char>& body)
{
    // The slice counts up from 0x40, so its first 20 bytes are the 40 .. 53 named for the vector
    // above. It is longer than a SHA1 key, which is why the length 20 is passed explicitly below.
    const StaticKey key = test::key_slice(0x40);
    unsigned char mac[20];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), key.data(), 20, body.data(), body.size(), mac);
    std::vector<unsigned char> out(sizeof(mac) + body.size());
    std::copy(mac, mac + sizeof(mac), out.begin());
    std::copy(body.begin(), body.end(), out.begin() + sizeof(mac));
    return out;
}

TEST(DataChannelCHM, AuthenticBodiesThatDoNotDecryptAreDecryptErrors)
{
    DataChannelPair env(CryptoAlgs::AES_128_CBC, CryptoAlgs::SHA1);
    const std::vector<unsigned char> iv(16, 7);
    struct Case
    {
        const char* name;
        std::size_t ciphertext;
        Error::Type expect;
    };
    // The ciphertext length excludes the 16-byte IV. Length 0 leaves nothing to decrypt, 20 is not
    // a multiple of 16, and 32 is well formed but does not end in valid padding. Key and bytes are
    // fixed, so the last case gives the same result on every run.
    const Case cases[] = {
        {"no ciphertext", 0, Error::DECRYPT_ERROR},
        {"partial block", 20, Error::DECRYPT_ERROR},
        {"bad padding", 32, Error::DECRYPT_ERROR}, // random blocks: padding check fails
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto body = iv;
        body.resize(16 + c.ciphertext, 0xEE);
        BufferAllocated buf = env.packet(sign_sha1(body));
        // The HMAC is correct, so the error has to come from the decryption step.
        EXPECT_EQ(env.server->decrypt(buf, NOW, nullptr), c.expect);
        EXPECT_TRUE(buf.empty());
    }
    // An authentic IV alone, shorter than the cipher's IV: the read stops at the end.
    BufferAllocated buf = env.packet(sign_sha1(std::vector<unsigned char>(10, 1)));
    // The HMAC matches, but only 10 of the 16 IV bytes are there.
    EXPECT_EQ(env.server->decrypt(buf, NOW, nullptr), Error::BUFFER_ERROR);
}

TEST(DataChannelCHM, OversizedPacketIsDroppedAsBufferError)
{
    DataChannelPair env(CryptoAlgs::AES_256_CBC, CryptoAlgs::SHA1);
    // Larger than the frame's decrypt buffer can hold, but correctly signed.
    std::vector<unsigned char> body(16 + 16 * 400, 0x11);
    // Starts with no capacity and grows on write, so the test does not depend on how much
    // env.packet can hold.
    BufferAllocated buf(0, BufferFlags::GROWABLE);
    const auto wire = sign_sha1(body);
    buf.write(wire.data(), wire.size());
    EXPECT_EQ(env.server->decrypt(buf, NOW, nullptr), Error::BUFFER_ERROR);
    EXPECT_TRUE(buf.empty());
}

TEST(DataChannelCHM, EmptyBuffersPassUntouchedAndUseNoPacketId)
{
    DataChannelPair env(CryptoAlgs::AES_128_CBC, CryptoAlgs::SHA1);
    BufferAllocated empty = env.packet({});
    EXPECT_FALSE(env.client->encrypt(empty, NOW, nullptr));
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(env.server->decrypt(empty, NOW, nullptr), Error::SUCCESS);
    // The next real packet still carries id 1: it decrypts against the hand-built vector.
    BufferAllocated buf = env.packet(hello);
    env.client->encrypt(buf, NOW, nullptr);
    EXPECT_EQ(test::to_hex(DataChannelPair::contents(buf)), CHM_VECTOR);
}

TEST(DataChannelCHM, EncryptFailuresDropAndCountInsteadOfThrowing)
{
    DataChannelPair env(CryptoAlgs::AES_128_CBC, CryptoAlgs::SHA1);
    // Encrypt draws a new IV from this generator for each packet, so a failing generator stops it
    // before there is anything to send.
    env.prng->fail = true;
    BufferAllocated buf = env.packet(hello);
    EXPECT_NO_THROW(env.client->encrypt(buf, NOW, nullptr));
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(env.stats->count(Error::ENCAPSULATION_ERROR), 1u);

    // No head room for the packet id.
    env.prng->fail = false;
    // The generator works again, so the second count comes from the missing space alone.
    BufferAllocated tight(hello.data(), hello.size(), 0);
    EXPECT_NO_THROW(env.client->encrypt(tight, NOW, nullptr));
    EXPECT_TRUE(tight.empty());
    EXPECT_EQ(env.stats->count(Error::ENCAPSULATION_ERROR), 2u);

    // The instance is still usable.
    buf = env.packet(hello);
    // A dropped packet must not leave the cipher or HMAC state half used; a full round trip after
    // two failures shows that.
    env.client->encrypt(buf, NOW, nullptr);
    ASSERT_EQ(env.server->decrypt(buf, NOW, nullptr), Error::SUCCESS);
    EXPECT_EQ(DataChannelPair::contents(buf), hello);
}

TEST(DataChannelCHM, KeySlicesMustHoldTheKeys)
{
    DataChannelPair env(CryptoAlgs::AES_256_CBC, CryptoAlgs::SHA512);
    auto inst = env.context->new_obj(1);
    const unsigned char k[31] = {};
    // AES-256 needs 32 bytes and gets 31. Only the first slice is short, so the second cannot be
    // the cause.
    EXPECT_THROW(inst->init_cipher(StaticKey(k, 31), test::key_slice(0)),
                 CipherContext<MbedTLSCryptoAPI>::cipher_init_insufficient_key_material);
    // One byte short of the 64 that SHA512 takes as its key here.
    const unsigned char h[63] = {};
    try
    {
        inst->init_hmac(StaticKey(h, 63), test::key_slice(0));
        ADD_FAILURE();
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "vpn_hmac_context_digest_size");
    }
}

TEST(DataChannelCHM, CipherContextRefusesTheWrongDirectionAndSmallOutput)
{
    using CC = CipherContext<MbedTLSCryptoAPI>;
    CC enc;
    // Works on the cipher context directly, below the instance, where misuse throws instead of
    // dropping a packet.
    enc.init(CryptoAlgs::AES_128_CBC, test::key_slice(0), CC::ENCRYPT);
    unsigned char iv[16] = {}, in[32] = {}, out[64];
    EXPECT_THROW(enc.decrypt(iv, out, sizeof(out), in, sizeof(in)), CC::cipher_mode_error);
    // 32 input bytes pad to 48, so 47 bytes of output space is one too few. The next line passes
    // exactly 48 and succeeds, which also shows that the refused calls left the context usable.
    EXPECT_THROW(enc.encrypt(iv, out, 32 + 15, in, 32), CC::cipher_output_buffer);
    EXPECT_EQ(enc.encrypt(iv, out, 48, in, 32), 48u);
    CC none;
    // A context that was never initialised has no direction, so it reports the same error as one
    // used the wrong way round.
    EXPECT_THROW(none.encrypt(iv, out, sizeof(out), in, 16), CC::cipher_mode_error);
}

} // namespace
} // namespace quor
