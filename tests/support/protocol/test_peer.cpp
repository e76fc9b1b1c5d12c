// The in-memory test server. Its reliable layer, key handling and key method 2 are its
// own; it borrows from the library only what a real server would share with the client
// as a building block: the wrapping primitives, TLS in the server role, the PRF, the
// data-channel ciphers and the scramble.
#include "tests/support/protocol/test_peer.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/crypto/mbedtls_crypto_api.hpp"
#include "core/protocol/compress_context.hpp"
#include "core/protocol/control_hmac.hpp"
#include "core/protocol/crypto_dc_select.hpp"
#include "core/protocol/packet_id.hpp"
#include "core/protocol/scramble.hpp"
#include "core/protocol/tls_prf.hpp"
#include "core/tls/mbedtls_context.hpp"
#include "tests/support/tls/tls_test_peer.hpp"

namespace quor::test {

namespace wire {
// Plays the server end of a VPN session in memory, with packets and time both supplied by the
// caller. An incoming packet goes from recv() through the fault filter in pass() to process(),
// which unscrambles it and hands it to the control or data path. Control messages are unwrapped,
// put in order per key and fed to TLS; once the client's key message is complete, the data channel
// is installed. Answers travel through flush(), encapsulate_and_send() and emit() back to pass(),
// and wait for take_outgoing(). Keys live in keys_ by key id and share the session ids and wrap_.
// A hard reset must come first, and advance() drives retransmissions, delayed packets and pings.
const unsigned char keepalive_ping[16] = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                                          0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};
// process_data() compares the whole decrypted packet with this pattern, so the length must match
// as well as the bytes.
const unsigned char exit_notify[17] = {0x28, 0x7f, 0x34, 0x6b, 0xd4, 0xef, 0x7a, 0x81, 0x2d,
                                       0x56, 0xb8, 0xd3, 0xaf, 0xc5, 0x45, 0x9c, 0x06};
} // namespace wire

namespace {

using K = VPNStaticKey;

// Limits each piece of TLS output in pump_tls() and is also given to the frame, so buffers and
// pieces are sized from one value.
constexpr std::size_t MAX_CONTROL_PAYLOAD = 1250;
// Limits what a client may send before its key message is complete; beyond it, on_cleartext()
// fails the key.
constexpr std::size_t MAX_CONTROL_TEXT = 65536;
constexpr std::size_t AUTH_PREFIX = 5; // 00 00 00 00 02
// The first byte with opcode and key id, then three bytes of peer id.
constexpr std::size_t DATA_V2_HEADER = 4;
constexpr unsigned char NO_PEER_ID[3] = {0xff, 0xff, 0xff};

// Most significant byte first: 258 becomes 00 00 01 02.
void put32(std::vector<unsigned char>& v, std::uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<unsigned char>(x >> s));
}

// Reads four bytes without a length check. The caller vouches for them, here by way of
// read_alloc(4).
std::uint32_t get32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The two-byte length counts the terminating zero: "abc" is written as 00 04, the letters and 00.
// An empty string is just 00 00 with no terminator. The length field limits s to 65534 characters.
void put_auth_string(std::vector<unsigned char>& v, const std::string& s)
{
    if (s.empty())
    {
        v.push_back(0);
        v.push_back(0);
        return;
    }
    const std::size_t n = s.size() + 1;
    v.push_back(static_cast<unsigned char>(n >> 8));
    v.push_back(static_cast<unsigned char>(n));
    v.insert(v.end(), s.begin(), s.end());
    v.push_back(0);
}

// Reads one length-prefixed string at pos; false when it is not all there yet.
bool get_auth_string(const std::vector<unsigned char>& v, std::size_t& pos, std::string* out)
{
    // The length bytes must be present before they are read, and the body before it is copied. On
    // false, pos still points at the start of this string.
    if (v.size() < pos + 2)
        return false;
    const std::size_t n = (std::size_t(v[pos]) << 8) | v[pos + 1];
    if (v.size() < pos + 2 + n)
        return false;
    // Drops the terminator counted in n: n = 4 yields three characters, while 0 and 1 both yield
    // an empty string.
    if (out)
        *out = n > 1 ? std::string(v.begin() + pos + 2, v.begin() + pos + 2 + n - 1) : std::string();
    pos += 2 + n;
    return true;
}

// Copies the data into a buffer prepared for the given frame context. Packets to be sent need a
// context with room in front, because headers are prepended later.
BufferAllocated make_buffer(const Frame& frame, unsigned int ctx, const unsigned char* data, std::size_t size)
{
    BufferAllocated b;
    frame[ctx].prepare(b);
    b.write(data, size);
    return b;
}

} // namespace

// Everything that belongs to one key id: its TLS session, the reliable layer in both directions
// and the data channel. Message ids start at 0 for each key, so none of this may be shared between
// keys.
struct TestPeer::Key
{
    // A message kept for retransmission until it and those before it are acknowledged.
    struct Sent
    {
        std::uint32_t id;
        unsigned int op;
        // Holds neither message id nor acks. send_message() adds them on each try, so a repeat is
        // wrapped afresh and carries current acks.
        std::vector<unsigned char> payload;
        bool acked = false;
        Time retransmit_at;
    };

    unsigned int id = 0;
    // True when the server began the renegotiation; on_reset() then queues no reset in reply.
    bool initiator = false;
    // Makes on_reset() act only once per key.
    bool reset_seen = false;
    SSLAPI::Ptr tls;
    // Once set, TLS is neither fed nor read any more, but output it has already produced is still
    // sent.
    bool tls_failed = false;

