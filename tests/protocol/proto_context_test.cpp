// The protocol engine: packet classification, the first packets on the wire byte by
// byte against the documented layouts, key method 2, sessions with a server-mode
// engine, and the faults the engine must not have.
#include <gtest/gtest.h>

#include <mbedtls/cipher.h>
#include <mbedtls/md.h>

#include <cstring>

#include "tests/protocol/engine_fixture.hpp"
#include "tests/support/test_helpers.hpp"

namespace quor::test {
namespace {

using KC = ProtoContext::KeyContext;
using Duration = Time::Duration;

// Joins byte strings in order, so an expected packet can be written field by field. A braced part
// such as {0x38} becomes a Bytes of one byte, and an empty part adds nothing.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes sid_bytes(const ProtoSessionID& id)
{
    return Bytes(id.data(), id.data() + ProtoSessionID::SIZE);
}
// Writes the highest byte first, the order of packet ids, times and message ids on the wire:
// be32(5) gives 00 00 00 05.
Bytes be32(std::uint32_t v)
{
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

// A client engine with no peer. The constructor runs it through start() and a forced flush, so a
// test begins with the client's hard reset already in engine.wire. Tests that look only at later
// packets must clear the wire first.
struct ClientOnly
{
    explicit ClientOnly(const EngineSetup& setup = EngineSetup()) : engine(setup, false, &now)
    {
        // The clock is set before reset() and start(), so the tests that add seconds to now
        // measure from this value.
        now = Time(Time::prec * 1000);
        engine.reset();
        engine.set_protocol(setup.protocol);
        engine.start();
        engine.flush(true);
    }
    // Must stay above engine: members are built in this order and destroyed in reverse, and the
    // engine is given a pointer to this clock.
    Time now;
    TestEngine engine;
};

// ---- classification

TEST(PacketType, ClassifiesByOpcodeAndKeySlot)
{
    ClientOnly c; // primary key 0, next key id 1
    // One packet and the classification expected for it. The line field only numbers the row, so
    // that a failure can be found through SCOPED_TRACE.
    struct Row
    {
        int line;
        Bytes packet;
        unsigned int flags;
        unsigned int opcode;
        int peer_id;
    };
    constexpr unsigned D = ProtoContext::key_slot_defined, C = ProtoContext::control, S = ProtoContext::secondary_slot,
                       R = ProtoContext::soft_reset;
    // The first byte holds the opcode in its upper five bits and the key id in its lower three:
    // 0x19 is 3 << 3 | 1, opcode 3 for key 1. In data v2 (0x48) three bytes of peer id follow,
    // where FF FF FF means none and reads as -1. A refused packet has no flags, opcode 0 and peer
    // id -1.
    const Row rows[] = {
        {1, {}, 0, 0, -1},
        {2, {0x20}, D | C, 4, -1}, // control, key 0
        {3, {0x28}, D | C, 5, -1}, // ack
        {4, {0x40}, D | C, 8, -1}, // server reset
        {5, {0x38}, 0, 0, -1},     // client reset: undefined for a client
        {6, {0x50}, 0, 0, -1},     // client reset v3: likewise
        {7, {0x30}, D, 6, -1},     // data v1
        {8, {0x48, 0xFF, 0xFF, 0xFF}, D, 9, -1},
        {9, {0x48, 0x00, 0x00, 0x05}, D, 9, 5},
        {10, {0x48, 0x00, 0x00}, 0, 0, -1}, // data v2 too short
        {11, {0x19}, D | C | S | R, 3, -1}, // soft reset for next key id 1
        {12, {0x1A}, 0, 0, -1},             // soft reset for another unknown id
        {13, {0x21}, 0, 0, -1},             // control for an unknown key
        {14, {0x58}, 0, 0, -1},             // opcode 11
        {15, {0x10}, 0, 0, -1},             // opcode 2
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.line);
        BufferAllocated buf(r.packet.data(), r.packet.size(), 0);
        // Classification needs the engine as well as the bytes, because the role and the known key
        // ids decide whether a packet is accepted.
        ProtoContext::PacketType t(buf, c.engine);
        EXPECT_EQ(t.flags, r.flags);
        EXPECT_EQ(t.opcode, r.opcode);
        EXPECT_EQ(t.peer_id, r.peer_id);
    }
}

TEST(PacketType, ServerRefusesServerReset)
{
    // The roles are mirrored here: a server takes opcode 7 (0x38) and refuses opcode 8 (0x40), the
    // reverse of rows 4 and 5 in the client table. The server only needs reset(), as nothing is
    // sent.
    Time now(1);
    TestEngine server(EngineSetup(), true, &now);
    server.reset();
    const unsigned char server_reset[] = {0x40};
    const unsigned char client_reset[] = {0x38};
    EXPECT_EQ(ProtoContext::PacketType(BufferAllocated(server_reset, 1, 0), server).flags, 0u);
    EXPECT_EQ(ProtoContext::PacketType(BufferAllocated(client_reset, 1, 0), server).flags,
              unsigned(ProtoContext::key_slot_defined | ProtoContext::control));
}

// ---- the first packets, byte by byte

TEST(FirstPackets, PlainHardReset)
{
    ClientOnly c;
    ASSERT_EQ(c.engine.wire.size(), 1u);
    // op 7 << 3 | key 0, session id, empty ack block, message id 0, no payload.
    const Bytes expect = cat({{0x38}, sid_bytes(c.engine.psid_self()), {0x00}, be32(0)});
    EXPECT_EQ(c.engine.wire.front(), expect);
}

// Computes the expected HMAC directly with mbedtls, independently of the engine's own wrapping
// code. The result has the full digest length, 20 bytes for SHA-1 and 32 for SHA-256.
Bytes hmac(mbedtls_md_type_t md, const unsigned char* key, std::size_t key_len, const Bytes& data)
{
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(md);
    Bytes out(mbedtls_md_get_size(info));
    mbedtls_md_hmac(info, key, key_len, data.data(), data.size(), out.data());
    return out;
}

TEST(FirstPackets, TlsAuthHardReset)
{
    EngineSetup setup;
    setup.wrap = ControlWrap::TLS_AUTH;
    ClientOnly c(setup);
    ASSERT_EQ(c.engine.wire.size(), 1u);
    // Offsets used below: opcode at 0, session id 1 to 8, HMAC 9 to 28, packet id 29 to 32, time
    // 33 to 36, ack count at 37, message id 38 to 41, which makes 42 bytes.
    const Bytes& p = c.engine.wire.front();
    // op | sid | HMAC-SHA1 (20) | packet id 1 | time | ack block | message id.
    ASSERT_EQ(p.size(), 1u + 8 + 20 + 4 + 4 + 1 + 4);
    EXPECT_EQ(p[0], 0x38);
    EXPECT_EQ(Bytes(p.begin() + 1, p.begin() + 9), sid_bytes(c.engine.psid_self()));
    EXPECT_EQ(Bytes(p.begin() + 29, p.begin() + 33), be32(1));
    EXPECT_EQ(Bytes(p.begin() + 33, p.begin() + 37), be32(static_cast<std::uint32_t>(c.now.seconds_since_epoch())));
    EXPECT_EQ(Bytes(p.begin() + 37, p.end()), cat({{0x00}, be32(0)}));
    // Key direction 1 signs with slice 3; the HMAC covers pid+time, op+sid, rest.
    const Bytes key = pattern_key();
    // The HMAC input is not in wire order: packet id and time come first, although they follow the
    // HMAC on the wire, and the HMAC field itself is left out.
    const Bytes covered =
        cat({Bytes(p.begin() + 29, p.begin() + 37), Bytes(p.begin(), p.begin() + 9), Bytes(p.begin() + 37, p.end())});
    // Slices are 64 bytes, so slice 3 starts at 192; HMAC-SHA1 uses only its first 20 bytes.
    EXPECT_EQ(Bytes(p.begin() + 9, p.begin() + 29), hmac(MBEDTLS_MD_SHA1, key.data() + 3 * 64, 20, covered));
}

// Opens a tls-crypt packet as a server would: slice 2 decrypts, slice 3 authenticates.
Bytes tls_crypt_open(const Bytes& p, std::size_t tail)
{
    const Bytes key = pattern_key();
    // The clear header is 17 bytes: opcode 1, session id 8, packet id 4, time 4. The 32-byte tag
    // follows, so the ciphertext starts at 49. The last tail bytes are sent outside the encryption
    // and must be cut off here.
    const Bytes header(p.begin(), p.begin() + 17);
    const Bytes tag(p.begin() + 17, p.begin() + 49);
    const Bytes ciphertext(p.begin() + 49, p.end() - static_cast<std::ptrdiff_t>(tail));
    // mbedtls asks for room for the input plus one cipher block. In CTR mode the output is as long
    // as the input, and the resize to olen below drops the spare bytes.
    Bytes plain(ciphertext.size() + 16);
    std::size_t olen = 0;
    mbedtls_cipher_context_t ctx;
    mbedtls_cipher_init(&ctx);
    mbedtls_cipher_setup(&ctx, mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_256_CTR));
    mbedtls_cipher_setkey(&ctx, key.data() + 2 * 64, 256, MBEDTLS_DECRYPT);
    // The first 16 bytes of the tag serve as the CTR counter block, so the tag has to be split off
    // before anything can be decrypted.
    mbedtls_cipher_crypt(&ctx, tag.data(), 16, ciphertext.data(), ciphertext.size(), plain.data(), &olen);
    mbedtls_cipher_free(&ctx);
    plain.resize(olen);
    // The tag covers the header and the plaintext, not the ciphertext, so it can only be checked
    // after decryption. A mismatch is recorded as a test failure, and the plaintext is still
    // returned.
    EXPECT_EQ(hmac(MBEDTLS_MD_SHA256, key.data() + 3 * 64, 32, cat({header, plain})), tag);
    return plain;
}

TEST(FirstPackets, TlsCryptHardResetInBothVersions)
{
    for (ControlWrap::Mode mode : {ControlWrap::TLS_CRYPT, ControlWrap::TLS_CRYPT_V2})
    {
        SCOPED_TRACE(mode);
        EngineSetup setup;
        setup.wrap = mode;
        ClientOnly c(setup);
        ASSERT_EQ(c.engine.wire.size(), 1u);
        const Bytes& p = c.engine.wire.front();
        const bool v2 = mode == ControlWrap::TLS_CRYPT_V2;
        // The v2 reset ends with the 300 bytes of WKc, filled with 0xC7 in this setup. The packet
        // is therefore 17 + 32 + 5 = 54 bytes in v1 and 354 in v2.
        const std::size_t tail = v2 ? 300 : 0;
        ASSERT_EQ(p.size(), 17u + 32 + 5 + tail);
        EXPECT_EQ(p[0], v2 ? 0x50 : 0x38); // v2: op 10, the reset that carries WKc
        EXPECT_EQ(Bytes(p.begin() + 1, p.begin() + 9), sid_bytes(c.engine.psid_self()));
        EXPECT_EQ(Bytes(p.begin() + 9, p.begin() + 13), be32(1));
        // The five encrypted bytes are the same in both versions: an ack count of zero and message
        // id 0.
        EXPECT_EQ(tls_crypt_open(p, tail), cat({{0x00}, be32(0)}));
        if (v2)
        {
            EXPECT_EQ(Bytes(p.end() - 300, p.end()), Bytes(300, 0xC7));
        }
    }
}

// A plain server packet built by hand.
Bytes server_packet(unsigned char op, const ProtoSessionID& server_sid, const std::vector<std::uint32_t>& acks,
                    const ProtoSessionID* echo, const Bytes& rest)
{
    // Field order: opcode, sender's session id, ack count, acked ids, echoed session id, then
    // rest, which holds the message id and payload. The echo belongs only to a packet with acks,
    // so callers pass nullptr when acks is empty. A pure ack (0x28) has no message id and passes
    // an empty rest.
    Bytes p = cat({{op}, sid_bytes(server_sid), {static_cast<unsigned char>(acks.size())}});
    for (std::uint32_t a : acks)
        p = cat({p, be32(a)});
    if (echo)
        p = cat({p, sid_bytes(*echo)});
    return cat({p, rest});
}

// Eight equal bytes make an id that is easy to spot in a dump and distinct for each fill value.
ProtoSessionID make_sid(unsigned char fill)
{
    unsigned char b[8];
    std::memset(b, fill, 8);
    return ProtoSessionID(b);
}

TEST(FirstPackets, StandaloneAckOfServerReset)
{
    ClientOnly c;
    c.engine.wire.clear();
    const ProtoSessionID ssid = make_sid(0x5A);
    c.engine.receive(server_packet(0x40, ssid, {}, nullptr, be32(0)));
    ASSERT_EQ(c.engine.wire.size(), 1u);
    // op 5 << 3, own sid, one ack (id 0), the server's sid echoed; no message id.
    EXPECT_EQ(c.engine.wire.front(), cat({{0x28}, sid_bytes(c.engine.psid_self()), {0x01}, be32(0), sid_bytes(ssid)}));
    // The server's reset was accepted, but it carried no ack, so the client still waits for its
    // own reset to be acknowledged before it starts TLS.
    EXPECT_EQ(c.engine.primary_key()->state(), KC::CLIENT_AWAIT_RESET_ACK);
}

// The server's reset acknowledging the client's: the client starts TLS and sends its
// key-method-2 message at once, with the ack of the server's reset piggybacked.
TEST(FirstPackets, ControlWithAckCarriesKeyMethod2)
{
    ClientOnly c;
    c.engine.wire.clear();
    const ProtoSessionID ssid = make_sid(0x5A);
    const ProtoSessionID csid = c.engine.psid_self();
    c.engine.receive(server_packet(0x40, ssid, {0}, &csid, be32(0)));
    EXPECT_EQ(c.engine.primary_key()->state(), KC::CLIENT_AWAIT_AUTH);
    ASSERT_EQ(c.engine.wire.size(), 1u);
    const Bytes& p = c.engine.wire.front();
    // This message has id 1 because the client's reset used id 0. The head is 1 + 8 + 1 + 4 + 8 +
    // 4 = 26 bytes long, and the TLS payload starts right after it.
    const Bytes head = cat({{0x20}, sid_bytes(csid), {0x01}, be32(0), sid_bytes(ssid), be32(1)});
    ASSERT_GT(p.size(), head.size());
    EXPECT_EQ(Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(head.size())), head);

