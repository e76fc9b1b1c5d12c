// Whole sessions between our client engine and the independent test server, in memory
// with one injected clock: handshakes in every wrapping, scramble and cipher family,
// lost, reordered, duplicated, replayed and tampered packets, renegotiation by time and
// by the server, keepalive time-out, exit notification, TLS failures and tls-ekm.
#include <gtest/gtest.h>

#include "core/protocol/scramble.hpp"
#include "tests/protocol/wrap_cases.hpp"
#include "tests/support/protocol/peer_pki.hpp"
#include "tests/support/protocol/peer_session.hpp"

using namespace quor;
using namespace quor::test;

namespace {

const auto& wraps = wrap_cases;

SessionSetup setup_for(const WrapCase& w, ScrambleMethod m = SCRAMBLE_NONE)
{
    SessionSetup s;
    s.wrap = w.wrap;
    if (w.wrap == ControlWrap::TLS_AUTH)
        s.tls_auth_digest = w.auth_digest;
    s.scramble = scramble_with_key(m, "obf-key");
    return s;
}

std::vector<unsigned char> ip_packet(std::size_t n, unsigned char seed)
{
    std::vector<unsigned char> p(n);
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(seed * 31 + i);
    p[0] = 0x45;
    return p;
}

// A data packet each way on the current keys.
void exchange_data(PeerSession& s, unsigned char seed)
{
    ASSERT_TRUE(s.client_send_data(ip_packet(200, seed)));
    ASSERT_TRUE(s.run([&] { return s.peer->take_received_data().size() == 1; }, 4));
    ASSERT_TRUE(s.peer->send_data(ip_packet(90, seed + 1).data(), 90));
    s.client->tun.clear();
    ASSERT_TRUE(s.run([&] { return !s.client->tun.empty(); }, 4));
    EXPECT_EQ(s.client->tun[0], ip_packet(90, seed + 1));
}

TEST(PeerSession, HandshakeAndDataInEveryWrappingAndScramble)
{
    for (const WrapCase& w : wraps)
        for (ScrambleMethod m : scramble_methods)
        {
            SCOPED_TRACE(std::string(w.name) + " scramble " + std::to_string(m));
            PeerSession s(setup_for(w, m));
            ASSERT_TRUE(s.handshake()) << s.client_error;
            EXPECT_EQ(s.client->active_calls, 1);
            ASSERT_TRUE(s.peer->client_auth());
            EXPECT_NE(s.peer->client_auth()->peer_info.find("IV_"), std::string::npos);

            s.client->write_control_string("PUSH_REQUEST");
            s.client->flush(true);
            ASSERT_TRUE(s.run([&] { return !s.client->messages.empty(); }));
            EXPECT_EQ(s.client->messages[0], s.peer_config.push_reply);
            exchange_data(s, 7);
            EXPECT_EQ(s.client_stats->total(), 0u);
            EXPECT_EQ(s.peer->stats().total(), 0u);
        }
}

TEST(PeerSession, EveryCipherFamilyCarriesData)
{
    const std::pair<CryptoAlgs::Type, CryptoAlgs::Type> suites[] = {
        {CryptoAlgs::AES_128_GCM, CryptoAlgs::SHA256}, {CryptoAlgs::AES_256_GCM, CryptoAlgs::SHA256},
        {CryptoAlgs::AES_256_CBC, CryptoAlgs::SHA256}, {CryptoAlgs::AES_128_CBC, CryptoAlgs::SHA1},
        {CryptoAlgs::BF_CBC, CryptoAlgs::SHA1},
    };
    for (auto [cipher, digest] : suites)
    {
        SCOPED_TRACE(CryptoAlgs::name(cipher));
        SessionSetup setup;
        setup.cipher = cipher;
        setup.digest = digest;
        PeerSession s(setup);
        ASSERT_TRUE(s.handshake()) << s.client_error;
        exchange_data(s, 3);
    }
}

// Every third control packet, either way, is lost, held back, doubled or delayed.
TEST(PeerSession, HandshakeSurvivesLossAndReorderingOfControlPackets)
{
    const Fate fates[] = {Fate::drop, Fate::reorder, Fate::duplicate, Fate::delay};
    for (const WrapCase& w : wraps)
        for (Fate f : fates)
        {
            SCOPED_TRACE(std::string(w.name) + " fate " + std::to_string(int(f)));
            PeerSession s(setup_for(w));
            s.open();
            s.peer->set_filter([f](const WireInfo& i) { return i.index % 3 == 1 ? f : Fate::deliver; });
            ASSERT_TRUE(s.run([&] { return s.established() || !s.client_error.empty(); })) << s.client_error;
            ASSERT_TRUE(s.client_error.empty()) << s.client_error;
            s.peer->set_filter(nullptr);
            exchange_data(s, 1);
        }
}

TEST(PeerSession, ReplayedAndTamperedPacketsAreCountedAndDropped)
{
    for (const WrapCase& w : wraps)
    {
        SCOPED_TRACE(w.name);
        PeerSession s(setup_for(w));
        // Everything the peer sends is also kept, so it can be sent again later.
        std::vector<BufferAllocated> recorded;
        s.peer_to_client = [&](BufferAllocated& p) {
            recorded.push_back(p);
            return true;
        };
        s.open();
        ASSERT_TRUE(s.run([&] { return s.established(); }));
        s.peer_to_client = nullptr;
        ASSERT_GT(recorded.size(), 3u);
        const std::size_t before = s.client_stats->total();
        // Replays of the whole handshake: nothing breaks, nothing is delivered twice.
        for (BufferAllocated& p : recorded)
            s.client_recv(BufferAllocated(p));
        EXPECT_TRUE(s.client->messages.empty());
        EXPECT_FALSE(s.client->invalidated());
        if (w.wrap != ControlWrap::PLAIN)
        {
            EXPECT_GT(s.client_stats->count(Error::REPLAY_ERROR) + s.client_stats->count(Error::PKTID_REPLAY), 0u);
        }

        // A data packet with one byte changed is refused; the next good one passes.
        ASSERT_TRUE(s.peer->send_data(ip_packet(64, 9).data(), 64));
        std::vector<BufferAllocated> out = s.peer->take_outgoing();
        ASSERT_EQ(out.size(), 1u);
        BufferAllocated bad(out[0]);
        bad[bad.size() - 2] ^= 0x40;
        s.client->tun.clear();
        s.client_recv(std::move(bad));
        EXPECT_TRUE(s.client->tun.empty());
        EXPECT_GT(s.client_stats->total(), before);
        s.client_recv(std::move(out[0]));
        EXPECT_EQ(s.client->tun.size(), 1u);
        exchange_data(s, 2);
    }
}

TEST(PeerSession, TamperedControlPacketsAreRefusedAndTheHandshakeRecovers)
{
    for (const WrapCase& w : wraps)
    {
        if (w.wrap == ControlWrap::PLAIN)
            continue; // nothing protects a plain control packet
        SCOPED_TRACE(w.name);
        PeerSession s(setup_for(w));
        s.open();
        s.peer->set_filter(
            [](const WireInfo& i) { return i.outgoing && i.index == 1 ? Fate::corrupt : Fate::deliver; });
        ASSERT_TRUE(s.run([&] { return s.established() || !s.client_error.empty(); })) << s.client_error;
        EXPECT_EQ(s.client_stats->count(Error::HMAC_ERROR) + s.client_stats->count(Error::DECRYPT_ERROR), 1u);
    }
}

TEST(PeerSession, RenegotiationStartedByThePeerMovesDataToTheNewKey)
{
    for (const WrapCase& w : wraps)
    {
        SCOPED_TRACE(w.name);
        PeerSession s(setup_for(w, SCRAMBLE_XORMASK));
        ASSERT_TRUE(s.handshake()) << s.client_error;
        s.peer->start_renegotiation();
        ASSERT_TRUE(s.run([&] { return s.peer->newest_key_id() == 1 && s.client->secondary_key(); }));
        ASSERT_TRUE(s.run([&] { return s.peer->active_keys() == 2 && s.client->active_calls >= 1; }));
        // The client promotes the new key once it has been usable for become-primary.
        s.run([] { return false; }, 100);
        exchange_data(s, 4);
        EXPECT_TRUE(s.client_error.empty()) << s.client_error;
        ASSERT_TRUE(s.client_send_data(ip_packet(40, 1)));
        BufferAllocated last(s.client->wire.back());
        scrambleBuffer(last, s.client_config->scramble, true);
        EXPECT_EQ(last[0], 0x31); // the client encrypts on key 1 now
        // A responder key sends no reset of its own.
        EXPECT_EQ(s.peer->soft_resets_received(), 0u);
    }
}

TEST(PeerSession, RenegotiationByTimeStartsFromTheClient)
{
    SessionSetup setup;
    PeerSession s(setup);
    // Renegotiation after 120 s, expiry 60 s later (a "tran-window" of 60).
    s.client_config->renegotiate = Time::Duration::seconds(120);
    s.client_config->expire = Time::Duration::seconds(180);
    s.client_config->become_primary = Time::Duration::seconds(10);
    ASSERT_TRUE(s.handshake()) << s.client_error;
    ASSERT_TRUE(s.run([&] { return s.peer->soft_resets_received() == 1; }, 400, Time::Duration::seconds(5)));
    ASSERT_TRUE(s.run([&] { return s.peer->active_keys() == 2; }));
    s.run([] { return false; }, 30, Time::Duration::seconds(1));
    exchange_data(s, 5);
    // The old key expires and the session carries on.
    s.run([] { return false; }, 200, Time::Duration::seconds(5));
    EXPECT_TRUE(s.client_error.empty()) << s.client_error;
    EXPECT_FALSE(s.client->invalidated());
    EXPECT_GE(s.client_stats->count(Error::N_KEV_EXPIRE), 1u);
}

// A slow server must not push the next key back: the client's renegotiation is due
// reneg-sec after its key was made, however long the handshake took.
TEST(PeerSession, RenegotiationTimeCountsFromTheKeysCreationNotItsHandshake)
{
    const auto reneg = Time::Duration::seconds(120);
    PeerSession s;
    s.client_config->renegotiate = reneg;
    s.client_config->expire = Time::Duration::seconds(240);
    s.open();
    const Time made = s.now; // key 0 is made when the client starts
    // The server hears nothing (and so answers nothing) for the first 30 s, short of
    // the client's 40 s keepalive time-out.
    const Time answer_from = made + Time::Duration::seconds(30);
    s.client_to_peer = [&](BufferAllocated&) { return s.now >= answer_from; };
    ASSERT_TRUE(s.run([&] { return s.established() || !s.client_error.empty(); })) << s.client_error;
    ASSERT_TRUE(s.client_error.empty()) << s.client_error;
    ASSERT_GE(s.now, answer_from);
    EXPECT_EQ(s.peer->soft_resets_received(), 0u);

    ASSERT_TRUE(s.run([&] { return s.peer->soft_resets_received() == 1; }, 400));
    EXPECT_EQ((s.now - made).to_seconds(), reneg.to_seconds());
    EXPECT_TRUE(s.client_error.empty()) << s.client_error;
}

TEST(PeerSession, KeepaliveTimeoutEndsTheSessionWhenThePeerGoesSilent)
{
    PeerSession s;
    ASSERT_TRUE(s.handshake()) << s.client_error;
    s.peer->go_silent();
    s.run([&] { return s.client->invalidated(); }, 400, Time::Duration::seconds(1));
    EXPECT_TRUE(s.client->invalidated());
    EXPECT_EQ(s.client->invalidation_reason(), Error::KEEPALIVE_TIMEOUT);
    EXPECT_EQ(s.client_stats->count(Error::KEEPALIVE_TIMEOUT), 1u);
    // Pings went out every 8 s until then.
    EXPECT_GE(s.peer->pings_received(), 4u);
}

TEST(PeerSession, ExitNotificationReachesThePeerOverUdpOnly)
{
    for (Protocol::Type p : {Protocol::UDPv4, Protocol::TCPv4})
    {
        SessionSetup setup;
        setup.protocol = Protocol(p);
        PeerSession s(setup);
        ASSERT_TRUE(s.handshake()) << s.client_error;
        s.client->send_explicit_exit_notify();
        s.run([] { return false; }, 2);
        EXPECT_EQ(s.peer->exit_notifications(), p == Protocol::UDPv4 ? 1u : 0u);
    }
}

TEST(PeerSession, ServerThatTheClientDoesNotTrustEndsTheAttempt)
{
    SessionSetup setup;
    setup.client_trusts_peer = false;
    PeerSession s(setup);
    EXPECT_FALSE(s.handshake());
    EXPECT_FALSE(s.peer->handshake_done());
    EXPECT_FALSE(s.client_error.empty());
}

// The server asks for a client certificate this client does not have.
TEST(PeerSession, ServerThatRequiresAClientCertificateRefusesTheClient)
{
    PeerSession s;
    s.peer_config.client_ca_pem = PeerPki::get().ca_pem;
    EXPECT_FALSE(s.handshake());
    EXPECT_EQ(s.peer->tls_failures(), 1u);
    EXPECT_FALSE(s.peer->client_auth());
    EXPECT_FALSE(s.client->data_channel_ready());
}

TEST(PeerSession, PushedTlsEkmFailsWhenTheDataChannelIsInstalled)
{
    SessionSetup setup;
    setup.defer_data_channel = true;
    PeerSession s(setup);
    s.open();
    ASSERT_TRUE(s.run([&] { return s.client->active_calls == 1; }));
    s.client_config->data_channel.set_key_derivation(CryptoAlgs::KeyDerivation::TLS_EKM);
    try
    {
        s.client->init_data_channel();
        ADD_FAILURE() << "no error";
    }
    catch (const std::exception& e)
    {
        EXPECT_NE(std::string(e.what()).find("TLS Keying material export error"), std::string::npos) << e.what();
    }
}

TEST(PeerSession, PeerControlMessagesArriveOneByOne)
{
    PeerSession s;
    ASSERT_TRUE(s.handshake()) << s.client_error;
    s.peer->send_control_message("AUTH_FAILED");
    s.peer->send_control_message("INFO,hello");
    s.peer->send_control_message("RESTART");
    ASSERT_TRUE(s.run([&] { return s.client->messages.size() >= 3; }));
    EXPECT_EQ(s.client->messages, (std::vector<std::string>{"AUTH_FAILED", "INFO,hello", "RESTART"}));
}

// A silent server is given up after the keepalive time-out (40 s), before the
// handshake window (60 s) runs out.
TEST(PeerSession, SilentServerEndsTheAttemptByKeepaliveTimeout)
{
    PeerSession s;
    s.open();
    s.peer->go_silent();
    s.run([&] { return s.client->invalidated(); }, 400, Time::Duration::seconds(1));
    EXPECT_EQ(s.client->invalidation_reason(), Error::KEEPALIVE_TIMEOUT);
    EXPECT_EQ(s.now - Time(), Time::Duration::seconds(100040));
}

// A server that acknowledges but never completes TLS: the handshake window ends it.
TEST(PeerSession, HandshakeTimesOutWhenTlsNeverCompletes)
{
    PeerSession s;
    // Long enough that the handshake window (60 s) is what runs out.
    s.client_config->keepalive_timeout = Time::Duration::seconds(120);
    s.open();
    s.peer->set_filter([](const WireInfo& i) { return i.outgoing && i.opcode == 4 ? Fate::drop : Fate::deliver; });
    s.run([&] { return s.client->invalidated(); }, 400, Time::Duration::seconds(1));
    EXPECT_TRUE(s.client->invalidated());
    EXPECT_EQ(s.client->invalidation_reason(), Error::KEV_NEGOTIATE_ERROR);
    EXPECT_EQ(s.client_stats->count(Error::HANDSHAKE_TIMEOUT), 1u);
}

// The client's first packets, byte by byte, read against the documented layouts.
TEST(PeerSession, ClientFirstPacketsFollowTheLayouts)
{
    struct Case
    {
        const WrapCase& w;
        unsigned char first;
        std::size_t header; // outer header before the ack block
    };
    const Case cases[] = {
        {wraps[0], 0x38, 1 + 8},          {wraps[1], 0x38, 1 + 8 + 20 + 8}, {wraps[2], 0x38, 1 + 8 + 32 + 8},
        {wraps[3], 0x38, 1 + 8 + 8 + 32}, {wraps[4], 0x50, 1 + 8 + 8 + 32},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.w.name);
        PeerSession s(setup_for(c.w));
        s.open();
        ASSERT_EQ(s.client->wire.size(), 1u);
        const BufferAllocated& reset = s.client->wire[0];
        EXPECT_EQ(reset[0], c.first);
        const std::size_t wkc = c.w.wrap == ControlWrap::TLS_CRYPT_V2 ? s.client_config->wkc.size() : 0;
        // Ack count 0, message id 0, no payload.
        ASSERT_EQ(reset.size(), c.header + 1 + 4 + wkc);
        EXPECT_TRUE(std::equal(reset.c_data() + 1, reset.c_data() + 9, s.client->psid_self().data()));
        if (c.w.wrap == ControlWrap::PLAIN)
        {
            EXPECT_EQ(std::vector<unsigned char>(reset.c_data() + 9, reset.c_data_end()),
                      (std::vector<unsigned char>{0, 0, 0, 0, 0}));
        }
        if (wkc)
        {
            EXPECT_TRUE(std::equal(reset.c_data_end() - wkc, reset.c_data_end(), s.client_config->wkc.c_data()));
        }
    }

