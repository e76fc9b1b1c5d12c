// Control-channel outer headers: plain, tls-auth, tls-crypt and tls-crypt-v2.
#include "core/protocol/control_wrap.hpp"

namespace quor {

namespace {

// Adds and removes the outer header of control packets in four modes, chosen once from the
// configuration. reset must run before packets are handled; in the keyed modes it makes the send
// and receive key objects and sets up the packet IDs. gen_head wraps a payload in place,
// decapsulate reverses it, and renegotiate_request checks a packet without consuming it. The
// tls-crypt paths share work_ as output buffer, so each call overwrites what the previous one left
// there.
constexpr char pid_recv_name[] = "SSL-CC";

} // namespace

// The order sets the priority: without a key the result is PLAIN whatever contexts exist, and a
// tls-crypt context wins over a tls-auth one. tls_crypt_v2 counts only when tls_crypt_context is
// set.
ControlWrap::Mode ControlWrap::wrap_mode_for(const Config& config) noexcept
{
    if (!config.tls_key.defined())
        return PLAIN;
    if (config.tls_crypt_context)
        return config.tls_crypt_v2 ? TLS_CRYPT_V2 : TLS_CRYPT;
    if (config.tls_auth_context)
        return TLS_AUTH;
    return PLAIN;
}

// mode_ is computed from the config_ member, so config_ has to be declared before mode_ in the
// class.
ControlWrap::ControlWrap(const Config& config) : config_(config), mode_(wrap_mode_for(config_)), tag_size_(0)
{
    switch (mode_)
    {
    case TLS_AUTH: tag_size_ = config_.tls_auth_context->size(); break;
    case TLS_CRYPT:
    case TLS_CRYPT_V2: tag_size_ = config_.tls_crypt_context->digest_size(); break;
    case PLAIN: break;
    }
}

void ControlWrap::reset()
{
    using K = VPNStaticKey;
    switch (mode_)
    {
    case TLS_AUTH:
    {
        // Without a key direction both sides sign and verify with the same slice; with
        // one, direction 1 takes the slices that direction 0 uses the other way round.
        const unsigned int inverse = config_.key_direction == 1 ? K::SLICE_INVERSE : 0;
        const unsigned int decrypt = config_.key_direction >= 0 ? K::SLICE_DECRYPT : 0;
        auth_hmac_send_ = config_.tls_auth_context->new_obj();
        auth_hmac_recv_ = config_.tls_auth_context->new_obj();
        auth_hmac_send_->init(config_.tls_key.slice(K::SLICE_HMAC | inverse));
        // A negative direction gives SLICE_HMAC for both objects. Direction 0 adds SLICE_DECRYPT
        // here only, and direction 1 adds SLICE_INVERSE to both and SLICE_DECRYPT here.
        auth_hmac_recv_->init(config_.tls_key.slice(K::SLICE_HMAC | decrypt | inverse));
        break;
    }
    case TLS_CRYPT:
    case TLS_CRYPT_V2:
    {
        // tls-crypt ignores the key direction: the client always takes the inverse.
        const unsigned int inverse = config_.server ? 0 : K::SLICE_INVERSE;
        crypt_send_ = config_.tls_crypt_context->new_obj_send();
        crypt_recv_ = config_.tls_crypt_context->new_obj_recv();
        // The HMAC slice comes first and the cipher slice second. Sending and receiving differ
        // only by SLICE_DECRYPT.
        crypt_send_->init(config_.tls_key.slice(K::SLICE_HMAC | inverse), config_.tls_key.slice(inverse));
        crypt_recv_->init(config_.tls_key.slice(K::SLICE_HMAC | K::SLICE_DECRYPT | inverse),
                          config_.tls_key.slice(K::SLICE_DECRYPT | inverse));
        break;
    }
    // Plain packets carry no packet ID in the outer header, so the setup below is skipped.
    case PLAIN: return;
    }
    wrap_pid_send_.init(PacketID::LONG_FORM);
    wrap_pid_recv_.init(config_.pid_mode, PacketID::LONG_FORM, pid_recv_name, 0, config_.stats);
}

// ---- sending

void ControlWrap::gen_head(unsigned char op, const ProtoSessionID& session_id, BufferAllocated& buf, long now)
{
    if (!ready())
        throw control_wrap_not_ready();
    switch (mode_)
    {
    case PLAIN: gen_head_tls_plain(op, session_id, buf); break;
    case TLS_AUTH: gen_head_tls_auth(op, session_id, buf, now); break;
    case TLS_CRYPT:
    case TLS_CRYPT_V2: gen_head_tls_crypt(op, session_id, buf, now); break;
    }
}

void ControlWrap::gen_head_tls_plain(unsigned char op, const ProtoSessionID& session_id, BufferAllocated& buf)
{
    // Each prepend goes in front of the last, so the opcode is added last to become the first
    // byte.
    session_id.prepend(buf);
    buf.push_front(op);
}

// Builds the header from back to front. On the wire it reads opcode, session ID, HMAC, packet ID,
// then the payload.
void ControlWrap::gen_head_tls_auth(unsigned char op, const ProtoSessionID& session_id, BufferAllocated& buf, long now)
{
    wrap_pid_send_.next(now).write(buf, PacketID::LONG_FORM, true);
    // Reserves the HMAC field only; it can be filled once everything around it is in place.
    buf.prepend_alloc(tag_size_);
    session_id.prepend(buf);
    buf.push_front(op);
    // Must stay the last step, since the HMAC covers the opcode and session ID just added. Any
    // later change to the packet would make the peer reject it.
    auth_hmac_send_->vpn_hmac_gen(buf.data(), buf.size(), TLS_AUTH_L1, tag_size_, TLS_AUTH_L3);
}

// Builds the packet from front to back in work_: opcode, session ID, packet ID, tag, ciphertext.
// The payload stays in buf until it has been both authenticated and encrypted.
void ControlWrap::gen_head_tls_crypt(unsigned char op, const ProtoSessionID& session_id, BufferAllocated& buf, long now)
{
    (*config_.frame)[Frame::CTX_ENCRYPT].prepare(work_);
    work_.push_back(op);
    session_id.write(work_);
    wrap_pid_send_.next(now).write(work_, PacketID::LONG_FORM, false);
    work_.write_alloc(tag_size_);
    unsigned char* header = work_.data();

    // The tag is made from the header and the plaintext, and has to exist before encryption
    // because it also serves as the IV.
    crypt_send_->hmac_gen(header, TLS_CRYPT_HEADER_SIZE, buf.c_data(), buf.size());
    const unsigned char* iv = header + TLS_CRYPT_HEADER_SIZE;
    const std::size_t n = crypt_send_->encrypt(iv, work_.data_end(), work_.remaining(), buf.c_data(), buf.size());
    // Zero means encryption failed. buf is emptied so that the plaintext cannot be sent in its
    // place, and the packet ID already taken is not given back.
    if (n == 0)
    {
        buf.reset_size();
        return;
    }
    work_.write_alloc(n);

    // The opcode sits in the upper bits of op, hence the shift. The wrapped key goes after the
    // ciphertext, outside both the encryption and the tag, and only on this one packet type.
    if (mode_ == TLS_CRYPT_V2 && (op >> OP_SHIFT) == OP_RESET_CLIENT_V3)
        tls_crypt_append_wkc(work_);
    buf.swap(work_);
}

void ControlWrap::tls_crypt_append_wkc(BufferAllocated& buf) const
{
    if (config_.wkc.empty())
        throw proto_error("Client Key Wrapper undefined");
    buf.write(config_.wkc.c_data(), config_.wkc.size());
}

// ---- receiving

bool ControlWrap::decapsulate(BufferAllocated& buf, Header& header, Error::Type& error) noexcept
{
    error = Error::SUCCESS;
    bool ok = false;
    try
    {
        if (!ready())
            throw control_wrap_not_ready();
        switch (mode_)
        {
        case PLAIN: error = decapsulate_tls_plain(buf, header); break;
        case TLS_AUTH: error = decapsulate_tls_auth(buf, header); break;
        case TLS_CRYPT:
        case TLS_CRYPT_V2:
            // tls_crypt_open subtracts these two sizes from the packet size without a check, so
            // shorter packets must stop here. error stays SUCCESS on this path, so the outcome has
            // to be read from the return value.
            if (buf.size() < TLS_CRYPT_HEADER_SIZE + tag_size_)
            {
                buf.reset_size();
                return false; // too short to hold a tag: not worth a count
            }
            error = decapsulate_tls_crypt(buf, header);
            break;
        }
        ok = error == Error::SUCCESS;
    }
    catch (const BufferException&)
    {
        error = Error::BUFFER_ERROR;
    }
    catch (...)
    {
        // Nothing else is expected from a well-formed engine (an uninitialised window,
        // a crypto library failure); still, no exception leaves the receive path.
        error = mode_ == TLS_AUTH ? Error::HMAC_ERROR : Error::DECRYPT_ERROR;
    }
    // Failures that arrive here are counted once and leave buf empty, so a rejected packet cannot
    // be processed further.
    if (!ok)
    {
        if (config_.stats)
            config_.stats->error(error);
        buf.reset_size();
    }
    return ok;
}

Error::Type ControlWrap::decapsulate_tls_plain(BufferAllocated& buf, Header& header)
{
    header.op = buf.pop_front();
    header.peer_session_id.read(buf);
    // Clears any ID left in header by an earlier packet, as this mode has none.
    header.pid = PacketID();
    return Error::SUCCESS;
}

Error::Type ControlWrap::decapsulate_tls_auth(BufferAllocated& buf, Header& header)
{
    // Taken before parsing moves the start of buf, because the HMAC covers the packet from its
    // opcode on.
    const unsigned char* orig = buf.c_data();
    const std::size_t orig_size = buf.size();

    // The header fields are filled before the HMAC is checked, so they mean nothing unless SUCCESS
    // is returned.
    header.op = buf.pop_front();
    header.peer_session_id.read(buf);
    buf.advance(tag_size_);
    if (!auth_hmac_recv_->vpn_hmac_cmp(orig, orig_size, TLS_AUTH_L1, tag_size_, TLS_AUTH_L3))
        return Error::HMAC_ERROR;
    // Only reads the ID, which follows the HMAC field; test_add is not called here, and the caller
    // receives the ID in header.pid.
    header.pid = wrap_pid_recv_.read_next(buf);
    return Error::SUCCESS;
}

// Decrypts and authenticates a packet without changing buf, leaving the plaintext in work_. The
// caller must have checked that buf holds at least the header and the tag.
Error::Type ControlWrap::tls_crypt_open(const BufferAllocated& buf)
{
    const unsigned char* header = buf.c_data();
    const unsigned char* tag = header + TLS_CRYPT_HEADER_SIZE;
    const unsigned char* ciphertext = tag + tag_size_;
    // The arithmetic is unsigned: a packet one byte too short would give a huge length instead of
    // -1.
    const std::size_t len = buf.size() - TLS_CRYPT_HEADER_SIZE - tag_size_;

    (*config_.frame)[Frame::CTX_DECRYPT].prepare(work_);
    const std::size_t n = crypt_recv_->decrypt(tag, work_.data(), work_.remaining(), ciphertext, len);
    if (n == 0)
        return Error::DECRYPT_ERROR;
    work_.set_size(n);
    // The HMAC covers the plaintext, so it can be checked only after decryption. Until it matches,
    // the contents of work_ must not be used.
    if (!crypt_recv_->hmac_cmp(header, TLS_CRYPT_HEADER_SIZE, work_.c_data(), work_.size()))
        return Error::HMAC_ERROR;
    return Error::SUCCESS;
}

Error::Type ControlWrap::decapsulate_tls_crypt(BufferAllocated& buf, Header& header)
{
    const Error::Type err = tls_crypt_open(buf);
    if (err != Error::SUCCESS)
        return err;
    // The clear header is still in buf and has to be read before the swap below replaces it with
    // the plaintext.
    header.op = buf.pop_front();
    header.peer_session_id.read(buf);
    header.pid = wrap_pid_recv_.read_next(buf);
    buf.swap(work_);
    return Error::SUCCESS;
}

// ---- renegotiation requests

bool ControlWrap::echoed_id_ok(Buffer& rest, const ProtoSessionID& session_id)
{
    // The data starts with a count byte, then that many 4-byte IDs, then the session ID being
    // acknowledged. A count of 2 skips 8 bytes to reach it.
    const unsigned int n_acks = rest.pop_front();
    // Without acknowledgements there is no echoed session ID to compare, so the packet passes.
    if (n_acks == 0)
        return true;
    rest.advance(n_acks * 4u);
    ProtoSessionID echoed;
    echoed.read(rest);
    return echoed.match(session_id);
}

// Answers whether a packet is an acceptable request from this peer. Keyed modes authenticate it
// before trusting its fields, apart from the one server case below, and anything malformed answers
// false.
bool ControlWrap::renegotiate_request(const BufferAllocated& packet, const ProtoSessionID& session_id,
                                      ProtoSessionID& peer_session_id, long now) noexcept
{
    if (!ready())
        return false;
    try
    {
        // A view: the packet itself stays as it is for the normal processing after.
        Buffer view(const_cast<unsigned char*>(packet.c_data()), packet.size(), true);
        ProtoSessionID src;
        switch (mode_)
        {
        case PLAIN:
        {
            view.advance(1);
            src.read(view);
            // Nothing is authenticated in this mode, so the two session IDs are the only link to
            // the existing session.
            return src.match(peer_session_id) && echoed_id_ok(view, session_id);
        }
        case TLS_AUTH:
        {
            if (!auth_hmac_recv_->vpn_hmac_cmp(view.c_data(), view.size(), TLS_AUTH_L1, tag_size_, TLS_AUTH_L3))
                return false;
            view.advance(1);
            src.read(view);
            // Steps over the HMAC field, so that the packet ID is next and the acknowledgement
            // data follows it.
            view.advance(tag_size_);
            if (!src.match(peer_session_id))
                return false;
            const PacketID pid = wrap_pid_recv_.read_next(view);
            return wrap_pid_recv_.test_add(pid, now, false) && echoed_id_ok(view, session_id);
        }
        case TLS_CRYPT:
        case TLS_CRYPT_V2:
        {
            // The client's first reset carries the wrapped client key, which only a server
            // can unwrap and check later; anyone can send that opcode to a client, so the
            // client authenticates it like any other packet.
            if (mode_ == TLS_CRYPT_V2 && config_.server && view.size() > 0
                && (view[0] >> OP_SHIFT) == OP_RESET_CLIENT_V3)
                return true;
            // The size test must come first, since tls_crypt_open relies on it. On success the
            // plaintext is in work_.
            if (view.size() < TLS_CRYPT_HEADER_SIZE + tag_size_ || tls_crypt_open(packet) != Error::SUCCESS)
                return false;
            view.advance(1);
            src.read(view);
            // An undefined peer ID matches any sender, which allows the first packet of a peer not
            // yet known.
            if (peer_session_id.defined() && !src.match(peer_session_id))
                return false;
            const PacketID pid = wrap_pid_recv_.read_next(view);
            // The acknowledgement data is encrypted in this mode, so it is read from work_ and not
            // from view as in the others.
            Buffer rest(work_.data(), work_.size(), true);
            if (!wrap_pid_recv_.test_add(pid, now, false) || !echoed_id_ok(rest, session_id))
                return false;
            // The peer's ID is stored only after every check has passed, so a rejected packet
            // cannot fix it to a wrong value.
            if (!peer_session_id.defined())
                peer_session_id = src;
            return true;
        }
        }
    }
    catch (...)
    {
        // A malformed request is dropped without a count.
    }
    return false;
}

} // namespace quor
