// A client session from start to CONNECTED, its data path both ways and the ways it ends,
// against the in-memory server peer through the fake transport and tunnel.
#include <gtest/gtest.h>

#include "core/client/client_proto.hpp"
#include "tests/support/client/session_harness.hpp"

namespace quor {
namespace {

using test::SessionHarness;

// Runs a whole client session inside a harness and judges it from both ends: the events,
// notifications, log and counters on the client side, and what the peer received on the other. A
// test shapes the session through the harness's scripts, config and push reply before connect(),
// or before make() and start() when the connection is meant to fail. Conditions that change during
// a session, such as a filling send queue, are set afterwards on the live transport. Work moves on
// through run_until, run_idle and advance, so a test turns the loop before it looks at results
// that travel through it. The shared journal records transport, tunnel and owner steps in one
// sequence, which lets the tests check order across objects.
const std::string BASE_PUSH = "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,route-gateway 10.8.0.1";

TEST(ClientSession, ConnectsAndReportsEventsInOrder)
{
    SessionHarness h;
    ASSERT_TRUE(h.connect()) << h.log.text();
    // Compares the entire list, so a repeated or additional event fails the test just as a missing
    // one does.
    EXPECT_EQ(h.events->names(), (std::vector<std::string>{"RESOLVE", "WAIT", "CONNECTING", "GET_CONFIG", "ASSIGN_IP",
                                                            "CONNECTED"}));
    EXPECT_EQ(h.notify.connected, 1);
    EXPECT_EQ(h.notify.terminated, 0);
    EXPECT_TRUE(h.session->reached_connected_state());
    EXPECT_TRUE(h.session->first_packet_received());
    EXPECT_FALSE(h.session->is_halted());
    EXPECT_EQ(h.session->fatal_error(), Error::SUCCESS);
    // The owner hears of the connection before the application does.
    EXPECT_LT(h.journal.index_of("notify:connected"), h.journal.index_of("event:CONNECTED"));
    const std::string log = h.log.text();
    EXPECT_NE(log.find("Connecting to [vpn.example.test]:1194 (127.0.0.1) via UDPv4"), std::string::npos);
    EXPECT_NE(log.find("Session is ACTIVE"), std::string::npos);
    EXPECT_NE(log.find("Sending PUSH_REQUEST to server..."), std::string::npos);
    EXPECT_NE(log.find("OPTIONS:\n"), std::string::npos);
    EXPECT_NE(log.find("Connected via faketun0"), std::string::npos);
}

// With both scripts on, WAIT_PROXY falls between RESOLVE and WAIT, and ADD_ROUTES between
// ASSIGN_IP and CONNECTED. The plain connection tested above reports neither.
TEST(ClientSession, ProxyAndRouteProgressAreReportedInTheirPlaces)
{
    SessionHarness h;
    h.transport_factory->script.wait_proxy = true;
    h.tun_factory->script.report_route_config = true;
    ASSERT_TRUE(h.connect()) << h.log.text();
    EXPECT_EQ(h.events->names(), (std::vector<std::string>{"RESOLVE", "WAIT_PROXY", "WAIT", "CONNECTING", "GET_CONFIG",
                                                            "ASSIGN_IP", "ADD_ROUTES", "CONNECTED"}));
}

TEST(ClientSession, ConnectedEventCarriesTheElevenConnectionTexts)
{
    SessionHarness h;
    h.creds.reset(new ClientCreds());
    h.creds->set_username("alice");
    h.creds->set_password("pw");
    // The texts come from different sources: the IPv4 address and gateway from the base push
    // reply, client_ip from this added option, and the IPv6 pair from the tunnel script below.
    h.base.peer_config.push_reply = BASE_PUSH + ",client-ip 192.0.2.10";
    h.tun_factory->script.ip6 = "fd00::2";
    h.tun_factory->script.gw6 = "fd00::1";
    ASSERT_TRUE(h.connect()) << h.log.text();

    ClientEvent::Base::Ptr ev;
    // The pointer stays null when there is no CONNECTED event, so it is asserted before use. The
    // id test is also what makes the unchecked static_cast below valid.
    for (const auto& e : h.events->events)
        if (e->id() == ClientEvent::CONNECTED)
            ev = e;
    ASSERT_TRUE(ev);
    const auto& c = static_cast<const ClientEvent::Connected&>(*ev);
    EXPECT_EQ(c.user, "alice");
    EXPECT_EQ(c.server_host, "vpn.example.test");
    EXPECT_EQ(c.server_port, "1194");
    EXPECT_EQ(c.server_proto, "UDPv4");
    EXPECT_EQ(c.server_ip, "127.0.0.1");
    EXPECT_EQ(c.vpn_ip4, "10.8.0.2");
    EXPECT_EQ(c.vpn_ip6, "fd00::2");
    EXPECT_EQ(c.vpn_gw4, "10.8.0.1");
    EXPECT_EQ(c.vpn_gw6, "fd00::1");
    EXPECT_EQ(c.tun_name, "faketun0");
    EXPECT_EQ(c.client_ip, "192.0.2.10");
}

TEST(ClientSession, UnreadableClientIpLeavesTheFieldEmptyAndIsLogged)
{
    SessionHarness h;
    // A malformed value costs only this one field: the session must still connect, with the parse
    // failure left in the log.
    h.base.peer_config.push_reply = BASE_PUSH + ",client-ip not-an-address";
    ASSERT_TRUE(h.connect()) << h.log.text();
    ClientEvent::Base::Ptr ev;
    for (const auto& e : h.events->events)
        if (e->id() == ClientEvent::CONNECTED)
            ev = e;
    ASSERT_TRUE(ev);
    EXPECT_EQ(static_cast<const ClientEvent::Connected&>(*ev).client_ip, "");
    EXPECT_NE(h.log.text().find("exception parsing client-ip: "), std::string::npos);
}

TEST(ClientSession, CredentialsGoIntoTheKeyExchangeUnlessThereAreNone)
{
    {
        SessionHarness h;
        h.creds.reset(new ClientCreds());
        h.creds->set_username("alice");
        h.creds->set_password("secret-pw");
        ASSERT_TRUE(h.connect());
        ASSERT_TRUE(h.peer->client_auth());
        EXPECT_EQ(h.peer->client_auth()->username, "alice");
        EXPECT_EQ(h.peer->client_auth()->password, "secret-pw");
        EXPECT_NE(h.log.text().find("Creds: "), std::string::npos);
        // The log does describe the credentials, as the line before checks, but the password
        // itself must not appear in it.
        EXPECT_EQ(h.log.text().find("secret-pw"), std::string::npos);
    }
    {
        SessionHarness h;
        ASSERT_TRUE(h.connect());
        // Without credentials the key exchange still carries a username and password, both empty,
        // so the record exists and only its contents differ.
        ASSERT_TRUE(h.peer->client_auth());
        EXPECT_EQ(h.peer->client_auth()->username, "");
        EXPECT_EQ(h.peer->client_auth()->password, "");
        EXPECT_NE(h.log.text().find("Creds: None"), std::string::npos);
    }
}

TEST(ClientSession, PacketsCrossBetweenTunnelAndServerBothWays)
{
    SessionHarness h;
    ASSERT_TRUE(h.connect()) << h.log.text();
    // The two packets differ in IP version, length and last argument, so comparing them by
    // position also catches swapped or mixed-up contents.
    const auto out4 = SessionHarness::ip_packet(4, 100, 0x11);
    const auto out6 = SessionHarness::ip_packet(6, 120, 0x22);
    h.tun()->inject(out4);
    h.tun()->inject(out6);
    h.run_idle(5);
    const auto received = h.peer->take_received_data();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], out4);
    EXPECT_EQ(received[1], out6);