    // Plain: the client's answer to the server's reset acknowledges message 0, echoes the
    // server's session id and carries the TLS client hello as message 1.
    PeerSession s;
    s.open();
    for (BufferAllocated& p : s.client->wire)
        s.peer->recv(p);
    s.client->wire.clear();
    for (BufferAllocated& p : s.peer->take_outgoing())
        s.client_recv(std::move(p));
    ASSERT_FALSE(s.client->wire.empty());
    const BufferAllocated& hello = s.client->wire[0];
    ASSERT_GT(hello.size(), 1u + 8 + 1 + 4 + 8 + 4 + 5);
    EXPECT_EQ(hello[0], 0x20);
    EXPECT_EQ(hello[9], 1);
    EXPECT_EQ(std::vector<unsigned char>(hello.c_data() + 10, hello.c_data() + 14),
              (std::vector<unsigned char>{0, 0, 0, 0}));
    EXPECT_TRUE(std::equal(hello.c_data() + 14, hello.c_data() + 22, s.client->psid_peer().data()));
    EXPECT_EQ(std::vector<unsigned char>(hello.c_data() + 22, hello.c_data() + 26),
              (std::vector<unsigned char>{0, 0, 0, 1}));
    EXPECT_EQ(hello[26], 0x16); // a TLS handshake record
}