    std::deque<Sent> in_flight; // from the lowest unacknowledged id up
    // Opcode and payload waiting for room in the send window. They get a message id only when
    // flush() moves them to in_flight.
    std::deque<std::pair<unsigned int, std::vector<unsigned char>>> unsent;
    std::uint32_t next_id = 0;

    // The next id to deliver; everything below it has already been delivered.
    std::uint32_t recv_base = 0;
    // Messages received but not yet delivered, by id, so that gaps can fill in any order.
    std::map<std::uint32_t, std::pair<unsigned int, std::vector<unsigned char>>> stored;
    std::deque<std::uint32_t> pending_acks;

    TLSPRF self{true};
    TLSPRF client{false};
    // Decrypted bytes not yet consumed. A message may arrive over several TLS reads, so the rest
    // waits here.
    std::vector<unsigned char> cleartext;
    bool auth_done = false;
    std::size_t activated = 0; // order in which keys became usable; 0: not yet
    // Null until install_data_channel() runs. Whether a key counts as active is judged by this
    // pointer.
    CryptoDCInstance::Ptr dc;

    // The lowest unacknowledged id. With nothing in flight it equals next_id, which leaves the
    // whole window free.
    std::uint32_t send_base() const { return in_flight.empty() ? next_id : in_flight.front().id; }
};

// Sets up TLS in the server role, then the control channel wrapping and the session id. Throws
// when tls-crypt-v2 is configured without a server key.
TestPeer::TestPeer(TestPeerConfig config, Time now)
    : config_(std::move(config)), now_(now), frame_(frame_init(true, 1500, MAX_CONTROL_PAYLOAD, false)),
      stats_(new CountingStats()), rng_(new TestRandom("quor test peer")), next_ping_(now + config_.keepalive_ping)
{
    MbedTLSContext::Config::Ptr tls(new MbedTLSContext::Config());
    tls->set_mode(Mode(Mode::SERVER));
    tls->set_rng(rng_);
    tls->set_frame(frame_);
    tls->load_cert(config_.cert_pem);
    tls->load_private_key(config_.key_pem);
    if (config_.client_ca_pem.empty())
        tls->set_flags(SSLConst::NO_PEER_VERIFY);
    else
        tls->load_ca(config_.client_ca_pem, true);
    if (!config_.tls_cipher_list.empty())
        tls->set_tls_cipher_list(config_.tls_cipher_list);
    tls_factory_ = tls->new_factory();

    if (config_.wrap == ControlWrap::TLS_CRYPT_V2 && !config_.v2_server_key)
        throw std::invalid_argument("tls-crypt-v2 needs a server key");
    // For tls-crypt-v2, wrap_ stays null until the client's first packet brings its key. Code that
    // uses wrap_ has to test for that.
    if (config_.wrap != ControlWrap::TLS_CRYPT_V2)
    {
        ControlWrap::Config wc;
        wc.tls_key = config_.tls_key;
        wc.key_direction = config_.key_direction;
        wc.server = true;
        wc.frame = frame_;
        wc.stats = stats_;
        if (config_.wrap == ControlWrap::TLS_AUTH)
            wc.tls_auth_context = CryptoControlHMACFactory().new_obj(config_.tls_auth_digest);
        else if (config_.wrap == ControlWrap::TLS_CRYPT)
            wc.tls_crypt_context = CryptoTLSCryptFactory().new_obj(CryptoAlgs::SHA256, CryptoAlgs::AES_256_CTR);
        wrap_ = std::make_unique<ControlWrap>(wc);
        wrap_->reset();
    }
    session_id_.randomize(*rng_);
}

TestPeer::~TestPeer() = default;

// ---- the wire and its faults

void TestPeer::recv(const unsigned char* data, std::size_t size)
{
    // The bytes are copied, so the caller keeps its own. The flag false marks the packet as
    // incoming.
    pass(false, make_buffer(*frame_, Frame::CTX_UDP_READ, data, size));
}

// The one gate for both directions: asks the filter for the packet's fate, then delivers, repeats,
// damages, holds or drops it.
void TestPeer::pass(bool outgoing, BufferAllocated&& packet)
{
    // A silent peer loses its packets before they are counted, so they use up no index and the
    // filter never sees them.
    if (outgoing && silent_)
        return;
    WireInfo info;
    info.outgoing = outgoing;
    // Each direction has its own count, and the value before the increment is the packet's index.
    info.index = outgoing ? count_out_++ : count_in_++;
    info.size = packet.size();
    if (packet.size() > 0)
    {
        // The fate is decided on what the protocol sees. Every scramble method maps the
        // first byte on its own, so unscrambling that byte alone reads the opcode.
        unsigned char first = packet[0];
        // Works on the copy in first; the packet itself stays scrambled for the later full pass.
        Buffer one(&first, 1, true);
        scrambleBuffer(one, config_.scramble, true);
        info.opcode = wire::opcode(first);
        info.key_id = wire::key_id(first);
    }
    const Fate fate = filter_ ? filter_(info) : Fate::deliver;
    // Only a duplicate's first delivery needs a copy; the last one takes the packet.
    auto deliver = [&](BufferAllocated& p, bool last) {
        if (outgoing)
        {
            if (last)
                outgoing_.push_back(std::move(p));
            else
                outgoing_.push_back(p);
        }
        else if (last)
            process(p);
        else
        {
            BufferAllocated copy(p);
            process(copy);
        }
    };
    switch (fate)
    {
    case Fate::drop: return;
    case Fate::corrupt:
        // Flips bits in the third byte from the end, or in the last one when there are four bytes
        // or fewer: size 10 changes index 7, size 3 changes index 2. XOR with a nonzero value
        // changes the byte for certain.
        if (packet.size() > 0)
            packet[packet.size() - 1 - (packet.size() > 4 ? 2 : 0)] ^= 0x5a;
        deliver(packet, true);
        break;
    case Fate::duplicate:
        // The first delivery must work on a copy, because processing strips headers and decrypts
        // in place.
        deliver(packet, false);
        deliver(packet, true);
        break;
    case Fate::delay:
    case Fate::reorder:
        (outgoing ? held_out_ : held_in_)
            .push_back(Held{std::move(packet), now_ + config_.delay, fate == Fate::reorder});
        // Returns before release_held(), otherwise a packet just set aside for reordering would be
        // released at once by its own passing.
        return;
    case Fate::deliver: deliver(packet, true); break;
    }
    // A packet that got through lets reordered ones of the same direction follow. If A is held for
    // reordering and B is delivered, the order becomes B, A. A dropped packet returns earlier and
    // releases nothing.
    release_held(outgoing, true);
}