    const auto in4 = SessionHarness::ip_packet(4, 200, 0x33);
    ASSERT_TRUE(h.peer->send_data(in4.data(), in4.size()));
    ASSERT_TRUE(h.run_until([&] { return !h.tun()->written.empty(); }));
    EXPECT_EQ(h.tun()->written[0], in4);
    EXPECT_EQ(h.base.client_stats->total(), 0u);
    // Data v1 packets: the transport aligns behind the one-byte header.
    EXPECT_EQ(h.transport()->align_adjust_values, std::vector<std::size_t>{1});
}

TEST(ClientSession, PushedPeerIdSwitchesToDataV2WithoutAlignShift)
{
    SessionHarness h;
    h.base.peer_config.push_reply = BASE_PUSH + ",peer-id 7";
    ASSERT_TRUE(h.connect()) << h.log.text();
    // A one-element list means the adjustment was set once, straight to 0, and not first to 1 and
    // then corrected. A data v2 header is four bytes, the opcode byte plus three of peer id, so
    // the payload behind it needs no shift.
    EXPECT_EQ(h.transport()->align_adjust_values, std::vector<std::size_t>{0});
    const auto out = SessionHarness::ip_packet(4, 64);
    h.tun()->inject(out);
    h.run_idle(5);
    const auto received = h.peer->take_received_data();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], out);
}

