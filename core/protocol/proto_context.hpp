// The protocol engine of one connection attempt, seen from the client. It owns no
// socket and no timer: its owner (the client session) feeds it every received packet
// as bytes, calls housekeeping at the time next_housekeeping() names (read from the
// settings' injectable clock), and implements the virtual operations through which the
// engine puts packets on the wire and hands up control messages.
//
//   received packet -> PacketType (opcode, key slot) -> control_net_recv -> key context
//                                                     -> data_decrypt    -> key context
//   tunnel packet   -> data_encrypt (primary key) -> caller sends it
//   engine-made packets (reset, control, ack, ping, exit notify) -> net_send
//                   -> scramble -> control_net_send
//
// The key contexts (primary and secondary) are in key_context.cpp; the reliable layer
// under each is proto_stack.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "core/foundation/buffer.hpp"
#include "core/foundation/buffer_collection.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/frame.hpp"
#include "core/foundation/protocol.hpp"
#include "core/foundation/rc.hpp"
#include "core/foundation/time.hpp"
#include "core/tls/ssl_api.hpp"
#include "core/protocol/compress.hpp"
#include "core/protocol/control_wrap.hpp"
#include "core/protocol/crypto_dc.hpp"
#include "core/protocol/data_limit.hpp"
#include "core/protocol/proto_context_config.hpp"
#include "core/protocol/proto_error.hpp"
#include "core/protocol/proto_stack.hpp"
#include "core/protocol/session_id.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/protocol/static_key.hpp"
#include "core/protocol/tls_prf.hpp"

namespace quor {

class ProtoContext
{
  public:
    using Config = ProtoContextConfig;
    using proto_option_error = quor::proto_option_error;
    using process_server_push_error = quor::process_server_push_error;
    using proto_error = quor::proto_error;
    using Duration = Time::Duration;

    QUOR_SIMPLE_EXCEPTION(select_key_context_error);

    // Opcodes: the upper five bits of a packet's first byte; the lower three are the key id.
    enum : unsigned int
    {
        OP_SOFT_RESET = 3,
        OP_CONTROL = 4,
        OP_ACK = 5,
        OP_DATA_V1 = 6,
        OP_RESET_CLIENT_V2 = 7,
        OP_RESET_SERVER_V2 = 8,
        OP_DATA_V2 = 9,
        OP_RESET_CLIENT_V3 = 10,
    };
    static constexpr unsigned int OPCODE_SHIFT = 3;
    static constexpr unsigned int KEY_ID_MASK = 7;
    static constexpr std::size_t OP_SIZE_V2 = 4;
    // The data-v2 peer id that means "none".
    static constexpr std::uint32_t PEER_ID_UNDEF = 0xFFFFFF;
    // Largest control message either way, terminating zero included.
    static constexpr std::size_t APP_MSG_MAX = 65536;

    static constexpr unsigned char op_compose(unsigned int opcode, unsigned int key_id) noexcept
    {
        return static_cast<unsigned char>((opcode << OPCODE_SHIFT) | (key_id & KEY_ID_MASK));
    }
    static constexpr unsigned int opcode_extract(unsigned char op) noexcept { return op >> OPCODE_SHIFT; }
    static constexpr unsigned int key_id_extract(unsigned char op) noexcept { return op & KEY_ID_MASK; }

    // Data-channel payloads the engine makes itself.
    static constexpr std::size_t KEEPALIVE_SIZE = 16;
    static constexpr unsigned char keepalive_message[KEEPALIVE_SIZE] = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                                                                        0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};
    static constexpr std::size_t EXPLICIT_EXIT_NOTIFY_SIZE = 17;
    static constexpr unsigned char explicit_exit_notify_message[EXPLICIT_EXIT_NOTIFY_SIZE] = {
        0x28, 0x7f, 0x34, 0x6b, 0xd4, 0xef, 0x7a, 0x81, 0x2d, 0x56, 0xb8, 0xd3, 0xaf, 0xc5, 0x45, 0x9c, 0x06};

    // A control packet: its opcode (without key id) and its buffer.
    struct Packet
    {
        Packet() = default;
        Packet(unsigned int op, BufferPtr b) : opcode(op), buf(std::move(b)) {}

