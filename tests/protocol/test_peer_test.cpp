// The in-memory server peer against a small hand-driven client built from the packet
// layouts: handshakes in every wrapping and scramble, the bytes of its first answers,
// loss, reordering, duplication, tampering and replays, renegotiation it starts,
// control messages, data, and silence.
#include <gtest/gtest.h>

#include "tests/protocol/mini_client.hpp"
#include "tests/support/protocol/peer_pki.hpp"
#include "tests/support/protocol/test_peer.hpp"
#include "tests/protocol/wrap_cases.hpp"
#include "tests/protocol/wrap_fixtures.hpp"

using namespace quor;
using namespace quor::test;

namespace {

// The tests pick modes by index and rely on the order: 0 is plain, 1 and 2 carry a 20 and a 32
// byte digest, 4 uses a wrapped client key. Reordering wrap_cases would change what they test.
const auto& modes = wrap_cases;

Scramble scramble(ScrambleMethod m)
{
    return scramble_with_key(m);
}

// Shared by the session setup and the tests that compare it with the key the peer unwrapped.
const Bytes client_v2_key = pattern_key(0x33);

// One peer and one client with matching settings. The constructor only fills in the two
// configurations; the ends are built in open(), so a test can change either side in between, and
// later changes come too late.
struct Session
{
    TestPeerConfig pc;
    MiniClientConfig cc;
    std::unique_ptr<TestPeer> peer;
    std::unique_ptr<MiniClient> client;
    // Only run() moves this clock. Tests that call advance() themselves pass now plus an offset
    // and leave it unchanged, so such offsets all count from the same moment.
    Time now = Time() + Time::Duration::seconds(1000);

    explicit Session(const WrapCase& mode = modes[0], Scramble s = Scramble(),
                     CryptoAlgs::Type cipher = CryptoAlgs::AES_256_GCM)
    {
        const PeerPki& pki = PeerPki::get();
        pc.wrap = cc.wrap = mode.wrap;
        pc.tls_key = cc.tls_key = make_static_key(0x5c);
        // Without this the digest keeps its configured default, which the other wrappings do not
        // need changed.
        if (mode.wrap == ControlWrap::TLS_AUTH)
            pc.tls_auth_digest = cc.tls_auth_digest = mode.auth_digest;
        pc.v2_server_key = TLSCryptV2TestServerKey::from_seed(9);
        if (mode.wrap == ControlWrap::TLS_CRYPT_V2)
        {
            // The peer's server key wraps the client key with two bytes of metadata. The client
            // gets both the plain key and the wrapped form, from which the peer recovers the key
            // and the metadata.
            const Bytes wkc = pc.v2_server_key->wrap(client_v2_key, {'m', 'd'});
            // Replaces the shared static key set above, on the client only, since in this mode
            // each client has its own.
            cc.tls_key.set(client_v2_key.data(), client_v2_key.size());
            cc.wkc = BufferAllocated(wkc.data(), wkc.size(), 0);
        }
        pc.scramble = cc.scramble = s;
        pc.cipher = cc.cipher = cipher;
        pc.digest = cc.digest = CryptoAlgs::SHA256;
        pc.cert_pem = pki.server_cert_pem;
        pc.key_pem = pki.server_key_pem;
        cc.ca_pem = pki.ca_pem;
        pc.push_reply = "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 0";
    }

    void open()
    {
        // The peer is given the time and reacts to advance(). The client has no clock and resends
        // only when retransmit() is called.
        peer = std::make_unique<TestPeer>(pc, now);
        client = std::make_unique<MiniClient>(cc);
    }

    // Moves packets both ways; when nothing moves, time steps by a second so that the
    // peer retransmits or releases what it holds. Stops when done() or after max steps.
    bool run(const std::function<bool()>& done, int max_steps = 200)
    {
        for (int i = 0; i < max_steps; ++i)
        {
            // Tested once before each step. A condition may therefore take data out of a queue,
            // but it must keep what it took if it is not yet satisfied.
            if (done())
                return true;
            bool moved = false;
            // The client goes first, so a request and the peer's direct answer to it both travel
            // within one step.
            for (BufferAllocated& p : client->take_outgoing())
            {
                peer->recv(p);
                moved = true;
            }
            for (BufferAllocated& p : peer->take_outgoing())
            {
                client->recv(std::move(p));
                moved = true;
            }
            if (!moved)
            {
                // The clock moves only when both directions are idle. A loss-free exchange thus
                // never waits for timers, while a lost packet is resent after a quiet step.
                now += Time::Duration::seconds(1);
                peer->advance(now);
                client->retransmit();
            }
        }
        // Looks once more, because the last step may have delivered what was awaited.
        return done();
    }

