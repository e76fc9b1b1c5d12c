// A deliberately small client, driven by hand from the documented packet layouts, used
// to test the in-memory server peer before and apart from the real engine. It sends one
// control message at a time and waits for its acknowledgement (no window, no timers),
// runs TLS as a client and key method 2, and keys a data channel per key id.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto/mbedtls_crypto_api.hpp"
#include "core/protocol/compress_context.hpp"
#include "core/protocol/control_hmac.hpp"
#include "core/protocol/control_wrap.hpp"
#include "core/protocol/crypto_dc_select.hpp"
#include "core/protocol/packet_id.hpp"
#include "core/protocol/scramble.hpp"
#include "core/protocol/tls_prf.hpp"
#include "core/tls/mbedtls_context.hpp"
#include "tests/protocol/counting_stats.hpp"
#include "tests/support/protocol/test_peer.hpp"
#include "tests/support/tls/tls_test_peer.hpp"

namespace quor::test {

// The settings must agree with the server peer under test, since the client negotiates none of
// them: cipher and digest are used as given when the data channel is built.
struct MiniClientConfig
{
    ControlWrap::Mode wrap = ControlWrap::PLAIN;
    VPNStaticKey tls_key;
    CryptoAlgs::Type tls_auth_digest = CryptoAlgs::SHA1;
    // Handed to ControlWrap together with tls_key, whatever the wrap mode.
    BufferAllocated wkc;
    CryptoAlgs::Type cipher = CryptoAlgs::AES_256_GCM;
    CryptoAlgs::Type digest = CryptoAlgs::SHA256;
    Scramble scramble;
    std::string ca_pem;
    std::string cert_pem; // empty: no client certificate
    std::string key_pem;
    std::string username = "user";
    std::string password = "secret";
};

// The caller moves packets by hand: recv() takes one from the server, take_outgoing() gives back
// what the client wants sent, and retransmit() stands in for a timer. Almost every control path
// ends in pump(), which advances TLS and emits at most one packet per call.
class MiniClient
{
  public:
    // State of one key id: its own TLS session, message numbering in both directions and data
    // channel. The session ids, the control wrapping and the outgoing list are shared by all keys.
    struct Key
    {
        unsigned int id = 0;
        SSLAPI::Ptr tls;
        bool reset_acked = false;
        bool server_reset = false;
        bool tls_started = false;
        bool auth_sent = false;
        // Stays 0 until this key's first message goes out, which recv() uses to tell a key the
        // server started from one started here.
        std::uint32_t next_id = 0;
        std::vector<std::vector<unsigned char>> queue; // [op, payload...]
        bool waiting = false;                          // a message is unacknowledged
        std::vector<unsigned char> last;               // it, for retransmission
        std::uint32_t last_id = 0;
        std::uint32_t recv_next = 0;
        // Messages by id, held until all lower ids have arrived; the pair is opcode and payload.
        std::map<std::uint32_t, std::pair<unsigned int, std::vector<unsigned char>>> stored;
        // Ids received but not yet acknowledged; the next packet sent for this key carries them
        // and empties the list.
        std::vector<std::uint32_t> acks;
        // Decrypted TLS text not yet parsed. A record or message may arrive in pieces, so the
        // remainder waits here.
        std::vector<unsigned char> text;
        TLSPRF self{false};
        TLSPRF server{true};
        CryptoDCInstance::Ptr dc;
    };