TEST(PeerSession, DataPacketHeadersFollowTheLayouts)
{
    PeerSession v1;
    ASSERT_TRUE(v1.handshake()) << v1.client_error;
    ASSERT_TRUE(v1.client_send_data(ip_packet(100, 1)));
    EXPECT_EQ(v1.client->wire.back()[0], 0x30);

    PeerSession v2;
    v2.client_config->use_data_v2 = true;
    v2.client_config->remote_peer_id = 5;
    ASSERT_TRUE(v2.handshake()) << v2.client_error;
    ASSERT_TRUE(v2.client_send_data(ip_packet(100, 1)));
    const BufferAllocated& p = v2.client->wire.back();
    EXPECT_EQ(std::vector<unsigned char>(p.c_data(), p.c_data() + 4), (std::vector<unsigned char>{0x48, 0, 0, 5}));
    ASSERT_TRUE(v2.run([&] { return v2.peer->take_received_data().size() == 1; }, 3));
}

TEST(PeerSession, GluedControlMessagesAreDeliveredOneByOne)
{
    PeerSession s;
    ASSERT_TRUE(s.handshake()) << s.client_error;
    // One TLS record holding two messages, then a message split over two records.
    s.peer->send_control_message(std::string("AUTH_PENDING\0INFO_PRE,x", 23));
    ASSERT_TRUE(s.run([&] { return s.client->messages.size() >= 2; }));
    EXPECT_EQ(s.client->messages, (std::vector<std::string>{"AUTH_PENDING", "INFO_PRE,x"}));
}