// Releases held packets of one direction. Delayed ones go when their time has come, reordered ones
// only when after_pass says that another packet has just gone by.
void TestPeer::release_held(bool outgoing, bool after_pass)
{
    std::deque<Held>& held = outgoing ? held_out_ : held_in_;
    if (held.empty())
        return;
    std::deque<Held> keep;
    // Packets are sorted into go and keep before the first is processed, since answers run through
    // pass() again and may hold or release packets themselves.
    std::vector<BufferAllocated> go;
    for (Held& h : held)
    {
        if ((h.reorder && after_pass) || (!h.reorder && h.due <= now_))
            go.push_back(std::move(h.packet));
        else
            keep.push_back(std::move(h));
    }
    held.swap(keep);
    for (BufferAllocated& p : go)
    {
        if (outgoing)
        {
            // Checked again here because the peer may have fallen silent after the packet was
            // held.
            if (!silent_)
                outgoing_.push_back(std::move(p));
        }
        else
            process(p);
    }
}

// Moves the packets out and empties the queue, so each is handed over once.
std::vector<BufferAllocated> TestPeer::take_outgoing()
{
    std::vector<BufferAllocated> out(std::make_move_iterator(outgoing_.begin()),
                                     std::make_move_iterator(outgoing_.end()));
    outgoing_.clear();
    return out;
}

// The last step for outgoing packets: scrambling comes after wrapping or encryption, and the
// receiving side undoes it first. An empty packet is dropped without being counted.
void TestPeer::emit(BufferAllocated&& wire_packet)
{
    if (wire_packet.empty())
        return;
    scrambleBuffer(wire_packet, config_.scramble, false);
    pass(true, std::move(wire_packet));
}

void TestPeer::advance(Time now)
{
    // The time is set first, as all checks below compare with it. Held incoming packets go before
    // the retransmissions, because an ack among them can make a resend needless.
    now_ = now;
    release_held(false, false);
    release_held(true, false);
    for (auto& [id, key] : keys_)
    {
        // A stream transport already delivers in order and without loss, so nothing is resent over
        // it.
        if (config_.stream)
            continue;
        for (std::size_t i = 0; i < key->in_flight.size(); ++i)
            if (!key->in_flight[i].acked && key->in_flight[i].retransmit_at <= now_)
                send_message(*key, i);
    }
    if (next_ping_ <= now_)
    {
        send_ping();
        // Counted from now and not from the missed time: a jump over five intervals sends one
        // ping, not five.
        next_ping_ = now_ + config_.keepalive_ping;
    }
}

// The earliest time at which advance() has something to do: a ping, a delayed packet or a
// retransmission. Packets held for reordering wait for traffic, not for time, and are left out.
Time TestPeer::next_event() const
{
    Time t = next_ping_;
    for (const auto& held : {&held_in_, &held_out_})
        for (const Held& h : *held)
            if (!h.reorder)
                t = std::min(t, h.due);
    if (!config_.stream)
        for (const auto& [id, key] : keys_)
            for (const Key::Sent& s : key->in_flight)
                if (!s.acked)
                    t = std::min(t, s.retransmit_at);
    return t;
}

// ---- receiving

void TestPeer::process(BufferAllocated& packet)
{
    // Nothing a client sends may throw out of the peer: a hostile packet is counted.
    try
    {
        process_unscrambled(packet);
    }
    catch (const std::exception&)
    {
        stats_->error(Error::BUFFER_ERROR);
    }
}

void TestPeer::process_unscrambled(BufferAllocated& packet)
{
    scrambleBuffer(packet, config_.scramble, true);
    // Must come before packet[0] is read.
    if (packet.empty())
        return;
    const unsigned int op = wire::opcode(packet[0]);
    switch (op)
    {
    case wire::OP_DATA_V1:
    case wire::OP_DATA_V2: process_data(packet); break;
    case wire::OP_SOFT_RESET:
    case wire::OP_CONTROL:
    case wire::OP_ACK:
    case wire::OP_RESET_CLIENT_V2:
    case wire::OP_RESET_CLIENT_V3: process_control(packet); break;
    default: stats_->error(Error::KEY_STATE_ERROR);
    }
}