    explicit MiniClient(MiniClientConfig config)
        : config_(std::move(config)), frame_(frame_init(true, 1500, 1250, false)), stats_(new CountingStats()),
          rng_(new TestRandom("mini client"))
    {
        MbedTLSContext::Config::Ptr tls(new MbedTLSContext::Config());
        tls->set_mode(Mode(Mode::CLIENT));
        tls->set_rng(rng_);
        tls->set_frame(frame_);
        tls->load_ca(config_.ca_pem, true);
        // Without a certificate the local one has to be switched off explicitly, so TLS is not set
        // up expecting one.
        if (config_.cert_pem.empty())
            tls->set_local_cert_enabled(false);
        else
        {
            tls->load_cert(config_.cert_pem);
            tls->load_private_key(config_.key_pem);
        }
        tls_factory_ = tls->new_factory();

        ControlWrap::Config wc;
        wc.tls_key = config_.tls_key;
        wc.key_direction = 1;
        wc.frame = frame_;
        wc.stats = stats_;
        wc.wkc = config_.wkc;
        // The >= below relies on the order of the Mode values: both tls-crypt modes must stay at
        // or above TLS_CRYPT, and TLS_AUTH and PLAIN below it. PLAIN gets neither context.
        if (config_.wrap == ControlWrap::TLS_AUTH)
            wc.tls_auth_context = CryptoControlHMACFactory().new_obj(config_.tls_auth_digest);
        else if (config_.wrap >= ControlWrap::TLS_CRYPT)
        {
            wc.tls_crypt_context = CryptoTLSCryptFactory().new_obj(CryptoAlgs::SHA256, CryptoAlgs::AES_256_CTR);
            wc.tls_crypt_v2 = config_.wrap == ControlWrap::TLS_CRYPT_V2;
        }
        wrap_ = std::make_unique<ControlWrap>(wc);
        wrap_->reset();
        sid_.randomize(*rng_);
    }

    // The hard reset (key 0) or a soft reset for key_id.
    void start(unsigned int key_id = 0)
    {
        Key& k = key(key_id);
        const unsigned int op =
            key_id ? wire::OP_SOFT_RESET
                   : (config_.wrap == ControlWrap::TLS_CRYPT_V2 ? wire::OP_RESET_CLIENT_V3 : wire::OP_RESET_CLIENT_V2);
        k.queue.push_back({static_cast<unsigned char>(op)});
        pump(k);
    }