    bool handshake()
    {
        // Builds fresh ends from the current configuration, so the settings must be final by now.
        open();
        client->start();
        // Waits for both sides, as one can finish while its last packets are still on their way to
        // the other.
        return run([&] { return peer->handshake_done() && client->key(0).dc; });
    }
};

std::vector<unsigned char> bytes(const Buffer& b)
{
    return {b.c_data(), b.c_data() + b.size()};
}

// Makes a recognisable payload: bytes count up from seed, and the first is 0x45, which marks an
// IPv4 header of five words. n must be at least 1, since byte 0 is written regardless.
std::vector<unsigned char> ip_packet(std::size_t n, unsigned char seed)
{
    std::vector<unsigned char> p(n);
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(seed + i);
    p[0] = 0x45;
    return p;
}

TEST(TestPeer, CompletesHandshakeInEveryWrappingAndScramble)
{
    for (const WrapCase& mode : modes)
        for (ScrambleMethod m : scramble_methods)
        {
            SCOPED_TRACE(std::string(mode.name) + " scramble " + std::to_string(m));
            Session s(mode, scramble(m));
            ASSERT_TRUE(s.handshake()) << s.client->tls_error;
            // Checks the pointer before the lines below follow it.
            ASSERT_TRUE(s.peer->client_auth());
            EXPECT_EQ(s.peer->client_auth()->username, "user");
            EXPECT_EQ(s.peer->client_auth()->password, "secret");
            EXPECT_EQ(s.peer->client_auth()->peer_info, "IV_VER=test\nIV_PROTO=2\n");
            EXPECT_EQ(s.peer->client_auth()->options, "V4,dev-type tun,tls-client");
            // Each side must end up with the options string the other one sent.
            EXPECT_EQ(s.client->server_options, s.pc.options_string);

            s.client->send_control("PUSH_REQUEST");
            ASSERT_TRUE(s.run([&] { return !s.client->messages.empty(); }));
            EXPECT_EQ(s.client->messages[0], s.pc.push_reply);
            EXPECT_EQ(s.peer->control_messages(), std::vector<std::string>{"PUSH_REQUEST"});

            ASSERT_TRUE(s.client->send_data(ip_packet(100, 1), 0));
            // Taking the data empties the queue, so the condition has to succeed on the call that
            // sees the packet. Three steps are enough because nothing is lost.
            ASSERT_TRUE(s.run([&] { return s.peer->take_received_data().size() == 1; }, 3));
            ASSERT_TRUE(s.peer->send_data(ip_packet(60, 2).data(), 60));
            ASSERT_TRUE(s.run([&] { return !s.client->data.empty(); }, 3));
            EXPECT_EQ(s.client->data[0], ip_packet(60, 2));
            // A clean session counts no error at all on either side, so a packet wrongly refused
            // and then resent would still fail here.
            EXPECT_EQ(s.peer->stats().total(), 0u);
            EXPECT_EQ(s.client->stats().total(), 0u);
            if (mode.wrap == ControlWrap::TLS_CRYPT_V2)
            {
                ASSERT_TRUE(s.peer->v2_client_key());
                // The peer was given only the wrapped form, so a match shows that it unwrapped the
                // key and metadata itself.
                EXPECT_EQ(s.peer->v2_client_key()->key, client_v2_key);
                EXPECT_EQ(s.peer->v2_client_key()->metadata, (Bytes{'m', 'd'}));
            }
        }
}

TEST(TestPeer, EveryCipherFamilyCarriesData)
{
    // Covers AEAD ciphers, CBC ciphers that need a separate HMAC, and Blowfish with its 8-byte
    // blocks.
    for (CryptoAlgs::Type cipher : {CryptoAlgs::AES_128_GCM, CryptoAlgs::AES_256_GCM, CryptoAlgs::AES_256_CBC,
                                    CryptoAlgs::AES_128_CBC, CryptoAlgs::BF_CBC})
    {
        SCOPED_TRACE(CryptoAlgs::name(cipher));
        Session s(modes[0], Scramble(), cipher);
        ASSERT_TRUE(s.handshake());
        ASSERT_TRUE(s.client->send_data(ip_packet(1400, 3), 0));
        std::vector<std::vector<unsigned char>> got;
        ASSERT_TRUE(s.run(
            [&] {
                // Keeps what was taken, since a second call after the condition is met would find
                // the queue empty.
                got = s.peer->take_received_data();
                return !got.empty();
            },
            3));
        EXPECT_EQ(got[0], ip_packet(1400, 3));
    }
}

// The answer to a hard reset, byte by byte, in each wrapping: opcode 8 with key id 0,
// the server's session id, one acknowledgement of message 0 echoing the client's
// session id, and message id 0 with no payload.
TEST(TestPeer, AnswersHardResetWithTheDocumentedLayout)
{
    struct Case
    {
        const WrapCase& mode;
        std::size_t size;
    };
    // Opcode 1, session id 8, ack count 1, acked id 4, echoed session id 8 and message id 4 make
    // 26. The digest modes add the digest and then 8 bytes of packet id and time, giving 54 and
    // 66; the last two put those 8 bytes before a 32-byte tag, also 66.
    const Case cases[] = {
        {modes[0], 1 + 8 + 1 + 4 + 8 + 4},          {modes[1], 1 + 8 + 20 + 8 + 1 + 4 + 8 + 4},
        {modes[2], 1 + 8 + 32 + 8 + 1 + 4 + 8 + 4}, {modes[3], 1 + 8 + 8 + 32 + 1 + 4 + 8 + 4},
        {modes[4], 1 + 8 + 8 + 32 + 1 + 4 + 8 + 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mode.name);
        Session s(c.mode);
        s.open();
        s.client->start();
        std::vector<BufferAllocated> out = s.client->take_outgoing();
        ASSERT_EQ(out.size(), 1u);
        // The opcode sits in the high five bits and the key id in the low three: 0x50 is opcode 10
        // and 0x38 is opcode 7, both with key id 0.
        EXPECT_EQ(out[0][0], c.mode.wrap == ControlWrap::TLS_CRYPT_V2 ? 0x50 : 0x38);
        s.peer->recv(out[0]);
        out = s.peer->take_outgoing();
        ASSERT_EQ(out.size(), 1u);
        const std::vector<unsigned char> p = bytes(out[0]);
        ASSERT_EQ(p.size(), c.size);
        EXPECT_EQ(p[0], 0x40);
        if (c.mode.wrap == ControlWrap::PLAIN)
        {
            const unsigned char* csid = s.client->session_id().data();
            // Starts after the opcode and the server's session id, nine bytes in. The server's id
            // is not compared, the client's echoed one is.
            const std::vector<unsigned char> rest(p.begin() + 9, p.end());
            std::vector<unsigned char> want = {1, 0, 0, 0, 0};
            want.insert(want.end(), csid, csid + 8);
            want.insert(want.end(), {0, 0, 0, 0});
            EXPECT_EQ(rest, want);
        }
        // The client's own view of it.
        s.client->recv(std::move(out[0]));
        // In the wrapped modes the contents are not compared above, so the client unwrapping and
        // accepting the packet is what proves them.
        EXPECT_TRUE(s.client->key(0).server_reset);
        EXPECT_TRUE(s.client->key(0).reset_acked);
    }
}

TEST(TestPeer, DataPacketsCarryTheConfiguredHeader)
{
    Session s;
    // Set before the handshake, because open() builds the peer from these values.
    s.pc.send_data_v2 = true;
    s.pc.peer_id = 5;
    ASSERT_TRUE(s.handshake());
    ASSERT_TRUE(s.peer->send_data(ip_packet(40, 0).data(), 40));
    std::vector<BufferAllocated> out = s.peer->take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    // 0x48 is opcode 9 with key id 0, followed by the peer id 5 in three bytes, high byte first.
    EXPECT_EQ(std::vector<unsigned char>(out[0].c_data(), out[0].c_data() + 4),
              (std::vector<unsigned char>{0x48, 0, 0, 5}));
    s.client->recv(std::move(out[0]));
    ASSERT_EQ(s.client->data.size(), 1u);

    Session v1;
    ASSERT_TRUE(v1.handshake());
    ASSERT_TRUE(v1.peer->send_data(ip_packet(40, 0).data(), 40));
    out = v1.peer->take_outgoing();
    // Without send_data_v2 the packet starts with opcode 6, key id 0. at() throws if nothing was
    // sent, where [] would read past the end.
    EXPECT_EQ(out.at(0)[0], 0x30);
}

TEST(TestPeer, RetransmitsWhatWasLostEverySecond)
{
    Session s;
    s.open();
    // Each direction counts its own packets from 0, so this drops the peer's first answer. The
    // resend has a later index and gets through.
    s.peer->set_filter([](const WireInfo& w) { return w.outgoing && w.index == 0 ? Fate::drop : Fate::deliver; });
    s.client->start();
    for (BufferAllocated& p : s.client->take_outgoing())
        s.peer->recv(p);
    EXPECT_FALSE(s.peer->has_outgoing());
    // Both times count from the unchanged s.now: 900 ms is just too early, one second is due.
    s.peer->advance(s.now + Time::Duration::milliseconds(900));
    EXPECT_FALSE(s.peer->has_outgoing());
    s.peer->advance(s.now + Time::Duration::seconds(1));
    std::vector<BufferAllocated> out = s.peer->take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    // The same message (id 0), now without the acknowledgement it carried first.
    const std::vector<unsigned char> p = bytes(out[0]);
    // Five zero bytes remain after the session id: an ack count of 0 and message id 0. With no
    // acks there is no echoed session id either.
    EXPECT_EQ(p[0], 0x40);
    EXPECT_EQ(std::vector<unsigned char>(p.begin() + 9, p.end()), (std::vector<unsigned char>{0, 0, 0, 0, 0}));
}

TEST(TestPeer, HandshakeSurvivesLossReorderingDuplicationAndDelayOfItsPackets)
{
    // The filter below hits packets 1, 4, 7 and so on. Packet 0 always passes, and a resent packet
    // has a new index, so the same message is not hit forever.
    const Fate fates[] = {Fate::drop, Fate::reorder, Fate::duplicate, Fate::delay};
    for (const WrapCase& mode : modes)
        for (Fate fate : fates)
        {
            SCOPED_TRACE(std::string(mode.name) + " fate " + std::to_string(int(fate)));
            Session s(mode);
            s.open();
            // Every third packet of the peer suffers.
            s.peer->set_filter(
                [fate](const WireInfo& w) { return w.outgoing && w.index % 3 == 1 ? fate : Fate::deliver; });
            s.client->start();
            // Recovery depends on the idle steps of run(), which move the clock and resend on both
            // sides.
            ASSERT_TRUE(s.run([&] { return s.peer->handshake_done() && s.client->key(0).dc; }));
        }
}

TEST(TestPeer, CountsDuplicatesAndAcknowledgesThemAgain)
{
    Session s;
    s.open();
    s.peer->set_filter([](const WireInfo& w) { return !w.outgoing && w.index == 0 ? Fate::duplicate : Fate::deliver; });
    s.client->start();
    for (BufferAllocated& p : s.client->take_outgoing())
        s.peer->recv(p);
    // The copy is counted as a duplicate message but does not count as a second hard reset.
    EXPECT_EQ(s.peer->duplicate_messages(), 1u);
    EXPECT_EQ(s.peer->hard_resets(), 1u);
    // The reset (with the ack) and a standalone ack of the copy.
    const std::vector<BufferAllocated> out = s.peer->take_outgoing();
    ASSERT_EQ(out.size(), 2u);
    // 0x28 is opcode 5 with key id 0, a packet that carries only acknowledgements.
    EXPECT_EQ(out[1][0], 0x28);
}

TEST(TestPeer, RefusesTamperedAndReplayedControlPackets)
{
    struct Case
    {
        const WrapCase& mode;
        Error::Type tampered;
        Error::Type replayed;
    };
    const Case cases[] = {
        {modes[1], Error::HMAC_ERROR, Error::PKTID_REPLAY},
        {modes[3], Error::HMAC_ERROR, Error::PKTID_REPLAY},
        {modes[4], Error::HMAC_ERROR, Error::PKTID_REPLAY},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mode.name);
        Session s(c.mode);
        s.open();
        s.client->start();
        std::vector<BufferAllocated> out;
        ASSERT_TRUE(s.run([&] { return s.peer->handshake_done() && s.client->key(0).dc; }));
        // A fresh control packet, fed once, then again, then with one byte flipped.
        s.run([] { return false; }, 2);
        // The two steps above let pending packets drain, so the next thing the client sends is
        // this one message.
        s.client->send_control("PUSH_REQUEST");
        out = s.client->take_outgoing();
        ASSERT_EQ(out.size(), 1u);
        // Both copies are made before the first delivery, so each one starts from the bytes as
        // they were sent.
        BufferAllocated copy(out[0]);
        BufferAllocated bad(out[0]);
        bad[bad.size() - 1] ^= 1;
        s.peer->recv(out[0]);
        // The original must pass without any error, or the counts below would prove nothing.
        EXPECT_EQ(s.peer->stats().total(), 0u);
        s.peer->recv(copy);
        EXPECT_EQ(s.peer->stats().count(c.replayed), 1u);
        s.peer->recv(bad);
        // The altered packet repeats a packet id already seen, yet counts as an HMAC error.
        // Authentication is thus checked before replay.
        EXPECT_EQ(s.peer->stats().count(c.tampered), 1u);
    }
}