// Cuts the wrapped client key off the packet and sets up wrap_ with the key inside. On false, the
// packet and the current wrapping are unchanged.
bool TestPeer::open_v2_client_key(BufferAllocated& packet)
{
    // WKc ends with its own length, so it can be cut off the end of the packet.
    if (packet.size() < 2)
        return false;
    // The last two bytes are the length, high byte first, and count themselves: 01 2c means that
    // the final 300 bytes are the wrapped key.
    const std::size_t wkc_size = (std::size_t(packet[packet.size() - 2]) << 8) | packet[packet.size() - 1];
    // At least the opcode byte must remain in front of the wrapped key.
    if (wkc_size >= packet.size())
        return false;
    auto client = config_.v2_server_key->unwrap(packet.c_data() + packet.size() - wkc_size, wkc_size);
    if (!client)
        return false;
    packet.set_size(packet.size() - wkc_size);
    // A repeated first packet of the same client must not restart the wrapping.
    if (v2_client_ && v2_client_->key == client->key && wrap_)
        return true;
    v2_client_ = std::make_unique<UnwrappedClientKey>(std::move(*client));
    ControlWrap::Config wc;
    wc.tls_key.set(v2_client_->key.data(), v2_client_->key.size());
    wc.tls_crypt_context = CryptoTLSCryptFactory().new_obj(CryptoAlgs::SHA256, CryptoAlgs::AES_256_CTR);
    wc.tls_crypt_v2 = true;
    wc.server = true;
    wc.frame = frame_;
    wc.stats = stats_;
    wrap_ = std::make_unique<ControlWrap>(wc);
    wrap_->reset();
    return true;
}

// Unwraps a control packet, checks whose session it belongs to, parses acks and message id, and
// only then changes any key. New messages are stored by id, delivered in order and passed to TLS.
void TestPeer::process_control(BufferAllocated& packet)
{
    const unsigned char first = packet[0];
    const unsigned int op = wire::opcode(first);
    const unsigned int kid = wire::key_id(first);
    const bool hard_reset = op == wire::OP_RESET_CLIENT_V2 || op == wire::OP_RESET_CLIENT_V3;

    // Has to run before decapsulate(): it provides the key for unwrapping and removes the trailing
    // bytes that are not part of the wrapped packet.
    if (config_.wrap == ControlWrap::TLS_CRYPT_V2 && op == wire::OP_RESET_CLIENT_V3 && !open_v2_client_key(packet))
    {
        stats_->error(Error::TLS_CRYPT_META_FAIL);
        return;
    }
    // tls-crypt-v2 accepts only the V3 hard reset and the other modes only V2. Packets other than
    // hard resets pass this test.
    if ((config_.wrap == ControlWrap::TLS_CRYPT_V2) != (op == wire::OP_RESET_CLIENT_V3) && hard_reset)
    {
        stats_->error(Error::KEY_STATE_ERROR);
        return;
    }
    if (!wrap_)
        return; // tls-crypt-v2 before any WKc: nothing can be read

    ControlWrap::Header header;
    Error::Type err;
    if (!wrap_->decapsulate(packet, header, err))
        return;

    // Everything below is parsed before anything is believed.
    try
    {
        // Only a hard reset on key 0 with an unknown session id starts a session. A repeated reset
        // of the current session is no new client and is handled below as a duplicate message.
        const bool new_client = hard_reset && kid == 0 && !header.peer_session_id.match(client_session_id_);
        if (!new_client && !header.peer_session_id.match(client_session_id_))
        {
            stats_->error(Error::CC_ERROR);
            return;
        }
        const bool wrapped = config_.wrap != ControlWrap::PLAIN;
        const long secs = seconds();
        // Only tests the packet id here; it is entered with true once the packet is accepted. A
        // new client skips the test, since the replay window still belongs to the previous
        // session.
        const bool pid_ok = !wrapped || new_client || wrap_->pid_recv().test_add(header.pid, secs, false);

        const unsigned int n_acks = packet.pop_front();
        std::vector<std::uint32_t> acks;
        // A count larger than the packet holds makes read_alloc() throw, and the catch below
        // counts it before any key has changed.
        for (unsigned int i = 0; i < n_acks; ++i)
            acks.push_back(get32(packet.read_alloc(4)));
        if (n_acks > 0)
        {
            // The session id follows only when there are acks, the same rule
            // encapsulate_and_send() writes by. It must be the server's own, or the acks refer to
            // another session.
            ProtoSessionID echoed;
            echoed.read(packet);
            if (!echoed.match(session_id_))
            {
                stats_->error(Error::CC_ERROR);
                return;
            }
        }
        std::optional<std::uint32_t> msg_id;
        // A pure ack carries no message id, so msg_id stays empty for it.
        if (op != wire::OP_ACK)
            msg_id = get32(packet.read_alloc(4));

        if (new_client)
        {
            // A session must open with message 0 and no acks, for the server has sent nothing in
            // it yet.
            if (!msg_id || *msg_id != 0 || n_acks != 0)
            {
                stats_->error(Error::KEY_STATE_ERROR);
                return;
            }
            new_session(header.peer_session_id);
            // Comes after new_session(), which resets wrap_; entered earlier, the packet id would
            // be forgotten again.
            if (wrapped)
                wrap_->pid_recv().test_add(header.pid, secs, true);
        }

        Key* key = key_for(kid);
        // Key ids come round again after 7: a soft reset for a finished key is a new key.
        if (key && op == wire::OP_SOFT_RESET && key->auth_done && msg_id && *msg_id == 0 && pid_ok)
        {
            // With wrapping in use, the pid_ok test above keeps a replayed soft reset from
            // removing a working key.
            keys_.erase(kid);
            key = nullptr;
        }
        if (!key)
        {
            // Only a fresh soft reset with a nonzero id may create a key here. Key 0 comes from
            // new_session() alone.
            if (op != wire::OP_SOFT_RESET || kid == 0 || !pid_ok)
            {
                stats_->error(Error::KEY_STATE_ERROR);
                return;
            }
            key = &make_key(kid, false);
            // Ids run from 1 to 7 and start over: 3 leads to 4, and 7 leads to 1. Id 0 is kept for
            // the first key of a session.
            next_key_id_ = kid % 7 + 1;
        }

        if (!pid_ok)
        {
            // A replay: acknowledged again so that a client that missed our ack moves on.
            if (msg_id && header.pid.id != 0)
                key->pending_acks.push_back(*msg_id);
            flush(*key);
            return;
        }

        // An ack for an id that is not in flight matches nothing and has no effect.
        for (std::uint32_t a : acks)
            for (Key::Sent& s : key->in_flight)
                if (s.id == a)
                    s.acked = true;
        // Only the front is removed, which keeps send_base() right. With 3, 4, 5 in flight, an ack
        // for 4 removes nothing; a later ack for 3 removes both 3 and 4.
        while (!key->in_flight.empty() && key->in_flight.front().acked)
            key->in_flight.pop_front();
        acks_received_ += acks.size();
        acked_ids_.insert(acked_ids_.end(), acks.begin(), acks.end());

        if (!msg_id)
        {
            if (wrapped)
                wrap_->pid_recv().test_add(header.pid, secs, true);
            // The acks may have opened the send window, so waiting messages can go now.
            flush(*key);
            return;
        }

        const std::uint32_t id = *msg_id;
        if (id < key->recv_base)
        {
            ++duplicate_messages_;
            // Already delivered, but acknowledged again: the client repeats a message when our ack
            // was lost.
            key->pending_acks.push_back(id);
        }
        else if (id < key->recv_base + config_.reliable_window)
        {
            // With recv_base 5 and a window of 4, ids 5 to 8 are taken. Higher ones are neither
            // stored nor acknowledged, so the client has to send them again.
            if (key->stored.count(id))
                ++duplicate_messages_;
            key->stored[id] = {op, std::vector<unsigned char>(packet.c_data(), packet.c_data() + packet.size())};
            key->pending_acks.push_back(id);
            // A new client's packet id was already entered right after new_session().
            if (wrapped && !new_client)
                wrap_->pid_recv().test_add(header.pid, secs, true);
        }
        // Delivery feeds ciphertext to TLS, so it must precede pump_tls(), which reads the
        // cleartext and ends with the flush that sends the acks.
        deliver_in_order(*key);
        pump_tls(*key);
    }
    catch (const BufferException&)
    {
        stats_->error(Error::BUFFER_ERROR);
    }
}