TEST(ClientSession, ScrambledSessionConnectsAndCarriesData)
{
    for (const std::int32_t method : {SCRAMBLE_XORMASK, SCRAMBLE_XORPTRPOS, SCRAMBLE_REVERSE, SCRAMBLE_OBFUSCATE})
    {
        // The scramble settings go in through the harness constructor, so each method needs a new
        // harness. The handshake has to pass with them too, since connect() comes before any data.
        test::SessionSetup setup;
        setup.scramble.method = method;
        setup.scramble.key = "k3y!";
        // The length is given apart from the key and matches its four characters; change the two
        // together.
        setup.scramble.key_length = 4;
        SessionHarness h(setup);
        ASSERT_TRUE(h.connect()) << "method " << method << "\n" << h.log.text();
        const auto out = SessionHarness::ip_packet(4, 80);
        h.tun()->inject(out);
        const auto in = SessionHarness::ip_packet(4, 90, 0x44);
        ASSERT_TRUE(h.peer->send_data(in.data(), in.size()));
        // The outbound packet was injected before this wait, so the loop turns made here also
        // serve its delivery to the peer, checked below.
        ASSERT_TRUE(h.run_until([&] { return !h.tun()->written.empty(); }));
        EXPECT_EQ(h.tun()->written[0], in);
        const auto received = h.peer->take_received_data();
        ASSERT_EQ(received.size(), 1u) << "method " << method;
        EXPECT_EQ(received[0], out);
    }
}

TEST(ClientSession, PacketAtTheEffectiveMssIsSentAndOneByteMoreGetsPacketTooBig)
{
    SessionHarness h;
    ASSERT_TRUE(h.connect()) << h.log.text();
    // Written directly after connecting, so the limit is exactly 300 and not a figure derived from
    // mssfix and the overheads.
    h.session->conf().effective_mssfix = 300;

    h.tun()->inject(SessionHarness::ip_packet(4, 300));
    h.run_idle(5);
    // Taking the packets also empties the peer's list, so the check after the 301-byte packet sees
    // only what that packet caused.
    EXPECT_EQ(h.peer->take_received_data().size(), 1u);
    EXPECT_TRUE(h.tun()->written.empty());

    h.tun()->inject(SessionHarness::ip_packet(4, 301));
    h.run_idle(5);
    EXPECT_TRUE(h.peer->take_received_data().empty());
    // The oversized packet is answered into the tunnel, back towards its local sender, and nothing
    // goes to the server.
    ASSERT_EQ(h.tun()->written.size(), 1u);
    const auto& icmp = h.tun()->written[0];
    // 20 bytes of IPv4 header and 8 of ICMP header make 28; shorter data would put the fixed
    // indexes below out of range.
    ASSERT_GE(icmp.size(), 28u);
    EXPECT_EQ(icmp[9], 1);  // ICMP
    EXPECT_EQ(icmp[20], 3); // destination unreachable
    EXPECT_EQ(icmp[21], 4); // fragmentation needed
    // Bytes 26 and 27 hold the next-hop MTU, high byte first: 300 is 1 * 256 + 44, so they read 1
    // and 44.
    EXPECT_EQ((icmp[26] << 8) | icmp[27], 300);
}

