// The protocol engine: packet classification, the keepalive, and the engine's side of
// the key contexts (which key gets a packet, key events, promotion and renegotiation).
//
//   packet in  -> PacketType -> control_net_recv -> KeyContext::up_stack
//                            -> data_decrypt     -> KeyContext::decrypt -> ping consumed
//   flush      -> dirty key contexts flushed -> key events -> repeat while events
//   housekeeping -> retransmit -> flush(false) -> keepalive ping / silence check
//   net_send   -> scramble (a copy, so stored control packets stay clear) -> control_net_send
#include "core/protocol/proto_context.hpp"

#include <algorithm>

#include "core/foundation/log.hpp"
#include "core/protocol/scramble.hpp"

namespace quor {

// ---- classification

ProtoContext::PacketType::PacketType(const Buffer& packet, ProtoContext& engine)
{
    // An empty packet, like the other early returns below, leaves the members at their initial
    // values: flags and opcode are written only at the very end, once a key slot has matched.
    if (packet.empty())
        return;
    const unsigned char op = packet.c_data()[0];
    const unsigned int opc = opcode_extract(op);
    unsigned int f = 0;
    switch (opc)
    {
    case OP_SOFT_RESET:
    case OP_CONTROL:
    case OP_ACK: f = control; break;
    case OP_DATA_V1: break;
    // Only a server sends this reset, so an engine in that role refuses it; a client refuses the
    // client resets below in the same way.
    case OP_RESET_SERVER_V2:
        if (engine.is_server())
            return;
        f = control;
        break;
    case OP_RESET_CLIENT_V2:
    case OP_RESET_CLIENT_V3:
        if (engine.is_client())
            return;
        f = control;
        break;
    case OP_DATA_V2:
    {
        if (packet.size() < OP_SIZE_V2)
            return;
        const unsigned char* p = packet.c_data();
        // The peer id is the 24-bit big-endian number after the op byte, so 00 01 02 gives 258.
        // The size check above covers these reads, and PEER_ID_UNDEF leaves peer_id as it was.
        const std::uint32_t pid = (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
        if (pid != PEER_ID_UNDEF)
            peer_id = static_cast<std::int32_t>(pid);
        break;
    }
    default: return;
    }

    const unsigned int kid = key_id_extract(op);
    // The order matters: a soft reset opens a new key only when neither live key has its id, so a
    // repeated soft reset for an existing secondary goes to that secondary instead of replacing
    // it.
    if (engine.primary && engine.primary->key_id() == kid)
        f |= key_slot_defined;
    else if (engine.secondary && engine.secondary->key_id() == kid)
        f |= key_slot_defined | secondary_slot;
    else if (opc == OP_SOFT_RESET && kid == engine.next_key_id)
        f |= key_slot_defined | secondary_slot | soft_reset;
    else
    {
        // The OP_DATA_V2 case may already have stored a peer id, which an undefined packet must
        // not carry.
        peer_id = -1;
        return; // the control bit alone does not make a packet defined
    }
    flags = f;
    opcode = opc;
}

// ---- construction and reset

ControlWrap::Config ProtoContext::wrap_config(const Config& c, const SessionStats::Ptr& stats)
{
    ControlWrap::Config w;
    w.tls_key = c.tls_key;
    w.tls_auth_context = c.tls_auth_context;
    w.tls_crypt_context = c.tls_crypt_context;
    w.tls_crypt_v2 = c.tls_crypt_v2;
    w.wkc = c.wkc;
    w.key_direction = c.key_direction;
    // Without a TLS factory there is no mode to ask, and server is false.
    w.server = c.tls_factory && c.tls_factory->mode().is_server();
    w.pid_mode = c.pid_mode;
    w.frame = c.frame;
    w.stats = stats;
    return w;
}

// Creates no key context: primary stays empty until reset(), and start() raises before that.
// config_arg must not be null, since its clock and factory are read here; a missing tls_factory
// gives a default Mode.
ProtoContext::ProtoContext(const Config::Ptr& config_arg, const SessionStats::Ptr& stats_arg)
    : config(config_arg), stats(stats_arg), now(config_arg->clock),
      mode_(config_arg->tls_factory ? config_arg->tls_factory->mode() : Mode()),
      wrap_(wrap_config(*config_arg, stats_arg))
{}

ProtoContext::~ProtoContext()
{
    // Key contexts refer back to the engine: they go first.
    secondary.reset();
    primary.reset();
}

void ProtoContext::reset()
{
    dc_deferred = config->defer_data_channel;
    // The data channel is told to drop its keys through the context, so this call has to come
    // before the release.
    for (RCPtr<KeyContext>* kc : {&primary, &secondary})
        if (*kc)
        {
            (*kc)->rekey(CryptoDCInstance::REKEY_DROP_ALL);
            kc->reset();
        }
    // The ids and the wrap state are renewed before the KeyContext is built below, because it
    // receives the engine by reference and must not find the last session's values there.
    next_key_id = 0;
    wrap_.reset();
    config->prng->assert_crypto();
    session_id.randomize(*config->prng);
    peer_session_id.reset();
    primary.reset(new KeyContext(*this, true));
    // The silence check stays off until start() arms it, so a wait between reset() and start()
    // cannot time the session out.
    keepalive_expire = Time::infinite();
    keepalive_xmit = *now + config->keepalive_ping;
}

void ProtoContext::set_protocol(const Protocol& p)
{
    // This changes the settings record itself, so other holders of the same Config::Ptr see the
    // new protocol too.
    config->protocol = p;
    for (KeyContext* kc : {primary.get(), secondary.get()})
        if (kc)
            kc->set_reliable(p.is_reliable());
}

void ProtoContext::start()
{
    if (!primary)
        throw proto_error("start: no primary key");
    primary->start();
    keepalive_expire = *now + config->keepalive_timeout;
}

// ---- receiving

bool ProtoContext::control_net_recv(const PacketType& type, BufferAllocated&& packet)
{
    // A refused soft reset returns before a key is made, leaving the present secondary untouched.
    // An accepted one creates the secondary as responder, and the packet, flagged secondary_slot,
    // then goes to that new context.
    if (type.is_soft_reset())
    {
        if (!renegotiate_request(packet))
            return false;
        new_secondary_key(false);
    }
    KeyContext* kc = nullptr;
    if (type.flags & secondary_slot)
        kc = secondary.get();
    else if (type.is_control())
        kc = primary.get();
    // Data packets end here, as do packets that matched no key slot.
    if (!kc || !type.is_control())
        throw select_key_context_error();
    // Held by a counted pointer: a renegotiation started from inside may replace it.
    RCPtr<KeyContext> hold(kc);
    bool ret = false;
    if (!kc->invalidated())
        ret = kc->up_stack(std::move(packet));
    // Marked even when up_stack refused the packet or the context is invalidated, so the next
    // flush still has a reason to look at it.
    kc->set_dirty();
    return ret;
}

bool ProtoContext::renegotiate_request(const BufferAllocated& packet)
{
    return wrap_.renegotiate_request(packet, session_id, peer_session_id, now_seconds());
}

bool ProtoContext::data_decrypt(const PacketType& type, BufferAllocated& packet)
{
    KeyContext* kc = nullptr;
    // The whole value is compared, not single bits: a control or soft_reset bit makes both tests
    // fail, and the packet raises select_key_context_error.
    if (type.flags == (key_slot_defined | secondary_slot))
        kc = secondary.get();
    else if (type.flags == key_slot_defined)
        kc = primary.get();
    if (!kc)
        throw select_key_context_error();
    kc->decrypt(packet);
    // A packet that decrypts to nothing does not count as a sign of life, so the time of last
    // reception is not updated.
    if (packet.empty())
        return false;
    update_last_received();
    // The first-byte test avoids the full comparison when that byte already differs, and bytes
    // after the ping text are ignored. A consumed ping returns true with an empty packet, so
    // callers must check the size before passing it on.
    if (packet.size() >= KEEPALIVE_SIZE && packet.c_data()[0] == keepalive_message[0]
        && std::equal(keepalive_message, keepalive_message + KEEPALIVE_SIZE, packet.c_data()))
        packet.reset_size(); // a ping is consumed here
    return true;
}

// ---- sending

void ProtoContext::data_encrypt(BufferAllocated& packet)
{
    // Outgoing data uses the primary only; a secondary, even an active one, encrypts nothing until
    // it is promoted.
    if (!primary)
        throw proto_error("data_encrypt: no primary key");
    primary->encrypt(packet);
}

void ProtoContext::net_send(const Packet& pkt)
{
    const BufferAllocated& buf = *pkt.buf;
    if (config->scramble.method == SCRAMBLE_NONE)
    {
        control_net_send(buf);
        return;
    }
    // A retransmission must carry the same bytes: scramble a copy, keep the original.
    scramble_work_.init(buf.c_data(), buf.size(), 0);
    // scramble_work_ is reused for each packet, so its bytes last only until the next net_send.
    scrambleBuffer(scramble_work_, config->scramble, false);
    control_net_send(scramble_work_);
}

ProtoContext::KeyContext& ProtoContext::select_control_send_context()
{
    if (!primary)
        throw proto_error("select_control_send_context: no primary key");
    return *primary;
}

void ProtoContext::write_control_string(const std::string& text)
{
    // The closing zero byte is not doubled if the text brings its own: "abc" with or without it
    // becomes four bytes. The buffer is sized for this up front, so push_back has room.
    const bool has_zero = !text.empty() && text.back() == '\0';
    BufferPtr buf(new BufferAllocated(text.size() + (has_zero ? 0 : 1), 0));
    buf->write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    if (!has_zero)
        buf->push_back(0);
    select_control_send_context().app_send(std::move(buf));
}

std::string ProtoContext::read_control_string(const Buffer& message)
{
    // Reverses write_control_string: one trailing zero is dropped, zeros further in are kept, and
    // an empty message gives an empty string.
    std::size_t n = message.size();
    if (n && message.c_data()[n - 1] == 0)
        --n;
    return std::string(reinterpret_cast<const char*>(message.c_data()), n);
}

void ProtoContext::write_string_length(std::size_t length, Buffer& out)
{
    // Checked before anything is written, so a length that does not fit in two bytes leaves out
    // unchanged.
    if (length > 0xFFFF)
        throw proto_error("auth_string_overflow");
    const unsigned char len[2] = {static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    out.write(len, 2);
}

void ProtoContext::write_auth_string(const std::string& s, Buffer& out)
{
    // An empty string is a bare zero length without a terminator; otherwise the length counts the
    // closing zero. "abc" becomes 00 04 61 62 63 00, and the longest text that fits has 65534
    // bytes.
    if (s.empty())
    {
        write_string_length(0, out);
        return;
    }
    write_string_length(s.size() + 1, out);
    out.write(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    out.push_back(0);
}

void ProtoContext::client_auth(Buffer& out)
{
    // Two empty strings make four zero bytes in all.
    write_auth_string("", out);
    write_auth_string("", out);
}

void ProtoContext::server_auth(const std::string&, const SafeString&, const std::string&, const AuthCert::Ptr&) {}

void ProtoContext::active() {}

void ProtoContext::send_explicit_exit_notify()
{
    // Closing a TCP connection already tells the peer; over UDP it would otherwise notice only
    // through its own silence timeout.
    if (is_client() && config->protocol.is_udp() && primary)
        primary->send_explicit_exit_notify();
}

void ProtoContext::disconnect(Error::Type reason)
{
    // The contexts are invalidated but not released, so invalidation_reason() can still report the
    // cause.
    for (KeyContext* kc : {primary.get(), secondary.get()})
        if (kc)
            kc->invalidate(reason);
}

void ProtoContext::init_data_channel()
{
    dc_deferred = false;
    for (KeyContext* kc : {primary.get(), secondary.get()})
        if (kc)
            kc->init_data_channel();
}

bool ProtoContext::uses_bs64_cipher() const
{
    // The same three ciphers as in is_64bit_block_cipher of the settings code, which decides the
    // key timing; a change to one list belongs in both.
    const CryptoAlgs::Type c = config->data_channel.cipher();
    return c == CryptoAlgs::DES_CBC || c == CryptoAlgs::DES_EDE3_CBC || c == CryptoAlgs::BF_CBC;
}

unsigned int ProtoContext::get_tls_warnings() const
{
    if (!primary)
    {
        QUOR_LOG("TLS: primary key context uninitialized. Can't retrieve TLS warnings");
        return 0;
    }
    return primary->tls()->get_tls_warnings();
}

bool ProtoContext::invalidated() const noexcept
{
    // A missing primary counts as invalidated although invalidation_reason() then gives
    // Error::SUCCESS, so the reason alone does not tell whether the engine is usable.
    return !primary || primary->invalidated();
}

Error::Type ProtoContext::invalidation_reason() const noexcept
{
    return primary ? primary->invalidation_reason() : Error::SUCCESS;
}

bool ProtoContext::data_channel_ready() const noexcept
{
    return primary && primary->is_active();
}

// ---- flush, housekeeping and keepalive

void ProtoContext::flush(bool control_channel)
{
    do
    {
        // With control_channel false the first pass handles key events only. If it handled one,
        // the next pass flushes the contexts as well, since the event may have produced control
        // packets. A pass that finds no event ends the loop.
        if (control_channel)
        {
            // Counted pointers: a key event may release a context mid-loop.
            for (RCPtr<KeyContext> kc : {primary, secondary})
                if (kc)
                    kc->flush();
        }
        control_channel = true;
    } while (process_events());
}

void ProtoContext::housekeeping()
{
    for (RCPtr<KeyContext> kc : {primary, secondary})
        if (kc)
            kc->retransmit();
    // Key events come before the keepalive, so a ping goes out on the primary that a promotion has
    // just put in place.
    flush(false);
    keepalive_housekeeping();
}

void ProtoContext::keepalive_housekeeping()
{
    if (*now >= keepalive_xmit && primary)
    {
        primary->send_keepalive();
        keepalive_xmit = *now + config->keepalive_ping;
    }
    if (*now >= keepalive_expire)
    {
        keepalive_expire = Time::infinite(); // counted once; the session ends the attempt
        if (stats)
            stats->error(Error::KEEPALIVE_TIMEOUT);
        disconnect(Error::KEEPALIVE_TIMEOUT);
    }
}

Time ProtoContext::next_housekeeping() const
{
    Time ret = Time::infinite();
    if (primary)
    {
        if (primary->invalidated())
            return Time();
        ret = std::min({ret, primary->next_retransmit(), primary->next_event_time()});
    }
    if (secondary)
    {
        // An invalidated secondary has nothing to retransmit, but its events still count, as
        // EV_EXPIRE is what releases it.
        ret = std::min(ret, secondary->next_event_time());
        if (!secondary->invalidated())
            ret = std::min(ret, secondary->next_retransmit());
    }
    return std::min({ret, keepalive_xmit, keepalive_expire});
}

void ProtoContext::keepalive_parms_modified()
{
    // The silence limit restarts from now, while the next ping can only move closer. With a ping
    // due in 6 s, a new interval of 3 s brings it forward to 3 s and one of 60 s leaves it at 6 s.
    keepalive_expire = *now + config->keepalive_timeout;
    keepalive_xmit = std::min(keepalive_xmit, *now + config->keepalive_ping);
}

// ---- key events

bool ProtoContext::process_events()
{
    bool did = false;
    if (primary && primary->event_pending())
    {
        process_primary_event();
        did = true;
    }
    // Tested only after the primary's event, which may have swapped the two contexts or installed
    // a new secondary.
    if (secondary && secondary->event_pending())
    {
        process_secondary_event();
        did = true;
    }
    return did;
}

void ProtoContext::process_primary_event()
{
    RCPtr<KeyContext> kc = primary;
    const KeyContext::EventType ev = kc->get_event();
    // Cleared before the event is handled, so that an event raised during the handling is not
    // wiped.
    kc->reset_event();
    switch (ev)
    {
    case KeyContext::EV_ACTIVE:
        kc->rekey(CryptoDCInstance::REKEY_PRIMARY_ACTIVE);
        active();
        break;
    case KeyContext::EV_NEGOTIATE:
        // With no primary there is no session, so this timeout ends it; a secondary's timeout
        // merely starts another attempt.
        if (stats)
            stats->error(Error::HANDSHAKE_TIMEOUT);
        disconnect(Error::HANDSHAKE_TIMEOUT);
        break;
    case KeyContext::EV_RENEGOTIATE:
    case KeyContext::EV_RENEGOTIATE_FORCE: new_secondary_key(true); break;
    case KeyContext::EV_RENEGOTIATE_QUEUE:
        // A key limit reached while this key still waits for its become-primary time
        // (key 0 right after it became active): the request would be lost, as the
        // limit is reported only once. Renegotiate just after that time instead.
        if (kc->scheduled_event_type() == KeyContext::EV_BECOME_PRIMARY)
            kc->set_scheduled(KeyContext::EV_RENEGOTIATE_FORCE,
                              std::max(kc->scheduled_event_time(), *now) + Duration::seconds(is_server() ? 2 : 1));
        break;
    case KeyContext::EV_EXPIRE:
        if (secondary && !secondary->invalidated())
            promote_secondary_to_primary();
        else
        {
            if (stats)
                stats->error(Error::PRIMARY_EXPIRE);
            disconnect(Error::PRIMARY_EXPIRE);
        }
        break;
    default: break;
    }
    // After a promotion this is a different object from kc.
    if (primary && primary->scheduled_event_type() == KeyContext::EV_NONE && !primary->invalidated())
        primary->prepare_expire(KeyContext::EV_NONE);
}

void ProtoContext::process_secondary_event()
{
    RCPtr<KeyContext> kc = secondary;
    const KeyContext::EventType ev = kc->get_event();
    kc->reset_event();
    switch (ev)
    {
    case KeyContext::EV_ACTIVE:
        kc->rekey(CryptoDCInstance::REKEY_NEW_SECONDARY);
        if (primary)
            primary->prepare_expire(KeyContext::EV_NONE);
        break;
    case KeyContext::EV_NEGOTIATE:
        if (stats)
            stats->error(Error::HANDSHAKE_TIMEOUT);
        new_secondary_key(true);
        break;
    case KeyContext::EV_BECOME_PRIMARY:
        if (!kc->invalidated())
            promote_secondary_to_primary();
        break;
    case KeyContext::EV_PRIMARY_PENDING:
    case KeyContext::EV_RENEGOTIATE_FORCE: new_secondary_key(true); break;
    case KeyContext::EV_RENEGOTIATE_QUEUE:
        // The next key has to wait until this one is promoted, because new_secondary_key would
        // replace it. Promotion due at T gives T + 2 s on a server and T + 1 s on a client, so
        // when both ends reach the limit together the client moves first.
        if (primary && kc->scheduled_event_type() == KeyContext::EV_BECOME_PRIMARY
            && kc->scheduled_event_time().defined())
        {
            const Duration delay = Duration::seconds(is_server() ? 2 : 1);
            primary->reset_event();
            primary->set_scheduled(KeyContext::EV_RENEGOTIATE_FORCE, kc->scheduled_event_time() + delay);
        }
        break;
    case KeyContext::EV_EXPIRE:
        kc->rekey(CryptoDCInstance::REKEY_DROP_SECONDARY);
        secondary.reset();
        break;
    default: break;
    }
    if (secondary && secondary->scheduled_event_type() == KeyContext::EV_NONE && !secondary->invalidated())
        secondary->prepare_expire(KeyContext::EV_NONE);
}

void ProtoContext::promote_secondary_to_primary()
{
    // The old primary stays on as secondary, so late packets carrying its key id still find their
    // key.
    primary.swap(secondary);
    if (primary)
        primary->rekey(CryptoDCInstance::REKEY_SWAP);
    if (secondary)
        secondary->prepare_expire(KeyContext::EV_NONE);
}

void ProtoContext::new_secondary_key(bool initiator)
{
    RCPtr<KeyContext> kc(new KeyContext(*this, initiator));
    // Installed before start(), so that whatever start() causes in the engine already finds it as
    // secondary. An earlier secondary loses its slot here.
    secondary = kc;
    kc->start();
}

} // namespace quor