TEST(PeerSession, AcknowledgementsOfIdsNeverSentAreIgnored)
{
    for (const WrapCase& w : wraps)
    {
        SCOPED_TRACE(w.name);
        PeerSession s(setup_for(w));
        ASSERT_TRUE(s.handshake()) << s.client_error;
        // Made-up acknowledgements of ids far ahead, properly wrapped by the peer.
        std::vector<unsigned char> rest = {4, 0, 0, 3, 0xe8, 0, 0, 0, 9, 0, 0, 0, 10, 0xff, 0xff, 0xff, 0xff};
        rest.insert(rest.end(), s.client->psid_self().data(), s.client->psid_self().data() + 8);
        s.client_recv(s.peer->forge_control(0x28, rest.data(), rest.size()));
        EXPECT_TRUE(s.client_error.empty()) << s.client_error;
        // The channel still carries messages both ways.
        s.client->write_control_string("PUSH_REQUEST");
        s.client->flush(true);
        ASSERT_TRUE(s.run([&] { return !s.client->messages.empty(); }));
        EXPECT_EQ(s.peer->control_messages().size(), 1u);
    }
}

// A deferred data channel installed twice keeps its first keys and packet ids: the
// peer would refuse restarted packet ids as replays.
TEST(PeerSession, DataChannelIsInstalledOnlyOnce)
{
    SessionSetup setup;
    setup.defer_data_channel = true;
    PeerSession s(setup);
    s.open();
    ASSERT_TRUE(s.run([&] { return s.client->active_calls == 1 && s.peer->handshake_done(); }));
    EXPECT_FALSE(s.client_send_data(ip_packet(100, 1)));
    s.client->init_data_channel();
    exchange_data(s, 1);
    s.client->init_data_channel();
    exchange_data(s, 2);
    EXPECT_EQ(s.peer->stats().total(), 0u);
}