TEST(TestPeer, RefusesAWrappedClientKeyItDidNotMake)
{
    Session s(modes[4]);
    // Wraps the right client key under the server key of seed 77, while the peer holds seed 9, so
    // only the wrapping is foreign.
    const Bytes foreign = TLSCryptV2TestServerKey::from_seed(77).wrap(client_v2_key);
    s.cc.wkc = BufferAllocated(foreign.data(), foreign.size(), 0);
    s.open();
    s.client->start();
    for (BufferAllocated& p : s.client->take_outgoing())
        s.peer->recv(p);
    // No answer goes out, so the sender learns nothing from the refusal.
    EXPECT_FALSE(s.peer->has_outgoing());
    EXPECT_EQ(s.peer->stats().count(Error::TLS_CRYPT_META_FAIL), 1u);
    EXPECT_EQ(s.peer->v2_client_key(), nullptr);
}

TEST(TestPeerKeys, WrapsAndUnwrapsClientKeys)
{
    const TLSCryptV2TestServerKey server = TLSCryptV2TestServerKey::from_seed(1);
    const Bytes meta = {1, 2, 3};
    Bytes wkc = server.wrap(client_v2_key, meta);
    // A 32-byte tag, the 256-byte key, 3 bytes of metadata and a 2-byte length: 293 in all.
    ASSERT_EQ(wkc.size(), 32u + 256 + 3 + 2);
    auto back = server.unwrap(wkc.data(), wkc.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->key, client_v2_key);
    EXPECT_EQ(back->metadata, meta);
    // One flipped bit in each part: the tag, the key, the last metadata byte (290) and the last
    // length byte (292).
    for (std::size_t at : {std::size_t(0), std::size_t(40), wkc.size() - 3, wkc.size() - 1})
    {
        Bytes bad = wkc;
        bad[at] ^= 0x10;
        EXPECT_FALSE(server.unwrap(bad.data(), bad.size())) << at;
    }
    EXPECT_FALSE(TLSCryptV2TestServerKey::from_seed(2).unwrap(wkc.data(), wkc.size()));
    // 100 bytes cannot even hold the tag and the key, and must give an empty result like the
    // others.
    EXPECT_FALSE(server.unwrap(wkc.data(), 100));
}