    // Key method 2, read by hand: prefix, pre-master 48, random1 32, random2 32, then
    // the options, user name, password and peer information strings.
    Bytes km(p.begin() + static_cast<std::ptrdiff_t>(head.size()), p.end());
    // The least that can be read: 5 prefix bytes, 48 + 32 + 32 = 112 bytes of key material, and
    // the 2-byte length of the first string.
    ASSERT_GE(km.size(), 5u + 112 + 2);
    // Four zero bytes, then the key method number, 2.
    EXPECT_EQ(Bytes(km.begin(), km.begin() + 5), Bytes({0, 0, 0, 0, 2}));
    std::size_t pos = 5 + 112;
    // Reads one string and moves pos past it, so the calls must follow the wire order. The length
    // counts the terminating zero: 00 03 'a' 'b' 00 is "ab", and pos moves by 5. A length of 0 has
    // no terminator and moves pos by 2 only. A read beyond the message throws from at() instead of
    // passing unnoticed.
    auto next_string = [&]() {
        const std::size_t len = (std::size_t(km.at(pos)) << 8) | km.at(pos + 1);
        pos += 2;
        std::string s;
        if (len)
        {
            EXPECT_EQ(km.at(pos + len - 1), 0) << "terminating zero";
            s.assign(km.begin() + static_cast<std::ptrdiff_t>(pos),
                     km.begin() + static_cast<std::ptrdiff_t>(pos + len - 1));
        }
        pos += len;
        return s;
    };
    EXPECT_EQ(next_string(), c.engine.conf().options_string());
    EXPECT_EQ(km.at(pos), 0); // empty user name and password: 00 00 00 00
    EXPECT_EQ(next_string(), "");
    EXPECT_EQ(next_string(), "");
    EXPECT_EQ(next_string(), c.engine.conf().peer_info_string());
    // Ending exactly at the end shows that no unread bytes follow the peer information.
    EXPECT_EQ(pos, km.size());
}