        bool defined() const noexcept { return bool(buf); }
        void reset() noexcept { buf.reset(); }
        void frame_prepare(const Frame& frame, unsigned int context)
        {
            if (!buf)
                buf.reset(new BufferAllocated());
            frame[context].prepare(*buf);
        }

        unsigned int opcode = 0;
        BufferPtr buf;
    };

    enum PacketTypeFlag : unsigned int
    {
        key_slot_defined = 1,
        control = 2,
        secondary_slot = 4,
        soft_reset = 8,
    };

    // What a received packet is, read from its first bytes only.
    class PacketType
    {
      public:
        PacketType(const Buffer& packet, ProtoContext& engine);

        bool is_defined() const noexcept { return flags & key_slot_defined; }
        bool is_control() const noexcept
        {
            return (flags & (key_slot_defined | control)) == (key_slot_defined | control);
        }
        bool is_data() const noexcept { return (flags & (key_slot_defined | control)) == key_slot_defined; }
        bool is_soft_reset() const noexcept
        {
            return flags == (key_slot_defined | control | secondary_slot | soft_reset);
        }

        unsigned int flags = 0;
        unsigned int opcode = 0;
        std::int32_t peer_id = -1;
    };

    class KeyContext;

    ProtoContext(const Config::Ptr& config, const SessionStats::Ptr& stats);
    virtual ~ProtoContext();

    ProtoContext(const ProtoContext&) = delete;
    ProtoContext& operator=(const ProtoContext&) = delete;

    // ---- driven by the owner

    // A fresh negotiation: new session id, new key 0, wrapping rebuilt.
    void reset();
    // The transport of this attempt; decides whether control packets are retransmitted.
    void set_protocol(const Protocol& p);
    // Queues the client's reset; call flush(true) after.
    void start();

    // One received control packet; true when it carried a new message.
    bool control_net_recv(const PacketType& type, BufferAllocated&& packet);
    // One received data packet, decrypted in place; true when it was not empty.
    bool data_decrypt(const PacketType& type, BufferAllocated& packet);
    // One tunnel packet, encrypted in place on the primary key (empty: do not send).
    void data_encrypt(BufferAllocated& packet);

    // Send processing, then the key events; repeats while events happen.
    void flush(bool control_channel);
    // Retransmissions, key events and keepalive; call at next_housekeeping().
    void housekeeping();
    Time next_housekeeping() const;

    void keepalive_parms_modified();
    void send_explicit_exit_notify();
    void disconnect(Error::Type reason);
    void init_data_channel();

    void write_control_string(const std::string& text);
    static std::string read_control_string(const Buffer& message);

    static void write_auth_string(const std::string& s, Buffer& out);
    static void write_string_length(std::size_t length, Buffer& out);
    template <typename T>
    static T read_auth_string(Buffer& buf);

    bool uses_bs64_cipher() const;
    unsigned int get_tls_warnings() const;

    // ---- state the owner reads

    Config& conf() noexcept { return *config; }
    const Config& conf() const noexcept { return *config; }
    const Config::Ptr& conf_ptr() const noexcept { return config; }
    const SessionStats::Ptr& stats_ptr() const noexcept { return stats; }
    // The primary key is dead (or missing): the attempt is over.
    bool invalidated() const noexcept;
    Error::Type invalidation_reason() const noexcept;
    bool primary_defined() const noexcept { return bool(primary); }
    // The primary key has finished its negotiation.
    bool data_channel_ready() const noexcept;
    Mode::Type mode() const noexcept { return mode_.type(); }
    bool is_server() const noexcept { return mode_.is_server(); }
    bool is_client() const noexcept { return mode_.is_client(); }
    ControlWrap::Mode wrap_mode() const noexcept { return wrap_.wrap_mode(); }
    std::size_t wrap_tag_size() const noexcept { return wrap_.wrap_tag_size(); }
    const ProtoSessionID& psid_self() const noexcept { return session_id; }
    const ProtoSessionID& psid_peer() const noexcept { return peer_session_id; }
    unsigned int next_key_id_value() const noexcept { return next_key_id; }
    KeyContext* primary_key() const noexcept { return primary.get(); }
    KeyContext* secondary_key() const noexcept { return secondary.get(); }