TEST(TestPeer, StartsARenegotiationOnTheNextKeyId)
{
    for (const WrapCase& mode : modes)
    {
        SCOPED_TRACE(mode.name);
        Session s(mode, scramble(SCRAMBLE_OBFUSCATE));
        ASSERT_TRUE(s.handshake());
        s.peer->start_renegotiation();
        std::vector<BufferAllocated> out = s.peer->take_outgoing();
        ASSERT_EQ(out.size(), 1u);
        // Unscrambling works in place, and the client still needs the scrambled packet, so the
        // header is read from a copy.
        BufferAllocated first(out[0]);
        scrambleBuffer(first, s.pc.scramble, true);
        // 0x19 is opcode 3 shifted left by three, plus 1.
        EXPECT_EQ(first[0], 0x19); // soft reset, key id 1
        s.client->recv(std::move(out[0]));
        // has_key(1) comes before key(1), because the client has no such key until it has handled
        // the reset.
        ASSERT_TRUE(s.run([&] { return s.peer->newest_key_id() == 1 && s.client->has_key(1) && s.client->key(1).dc; }));
        // The old key stays beside the new one, so packets sent under it are still readable.
        EXPECT_EQ(s.peer->active_keys(), 2u);
        EXPECT_EQ(s.peer->soft_resets_received(), 0u); // the client answers with TLS alone
        ASSERT_TRUE(s.peer->send_data(ip_packet(80, 4).data(), 80));
        ASSERT_TRUE(s.run([&] { return !s.client->data.empty(); }, 3));
        ASSERT_TRUE(s.client->send_data(ip_packet(80, 5), 1));
        ASSERT_TRUE(s.client->send_data(ip_packet(80, 6), 0)); // the old key still decrypts
        std::size_t got = 0;
        // Adds up over several calls, since each take empties the queue and the two packets need
        // not arrive in the same step.
        ASSERT_TRUE(s.run([&] { return (got += s.peer->take_received_data().size()) == 2; }, 3));
    }
}