// The engine derives the MSS it clamps to from "mssfix" minus its own and the
// transport's overhead; a result that cannot even hold the IP and TCP headers must not
// reach the clamp or the packet-too-big test, or every packet would bounce.
TEST(ClientSession, EffectiveMssBelowTheHeadersTurnsClampingOffAndSaysWhy)
{
    struct Case
    {
        std::uint32_t mssfix;
        bool mtu;
        bool off;
    };
    // The two cases with 100 differ only in the mtu flag: with it set the result falls too low and
    // clamping goes off, without it clamping stays on.
    for (const Case& c : {Case{60, true, true}, Case{100, true, true}, Case{100, false, false},
                          Case{1400, true, false}})
    {
        SessionHarness h;
        // Set before connect() because the effective value is worked out while the session is
        // being set up; it is read back from conf() afterwards.
        h.config->proto_context_config->mss_parms.mssfix = c.mssfix;
        h.config->proto_context_config->mss_parms.mtu = c.mtu;
        ASSERT_TRUE(h.connect()) << h.log.text();
        const std::uint32_t eff = h.session->conf().effective_mssfix;
        if (c.off)
        {
            EXPECT_EQ(eff, 0u) << c.mssfix;
            EXPECT_NE(h.log.text().find("MSS clamping disabled"), std::string::npos);
            // At 200 bytes the packet is larger than both mssfix values that turn clamping off, 60
            // and 100. It must still pass, which shows that an effective value of 0 means no
            // limit, not a limit of zero.
            h.tun()->inject(SessionHarness::ip_packet(4, 200));
            h.run_idle(5);
            EXPECT_EQ(h.peer->take_received_data().size(), 1u);
            EXPECT_TRUE(h.tun()->written.empty());
        }
        else
        {
            // 60 bytes is room for a 40-byte IPv6 header and a 20-byte TCP header.
            EXPECT_GE(eff, 60u) << c.mssfix;
            EXPECT_EQ(h.log.text().find("MSS clamping disabled"), std::string::npos);
        }
    }
}

// The limit is inclusive: with a limit of 4, a queue of 4 still takes a packet and a queue of 5
// drops it. A drop adds one to TCP_OVERFLOW and leaves the session running.
TEST(ClientSession, StreamTransportQueueAtTheLimitStillSendsOneMoreDrops)
{
    SessionHarness h;
    h.config->tcp_queue_limit = 4;
    h.transport_factory->script.has_send_queue = true;
    ASSERT_TRUE(h.connect()) << h.log.text();

    // Changed on the running transport, after connecting, so that the scripted queue length plays
    // no part in the handshake.
    h.transport()->script().send_queue_size = 4;
    h.tun()->inject(SessionHarness::ip_packet(4, 60));
    h.run_idle(5);
    EXPECT_EQ(h.peer->take_received_data().size(), 1u);
    EXPECT_EQ(h.base.client_stats->count(Error::TCP_OVERFLOW), 0u);

    h.transport()->script().send_queue_size = 5;
    h.tun()->inject(SessionHarness::ip_packet(4, 60));
    h.run_idle(5);
    EXPECT_TRUE(h.peer->take_received_data().empty());
    EXPECT_EQ(h.base.client_stats->count(Error::TCP_OVERFLOW), 1u);
    EXPECT_FALSE(h.halted());
}

TEST(ClientSession, DatagramTransportIgnoresTheQueueLimit)
{
    SessionHarness h;
    // A limit of 0 against a queue of 100 would drop this packet if the limit applied.
    // has_send_queue is left unset here, and that is what exempts the transport.
    h.config->tcp_queue_limit = 0;
    h.transport_factory->script.send_queue_size = 100;
    ASSERT_TRUE(h.connect()) << h.log.text();
    h.tun()->inject(SessionHarness::ip_packet(4, 60));
    h.run_idle(5);
    EXPECT_EQ(h.peer->take_received_data().size(), 1u);
}