    // Taken by value because descrambling and parsing consume the buffer in place. Control packets
    // that fail a check are dropped without a reply, so the sender has to send them again.
    void recv(BufferAllocated packet)
    {
        // Has to come first, since the opcode and key id are read from the first byte of the
        // descrambled packet.
        scrambleBuffer(packet, config_.scramble, true);
        if (packet.empty())
            return;
        const unsigned int op = wire::opcode(packet[0]);
        const unsigned int kid = wire::key_id(packet[0]);
        if (op == wire::OP_DATA_V1 || op == wire::OP_DATA_V2)
            return recv_data(packet, kid, op);
        ControlWrap::Header h;
        Error::Type err;
        if (!wrap_->decapsulate(packet, h, err))
            return;
        // Plain mode carries no packet id to test. In the other modes the id is recorded only
        // after decapsulation succeeds, so a forged packet cannot use up an id.
        if (config_.wrap != ControlWrap::PLAIN && !wrap_->pid_recv().test_add(h.pid, 0, true))
            return;
        // The server's session id is learned from the first packet that passes the checks above,
        // then stays fixed for all keys.
        if (!peer_sid_.defined())
            peer_sid_ = h.peer_session_id;
        if (!h.peer_session_id.match(peer_sid_))
            return;
        Key& k = key(kid);
        const unsigned int n = packet.pop_front();
        // The acknowledged ids themselves are skipped, as only one message per key can be
        // outstanding. The session id that follows them is present only when the count is above
        // zero.
        for (unsigned int i = 0; i < n; ++i)
            packet.read_alloc(4);
        if (n > 0)
        {
            ProtoSessionID echoed;
            echoed.read(packet);
            if (!echoed.match(sid_))
                return;
            k.waiting = false; // stop-and-wait: any ack is the one awaited
            k.reset_acked = true;
        }
        if (op != wire::OP_ACK)
        {
            const unsigned char* p = packet.read_alloc(4);
            const std::uint32_t id = (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
            // Recorded before the duplicate test below, so a message already processed is
            // acknowledged again. Otherwise a server whose acknowledgement got lost would keep
            // resending it.
            k.acks.push_back(id);
            if (id >= k.recv_next)
                k.stored[id] = {op, std::vector<unsigned char>(packet.c_data(), packet.c_data() + packet.size())};
            // Delivers strictly in id order, because TLS needs its bytes in sequence. If id 1
            // arrives before id 0 it waits in the map, and the arrival of 0 then releases both.
            for (auto it = k.stored.find(k.recv_next); it != k.stored.end(); it = k.stored.find(k.recv_next))
            {
                if (it->second.first == wire::OP_CONTROL)
                    k.tls->write_ciphertext_unbuffered(it->second.second.data(), it->second.second.size());
                else
                {
                    k.server_reset = true;
                    // A key the server started: the client sends no reset of its own, so
                    // there is nothing of ours to wait for.
                    if (it->second.first == wire::OP_SOFT_RESET && k.next_id == 0 && !k.waiting)
                        k.reset_acked = true;
                }
                k.stored.erase(it);
                ++k.recv_next;
            }
        }
        // Runs even if nothing new was delivered, so that the acknowledgement recorded above goes
        // out and the next queued message can follow.
        pump(k);
    }

    // Sends every unacknowledged message again (the caller's clock said so).
    void retransmit()
    {
        // The message is kept unwrapped and built anew by send(), with its old message id but a
        // fresh header and any acknowledgements pending by now.
        for (auto& [id, k] : keys_)
            if (k->waiting)
                send(*k, k->last[0], k->last.data() + 1, k->last.size() - 1, &k->last_id);
    }

    std::vector<BufferAllocated> take_outgoing()
    {
        std::vector<BufferAllocated> out;
        out.swap(out_);
        return out;
    }

    // Returns false until read_text() has built the data channel for this key. Asking for an
    // unknown key id creates that key as a side effect.
    bool send_data(const std::vector<unsigned char>& ip, unsigned int key_id)
    {
        Key& k = key(key_id);
        if (!k.dc)
            return false;
        BufferAllocated b;
        (*frame_)[Frame::CTX_ENCRYPT].prepare(b);
        b.write(ip.data(), ip.size());
        k.dc->encrypt(b, 0, nullptr);
        // The opcode goes on after encryption, and scrambling comes last so that it covers the
        // whole packet, the reverse of the order in recv().
        b.push_front(wire::first_byte(wire::OP_DATA_V1, key_id));
        scrambleBuffer(b, config_.scramble, false);
        out_.push_back(std::move(b));
        return true;
    }

    void send_control(const std::string& text, unsigned int key_id = 0)
    {
        Key& k = key(key_id);
        // The extra byte is the string's terminating NUL, which marks the end of a control message
        // inside the TLS stream.
        k.tls->write_cleartext_unbuffered(text.c_str(), text.size() + 1);
        pump(k);
    }

    // Creates the key and its TLS session on first use, so a packet from the server with a new key
    // id is enough to open one. has_key() tests for a key without creating it.
    Key& key(unsigned int id)
    {
        auto& p = keys_[id];
        if (!p)
        {
            p = std::make_unique<Key>();
            p->id = id;
            p->tls = tls_factory_->ssl();
        }
        return *p;
    }
    bool has_key(unsigned int id) const { return keys_.count(id) > 0; }

    // Filled by read_text() with one entry per NUL-terminated string, from all keys together and
    // without the key id.
    std::vector<std::string> messages;
    std::vector<std::vector<unsigned char>> data;
    std::string server_options;
    // Text of the latest exception thrown while reading TLS or sending the credentials; empty if
    // there was none.
    std::string tls_error;
    const ProtoSessionID& session_id() const { return sid_; }
    const ProtoSessionID& peer_session_id() const { return peer_sid_; }
    CountingStats& stats() { return *stats_; }

  private:
    void recv_data(BufferAllocated& packet, unsigned int kid, unsigned int op)
    {
        Key& k = key(kid);
        unsigned char hdr[4] = {};
        // A V2 header is four bytes, opcode included, and is passed on to decrypt(); a V1 header
        // is the opcode byte alone and is not. Packets that arrive before the key has a data
        // channel are dropped.
        const std::size_t skip = op == wire::OP_DATA_V2 ? 4 : 1;
        std::memcpy(hdr, packet.c_data(), std::min(skip, packet.size()));
        packet.advance(skip);
        if (!k.dc || k.dc->decrypt(packet, 0, op == wire::OP_DATA_V2 ? hdr : nullptr) != Error::SUCCESS)
            return;
        data.emplace_back(packet.c_data(), packet.c_data() + packet.size());
    }

    // The order matters. Reading cleartext also drives the handshake, the credentials follow once
    // TLS accepts them, and ciphertext is collected last so that records produced by the earlier
    // steps are queued in the same call. Then one message goes out if none is outstanding; the
    // rest wait for the next acknowledgement.
    void pump(Key& k)
    {
        if (k.reset_acked && k.server_reset && !k.tls_started)
        {
            k.tls_started = true;
            k.tls->start_handshake();
        }
        if (k.tls_started)
        {
            unsigned char buf[4096];
            try
            {
                for (ssize_t n; (n = k.tls->read_cleartext(buf, sizeof(buf))) > 0;)
                    k.text.insert(k.text.end(), buf, buf + n);
                // Tried on each call until TLS takes the data; before the handshake is through,
                // the write does not succeed and auth_sent stays false.
                if (!k.auth_sent)
                    send_auth(k);
            }
            catch (const std::exception& e)
            {
                tls_error = e.what();
            }
            read_text(k);
            while (k.tls->read_ciphertext_ready())
            {
                BufferPtr ct = k.tls->read_ciphertext();
                std::vector<unsigned char> m = {wire::OP_CONTROL};
                m.insert(m.end(), ct->c_data(), ct->c_data() + ct->size());
                k.queue.push_back(std::move(m));
            }
        }
        if (!k.waiting && !k.queue.empty())
        {
            // Moved to last rather than discarded, because retransmit() needs it until the
            // acknowledgement arrives.
            k.last = std::move(k.queue.front());
            k.queue.erase(k.queue.begin());
            k.last_id = k.next_id++;
            send(k, k.last[0], k.last.data() + 1, k.last.size() - 1, &k.last_id);
            k.waiting = true;
        }
        else if (!k.acks.empty())
            send(k, wire::OP_ACK, nullptr, 0, nullptr);
    }

    // Builds the acknowledgement count, the ids, the peer's session id, the message id and the
    // payload, in that order, then lets the wrapper add the header. A null msg_id leaves out the
    // message id, as bare acknowledgements have none. With id 0 pending and message 1 to send, the
    // body is 01, 00000000, the peer's session id, 00000001 and the payload.
    void send(Key& k, unsigned int op, const unsigned char* payload, std::size_t size, const std::uint32_t* msg_id)
    {
        BufferAllocated b;
        (*frame_)[Frame::CTX_ENCRYPT].prepare(b);
        b.push_back(static_cast<unsigned char>(k.acks.size()));
        for (std::uint32_t a : k.acks)
        {
            const unsigned char be[4] = {static_cast<unsigned char>(a >> 24), static_cast<unsigned char>(a >> 16),
                                         static_cast<unsigned char>(a >> 8), static_cast<unsigned char>(a)};
            b.write(be, 4);
        }
        // Pending ids exist only after recv() has learned the peer's session id, so the value
        // written here is defined.
        if (!k.acks.empty())
            peer_sid_.write(b);
        k.acks.clear();
        if (msg_id)
        {
            const std::uint32_t id = *msg_id;
            const unsigned char be[4] = {static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(id >> 16),
                                         static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
            b.write(be, 4);
        }
        if (size)
            b.write(payload, size);
        wrap_->gen_head(wire::first_byte(op, k.id), sid_, b, 0);
        scrambleBuffer(b, config_.scramble, false);
        out_.push_back(std::move(b));
    }

    // Written once TLS takes cleartext, that is once its handshake is through.
    void send_auth(Key& k)
    {
        // The random material is drawn once per key, so another attempt after a refused write
        // sends the same values that read_text() later uses for the key expansion.
        if (!k.self.initialized())
            k.self.randomize(*rng_);
        std::vector<unsigned char> m = {0, 0, 0, 0, 2};
        // The client's share is 112 bytes, a 48-byte pre-master secret and two 32-byte randoms;
        // the server's reply has only the two randoms.
        unsigned char material[112];
        Buffer mb(material, sizeof(material), false);
        k.self.write(mb);
        m.insert(m.end(), material, material + sizeof(material));
        // The order is part of the format. Each string has a two-byte big-endian length that
        // counts its terminating NUL: "user" becomes 00 05, the four letters and 00.
        for (const std::string* s : {&options_, &config_.username, &config_.password, &peer_info_})
        {
            const std::size_t n = s->size() + 1;
            m.push_back(static_cast<unsigned char>(n >> 8));
            m.push_back(static_cast<unsigned char>(n));
            m.insert(m.end(), s->begin(), s->end());
            m.push_back(0);
        }
        k.auth_sent = k.tls->write_cleartext_unbuffered(m.data(), m.size()) > 0;
    }

    // The first record from the server is its key method reply, and parsing it creates the data
    // channel. A set dc therefore means the reply is behind us and all later text is control
    // messages.
    void read_text(Key& k)
    {
        if (!k.dc)
        {
            // 00 00 00 00 02, two randoms, the options string.
            if (k.text.size() < 5 + 64 + 2)
                return;
            // The length sits at offset 69, after 5 header bytes and 64 bytes of randoms, and the
            // string starts at 71. If the record is incomplete, nothing is consumed and the next
            // call starts over.
            const std::size_t n = (std::size_t(k.text[69]) << 8) | k.text[70];
            if (k.text.size() < 71 + n)
                return;
            Buffer mb(k.text.data() + 5, 64, true);
            k.server.read(mb);
            // Drops the NUL counted in n; a length of zero gives an empty string instead of
            // wrapping around.
            server_options.assign(k.text.begin() + 71, k.text.begin() + 71 + static_cast<long>(n ? n - 1 : 0));
            k.text.erase(k.text.begin(), k.text.begin() + 71 + static_cast<long>(n));
            VPNStaticKey block;
            // Both sides must pass the randoms and session ids in the same roles, client first, or
            // they derive different keys.
            TLSPRF::generate_key_expansion(block, k.self, k.server, sid_, peer_sid_);
            CryptoDCSelect<MbedTLSCryptoAPI> select(frame_, stats_, rng_);
            k.dc = select.new_obj(config_.cipher, config_.digest, CryptoAlgs::KeyDerivation::PRF)->new_obj(k.id);
            using K = VPNStaticKey;
            // The channel says which keys it needs. As the client, this side encrypts with the
            // base slice and decrypts with the SLICE_DECRYPT one.
            if (k.dc->defined() & CryptoDCInstance::WANTS_CIPHER_KEYS)
                k.dc->init_cipher(block.slice(0), block.slice(K::SLICE_DECRYPT));
            if (k.dc->defined() & CryptoDCInstance::WANTS_HMAC_KEYS)
                k.dc->init_hmac(block.slice(K::SLICE_HMAC), block.slice(K::SLICE_HMAC | K::SLICE_DECRYPT));
            k.dc->init_pid(PacketID::SHORT_FORM, 0, PacketID::SHORT_FORM, "DATA", static_cast<int>(k.id), stats_);
            k.dc->consider_compression(CompressContext());
        }
        // A tail without a NUL stays in k.text for the next call: from "A", NUL, "B" only "A" is
        // delivered.
        for (auto z = std::find(k.text.begin(), k.text.end(), 0); z != k.text.end();
             z = std::find(k.text.begin(), k.text.end(), 0))
        {
            messages.emplace_back(k.text.begin(), z);
            k.text.erase(k.text.begin(), z + 1);
        }
    }

    MiniClientConfig config_;
    Frame::Ptr frame_;
    RCPtr<CountingStats> stats_;
    RandomAPI::Ptr rng_;
    SSLFactoryAPI::Ptr tls_factory_;
    std::unique_ptr<ControlWrap> wrap_;
    // One random id per client, drawn in the constructor and used for every key, including those
    // of soft resets.
    ProtoSessionID sid_;
    ProtoSessionID peer_sid_;
    std::map<unsigned int, std::unique_ptr<Key>> keys_;
    // Finished packets, already wrapped and scrambled, in sending order until take_outgoing()
    // removes them.
    std::vector<BufferAllocated> out_;
    std::string options_ = "V4,dev-type tun,tls-client";
    std::string peer_info_ = "IV_VER=test\nIV_PROTO=2\n";
};

} // namespace quor::test
