// The in-memory session between our client engine and the test peer.
#include "tests/support/protocol/peer_session.hpp"

#include <algorithm>

#include "core/crypto/mbedtls_crypto_api.hpp"
#include "core/protocol/crypto_dc_select.hpp"
#include "core/protocol/scramble.hpp"
#include "core/protocol/tls_prf.hpp"
#include "core/tls/mbedtls_context.hpp"
#include "tests/support/protocol/peer_pki.hpp"
#include "tests/support/tls/tls_test_peer.hpp"

namespace quor::test {

namespace {

// Distinct from every other test key, and the same in every run.
VPNStaticKey session_static_key()
{
    // The bytes run 3, 10, 17 and so on, wrapping at 256: index 36 gives 255 and index 37 gives 6.
    unsigned char k[VPNStaticKey::KEY_SIZE];
    for (std::size_t i = 0; i < sizeof(k); ++i)
        k[i] = static_cast<unsigned char>(i * 7 + 3);
    VPNStaticKey key;
    key.set(k, sizeof(k));
    return key;
}

Bytes session_v2_client_key()
{
    // A different multiplier and offset (1, 12, 23 and so on) keep this key apart from the static
    // key above.
    Bytes k(VPNStaticKey::KEY_SIZE);
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<unsigned char>(i * 11 + 1);
    return k;
}

} // namespace

// Fills both configurations from one setup so that cipher, digest, scramble and transport kind
// agree. Nothing runs until open(), which leaves tests room to change either side first.
PeerSession::PeerSession(const SessionSetup& setup)
    : now(Time() + Time::Duration::seconds(100000)), client_stats(new CountingStats())
{
    const PeerPki& pki = PeerPki::get();

    MbedTLSContext::Config::Ptr tls(new MbedTLSContext::Config());
    tls->set_mode(Mode(Mode::CLIENT));
    tls->set_rng(RandomAPI::Ptr(new TestRandom("session client tls")));
    tls->set_local_cert_enabled(false);
    // Trusting the unrelated CA makes the client refuse the peer's certificate, which is how a
    // test provokes a trust failure.
    tls->load_ca(setup.client_trusts_peer ? pki.ca_pem : pki.other_ca_pem, true);

    ProtoContext::Config::Ptr c(new ProtoContext::Config());
    c->frame = frame_init(true, 1500, 1250, false);
    tls->set_frame(c->frame);
    c->tls_factory = tls->new_factory();
    c->prf_factory.reset(new CryptoTLSPRFFactory());
    c->rng.reset(new TestRandom("session client rng"));
    c->prng.reset(new TestRandom("session client prng"));
    // The engine reads time through this pointer, so advancing now is enough to move its clock.
    // This object must stay at its address while the configuration is in use.
    c->clock = &now;
    // The factory receives the frame, statistics and prng as they are at this point, so all three
    // must be set earlier.
    c->data_channel.set_factory(
        CryptoDCFactory::Ptr(new CryptoDCSelect<MbedTLSCryptoAPI>(c->frame, client_stats, c->prng)));
    c->data_channel.set_cipher(setup.cipher);
    c->data_channel.set_digest(setup.digest);
    c->reliable_window = 4;
    c->max_ack_list = 4;
    c->handshake_window = Time::Duration::seconds(60);
    // Renegotiation is due at half the key's expiry time, which leaves the new key time to take
    // over.
    c->renegotiate = Time::Duration::seconds(3600);
    c->expire = Time::Duration::seconds(7200);
    c->become_primary = Time::Duration::seconds(60);
    c->tls_timeout = Time::Duration::seconds(1);
    c->keepalive_ping = Time::Duration::seconds(8);
    c->keepalive_timeout = Time::Duration::seconds(40);
    c->defer_data_channel = setup.defer_data_channel;
    c->protocol = setup.protocol;
    c->scramble = setup.scramble;

    TestPeerConfig& p = peer_config;
    p.wrap = setup.wrap;
    p.cipher = setup.cipher;
    p.digest = setup.digest;
    p.scramble = setup.scramble;
    p.cert_pem = pki.server_cert_pem;
    p.key_pem = pki.server_key_pem;
    p.stream = setup.protocol.is_reliable();
    p.push_reply = "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,route-gateway 10.8.0.1";
    p.keepalive_ping = Time::Duration::seconds(10);

    switch (setup.wrap)
    {
    case ControlWrap::PLAIN: break;
    case ControlWrap::TLS_AUTH:
        c->tls_key = p.tls_key = session_static_key();
        c->tls_auth_context = CryptoControlHMACFactory().new_obj(setup.tls_auth_digest);
        p.tls_auth_digest = setup.tls_auth_digest;
        // The two directions must be opposite, so that the half of the key one side signs with is
        // the half the other verifies with.
        c->key_direction = 1;
        p.key_direction = 0;
        break;
    case ControlWrap::TLS_CRYPT:
        c->tls_key = p.tls_key = session_static_key();
        c->tls_crypt_context = CryptoTLSCryptFactory().new_obj(CryptoAlgs::SHA256, CryptoAlgs::AES_256_CTR);
        break;
    case ControlWrap::TLS_CRYPT_V2:
    {
        // The peer is given only the server key. The client holds its own key in plain form
        // together with the wrapped copy, which the peer can open to learn the same key.
        p.v2_server_key = TLSCryptV2TestServerKey::from_seed(0x21);
        const Bytes kc = session_v2_client_key();
        const Bytes wkc = p.v2_server_key->wrap(kc, {'s', 'e', 's', 's'});
        c->tls_key.set(kc.data(), kc.size());
        c->wkc.init(wkc.data(), wkc.size(), 0);
        c->tls_crypt_context = CryptoTLSCryptFactory().new_obj(CryptoAlgs::SHA256, CryptoAlgs::AES_256_CTR);
        c->tls_crypt_v2 = true;
        break;
    }
    }
    client_config = c;
}

void PeerSession::open()
{
    // The peer is built before the client, so wherever client is set, peer is too. The first
    // packets are left in the client's wire until run() carries them over.
    peer = std::make_unique<TestPeer>(peer_config, now);
    client = std::make_unique<SessionClient>(client_config, client_stats);
    try
    {
        client->reset();
        client->set_protocol(client_config->protocol);
        client->start();
        client->flush(true);
    }
    catch (const std::exception& e)
    {
        client_error = e.what();
    }
}

void PeerSession::client_recv(BufferAllocated&& packet)
{
    // After an error the client counts as ended, and later packets are ignored so that the first
    // error is kept.
    if (!client_error.empty())
        return;
    try
    {
        // Unscrambling has to come before classification, because the packet type is read from the
        // packet's own bytes.
        scrambleBuffer(packet, client_config->scramble, true);
        ProtoContext::PacketType type(packet, *client);
        if (type.is_control())
        {
            client->control_net_recv(type, std::move(packet));
            client->flush(true);
        }
        else if (type.is_data())
        {
            client->data_decrypt(type, packet);
            // Decryption can leave the buffer empty, and then there is nothing to pass to the
            // tunnel.
            if (!packet.empty())
                client->tun.emplace_back(packet.c_data(), packet.c_data() + packet.size());
            client->flush(false);
        }
        else
            client_stats->error(Error::KEY_STATE_ERROR);
    }
    catch (const std::exception& e)
    {
        client_error = e.what();
    }
}

bool PeerSession::client_send_data(const std::vector<unsigned char>& ip)
{
    BufferAllocated buf;
    (*client_config->frame)[Frame::CTX_TUN_READ].prepare(buf);
    buf.write(ip.data(), ip.size());
    // No exception is caught here, so one thrown by encryption reaches the test instead of
    // client_error.
    client->data_encrypt(buf);
    if (buf.empty())
        return false;
    scrambleBuffer(buf, client_config->scramble, false);
    // The packet is only queued; it reaches the peer when run() next moves the wire.
    client->wire.push_back(std::move(buf));
    return true;
}

void PeerSession::move_client_wire(bool& moved)
{
    std::vector<BufferAllocated> out;
    // Taking the whole queue first keeps the loop valid if a filter makes the client send again;
    // such packets wait for the next round.
    out.swap(client->wire);
    for (BufferAllocated& p : out)
    {
        // A packet the filter drops still counts as movement, so the clock stands still for that
        // round.
        moved = true;
        if (!client_to_peer || client_to_peer(p))
            peer->recv(p);
    }
}

void PeerSession::advance(Time::Duration d)
{
    now += d;
    // The peer does its timed work even when the client has failed.
    peer->advance(now);
    // A session ends its attempt once the primary key is dead; so does this driver.
    if (!client_error.empty() || client->invalidated())
        return;
    try
    {
        if (client->next_housekeeping() <= now)
            client->housekeeping();
    }
    catch (const std::exception& e)
    {
        client_error = e.what();
    }
}

bool PeerSession::run(const std::function<bool()>& done, int max_steps, Time::Duration step)
{
    for (int i = 0; i < max_steps; ++i)
    {
        if (done())
            return true;
        bool moved = false;
        move_client_wire(moved);
        for (BufferAllocated& p : peer->take_outgoing())
        {
            moved = true;
            if (!peer_to_client || peer_to_client(p))
                client_recv(std::move(p));
        }
        // Time passes only when both directions are quiet, so no timer fires ahead of packets
        // already in flight.
        if (!moved)
        {
            const Time due = std::min(client->next_housekeeping(), peer->next_event());
            const Time latest = now + step;
            // With step at 1 s and now at 100 s, an event due at 100.3 s moves the clock to 100.3
            // s, and one due at 160 s moves it only to 101 s.
            Time to = std::min(due, latest);
            // An event already due would leave the clock where it is, so a minimal tick guarantees
            // progress.
            if (to <= now)
                to = now + Time::Duration::binary_ms(1);
            advance(to - now);
        }
    }
    // Checked once more, since the last step may have met the condition.
    return done();
}

bool PeerSession::established() const
{
    return client && client->data_channel_ready() && peer->handshake_done();
}

bool PeerSession::handshake()
{
    open();
    // The run also stops on a client error or a dead key, so established() decides the result.
    // Running out of steps gives false as well.
    return run([this] { return established() || !client_error.empty() || client->invalidated(); }) && established();
}

} // namespace quor::test