TEST(ClientSession, PacketForAnUndefinedKeyIsCountedAndDropped)
{
    SessionHarness h;
    ASSERT_TRUE(h.connect()) << h.log.text();
    BufferAllocated bogus(64, 0);
    // The first byte combines the opcode with key id 5, for which this session has no key; the
    // eight bytes after it are filler.
    const unsigned char body[] = {ProtoContext::op_compose(ProtoContext::OP_DATA_V1, 5), 1, 2, 3, 4, 5, 6, 7, 8};
    bogus.write(body, sizeof(body));
    // Handed straight to the client's transport, bypassing the peer, so the counter can be checked
    // at once without turning the loop.
    h.transport()->deliver(bogus);
    EXPECT_EQ(h.base.client_stats->count(Error::KEY_STATE_ERROR), 1u);
    EXPECT_FALSE(h.halted());
    EXPECT_TRUE(h.tun()->written.empty());
}

TEST(ClientSession, KeepaliveSlotsReportAndHandBackTheSettings)
{
    SessionHarness h;
    // The session is built but not started; the keepalive calls work on its configuration alone.
    // They are made through the parent interface that a transport would use.
    h.make();
    TransportClientParent& parent = *h.session;
    EXPECT_TRUE(parent.transport_is_vpn_protocol());
    EXPECT_TRUE(parent.is_keepalive_enabled());
    // Preset to 99 so that an output left untouched cannot pass for a returned value, not even for
    // the zeros of the second call.
    unsigned int ping = 99, timeout = 99;
    parent.disable_keepalive(ping, timeout);
    EXPECT_EQ(ping, 8u);
    EXPECT_EQ(timeout, 40u);
    EXPECT_FALSE(parent.is_keepalive_enabled());
    EXPECT_TRUE(h.session->conf().keepalive_ping.is_infinite());
    // A second call finds keepalive already off and returns zeros, overwriting the 8 and 40. A
    // caller that needs the original settings must keep them from the first call.
    parent.disable_keepalive(ping, timeout);
    EXPECT_EQ(ping, 0u);
    EXPECT_EQ(timeout, 0u);
}

TEST(ClientSession, PostedControlMessageReachesTheServer)
{
    SessionHarness h;
    ASSERT_TRUE(h.connect()) << h.log.text();
    h.session->post_cc_msg("HELLO_SERVER,1");
    ASSERT_TRUE(h.run_until([&] { return h.count_control("HELLO_SERVER,1") == 1; }));
}

// ---- endings reported by the transport and the tunnel

struct EndingCase
{
    const char* name;
    Error::Type code;
    bool proxy;
    // The code expected on the session afterwards, as opposed to the one the transport reports
    // above.
    Error::Type fatal;
    const char* log_line;
};

TEST(ClientSession, TransportAndProxyFailuresEndTheAttemptWithTheirCode)
{
    for (const EndingCase& c :
         {EndingCase{"transport", Error::TRANSPORT_ERROR, false, Error::TRANSPORT_ERROR, "Transport Error: link down"},
          EndingCase{"uncoded", Error::SUCCESS, false, Error::SUCCESS, "Transport Error: link down"},
          EndingCase{"proxy", Error::PROXY_ERROR, true, Error::PROXY_ERROR, "Proxy Error: link down"}})
    {
        SessionHarness h;
        h.transport_factory->script.fail_start = std::make_pair(c.code, std::string("link down"));
        h.transport_factory->script.fail_through_proxy = c.proxy;
        // Uses make() and start() because connect() is for sessions that reach CONNECTED, and
        // these end first.
        h.make();
        h.start();
        ASSERT_TRUE(h.run_until([&] { return h.halted(); })) << c.name;
        EXPECT_EQ(h.session->fatal_error(), c.fatal) << c.name;
        // A failure reported with SUCCESS as its code leaves no fatal reason on the session; its
        // text is found only in the log.
        EXPECT_EQ(h.session->fatal_reason(), c.fatal == Error::SUCCESS ? "" : "link down") << c.name;
        EXPECT_EQ(h.notify.terminated, 1) << c.name;
        EXPECT_NE(h.log.text().find(c.log_line), std::string::npos) << c.name;
        EXPECT_FALSE(h.session->first_packet_received());
    }
}