TEST(FirstPackets, ResetWithPayloadOrWrongOpcodeIsIgnored)
{
    ClientOnly c;
    const ProtoSessionID ssid = make_sid(0x5A);
    c.engine.receive(server_packet(0x40, ssid, {}, nullptr, cat({be32(0), {0x01}}))); // payload
    c.engine.receive(server_packet(0x18, ssid, {}, nullptr, be32(1)));                // soft reset, key 0
    EXPECT_EQ(c.engine.primary_key()->state(), KC::CLIENT_AWAIT_RESET);
    // A well-formed reset is still accepted after the two ignored packets. It takes message id 2,
    // as those carried ids 0 and 1.
    c.engine.receive(server_packet(0x40, ssid, {}, nullptr, be32(2)));
    EXPECT_EQ(c.engine.primary_key()->state(), KC::CLIENT_AWAIT_RESET_ACK);
}

TEST(KeyMethod2, AuthStrings)
{
    unsigned char storage[16];
    Buffer out(storage, sizeof(storage), false);
    // An empty string is written as a bare zero length, 00 00, with no terminator, whereas "ab" is
    // written with length 3 because its terminator counts.
    ProtoContext::write_auth_string("", out);
    ProtoContext::write_auth_string("ab", out);
    EXPECT_EQ(bytes_of(out), Bytes({0, 0, 0, 3, 'a', 'b', 0}));
    // Three inputs read as empty: a lone terminator with length 1, a zero length, and a buffer
    // with no bytes at all, where even the length is absent.
    const struct
    {
        Bytes in;
        std::string out;
    } rows[] = {{{0, 3, 'a', 'b', 0}, "ab"}, {{0, 1, 0}, ""}, {{0, 0}, ""}, {{}, ""}};
    for (const auto& r : rows)
    {
        // The rows are const, but Buffer works on writable memory, so each input is copied first.
        Bytes in = r.in;
        Buffer b(in.data(), in.size(), true);
        EXPECT_EQ(ProtoContext::read_auth_string<std::string>(b), r.out);
    }
    // The length promises 5 bytes and only one follows. That must throw, unlike the wholly empty
    // buffer above.
    Bytes short_string = {0, 5, 'a'};
    Buffer b(short_string.data(), short_string.size(), true);
    EXPECT_THROW(ProtoContext::read_auth_string<std::string>(b), BufferException);
}

