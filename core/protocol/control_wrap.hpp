// The outer header of every control packet: opcode byte, session id and, when a
// pre-shared key protects the control channel, its packet id and HMAC or tls-crypt
// envelope. One ControlWrap belongs to one protocol engine.
//
//   send:    rest (acks, message id, payload)  ->  gen_head  ->  wire packet
//            plain:      op | sid | rest
//            tls-auth:   op | sid | hmac | pid | time | rest
//            tls-crypt:  op | sid | pid | time | tag | AES-256-CTR(rest) [| WKc]
//   receive: wire packet  ->  decapsulate  ->  rest, peer session id, packet id
//
// decapsulate never throws: a refused packet is counted in SessionStats under its
// Error::Type (or, for a tls-crypt packet too short to hold a tag, dropped quietly)
// and its buffer emptied. The packet id is only read here; the reliable layer tests and
// commits it against pid_recv() once it knows what to do with the packet.
#pragma once

#include <cstddef>

#include "core/foundation/buffer.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/frame.hpp"
#include "core/protocol/control_hmac.hpp"
#include "core/protocol/packet_id.hpp"
#include "core/protocol/proto_error.hpp"
#include "core/protocol/session_id.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/protocol/static_key.hpp"
#include "core/protocol/tls_crypt.hpp"

namespace quor {

class ControlWrap
{
  public:
    enum Mode : int
    {
        PLAIN = 0,
        TLS_AUTH = 1,
        TLS_CRYPT = 2,
        TLS_CRYPT_V2 = 3,
    };

    // The client's first reset in tls-crypt-v2 mode; it alone carries WKc.
    static constexpr unsigned int OP_RESET_CLIENT_V3 = 10;
    static constexpr unsigned int OP_SHIFT = 3;
    // Opcode byte, session id, packet id and time: what tls-crypt authenticates in clear.
    static constexpr std::size_t TLS_CRYPT_HEADER_SIZE = 1 + ProtoSessionID::SIZE + 8;
    // Opcode byte and session id: the first span the tls-auth HMAC covers.
    static constexpr std::size_t TLS_AUTH_L1 = 1 + ProtoSessionID::SIZE;
    static constexpr std::size_t TLS_AUTH_L3 = 8;

    // What the engine's settings say about the wrapping.
    struct Config
    {
        VPNStaticKey tls_key;
        ControlHMACContext::Ptr tls_auth_context;
        TLSCryptContext::Ptr tls_crypt_context;
        bool tls_crypt_v2 = false;
        BufferAllocated wkc;
        int key_direction = -1; // -1 bidirectional, 0 or 1
        bool server = false;
        int pid_mode = 0;
        Frame::Ptr frame;
        SessionStats::Ptr stats;
    };

    // What decapsulate found in the outer header.
    struct Header
    {
        unsigned char op = 0;
        ProtoSessionID peer_session_id;
        PacketID pid; // id 0 in plain mode
    };

    // gen_head of a wrapped mode before reset() built its keys.
    QUOR_SIMPLE_EXCEPTION(control_wrap_not_ready);

    static Mode wrap_mode_for(const Config& config) noexcept;

    explicit ControlWrap(const Config& config);

    Mode wrap_mode() const noexcept { return mode_; }
    std::size_t wrap_tag_size() const noexcept { return tag_size_; }

    // Rebuilds the HMAC and cipher instances from the key and restarts the packet ids;
    // called at every engine reset. A key of the wrong size throws here.
    void reset();

    // Puts the outer header in front of rest (and encrypts it for tls-crypt). Throws on
    // misuse; a tls-crypt encryption failure leaves buf empty, not to be sent.
    void gen_head(unsigned char op, const ProtoSessionID& session_id, BufferAllocated& buf, long now);

    // Checks and strips the outer header; on success buf holds the rest. On failure
    // returns false with buf empty; error is the code counted (SUCCESS if none was).
    bool decapsulate(BufferAllocated& buf, Header& header, Error::Type& error) noexcept;

    // Checks a copy of a soft reset for a key id that has no state yet, before any is
    // made for it: the peer must prove itself as it would for an ordinary packet.
    // peer_session_id is learnt from a tls-crypt packet when still unknown.
    bool renegotiate_request(const BufferAllocated& packet, const ProtoSessionID& session_id,
                             ProtoSessionID& peer_session_id, long now) noexcept;

    // Appends WKc to the client's first tls-crypt-v2 packet.
    void tls_crypt_append_wkc(BufferAllocated& buf) const;

    PacketIDSend& pid_send() noexcept { return wrap_pid_send_; }
    PacketIDReceive& pid_recv() noexcept { return wrap_pid_recv_; }

  private:
    void gen_head_tls_plain(unsigned char op, const ProtoSessionID& session_id, BufferAllocated& buf);
    void gen_head_tls_auth(unsigned char op, const ProtoSessionID& session_id, BufferAllocated& buf, long now);
    void gen_head_tls_crypt(unsigned char op, const ProtoSessionID& session_id, BufferAllocated& buf, long now);

    Error::Type decapsulate_tls_plain(BufferAllocated& buf, Header& header);
    Error::Type decapsulate_tls_auth(BufferAllocated& buf, Header& header);
    Error::Type decapsulate_tls_crypt(BufferAllocated& buf, Header& header);

    // Decrypts and authenticates a tls-crypt packet into work_; the packet is untouched.
    Error::Type tls_crypt_open(const BufferAllocated& buf);
    static bool echoed_id_ok(Buffer& rest, const ProtoSessionID& session_id);
    // reset() sets up the keys before the window, so a ready window means ready keys.
    bool ready() const noexcept { return mode_ == PLAIN || wrap_pid_recv_.initialized(); }

    Config config_;
    Mode mode_;
    std::size_t tag_size_;

    ControlHMACInstance::Ptr auth_hmac_send_;
    ControlHMACInstance::Ptr auth_hmac_recv_;
    TLSCryptInstance::Ptr crypt_send_;
    TLSCryptInstance::Ptr crypt_recv_;
    PacketIDSend wrap_pid_send_{PacketID::LONG_FORM};
    PacketIDReceive wrap_pid_recv_;

    // tls-crypt output goes here and is then swapped with the packet's buffer, so the
    // storage of the previous packet becomes the next work buffer.
    BufferAllocated work_;
};

} // namespace quor