TEST(TestPeer, AnswersAClientRenegotiation)
{
    Session s;
    ASSERT_TRUE(s.handshake());
    // The argument is the key id, so this opens key 1 in the running session.
    s.client->start(1);
    ASSERT_TRUE(s.run([&] { return s.peer->newest_key_id() == 1 && s.client->key(1).dc; }));
    EXPECT_EQ(s.peer->soft_resets_received(), 1u);
    // The count is still the one from the first handshake, so renewing the key did not begin a new
    // session.
    EXPECT_EQ(s.peer->hard_resets(), 1u);
}

TEST(TestPeer, DeliversControlMessagesQueuedBeforeTheKeyIsActive)
{
    Session s;
    s.open();
    // Queued before the client has sent anything. The peer must hold both messages until the key
    // can carry them, and keep their order.
    s.peer->send_control_message("AUTH_FAILED,bad password");
    s.peer->send_control_message("HALT");
    s.client->start();
    ASSERT_TRUE(s.run([&] { return s.client->messages.size() == 2; }));
    EXPECT_EQ(s.client->messages, (std::vector<std::string>{"AUTH_FAILED,bad password", "HALT"}));
}

TEST(TestPeer, SplitsControlMessagesThatArriveTogether)
{
    Session s;
    ASSERT_TRUE(s.handshake());
    // Two messages in one TLS record, the third cut across two.
    s.client->key(0).tls->write_cleartext_unbuffered("A\0B\0C", 5);
    // The C above was written without a closing zero byte, so the peer must hold it until this
    // write ends the message, giving CD.
    s.client->send_control("D");
    ASSERT_TRUE(s.run([&] { return s.peer->control_messages().size() == 3; }));
    EXPECT_EQ(s.peer->control_messages(), (std::vector<std::string>{"A", "B", "CD"}));
}