TEST(KeyMethod2, BadPrefixIsRefused)
{
    ClientOnly c;
    const ProtoSessionID ssid = make_sid(0x5A);
    const ProtoSessionID csid = c.engine.psid_self();
    // A reset that also acks message 0 takes the client to the point where it awaits the server's
    // key message. It has then sent its own message 1, which the next server packet acknowledges.
    c.engine.receive(server_packet(0x40, ssid, {0}, &csid, be32(0)));
    // Only the last prefix byte is wrong, 1 where 2 is required. The rest is padded to 5 + 64 + 2
    // bytes, room for two 32-byte randoms and a string length, so that the message is not refused
    // for being short.
    Bytes km = {0, 0, 0, 0, 1};
    km.resize(5 + 64 + 2, 0);
    EXPECT_EQ(error_of([&] {
                  c.engine.receive(server_packet(0x20, ssid, {1}, &csid, cat({be32(1), km})));
              }),
              "proto_error: bad_auth_prefix");
}

// ---- full sessions against a server-mode engine

TEST(Session, HandshakeInEveryWrappingMode)
{
    for (ControlWrap::Mode mode :
         {ControlWrap::PLAIN, ControlWrap::TLS_AUTH, ControlWrap::TLS_CRYPT, ControlWrap::TLS_CRYPT_V2})
    {
        SCOPED_TRACE(mode);
        EngineSetup setup;
        setup.wrap = mode;
        EnginePair pair(setup);
        pair.pump();
        ASSERT_TRUE(pair.client.data_channel_ready());
        ASSERT_TRUE(pair.server.data_channel_ready());
        EXPECT_EQ(pair.client.active_calls, 1);
        // encrypt() returns the packet to the caller, so the test hands it to the server itself
        // and no pump is needed.
        pair.server.receive(pair.client.encrypt({1, 2, 3, 4}));
        ASSERT_EQ(pair.server.tun.size(), 1u);
        EXPECT_EQ(pair.server.tun[0], Bytes({1, 2, 3, 4}));
        // The totals must be zero on both sides: a handshake that succeeds only after some counted
        // error fails here.
        EXPECT_EQ(pair.client.counting.total(), 0u);
        EXPECT_EQ(pair.server.counting.total(), 0u);
    }
}

TEST(DataPackets, HeadersV1AndV2)
{
    EnginePair pair;
    pair.pump();
    ASSERT_TRUE(pair.client.data_channel_ready());
    const Bytes v1 = pair.client.encrypt({9, 9, 9});
    ASSERT_FALSE(v1.empty());
    EXPECT_EQ(v1[0], 0x30); // op 6 << 3 | key 0
    // AES-256-GCM data v1: header, packet id 4, tag 16, payload.
    EXPECT_EQ(v1.size(), 1u + 4 + 16 + 3);
    // The first data packet carries packet id 1; the handshake uses none of the data channel's
    // ids.
    EXPECT_EQ(Bytes(v1.begin() + 1, v1.begin() + 5), be32(1));

    // Pushed values are read when the keys are installed: set before the handshake.
    EnginePair v2pair;
    // A second pair is needed because the first has already installed its keys.
    v2pair.client.conf().use_data_v2 = true;
    v2pair.client.conf().remote_peer_id = 5;
    v2pair.pump();
    const Bytes v2 = v2pair.client.encrypt({9, 9, 9});
    ASSERT_GE(v2.size(), 4u);
    // 0x48 is opcode 9 with key 0, and the next three bytes are peer id 5, highest byte first.
    EXPECT_EQ(Bytes(v2.begin(), v2.begin() + 4), Bytes({0x48, 0x00, 0x00, 0x05}));
    v2pair.server.receive(v2);
    ASSERT_EQ(v2pair.server.tun.size(), 1u);
    EXPECT_EQ(v2pair.server.tun[0], Bytes({9, 9, 9}));
}