TEST(ClientSession, TunnelSetupFailureEndsTheAttemptOnceWithItsCode)
{
    SessionHarness h;
    h.tun_factory->script.fail = std::make_pair(Error::TUN_SETUP_FAILED, std::string("no interface"));
    h.make();
    h.start();
    ASSERT_TRUE(h.run_until([&] { return h.halted(); })) << h.log.text();
    EXPECT_EQ(h.session->fatal_error(), Error::TUN_SETUP_FAILED);
    EXPECT_EQ(h.session->fatal_reason(), "no interface");
    EXPECT_EQ(h.notify.terminated, 1);
    EXPECT_FALSE(h.session->reached_connected_state());
    EXPECT_FALSE(h.events->has("CONNECTED"));
    const std::string log = h.log.text();
    EXPECT_NE(log.find("TUN Error: no interface"), std::string::npos);
    // The failed setup also surfaces as an exception in the receive path. Together with the single
    // notification checked above, this shows that the second error does not end the session twice.
    EXPECT_NE(log.find("Client exception in transport_recv: tun_exception: not connected"), std::string::npos);
    // An ordinary setup failure sends the server no exit notice, unlike TUN_HALT in the next test.
    EXPECT_EQ(h.peer->exit_notifications(), 0u);
}

TEST(ClientSession, TunnelHaltTellsTheServerBeforeEnding)
{
    SessionHarness h;
    h.tun_factory->script.fail = std::make_pair(Error::TUN_HALT, std::string("halted by system"));
    h.make();
    h.start();
    ASSERT_TRUE(h.run_until([&] { return h.halted(); })) << h.log.text();
    EXPECT_EQ(h.session->fatal_error(), Error::TUN_HALT);
    // The session is already halted here; these extra turns let the exit notice reach the peer.
    h.run_idle(5);
    EXPECT_EQ(h.peer->exit_notifications(), 1u);
}

// A session that ends itself must have silenced its transport by the time its owner
// hears of it (the owner may start the next attempt); the tunnel goes after, so that the
// platform hears of the end before the tunnel closes, and the owner can still mark the
// close as a disconnect.
TEST(ClientSession, SelfEndingStopsTheTransportTellsTheOwnerThenStopsTheTunnel)
{
    for (const char* msg : {"HALT,maintenance", "AUTH_FAILED,bye"})
    {
        SCOPED_TRACE(msg);
        SessionHarness h;
        ASSERT_TRUE(h.connect()) << h.log.text();
        // Both flags start false, so the test also fails if the callback never runs. They are
        // sampled inside it because afterwards both the transport and the tunnel are stopped.
        bool transport_stopped_when_told = false;
        bool tun_running_when_told = false;
        h.notify.on_terminate = [&] {
            transport_stopped_when_told = h.transport()->stopped();
            tun_running_when_told = !h.tun()->stopped;
            h.session->tun_set_disconnect();
        };
        h.peer->send_control_message(msg);
        ASSERT_TRUE(h.run_until([&] { return h.halted(); }));
        EXPECT_TRUE(transport_stopped_when_told);
        EXPECT_TRUE(tun_running_when_told);
        EXPECT_TRUE(h.tun()->disconnect);
        const int transport_stop = h.journal.index_of("transport:stop");
        const int told = h.journal.index_of("notify:terminate");
        const int tun_stop = h.journal.index_of("tun:stop");
        // Checked first because a negative index, standing for no entry, would satisfy the
        // comparison below without any stop having happened.
        ASSERT_GE(transport_stop, 0);
        EXPECT_LT(transport_stop, told);
        EXPECT_LT(told, tun_stop);
    }
}

TEST(ClientSession, OwnerMayLetGoOfTheSessionWhileBeingTold)
{
    SessionHarness h;
    ASSERT_TRUE(h.connect()) << h.log.text();
    // Holds its own reference so the transport can still be examined after the session is gone.
    test::FakeTransport::Ptr transport(h.transport());
    // Drops the harness's reference while the session is still in the middle of ending itself. The
    // session has to stay alive until that work is done, and the transport must still end up
    // stopped.
    h.notify.on_terminate = [&] { h.session.reset(); };
    h.peer->send_control_message("AUTH_FAILED,bye");
    // Waits on the pointer itself, since there is no session left to ask whether it has halted.
    ASSERT_TRUE(h.run_until([&] { return !h.session; }));
    h.run_idle(5);
    EXPECT_EQ(h.notify.terminated, 1);
    EXPECT_TRUE(transport->stopped());
}