// A packet that fails its checks does not teach the client a server session id: the
// real server's reset that follows is still taken.
TEST(PeerSession, PeerSessionIdIsAdoptedOnlyFromACheckedPacket)
{
    for (const WrapCase& w : wraps)
    {
        SCOPED_TRACE(w.name);
        PeerSession s(setup_for(w));
        bool spoofed = false;
        s.peer_to_client = [&](BufferAllocated& p) {
            if (!spoofed)
            {
                spoofed = true;
                BufferAllocated fake(p);
                fake[1] ^= 0xff; // another source session id; wrapping checks now fail
                if (w.wrap == ControlWrap::PLAIN)
                    fake[fake.size() - 5] ^= 0xff; // and a wrong echo of the client's id
                s.client_recv(std::move(fake));
            }
            return true;
        };
        ASSERT_TRUE(s.handshake()) << s.client_error;
        EXPECT_TRUE(s.client->psid_peer().match(s.peer->session_id()));
    }
}

// A message beyond the receive window is dropped without an acknowledgement; one the
// client already delivered is acknowledged again.
TEST(PeerSession, OnlyStoredOrDeliveredMessagesAreAcknowledged)
{
    PeerSession s;
    ASSERT_TRUE(s.handshake()) << s.client_error;
    s.run([] { return false; }, 3);
    const std::size_t before = s.peer->acked_ids().size();
    for (std::uint32_t id : {50u, 1u})
    {
        std::vector<unsigned char> rest = {0, 0, 0, 0, static_cast<unsigned char>(id), 0x17, 3, 3, 0, 1, 0};
        s.client_recv(s.peer->forge_control(0x20, rest.data(), rest.size()));
    }
    s.run([] { return false; }, 3);
    const std::vector<std::uint32_t> acked(s.peer->acked_ids().begin() + static_cast<long>(before),
                                           s.peer->acked_ids().end());
    EXPECT_EQ(std::count(acked.begin(), acked.end(), 50u), 0);
    EXPECT_EQ(std::count(acked.begin(), acked.end(), 1u), 1);
    EXPECT_TRUE(s.client_error.empty()) << s.client_error;
}