TEST(DataPackets, EngineMessagesHaveTheDocumentedBytes)
{
    // The bytes are spelled out here, not taken from the engine, because peers recognise these
    // messages by exact content; a changed constant must fail this test.
    const Bytes ping = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb, 0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};
    const Bytes exit = {0x28, 0x7f, 0x34, 0x6b, 0xd4, 0xef, 0x7a, 0x81, 0x2d,
                        0x56, 0xb8, 0xd3, 0xaf, 0xc5, 0x45, 0x9c, 0x06};
    EXPECT_EQ(Bytes(ProtoContext::keepalive_message, ProtoContext::keepalive_message + 16), ping);
    EXPECT_EQ(Bytes(ProtoContext::explicit_exit_notify_message, ProtoContext::explicit_exit_notify_message + 17), exit);

    EnginePair pair;
    pair.pump();
    // The ping goes out as a data v1 packet on key 0 and is consumed by the receiver.
    pair.client.wire.clear();
    pair.server.wire.clear();
    // After 8 s without sending, housekeeping must produce exactly one ping.
    pair.now += Duration::seconds(8);
    pair.client.housekeeping();
    ASSERT_EQ(pair.client.wire.size(), 1u);
    const Bytes wire_ping = pair.client.wire.front();
    EXPECT_EQ(wire_ping[0], 0x30);
    EXPECT_EQ(wire_ping.size(), 1u + 4 + 16 + 16);
    // The deadline is pulled in to the present so that its renewal can be seen: receiving the ping
    // must push it to 40 s from now.
    pair.server.keepalive_expire = pair.now;
    EXPECT_TRUE(pair.server.receive(wire_ping));
    // The ping counts as a received packet but must not reach the tunnel.
    EXPECT_TRUE(pair.server.tun.empty());
    EXPECT_EQ(pair.server.keepalive_expire, pair.now + Duration::seconds(40));

    // The exit notification: UDP only, data v1, delivered as its 17 bytes.
    pair.client.wire.clear();
    pair.client.send_explicit_exit_notify();
    ASSERT_EQ(pair.client.wire.size(), 1u);
    EXPECT_EQ(pair.client.wire.front()[0], 0x30);
    pair.server.receive(pair.client.wire.front());
    ASSERT_EQ(pair.server.tun.size(), 1u);
    EXPECT_EQ(pair.server.tun[0], exit);
}

// The counterpart of the UDP case above: over TCP the call must do nothing, even with a working
// data channel.
TEST(DataPackets, NoExitNotifyOverTcp)
{
    EngineSetup setup;
    setup.protocol = Protocol(Protocol::TCPv4);
    EnginePair pair(setup);
    pair.pump();
    ASSERT_TRUE(pair.client.data_channel_ready());
    pair.client.wire.clear();
    pair.client.send_explicit_exit_notify();
    EXPECT_TRUE(pair.client.wire.empty());
}

TEST(KeyDerivation, TlsEkmFailsWithDocumentedError)
{
    EnginePair pair;
    // Only the client is changed, and before the pump, because the setting is read when keys are
    // derived during the handshake. The error then leaves pump() as an exception.
    pair.client.conf().data_channel.set_key_derivation(CryptoAlgs::KeyDerivation::TLS_EKM);
    try
    {
        pair.pump();
        FAIL() << "no error";
    }
    catch (const ErrorCode& e)
    {
        EXPECT_EQ(e.code(), Error::KEV_EXPANSION_ERROR);
        EXPECT_TRUE(e.fatal());
        EXPECT_STREQ(e.what(), "TLS Keying material export error");
    }
}

TEST(Reliable, UdpRetransmitsSameBytesTcpNever)
{
    for (Protocol::Type proto : {Protocol::UDPv4, Protocol::TCPv4})
    {
        SCOPED_TRACE(proto);
        EngineSetup setup;
        setup.protocol = Protocol(proto);
        ClientOnly c(setup);
        ASSERT_EQ(c.engine.wire.size(), 1u);
        const Bytes first = c.engine.wire.front();
        c.engine.wire.clear();
        // Each one-second step must bring exactly one resend over UDP, so three steps give three
        // packets. Over TCP the transport itself delivers reliably, and nothing may be sent again.
        for (int i = 0; i < 3; ++i)
        {
            c.now += Duration::seconds(1);
            c.engine.housekeeping();
        }
        if (proto == Protocol::UDPv4)
        {
            ASSERT_EQ(c.engine.wire.size(), 3u);
            for (const Bytes& p : c.engine.wire)
                EXPECT_EQ(p, first);
        }
        else
            EXPECT_TRUE(c.engine.wire.empty());
    }
}

TEST(Reliable, RetransmissionIsScrambledLikeTheFirst)
{
    EngineSetup setup;
    Time now(Time::prec * 1000);
    // The scramble method has to be in the configuration before the engine is built from it, so
    // this test makes its own engine and does not use ClientOnly.
    auto cfg = make_config(setup, false, &now, nullptr);
    cfg->scramble.method = SCRAMBLE_XORPTRPOS;
    TestEngine e(cfg);
    e.reset();
    e.start();
    e.flush(true);
    ASSERT_EQ(e.wire.size(), 1u);
    const Bytes first = e.wire.front();
    EXPECT_NE(first[0], 0x38); // scrambled on the wire
    now += Duration::seconds(1);
    e.housekeeping();
    ASSERT_EQ(e.wire.size(), 2u);
    // Equal bytes show that the resend starts from the unscrambled message. Scrambling the already
    // scrambled bytes once more would give a different packet.
    EXPECT_EQ(e.wire.back(), first);
}

TEST(Session, LossAndReorderingOfControlPackets)
{
    EnginePair pair;
    // Counts packets over both directions and all rounds, so packets 3, 6, 9 and so on are lost,
    // whichever side sent them. The pattern is fixed, which makes a failure repeatable.
    std::uint32_t n = 0;
    // The round limit turns a stalled handshake into a failed expectation instead of an endless
    // loop.
    for (int round = 0; round < 200 && !(pair.client.data_channel_ready() && pair.server.data_channel_ready()); ++round)
    {
        // Every third packet lost, the rest delivered newest first.
        for (TestEngine* from : {&pair.client, &pair.server})
        {
            TestEngine* to = from == &pair.client ? &pair.server : &pair.client;
            std::deque<Bytes> packets;
            // Takes the whole queue at once, so only packets sent before this turn are reversed,
            // and the sender's wire is empty for what it sends next.
            packets.swap(from->wire);
            for (auto it = packets.rbegin(); it != packets.rend(); ++it)
                if (++n % 3 != 0)
                    to->receive(*it);
        }
        // Lost packets come back only through timed resends, so the clock must move in every
        // round.
        pair.advance(Duration::seconds(1));
    }
    EXPECT_TRUE(pair.client.data_channel_ready());
    EXPECT_TRUE(pair.server.data_channel_ready());
}