// Forgets all keys and the login of the former client and starts key 0. Pointers to earlier keys
// are invalid afterwards. The server keeps its own session_id_.
void TestPeer::new_session(const ProtoSessionID& client_sid)
{
    keys_.clear();
    client_session_id_ = client_sid;
    next_key_id_ = 1;
    client_auth_.reset();
    ++hard_resets_;
    wrap_->reset();
    make_key(0, false);
}

TestPeer::Key* TestPeer::key_for(unsigned int key_id)
{
    auto it = keys_.find(key_id);
    return it == keys_.end() ? nullptr : it->second.get();
}

// Creates a key with a new TLS session whose handshake is not yet started. An existing key with
// the same id is destroyed. The reference stays good until the key is erased, because the map owns
// it through a pointer.
TestPeer::Key& TestPeer::make_key(unsigned int key_id, bool initiator)
{
    auto key = std::make_unique<Key>();
    key->id = key_id;
    key->initiator = initiator;
    key->tls = tls_factory_->ssl();
    Key& k = *key;
    keys_[key_id] = std::move(key);
    return k;
}

void TestPeer::deliver_in_order(Key& key)
{
    // Looks up recv_base anew each round and stops at the first gap: with base 2 and messages 2, 3
    // and 5 stored, it delivers 2 and 3 and waits at 4.
    for (auto it = key.stored.find(key.recv_base); it != key.stored.end(); it = key.stored.find(key.recv_base))
    {
        const unsigned int op = it->second.first;
        std::vector<unsigned char> payload = std::move(it->second.second);
        key.stored.erase(it);
        ++key.recv_base;
        if (op == wire::OP_CONTROL)
        {
            // After a TLS failure messages are still consumed, so recv_base moves on and the
            // client gets its acks.
            if (!key.tls_failed)
                key.tls->write_ciphertext_unbuffered(payload.data(), payload.size());
        }
        else if (op != wire::OP_ACK)
            on_reset(key, op);
    }
}

void TestPeer::on_reset(Key& key, unsigned int op)
{
    if (key.reset_seen)
        return;
    key.reset_seen = true;
    if (op == wire::OP_SOFT_RESET)
        ++soft_resets_received_;
    // Queued before the handshake produces output, so the reset gets message id 0. Key 0 is
    // answered with the server's hard reset, later keys with a soft reset.
    if (!key.initiator)
        key.unsent.emplace_back(key.id == 0 ? wire::OP_RESET_SERVER_V2 : wire::OP_SOFT_RESET,
                                std::vector<unsigned char>());
    key.tls->start_handshake();
}

// ---- TLS and key method 2

