// The control-channel messages a client session answers: pushed options (continued,
// late, too large, relayed), AUTH_FAILED, HALT and RESTART, INFO and INFO_PRE,
// AUTH_PENDING, RELAY, echo and session tokens; and the halt-message parser.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/client/client_proto.hpp"
#include "core/client/client_proto_halt.hpp"
#include "tests/support/client/session_harness.hpp"

namespace quor {
namespace {

using test::SessionHarness;

// An address and a gateway are enough for a session to connect. Tests append further options to
// it, so those strings start with their own comma.
const std::string BASE_PUSH = "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,route-gateway 10.8.0.1";

// Connects, then has the server send msg, then runs until done (by default: until the
// session halts) or a while.
void connect_and_send(SessionHarness& h, const std::string& msg, std::function<bool()> done = {})
{
    // A failed ASSERT returns from this helper alone, not from the test that called it, so callers
    // check the resulting state themselves.
    ASSERT_TRUE(h.connect()) << h.log.text();
    h.peer->send_control_message(msg);
    // The default is filled in here because a default argument cannot refer to another parameter,
    // and this one needs h.
    if (!done)
        done = [&] { return h.halted(); };
    // The result is dropped on purpose: some callers expect no halt at all, and for them the wait
    // simply runs out.
    h.run_until(done, 400);
}

// Like connect_and_send for a message that should change nothing: a marker message sent
// after it shows when it has been handled.
void connect_and_send_then_mark(SessionHarness& h, const std::string& msg)
{
    // Without info switched on before connecting, the INFO_PRE marker would raise no event and
    // there would be nothing to wait for.
    h.config->info = true;
    ASSERT_TRUE(h.connect()) << h.log.text();
    h.peer->send_control_message(msg);
    h.peer->send_control_message("INFO_PRE,mark");
    // A halt ends the wait as well, so a message that wrongly stops the session is seen at once
    // instead of after the full wait.
    h.run_until([&] { return h.halted() || h.events->has("INFO"); }, 400);
}

// ---- ClientHalt

TEST(ClientHaltMessage, ParsesRendersAndRefuses)
{
    // One message with the parse expected of it. psid tells whether a "[P]:" prefix was
    // recognised, and render is the exact text that also turns up in the log and in raised errors.
    struct Case
    {
        const char* msg;
        bool restart;
        bool psid;
        const char* reason;
        const char* render;
    };
    // The prefix counts for RESTART alone: "RESTART,[P]:back soon" gives psid 1 and the reason
    // "back soon", while "HALT,[P]:bye" gives psid 0 and keeps "[P]:bye" as its reason. Only the
    // first comma separates, so "a,b,c" stays whole.
    for (const Case& c : {
             Case{"HALT", false, false, "", "HALT psid=0 reason=''"},
             Case{"RESTART", true, false, "", "RESTART psid=0 reason=''"},
             Case{"HALT,server shutting down", false, false, "server shutting down",
                  "HALT psid=0 reason='server shutting down'"},
             Case{"RESTART,[P]:back soon", true, true, "back soon", "RESTART psid=1 reason='back soon'"},
             Case{"HALT,[P]:bye", false, false, "[P]:bye", "HALT psid=0 reason='[P]:bye'"},
             Case{"RESTART,a,b,c", true, false, "a,b,c", "RESTART psid=0 reason='a,b,c'"},
         })
    {
        ASSERT_TRUE(ClientHalt::match(c.msg)) << c.msg;
        const ClientHalt h(c.msg, true);
        EXPECT_EQ(h.is_restart(), c.restart) << c.msg;
        EXPECT_EQ(h.is_halt(), !c.restart) << c.msg;
        EXPECT_EQ(h.psid, c.psid) << c.msg;
        EXPECT_EQ(h.reason, c.reason) << c.msg;
        EXPECT_EQ(h.render(), c.render) << c.msg;
    }
    // The text before the first comma must be exactly HALT or RESTART, in capitals. "RESTARTS,x"
    // fails on the extra letter and ",HALT" because its first field is empty.
    for (const char* other : {"HALTX", "RESTARTS,x", "halt", "", ",HALT", "AUTH_FAILED"})
    {
        EXPECT_FALSE(ClientHalt::match(other)) << other;
        // The constructor throws on these words, so code that receives arbitrary messages has to
        // call match first or be ready for the exception.
        EXPECT_EQ(test::error_of([&] { ClientHalt h(other, false); }), "client_halt_error") << other;
    }
}

TEST(ClientHaltMessage, UnsafeReasonIsMadePrintableAndCut)
{
    const std::string longer(400, 'r');
    const ClientHalt cut("HALT," + longer, true);
    EXPECT_LE(cut.reason.size(), 256u + 3u); // the cut may end with a marker
    EXPECT_LT(cut.reason.size(), longer.size());
    // With false as the second argument the reason is stored as received, here with all 400
    // characters.
    const ClientHalt kept("HALT," + longer, false);
    EXPECT_EQ(kept.reason, longer);
    const ClientHalt ctl(std::string("HALT,a\x01b"), true);
    EXPECT_EQ(ctl.reason.find('\x01'), std::string::npos);
}

// ---- AUTH_FAILED

TEST(ClientSessionControl, AuthFailedRecordsItsReasonUnlessASessionLoginMayBeRetried)
{
    // One message, whether session logins may be retried, and the outcome: the error code and
    // reason left on the session, and the label written to the log.
    struct Case
    {
        const char* msg;
        bool autologin;
        Error::Type fatal;
        const char* reason;
        const char* label;
    };
    // Blanks after the comma are dropped, so "   bad password" is recorded as "bad password". The
    // last two rows send the same SESSION: text: without autologin it is fatal and kept as the
    // reason, with autologin the code stays SUCCESS, the reason stays empty and the label changes.
    for (const Case& c : {
             Case{"AUTH_FAILED", false, Error::AUTH_FAILED, "", "AUTH_FAILED"},
             Case{"AUTH_FAILED,", false, Error::AUTH_FAILED, "", "AUTH_FAILED"},
             Case{"AUTH_FAILED,   bad password", false, Error::AUTH_FAILED, "bad password", "AUTH_FAILED"},
             Case{"AUTH_FAILED,SESSION:token expired", false, Error::AUTH_FAILED, "SESSION:token expired",
                  "AUTH_FAILED"},
             Case{"AUTH_FAILED,SESSION:token expired", true, Error::SUCCESS, "", "SESSION_AUTH_FAILED"},
         })
    {
        SessionHarness h;
        h.config->autologin_sessions = c.autologin;
        connect_and_send(h, c.msg);
        ASSERT_TRUE(h.halted()) << c.msg;
        // SUCCESS here means that no fatal error was recorded, not that the session lives on: it
        // has halted and its owner has been told once.
        EXPECT_EQ(h.session->fatal_error(), c.fatal) << c.msg;
        EXPECT_EQ(h.session->fatal_reason(), c.reason) << c.msg;
        EXPECT_EQ(h.notify.terminated, 1) << c.msg;
        EXPECT_NE(h.log.text().find(std::string(c.label) + "\n"), std::string::npos) << c.msg;
        EXPECT_TRUE(h.tun()->stopped);
    }
}

TEST(ClientSessionControl, SessionAuthFailureWithACachedPasswordIsNotFatal)
{
    SessionHarness h;
    h.creds.reset(new ClientCreds());
    h.creds->set_username("alice");
    h.creds->set_password("pw");
    // The cached password, together with the pushed token that stands in for it, is the difference
    // from the fatal SESSION: case above. This test leaves autologin_sessions alone.
    h.creds->enable_password_cache(true);
    h.creds->set_replace_password_with_session_id(true);
    h.base.peer_config.push_reply = BASE_PUSH + ",auth-token SESS-1";
    connect_and_send(h, "AUTH_FAILED,SESSION:expired");
    ASSERT_TRUE(h.halted());
    EXPECT_EQ(h.session->fatal_error(), Error::SUCCESS);
    EXPECT_NE(h.log.text().find("SESSION_AUTH_FAILED"), std::string::npos);
}

// ---- HALT and RESTART

TEST(ClientSessionControl, HaltAndRestartRecordTheirCodeAndHandleTheSessionToken)
{
    // token_kept says whether the session id obtained from the push reply is still in the
    // credentials after the session has ended.
    struct Case
    {
        const char* msg;
        Error::Type fatal;
        const char* reason;
        bool token_kept;
    };
    // Of these endings only a RESTART with the "[P]:" prefix keeps the token. "RESTART,later"
    // drops it, and so does "HALT,[P]:bye", where the prefix has no meaning and remains part of
    // the reason.
    for (const Case& c : {
             Case{"HALT", Error::CLIENT_HALT, "", false},
             Case{"HALT,[P]:bye", Error::CLIENT_HALT, "[P]:bye", false},
             Case{"RESTART,[P]:back soon", Error::CLIENT_RESTART, "back soon", true},
             Case{"RESTART,later", Error::CLIENT_RESTART, "later", false},
         })
    {
        SessionHarness h;
        h.creds.reset(new ClientCreds());
        h.creds->set_username("alice");
        h.creds->set_password("pw");
        h.creds->set_replace_password_with_session_id(true);
        // The pushed token gives the session something to lose; without it, an undefined session
        // id at the end would prove nothing.
        h.base.peer_config.push_reply = BASE_PUSH + ",auth-token SESS-1";
        connect_and_send(h, c.msg);
        ASSERT_TRUE(h.halted()) << c.msg;
        EXPECT_EQ(h.session->fatal_error(), c.fatal) << c.msg;
        EXPECT_EQ(h.session->fatal_reason(), c.reason) << c.msg;
        EXPECT_EQ(h.creds->session_id_defined(), c.token_kept) << c.msg;
        EXPECT_NE(h.log.text().find("Client halt/restart: "), std::string::npos) << c.msg;
    }
}

// How an ending message and the push reply after it reach the session in one receive
// pass.
enum class Together
{
    // One TLS record holds both messages, separated by a null byte.
    same_record,
    // Two TLS records; the first one's packet comes late, so that its arrival releases both.
    consecutive_records,
};

// Sends msg and then BASE_PUSH so that the session finds both in one pass. The session must
// already be waiting for its push reply, since the reply is sent here by hand.
void send_ending_then_push_reply(SessionHarness& h, const std::string& msg, Together how)
{
    if (how == Together::same_record)
    {
        // The null byte is built as a one-character string because appending the literal "\0"
        // would add nothing: it reads as an empty C string.
        h.peer->send_control_message(msg + std::string(1, '\0') + BASE_PUSH);
        return;
    }
    // The filter is in force only while msg is sent and is cleared before the push reply. The
    // later message therefore overtakes the earlier one and has to wait in the session until the
    // gap is filled.
    h.peer->set_filter([](const test::WireInfo& w) { return w.outgoing ? test::Fate::reorder : test::Fate::deliver; });
    h.peer->send_control_message(msg);
    h.peer->set_filter({});
    h.peer->send_control_message(BASE_PUSH);
}

// A session that has ended must not go on to build a tunnel and report it as connected
// because the server's push reply was handled in the same pass as its ending message.
TEST(ClientSessionControl, PushReplyInTheSameReceivePassAsAnEndingMessageIsNotHandled)
{
    for (const char* msg : {"AUTH_FAILED,bye", "HALT,bye", "RESTART,bye"})
    {
        for (const Together how : {Together::same_record, Together::consecutive_records})
        {
            // Names the combination in any failure below, as the loops run the same checks for
            // three messages and two ways of sending, six sessions in all.
            SCOPED_TRACE(std::string(msg) + (how == Together::same_record ? ", same record" : ", consecutive records"));
            SessionHarness h;
            ASSERT_TRUE(h.start_awaiting_push_reply()) << h.log.text();
            send_ending_then_push_reply(h, msg, how);
            ASSERT_TRUE(h.run_until([&] { return h.halted(); }, 400)) << h.log.text();
            // A few more turns after the halt give any work still queued by the push reply the
            // chance to show itself before the checks.
            h.run_idle(5);
            EXPECT_EQ(h.notify.terminated, 1);
            EXPECT_EQ(h.notify.connected, 0);
            // No tunnel object was ever made, which is stronger than a tunnel that was made and
            // then stopped. The missing "OPTIONS:" line below shows that the reply was not even
            // taken up.
            EXPECT_EQ(h.tun(), nullptr);
            EXPECT_FALSE(h.events->has("ASSIGN_IP"));
            EXPECT_FALSE(h.events->has("CONNECTED"));
            EXPECT_FALSE(h.session->reached_connected_state());
            EXPECT_EQ(h.log.text().find("OPTIONS:"), std::string::npos);
        }
    }
}

TEST(ClientSessionControl, WordsThatMerelyBeginLikeHaltAreIgnored)
{
    for (const char* msg : {"HALTS", "RESTARTED,now", "UNKNOWN_MESSAGE,1"})
    {
        SessionHarness h;
        connect_and_send_then_mark(h, msg);
        // The marker's event proves that the session went on to handle the message after the
        // unknown one; a missing halt alone could also mean that nothing had been received yet.
        EXPECT_TRUE(h.events->has("INFO")) << msg;
        EXPECT_FALSE(h.halted()) << msg;
        EXPECT_EQ(h.session->fatal_error(), Error::SUCCESS);
    }
}

// ---- INFO and INFO_PRE

TEST(ClientSessionControl, InfoWaitsUntilASecondAfterConnectedWhileInfoPreGoesAtOnce)
{
    SessionHarness h;
    h.config->info = true;
    ASSERT_TRUE(h.start_awaiting_push_reply()) << h.log.text();
    // All three go out in this order before the session is connected. The first must be held, the
    // second must pass it, and the third lets the session connect, which starts the one-second
    // wait.
    h.peer->send_control_message("INFO,held back");
    h.peer->send_control_message("INFO_PRE,right away");
    h.peer->send_control_message(BASE_PUSH);
    ASSERT_TRUE(h.run_until([&] { return h.events->has("CONNECTED"); })) << h.log.text();
    // Idle turns without a clock jump, so an INFO released at CONNECTED instead of a second later
    // would be counted here.
    h.run_idle(5);
    EXPECT_EQ(h.events->text_of("INFO"), "right away");
    EXPECT_EQ(h.events->count("INFO"), 1u);

    // 1100 ms is just past the one-second hold, so the held message comes out and becomes the
    // second INFO event.
    h.advance(Time::Duration::milliseconds(1100));
    ASSERT_EQ(h.events->count("INFO"), 2u);
    const std::vector<std::string> names = h.events->names();
    EXPECT_EQ(names.back(), "INFO");
    EXPECT_EQ(h.events->events.back()->render(), "held back");

    // After the release, INFO is reported as it comes.
    h.peer->send_control_message("INFO,now");
    ASSERT_TRUE(h.run_until([&] { return h.events->count("INFO") == 3; }));
    EXPECT_EQ(h.events->events.back()->render(), "now");
}

// A server may send INFO without end before its push reply: the hold keeps the first
// ones, in order, and counts the rest.
TEST(ClientSessionControl, HeldInfoMessagesAreCappedAndTheRestCounted)
{
    // This has to be larger than the hold's capacity. If the capacity were raised to 100 or more,
    // nothing would be dropped and the ASSERT_LT below would fail.
    constexpr std::size_t sent = 100;
    SessionHarness h;
    h.config->info = true;
    ASSERT_TRUE(h.start_awaiting_push_reply()) << h.log.text();
    for (std::size_t i = 0; i < sent; ++i)
        h.peer->send_control_message("INFO,held " + std::to_string(i));
    // INFO_PRE is not held, so its event shows that the hundred messages before it have been
    // handled while the session still waits for its options.
    h.peer->send_control_message("INFO_PRE,all sent");
    ASSERT_TRUE(h.run_until([&] { return h.events->has("INFO"); })) << h.log.text();
    h.peer->send_control_message(BASE_PUSH);
    ASSERT_TRUE(h.run_until([&] { return h.events->has("CONNECTED"); })) << h.log.text();
    h.advance(Time::Duration::milliseconds(1100));

    std::vector<std::string> held;
    // Collects the released messages without the marker, which is also an INFO event but was never
    // held.
    for (const auto& e : h.events->events)
        if (e->id() == ClientEvent::INFO && e->render() != "all sent")
            held.push_back(e->render());
    ASSERT_FALSE(held.empty());
    ASSERT_LT(held.size(), sent);
    // The texts carry their sending number, so this shows that the earliest messages were kept, in
    // order and without gaps. If 40 were kept, they would be "held 0" to "held 39", and the
    // dropped count would have to be 60.
    for (std::size_t i = 0; i < held.size(); ++i)
        EXPECT_EQ(held[i], "held " + std::to_string(i));
    EXPECT_EQ(h.session->info_hold_dropped(), sent - held.size());
    EXPECT_NE(h.log.text().find("INFO messages dropped while held: " + std::to_string(sent - held.size())),
              std::string::npos);
}

TEST(ClientSessionControl, InfoMessagesAreIgnoredWhenInfoIsOff)
{
    SessionHarness h;
    // Nothing here halts the session, so the helper runs its full wait before it returns.
    connect_and_send(h, "INFO,x");
    h.peer->send_control_message("INFO_PRE,y");
    // Two seconds exceed the one-second hold, so an INFO that had been held instead of ignored
    // would have come out by now.
    h.advance(Time::Duration::seconds(2));
    EXPECT_FALSE(h.events->has("INFO"));
    EXPECT_FALSE(h.halted());
}

// ---- AUTH_PENDING

TEST(ClientSessionControl, AuthPendingTimeoutIsCappedAtHalfTheKeyLifetimeAndSentOnce)
{
    SessionHarness h;
    h.config->info = true;
    // The wait ends at the event instead of a halt, because this message leaves the session
    // running.
    connect_and_send(h, "AUTH_PENDING,timeout 99999", [&] { return h.events->has("AUTH_PENDING"); });
    // A second request with a smaller, valid timeout. It must change nothing: the marker after it
    // shows that it was handled, and the owner's list still has a single entry.
    h.peer->send_control_message("AUTH_PENDING,timeout 30");
    h.peer->send_control_message("INFO_PRE,mark");
    h.run_until([&] { return h.events->has("INFO"); }, 400);
    // Half the key lifetime is 1800 seconds here, so the requested 99999 is cut to that. The event
    // keeps the server's own text, while its timeout field carries the capped value.
    EXPECT_EQ(h.notify.auth_pending_timeouts, std::vector<int>{1800});
    EXPECT_EQ(h.events->count("AUTH_PENDING"), 1u);
    EXPECT_EQ(h.events->text_of("AUTH_PENDING"), "timeout 99999");
    for (const auto& e : h.events->events)
    {
        if (e->id() == ClientEvent::AUTH_PENDING)
        {
            EXPECT_EQ(static_cast<const ClientProto::AuthPendingEvent&>(*e).timeout, 1800u);
        }
    }
    EXPECT_FALSE(h.halted());
}

// If no timeout can be read, the owner is given no number, but the event is still sent with the
// server's text, so the user can be told that authentication is pending.
TEST(ClientSessionControl, AuthPendingWithoutAReadableTimeoutPassesNothing)
{
    struct Case
    {
        const char* msg;
        // True asks for the parse message in the log. False only leaves the log unchecked; it does
        // not demand that the message is absent.
        bool logged;
        const char* text;
    };
    // The unreadable forms are: no arguments, a word instead of a number, a keyword with no value
    // after it, a negative number, and 21 digits.
    for (const Case& c :
         {Case{"AUTH_PENDING", false, ""}, Case{"AUTH_PENDING,timeout soon", true, "timeout soon"},
          Case{"AUTH_PENDING,openurl,timeout", false, "openurl,timeout"},
          Case{"AUTH_PENDING,timeout -5", false, "timeout -5"},
          Case{"AUTH_PENDING,timeout 123456789012345678901", false, "timeout 123456789012345678901"}})
    {
        SessionHarness h;
        connect_and_send(h, c.msg, [&] { return h.halted() || h.events->has("AUTH_PENDING"); });
        EXPECT_TRUE(h.notify.auth_pending_timeouts.empty()) << c.msg;
        EXPECT_EQ(h.events->text_of("AUTH_PENDING"), c.text) << c.msg << "\n" << h.log.text();
        if (c.logged)
        {
            EXPECT_NE(h.log.text().find("could not parse AUTH_PENDING timeout: soon"), std::string::npos) << c.msg;
        }
        EXPECT_FALSE(h.halted()) << c.msg;
    }
}

TEST(ClientSessionControl, AuthPendingCapFollowsTheRenegotiationInterval)
{
    SessionHarness h;
    // Set before connecting, so that the session is built with it. Half of 600 is 300, and the
    // requested 1000 is therefore cut to 300.
    h.config->proto_context_config->renegotiate = Time::Duration::seconds(600);
    connect_and_send(h, "AUTH_PENDING,timeout 1000", [&] { return h.events->has("AUTH_PENDING"); });
    EXPECT_EQ(h.notify.auth_pending_timeouts, std::vector<int>{300});
}

// ---- RELAY

TEST(ClientSessionControl, RelayOutsideRelayModeIsAnError)
{
    SessionHarness h;
    // The harness configuration was not put into relay mode, so the message is refused with a
    // fatal error instead of ending the session as a relay.
    connect_and_send(h, "RELAY");
    ASSERT_TRUE(h.halted());
    EXPECT_EQ(h.session->fatal_error(), Error::RELAY_ERROR);
    EXPECT_EQ(h.session->fatal_reason(), "not in relay mode");
    EXPECT_NE(h.log.text().find("RELAY_ERROR not in relay mode"), std::string::npos);
}

TEST(ClientSessionControl, PushReplyInRelayModeIsRefused)
{
    SessionHarness h;
    // In relay mode the session may be handed on but may not open a tunnel of its own, so the
    // server's ordinary push reply ends the attempt before a tunnel is made.
    h.config->proto_context_config->relay = true;
    h.make();
    h.start();
    ASSERT_TRUE(h.run_until([&] { return h.halted(); })) << h.log.text();
    EXPECT_EQ(h.session->fatal_error(), Error::RELAY_ERROR);
    EXPECT_EQ(h.session->fatal_reason(), "tunnel not permitted to relay server");
    EXPECT_NE(h.log.text().find("TUN Error: tunnel not permitted to relay server"), std::string::npos);
    EXPECT_FALSE(h.tun());
}

TEST(ClientSessionControl, RelayHandsTheLiveTransportToTheNextSession)
{
    SessionHarness h;
    h.config->proto_context_config->relay = true;
    ASSERT_TRUE(h.start_awaiting_push_reply()) << h.log.text();

    // As the owner does: take the relay factory while being told of the end.
    TransportClientFactory::Ptr relay;
    // The factory has to be taken inside this callback. If the owner leaves it, the session stops
    // the transport as it ends, as the next test shows.
    h.notify.on_terminate = [&] {
        if (h.session->fatal_error() == Error::RELAY)
            relay = h.session->transport_factory_relay();
    };
    h.peer->send_control_message("RELAY");
    ASSERT_TRUE(h.run_until([&] { return h.halted(); }));
    EXPECT_EQ(h.session->fatal_error(), Error::RELAY);
    EXPECT_EQ(h.session->fatal_reason(), "");
    // The blank before the line end is there because the log line has room for a reason and this
    // one is empty.
    EXPECT_NE(h.log.text().find("RELAY \n"), std::string::npos);
    ASSERT_TRUE(relay);
    // Kept to compare with the transport after the second session has connected: it must be the
    // same object, not a new one.
    test::FakeTransport* live = h.transport();
    EXPECT_FALSE(live->stopped()) << "the handed-over transport keeps running";
    EXPECT_EQ(h.journal.index_of("transport:stop"), -1);

    // The next attempt speaks over the same transport, with the main settings.
    h.base.peer_config.push_reply = BASE_PUSH;
    // The next session starts its own handshake, so it needs a server side with fresh state and
    // the ordinary push reply. Only the client's transport is carried over.
    h.peer = std::make_unique<test::TestPeer>(h.base.peer_config, ClientProto::Clock::now_time());
    ClientProto::Session::Ptr next = h.make_next(false);
    // The relay factory has to replace the session's own before start; otherwise the session would
    // ask the harness factory for a new transport and "made" would rise to 2.
    next->set_transport_factory(relay);
    h.session = next;
    h.start();
    // The first session never connected, so a count of one can only come from the second.
    ASSERT_TRUE(h.run_until([&] { return h.events->count("CONNECTED") == 1; })) << h.log.text();
    EXPECT_EQ(h.transport(), live);
    EXPECT_EQ(h.transport_factory->made, 1);
    // The transport now reports to the new session. If its parent were still the old one, received
    // packets would go to a session that has ended.
    EXPECT_EQ(live->parent(), static_cast<TransportClientParent*>(next.get()));
    h.tun()->inject(SessionHarness::ip_packet(4, 60));
    h.run_idle(5);
    EXPECT_EQ(h.peer->take_received_data().size(), 1u);
}

TEST(ClientSessionControl, RelayNotTakenByTheOwnerStillStopsTheTransport)
{
    SessionHarness h;
    h.config->proto_context_config->relay = true;
    ASSERT_TRUE(h.start_awaiting_push_reply()) << h.log.text();
    h.peer->send_control_message("RELAY");
    ASSERT_TRUE(h.run_until([&] { return h.halted(); }));
    // Nobody called transport_factory_relay, so the session still owns the transport and has to
    // stop it.
    EXPECT_TRUE(h.transport()->stopped());
}

// ---- PUSH_REPLY

TEST(ClientSessionControl, ContinuedOptionsApplyOnceWhenComplete)
{
    SessionHarness h;
    // The trailing push-continuation 2 announces that more options follow, so these must be stored
    // and not yet applied.
    h.base.peer_config.push_reply = "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,push-continuation 2";
    h.make();
    h.start();
    ASSERT_TRUE(h.run_until([&] { return h.log.text().find("Options continuation...") != std::string::npos; }));
    // No further requests once any part has arrived.
    h.advance(Time::Duration::seconds(5), Time::Duration::seconds(1));
    EXPECT_EQ(h.count_control("PUSH_REQUEST"), 1u);
    EXPECT_FALSE(h.tun());

    // This part has no push-continuation and so completes the set. The tunnel must then see both
    // parts together: ifconfig from the first and the route from this one.
    h.peer->send_control_message("PUSH_REPLY,route-gateway 10.8.0.1,route 192.0.2.0 255.255.255.0");
    ASSERT_TRUE(h.run_until([&] { return h.events->has("CONNECTED"); })) << h.log.text();
    EXPECT_EQ(h.events->count("CONNECTED"), 1u);
    EXPECT_NE(h.tun()->options.find("ifconfig"), std::string::npos);
    EXPECT_NE(h.tun()->options.find("192.0.2.0"), std::string::npos) << h.tun()->options;
}

TEST(ClientSessionControl, LatePushReplyOnlyRefreshesTheSessionToken)
{
    SessionHarness h;
    h.creds.reset(new ClientCreds());
    h.creds->set_username("alice");
    h.creds->set_password("pw");
    h.creds->set_replace_password_with_session_id(true);
    ASSERT_TRUE(h.connect()) << h.log.text();
    // The tunnel and its options are noted before the late reply. The same pointer and text
    // afterwards show that the tunnel was neither rebuilt nor given the new route.
    const test::FakeTun* first_tun = h.tun();
    const std::string first_options = h.tun()->options;
    // The first push reply brought no token, so a session id that appears later must come from the
    // late one.
    EXPECT_FALSE(h.creds->session_id_defined());

    h.peer->send_control_message("PUSH_REPLY,auth-token NEWTOKEN,route 198.51.100.0 255.255.255.0");
    ASSERT_TRUE(h.run_until([&] { return h.creds->session_id_defined(); }));
    EXPECT_EQ(h.tun(), first_tun);
    EXPECT_EQ(h.tun()->options, first_options);
    EXPECT_EQ(h.events->count("CONNECTED"), 1u);
    EXPECT_EQ(h.log.text().find("NEWTOKEN"), std::string::npos);
}

TEST(ClientSessionControl, AuthTokenAndItsUserReachTheCredentialsButNeverTheLog)
{
    SessionHarness h;
    h.creds.reset(new ClientCreds());
    h.creds->set_username("alice");
    h.creds->set_password("pw");
    h.creds->set_replace_password_with_session_id(true);
    // The user name travels in base64 and is logged decoded, as "sessionuser". The token is stored
    // in the credentials, but the log shows a placeholder for it.
    h.base.peer_config.push_reply = BASE_PUSH + ",auth-token-user c2Vzc2lvbnVzZXI=,auth-token SECRET-TOKEN";
    ASSERT_TRUE(h.connect()) << h.log.text();
    EXPECT_TRUE(h.creds->session_id_defined());
    const std::string log = h.log.text();
    EXPECT_NE(log.find("Session user: sessionuser"), std::string::npos);
    EXPECT_NE(log.find("Session token: [redacted]"), std::string::npos);
    EXPECT_EQ(log.find("SECRET-TOKEN"), std::string::npos);
}

TEST(ClientSessionControl, EchoOptionsBecomeEventsWhenEchoIsOn)
{
    for (const bool on : {true, false})
    {
        SessionHarness h;
        h.config->echo = on;
        h.base.peer_config.push_reply = BASE_PUSH + ",echo first message,echo second";
        ASSERT_TRUE(h.connect()) << h.log.text();
        EXPECT_EQ(h.events->count("ECHO"), on ? 2u : 0u);
        if (on)
        {
            std::vector<std::string> texts;
            // The event is named ECHO but its id is ECHO_OPT, so the count goes by one and this
            // loop by the other.
            for (const auto& e : h.events->events)
                if (e->id() == ClientEvent::ECHO_OPT)
                    texts.push_back(e->render());
            // Only the first argument of the option is reported: "echo first message" gives
            // "first".
            EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
        }
    }
}

TEST(ClientSessionControl, PushedOptionsOverTheirBudgetEndTheAttempt)
{
    SessionHarness h;
    h.config->pushed_options_limit = OptionList::Limits("server-pushed options data too large", 2048, 64, 16, 0, 64);
    std::string big = "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0";
    for (int i = 0; i < 60; ++i)
        big += ",route 10.9." + std::to_string(i) + ".0 255.255.255.0";
    h.base.peer_config.push_reply = big;
    h.make();
    h.start();
    ASSERT_TRUE(h.run_until([&] { return h.halted(); })) << h.log.text();
    // Going over the limit is not recorded as a fatal error: the session halts with SUCCESS as its
    // code, and the cause is found in the log alone.
    EXPECT_EQ(h.session->fatal_error(), Error::SUCCESS);
    EXPECT_NE(h.log.text().find("Client exception in transport_recv: option_error: server-pushed options data too large"),
              std::string::npos)
        << h.log.text();
    EXPECT_FALSE(h.events->has("CONNECTED"));
}

TEST(ClientSessionControl, CompressionInForceIsReported)
{
    // push is appended to BASE_PUSH, and a null text means that no compression event may be sent.
    struct Case
    {
        ProtoContextOptions::CompressionMode mode;
        const char* push;
        const char* text;
    };
    // The text depends on the configured mode as well as on the pushed method. The stub method
    // brings no warning even where compression is allowed, and neither does a reply without a
    // compress option.
    for (const Case& c : {
             Case{ProtoContextOptions::COMPRESS_YES, ",compress lz4-v2",
                  "Compression enabled.  This may be a potential security issue."},
             Case{ProtoContextOptions::COMPRESS_ASYM, ",compress lz4-v2",
                  "Asymmetric compression enabled.  Server may send compressed data.  This may be a potential "
                  "security issue."},
             Case{ProtoContextOptions::COMPRESS_YES, ",compress stub-v2", nullptr},
             Case{ProtoContextOptions::COMPRESS_YES, "", nullptr},
         })
    {
        SessionHarness h;
        h.config->proto_context_options->compression_mode = c.mode;
        h.base.peer_config.push_reply = BASE_PUSH + c.push;
        ASSERT_TRUE(h.connect()) << c.push << "\n" << h.log.text();
        if (c.text)
            EXPECT_EQ(h.events->text_of("COMPRESSION_ENABLED"), c.text) << c.push;
        else
            EXPECT_FALSE(h.events->has("COMPRESSION_ENABLED")) << c.push;
    }
}

// ---- without an owner the session raises, after stopping

TEST(ClientSessionControl, WithoutAnOwnerEndingsAreRaisedAfterStopping)
{
    struct Case
    {
        const char* msg;
        const char* error;
    };
    // Raised inside the receive path, they leave the loop wrapped by its exception rule.
    for (const Case& c : {Case{"AUTH_FAILED,no", "client_exception: authentication_failed"},
                          Case{"HALT,x", "client_exception: client_halt_restart: HALT psid=0 reason='x'"},
                          Case{"RELAY", "client_exception: relay_event"}})
    {
        SessionHarness h;
        // Makes the session without an owner to notify, so an ending can only surface as an
        // exception. That also rules out the notify counters used in the other tests.
        h.make(false);
        h.start();
        ASSERT_TRUE(h.run_until([&] { return h.events->has("CONNECTED"); })) << h.log.text();
        h.peer->send_control_message(c.msg);
        // The harness keeps the text of the exception that left the loop in h.error, so the wait
        // is for that and not for a halt.
        h.run_until([&] { return !h.error.empty(); }, 400);
        EXPECT_EQ(h.error, c.error) << c.msg;
        EXPECT_TRUE(h.halted());
        // By the time the exception gets out, both tunnel and transport have been stopped, so the
        // caller has nothing left to shut down.
        EXPECT_TRUE(h.tun()->stopped);
        EXPECT_TRUE(h.transport()->stopped());
    }
}

} // namespace
} // namespace quor