  protected:
    // ---- implemented by the owner

    // Puts a packet the engine built on the wire; already scrambled.
    virtual void control_net_send(const Buffer& packet) = 0;
    // One control-channel text message from the peer, without its terminating zero.
    virtual void control_recv(BufferPtr&& message) = 0;
    // The user name and password strings of key method 2.
    virtual void client_auth(Buffer& out);
    virtual void server_auth(const std::string& user, const SafeString& password, const std::string& peer_info,
                             const AuthCert::Ptr& auth_cert);
    // The primary key became active.
    virtual void active();

    Config::Ptr config;
    SessionStats::Ptr stats;
    Time* now = nullptr;
    Time keepalive_xmit = Time::infinite();
    Time keepalive_expire = Time::infinite();
    ProtoSessionID session_id;
    ProtoSessionID peer_session_id;
    RCPtr<KeyContext> primary;
    RCPtr<KeyContext> secondary;
    unsigned int next_key_id = 0;
    bool dc_deferred = false;

  private:
    friend class KeyContext;

    static ControlWrap::Config wrap_config(const Config& config, const SessionStats::Ptr& stats);

    // Every packet the engine makes goes out here; the stored copy stays unscrambled.
    void net_send(const Packet& pkt);
    KeyContext& select_control_send_context();
    void update_last_received() { keepalive_expire = *now + config->keepalive_timeout; }
    void keepalive_housekeeping();
    bool process_events();
    void process_primary_event();
    void process_secondary_event();
    void promote_secondary_to_primary();
    void new_secondary_key(bool initiator);
    bool renegotiate_request(const BufferAllocated& packet);
    long now_seconds() const noexcept { return static_cast<long>(now->seconds_since_epoch()); }

    Mode mode_;
    ControlWrap wrap_;
    BufferAllocated scramble_work_;
};