TEST(Keepalive, SilenceEndsTheSession)
{
    EnginePair pair;
    pair.pump();
    // One second more than the 40 s timeout. Nothing is delivered to the client, and the pings it
    // sends itself must not keep the session alive.
    for (int i = 0; i < 41; ++i)
    {
        pair.now += Duration::seconds(1);
        pair.client.housekeeping();
    }
    EXPECT_TRUE(pair.client.invalidated());
    EXPECT_EQ(pair.client.invalidation_reason(), Error::KEEPALIVE_TIMEOUT);
    // Expected once, although housekeeping runs at every step.
    EXPECT_EQ(pair.client.counting.count(Error::KEEPALIVE_TIMEOUT), 1u);
}

TEST(KeyContexts, KeyIdsCycleOneToSevenAfterZero)
{
    Time now(1);
    TestEngine e(EngineSetup(), false, &now);
    e.reset();
    EXPECT_EQ(e.primary_key()->key_id(), 0u);
    std::vector<unsigned int> ids;
    for (int i = 0; i < 9; ++i)
    {
        // The id is read before the context is made, because making a key context uses it up. Each
        // context is released at the end of its pass, so the cycle does not depend on which keys
        // are still alive. Key id 0 is used for the first key only; after 7 comes 1.
        ids.push_back(e.next_key_id_value());
        KC::Ptr k(new KC(e, true));
    }
    EXPECT_EQ(ids, std::vector<unsigned int>({1, 2, 3, 4, 5, 6, 7, 1, 2}));
}

TEST(KeyContexts, HandshakeWindowEndsTheAttempt)
{
    ClientOnly c;
    c.now += Duration::seconds(60);
    c.engine.housekeeping();
    EXPECT_TRUE(c.engine.invalidated());
    EXPECT_EQ(c.engine.invalidation_reason(), Error::KEV_NEGOTIATE_ERROR);
    EXPECT_EQ(c.engine.counting.count(Error::KEV_NEGOTIATE_ERROR), 1u);
    // The timeout is counted under its own code as well as under the general negotiation error
    // that is given as the reason.
    EXPECT_EQ(c.engine.counting.count(Error::HANDSHAKE_TIMEOUT), 1u);
}

TEST(KeyContexts, RenegotiationByTimeAndPromotion)
{
    EnginePair pair;
    pair.pump();
    ASSERT_TRUE(pair.client.data_channel_ready());
    // Renegotiation 3600 s after the key was made; the new key becomes primary
    // become_primary later, and the old one expires at its own 7200 s.
    for (int i = 0; i < 3600 + 70; i += 5)
    {
        pair.advance(Duration::seconds(5));
        pair.pump();
        pair.server.receive(pair.client.encrypt({1})); // keep both sides alive
        pair.client.receive(pair.server.encrypt({2}));
    }
    EXPECT_EQ(pair.client.primary_key()->key_id(), 1u);
    EXPECT_TRUE(pair.client.primary_key()->is_active());
    // The loop has filled the tunnel queue, so it is emptied before the single packet under the
    // new key is counted.
    pair.server.tun.clear();
    pair.server.receive(pair.client.encrypt({7}));
    ASSERT_EQ(pair.server.tun.size(), 1u);
    EXPECT_FALSE(pair.client.invalidated());
}

// ---- mends

TEST(Mends, ControlMessagesDeliveredOneByOne)
{
    // With records of 4096 bytes several messages can share a record; with 3 bytes the 25
    // characters of the first message need at least nine. Message boundaries therefore cannot be
    // taken from record boundaries, and both cases must give the same three strings.
    for (std::size_t record : {std::size_t(4096), std::size_t(3)})
    {
        SCOPED_TRACE(record);
        EngineSetup setup;
        setup.record_size = record;
        EnginePair pair(setup);
        pair.pump();
        ASSERT_TRUE(pair.client.data_channel_ready());
        pair.server.write_control_string("PUSH_REPLY,route 10.0.0.0");
        pair.server.write_control_string("AUTH_PENDING");
        pair.server.write_control_string("RESTART");
        // Flushing only after all three writes lets the messages travel together, the case where
        // they could run into one another.
        pair.server.flush(true);
        pair.pump();
        EXPECT_EQ(pair.client.messages,
                  std::vector<std::string>({"PUSH_REPLY,route 10.0.0.0", "AUTH_PENDING", "RESTART"}));
    }
}

TEST(Mends, AcksAppliedOnlyAfterEveryCheck)
{
    ClientOnly c;
    const ProtoSessionID ssid = make_sid(0x5A);
    const ProtoSessionID wrong = make_sid(0x77);
    const ProtoSessionID csid = c.engine.psid_self();
    KC& key = *c.engine.primary_key();
    // The one unacknowledged message is the client's own reset, id 0. It is the marker for the
    // whole test: the count stays at 1 as long as no ack has been applied.
    ASSERT_EQ(key.n_unacked(), 1u);
    // Echoed session id is not ours: nothing applied, nothing learnt.
    c.engine.receive(server_packet(0x28, ssid, {0}, &wrong, {}));
    EXPECT_EQ(key.n_unacked(), 1u);
    EXPECT_FALSE(c.engine.psid_peer().defined());
    EXPECT_EQ(c.engine.counting.count(Error::CC_ERROR), 1u);
    // A good packet teaches the peer's id ...
    c.engine.receive(server_packet(0x40, ssid, {}, nullptr, be32(0)));
    EXPECT_TRUE(c.engine.psid_peer().match(ssid));
    // ... after which an ack from another source id is refused.
    c.engine.receive(server_packet(0x28, wrong, {0}, &csid, {}));
    EXPECT_EQ(key.n_unacked(), 1u);
    EXPECT_EQ(c.engine.counting.count(Error::CC_ERROR), 2u);
    c.engine.receive(server_packet(0x28, ssid, {0}, &csid, {}));
    EXPECT_EQ(key.state(), KC::CLIENT_AWAIT_AUTH); // reset acknowledged: TLS started
}