void TestPeer::pump_tls(Key& key)
{
    // After a failure only the sending part below runs, which still lets an alert reach the
    // client.
    if (!key.tls_failed)
    {
        try
        {
            unsigned char buf[2048];
            for (;;)
            {
                const ssize_t n = key.tls->read_cleartext(buf, sizeof(buf));
                // Zero or a negative value means that there is nothing more to read for now; only
                // PEER_CLOSED ends the key's TLS.
                if (n <= 0)
                {
                    if (n == SSLConst::PEER_CLOSED)
                        key.tls_failed = true;
                    break;
                }
                key.cleartext.insert(key.cleartext.end(), buf, buf + n);
            }
        }
        catch (const std::exception&)
        {
            key.tls_failed = true;
            ++tls_failures_;
            stats_->error(Error::SSL_ERROR);
        }
        // Also runs after an exception, so messages decrypted before the failure are still
        // handled.
        on_cleartext(key);
    }
    // Whatever TLS wrote, alerts included, goes out in control messages of bounded size.
    while (key.tls->read_ciphertext_ready())
    {
        BufferPtr ct = key.tls->read_ciphertext();
        // 3000 bytes of ciphertext become messages of 1250, 1250 and 500 bytes.
        for (std::size_t off = 0; ct && off < ct->size(); off += MAX_CONTROL_PAYLOAD)
        {
            const std::size_t n = std::min(MAX_CONTROL_PAYLOAD, ct->size() - off);
            key.unsent.emplace_back(wire::OP_CONTROL,
                                    std::vector<unsigned char>(ct->c_data() + off, ct->c_data() + off + n));
        }
    }
    flush(key);
}

// Consumes decrypted bytes in two phases: first the client's key message, once per key, then
// zero-terminated control messages. It may be entered again through write_control() and
// pump_tls(), so state is updated before anything is written.
void TestPeer::on_cleartext(Key& key)
{
    if (!key.auth_done)
    {
        // 00 00 00 00 02, pre-master and two randoms, then four strings.
        std::vector<unsigned char>& t = key.cleartext;
        std::size_t pos = AUTH_PREFIX + key.client.wire_size();
        ClientAuth auth;
        // If part of the message is missing, return and wait. pos and auth are local, so the next
        // call parses from the beginning again.
        if (t.size() < pos || !get_auth_string(t, pos, &auth.options) || !get_auth_string(t, pos, &auth.username)
            || !get_auth_string(t, pos, &auth.password) || !get_auth_string(t, pos, &auth.peer_info))
        {
            if (t.size() > MAX_CONTROL_TEXT)
                key.tls_failed = true;
            return;
        }
        static const unsigned char prefix[AUTH_PREFIX] = {0, 0, 0, 0, 2};
        if (std::memcmp(t.data(), prefix, AUTH_PREFIX) != 0)
        {
            stats_->error(Error::KEY_STATE_ERROR);
            key.tls_failed = true;
            return;
        }
        // A view into t without a copy, so it must be read before the erase below moves the bytes.
        Buffer material(t.data() + AUTH_PREFIX, key.client.wire_size(), true);
        key.client.read(material);
        t.erase(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(pos));
        client_auth_ = std::move(auth);
        key.auth_done = true;
        // send_auth() draws the server's random values, which install_data_channel() then mixes
        // with the client's. The order cannot be swapped.
        send_auth(key);
        install_data_channel(key);
        // Numbers keys by when they became usable, which newest_active() compares; key ids would
        // not do, as they start over.
        key.activated = ++activations_;
        // Texts queued by send_control_message() before any key was active go out now, in their
        // original order.
        while (!early_control_.empty())
        {
            write_control(key, early_control_.front());
            early_control_.pop_front();
        }
    }
    // Control messages: each ends with a 0 byte.
    for (auto zero = std::find(key.cleartext.begin(), key.cleartext.end(), 0); zero != key.cleartext.end();
         zero = std::find(key.cleartext.begin(), key.cleartext.end(), 0))
    {
        std::string text(key.cleartext.begin(), zero);
        // Removed before answering, because write_control() may lead back here and would otherwise
        // see the same message twice. The erase also invalidates zero, hence the new search from
        // the start.
        key.cleartext.erase(key.cleartext.begin(), zero + 1);
        control_messages_.push_back(text);
        // Each request is answered; with no push_reply configured it is only recorded.
        if (text == "PUSH_REQUEST" && !config_.push_reply.empty())
            write_control(key, config_.push_reply);
    }
}

void TestPeer::send_auth(Key& key)
{
    key.self.randomize(*rng_);
    std::vector<unsigned char> msg = {0, 0, 0, 0, 2};
    // The server contributes two random values but no pre-master, so this is shorter than the
    // client's material.
    unsigned char material[2 * TLSPRF::RANDOM_SIZE];
    Buffer out(material, sizeof(material), false);
    key.self.write(out);
    msg.insert(msg.end(), material, material + sizeof(material));
    put_auth_string(msg, config_.options_string);
    key.tls->write_cleartext_unbuffered(msg.data(), msg.size());
}

void TestPeer::install_data_channel(Key& key)
{
    VPNStaticKey block;
    TLSPRF::generate_key_expansion(block, key.self, key.client, session_id_, client_session_id_);
    // The random material is not needed once the keys are derived, so it is wiped.
    key.self.erase();
    key.client.erase();
    CryptoDCSelect<MbedTLSCryptoAPI> select(frame_, stats_, rng_);
    CryptoDCContext::Ptr ctx = select.new_obj(config_.cipher, config_.digest, CryptoAlgs::KeyDerivation::PRF);
    key.dc = ctx->new_obj(key.id);
    // The chosen cipher says which keys it needs, and only those are set up.
    const unsigned int flags = key.dc->defined();
    // The server's slices are the client's turned round.
    if (flags & CryptoDCInstance::WANTS_CIPHER_KEYS)
        key.dc->init_cipher(block.slice(K::SLICE_INVERSE), block.slice(K::SLICE_DECRYPT | K::SLICE_INVERSE));
    if (flags & CryptoDCInstance::WANTS_HMAC_KEYS)
        key.dc->init_hmac(block.slice(K::SLICE_HMAC | K::SLICE_INVERSE),
                          block.slice(K::SLICE_HMAC | K::SLICE_DECRYPT | K::SLICE_INVERSE));
    key.dc->init_pid(PacketID::SHORT_FORM, 0, PacketID::SHORT_FORM, "DATA", static_cast<int>(key.id), stats_);
    key.dc->consider_compression(CompressContext());
}

