// One key of the protocol engine: reset exchange, TLS, key method 2, data channel.
//
//   control packet in -> up_stack: outer header checked, echoed and source session ids,
//       replay test -> only then: peer session id adopted, acks applied -> receive
//       window -> up_sequenced -> raw_recv (reset) / TLS -> app_recv (key method 2,
//       then control messages one by one)
//   flush -> post_ack_action (state moves once everything sent is acknowledged)
//         -> reliable send -> standalone acks
//   data in  -> decrypt: header, data channel, data limit, decompress, MSS clamp
//   data out -> encrypt: MSS clamp, compress, data limit, data channel, header
//
// Drops of received control packets are counted in drop(); drops of data packets in
// decrypt() (the data channel reports, this file counts).
#include <algorithm>
#include <cstring>

#include "core/foundation/log.hpp"
#include "core/protocol/mssfix.hpp"
#include "core/protocol/packet_id.hpp"
#include "core/protocol/proto_context.hpp"

namespace quor {

namespace {

constexpr unsigned char auth_prefix[] = {0, 0, 0, 0, 2};
constexpr std::size_t AUTH_PREFIX_SIZE = sizeof(auth_prefix);
constexpr char data_pid_name[] = "DATA";

} // namespace

const char* ProtoContext::KeyContext::state_string(int state) noexcept
{
    switch (state)
    {
    case CLIENT_AWAIT_RESET_ACK: return "C_WAIT_RESET_ACK";
    case CLIENT_AWAIT_AUTH_ACK: return "C_WAIT_AUTH_ACK";
    case SERVER_AWAIT_RESET_ACK: return "S_WAIT_RESET_ACK";
    case SERVER_AWAIT_AUTH_ACK: return "S_WAIT_AUTH_ACK";
    case CLIENT_START: return "C_INITIAL";
    case CLIENT_AWAIT_RESET: return "C_WAIT_RESET";
    case CLIENT_AWAIT_AUTH: return "C_WAIT_AUTH";
    case SERVER_START: return "S_INITIAL";
    case SERVER_AWAIT_RESET: return "S_WAIT_RESET";
    case SERVER_AWAIT_AUTH: return "S_WAIT_AUTH";
    case KEY_ACTIVE: return "ACTIVE";
    default: return "STATE_UNDEF";
    }
}

const char* ProtoContext::KeyContext::event_type_string(EventType ev) noexcept
{
    switch (ev)
    {
    case EV_NONE: return "KEV_NONE";
    case EV_ACTIVE: return "KEV_ACTIVE";
    case EV_NEGOTIATE: return "KEV_NEGOTIATE";
    case EV_BECOME_PRIMARY: return "KEV_BECOME_PRIMARY";
    case EV_PRIMARY_PENDING: return "KEV_PRIMARY_PENDING";
    case EV_RENEGOTIATE: return "KEV_RENEGOTIATE";
    case EV_RENEGOTIATE_FORCE: return "KEV_RENEGOTIATE_FORCE";
    case EV_RENEGOTIATE_QUEUE: return "KEV_RENEGOTIATE_QUEUE";
    case EV_EXPIRE: return "KEV_EXPIRE";
    }
    return "KEV_?";
}

// ---- construction

ProtoContext::KeyContext::KeyContext(ProtoContext& proto, bool initiator)
    : Base(*proto.config->tls_factory, proto.now, proto.config->tls_timeout, proto.config->frame, proto.stats,
           proto.config->reliable_window, static_cast<std::size_t>(proto.config->max_ack_list)),
      engine(proto)
{
    const Config& c = *proto.config;
    is_reliable = c.protocol.is_reliable();
    key_id_ = proto.next_key_id;
    proto.next_key_id = (key_id_ + 1) & KEY_ID_MASK;
    if (proto.next_key_id == 0)
        proto.next_key_id = 1; // key id 0 is used only by the first key of a reset
    if (proto.is_server())
        state_ = initiator ? SERVER_START : SERVER_AWAIT_RESET;
    else
        state_ = initiator ? CLIENT_START : CLIENT_AWAIT_RESET;
    data_v2 = c.use_data_v2;
    peer_id = c.remote_peer_id;
    prf = c.prf_factory->new_obj(proto.is_server());
    created_at = *now;
    set_event(EV_NONE, EV_NEGOTIATE, created_at + c.handshake_window);
}

ProtoContext::KeyContext::~KeyContext() = default;

void ProtoContext::KeyContext::start()
{
    if (state_ != CLIENT_START && state_ != SERVER_START)
        return;
    send_reset();
    ++state_;
    // A client answers a server's soft reset without a reset of its own (its key is a
    // responder), so a server renegotiating waits only for the acknowledgement.
    if (state_ == SERVER_AWAIT_RESET && key_id_ != 0)
        state_ = SERVER_AWAIT_RESET_ACK;
    dirty_ = true;
}

// The reset opcode that the server (or the client) sends for this key.
unsigned int ProtoContext::KeyContext::reset_opcode(bool of_server) const noexcept
{
    if (key_id_ != 0)
        return OP_SOFT_RESET;
    if (of_server)
        return OP_RESET_SERVER_V2;
    return engine.wrap_mode() == ControlWrap::TLS_CRYPT_V2 ? OP_RESET_CLIENT_V3 : OP_RESET_CLIENT_V2;
}

void ProtoContext::KeyContext::send_reset()
{
    const unsigned int op = reset_opcode(engine.is_server());
    Packet pkt;
    pkt.opcode = op;
    pkt.frame_prepare(*frame, Frame::CTX_RESET_SEND);
    raw_send(std::move(pkt));
}

// ---- the reliable layer's hooks

void ProtoContext::KeyContext::prepend_dest_psid(Buffer& buf)
{
    if (!engine.peer_session_id.defined())
    {
        if (stats)
            stats->error(Error::CC_ERROR);
        throw proto_error("peer_psid_undef");
    }
    engine.peer_session_id.prepend(buf);
}

void ProtoContext::KeyContext::gen_head(unsigned int opcode, BufferAllocated& buf)
{
    engine.wrap_.gen_head(op_compose(opcode, key_id_), engine.session_id, buf, engine.now_seconds());
}

void ProtoContext::KeyContext::invalidate_callback()
{
    active_at = Time();
    scheduled_event = EV_NONE;
    scheduled_at = Time::infinite();
}

// ---- receiving control packets

bool ProtoContext::KeyContext::tcp_transport() const noexcept
{
    return engine.config->protocol.is_tcp();
}

bool ProtoContext::KeyContext::drop(Error::Type reason, bool count)
{
    if (count && stats)
        stats->error(reason);
    // Over TCP nobody can inject into the stream without breaking it: a dishonest
    // packet means the stream itself is bad, and the key with it.
    if (tcp_transport() && reason != Error::SUCCESS)
        invalidate(reason);
    return false;
}

bool ProtoContext::KeyContext::up_stack(BufferAllocated&& packet)
{
    ReceiveScope scope(*this);
    ControlWrap& wrap = engine.wrap_;
    ControlWrap::Header hdr;
    Error::Type err = Error::SUCCESS;
    if (!wrap.decapsulate(packet, hdr, err))
        return drop(err, false); // decapsulate counted it

    engine.update_last_received();
    const bool wrapped = wrap.wrap_mode() != ControlWrap::PLAIN;
    const long t = engine.now_seconds();
    const unsigned int opcode = opcode_extract(hdr.op);
    bool stored = false;
    try
    {
        // Read everything first; nothing in the packet takes effect until every check
        // has passed, so a forged or replayed packet cannot move our send window or
        // pin the peer's session id.
        const unsigned int n_acks = packet.pop_front();
        reliable::id_t acks[ReliableAck::MAX_ACKS_ON_WIRE];
        for (unsigned int i = 0; i < n_acks; ++i)
            acks[i] = reliable::read_id(packet);
        if (n_acks)
        {
            ProtoSessionID echoed;
            echoed.read(packet);
            if (!echoed.match(engine.session_id))
                return drop(Error::CC_ERROR, true);
        }
        if (engine.peer_session_id.defined() && !hdr.peer_session_id.match(engine.peer_session_id))
            return drop(Error::CC_ERROR, true);

        // The replay window counts its own refusal reason; the engine counts the drop.
        if (wrapped && !wrap.pid_recv().test_add(hdr.pid, t, false))
        {
            if (stats)
                stats->error(Error::REPLAY_ERROR);
            // Most often our ack was lost and the peer sent the same bytes again:
            // acknowledge once more, but only a message we really hold or delivered.
            if (opcode != OP_ACK)
            {
                const reliable::id_t id = reliable::read_id(packet);
                if (hdr.pid.id != 0 && recv_window.has(id))
                    pending_acks.push_back(id);
            }
            return false;
        }

        if (!engine.peer_session_id.defined())
            engine.peer_session_id = hdr.peer_session_id;
        for (unsigned int i = 0; i < n_acks; ++i)
            send_window.ack(acks[i]);

        if (opcode == OP_ACK)
        {
            if (wrapped)
                wrap.pid_recv().test_add(hdr.pid, t, true);
            return false;
        }

        const reliable::id_t id = reliable::read_id(packet);
        Packet pkt(opcode, packet.move_to_ptr());
        const unsigned int res = recv_window.receive(pkt, id);
        if (res & ReliableRecv::RECV_ACK)
            pending_acks.push_back(id);
        stored = res & ReliableRecv::RECV_STORED;
        if (stored && wrapped)
            wrap.pid_recv().test_add(hdr.pid, t, true);
    }
    catch (const BufferException&)
    {
        return drop(Error::BUFFER_ERROR, true);
    }
    if (stored)
        up_sequenced();
    return stored;
}

void ProtoContext::KeyContext::raw_recv(Packet&& packet)
{
    if (!packet.buf || !packet.buf->empty())
        return;
    if (packet.opcode != reset_opcode(engine.is_client()))
        return;
    if (state_ == CLIENT_AWAIT_RESET)
        state_ = CLIENT_AWAIT_RESET_ACK;
    else if (state_ == SERVER_AWAIT_RESET)
    {
        send_reset();
        state_ = SERVER_AWAIT_RESET_ACK;
    }
}

void ProtoContext::KeyContext::app_recv(BufferPtr&& text)
{
    received_text.put(std::move(text));
    if (received_text.size() > APP_MSG_MAX)
        throw proto_error("app_recv: received control message is too large");
    switch (state_)
    {
    case CLIENT_AWAIT_AUTH:
    case SERVER_AWAIT_AUTH:
    {
        BufferComposed::Complete bc = received_text.complete();
        if (!recv_auth_complete(bc))
            return;
        BufferPtr joined = received_text.join();
        received_text.clear();
        recv_auth(std::move(joined));
        if (state_ == SERVER_AWAIT_AUTH)
        {
            send_auth();
            state_ = SERVER_AWAIT_AUTH_ACK;
        }
        else
            state_ = CLIENT_AWAIT_AUTH_ACK;
        return;
    }
    case KEY_ACTIVE:
    case SERVER_AWAIT_AUTH_ACK: deliver_control_messages(); return;
    default: return; // held until the state can take it
    }
}

// Hands up every complete message held, one by one and without its terminating zero;
// a message still waiting for its zero stays held. A message may end the attempt (the
// owner then invalidates the key): what came with it in the same record is dropped, as
// an invalid key receives nothing more.
void ProtoContext::KeyContext::deliver_control_messages()
{
    if (received_text.empty())
        return;
    BufferPtr all = received_text.join();
    const unsigned char* begin = all->c_data();
    const unsigned char* end = all->c_data_end();
    const unsigned char* zero = std::find(begin, end, 0);
    if (zero == end)
        return;
    received_text.clear();
    while (zero != end)
    {
        if (zero != begin)
            engine.control_recv(BufferPtr(new BufferAllocated(begin, static_cast<std::size_t>(zero - begin), 0)));
        if (invalidated())
            return;
        begin = zero + 1;
        zero = std::find(begin, end, 0);
    }
    if (begin != end)
        received_text.put(BufferPtr(new BufferAllocated(begin, static_cast<std::size_t>(end - begin), 0)));
}

// ---- sending control messages

void ProtoContext::KeyContext::app_send(BufferPtr&& message)
{
    // Refused at once, not when the key becomes active: the caller learns it now.
    if (message->size() > APP_MSG_MAX)
        throw proto_error("app_send: sent control message is too large");
    if (state_ < KEY_ACTIVE)
    {
        early_messages.push_back(std::move(message));
        return;
    }
    app_send_validate(std::move(message));
    dirty_ = true;
}

void ProtoContext::KeyContext::app_send_validate(BufferPtr&& message)
{
    if (message->size() > APP_MSG_MAX)
        throw proto_error("app_send: sent control message is too large");
    Base::app_send(std::move(message));
}

// ---- key method 2

void ProtoContext::KeyContext::send_auth()
{
    Config& c = *engine.config;
    BufferPtr buf(new BufferAllocated());
    (*frame)[Frame::CTX_AUTH_SEND].prepare(*buf);
    buf->or_flags(BufferFlags::GROWABLE);
    buf->write(auth_prefix, AUTH_PREFIX_SIZE);
    prf->self_randomize(*c.rng);
    prf->self_write(*buf);
    const std::string options = c.options_string();
    write_auth_string(options, *buf);
    if (engine.is_client())
    {
        QUOR_LOG("Tunnel Options:" << options);
        buf->or_flags(BufferFlags::WIPE_ON_FREE); // credentials follow
        if (c.send_credentials)
            engine.client_auth(*buf);
        else
        {
            write_auth_string("", *buf);
            write_auth_string("", *buf);
        }
        write_auth_string(c.peer_info_string(), *buf);
    }
    app_send_validate(std::move(buf));
    dirty_ = true;
}

bool ProtoContext::KeyContext::recv_auth_complete(BufferComplete& bc) const
{
    if (!bc.advance(AUTH_PREFIX_SIZE) || !prf->peer_read_complete(bc) || !bc.advance_string())
        return false;
    if (engine.is_server())
        return bc.advance_string() && bc.advance_string() && bc.advance_string();
    return true;
}

void ProtoContext::KeyContext::recv_auth(BufferPtr message)
{
    unsigned char prefix[AUTH_PREFIX_SIZE];
    message->read(prefix, AUTH_PREFIX_SIZE);
    if (std::memcmp(prefix, auth_prefix, AUTH_PREFIX_SIZE) != 0)
        throw proto_error("bad_auth_prefix");
    prf->peer_read(*message);
    read_auth_string<std::string>(*message); // the peer's options string: not used
    if (engine.is_server())
    {
        const std::string user = read_auth_string<std::string>(*message);
        const SafeString password = read_auth_string<SafeString>(*message);
        const std::string peer_info = read_auth_string<std::string>(*message);
        engine.server_auth(user, password, peer_info, tls_session->auth_cert());
    }
}

// ---- acknowledgement-driven transitions

void ProtoContext::KeyContext::flush()
{
    if (!dirty_)
        return;
    post_ack_action();
    Base::flush();
    send_pending_acks();
    dirty_ = false;
}

void ProtoContext::KeyContext::post_ack_action()
{
    if (invalidated() || state_ > SERVER_AWAIT_AUTH_ACK || n_unacked() > 0)
        return;
    switch (state_)
    {
    // The state moves before TLS starts: starting TLS feeds it the records that
    // arrived early, and the peer's key-method-2 message among them must meet the
    // state that reads it, or it would wait for a next record that never comes.
    case CLIENT_AWAIT_RESET_ACK:
        state_ = CLIENT_AWAIT_AUTH;
        start_tls();
        send_auth();
        break;
    case SERVER_AWAIT_RESET_ACK:
        state_ = SERVER_AWAIT_AUTH;
        start_tls();
        break;
    case CLIENT_AWAIT_AUTH_ACK:
    case SERVER_AWAIT_AUTH_ACK:
        state_ = KEY_ACTIVE;
        active();
        break;
    default: break;
    }
}

void ProtoContext::KeyContext::active()
{
    const Config& c = *engine.config;
    if (c.debug_level > 0)
        QUOR_LOG("SSL Handshake: " << tls_session->ssl_handshake_details());
    dc_key.reset(new DataChannelKey());
    if (!engine.dc_deferred)
        init_data_channel();
    while (!early_messages.empty())
    {
        app_send_validate(std::move(early_messages.front()));
        early_messages.pop_front();
        dirty_ = true;
    }
    active_at = *now;
    set_event(EV_ACTIVE, EV_BECOME_PRIMARY, active_at + c.become_primary);
}

// ---- data channel installation

void ProtoContext::KeyContext::init_data_channel()
{
    // Keys exist only once key method 2 is through, and a key is installed once: an
    // inactive secondary or a second call leaves things as they are.
    if (!is_active() || data_channel_installed() || invalidated())
        return;
    Config& c = *engine.config;
    if (!dc_key || !dc_key->key.defined())
        generate_datachannel_keys();

    if (engine.uses_bs64_cipher())
    {
        QUOR_LOG("Per-Key Data Limit: " << DataLimit::DEFAULT_LIMIT << '/' << DataLimit::DEFAULT_LIMIT);
        data_limit.reset(new DataLimit());
    }

    CryptoDCContext& ctx = c.data_channel.context();
    dc_instance = ctx.new_obj(key_id_);
    const unsigned int flags = dc_instance->defined();

    using K = VPNStaticKey;
    const unsigned int d = engine.is_server() ? K::SLICE_INVERSE : 0;
    const K& key = dc_key->key;
    if (flags & CryptoDCInstance::WANTS_CIPHER_KEYS)
        dc_instance->init_cipher(key.slice(d), key.slice(K::SLICE_DECRYPT | d));
    if (flags & CryptoDCInstance::WANTS_HMAC_KEYS)
        dc_instance->init_hmac(key.slice(K::SLICE_HMAC | d), key.slice(K::SLICE_HMAC | K::SLICE_DECRYPT | d));
    dc_instance->init_pid(PacketID::SHORT_FORM, c.pid_mode, PacketID::SHORT_FORM, data_pid_name,
                          static_cast<int>(key_id_), engine.stats);
    dc_instance->init_remote_peer_id(c.remote_peer_id);
    const bool enable = dc_instance->consider_compression(c.compression);
    if (dc_key->rekey_defined)
        dc_instance->rekey(dc_key->rekey_type);
    dc_key.reset();
    compressor = enable ? c.compression.new_compressor(frame, stats) : Compress::Ptr();
    data_v2 = c.use_data_v2;
    peer_id = c.remote_peer_id;
    dc_flags = flags;

    if (c.mss_parms.mssfix != 0)
    {
        unsigned int comp = 1;
        switch (c.compression.type())
        {
        case CompressContext::NONE: comp = 0; break;
        case CompressContext::COMP_STUBv2:
        case CompressContext::LZ4v2: comp = 2; break;
        default: break;
        }
        // Opcode byte and short packet id, plus the three more header bytes of data v2.
        const unsigned int crypto_encap =
            comp + static_cast<unsigned int>(ctx.encap_overhead()) + (c.use_data_v2 ? 3 : 0) + 5;
        unsigned int transport_encap = 0;
        if (c.mss_parms.mtu)
        {
            const Protocol& p = c.protocol;
            transport_encap += p.is_reliable() ? 2 : 0;
            transport_encap += p.is_tcp() ? 20 : 8;
            transport_encap += p.is_ipv6() ? 40 : 20;
        }
        QUOR_LOG("MTU mssfix=" << c.mss_parms.mssfix << " crypto_encap=" << crypto_encap
                               << " transport_encap=" << transport_encap);
        const unsigned int overhead = crypto_encap + transport_encap;
        c.effective_mssfix = c.mss_parms.mssfix > overhead ? c.mss_parms.mssfix - overhead : 0;
        // A value that cannot hold the IP and TCP headers gives no segment size to clamp
        // to, and the send path would answer every packet with packet-too-big.
        constexpr unsigned int v4_headers = IPv4Header::MIN_SIZE + TCPHeader::MIN_SIZE;
        constexpr unsigned int v6_headers = IPv6Header::SIZE + TCPHeader::MIN_SIZE;
        if (c.effective_mssfix != 0 && c.effective_mssfix < v6_headers)
        {
            QUOR_LOG("MTU mssfix: effective value " << c.effective_mssfix << " is below the " << v4_headers
                                                    << " (IPv4) or " << v6_headers
                                                    << " (IPv6) bytes of IP and TCP headers, MSS clamping disabled");
            c.effective_mssfix = 0;
        }
    }
}

void ProtoContext::KeyContext::generate_datachannel_keys()
{
    std::unique_ptr<DataChannelKey> rec(new DataChannelKey());
    if (engine.config->data_channel.key_derivation() == CryptoAlgs::KeyDerivation::TLS_EKM)
        export_key_material(rec->key);
    else
        prf->generate_key_expansion(rec->key, engine.session_id, engine.peer_session_id);
    prf->erase();
    if (dc_key)
    {
        rec->rekey_defined = dc_key->rekey_defined;
        rec->rekey_type = dc_key->rekey_type;
    }
    dc_key = std::move(rec);
}

void ProtoContext::KeyContext::export_key_material(VPNStaticKey& key) const
{
    BufferAllocated block(VPNStaticKey::KEY_SIZE, BufferFlags::WIPE_ON_FREE | BufferFlags::SIZE_IS_CAPACITY);
    if (!tls_session->export_keying_material(TLS_EKM_LABEL, block.data(), block.size()))
        throw ErrorCode(Error::KEV_EXPANSION_ERROR, true, "TLS Keying material export error");
    key.set(block.c_data(), block.size());
}

void ProtoContext::KeyContext::rekey(CryptoDCInstance::RekeyType type)
{
    if (dc_instance)
    {
        dc_instance->rekey(type);
        return;
    }
    // No instance yet: remembered, and given to it when it is made.
    if (!dc_key)
        dc_key.reset(new DataChannelKey());
    dc_key->rekey_defined = true;
    dc_key->rekey_type = type;
}

// ---- data packets

// Data-channel protection and the data header, after compression: shared by tunnel
// packets and the engine's own messages.
void ProtoContext::KeyContext::protect(BufferAllocated& buf)
{
    if (data_limit)
        data_limit_add(DataLimit::ENCRYPT, buf.size());
    bool wrap_warning;
    if (data_v2)
    {
        const std::uint32_t pid = peer_id < 0 ? PEER_ID_UNDEF : static_cast<std::uint32_t>(peer_id);
        const unsigned char head[OP_SIZE_V2] = {op_compose(OP_DATA_V2, key_id_), static_cast<unsigned char>(pid >> 16),
                                                static_cast<unsigned char>(pid >> 8), static_cast<unsigned char>(pid)};
        wrap_warning = dc_instance->encrypt(buf, engine.now_seconds(), head);
        if (!buf.empty())
            buf.prepend(head, OP_SIZE_V2);
    }
    else
    {
        wrap_warning = dc_instance->encrypt(buf, engine.now_seconds(), nullptr);
        if (!buf.empty())
            buf.push_front(op_compose(OP_DATA_V1, key_id_));
    }
    if (wrap_warning)
        schedule_key_limit_renegotiation();
}

void ProtoContext::KeyContext::encrypt(BufferAllocated& buf)
{
    if (!is_active() || !data_channel_installed() || invalidated())
    {
        buf.reset_size();
        return;
    }
    const Config& c = *engine.config;
    try
    {
        if (c.effective_mssfix)
            MSSFix::mssfix(buf, static_cast<int>(c.effective_mssfix));
        if (compressor)
            compressor->compress(buf, true);
        protect(buf);
    }
    catch (const BufferException&)
    {
        if (stats)
            stats->error(Error::BUFFER_ERROR);
        buf.reset_size();
    }
}

void ProtoContext::KeyContext::decrypt(BufferAllocated& buf)
{
    if (!is_active() || !data_channel_installed() || invalidated())
    {
        buf.reset_size();
        return;
    }
    const Config& c = *engine.config;
    Error::Type err = Error::SUCCESS;
    try
    {
        // The header is copied out: the data channel may swap the packet's storage.
        unsigned char head[OP_SIZE_V2];
        const unsigned char* head_v2 = nullptr;
        if (opcode_extract(buf.front()) == OP_DATA_V2)
        {
            buf.read(head, OP_SIZE_V2);
            head_v2 = head;
        }
        else
            buf.advance(1);
        err = dc_instance->decrypt(buf, engine.now_seconds(), head_v2);
        if (err == Error::SUCCESS)
        {
            if (data_limit)
                data_limit_add(DataLimit::DECRYPT, buf.size());
            if (compressor)
                compressor->decompress(buf);
            if (c.effective_mssfix && !buf.empty())
                MSSFix::mssfix(buf, static_cast<int>(c.effective_mssfix));
            return;
        }
    }
    catch (const BufferException&)
    {
        err = Error::BUFFER_ERROR;
    }
    buf.reset_size();
    if (stats)
        stats->error(err);
    if (tcp_transport() && (err == Error::DECRYPT_ERROR || err == Error::HMAC_ERROR || err == Error::BUFFER_ERROR))
        invalidate(err);
}

void ProtoContext::KeyContext::send_data_channel_message(const unsigned char* data, std::size_t size)
{
    if (!is_active() || !data_channel_installed() || invalidated())
        return;
    BufferAllocated buf;
    (*frame)[Frame::CTX_DATA_MSG_SEND].prepare(buf);
    buf.write(data, size);
    if (compressor)
        compressor->compress(buf, false);
    protect(buf);
    if (buf.empty())
        return;
    net_send(Packet(OP_DATA_V1, buf.move_to_ptr()));
}

void ProtoContext::KeyContext::send_explicit_exit_notify()
{
    // The data-channel families here have no notification of their own: the message
    // goes as data.
    send_data_channel_message(explicit_exit_notify_message, EXPLICIT_EXIT_NOTIFY_SIZE);
}

// ---- data limits

void ProtoContext::KeyContext::data_limit_add(DataLimit::Mode mode, std::size_t bytes)
{
    const DataLimit::State r = data_limit->add(mode, static_cast<unsigned int>(bytes));
    if (r != DataLimit::NONE)
        data_limit_event(mode, r);
}

void ProtoContext::KeyContext::data_limit_event(DataLimit::Mode, DataLimit::State state)
{
    if (state == DataLimit::EXHAUSTED)
        schedule_key_limit_renegotiation();
    if (scheduled_event == EV_PRIMARY_PENDING && data_limit->component(DataLimit::DECRYPT).state != DataLimit::NONE)
        set_event(EV_NONE, EV_BECOME_PRIMARY, *now + Duration::seconds(1));
}

void ProtoContext::KeyContext::schedule_key_limit_renegotiation()
{
    if (limit_reneg_scheduled || !is_active() || invalidated())
        return;
    limit_reneg_scheduled = true;
    if (stats)
        stats->error(Error::N_KEY_LIMIT_RENEG);
    if (scheduled_event == EV_BECOME_PRIMARY)
        pending_event = EV_RENEGOTIATE_QUEUE;
    else if (now->defined())
        set_event(EV_NONE, EV_RENEGOTIATE, *now + Duration::seconds(engine.is_server() ? 2 : 1));
}

// ---- key events

void ProtoContext::KeyContext::set_event(EventType current, EventType next, const Time& at)
{
    pending_event = current;
    scheduled_event = next;
    scheduled_at = at;
}

void ProtoContext::KeyContext::set_scheduled(EventType next, const Time& at)
{
    scheduled_event = next;
    scheduled_at = at;
}

bool ProtoContext::KeyContext::event_pending()
{
    if (pending_event != EV_NONE)
        return true;
    if (*now >= scheduled_at)
    {
        process_next_event();
        return pending_event != EV_NONE;
    }
    return false;
}

void ProtoContext::KeyContext::kev_error(EventType ev, Error::Type reason)
{
    error(reason); // counts, invalidates and clears the timer
    pending_event = ev;
}

void ProtoContext::KeyContext::process_next_event()
{
    if (*now < scheduled_at)
        return;
    const Config& c = *engine.config;
    switch (scheduled_event)
    {
    case EV_NEGOTIATE: kev_error(EV_NEGOTIATE, Error::KEV_NEGOTIATE_ERROR); break;
    case EV_BECOME_PRIMARY:
        if (engine.is_client() && data_limit && key_id_ != 0
            && data_limit->component(DataLimit::DECRYPT).state == DataLimit::NONE)
            set_event(EV_NONE, EV_PRIMARY_PENDING, *now + c.handshake_window + c.handshake_window);
        else
            set_event(EV_BECOME_PRIMARY, EV_RENEGOTIATE, created_at + c.renegotiate);
        break;
    case EV_PRIMARY_PENDING: kev_error(EV_PRIMARY_PENDING, Error::KEV_PENDING_ERROR); break;
    case EV_RENEGOTIATE:
    case EV_RENEGOTIATE_FORCE: prepare_expire(scheduled_event); break;
    case EV_EXPIRE: kev_error(EV_EXPIRE, Error::N_KEV_EXPIRE); break;
    default: break;
    }
}

void ProtoContext::KeyContext::prepare_expire(EventType current)
{
    const Config& c = *engine.config;
    const Time at = limit_reneg_scheduled ? *now + c.handshake_window + c.handshake_window : created_at + c.expire;
    set_event(current, EV_EXPIRE, at);
}

} // namespace quor