TEST(Mends, ReplayedWrappedPacketAppliesNoAcks)
{
    EngineSetup setup;
    setup.wrap = ControlWrap::TLS_AUTH;
    EnginePair pair(setup);
    // Deliver the client's reset; keep the server's answer (reset + ack).
    pair.server.receive(pair.client.wire.front());
    // Drops what is left of the client's output, so that its reset is not delivered a second time
    // by the pump at the end.
    pair.client.wire.clear();
    ASSERT_FALSE(pair.server.wire.empty());
    // A copy, because the wire is cleared next and the same bytes are delivered twice.
    const std::deque<Bytes> answer = pair.server.wire;
    pair.server.wire.clear();
    for (const Bytes& p : answer)
        pair.client.receive(p);
    const std::size_t replays_before = pair.client.counting.count(Error::REPLAY_ERROR);
    for (const Bytes& p : answer)
        pair.client.receive(p);
    EXPECT_GT(pair.client.counting.count(Error::REPLAY_ERROR), replays_before);
    // The refused repeats must leave the session intact: the handshake still has to finish from
    // here.
    pair.pump();
    EXPECT_TRUE(pair.client.data_channel_ready());
}

// A tls-auth packet as the server (key direction 0) signs it: HMAC-SHA1 with slice 1.
Bytes server_tls_auth_packet(unsigned char op, const ProtoSessionID& ssid, std::uint32_t pid, std::uint32_t time,
                             const Bytes& rest)
{
    // The client signs with slice 3 and checks with slice 1, so a packet meant for it is signed
    // with the key at offset 64. As in TlsAuthHardReset, the packet id and time are hashed first
    // but sent after the HMAC.
    const Bytes key = pattern_key();
    const Bytes head = cat({{op}, sid_bytes(ssid)});
    const Bytes pid_time = cat({be32(pid), be32(time)});
    const Bytes mac = hmac(MBEDTLS_MD_SHA1, key.data() + 64, 20, cat({pid_time, head, rest}));
    return cat({head, mac, pid_time, rest});
}

TEST(Mends, ReplayedPacketIdNeverAppliesItsAcks)
{
    EngineSetup setup;
    setup.wrap = ControlWrap::TLS_AUTH;
    ClientOnly c(setup);
    const ProtoSessionID ssid = make_sid(0x5A);
    const ProtoSessionID csid = c.engine.psid_self();
    // The same time is used in all packets here, so the packet id alone separates a repeat from a
    // new packet.
    const std::uint32_t t = static_cast<std::uint32_t>(c.now.seconds_since_epoch());
    KC& key = *c.engine.primary_key();
    // The server's reset with packet id 1: stored, so packet id 1 is now used.
    c.engine.receive(server_tls_auth_packet(0x40, ssid, 1, t, cat({{0x00}, be32(0)})));
    ASSERT_EQ(key.state(), KC::CLIENT_AWAIT_RESET_ACK);
    // An ack of our reset under the used packet id: refused, nothing applied.
    const Bytes ack_rest = cat({{0x01}, be32(0), sid_bytes(csid)});
    c.engine.receive(server_tls_auth_packet(0x28, ssid, 1, t, ack_rest));
    // The HMAC of this packet is valid and its ack names a message that is really outstanding, so
    // only the used packet id can be the ground for refusal.
    EXPECT_EQ(key.n_unacked(), 1u);
    EXPECT_EQ(key.state(), KC::CLIENT_AWAIT_RESET_ACK);
    EXPECT_EQ(c.engine.counting.count(Error::REPLAY_ERROR), 1u);
    EXPECT_EQ(c.engine.counting.count(Error::PKTID_REPLAY), 1u);
    // The same ack under a fresh packet id is applied.
    c.engine.receive(server_tls_auth_packet(0x28, ssid, 2, t, ack_rest));
    EXPECT_EQ(key.state(), KC::CLIENT_AWAIT_AUTH);
}

TEST(Mends, RefusedMessageIsNotAcknowledged)
{
    ClientOnly c;
    const ProtoSessionID ssid = make_sid(0x5A);
    c.engine.receive(server_packet(0x40, ssid, {}, nullptr, be32(0)));
    // Removes the reset and the ack of message 0, so that the wire shows only what the next
    // packets cause.
    c.engine.wire.clear();
    // Message id 7 lies beyond the window of 4: dropped, and no ack goes out.
    c.engine.receive(server_packet(0x40, ssid, {}, nullptr, be32(7)));
    EXPECT_TRUE(c.engine.wire.empty());
    // A repeat of delivered id 0 is acknowledged again.
    c.engine.receive(server_packet(0x40, ssid, {}, nullptr, be32(0)));
    // The repeat has to be answered: if the first ack was lost, the peer would otherwise go on
    // resending message 0.
    ASSERT_EQ(c.engine.wire.size(), 1u);
    EXPECT_EQ(c.engine.wire.front()[0], 0x28);
}

