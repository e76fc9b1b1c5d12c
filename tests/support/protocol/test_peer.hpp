// A VPN server in memory for tests: the server side of the wire protocol (hard and soft
// resets, reliable control messages with acknowledgements, the four control-channel
// wrappings, TLS in the server role, key method 2, data-channel keys and data packets,
// the XOR scramble), written apart from the client engine so that the two cannot share
// a mistake. It is driven by bytes and by an injected clock: feed it the client's wire
// packets with recv(), collect its own with take_outgoing(), move its time with
// advance(). No sockets.
//
// A filter decides the fate of every packet in either direction (deliver, drop,
// duplicate, corrupt, delay, reorder), so loss and tampering can be scripted packet by
// packet. The peer can start renegotiations, send control messages such as
// "PUSH_REPLY,..." or "AUTH_FAILED", send data and pings, and go silent.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/buffer.hpp"
#include "core/foundation/frame.hpp"
#include "core/foundation/scramble_setting.hpp"
#include "core/foundation/time.hpp"
#include "core/crypto/crypto_algs.hpp"
#include "core/protocol/control_wrap.hpp"
#include "core/protocol/static_key.hpp"
#include "core/tls/ssl_api.hpp"
#include "tests/protocol/counting_stats.hpp"
#include "tests/support/protocol/tls_crypt_v2_server.hpp"

namespace quor::test {

// Wire constants of the protocol as the server sees them; kept here, apart from the
// engine's, on purpose.
namespace wire {
constexpr unsigned int OP_SOFT_RESET = 3;
constexpr unsigned int OP_CONTROL = 4;
constexpr unsigned int OP_ACK = 5;
constexpr unsigned int OP_DATA_V1 = 6;
constexpr unsigned int OP_RESET_CLIENT_V2 = 7;
constexpr unsigned int OP_RESET_SERVER_V2 = 8;
constexpr unsigned int OP_DATA_V2 = 9;
constexpr unsigned int OP_RESET_CLIENT_V3 = 10;

inline unsigned int opcode(unsigned char first)
{
    return first >> 3;
}
inline unsigned int key_id(unsigned char first)
{
    return first & 7;
}
inline unsigned char first_byte(unsigned int op, unsigned int key_id)
{
    return static_cast<unsigned char>(op << 3 | key_id);
}

extern const unsigned char keepalive_ping[16];
extern const unsigned char exit_notify[17];
} // namespace wire

struct TestPeerConfig
{
    // Control-channel wrapping. tls-auth and tls-crypt use tls_key; tls-crypt-v2 learns
    // each client's key from its WKc with v2_server_key.
    ControlWrap::Mode wrap = ControlWrap::PLAIN;
    VPNStaticKey tls_key;
    int key_direction = 0; // tls-auth: the server's own direction (a client then uses 1)
    CryptoAlgs::Type tls_auth_digest = CryptoAlgs::SHA1;
    std::optional<TLSCryptV2TestServerKey> v2_server_key;

    // Data channel.
    CryptoAlgs::Type cipher = CryptoAlgs::AES_256_GCM;
    CryptoAlgs::Type digest = CryptoAlgs::SHA256;
    bool send_data_v2 = false; // the peer's own data packets in the v2 form
    int peer_id = -1;          // carried in those packets (-1: none)

    Scramble scramble;

    // TLS: the server's chain and key (PEM); the CA that must have signed the client's
    // certificate, or empty to ask for none.
    std::string cert_pem;
    std::string key_pem;
    std::string client_ca_pem;
    std::string tls_cipher_list; // empty: the library default

    // Key method 2: the server's options string.
    std::string options_string = "V4,dev-type tun,link-mtu 1549,tun-mtu 1500,proto UDPv4,cipher AES-256-GCM,"
                                 "auth [null-digest],keysize 256,key-method 2,tls-server";
    // Sent whenever the client sends "PUSH_REQUEST" (nothing when empty).
    std::string push_reply;

    unsigned int reliable_window = 4;
    std::size_t max_acks = 4;
    Time::Duration retransmit_interval = Time::Duration::seconds(1);
    bool stream = false;                                        // TCP: nothing is retransmitted
    Time::Duration keepalive_ping = Time::Duration::infinite(); // the peer's own pings
    Time::Duration delay = Time::Duration::seconds(2);          // how long Fate::delay holds
};

// What happens to one packet on its way in or out of the peer.
enum class Fate
{
    deliver,
    drop,
    duplicate, // delivered twice
    corrupt,   // one byte flipped near the end (inside the protected part)
    delay,     // held for TestPeerConfig::delay
    reorder,   // held until the next packet in the same direction has passed
};

struct WireInfo
{
    bool outgoing = false;
    std::size_t index = 0; // count of packets in this direction before this one
    unsigned int opcode = 0;
    unsigned int key_id = 0;
    std::size_t size = 0;
};

using PacketFilter = std::function<Fate(const WireInfo&)>;

// What the client told the server in its key-method-2 message.
struct ClientAuth
{
    std::string options;
    std::string username;
    std::string password;
    std::string peer_info;
};

class TestPeer
{
  public:
    explicit TestPeer(TestPeerConfig config, Time now = Time());
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    // ---- the wire
    void recv(const unsigned char* data, std::size_t size);
    void recv(const Buffer& packet) { recv(packet.c_data(), packet.size()); }
    std::vector<BufferAllocated> take_outgoing();
    bool has_outgoing() const { return !outgoing_.empty(); }

