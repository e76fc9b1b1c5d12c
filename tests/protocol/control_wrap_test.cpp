// Control-channel outer headers: each wrapping mode checked against a packet built by
// hand from the wire layout, both ends of a link talking to each other, and every kind
// of bad packet ending in its counter with the buffer emptied.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include "core/foundation/frame.hpp"
#include "core/protocol/control_wrap.hpp"
#include "tests/protocol/wrap_fixtures.hpp"

namespace quor {
namespace {

using Bytes = std::vector<unsigned char>;
using test::CountingStats;

// The opcode sits above the three key id bits of the first byte, so CONTROL with key id 0 is 4 <<
// 3 = 0x20.
constexpr unsigned char OP_CONTROL = 4 << 3; // CONTROL, key id 0
constexpr unsigned char OP_ACK = 5 << 3;
constexpr unsigned char OP_RESET_V3 = 10 << 3;
// Wrapped headers carry the time next to the packet id. A fixed value lets the tests write the
// expected bytes down and keeps them independent of the clock.
constexpr long NOW = 0x5F5E1000;

Bytes bytes(const Buffer& b)
{
    return Bytes(b.c_data(), b.c_data() + b.size());
}
// The length comes from strlen, so the terminating zero is not part of the result and text with an
// embedded zero would be cut there.
Bytes bytes(const char* s)
{
    return Bytes(s, s + std::strlen(s));
}
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Most significant byte first, as the header fields travel: be32(0x01020304) gives {1, 2, 3, 4}.
Bytes be32(std::uint32_t v)
{
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}
// Calls mbedTLS directly, so the expected tags do not depend on the code under test. The output
// takes its length from the digest: 20 bytes for SHA1, 32 for SHA256. The key length is passed
// separately, because just the front part of a 64-byte key slice is used.
Bytes hmac(mbedtls_md_type_t type, const unsigned char* key, std::size_t key_len, const Bytes& in)
{
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(type);
    Bytes out(mbedtls_md_get_size(info));
    mbedtls_md_hmac(info, key, key_len, in.data(), in.size(), out.data());
    return out;
}
Bytes aes256_ctr(const unsigned char* key, const unsigned char* iv, const Bytes& in)
{
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    // CTR mode runs the block cipher forwards for both encryption and decryption, so the
    // encryption key schedule is the right one in either direction. 256 is in bits: 32 bytes are
    // read from `key`.
    mbedtls_aes_setkey_enc(&aes, key, 256);
    unsigned char nonce[16], stream[16];
    // mbedtls_aes_crypt_ctr advances the counter block in place, so it works on a copy and the
    // caller's tag, which serves as IV, stays intact. An offset of 0 starts at the beginning of a
    // keystream block.
    std::memcpy(nonce, iv, 16);
    std::size_t off = 0;
    Bytes out(in.size());
    mbedtls_aes_crypt_ctr(&aes, in.size(), &off, nonce, stream, in.data(), out.data());
    mbedtls_aes_free(&aes);
    return out;
}

// Eight consecutive values from `first`: sid(0x10) is 0x10 to 0x17. The ids used here start at
// 0x10, 0x40 and 0x80, so no two of them share a byte.
ProtoSessionID sid(unsigned char first)
{
    unsigned char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<unsigned char>(first + i);
    return ProtoSessionID(b);
}

// Rest of a control packet as the reliable layer builds it: empty ack block, message id, payload.
Bytes control_rest(const char* payload)
{
    return cat({{0}, be32(0), bytes(payload)});
}

// The buffer comes from the frame's reset-send context, so gen_head can put its header in front of
// the content. Content must fit that context; larger packets are set up differently by the tests
// that need them.
BufferPtr packet_buffer(const Frame::Ptr& frame, const Bytes& content)
{
    BufferPtr buf((*frame)[Frame::CTX_RESET_SEND].alloc());
    buf->write(content.data(), content.size());
    return buf;
}

// Client and server of a test share the fixture's stats, so a total of 0 covers both ends. The
// config decides the wrapping mode, make() sets up the keys and wrap() sends through gen_head.
class ControlWrapTest : public testing::Test
{
  protected:
    ControlWrap::Config config(ControlWrap::Mode mode, bool server, int key_direction = -1,
                               CryptoAlgs::Type digest = CryptoAlgs::SHA1)
    {
        ControlWrap::Config c;
        c.frame = frame;
        c.stats = stats;
        c.server = server;
        c.key_direction = key_direction;
        // Plain mode returns before a key or crypto context is set, as ControlWrap derives its
        // mode from these settings.
        if (mode == ControlWrap::PLAIN)
            return c;
        c.tls_key = test::make_static_key();
        // `digest` has an effect in tls-auth alone. Both tls-crypt modes are fixed to SHA256 and
        // AES-256-CTR whatever the caller passes.
        if (mode == ControlWrap::TLS_AUTH)
            c.tls_auth_context = CryptoControlHMACFactory().new_obj(digest);
        else
            c.tls_crypt_context = CryptoTLSCryptFactory().new_obj(CryptoAlgs::SHA256, CryptoAlgs::AES_256_CTR);
        c.tls_crypt_v2 = mode == ControlWrap::TLS_CRYPT_V2;
        // The wrapped key belongs to the client, which appends it to its first reset. Its 300
        // equal bytes are easy to recognise at the end of a packet.
        if (c.tls_crypt_v2 && !server)
        {
            const Bytes wkc(300, 0xC7);
            c.wkc.init(wkc.data(), wkc.size(), BufferFlags::WIPE_ON_FREE);
        }
        return c;
    }