// One negotiated key: its reliable control channel and TLS session, key method 2, its
// data-channel protection and compression, and the timer of its key events.
class ProtoContext::KeyContext : public ProtoStackBase<ProtoContext::Packet, ProtoContext::KeyContext>,
                                 public RC<thread_unsafe_refcount>
{
    using Base = ProtoStackBase<ProtoContext::Packet, ProtoContext::KeyContext>;
    friend Base;

  public:
    using Ptr = RCPtr<KeyContext>;

    enum State : int
    {
        CLIENT_AWAIT_RESET_ACK = 0,
        CLIENT_AWAIT_AUTH_ACK = 1,
        SERVER_AWAIT_RESET_ACK = 2,
        SERVER_AWAIT_AUTH_ACK = 3,
        CLIENT_START = 4,
        CLIENT_AWAIT_RESET = 5,
        CLIENT_AWAIT_AUTH = 6,
        SERVER_START = 7,
        SERVER_AWAIT_RESET = 8,
        SERVER_AWAIT_AUTH = 9,
        KEY_ACTIVE = 10,
    };

    enum EventType : int
    {
        EV_NONE = 0,
        EV_ACTIVE = 1,
        EV_NEGOTIATE = 2,
        EV_BECOME_PRIMARY = 3,
        EV_PRIMARY_PENDING = 4,
        EV_RENEGOTIATE = 5,
        EV_RENEGOTIATE_FORCE = 6,
        EV_RENEGOTIATE_QUEUE = 7,
        EV_EXPIRE = 8,
    };

    static const char* state_string(int state) noexcept;
    static const char* event_type_string(EventType ev) noexcept;

    KeyContext(ProtoContext& proto, bool initiator);
    ~KeyContext() override;

    void start();
    void flush();
    void post_ack_action();
    void send_reset();

    // Receive processing of one control packet for this key; true when stored.
    bool up_stack(BufferAllocated&& packet);

    void raw_recv(Packet&& packet);
    void app_recv(BufferPtr&& text);
    void app_send(BufferPtr&& message);
    void app_send_validate(BufferPtr&& message);

    void send_auth();
    bool recv_auth_complete(BufferComplete& bc) const;
    void recv_auth(BufferPtr message);
    void active();

    void init_data_channel();
    void generate_datachannel_keys();
    void export_key_material(VPNStaticKey& key) const;

    void encrypt(BufferAllocated& buf);
    void decrypt(BufferAllocated& buf);
    void send_data_channel_message(const unsigned char* data, std::size_t size);
    void send_keepalive() { send_data_channel_message(keepalive_message, KEEPALIVE_SIZE); }
    void send_explicit_exit_notify();

    void data_limit_add(DataLimit::Mode mode, std::size_t bytes);
    void data_limit_event(DataLimit::Mode mode, DataLimit::State state);
    void schedule_key_limit_renegotiation();

    bool event_pending();
    void process_next_event();
    void prepare_expire(EventType current);
    EventType get_event() const noexcept { return pending_event; }
    void set_scheduled(EventType next, const Time& at);
    void reset_event() noexcept { pending_event = EV_NONE; }
    void rekey(CryptoDCInstance::RekeyType type);

    Time next_event_time() const noexcept { return invalidated() ? Time::infinite() : scheduled_at; }

    unsigned int key_id() const noexcept { return key_id_; }
    int state() const noexcept { return state_; }
    bool is_active() const noexcept { return state_ >= KEY_ACTIVE; }
    bool data_channel_installed() const noexcept { return dc_flags & CryptoDCInstance::INSTANCE_DEFINED; }
    bool dirty() const noexcept { return dirty_; }
    void set_dirty() noexcept { dirty_ = true; }
    void set_reliable(bool r) noexcept { is_reliable = r; }
    EventType scheduled_event_type() const noexcept { return scheduled_event; }
    Time scheduled_event_time() const noexcept { return scheduled_at; }
    Time become_active_time() const noexcept { return active_at; }
    const DataLimit* data_limit_state() const noexcept { return data_limit.get(); }

  private:
    // The hooks of the reliable layer.
    void prepend_dest_psid(Buffer& buf);
    void gen_head(unsigned int opcode, BufferAllocated& buf);
    void net_send(const Packet& pkt) { engine.net_send(pkt); }
    void invalidate_callback();

    // Drops a received control packet; over TCP a dishonest packet kills the key.
    bool drop(Error::Type reason, bool count);
    bool tcp_transport() const noexcept;
    void set_event(EventType current, EventType next, const Time& at);
    void deliver_control_messages();
    void protect(BufferAllocated& buf);
    unsigned int reset_opcode(bool of_server) const noexcept;
    void kev_error(EventType ev, Error::Type reason);

    struct DataChannelKey
    {
        VPNStaticKey key;
        bool rekey_defined = false;
        CryptoDCInstance::RekeyType rekey_type = CryptoDCInstance::REKEY_PRIMARY_ACTIVE;
    };

    ProtoContext& engine;
    int state_ = CLIENT_START;
    unsigned int key_id_ = 0;
    unsigned int dc_flags = 0;
    std::int32_t peer_id = -1;
    bool data_v2 = false;
    bool dirty_ = false;
    bool limit_reneg_scheduled = false;
    Compress::Ptr compressor;
    CryptoDCInstance::Ptr dc_instance;
    TLSPRFInstance::Ptr prf;
    Time created_at;
    Time active_at;
    Time scheduled_at = Time::infinite();
    EventType pending_event = EV_NONE;
    EventType scheduled_event = EV_NONE;
    std::deque<BufferPtr> early_messages;
    std::unique_ptr<DataChannelKey> dc_key;
    BufferComposed received_text;
    std::unique_ptr<DataLimit> data_limit;
};

template <typename T>
T ProtoContext::read_auth_string(Buffer& buf)
{
    if (buf.empty())
        return T();
    const unsigned char* p = buf.read_alloc(2);
    const std::size_t len = (std::size_t(p[0]) << 8) | p[1];
    if (len == 0)
        return T();
    const unsigned char* data = buf.read_alloc(len);
    // The last byte is the terminator, whatever its value.
    return T(reinterpret_cast<const char*>(data), len - 1);
}

} // namespace quor
