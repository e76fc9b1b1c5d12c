// The client session's life (start, stop, relay hand-over), its packet paths between
// transport, engine and tunnel, and the ways it ends. The control messages are handled
// in client_proto_control.cpp, the timers in client_proto_timers.cpp.
#include "core/client/client_proto.hpp"

#include <utility>

#include "core/foundation/ip_addr.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/teardown.hpp"
#include "core/protocol/ptb.hpp"
#include "core/protocol/scramble.hpp"
#include "core/transport/transport_relay.hpp"

namespace quor::ClientProto {

ProtoContext::Config::Ptr Session::engine_config(const Config& config, Time* fallback_clock)
{
    if (!config.proto_context_config)
        throw client_exception("no protocol settings");
    if (config.proto_context_config->clock)
        return config.proto_context_config;
    // Settings without a clock (a caller that made them by hand): work on a copy that
    // reads ours, so that the caller's record never points into this session.
    ProtoContext::Config::Ptr copy(new ProtoContext::Config(*config.proto_context_config));
    copy->clock = fallback_clock;
    return copy;
}

Session::Session(asio::io_context& io_context, const Config& config, NotifyCallback* notify_callback)
    : ProtoContext(engine_config(config, &own_clock_), config.cli_stats), io_context_(io_context),
      transport_factory_(config.transport_factory), tun_factory_(config.tun_factory),
      tcp_queue_limit_(config.tcp_queue_limit), notify_callback_(notify_callback), housekeeping_timer_(io_context),
      push_request_timer_(io_context), inactive_timer_(io_context), info_hold_timer_(io_context),
      received_options_(config.push_base), creds_(config.creds), proto_context_options_(config.proto_context_options),
      cli_stats_(config.cli_stats), cli_events_(config.cli_events), echo_(config.echo), info_(config.info),
      autologin_sessions_(config.autologin_sessions), pushed_options_limit_(config.pushed_options_limit),
      pushed_options_filter_(config.pushed_options_filter),
      info_hold_(new std::vector<ClientEvent::Base::Ptr>())
{
    if (!proto_context_options_)
        proto_context_options_.reset(new ProtoContextOptions());
    refresh_time();
    reset();
}

Session::~Session()
{
    // The tunnel's teardown reaches the application's builder, which may throw; nothing
    // may leave a destructor.
    run_without_throwing("Session: stop on destruction", [this] { stop(false); });
}

void Session::start()
{
    if (halt_)
        return;
    refresh_time();
    housekeeping_schedule_.window_before = HOUSEKEEPING_WINDOW_BEFORE;
    housekeeping_schedule_.window_after = HOUSEKEEPING_WINDOW_AFTER;
    if (!transport_factory_)
        throw client_exception("no transport factory");
    transport_ = transport_factory_->new_transport_client_obj(io_context_, this);
    transport_has_send_queue_ = transport_->transport_has_send_queue();
    if (transport_factory_->is_relay())
        transport_connecting();
    else
        transport_->transport_start();
}

void Session::stop(bool call_terminate_callback)
{
    if (halt_)
        return;
    halt_ = true;
    housekeeping_timer_.cancel();
    push_request_timer_.cancel();
    inactive_timer_.cancel();
    info_hold_timer_.cancel();
    housekeeping_schedule_.scheduled = Time();
    ++housekeeping_generation_;
    // The engine ends with the session: the rest of what arrived together with the message
    // that ended it (the same TLS record, the other records of the same packet) must not
    // reach a halted session and build it a tunnel.
    // The transport goes next: nothing more of this attempt may come in or go out, and
    // the owner, once told, may start the next attempt. A relay is the exception: the
    // owner takes the live transport over while it is told (transport_factory_relay), and
    // what is left here afterwards is the stand-in. The tunnel goes after the owner has
    // been told: the platform hears of the end first, and an owner that stops for good
    // marks the tunnel's close as a disconnect on the way. Each step runs even when an
    // earlier one throws, so that no transport is left receiving for a session that has
    // ended.
    const bool tell = call_terminate_callback && notify_callback_;
    release_held_sends();
    release_held_tun_writes();
    const bool hand_over = tell && fatal_ == Error::RELAY;
    TeardownSteps steps;
    steps.run([this] { disconnect(fatal_); });
    if (!hand_over)
        if (TransportClient::Ptr transport = transport_)
            steps.run([&transport] { transport->stop(); });
    if (tell)
        steps.run([this] { notify_callback_->client_proto_terminate(); });
    if (TunClient::Ptr tun = tun_)
        steps.run([&tun] { tun->stop(); });
    if (hand_over)
        if (TransportClient::Ptr transport = transport_)
            steps.run([&transport] { transport->stop(); });
    steps.finish();
}

void Session::post_cc_msg(const std::string& msg)
{
    if (halt_)
        return;
    // The owner may let go of this session while it is told of the end.
    const Ptr self(this);
    try
    {
        refresh_time();
        send_control_message_and_flush(msg);
    }
    catch (const std::exception& e)
    {
        process_exception(e, "post_cc_msg");
    }
}

TransportClientFactory::Ptr Session::transport_factory_relay()
{
    TransportClient::Ptr live = transport_;
    if (!live)
        throw client_exception("no transport to relay");
    transport_.reset(new TransportRelayFactory::TransportClientNull(*live));
    return TransportClientFactory::Ptr(new TransportRelayFactory(io_context_, live, this));
}

void Session::set_transport_factory(const TransportClientFactory::Ptr& factory)
{
    transport_factory_ = factory;
}

void Session::tun_set_disconnect()
{
    if (tun_)
        tun_->set_disconnect();
}

void Session::report(ClientEvent::Base::Ptr ev)
{
    if (cli_events_)
        cli_events_->add_event(std::move(ev));
}

void Session::send_control_message_and_flush(const std::string& msg)
{
    write_control_string(msg);
    flush(true);
    set_housekeeping_timer();
}

// ---- engine

void Session::control_net_send(const Buffer& net_buf)
{
    if (transport_ && transport_->transport_send_const(net_buf))
        keepalive_xmit = *now + conf().keepalive_ping;
}

void Session::client_auth(Buffer& buf)
{
    if (creds_ && !conf().relay)
    {
        QUOR_LOG("Creds: " << creds_->auth_info());
        write_auth_string(creds_->get_username(), buf);
        // A copy made at every key negotiation: it must not outlive its use.
        std::string password = creds_->get_password();
        const WipeOnExit wipe_password(password);
        write_auth_string(password, buf);
    }
    else
    {
        QUOR_LOG("Creds: None");
        write_string_length(0, buf);
        write_string_length(0, buf);
    }
}

void Session::active()
{
    QUOR_LOG("Session is ACTIVE");
    check_tls_warnings();
    schedule_push_request_callback(Time::Duration());
}

void Session::check_tls_warnings()
{
    const unsigned int warnings = get_tls_warnings();
    if (warnings & 1u)
        report(new ClientEvent::Warn("TLS: received certificate signed with MD5. Please inform your admin to upgrade "
                                     "to a stronger algorithm. Support for MD5 will be dropped at end of Apr 2018"));
    if (warnings & 2u)
        report(new ClientEvent::Warn("TLS: received certificate signed with SHA1. Please inform your admin to "
                                     "upgrade to a stronger algorithm. Support for SHA1 signatures will be dropped "
                                     "in the future"));
}

// ---- transport parent

void Session::transport_recv(BufferAllocated& buf)
{
    if (halt_)
        return;
    // The owner may let go of this session while it is told of the end.
    const Ptr self(this);
    try
    {
        refresh_time();
        if (cli_stats_)
            cli_stats_->update_last_packet_received(*now);
        if (!first_packet_received_)
        {
            report(new ClientEvent::Connecting());
            first_packet_received_ = true;
        }
        // The server scrambles control and data packets alike: undo it before the
        // opcode means anything.
        scrambleBuffer(buf, conf().scramble, true);

        const PacketType pt(buf, *this);
        if (pt.is_control())
        {
            control_net_recv(pt, std::move(buf));
            flush(true);
        }
        else if (pt.is_data())
        {
            data_decrypt(pt, buf);
            if (!buf.empty() && tun_)
                tun_->tun_send(buf);
            flush(false);
        }
        else if (cli_stats_)
            cli_stats_->error(Error::KEY_STATE_ERROR);
        set_housekeeping_timer();
    }
    catch (const ExceptionCode& e)
    {
        if (e.fatal())
            transport_error(e.code(), e.what());
        else if (!e.code_defined())
            process_exception(e, "transport_recv_excode");
        else if (cli_stats_)
            cli_stats_->error(e.code());
    }
    catch (const std::exception& e)
    {
        process_exception(e, "transport_recv");
    }
}

void Session::transport_recv_burst_begin()
{
    if (halt_ || !tun_)
        return;
    tun_writes_held_ = true;
    tun_->tun_hold_writes();
}

void Session::transport_recv_burst_end()
{
    release_held_tun_writes();
}

void Session::release_held_tun_writes()
{
    if (!tun_writes_held_)
        return;
    tun_writes_held_ = false;
    if (TunClient::Ptr tun = tun_)
        tun->tun_release_writes();
}

bool Session::is_keepalive_enabled() const
{
    const ProtoContext::Config& c = conf();
    return c.keepalive_ping.defined() && !c.keepalive_ping.is_infinite() && c.keepalive_timeout.defined()
           && !c.keepalive_timeout.is_infinite();
}

void Session::disable_keepalive(unsigned int& keepalive_ping, unsigned int& keepalive_timeout)
{
    ProtoContext::Config& c = conf();
    keepalive_ping = c.keepalive_ping.is_infinite() ? 0 : static_cast<unsigned int>(c.keepalive_ping.to_seconds());
    keepalive_timeout =
        c.keepalive_timeout.is_infinite() ? 0 : static_cast<unsigned int>(c.keepalive_timeout.to_seconds());
    c.keepalive_ping = Time::Duration::infinite();
    c.keepalive_timeout = Time::Duration::infinite();
    keepalive_parms_modified();
}

void Session::transport_pre_resolve()
{
    report(new ClientEvent::Resolve());
}

void Session::transport_wait_proxy()
{
    report(new ClientEvent::WaitProxy());
}

void Session::transport_wait()
{
    report(new ClientEvent::Wait());
}

void Session::transport_connecting()
{
    if (halt_)
        return;
    // The owner may let go of this session while it is told of the end.
    const Ptr self(this);
    try
    {
        std::string host, port, proto, ip_addr;
        transport_->server_endpoint_info(host, port, proto, ip_addr);
        QUOR_LOG("Connecting to [" << host << "]:" << port << " (" << ip_addr << ") via " << proto);
        set_protocol(transport_->transport_protocol());
        ProtoContext::start();
        flush(true);
        set_housekeeping_timer();
    }
    catch (const std::exception& e)
    {
        process_exception(e, "transport_connecting");
    }
}

void Session::transport_error(Error::Type fatal_err, const std::string& err_text)
{
    const Ptr self(this);
    fatal_ending(fatal_err, err_text, "Transport Error: ", err_text);
    if (!notify_callback_)
        throw transport_exception(err_text);
}

void Session::proxy_error(Error::Type fatal_err, const std::string& err_text)
{
    const Ptr self(this);
    fatal_ending(fatal_err, err_text, "Proxy Error: ", err_text);
    if (!notify_callback_)
        throw proxy_exception(err_text);
}

// ---- tunnel parent

void Session::tun_recv(BufferAllocated& buf)
{
    if (halt_)
        return;
    // The owner may let go of this session while it is told of the end.
    const Ptr self(this);
    try
    {
        refresh_time();
        // A stream transport that cannot keep up drops tunnel packets rather than
        // queueing them without bound.
        if (transport_has_send_queue_ && transport_ && transport_->transport_send_queue_size() > tcp_queue_limit_)
        {
            buf.reset_size();
            if (cli_stats_)
                cli_stats_->error(Error::TCP_OVERFLOW);
        }
        if (!buf.empty())
        {
            const std::uint32_t mss = conf().effective_mssfix;
            if (mss != 0 && buf.size() > mss)
            {
                // Too big for the path: tell the sender instead of sending it.
                Ptb::generate_icmp_ptb(buf, static_cast<unsigned short>(mss));
                if (!buf.empty() && tun_)
                    tun_->tun_send(buf);
            }
            else
            {
                data_encrypt(buf);
                if (!buf.empty())
                {
                    scrambleBuffer(buf, conf().scramble, false);
                    if (transport_ && transport_->transport_send(buf))
                        keepalive_xmit = *now + conf().keepalive_ping;
                    else if (halt_)
                        return;
                }
            }
        }
        flush(false);
        set_housekeeping_timer();
    }
    catch (const std::exception& e)
    {
        process_exception(e, "tun_recv");
    }
}

void Session::tun_recv_burst_begin()
{
    if (halt_ || !transport_)
        return;
    sends_held_ = true;
    transport_->transport_hold_sends();
}

void Session::tun_recv_burst_end()
{
    release_held_sends();
}

void Session::release_held_sends()
{
    if (!sends_held_)
        return;
    sends_held_ = false;
    if (TransportClient::Ptr transport = transport_)
        transport->transport_release_sends();
}

void Session::tun_error(Error::Type fatal_err, const std::string& err_text)
{
    const Ptr self(this);
    if (fatal_err == Error::TUN_HALT)
        send_explicit_exit_notify_if_running();
    fatal_ending(fatal_err, err_text, "TUN Error: ", err_text);
    if (!notify_callback_)
        throw tun_exception(err_text);
}

void Session::tun_pre_tun_config()
{
    report(new ClientEvent::AssignIP());
}

void Session::tun_pre_route_config()
{
    report(new ClientEvent::AddRoutes());
}

void Session::tun_connected()
{
    QUOR_LOG("Connected via " << tun_->tun_name());

    RCPtr<ClientEvent::Connected> ev(new ClientEvent::Connected());
    if (creds_)
        ev->user = creds_->get_username();
    if (transport_)
        transport_->server_endpoint_info(ev->server_host, ev->server_port, ev->server_proto, ev->server_ip);
    ev->vpn_ip4 = tun_->vpn_ip4();
    ev->vpn_ip6 = tun_->vpn_ip6();
    ev->vpn_gw4 = tun_->vpn_gw4();
    ev->vpn_gw6 = tun_->vpn_gw6();
    try
    {
        const std::string client_ip = received_options_.get_optional("client-ip", 1, 256);
        if (!client_ip.empty())
            ev->client_ip = IP::Addr::from_string(client_ip, "client-ip").to_string();
    }
    catch (const std::exception& e)
    {
        QUOR_LOG("exception parsing client-ip: " << e.what());
    }
    ev->tun_name = tun_->tun_name();
    connected_ = std::move(ev);
}

// ---- endings

void Session::fatal_ending(Error::Type code, const std::string& reason, const char* label, const std::string& text)
{
    if (code != Error::SUCCESS)
    {
        fatal_ = code;
        fatal_reason_ = reason;
    }
    QUOR_LOG(label << text);
    // Without an owner to tell, the caller raises; the tunnel and transport still stop.
    stop(notify_callback_ != nullptr);
}

void Session::process_exception(const std::exception& e, const char* method_name)
{
    if (notify_callback_)
    {
        QUOR_LOG("Client exception in " << method_name << ": " << e.what());
        stop(true);
        return;
    }
    stop(false);
    throw client_exception(e.what());
}

void Session::send_explicit_exit_notify_if_running()
{
    if (!halt_)
        send_explicit_exit_notify();
}

} // namespace quor::ClientProto