TEST(ClientSession, OwnerStopIsQuietAndFinal)
{
    SessionHarness h;
    ASSERT_TRUE(h.connect()) << h.log.text();
    h.session->tun_set_disconnect();
    EXPECT_TRUE(h.tun()->disconnect);
    h.session->stop(false);
    h.session->stop(true); // already halted: nothing more
    EXPECT_TRUE(h.halted());
    // The owner asked for this stop, so it is not told about it; notifications are for sessions
    // that end by themselves.
    EXPECT_EQ(h.notify.terminated, 0);
    EXPECT_TRUE(h.tun()->stopped);
    EXPECT_TRUE(h.transport()->stopped());
    EXPECT_EQ(h.session->fatal_error(), Error::SUCCESS);
    // Nothing moves any more.
    h.session->post_cc_msg("AFTER_STOP");
    h.tun()->inject(SessionHarness::ip_packet(4, 60));
    h.run_idle(5);
    EXPECT_EQ(h.count_control("AFTER_STOP"), 0u);
    EXPECT_TRUE(h.peer->take_received_data().empty());
}

// A failing step of the stop (here the transport's, which goes first) must not leave the
// tunnel up for an ended session; the failure still reaches the caller of stop().
TEST(ClientSession, StopTearsTheTunnelDownEvenWhenTheTransportStopThrows)
{
    SessionHarness h;
    ASSERT_TRUE(h.connect()) << h.log.text();
    // Set on the live transport once connected, so only the stop under test fails.
    h.transport()->script().throw_on_stop = true;
    EXPECT_THROW(h.session->stop(false), Exception);
    EXPECT_TRUE(h.halted());
    EXPECT_TRUE(h.transport()->stopped());
    EXPECT_TRUE(h.tun()->stopped);
    EXPECT_LT(h.journal.index_of("transport:stop"), h.journal.index_of("tun:stop"));
}

// The last reference of a running session may go anywhere, also where an exception
// would end the process; the destructor's stop keeps its failures in.
TEST(ClientSession, DestroyingARunningSessionSurvivesATeardownThatThrows)
{
    SessionHarness h;
    // Set on the factory's script because the transport does not exist until start() creates it.
    h.transport_factory->script.throw_on_stop = true;
    h.make();
    h.start();
    ASSERT_TRUE(h.error.empty()) << h.error;
    test::FakeTransport::Ptr transport(h.transport());
    ASSERT_TRUE(transport);
    ASSERT_FALSE(h.halted());
    h.session.reset(); // the only reference: the destructor stops the session
    EXPECT_TRUE(transport->stopped());
    EXPECT_NE(h.log.text().find("Session: stop on destruction: transport stop failed"), std::string::npos)
        << h.log.text();
}

TEST(ClientSession, StartAfterStopDoesNothing)
{
    SessionHarness h;
    h.make();
    h.session->stop(false);
    h.start();
    h.run_idle(5);
    // The stop is final even before the first start: no transport is requested from the factory
    // and no event, not even RESOLVE, is reported.
    EXPECT_EQ(h.transport_factory->made, 0);
    EXPECT_TRUE(h.events->events.empty());
}

TEST(ClientSession, KeepaliveTimeoutInvalidatesTheSessionWithoutAFatalCode)
{
    SessionHarness h;
    ASSERT_TRUE(h.connect()) << h.log.text();
    h.peer->go_silent();
    // 50 seconds is past the 40-second keepalive timeout that the harness configures, so a silent
    // peer is bound to be noticed.
    h.advance(Time::Duration::seconds(50));
    ASSERT_TRUE(h.halted());
    EXPECT_EQ(h.notify.terminated, 1);
    // The owner is told of the end, but the session carries no fatal code; the cause is read from
    // the log line below.
    EXPECT_EQ(h.session->fatal_error(), Error::SUCCESS);
    EXPECT_NE(h.log.text().find("Session invalidated: KEEPALIVE_TIMEOUT"), std::string::npos) << h.log.text();
}

} // namespace
} // namespace quor