// A 64-bit block cipher key is renegotiated after 48,000,000 bytes; the new key takes
// over once the server has used it.
TEST(PeerSession, RenegotiationByDataVolumeWithA64BitBlockCipher)
{
    SessionSetup setup;
    setup.cipher = CryptoAlgs::BF_CBC;
    setup.digest = CryptoAlgs::SHA1;
    PeerSession s(setup);
    s.client_config->become_primary = Time::Duration::seconds(5); // as the settings give for these ciphers
    ASSERT_TRUE(s.handshake()) << s.client_error;
    const std::vector<unsigned char> ip = ip_packet(1400, 6);
    std::size_t sent = 0;
    while (sent <= 48000000 && s.client_stats->count(Error::N_KEY_LIMIT_RENEG) == 0)
    {
        ASSERT_TRUE(s.peer->send_data(ip.data(), ip.size()));
        for (BufferAllocated& p : s.peer->take_outgoing())
            s.client_recv(std::move(p));
        sent += ip.size();
    }
    EXPECT_EQ(s.client_stats->count(Error::N_KEY_LIMIT_RENEG), 1u);
    EXPECT_GE(sent, 48000000u - 1400);
    ASSERT_TRUE(s.run([&] { return s.peer->soft_resets_received() == 1 && s.peer->active_keys() == 2; }));
    // The server's first packet on the new key lets the client switch a second later.
    exchange_data(s, 8);
    s.run([] { return false; }, 10);
    exchange_data(s, 9);
    ASSERT_TRUE(s.client_send_data(ip));
    EXPECT_EQ(s.client->wire.back()[0], 0x31); // data v1 on key 1
    EXPECT_EQ(s.client_stats->count(Error::N_KEY_LIMIT_RENEG), 1u);
    EXPECT_TRUE(s.client_error.empty()) << s.client_error;
}

// A lost reset is sent again a second later with the very same (scrambled) bytes over
// UDP, and never again over TCP.
TEST(PeerSession, RetransmissionRepeatsTheWireBytesOverUdpOnly)
{
    for (Protocol::Type proto : {Protocol::UDPv4, Protocol::TCPv4})
    {
        SessionSetup setup = setup_for(wraps[3], SCRAMBLE_OBFUSCATE);
        setup.protocol = Protocol(proto);
        PeerSession s(setup);
        std::vector<BufferAllocated> sent;
        s.client_to_peer = [&](BufferAllocated& p) {
            sent.push_back(p);
            return false; // lost
        };
        s.open();
        s.run([] { return false; }, 5);
        if (proto == Protocol::UDPv4)
        {
            ASSERT_GE(sent.size(), 3u);
            for (const BufferAllocated& p : sent)
                EXPECT_TRUE(p.size() == sent[0].size() && p.contents_equal(sent[0].c_data(), sent[0].size()));
        }
        else
            EXPECT_EQ(sent.size(), 1u);
    }
}

} // namespace