// Appends the zero byte by which the receiver separates messages, then pumps TLS so that the
// ciphertext leaves at once.
void TestPeer::write_control(Key& key, const std::string& text)
{
    std::string z = text;
    z.push_back('\0');
    if (key.tls->write_cleartext_unbuffered(z.data(), z.size()) < 0)
        stats_->error(Error::SSL_ERROR);
    pump_tls(key);
}

// Before any key is active the text is queued, and on_cleartext() sends it when the first key
// becomes usable.
void TestPeer::send_control_message(const std::string& text)
{
    if (Key* key = newest_active())
        write_control(*key, text);
    else
        early_control_.push_back(text);
}

void TestPeer::start_renegotiation()
{
    // Takes the next id and moves the counter on, 7 being followed by 1. make_key() replaces a
    // finished key that still holds this id.
    const unsigned int kid = next_key_id_;
    next_key_id_ = kid % 7 + 1;
    // The client answers with TLS alone (a responder sends no reset), so the server's
    // TLS is ready from the start.
    Key& key = make_key(kid, true);
    key.reset_seen = true;
    key.tls->start_handshake();
    key.unsent.emplace_back(wire::OP_SOFT_RESET, std::vector<unsigned char>());
    flush(key);
}

// Wraps and scrambles a control packet with a freely chosen first byte and body, but returns it
// instead of passing it through the filter. rest has to begin with the ack count, as gen_head()
// adds only what precedes it. Without wrap_, the bare body is returned.
BufferAllocated TestPeer::forge_control(unsigned char first_byte, const unsigned char* rest, std::size_t size)
{
    BufferAllocated buf = make_buffer(*frame_, Frame::CTX_ENCRYPT, rest, size);
    if (!wrap_)
        return buf;
    wrap_->gen_head(first_byte, session_id_, buf, seconds());
    scrambleBuffer(buf, config_.scramble, false);
    return buf;
}

// ---- the reliable layer

void TestPeer::flush(Key& key)
{
    // With send base 4 and a window of 4, ids 4 to 7 may be in flight; the others wait for acks.
    while (!key.unsent.empty() && key.next_id < key.send_base() + config_.reliable_window)
    {
        Key::Sent s;
        s.id = key.next_id++;
        s.op = key.unsent.front().first;
        s.payload = std::move(key.unsent.front().second);
        key.unsent.pop_front();
        key.in_flight.push_back(std::move(s));
        send_message(key, key.in_flight.size() - 1);
    }
    // Messages sent above have already carried some acks; what is left goes in packets of its own.
    // Ten acks with a max_acks of 4 make three packets: 4, 4 and 2. max_acks must be above 0 for
    // the loop to end.
    while (!key.pending_acks.empty())
        send_ack_only(key);
}

// Serves both the first sending and repeats, and restarts the retransmission timer each time.
void TestPeer::send_message(Key& key, std::size_t index)
{
    Key::Sent& s = key.in_flight[index];
    s.retransmit_at = now_ + config_.retransmit_interval;
    std::vector<unsigned char> rest;
    put32(rest, s.id);
    rest.insert(rest.end(), s.payload.begin(), s.payload.end());
    BufferAllocated buf = make_buffer(*frame_, Frame::CTX_ENCRYPT, rest.data(), rest.size());
    encapsulate_and_send(key, s.op, buf, true);
}

void TestPeer::send_ack_only(Key& key)
{
    BufferAllocated buf;
    (*frame_)[Frame::CTX_ACK_SEND].prepare(buf);
    encapsulate_and_send(key, wire::OP_ACK, buf, true);
}

// Puts the ack part in front of rest, then wraps and sends. The order is count, acknowledged ids,
// the client's session id if there are any acks, and then whatever rest holds. Without acks this
// part is a single zero byte.
void TestPeer::encapsulate_and_send(Key& key, unsigned int op, BufferAllocated& rest, bool with_acks)
{
    if (!wrap_)
        return; // tls-crypt-v2 before the client's key is known: nothing can be wrapped
    std::vector<unsigned char> head;
    const std::size_t n = with_acks ? std::min(config_.max_acks, key.pending_acks.size()) : 0;
    head.push_back(static_cast<unsigned char>(n));
    for (std::size_t i = 0; i < n; ++i)
    {
        put32(head, key.pending_acks.front());
        // An ack is forgotten once sent. If that packet is lost, the client repeats its message
        // and the ack is queued again.
        key.pending_acks.pop_front();
    }
    if (n > 0)
        head.insert(head.end(), client_session_id_.data(), client_session_id_.data() + ProtoSessionID::SIZE);
    rest.prepend(head.data(), head.size());
    wrap_->gen_head(wire::first_byte(op, key.id), session_id_, rest, seconds());
    emit(std::move(rest));
}

// ---- data channel

TestPeer::Key* TestPeer::newest_active()
{
    // Keys without a data channel are passed over, so during a renegotiation the old key stays in
    // use until the new one is ready.
    Key* best = nullptr;
    for (auto& [id, key] : keys_)
        if (key->dc && (!best || key->activated > best->activated))
            best = key.get();
    return best;
}