TEST(TestPeer, RecognisesPingsAndExitNotification)
{
    Session s;
    s.pc.keepalive_ping = Time::Duration::seconds(10);
    ASSERT_TRUE(s.handshake());
    ASSERT_TRUE(s.client->send_data(std::vector<unsigned char>(wire::keepalive_ping, wire::keepalive_ping + 16), 0));
    // Both payloads have fixed contents, 16 bytes for the ping and 17 for the exit notice, and
    // travel as ordinary data packets.
    ASSERT_TRUE(s.client->send_data(std::vector<unsigned char>(wire::exit_notify, wire::exit_notify + 17), 0));
    s.run([] { return false; }, 2);
    EXPECT_EQ(s.peer->pings_received(), 1u);
    EXPECT_EQ(s.peer->exit_notifications(), 1u);
    // Recognised payloads are counted and kept out of the received data.
    EXPECT_TRUE(s.peer->take_received_data().empty());
    // The peer's own ping, due ten seconds after it was made.
    s.client->data.clear();
    // Calls advance() directly, with no run() in between, so the only data the client can now
    // receive is what the peer sends on its own.
    s.peer->advance(s.now + Time::Duration::seconds(10));
    for (BufferAllocated& p : s.peer->take_outgoing())
        s.client->recv(std::move(p));
    ASSERT_EQ(s.client->data.size(), 1u);
    // The client does not filter pings, so the payload shows up in its data and can be compared.
    EXPECT_EQ(s.client->data[0], std::vector<unsigned char>(wire::keepalive_ping, wire::keepalive_ping + 16));
}

