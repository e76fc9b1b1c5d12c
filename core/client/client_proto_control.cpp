// The control-channel text messages a client session answers: the pushed options and the
// tunnel they bring up, authentication results, halt and restart, informational
// messages, pending authentication and relay; and the "HALT"/"RESTART" parser.
#include "core/client/client_proto.hpp"

#include <string_view>
#include <utility>

#include "core/foundation/base64.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/number.hpp"
#include "core/foundation/option_duration.hpp"
#include "core/foundation/string.hpp"
#include "core/foundation/unicode.hpp"
#include "core/protocol/compress_context.hpp"

namespace quor {

namespace {

// The comma is part of the prefix, so a bare "PUSH_REPLY" is not taken for a reply, and the option
// list starts right after the prefix.
constexpr std::string_view PUSH_REPLY_PREFIX = "PUSH_REPLY,";
// No comma here: both the bare message and one with a reason after it must match.
constexpr std::string_view AUTH_FAILED_PREFIX = "AUTH_FAILED";
// The comma keeps "INFO_PRE,..." from matching: its fifth character is '_', so control_recv may
// test the two prefixes in either order.
constexpr std::string_view INFO_PREFIX = "INFO,";
constexpr std::string_view INFO_PRE_PREFIX = "INFO_PRE,";
constexpr std::string_view AUTH_PENDING_BARE = "AUTH_PENDING";
constexpr std::string_view AUTH_PENDING_PREFIX = "AUTH_PENDING,";
constexpr std::string_view RELAY_MESSAGE = "RELAY";
constexpr std::string_view PSID_MARK = "[P]:";
constexpr std::size_t HALT_REASON_MAX = 256;
constexpr std::size_t AUTH_PENDING_TIMEOUT_MAX_LENGTH = 20;
// INFO messages held until the tunnel is up. A server may send them without end before
// it pushes its options; each can be as long as a control message, so the hold keeps
// the first ones and counts the rest as dropped.
constexpr std::size_t INFO_HOLD_MAX = 32;

// Flags of the pushed-options log rendering: keep format characters, index, brackets.
constexpr unsigned int OPTIONS_RENDER_FLAGS =
    Option::RENDER_KEEP_FORMAT | Option::RENDER_INDEX | Option::RENDER_BRACKETS;

bool starts_with(const std::string& s, std::string_view prefix)
{
    // compare() clamps the count to the length of s, so a string shorter than the prefix, even an
    // empty one, compares unequal instead of throwing.
    return s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// ---- ClientHalt

ClientHalt::ClientHalt(const std::string& msg, bool unsafe_reason)
{
    const std::size_t comma = msg.find(',');
    // Without a comma find() gave npos, and as a count npos takes the whole string.
    const std::string first = msg.substr(0, comma);
    if (first == "HALT")
        restart = false;
    else if (first == "RESTART")
        restart = true;
    else
        throw client_halt_error();
    if (comma != std::string::npos)
    {
        // For "RESTART,[P]:update" the reason is first "[P]:update", then psid becomes true and
        // "update" remains. In a HALT the mark is not looked for and stays in the text.
        reason = msg.substr(comma + 1);
        if (restart && starts_with(reason, PSID_MARK))
        {
            psid = true;
            reason.erase(0, PSID_MARK.size());
        }
    }
    // Done last, so the mark above is matched on the reason as it was passed in.
    if (unsafe_reason)
        reason = Unicode::utf8_printable(reason, HALT_REASON_MAX);
}

bool ClientHalt::match(const std::string& msg)
{
    // Cuts the text exactly as the constructor does, so a message accepted here cannot make the
    // constructor throw client_halt_error. "HALTED" fails in both.
    const std::string first = msg.substr(0, msg.find(','));
    return first == "HALT" || first == "RESTART";
}

std::string ClientHalt::render() const
{
    return std::string(restart ? "RESTART" : "HALT") + " psid=" + (psid ? "1" : "0") + " reason='" + reason + "'";
}

namespace ClientProto {

// Hands one control message to its handler. The first matching branch wins, and a message that
// matches none is ignored, as are both INFO kinds when info_ is off. Handlers may stop the session
// or throw, so a caller must not assume that the session is still running afterwards.
void Session::control_recv(BufferPtr&& app_bp)
{
    // Cleaned once, before the prefix tests, so every handler and its log lines work on the same
    // text.
    const std::string msg = Unicode::utf8_printable(read_control_string(*app_bp),
                                                    Unicode::DROP_BAD_CHARS | Unicode::KEEP_FORMAT_CHARS);
    if (starts_with(msg, PUSH_REPLY_PREFIX))
        recv_push_reply(msg);
    else if (starts_with(msg, AUTH_FAILED_PREFIX))
        recv_auth_failed(msg);
    else if (ClientHalt::match(msg))
        recv_halt_restart(msg);
    else if (info_ && starts_with(msg, INFO_PREFIX))
        recv_info(msg, false);
    else if (info_ && starts_with(msg, INFO_PRE_PREFIX))
        recv_info(msg, true);
    else if (msg == AUTH_PENDING_BARE || starts_with(msg, AUTH_PENDING_PREFIX))
        recv_auth_pending(msg);
    else if (msg == RELAY_MESSAGE)
        recv_relay();
}

// Gathers the options over one or more replies and applies nothing until the list is complete. The
// completing reply then runs the whole bring-up in one pass: credentials, protocol settings,
// tunnel, data channel, timers and finally the connected event.
void Session::recv_push_reply(const std::string& msg)
{
    // The view borrows msg, which outlives both parses below.
    const std::string_view body = std::string_view(msg).substr(PUSH_REPLY_PREFIX.size());
    if (received_options_.complete())
    {
        // A late reply (a renegotiation's) may only refresh the session token.
        const OptionList opt = OptionList::parse_from_csv_static(body, nullptr);
        process_auth_token(opt);
        return;
    }

    const OptionList opt = OptionList::parse_from_csv_static(body, &pushed_options_limit_);
    received_options_.add(opt, pushed_options_filter_.get());
    // The options added so far stay in received_options_. While the list is partial the push
    // request timer stops asking, so the remaining parts have to come from the server unprompted.
    if (!received_options_.complete())
    {
        QUOR_LOG("Options continuation...");
        return;
    }

    QUOR_LOG("OPTIONS:\n" << render_options_sanitized(received_options_, OPTIONS_RENDER_FLAGS) << '\n');

    // Tested before any option is applied, so a relay session that is pushed a tunnel ends with
    // its credentials and settings unchanged.
    if (conf().relay)
    {
        tun_error(Error::RELAY_ERROR, "tunnel not permitted to relay server");
        return;
    }

    if (echo_)
        process_echo(received_options_);
    // The token is stored before the tunnel is started, so it is kept even if a later step throws.
    process_auth_token(received_options_);
    // Has to precede the tunnel: tun_start, the alignment choice and check_proto_warnings all read
    // conf() afterwards.
    conf().process_push(received_options_, *proto_context_options_);
    keepalive_parms_modified();

    if (!tun_factory_)
        throw tun_exception("no tunnel factory");
    tun_ = tun_factory_->new_tun_client_obj(io_context_, *this, transport_.get());
    tun_->tun_start(received_options_, *transport_, conf().data_channel);
    // The tunnel must be up by the time tun_start returns: connected_ is the event reported below,
    // so a start that left it empty counts as a failure.
    if (!connected_)
        throw tun_exception("not connected");

    init_data_channel();
    // Data v2 packets carry a 4-byte header, which leaves the payload aligned; the
    // 1-byte v1 header needs the transport to shift its buffers by one.
    transport_->reset_align_adjust(conf().use_data_v2 ? 0 : 1);
    // Started only now, so the inactivity period runs from the tunnel coming up and not from the
    // start of the attempt.
    process_inactive(received_options_);
    if (notify_callback_)
        notify_callback_->client_proto_connected();
    // Held INFO events are released by a timer completion, which never runs inside this call, so
    // they follow the connected event reported next.
    schedule_info_hold_callback();
    report(connected_);
    check_proto_warnings();
}

void Session::recv_auth_failed(const std::string& msg)
{
    std::string reason;
    // Needs the prefix, one separator of any kind and at least one more character: "AUTH_FAILED,x"
    // (13) gives "x", while "AUTH_FAILED," (12) leaves the reason empty.
    if (msg.size() >= AUTH_FAILED_PREFIX.size() + 2)
    {
        reason = msg.substr(AUTH_FAILED_PREFIX.size() + 1);
        // Leading blanks would hide "SESSION:" from the test below. A reason of blanks alone
        // becomes empty.
        const std::size_t first = reason.find_first_not_of(" \t\r\n\f\v");
        reason.erase(0, first == std::string::npos ? reason.size() : first);
    }

    const char* label = "AUTH_FAILED";
    // A rejected session token is not final if the client can log in again without the user.
    // fatal_ and fatal_reason_ are then left alone, so that this stop is not marked as
    // AUTH_FAILED.
    if (starts_with(reason, "SESSION:")
        && (autologin_sessions_ || (creds_ && creds_->can_retry_auth_with_cached_password())))
        label = "SESSION_AUTH_FAILED";
    else
    {
        fatal_ = Error::AUTH_FAILED;
        fatal_reason_ = reason;
    }

    // With a callback the session stops and returns normally; without one the exception tells the
    // caller. The halt and relay handlers end the same way.
    if (notify_callback_)
    {
        QUOR_LOG(label);
        stop(true);
        return;
    }
    stop(false);
    throw authentication_failed();
}

void Session::recv_halt_restart(const std::string& msg)
{
    const ClientHalt ch(msg, true);
    // psid is set only by a restart carrying "[P]:", so a HALT or a plain RESTART discards the
    // session token before any new attempt.
    if (!ch.psid && creds_)
        creds_->purge_session_id();
    fatal_ = ch.is_restart() ? Error::CLIENT_RESTART : Error::CLIENT_HALT;
    fatal_reason_ = ch.reason;
    if (notify_callback_)
    {
        QUOR_LOG("Client halt/restart: " << ch.render());
        stop(true);
        return;
    }
    stop(false);
    throw client_halt_restart(ch.render());
}

// info_hold_ is the switch: plain INFO is queued while it exists, and once info_hold_callback has
// moved it away, INFO is reported at once.
void Session::recv_info(const std::string& msg, bool info_pre)
{
    const std::size_t skip = info_pre ? INFO_PRE_PREFIX.size() : INFO_PREFIX.size();
    ClientEvent::Base::Ptr ev(new ClientEvent::Info(msg.substr(skip)));
    // Plain INFO waits until the tunnel is up, so that the user sees it over a working
    // connection; INFO_PRE is meant for the time before.
    if (!info_pre && info_hold_)
    {
        // Of 40 messages the first 32 are kept and 8 are counted; the count is logged on release.
        if (info_hold_->size() < INFO_HOLD_MAX)
            info_hold_->push_back(std::move(ev));
        else
            ++info_hold_dropped_;
    }
    else
        report(std::move(ev));
}

void Session::recv_auth_pending(const std::string& msg)
{
    // Only the first message counts, so repeating it cannot change the time-out. The flag also
    // moves push requests to their pending interval.
    if (auth_pending_)
        return;
    auth_pending_ = true;

    // Both "AUTH_PENDING" (12 characters) and "AUTH_PENDING," (13) give empty key words.
    const std::string key_words = msg.size() > AUTH_PENDING_PREFIX.size() ? msg.substr(AUTH_PENDING_PREFIX.size())
                                                                           : std::string();
    // 0 stands for "no time-out" from here to the event.
    unsigned int timeout = 0;
    std::string arg;
    try
    {
        const OptionList opts = OptionList::parse_from_csv_static(key_words, nullptr);
        // A "timeout" without a value is no time-out; it must not end the attempt.
        if (const Option* o = opts.get_ptr("timeout"); o && o->size() >= 2)
            arg = o->ref(1);
    }
    catch (const std::exception& e)
    {
        QUOR_LOG("could not parse AUTH_PENDING key words: " << e.what());
    }
    if (!arg.empty())
    {
        if (arg.size() <= AUTH_PENDING_TIMEOUT_MAX_LENGTH && parse_number(arg, timeout))
        {
            // The server cannot hold the attempt open longer than half a key lifetime.
            const Time::Duration reneg = conf().renegotiate;
            if (!reneg.is_infinite())
            {
                // For example, a raw value of 3686400 gives a cap of 1800, so a time-out of 3600
                // becomes 1800. The cap is compared in 64 bits and narrowed only when it is below
                // timeout, so the cast loses nothing.
                const auto cap = static_cast<std::uint64_t>(reneg.raw() / 2048);
                if (timeout > cap)
                    timeout = static_cast<unsigned int>(cap);
            }
        }
        else
        {
            QUOR_LOG("could not parse AUTH_PENDING timeout: " << arg);
            timeout = 0;
        }
    }

    if (notify_callback_ && timeout != 0)
        notify_callback_->client_proto_auth_pending_timeout(static_cast<int>(timeout));
    // Reported even without a usable time-out; the key words go along as received.
    report(new AuthPendingEvent(timeout, key_words));
}

void Session::recv_relay()
{
    // RELAY ends the session either way. fatal_ tells the owner whether this was the expected
    // hand-over or an error.
    if (conf().relay)
    {
        fatal_ = Error::RELAY;
        fatal_reason_.clear();
    }
    else
    {
        fatal_ = Error::RELAY_ERROR;
        fatal_reason_ = "not in relay mode";
    }
    if (notify_callback_)
    {
        QUOR_LOG(Error::name(fatal_) << ' ' << fatal_reason_);
        stop(true);
        return;
    }
    stop(false);
    throw relay_event();
}

void Session::process_echo(const OptionList& opt)
{
    const OptionList::IndexList* idx = opt.get_index_ptr("echo");
    if (!idx)
        return;
    for (const auto i : *idx)
    {
        const Option& o = opt[i];
        o.touch();
        // Index 0 is the option's name, so two arguments mean the name and one value.
        o.min_args(2);
        report(new ClientEvent::Echo(o.get(1, 512)));
    }
}

void Session::process_auth_token(const OptionList& opt)
{
    std::string user;
    // A user name alone has no effect: it is stored only together with a token.
    if (const Option* o = opt.get_ptr("auth-token-user"))
        user = base64->decode(o->get(1, 340));
    if (const Option* o = opt.get_ptr("auth-token"))
    {
        if (!creds_)
            return;
        const std::string& token = o->get(1, 256);
        if (!user.empty())
            QUOR_LOG("Session user: " << user);
        QUOR_LOG("Session token: [redacted]");
        creds_->set_session_id(user, token);
    }
}

void Session::process_inactive(const OptionList& opt)
{
    // A malformed option is only logged and the connection goes on. Scheduling comes last, so a
    // bad byte count also leaves the timer unarmed.
    try
    {
        const Option* o = opt.get_ptr("inactive");
        if (!o)
            return;
        set_duration_parm(inactive_duration_, "inactive", o->get(1, 16), 1, false, false);
        // Without this argument inactive_bytes_ keeps its present value.
        if (o->size() >= 3)
            inactive_bytes_ = parse_number_throw<unsigned int>(o->get(2, 16), "inactive bytes");
        schedule_inactive_timer();
    }
    catch (const std::exception& e)
    {
        QUOR_LOG("exception parsing inactive: " << e.what());
    }
}

void Session::check_proto_warnings()
{
    if (uses_bs64_cipher())
        report(new ClientEvent::Warn(
            "Proto: Using a 64-bit block cipher that is vulnerable to the SWEET32 attack. Please inform your admin to "
            "upgrade to a stronger algorithm. Support for 64-bit block cipher will be dropped in the future."));

    // The listed types raise no event; any other, including one added later, falls to the default
    // and is reported.
    switch (conf().compression.type())
    {
    case CompressContext::NONE:
    case CompressContext::COMP_STUB:
    case CompressContext::COMP_STUBv2:
    case CompressContext::LZO_STUB: break;
    default:
    {
        std::string text = proto_context_options_->compression_mode == ProtoContextOptions::COMPRESS_ASYM
                               ? "Asymmetric compression enabled.  Server may send compressed data."
                               : "Compression enabled.";
        text += "  This may be a potential security issue.";
        report(new ClientEvent::CompressionEnabled(text));
        break;
    }
    }
}

} // namespace ClientProto
} // namespace quor
