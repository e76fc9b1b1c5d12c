// One client of the loopback test server; see server_session.hpp.
#include "tests/support/server/server_session.hpp"

#include <algorithm>

#include "core/foundation/base64.hpp"
#include "core/foundation/string.hpp"
#include "core/foundation/time.hpp"
#include "tests/support/server/icmp_echo.hpp"

namespace quor::test {

namespace {

// Control text is compared in two ways. A client's request must equal this constant exactly to be
// answered, while the others serve as leading text, to build messages or to recognise them. The
// comma in the push reply prefix is therefore part of what write_control matches.
constexpr char PUSH_REQUEST[] = "PUSH_REQUEST";
constexpr char PUSH_REPLY_PREFIX[] = "PUSH_REPLY,";
constexpr char AUTH_FAILED[] = "AUTH_FAILED";
constexpr char DYNAMIC_PREFIX[] = "CRV1::";
constexpr char STATIC_PREFIX[] = "SCRV1:";

std::string join(const std::vector<std::string>& parts)
{
    std::string s;
    for (const std::string& p : parts)
        s += (s.empty() ? "" : ",") + p;
    return s;
}

// "SCRV1:<b64 password>:<b64 response>" into its two texts; false when malformed.
bool parse_static(const std::string& password, std::string& pass, std::string& response)
{
    // For example, "SCRV1:cGFzcw==:MTIz" gives "pass" and "123". sizeof counts the terminating
    // zero, so one is taken off to skip the six characters of the prefix.
    if (!string::starts_with(password, STATIC_PREFIX))
        return false;
    const std::string rest = password.substr(sizeof(STATIC_PREFIX) - 1);
    const std::size_t colon = rest.find(':');
    if (colon == std::string::npos)
        return false;
    // Text that the decoder rejects by throwing counts as malformed. The first output may already
    // be filled in by then, so callers may use the outputs only after a true result.
    try
    {
        const Base64 b64;
        pass = b64.decode(rest.substr(0, colon));
        response = b64.decode(rest.substr(colon + 1));
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

std::chrono::milliseconds until(Time due)
{
    // The maximum stands for "nothing due"; arm_timer tests for exactly this value.
    if (due.is_infinite())
        return std::chrono::milliseconds::max();
    // With 1024 ticks to the second, 100 ticks are 97.66 ms: (100000 + 1023) / 1024 gives 98,
    // where plain division would give 97.
    const Time::Duration left = due - Time::now();
    // Ticks are 1/1024 s; rounding up keeps the timer from firing just before its time.
    return std::chrono::milliseconds((left.raw() * 1000 + Time::prec - 1) / Time::prec);
}

} // namespace

// Keeps the latest 256 packets: the 257th pushes out the oldest. Takes the mutex itself, so a
// caller must not already hold it.
void LoopbackServer::Shared::keep_packet(std::vector<unsigned char> packet)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (received.size() >= MAX_KEPT)
        received.pop_front();
    received.push_back(std::move(packet));
}

void LoopbackServer::Shared::keep_control(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (control_in.size() >= MAX_KEPT)
        control_in.pop_front();
    control_in.push_back(text);
}

ServerSession::ServerSession(asio::io_context& io_context, LoopbackServer::Shared& shared, LoopbackServerConfig config,
                             bool stream, Output output, Closer closer)
    : io_context_(io_context), shared_(shared), config_(std::move(config)), output_(std::move(output)),
      closer_(std::move(closer)), timer_(io_context)
{
    // The session's own copy of the peer settings is changed, not config_; the transport is chosen
    // by the owner for each session.
    TestPeerConfig peer = config_.peer;
    peer.stream = stream;
    peer.push_reply.clear(); // answered here, after the credentials check
    peer_ = std::make_unique<TestPeer>(peer, Time::now());
    peer_->go_silent(shared_.silent);
}

ServerSession::~ServerSession()
{
    close();
}

// Marks the session closed before cancelling, because a timer handler that is already queued can
// still run without an error; the handlers check closed_ for that case. The owner is not told
// here: closer_ is called only from recv.
void ServerSession::close()
{
    if (closed_)
        return;
    closed_ = true;
    timer_.cancel();
    for (auto& t : scheduled_)
        t->cancel();
    scheduled_.clear();
}

// ---- input

void ServerSession::recv(const unsigned char* data, std::size_t size)
{
    if (closed_)
        return;
    // The silent switch is shared and can change while the session lives, so it is copied to the
    // peer on each packet and each timer turn.
    peer_->go_silent(shared_.silent);
    peer_->advance(Time::now());
    peer_->recv(data, size);
    ++packets_seen_;
    after_input();
    // The packet that reaches the limit is still handled and its answers flushed: with a limit of
    // 3, the third packet is answered and then the session ends.
    if (!closed_ && config_.close_after_packets && packets_seen_ >= config_.close_after_packets)
    {
        ++shared_.counters.sessions_closed;
        close();
        closer_(); // may destroy this session's owner entry: nothing below
    }
}

void ServerSession::after_input()
{
    LoopbackServerCounters& c = shared_.counters;

    // A hard reset from the same source starts the client over.
    if (peer_->hard_resets() != hard_resets_seen_)
    {
        hard_resets_seen_ = peer_->hard_resets();
        auth_seen_ = authenticated_ = push_requested_ = push_reply_due_ = push_reply_sent_ = false;
    }
    // Credentials come before control messages, so that a push request arriving in the same pass
    // already finds authenticated_ set. The flag lets each login be judged once, although this
    // runs after every packet and timer turn.
    if (!auth_seen_ && peer_->client_auth())
    {
        auth_seen_ = true;
        on_auth(*peer_->client_auth());
    }

    // The peer's list is read by position, with control_seen_ marking how far earlier passes got,
    // so no message is handled twice.
    const std::vector<std::string>& messages = peer_->control_messages();
    while (control_seen_ < messages.size() && !closed_)
        on_control(messages[control_seen_++]);

    for (std::vector<unsigned char>& ip : peer_->take_received_data())
    {
        ++c.data_packets_in;
        // The reply is built in the request's own buffer, and its length is returned. Zero means
        // the packet was not answered, and it is kept for the test to look at instead.
        const std::size_t reply = config_.answer_icmp_echo ? make_icmp_echo_reply(ip.data(), ip.size()) : 0;
        if (reply)
        {
            if (peer_->send_data(ip.data(), reply))
            {
                ++c.echo_replies;
                ++c.data_packets_out;
            }
        }
        else
            shared_.keep_packet(std::move(ip));
    }
    // The peer's totals only need their growth added, since the counters are shared: a total of 5
    // with 3 already seen adds 2.
    c.keepalive_pings += peer_->pings_received() - pings_seen_;
    pings_seen_ = peer_->pings_received();
    c.exit_notifications += peer_->exit_notifications() - exits_seen_;
    exits_seen_ = peer_->exit_notifications();
    flush();
}

void ServerSession::on_auth(const ClientAuth& auth)
{
    // Counts every login that reaches the check, including refused and challenged ones.
    ++shared_.counters.handshakes;
    {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        shared_.last_auth = auth;
    }
    switch (check_credentials(auth))
    {
    case Verdict::accept:
        authenticated_ = true;
        reach(ServerMoment::authenticated);
        break;
    case Verdict::refuse:
        ++shared_.counters.auth_failures;
        write_control(config_.auth_failed_text.empty() ? std::string(AUTH_FAILED)
                                                       : std::string(AUTH_FAILED) + "," + config_.auth_failed_text);
        break;
    case Verdict::challenge:
    {
        // A challenge travels as a failed login but has its own counter. With the default
        // settings, user "bob" gets "AUTH_FAILED,CRV1:R,E:7a1f:Ym9i:Enter the code".
        const DynamicChallenge& dc = *config_.dynamic_challenge;
        ++shared_.counters.challenges;
        write_control(std::string(AUTH_FAILED) + ",CRV1:" + dc.flags + ":" + dc.state_id + ":"
                      + Base64().encode(auth.username) + ":" + dc.text);
        break;
    }
    }
}

// The static challenge takes precedence over the dynamic one when both are configured. Without a
// configured user name, name and password go unchecked, but a configured challenge still has to be
// answered correctly.
ServerSession::Verdict ServerSession::check_credentials(const ClientAuth& auth) const
{
    const bool user_ok = config_.username.empty() || auth.username == config_.username;
    if (config_.static_challenge_response)
    {
        std::string pass, response;
        if (!parse_static(auth.password, pass, response))
            return Verdict::refuse;
        const bool pass_ok = config_.username.empty() || pass == config_.password;
        return user_ok && pass_ok && response == *config_.static_challenge_response ? Verdict::accept : Verdict::refuse;
    }
    if (config_.dynamic_challenge)
    {
        const DynamicChallenge& dc = *config_.dynamic_challenge;
        // With the defaults, only "CRV1::7a1f::424242" passes. The comparison uses the
        // configuration alone, not a record of a challenge sent, so the answer can come in on a
        // new session.
        if (string::starts_with(auth.password, DYNAMIC_PREFIX))
        {
            const std::string expected = std::string(DYNAMIC_PREFIX) + dc.state_id + "::" + dc.response;
            return user_ok && auth.password == expected ? Verdict::accept : Verdict::refuse;
        }
        const bool pass_ok = config_.username.empty() || auth.password == config_.password;
        return user_ok && pass_ok ? Verdict::challenge : Verdict::refuse;
    }
    if (config_.username.empty())
        return Verdict::accept;
    return user_ok && auth.password == config_.password ? Verdict::accept : Verdict::refuse;
}

void ServerSession::on_control(const std::string& text)
{
    shared_.keep_control(text);
    if (text != PUSH_REQUEST)
        return;
    // Requests are counted even when they go unanswered, such as those before a successful login.
    ++shared_.counters.push_requests;
    if (!authenticated_ || !config_.answer_push_request)
        return;
    // Scripted messages for this moment are written before the push reply, and only for the first
    // request.
    if (!push_requested_)
    {
        push_requested_ = true;
        reach(ServerMoment::push_request);
    }
    if (push_reply_due_)
        return; // a repeated request while the delayed reply waits
    // The delay applies to the first reply only; a request repeated after that is answered at
    // once.
    if (push_reply_sent_ || config_.push_reply_delay.count() == 0)
    {
        send_push_reply();
        return;
    }
    push_reply_due_ = true;
    later(config_.push_reply_delay, [](ServerSession& s) {
        s.push_reply_due_ = false;
        s.send_push_reply();
    });
}

void ServerSession::send_push_reply()
{
    write_control(PUSH_REPLY_PREFIX + join(config_.push_options));
    ++shared_.counters.push_replies;
    if (!push_reply_sent_)
    {
        push_reply_sent_ = true;
        reach(ServerMoment::push_reply);
    }
}

void ServerSession::reach(ServerMoment moment)
{
    for (const ScriptedMessage& m : config_.messages)
    {
        if (m.at != moment)
            continue;
        // Undelayed messages are only queued in the peer, in their configured order; the flush
        // that ends the current pass sends them.
        if (m.delay.count() == 0)
            write_scripted(m);
        else
        {
            later(m.delay, [m](ServerSession& s) {
                s.write_scripted(m);
                s.flush();
            });
        }
    }
}

// ---- output

void ServerSession::write_control(const std::string& text)
{
    if (closed_)
        return;
    peer_->send_control_message(text);
    // Push replies and login failures are left out because they are counted elsewhere. The test is
    // on the text, so a scripted message beginning with "AUTH_FAILED" is left out too.
    if (text.rfind(PUSH_REPLY_PREFIX, 0) != 0 && text.rfind(AUTH_FAILED, 0) != 0)
        ++shared_.counters.control_messages_out;
}

void ServerSession::write_scripted(const ScriptedMessage& m)
{
    // The filter is in place only while this one message is written; left on, it would reorder
    // later packets as well.
    if (m.held_back)
        peer_->set_filter([](const WireInfo& w) { return w.outgoing ? Fate::reorder : Fate::deliver; });
    write_control(m.text);
    if (m.held_back)
        peer_->set_filter({});
}

bool ServerSession::send_control(const std::string& text)
{
    if (closed_ || !authenticated_)
        return false;
    peer_->advance(Time::now());
    write_control(text);
    flush();
    return true;
}

// Stops at the first packet the peer does not take and returns true if at least one went before
// it: if the second of three is refused, one is counted and the result is true.
bool ServerSession::inject(const std::vector<std::vector<unsigned char>>& ip_packets)
{
    if (closed_)
        return false;
    peer_->advance(Time::now());
    bool sent = false;
    for (const std::vector<unsigned char>& packet : ip_packets)
    {
        if (!peer_->send_data(packet.data(), packet.size()))
            break;
        ++shared_.counters.data_packets_out;
        sent = true;
    }
    flush();
    return sent;
}

bool ServerSession::renegotiate()
{
    if (closed_ || !authenticated_)
        return false;
    peer_->advance(Time::now());
    peer_->start_renegotiation();
    flush();
    return true;
}

void ServerSession::later(std::chrono::milliseconds delay, std::function<void(ServerSession&)> fn)
{
    // The handler shares ownership of the timer, so the timer lives until its wait ends, but holds
    // the session only weakly, so a pending delay does not keep the session alive. This needs a
    // session owned by a shared_ptr.
    auto timer = std::make_shared<asio::steady_timer>(io_context_, delay);
    scheduled_.push_back(timer);
    std::weak_ptr<ServerSession> self = weak_from_this();
    timer->async_wait([self, timer, fn = std::move(fn)](const std::error_code& ec) {
        auto s = self.lock();
        if (ec || !s || s->closed_)
            return;
        std::erase(s->scheduled_, timer);
        // The peer's clock is brought up to date before the action writes anything, and the flush
        // afterwards sends what it wrote.
        s->peer_->advance(Time::now());
        fn(*s);
        s->flush();
    });
}

void ServerSession::flush()
{
    if (closed_)
        return;
    for (BufferAllocated& packet : peer_->take_outgoing())
    {
        ++shared_.counters.packets_out;
        output_(packet.c_data(), packet.size());
    }
    // Sending can change when the peer next needs attention, so the timer is looked at again after
    // each flush.
    arm_timer();
}

void ServerSession::arm_timer()
{
    const std::chrono::milliseconds wait = until(peer_->next_event());
    if (wait == std::chrono::milliseconds::max())
    {
        if (timer_waiting_)
            timer_.cancel();
        timer_waiting_ = false;
        return;
    }
    // A floor of one millisecond keeps a due time that does not move from spinning.
    const auto due = std::chrono::steady_clock::now() + std::max(wait, std::chrono::milliseconds(1));
    // A wait that ends no later stays: its turn arms the timer for whatever is due then,
    // so the timer is not moved for every packet that pushes the next event out.
    if (timer_waiting_ && timer_.expiry() <= due)
        return;
    timer_.expires_at(due);
    timer_waiting_ = true;
    std::weak_ptr<ServerSession> self = weak_from_this();
    timer_.async_wait([self](const std::error_code& ec) {
        auto s = self.lock();
        if (ec || !s || s->closed_)
            return;
        s->timer_waiting_ = false;
        s->peer_->go_silent(s->shared_.silent);
        s->peer_->advance(Time::now());
        // Advancing the clock can bring up results as a packet does, so the same pass follows; its
        // closing flush arms the timer again.
        s->after_input();
    });
}

} // namespace quor::test