TEST(TestPeer, SilentPeerSendsNothing)
{
    Session s;
    s.open();
    s.peer->go_silent();
    s.client->start();
    for (BufferAllocated& p : s.client->take_outgoing())
        s.peer->recv(p);
    // Thirty seconds would normally bring several resends, and none may come out while the peer is
    // silent.
    s.peer->advance(s.now + Time::Duration::seconds(30));
    EXPECT_FALSE(s.peer->has_outgoing());
    s.peer->go_silent(false);
    // Ending the silence does not send anything by itself here; the later time is what makes the
    // resend due.
    s.peer->advance(s.now + Time::Duration::seconds(31));
    EXPECT_TRUE(s.peer->has_outgoing()); // the reset, retransmitted
}

TEST(TestPeer, CorruptedPacketsFailTheirChecksOnTheClient)
{
    Session s(modes[1]);
    s.open();
    // Needs a mode with a digest, so that the client can notice the damaged first answer.
    s.peer->set_filter([](const WireInfo& w) { return w.outgoing && w.index == 0 ? Fate::corrupt : Fate::deliver; });
    s.client->start();
    ASSERT_TRUE(s.run([&] { return s.peer->handshake_done() && s.client->key(0).dc; }));
    // Exactly one error: the damaged packet is dropped and its resend arrives intact, which is how
    // the handshake above still completes.
    EXPECT_EQ(s.client->stats().count(Error::HMAC_ERROR), 1u);
}

TEST(TestPeer, ForgesPacketsTheClientCannotTellFromItsOwn)
{
    for (const WrapCase& mode : modes)
    {
        SCOPED_TRACE(mode.name);
        Session s(mode, scramble(SCRAMBLE_OBFUSCATE));
        ASSERT_TRUE(s.handshake());
        // A body of one byte, an ack count of 0, is the smallest valid acknowledgement packet.
        const unsigned char empty_acks[] = {0};
        s.client->recv(s.peer->forge_control(0x28, empty_acks, sizeof(empty_acks)));
        // The forged packet passes unscrambling, authentication and the replay check in every
        // mode, as any failure would be counted.
        EXPECT_EQ(s.client->stats().total(), 0u);
        // A hostile packet never escapes the peer as an exception.
        const unsigned char junk[] = {0x20, 9, 9};
        // There is nothing to assert afterwards: GoogleTest reports an exception that leaves the
        // test body as a failure.
        s.peer->recv(junk, sizeof(junk));
    }
}

TEST(TestPeer, RequiresAClientCertificateWhenAskedTo)
{
    const PeerPki& pki = PeerPki::get();
    Session with;
    // Giving the peer a client CA is what makes it demand a certificate.
    with.pc.client_ca_pem = pki.ca_pem;
    with.cc.cert_pem = pki.client_cert_pem;
    with.cc.key_pem = pki.client_key_pem;
    EXPECT_TRUE(with.handshake());

    Session without;
    without.pc.client_ca_pem = pki.ca_pem;
    // The condition never comes true, so this runs through all the steps of run() before giving
    // up.
    EXPECT_FALSE(without.handshake());
    // The refusal is counted once, although the client goes on resending during the remaining
    // steps.
    EXPECT_EQ(without.peer->tls_failures(), 1u);
    EXPECT_FALSE(without.client->key(0).dc);
}

} // namespace