    ControlWrap make(const ControlWrap::Config& c)
    {
        ControlWrap w(c);
        // Keys are set up by reset(), not by the constructor. Without this call the wrapped modes
        // refuse to receive and throw when sending.
        w.reset();
        return w;
    }

    BufferPtr wrap(ControlWrap& w, unsigned char op, const Bytes& rest, const ProtoSessionID& id)
    {
        // `rest` is written first and gen_head then works on the buffer in place, adding the outer
        // header and, in the tls-crypt modes, encrypting what was there.
        BufferPtr buf = packet_buffer(frame, rest);
        w.gen_head(op, id, *buf, NOW);
        return buf;
    }

    Frame::Ptr frame = frame_init(true, 0, 1250, false);
    CountingStats::Ptr stats{new CountingStats()};
    ProtoSessionID client_id = sid(0x10);
    ProtoSessionID server_id = sid(0x80);
};

TEST_F(ControlWrapTest, ModeAndTagSizeFollowTheSettings)
{
    struct Case
    {
        ControlWrap::Mode mode;
        CryptoAlgs::Type digest;
        std::size_t tag;
    };
    const Case cases[] = {{ControlWrap::PLAIN, CryptoAlgs::SHA1, 0},
                          {ControlWrap::TLS_AUTH, CryptoAlgs::SHA1, 20},
                          {ControlWrap::TLS_AUTH, CryptoAlgs::SHA256, 32},
                          {ControlWrap::TLS_CRYPT, CryptoAlgs::SHA1, 32},
                          {ControlWrap::TLS_CRYPT_V2, CryptoAlgs::SHA1, 32}};
    for (const auto& c : cases)
    {
        // There is no reset() here: mode and tag size are known from construction. The tls-crypt
        // rows pass SHA1 and still expect 32, which shows that the digest setting does not reach
        // them.
        ControlWrap w(config(c.mode, false, -1, c.digest));
        EXPECT_EQ(w.wrap_mode(), c.mode);
        EXPECT_EQ(w.wrap_tag_size(), c.tag);
    }
    // A wrapping context without a key leaves the channel plain.
    auto c = config(ControlWrap::TLS_CRYPT, false);
    c.tls_key.erase();
    EXPECT_EQ(ControlWrap(c).wrap_mode(), ControlWrap::PLAIN);
}

TEST_F(ControlWrapTest, PlainHeaderIsOpcodeThenSessionId)
{
    ControlWrap client = make(config(ControlWrap::PLAIN, false));
    ControlWrap server = make(config(ControlWrap::PLAIN, true));
    const Bytes rest = control_rest("abc");
    BufferPtr pkt = wrap(client, OP_CONTROL, rest, client_id);
    EXPECT_EQ(bytes(*pkt), cat({{OP_CONTROL}, Bytes(client_id.data(), client_id.data() + 8), rest}));

    ControlWrap::Header h;
    Error::Type err;
    ASSERT_TRUE(server.decapsulate(*pkt, h, err));
    EXPECT_EQ(h.op, OP_CONTROL);
    EXPECT_TRUE(h.peer_session_id.match(client_id));
    // The plain header has no packet id field, so the id is reported as 0 and there is nothing for
    // a replay window to check.
    EXPECT_EQ(h.pid.id, 0u);
    EXPECT_EQ(bytes(*pkt), rest);

    // Opcode and session id need 1 + 8 = 9 bytes; 8 is the longest packet that is still too short.
    BufferPtr short_pkt = packet_buffer(frame, Bytes(8, 0));
    EXPECT_FALSE(server.decapsulate(*short_pkt, h, err));
    EXPECT_EQ(err, Error::BUFFER_ERROR);
    EXPECT_EQ(stats->count(Error::BUFFER_ERROR), 1u);
    EXPECT_TRUE(short_pkt->empty());
}

TEST_F(ControlWrapTest, TlsAuthPacketMatchesTheHandBuiltLayout)
{
    for (auto digest : {CryptoAlgs::SHA1, CryptoAlgs::SHA256})
    {
        SCOPED_TRACE(CryptoAlgs::name(digest));
        const std::size_t tag = CryptoAlgs::size(digest);
        // Key direction 1 signs with slice 3, the one a direction-0 peer verifies with.
        ControlWrap client = make(config(ControlWrap::TLS_AUTH, false, 1, digest));
        const Bytes rest = control_rest("hello");
        BufferPtr pkt = wrap(client, OP_CONTROL, rest, client_id);

        const Bytes op_sid = cat({{OP_CONTROL}, Bytes(client_id.data(), client_id.data() + 8)});
        const Bytes pid = cat({be32(1), be32(NOW)});
        const VPNStaticKey key = test::make_static_key();
        // The HMAC input is ordered differently from the wire. The packet id comes first, then
        // opcode and session id, then the rest, while on the wire the MAC and packet id follow the
        // session id. The key is slice 3, at byte 192, cut to the digest's length.
        const Bytes mac = hmac(digest == CryptoAlgs::SHA1 ? MBEDTLS_MD_SHA1 : MBEDTLS_MD_SHA256, key.data() + 3 * 64,
                               tag, cat({pid, op_sid, rest}));
        EXPECT_EQ(bytes(*pkt), cat({op_sid, mac, pid, rest}));
        // With SHA1 the overhead is 1 + 8 + 20 + 4 + 4 = 37 bytes, with SHA256 it is 49.
        EXPECT_EQ(pkt->size() - rest.size(), 1 + 8 + tag + 4 + 4);

        // The second packet takes the next id in the same series.
        BufferPtr second = wrap(client, OP_ACK, Bytes{0}, client_id);
        // Skipping the 9 bytes of opcode and session id and then the tag lands on the packet id.
        // An ACK draws from the same counter as a CONTROL packet, so its id is 2.
        EXPECT_EQ(Bytes(second->c_data() + 9 + tag, second->c_data() + 9 + tag + 8), cat({be32(2), be32(NOW)}));
    }
}

TEST_F(ControlWrapTest, TlsAuthKeyDirectionsInteroperateOnlyWhenOpposite)
{
    struct Case
    {
        int client_dir, server_dir;
        bool works[2]; // client to server, server to client
    };
    // Direction 0 signs with slice 1 and verifies with slice 3, direction 1 the reverse,
    // no direction uses slice 1 both ways.
    const Case cases[] = {{1, 0, {true, true}},   {0, 1, {true, true}},   {-1, -1, {true, true}},
                          {0, 0, {false, false}}, {1, 1, {false, false}}, {-1, 0, {false, true}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.client_dir << "/" << c.server_dir);
        ControlWrap client = make(config(ControlWrap::TLS_AUTH, false, c.client_dir));
        ControlWrap server = make(config(ControlWrap::TLS_AUTH, true, c.server_dir));
        for (int dir = 0; dir < 2; ++dir)
        {
            ControlWrap& from = dir ? server : client;
            ControlWrap& to = dir ? client : server;
            BufferPtr pkt = wrap(from, OP_CONTROL, control_rest("x"), dir ? server_id : client_id);
            ControlWrap::Header h;
            Error::Type err;
            EXPECT_EQ(to.decapsulate(*pkt, h, err), c.works[dir]);
            // A mismatch of key directions looks like a forged packet: it ends in HMAC_ERROR, with
            // no separate error for a wrong setting.
            EXPECT_EQ(err, c.works[dir] ? Error::SUCCESS : Error::HMAC_ERROR);
            if (c.works[dir])
            {
                EXPECT_EQ(h.pid.id, 1u);
                EXPECT_EQ(h.pid.time, NOW);
                EXPECT_EQ(bytes(*pkt), control_rest("x"));
            }
        }
    }
}

TEST_F(ControlWrapTest, TlsAuthBadPacketsAreCountedAndDropped)
{
    ControlWrap client = make(config(ControlWrap::TLS_AUTH, false, 1));
    ControlWrap server = make(config(ControlWrap::TLS_AUTH, true, 0));
    const Bytes good = bytes(*wrap(client, OP_CONTROL, control_rest("payload"), client_id));

    // Every flipped bit fails the HMAC.
    for (std::size_t i = 0; i < good.size(); ++i)
    {
        Bytes bad = good;
        // One bit is flipped per position, so header, MAC, packet id and payload are all covered.
        // A changed opcode or session id is also reported as HMAC_ERROR rather than as a malformed
        // packet.
        bad[i] ^= 0x04;
        BufferPtr pkt = packet_buffer(frame, bad);
        ControlWrap::Header h;
        Error::Type err;
        EXPECT_FALSE(server.decapsulate(*pkt, h, err)) << i;
        EXPECT_EQ(err, Error::HMAC_ERROR);
        EXPECT_TRUE(pkt->empty());
    }
    EXPECT_EQ(stats->count(Error::HMAC_ERROR), good.size());

    // Truncation: too short for session id or HMAC field is malformed; too short for the
    // packet id fails the HMAC.
    struct Cut
    {
        std::size_t size;
        Error::Type error;
    };
    // Session id and SHA1 field end at 1 + 8 + 20 = 29, so 28 bytes is malformed. From 29 to 36
    // the packet id is incomplete. At 37 the header is whole, yet the MAC still fails because it
    // also covered the rest that was cut off.
    const Cut cuts[] = {{0, Error::BUFFER_ERROR}, {1, Error::BUFFER_ERROR}, {28, Error::BUFFER_ERROR},
                        {29, Error::HMAC_ERROR},  {36, Error::HMAC_ERROR},  {37, Error::HMAC_ERROR}};
    for (const auto& c : cuts)
    {
        BufferPtr pkt = packet_buffer(frame, Bytes(good.begin(), good.begin() + c.size));
        ControlWrap::Header h;
        Error::Type err;
        EXPECT_FALSE(server.decapsulate(*pkt, h, err)) << c.size;
        EXPECT_EQ(err, c.error) << c.size;
    }
}

TEST_F(ControlWrapTest, TlsAuthReplayIsRefusedByTheWindowItFeeds)
{
    ControlWrap client = make(config(ControlWrap::TLS_AUTH, false, 1));
    ControlWrap server = make(config(ControlWrap::TLS_AUTH, true, 0));
    const Bytes wire = bytes(*wrap(client, OP_CONTROL, control_rest("once"), client_id));
    // decapsulate() accepts the same bytes twice, as it authenticates but does not record the
    // packet id. The refusal comes from test_add() on pid_recv(), so a receiver must make that
    // call to be protected from replays.
    for (int round = 0; round < 2; ++round)
    {
        BufferPtr pkt = packet_buffer(frame, wire);
        ControlWrap::Header h;
        Error::Type err;
        ASSERT_TRUE(server.decapsulate(*pkt, h, err));
        EXPECT_EQ(server.pid_recv().test_add(h.pid, NOW, true), round == 0);
    }
    EXPECT_EQ(stats->count(Error::PKTID_REPLAY), 1u);
}

TEST_F(ControlWrapTest, TlsCryptPacketMatchesTheHandBuiltLayout)
{
    ControlWrap client = make(config(ControlWrap::TLS_CRYPT, false));
    const Bytes rest = control_rest("client hello bytes");
    BufferPtr pkt = wrap(client, OP_CONTROL, rest, client_id);

    // A client sends with HMAC slice 3 and cipher slice 2, each cut to 32 bytes.
    const VPNStaticKey key = test::make_static_key();
    const Bytes header = cat({{OP_CONTROL}, Bytes(client_id.data(), client_id.data() + 8), be32(1), be32(NOW)});
    // The tag is computed over the header and the unencrypted rest, and its first 16 bytes then
    // serve as the IV for encrypting that rest. So the tag has to exist before the ciphertext, and
    // a receiver can check it only after decrypting.
    const Bytes tag = hmac(MBEDTLS_MD_SHA256, key.data() + 3 * 64, 32, cat({header, rest}));
    // Slice 2 starts at byte 128 and slice 3 at byte 192 of the static key. The header stays
    // readable on the wire; just the rest is encrypted.
    const Bytes ct = aes256_ctr(key.data() + 2 * 64, tag.data(), rest);
    EXPECT_EQ(bytes(*pkt), cat({header, tag, ct}));

    ControlWrap server = make(config(ControlWrap::TLS_CRYPT, true));
    ControlWrap::Header h;
    Error::Type err;
    ASSERT_TRUE(server.decapsulate(*pkt, h, err));
    EXPECT_EQ(h.op, OP_CONTROL);
    EXPECT_TRUE(h.peer_session_id.match(client_id));
    EXPECT_EQ(h.pid.id, 1u);
    EXPECT_EQ(h.pid.time, NOW);
    EXPECT_EQ(bytes(*pkt), rest);

    // And the other way: the server's packets open at the client.
    BufferPtr back = wrap(server, OP_CONTROL, control_rest("server hello"), server_id);
    ASSERT_TRUE(client.decapsulate(*back, h, err));
    EXPECT_EQ(bytes(*back), control_rest("server hello"));
    EXPECT_EQ(stats->total(), 0u);
}

TEST_F(ControlWrapTest, TlsCryptBadPacketsAreCountedAndDropped)
{
    ControlWrap client = make(config(ControlWrap::TLS_CRYPT, false));
    ControlWrap server = make(config(ControlWrap::TLS_CRYPT, true));
    const Bytes good = bytes(*wrap(client, OP_CONTROL, control_rest("payload"), client_id));
    // Header and tag take 17 + 32 = 49 bytes. The packet must be longer than that for the cuts at
    // 48 and 49 below to remove something.
    ASSERT_GT(good.size(), 49u);

    struct Case
    {
        const char* what;
        Bytes wire;
        // A packet shorter than header plus tag is dropped in silence, so err stays SUCCESS
        // although decapsulate() returns false. Callers have to go by the return value, not by err
        // alone.
        Error::Type counted; // SUCCESS: dropped without a count
    };
    auto flipped = [&](std::size_t i) {
        Bytes b = good;
        b[i] ^= 0x20;
        return b;
    };
    Bytes longer = good;
    longer.push_back(0);
    // The tag starts at byte 17. A flip there changes the IV, so the decrypted text is wrong too,
    // while a flip at 17 + 20 is past the 16 IV bytes and spoils just the comparison. Both end as
    // HMAC_ERROR. DECRYPT_ERROR is kept for packets with no ciphertext or with more than the work
    // buffer holds.
    const Case cases[] = {
        {"48 bytes", Bytes(good.begin(), good.begin() + 48), Error::SUCCESS},
        {"empty", Bytes(), Error::SUCCESS},
        {"header and tag only", Bytes(good.begin(), good.begin() + 49), Error::DECRYPT_ERROR},
        {"opcode", flipped(0), Error::HMAC_ERROR},
        {"session id", flipped(5), Error::HMAC_ERROR},
        {"packet id", flipped(12), Error::HMAC_ERROR},
        {"tag", flipped(17 + 20), Error::HMAC_ERROR},
        {"iv part of the tag", flipped(17), Error::HMAC_ERROR},
        {"ciphertext", flipped(good.size() - 1), Error::HMAC_ERROR},
        {"one byte more", longer, Error::HMAC_ERROR},
        {"one byte less", Bytes(good.begin(), good.end() - 1), Error::HMAC_ERROR},
        {"bigger than the work buffer", cat({good, Bytes(8000, 0)}), Error::DECRYPT_ERROR},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Every case gets its own counters and receiver, so totals are exact and no case can
        // influence the next. The stats must be put into the config before the receiver is made
        // from it.
        CountingStats::Ptr fresh(new CountingStats());
        auto cfg = config(ControlWrap::TLS_CRYPT, true);
        cfg.stats = fresh;
        ControlWrap rx = make(cfg);
        BufferPtr pkt = packet_buffer(frame, Bytes());
        // init() sets the contents from the wire bytes, since the oversized case adds 8,000 bytes
        // and is not tied to the size packet_buffer() gets from the frame.
        pkt->init(c.wire.data(), c.wire.size(), 0);
        ControlWrap::Header h;
        Error::Type err;
        EXPECT_FALSE(rx.decapsulate(*pkt, h, err));
        EXPECT_EQ(err, c.counted);
        EXPECT_EQ(fresh->total(), c.counted == Error::SUCCESS ? 0u : 1u);
        if (c.counted != Error::SUCCESS)
        {
            EXPECT_EQ(fresh->count(c.counted), 1u);
        }
        EXPECT_TRUE(pkt->empty());
    }
}

TEST_F(ControlWrapTest, TlsCryptRestTooBigForTheFrameIsNotSent)
{
    ControlWrap client = make(config(ControlWrap::TLS_CRYPT, false));
    // The packet's own buffer has ample room: 100 bytes of headroom for a 49-byte header, and
    // 5,000 bytes of content within 8,000. What is too small is the frame's work buffer for
    // encryption. gen_head reports this by emptying the packet, not by throwing.
    BufferPtr pkt(new BufferAllocated(8000, 0));
    pkt->init_headroom(100);
    pkt->write_alloc(5000);
    client.gen_head(OP_CONTROL, client_id, *pkt, NOW);
    EXPECT_TRUE(pkt->empty());
}

TEST_F(ControlWrapTest, TlsCryptV2FirstResetAloneCarriesTheWrappedKey)
{
    ControlWrap client = make(config(ControlWrap::TLS_CRYPT_V2, false));
    ControlWrap server = make(config(ControlWrap::TLS_CRYPT_V2, true));
    const Bytes reset_rest = cat({{0}, be32(0)});
    BufferPtr reset = wrap(client, OP_RESET_V3, reset_rest, client_id);
    const Bytes wire = bytes(*reset);
    // The rest is an empty ack block and a message id, 5 bytes, so the packet is 17 + 32 + 5 + 300
    // = 354 bytes long.
    ASSERT_EQ(wire.size(), 17 + 32 + reset_rest.size() + 300);
    EXPECT_EQ(Bytes(wire.end() - 300, wire.end()), Bytes(300, 0xC7));

    // Without the appended key the rest is an ordinary tls-crypt packet.
    BufferPtr inner = packet_buffer(frame, Bytes(wire.begin(), wire.end() - 300));
    ControlWrap::Header h;
    Error::Type err;
    ASSERT_TRUE(server.decapsulate(*inner, h, err));
    EXPECT_EQ(h.op, OP_RESET_V3);
    EXPECT_EQ(bytes(*inner), reset_rest);

    BufferPtr later = wrap(client, OP_CONTROL, control_rest("x"), client_id);
    EXPECT_EQ(later->size(), 17 + 32 + control_rest("x").size());
    ASSERT_TRUE(server.decapsulate(*later, h, err));
    // The reset took id 1, so the next packet has id 2: appending the key does not start a new
    // series.
    EXPECT_EQ(h.pid.id, 2u);
}

TEST_F(ControlWrapTest, TlsCryptV2WithoutWrappedKeyRefusesToSendTheFirstReset)
{
    auto cfg = config(ControlWrap::TLS_CRYPT_V2, false);
    // With the wrapped key emptied the client cannot send a usable first reset. Construction and
    // reset() still succeed; the error appears when gen_head needs the key.
    cfg.wkc.init(0, 0);
    ControlWrap client = make(cfg);
    BufferPtr buf = packet_buffer(frame, Bytes{0, 0, 0, 0, 0});
    try
    {
        client.gen_head(OP_RESET_V3, client_id, *buf, NOW);
        ADD_FAILURE();
    }
    catch (const proto_error& e)
    {
        EXPECT_STREQ(e.what(), "proto_error: Client Key Wrapper undefined");
    }
}

TEST_F(ControlWrapTest, WrongSizedKeyThrowsAtReset)
{
    for (auto mode : {ControlWrap::TLS_AUTH, ControlWrap::TLS_CRYPT})
    {
        auto cfg = config(mode, false);
        const auto k = test::pattern_key();
        // 128 bytes is half of the four 64-byte slices that the modes address. The wrong size goes
        // unnoticed by set() and the constructor and surfaces in reset(), where the slices are
        // taken.
        cfg.tls_key.set(k.data(), 128);
        ControlWrap w(cfg);
        EXPECT_THROW(w.reset(), VPNStaticKey::static_key_bad_size);
    }
}

TEST_F(ControlWrapTest, WrappedModesRefuseTrafficBeforeTheirKeysAreSetUp)
{
    for (auto mode : {ControlWrap::TLS_AUTH, ControlWrap::TLS_CRYPT})
    {
        ControlWrap w(config(mode, false));
        // 80 bytes exceeds the header and tag of both modes, 37 for SHA1 tls-auth and 49 for
        // tls-crypt, so length is not the reason for the refusal.
        BufferPtr pkt = packet_buffer(frame, Bytes(80, 1));
        ControlWrap::Header h;
        Error::Type err;
        EXPECT_FALSE(w.decapsulate(*pkt, h, err));
        EXPECT_NE(err, Error::SUCCESS);
        EXPECT_TRUE(pkt->empty());
        ProtoSessionID peer = server_id;
        BufferPtr req = packet_buffer(frame, Bytes(80, 1));
        EXPECT_FALSE(w.renegotiate_request(*req, client_id, peer, NOW));
        BufferPtr out = packet_buffer(frame, control_rest("x"));
        // Receiving without keys fails quietly with an emptied buffer, while sending throws: a
        // packet must not leave without its wrapping.
        EXPECT_THROW(w.gen_head(OP_CONTROL, client_id, *out, NOW), ControlWrap::control_wrap_not_ready);
    }
}

// ---- renegotiation requests

class RenegotiateTest : public ControlWrapTest
{
  protected:
    // A soft reset from the server whose ack block echoes `echo` (empty: no acks).
    Bytes soft_reset(ControlWrap& server, const ProtoSessionID* echo)
    {
        // With an echo, the rest is one ack: count 1, acked id 7, the session id being
        // acknowledged, then message id 0. Without one it is an empty ack block and the message
        // id.
        Bytes rest = echo ? cat({{1}, be32(7), Bytes(echo->data(), echo->data() + 8), be32(0)}) : cat({{0}, be32(0)});
        // The first byte combines opcode 3 with key id 1: 3 << 3 | 1 = 25.
        return bytes(*wrap(server, 3 << 3 | 1, rest, server_id));
    }
    bool check(ControlWrap& client, const Bytes& wire, ProtoSessionID& peer)
    {
        // renegotiate_request must leave the packet as it was, because it merely decides whether
        // to act and the same bytes still have to be decapsulated afterwards. `peer` goes both
        // ways: a known id is compared, and an undefined one may be filled in.
        BufferPtr pkt = packet_buffer(frame, wire);
        const bool ok = client.renegotiate_request(*pkt, client_id, peer, NOW);
        EXPECT_EQ(bytes(*pkt), wire) << "the request was consumed";
        return ok;
    }
};

TEST_F(RenegotiateTest, EachModeChecksTheSenderBeforeAnyStateIsMade)
{
    for (auto mode : {ControlWrap::PLAIN, ControlWrap::TLS_AUTH, ControlWrap::TLS_CRYPT})
    {
        SCOPED_TRACE(mode);
        ControlWrap client = make(config(mode, false, 1));
        ControlWrap server = make(config(mode, true, 0));
        const ProtoSessionID wrong = sid(0x40);

        ProtoSessionID peer = server_id;
        EXPECT_TRUE(check(client, soft_reset(server, nullptr), peer));
        EXPECT_TRUE(check(client, soft_reset(server, &client_id), peer));
        // An ack block that echoes some other session id means the request was meant for another
        // session, so it is refused although its wrapping is valid. An empty block makes no such
        // claim and passes.
        EXPECT_FALSE(check(client, soft_reset(server, &wrong), peer));

        // A peer id that is already known has to match the sender, even in tls-crypt mode, where
        // an undefined one could be learned.
        ProtoSessionID other = wrong;
        EXPECT_FALSE(check(client, soft_reset(server, nullptr), other));

        Bytes tampered = soft_reset(server, nullptr);
        // The last byte is part of the message id. Plain mode has no tag to reveal the change, so
        // the check below is left to the wrapped modes.
        tampered.back() ^= 1;
        if (mode != ControlWrap::PLAIN)
        {
            EXPECT_FALSE(check(client, tampered, peer));
        }
        // Five bytes end inside the session id, so even plain mode has to refuse.
        EXPECT_FALSE(check(client, Bytes(tampered.begin(), tampered.begin() + 5), peer));

        // Only tls-crypt may learn the peer's id from the request itself.
        ProtoSessionID unknown;
        EXPECT_EQ(check(client, soft_reset(server, nullptr), unknown), mode == ControlWrap::TLS_CRYPT);
        EXPECT_EQ(unknown.match(server_id), mode == ControlWrap::TLS_CRYPT);
    }
}

TEST_F(RenegotiateTest, ReplayedRequestIsRefusedAndCounted)
{
    ControlWrap client = make(config(ControlWrap::TLS_AUTH, false, 1));
    ControlWrap server = make(config(ControlWrap::TLS_AUTH, true, 0));
    const Bytes wire = soft_reset(server, nullptr);
    BufferPtr pkt = packet_buffer(frame, wire);
    ControlWrap::Header h;
    Error::Type err;
    ASSERT_TRUE(client.decapsulate(*pkt, h, err));
    // Here the packet id goes into the receive window as a normal receiver would put it there. The
    // request sent through check() has the same id and is recognised as a replay, though its HMAC
    // is correct.
    ASSERT_TRUE(client.pid_recv().test_add(h.pid, NOW, true));

    ProtoSessionID peer = server_id;
    EXPECT_FALSE(check(client, wire, peer));
    EXPECT_EQ(stats->count(Error::PKTID_REPLAY), 1u);
}

TEST_F(RenegotiateTest, TlsCryptV2FirstResetPassesAtOnceOnlyAtTheServer)
{
    ControlWrap server = make(config(ControlWrap::TLS_CRYPT_V2, true));
    ProtoSessionID peer;
    BufferPtr pkt = packet_buffer(frame, Bytes{OP_RESET_V3, 1, 2});
    // Three bytes hold neither a full session id nor a tag, so the server lets this opcode through
    // on the first byte alone. The result says nothing about the sender; the wrapped key has yet
    // to be examined.
    EXPECT_TRUE(server.renegotiate_request(*pkt, server_id, peer, NOW));

    // A client has no wrapped key to check: that opcode proves nothing to it.
    ControlWrap client = make(config(ControlWrap::TLS_CRYPT_V2, false));
    ProtoSessionID unknown;
    ProtoSessionID known = server_id;
    EXPECT_FALSE(check(client, Bytes{OP_RESET_V3, 1, 2}, unknown));
    // A refused request must not leave an id behind, or a later packet would be compared with a
    // value the sender chose.
    EXPECT_FALSE(unknown.defined());
    // Starts from a packet the server really wrapped and changes the opcode byte alone. As the tag
    // covers that byte, the sender is not proven even though the session id is the right one.
    Bytes forged = soft_reset(server, nullptr);
    forged[0] = OP_RESET_V3;
    EXPECT_FALSE(check(client, forged, known));
    Bytes junk(80, 0x5A);
    junk[0] = OP_RESET_V3;
    EXPECT_FALSE(check(client, junk, known));

    // A soft reset that the server really wrapped still passes at the client.
    EXPECT_TRUE(check(client, soft_reset(server, nullptr), known));
}

} // namespace
} // namespace quor