// Encrypts in place and puts the header in front. False means that encryption left nothing to
// send.
bool TestPeer::encrypt_data(Key& key, BufferAllocated& packet)
{
    unsigned char header[DATA_V2_HEADER];
    if (config_.send_data_v2)
    {
        header[0] = wire::first_byte(wire::OP_DATA_V2, key.id);
        if (config_.peer_id < 0)
            std::memcpy(header + 1, NO_PEER_ID, 3);
        else
        {
            // Three bytes, high one first: peer id 7 becomes 00 00 07. A negative id is sent as
            // NO_PEER_ID.
            header[1] = static_cast<unsigned char>(config_.peer_id >> 16);
            header[2] = static_cast<unsigned char>(config_.peer_id >> 8);
            header[3] = static_cast<unsigned char>(config_.peer_id);
        }
    }
    // The V2 header is built first because encryption takes it as input as well; V1 passes null.
    key.dc->encrypt(packet, seconds(), config_.send_data_v2 ? header : nullptr);
    if (packet.empty())
        return false;
    if (config_.send_data_v2)
        packet.prepend(header, DATA_V2_HEADER);
    else
        packet.push_front(wire::first_byte(wire::OP_DATA_V1, key.id));
    return true;
}

// False when no key is active or encryption fails. True means only that the packet was handed on;
// the filter may still drop it.
bool TestPeer::send_data(const unsigned char* data, std::size_t size)
{
    Key* key = newest_active();
    if (!key)
        return false;
    BufferAllocated packet = make_buffer(*frame_, Frame::CTX_ENCRYPT, data, size);
    if (!encrypt_data(*key, packet))
        return false;
    emit(std::move(packet));
    return true;
}

void TestPeer::process_data(BufferAllocated& packet)
{
    const unsigned int op = wire::opcode(packet[0]);
    // Chosen by the packet's own key id, so data under an older key is still decrypted after a
    // renegotiation as long as that key exists.
    Key* key = key_for(wire::key_id(packet[0]));
    if (!key || !key->dc)
    {
        stats_->error(Error::KEY_STATE_ERROR);
        return;
    }
    unsigned char header[DATA_V2_HEADER] = {};
    if (op == wire::OP_DATA_V2)
    {
        // The length is checked before the header is copied, as a shorter packet would be read
        // past its end.
        if (packet.size() < DATA_V2_HEADER)
        {
            stats_->error(Error::BUFFER_ERROR);
            return;
        }
        std::memcpy(header, packet.c_data(), DATA_V2_HEADER);
        packet.advance(DATA_V2_HEADER);
    }
    else
        packet.advance(1);
    const Error::Type err = key->dc->decrypt(packet, seconds(), op == wire::OP_DATA_V2 ? header : nullptr);
    if (err != Error::SUCCESS || packet.empty())
        return; // counted by the data channel
    // Pings and exit notices are counted and kept out of received_data_, so tests find only real
    // payload there.
    if (packet.contents_equal(wire::keepalive_ping, sizeof(wire::keepalive_ping)))
        ++pings_received_;
    else if (packet.contents_equal(wire::exit_notify, sizeof(wire::exit_notify)))
        ++exit_notifications_;
    else
        received_data_.emplace_back(packet.c_data(), packet.c_data() + packet.size());
}

// Turns a received data packet into its echo within the same buffer. It bypasses the fault filter,
// the counters and received_data_. The answer uses the key the packet came with, whereas
// send_data() takes the newest one.
bool TestPeer::echo_data(BufferAllocated& packet)
{
    scrambleBuffer(packet, config_.scramble, true);
    if (packet.empty())
        return false;
    const unsigned int op = wire::opcode(packet[0]);
    Key* key = key_for(wire::key_id(packet[0]));
    if (!key || !key->dc || (op != wire::OP_DATA_V1 && op != wire::OP_DATA_V2))
    {
        // Leaves an empty packet, so the caller has nothing to send by mistake.
        packet.reset_size();
        return false;
    }
    unsigned char header[DATA_V2_HEADER] = {};
    // V2 has four header bytes and V1 just one; the same number is checked, copied and removed
    // below.
    const std::size_t skip = op == wire::OP_DATA_V2 ? DATA_V2_HEADER : 1;
    if (packet.size() < skip)
    {
        packet.reset_size();
        return false;
    }
    std::memcpy(header, packet.c_data(), skip);
    packet.advance(skip);
    if (key->dc->decrypt(packet, seconds(), op == wire::OP_DATA_V2 ? header : nullptr) != Error::SUCCESS
        || packet.empty())
        return false;
    if (!encrypt_data(*key, packet))
        return false;
    scrambleBuffer(packet, config_.scramble, false);
    return true;
}

std::vector<std::vector<unsigned char>> TestPeer::take_received_data()
{
    // The swap hands over the collected packets and leaves an empty list for the next ones.
    std::vector<std::vector<unsigned char>> out;
    out.swap(received_data_);
    return out;
}

// ---- what was seen

bool TestPeer::handshake_done() const
{
    // One key with a data channel is enough. A new session clears the keys, so this turns false
    // again until its key exchange is complete.
    return active_keys() > 0;
}

std::size_t TestPeer::active_keys() const
{
    return static_cast<std::size_t>(
        std::count_if(keys_.begin(), keys_.end(), [](const auto& k) { return k.second->dc != nullptr; }));
}

// Returns 0 both for key 0 and when no key is active; handshake_done() tells the two apart. The
// const_cast is only for calling newest_active(), which changes nothing.
unsigned int TestPeer::newest_key_id() const
{
    return const_cast<TestPeer*>(this)->newest_active() ? const_cast<TestPeer*>(this)->newest_active()->id : 0;
}

} // namespace quor::test