    // Moves the clock: retransmissions, delayed packets and pings that fall due go out.
    void advance(Time now);
    Time now() const { return now_; }
    // Earliest time at which advance() has something to do.
    Time next_event() const;

    void set_filter(PacketFilter filter) { filter_ = std::move(filter); }
    // Sends nothing at all (no answers, acknowledgements, retransmissions or pings).
    void go_silent(bool silent = true) { silent_ = silent; }

    // ---- control channel
    // Queued on the newest active key, or sent once one is active.
    void send_control_message(const std::string& text);
    const std::vector<std::string>& control_messages() const { return control_messages_; }
    // A soft reset from the server for the next key id.
    void start_renegotiation();
    // A control packet as this peer would wrap and scramble it, around any rest (ack
    // block, message id, payload) the caller makes up; for forged and hostile packets.
    BufferAllocated forge_control(unsigned char first_byte, const unsigned char* rest, std::size_t size);

    // ---- data channel
    // Encrypts an IP packet on the newest active key; false when no key is ready.
    bool send_data(const unsigned char* data, std::size_t size);
    bool send_ping() { return send_data(wire::keepalive_ping, sizeof(wire::keepalive_ping)); }
    std::vector<std::vector<unsigned char>> take_received_data();
    // In place, for benchmarks: a client data packet decrypted and encrypted again on the
    // same key as the peer's own packet (no allocation in steady state). False with the
    // buffer emptied when the packet is refused.
    bool echo_data(BufferAllocated& packet);

    // ---- what was seen
    bool handshake_done() const; // a key is active
    std::size_t active_keys() const;
    unsigned int newest_key_id() const;
    const std::optional<ClientAuth>& client_auth() const { return client_auth_; }
    const ProtoSessionID& session_id() const { return session_id_; }
    std::size_t pings_received() const { return pings_received_; }
    std::size_t exit_notifications() const { return exit_notifications_; }
    std::size_t hard_resets() const { return hard_resets_; }
    std::size_t soft_resets_received() const { return soft_resets_received_; }
    std::size_t acks_received() const { return acks_received_; }
    // Every message id the client acknowledged, in arrival order, on any key.
    const std::vector<std::uint32_t>& acked_ids() const { return acked_ids_; }
    std::size_t duplicate_messages() const { return duplicate_messages_; }
    std::size_t tls_failures() const { return tls_failures_; }
    const UnwrappedClientKey* v2_client_key() const { return v2_client_.get(); }
    // Refusals the peer counted, by Error::Type.
    const CountingStats& stats() const { return *stats_; }

  private:
    struct Key;
    struct Held
    {
        BufferAllocated packet;
        Time due;
        bool reorder;
    };

    void pass(bool outgoing, BufferAllocated&& packet);
    void release_held(bool outgoing, bool after_pass);
    void process(BufferAllocated& packet);
    void process_unscrambled(BufferAllocated& packet);
    void process_control(BufferAllocated& packet);
    void process_data(BufferAllocated& packet);
    bool open_v2_client_key(BufferAllocated& packet);
    void new_session(const ProtoSessionID& client_sid);
    Key* key_for(unsigned int key_id);
    Key& make_key(unsigned int key_id, bool initiator);
    Key* newest_active();
    void flush(Key& key);
    void send_message(Key& key, std::size_t index);
    void send_ack_only(Key& key);
    void encapsulate_and_send(Key& key, unsigned int op, BufferAllocated& rest, bool with_acks);
    void deliver_in_order(Key& key);
    void on_reset(Key& key, unsigned int op);
    void pump_tls(Key& key);
    void on_cleartext(Key& key);
    void send_auth(Key& key);
    void install_data_channel(Key& key);
    void write_control(Key& key, const std::string& text);
    void emit(BufferAllocated&& wire_packet);
    bool encrypt_data(Key& key, BufferAllocated& packet);
    long seconds() const { return now_.seconds_since_epoch(); }

    TestPeerConfig config_;
    Time now_;
    Frame::Ptr frame_;
    RCPtr<CountingStats> stats_;
    RandomAPI::Ptr rng_;
    SSLFactoryAPI::Ptr tls_factory_;
    std::unique_ptr<ControlWrap> wrap_;
    std::unique_ptr<UnwrappedClientKey> v2_client_;

    ProtoSessionID session_id_;
    ProtoSessionID client_session_id_;
    std::map<unsigned int, std::unique_ptr<Key>> keys_;
    unsigned int next_key_id_ = 1;
    std::deque<std::string> early_control_;

    PacketFilter filter_;
    bool silent_ = false;
    std::size_t count_in_ = 0;
    std::size_t count_out_ = 0;
    std::deque<Held> held_in_;
    std::deque<Held> held_out_;
    std::deque<BufferAllocated> outgoing_;
    Time next_ping_;

    std::vector<std::string> control_messages_;
    std::vector<std::vector<unsigned char>> received_data_;
    std::optional<ClientAuth> client_auth_;
    std::size_t pings_received_ = 0;
    std::size_t exit_notifications_ = 0;
    std::size_t hard_resets_ = 0;
    std::size_t soft_resets_received_ = 0;
    std::size_t acks_received_ = 0;
    std::vector<std::uint32_t> acked_ids_;
    std::size_t duplicate_messages_ = 0;
    std::size_t tls_failures_ = 0;
    std::size_t activations_ = 0;
};

} // namespace quor::test