TEST(Mends, AckForMessageNeverSentIsIgnored)
{
    ClientOnly c;
    const ProtoSessionID ssid = make_sid(0x5A);
    const ProtoSessionID csid = c.engine.psid_self();
    KC& key = *c.engine.primary_key();
    // Only message 0 has been sent so far, so ids 1 to 3 name nothing. They must neither clear
    // message 0 nor count in advance for messages sent later.
    c.engine.receive(server_packet(0x28, ssid, {1, 2, 3}, &csid, {}));
    EXPECT_EQ(key.n_unacked(), 1u);
    c.engine.receive(server_packet(0x28, ssid, {0}, &csid, {}));
    // The ack of id 0 moves the start of the send window to 1, the id of the message the client
    // sends next.
    EXPECT_EQ(key.send_first_id(), 1u);
}

// Runs both engines second by second with all packets delivered, until stop() holds.
template <typename F>
bool run_until(EnginePair& pair, int seconds, F stop)
{
    // Packets are delivered one at a time, client to server first, and stop() is tested after each
    // turn. A short-lived state, such as a half-negotiated key, is therefore caught, and the
    // undelivered packets stay in the wires. stop() is called many times and should only look.
    for (int i = 0; i < seconds; ++i)
    {
        pair.advance(Duration::seconds(1));
        while (!pair.client.wire.empty() || !pair.server.wire.empty())
        {
            if (!pair.client.wire.empty())
            {
                pair.server.receive(pair.client.wire.front());
                pair.client.wire.pop_front();
            }
            if (stop())
                return true;
            if (!pair.server.wire.empty())
            {
                pair.client.receive(pair.server.wire.front());
                pair.server.wire.pop_front();
            }
            if (stop())
                return true;
        }
    }
    // Covers a condition that became true through the clock alone, with no packet in flight, and a
    // call with zero seconds.
    return stop();
}

TEST(Mends, DataChannelInstalledOnceAndOnlyOnActiveKey)
{
    EngineSetup setup;
    setup.defer_data_channel = true;
    EnginePair pair(setup);
    pair.pump();
    ASSERT_TRUE(pair.client.data_channel_ready());
    // Ready means that the handshake has produced keys. With deferral they are not in use until
    // init_data_channel(), and until then encrypt() returns an empty packet.
    EXPECT_TRUE(pair.client.encrypt({1}).empty()); // deferred: not installed yet
    pair.server.init_data_channel();
    // No data flows either way before the client's keys are installed: keep both patient.
    for (TestEngine* e : {&pair.client, &pair.server})
    {
        e->conf().keepalive_timeout = Duration::seconds(600);
        // Makes the already running engine take up the timeout just changed in its configuration.
        e->keepalive_parms_modified();
    }
    // The server starts a renegotiation; stop while the client's new key negotiates.
    pair.server.primary_key()->schedule_key_limit_renegotiation();
    ASSERT_TRUE(run_until(pair, 70, [&] { return pair.client.secondary_key() != nullptr; }));
    // The precondition of this test: the client now holds an active primary key whose install is
    // still due and a secondary key with nothing to install yet. init_data_channel() must handle
    // the first and leave the second alone.
    ASSERT_FALSE(pair.client.secondary_key()->is_active());
    EXPECT_NO_THROW(pair.client.init_data_channel());
    EXPECT_NO_THROW(pair.client.init_data_channel()); // twice: no second install
    const Bytes p = pair.client.encrypt({5, 6});
    ASSERT_FALSE(p.empty());
    pair.server.tun.clear();
    // The server can open the packet only if the client installed the right keys for its primary
    // key.
    pair.server.receive(p);
    ASSERT_EQ(pair.server.tun.size(), 1u);
    EXPECT_EQ(pair.server.tun[0], Bytes({5, 6}));
}

TEST(Mends, KeyLimitRenegotiationWhileWaitingToBecomePrimaryIsKept)
{
    EngineSetup setup;
    // Blowfish has 64-bit blocks, the kind of cipher for which a limit on the data under one key
    // matters.
    setup.cipher = CryptoAlgs::BF_CBC;
    setup.digest = CryptoAlgs::SHA1;
    EnginePair pair(setup);
    pair.pump();
    KC& key = *pair.client.primary_key();
    ASSERT_TRUE(key.is_active());
    // The key has one pending event, and it is not the renegotiation. The request made next must
    // not be lost to that event.
    ASSERT_EQ(key.scheduled_event_type(), KC::EV_BECOME_PRIMARY);
    key.schedule_key_limit_renegotiation();
    // The request is counted at once, although the renegotiation itself starts later.
    EXPECT_EQ(pair.client.counting.count(Error::N_KEY_LIMIT_RENEG), 1u);
    // The renegotiation follows a second after the become-primary time.
    ASSERT_TRUE(run_until(pair, 70, [&] { return pair.client.secondary_key() != nullptr; }));
    // Key id 1 is the first after the initial key 0, so exactly one renegotiation has begun.
    EXPECT_EQ(pair.client.secondary_key()->key_id(), 1u);
    EXPECT_FALSE(pair.client.invalidated());
}

TEST(Mends, PeerSessionIdNotLearntFromReplayOrForgery)
{
    EngineSetup setup;
    setup.wrap = ControlWrap::TLS_AUTH;
    ClientOnly c(setup);
    // The layout is that of a complete 42-byte tls-auth reset, but the HMAC field is just 20 zero
    // bytes. It therefore passes any length check and is refused at the HMAC.
    Bytes forged = cat({{0x40}, sid_bytes(make_sid(0x5A)), Bytes(20, 0), be32(1), be32(0), {0x00}, be32(0)});
    c.engine.receive(forged);
    // A valid reset would have taught the client this session id, as in
    // AcksAppliedOnlyAfterEveryCheck. An id learnt from a forged packet would make the client
    // refuse the real server's packets.
    EXPECT_FALSE(c.engine.psid_peer().defined());
    EXPECT_EQ(c.engine.counting.count(Error::HMAC_ERROR), 1u);
}

} // namespace
} // namespace quor::test