namespace quor {
namespace {

TEST(ClientSessionControl, SixtyFourBitBlockCipherIsWarnedAboutAfterConnecting)
{
    // The setup is passed to the harness constructor, so cipher and digest must be chosen before
    // the harness exists.
    test::SessionSetup setup;
    setup.cipher = CryptoAlgs::DES_EDE3_CBC;
    setup.digest = CryptoAlgs::SHA1;
    test::SessionHarness h(setup);
    // The server's option string names the same cipher and digest as the setup above, so that both
    // sides describe the same connection.
    h.base.peer_config.options_string = "V4,dev-type tun,link-mtu 1549,tun-mtu 1500,proto UDPv4,cipher DES-EDE3-CBC,"
                                        "auth SHA1,keysize 192,key-method 2,tls-server";
    ASSERT_TRUE(h.connect()) << h.log.text();
    EXPECT_EQ(h.events->text_of("WARN"),
              "Proto: Using a 64-bit block cipher that is vulnerable to the SWEET32 attack. Please inform your admin "
              "to upgrade to a stronger algorithm. Support for 64-bit block cipher will be dropped in the future.");
    const std::vector<std::string> names = h.events->names();
    // Guards the index below: with fewer than two names, size() - 2 would wrap around, as it is
    // unsigned.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "CONNECTED");
    EXPECT_EQ(names.back(), "WARN");
}

} // namespace
} // namespace quor
