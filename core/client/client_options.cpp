// The client options of one connect(); see client_options.hpp.

#include "core/client/client_options.hpp"

#include "core/client/mac_gateway.hpp"
#include "core/client/tun_builder_client.hpp"
#include "core/client/tun_persist.hpp"
#include "core/crypto/crypto_self_test.hpp"
#include "core/crypto/digest_api.hpp"
#include "core/crypto/mbedtls_crypto_api.hpp"
#include "core/crypto/mbedtls_random.hpp"
#include "core/foundation/number.hpp"
#include "core/protocol/control_hmac.hpp"
#include "core/protocol/crypto_dc_select.hpp"
#include "core/protocol/mss_parms.hpp"
#include "core/protocol/tls_crypt.hpp"
#include "core/protocol/tls_prf.hpp"
#include "core/tls/mbedtls_context.hpp"
#include "core/transport/http_proxy.hpp"
#include "core/transport/tcp_transport.hpp"
#include "core/transport/udp_transport.hpp"

namespace quor {

namespace {

// The profile options that complete what the server pushes: several instances add up.
constexpr const char* PUSH_BASE_MULTI[] = {"route", "route-ipv6", "redirect-gateway", "redirect-private",
                                           "dhcp-option"};
// One instance counts.
constexpr const char* PUSH_BASE_MERGE[] = {"redirect-dns", "inactive", "route-metric", "block-ipv6"};

// Flags of the TLS configuration that the client always sets.
constexpr unsigned int TLS_CONFIG_FLAGS = SSLConst::LOG_VERIFY_STATUS;

} // namespace

// --- IPv6Setting

IPv6Setting IPv6Setting::parse(const std::string& text)
{
    // The match is exact and case-sensitive: "Yes" or an empty string ends in the exception below.
    if (text == "no")
        return IPv6Setting(NO);
    if (text == "yes")
        return IPv6Setting(YES);
    if (text == "default")
        return IPv6Setting(DEFAULT);
    throw Exception("IPv6Setting: unrecognized setting: '" + text + "'");
}

std::string IPv6Setting::to_string() const
{
    switch (type_)
    {
    case NO: return "no";
    case YES: return "yes";
    case DEFAULT: return "default";
    }
    // Reached only if type_ holds a value outside the enumerators; the switch covers all the named
    // ones.
    return "default";
}

// --- ClientOptions

ClientOptions::ClientOptions(const OptionList& opt, const Config& config)
    : socket_protect(config.socket_protect), reconnect_notify(config.reconnect_notify), cli_stats(config.cli_stats),
      cli_events(config.cli_events), server_override(config.server_override), port_override(config.port_override),
      proto_override(config.proto_override), conn_timeout(config.conn_timeout),
      proto_context_options(config.proto_context_options), http_proxy_options(config.http_proxy_options),
      echo(config.echo), info(config.info), retry_on_auth_failed(config.retry_on_auth_failed)
{
    // Without settings of their own the sessions still need a compression policy.
    if (!proto_context_options)
        proto_context_options.reset(new ProtoContextOptions());

    // A profile error found by the evaluation is raised by the step below that reads
    // the same option, with that step's own text.
    const ParseClientConfig pcc(opt);
    // Set before the credentials are built below, as submit_creds() fills an empty user name from
    // it.
    userlocked_username = pcc.lockedUsername();
    autologin = pcc.autologin();
    // The setting has an effect only with an autologin profile.
    autologin_sessions = autologin && config.autologin_sessions;

    // Both generators must exist before proto_config() and set_random_source(), which hand them
    // on.
    rng.reset(new MbedTLSRandom(false));
    prng.reset(new MbedTLSRandom(true));

    // Refused outright, so that the caller does not run without the offload it asked for.
    if (config.dco)
        throw option_error("DCO not enabled in this build");

    // Zero stands for a profile without tun-mtu: frame_init() is given it as it is, and the
    // tunnel's mtu property further down is then not touched.
    std::uint32_t tun_mtu = 0;
    if (const Option* o = opt.get_ptr("tun-mtu"))
        tun_mtu = o->get_num<std::uint32_t>(1, 0, ProtoContext::Config::TUN_MTU_MIN, ProtoContext::Config::TUN_MTU_MAX);
    // One frame is shared by TLS, the data channel, the transport and the tunnel, so it has to be
    // ready before any of them is configured.
    frame = frame_init(true, tun_mtu, MSSCtrlParms(opt).mssfix_ctrl, true);

    if (const Option* o = opt.get_ptr("tcp-queue-limit"))
        tcp_queue_limit =
            o->get_num<std::uint32_t>(1, TCP_QUEUE_LIMIT_DEFAULT, TCP_QUEUE_LIMIT_MIN, TCP_QUEUE_LIMIT_MAX);

    pushed_options_filter.reset(new PushedOptionsFilter(opt.exists("route-nopull")));

    // The second call returns null for a profile without "relay-mode". A null cp_relay is
    // therefore normal, and client_config() falls back to cp_main.
    cp_main = proto_config(opt, config, pcc, false);
    cp_relay = proto_config(opt, config, pcc, true);
    layer = cp_main->layer;

    // Proxy options passed in by the caller win; the profile is consulted only without them. This
    // has to be settled before the protocol override below, which needs to know whether a proxy is
    // in use.
    if (!http_proxy_options)
        http_proxy_options = HTTPProxyTransport::Options::parse(opt);

    // An override replaces the profile's remote entries altogether; they are not merged.
    if (config.remote_override)
        remote_list.reset(new RemoteList(config.remote_override));
    else
        remote_list.reset(new RemoteList(opt, "", RemoteList::NOTE_UNSUPPORTED));
    // Checked here because load_transport_config() reads the current entry without testing for an
    // empty list.
    if (remote_list->size() == 0)
        throw option_error("no remote option specified");
    // The random source has to be in place before randomize() is called below.
    remote_list->set_random_source(prng);
    remote_list->set_cache_addresses(config.tun_persist);
    if (!server_override.empty())
        remote_list->set_server_override(server_override);
    if (!port_override.empty())
        remote_list->set_port_override(port_override);
    remote_list->handle_proto_override(proto_override, bool(http_proxy_options));

    // Shuffling comes before load_transport_config(), so the transport and the session name are
    // taken from the entry that is really first.
    if (opt.exists("remote-random"))
        remote_list->randomize();

    // Must precede load_transport_config(), which copies the value into the UDP transport's
    // settings.
    server_addr_float = opt.exists("float");

    if (http_proxy_options)
    {
        // The proxy looks the servers up; only its own address is ours to look up.
        remote_list->set_cache_addresses(false);
        http_proxy_options->set_proxy_cache_addresses(config.tun_persist);
    }

    // Both options change what is sent on the wire and need the same mode at the other end, so the
    // profile is refused instead of being run without them.
    if (opt.exists("secret"))
        throw option_error("sorry, static key encryption mode (non-SSL/TLS) is not supported");
    if (opt.exists("fragment"))
        throw option_error(
            "sorry, 'fragment' directive is not supported, nor is connecting to a server that uses 'fragment' directive");

    // The session name is the host of the entry that is current now. The tunnel settings are built
    // once, so a later next() changes the transport but not this name.
    const std::string session_name = load_transport_config();

    {
        TunBuilderClient::ClientConfig::Ptr tunconf(new TunBuilderClient::ClientConfig());
        tunconf->tun_prop.session_name = session_name;
        tunconf->tun_prop.google_dns_fallback = config.google_dns_fallback;
        tunconf->tun_prop.allow_local_lan_access = config.allow_local_lan_access;
        if (tun_mtu)
            tunconf->tun_prop.mtu = static_cast<int>(tun_mtu);
        tunconf->tun_prop.remote_list = remote_list;
        tunconf->frame = frame;
        tunconf->stats = cli_stats;
        tunconf->builder = config.builder;
        tunconf->tun_prefix = true; // the descriptor carries the 4-byte address family first
        if (config.tun_persist)
            tunconf->tun_persist.reset(new TunPersistTemplate(true, config.builder));
        tun_factory = tunconf;
    }

    // The layer comes from the main protocol configuration, so this can be tested only after
    // proto_config() has run.
    if (layer() == Layer::OSI_LAYER_2)
        throw ErrorCode(Error::TAP_NOT_SUPPORTED, true, "OSI layer 2 tunnels are not currently supported");

    // The option's name counts as the first argument, so "server-poll-timeout 10" has two and a
    // line without a value is refused. If the option is absent, server_poll_timeout keeps its
    // initial value.
    if (const Option* o = opt.get_ptr("server-poll-timeout"))
    {
        o->min_args(2);
        server_poll_timeout =
            parse_number_throw<unsigned int>(o->get(1, SERVER_POLL_TIMEOUT_MAX_CHARS), "server-poll-timeout");
    }

    {
        // One of three cases applies: a password embedded in the profile, autologin with session
        // ids, or empty credentials that the caller can replace through submit_creds().
        ClientCreds::Ptr cc(new ClientCreds());
        if (pcc.hasEmbeddedPassword())
        {
            // The session id takes over after the first login, and the cache lets the embedded
            // password return if that id is refused. creds_locked is set only after
            // submit_creds(), which would otherwise ignore the call.
            cc->set_username(userlocked_username);
            cc->set_password(pcc.embeddedPassword());
            cc->enable_password_cache(true);
            cc->set_replace_password_with_session_id(true);
            submit_creds(cc);
            creds_locked = true;
        }
        else if (autologin_sessions)
        {
            // There is no password to save in this case, so the cache stays off. Locking keeps
            // later credentials from the caller from replacing these.
            cc->set_replace_password_with_session_id(true);
            submit_creds(cc);
            creds_locked = true;
        }
        else
            submit_creds(cc);
    }

    build_push_base(opt, config);

    // Has to follow the steps that read opt, or options they had yet to look up would be listed as
    // unused.
    opt.show_unused_options("UNUSED OPTIONS");
}

ProtoContext::Config::Ptr ClientOptions::proto_config(const OptionList& opt, const Config& config,
                                                      const ParseClientConfig& pcc, bool relay_mode)
{
    unsigned int lflags = SSLConst::LOAD_MODE_FROM_OPTIONS;
    if (relay_mode)
    {
        // A null result tells the constructor that the profile has no relay configuration.
        if (!opt.exists("relay-mode"))
            return ProtoContext::Config::Ptr();
        lflags |= SSLConst::LOAD_RELAY;
    }

    MbedTLSContext::Config::Ptr cc(new MbedTLSContext::Config());
    cc->set_external_pki_callback(config.external_pki);
    cc->set_frame(frame);
    cc->set_flags(TLS_CONFIG_FLAGS);
    cc->set_debug_level(config.ssl_debug_level);
    cc->set_rng(rng);
    // A client certificate is used only if the profile provides for one and the caller has not
    // disabled it.
    cc->set_local_cert_enabled(pcc.clientCertEnabled() && !config.disable_client_cert);
    cc->set_private_key_password(config.private_key_password);
    // The key password and the external PKI callback are set before loading, so they are available
    // when the profile's key material is read. The overrides follow it, so that the profile's own
    // values do not replace them.
    cc->load(opt, lflags);
    cc->set_tls_version_min_override(config.tls_version_min_override);
    cc->set_tls_cert_profile_override(config.tls_cert_profile_override);
    cc->set_tls_cipher_list(config.tls_cipher_list);
    cc->set_tls_ciphersuite_list(config.tls_ciphersuite_list);
    // The mode is known only after load(); a server profile stops here.
    if (!cc->get_mode().is_client())
        throw option_error("only client configuration supported");

    ProtoContext::Config::Ptr cp(new ProtoContext::Config());
    cp->relay = relay_mode;
    cp->data_channel.set_factory(CryptoDCFactory::Ptr(new CryptoDCSelect<MbedTLSCryptoAPI>(frame, cli_stats, prng)));
    cp->defer_data_channel = true; // the cipher is known once the server has pushed
    cp->tls_auth_hmac_factory.reset(new CryptoControlHMACFactory());
    cp->tls_crypt_cipher_factory.reset(new CryptoTLSCryptFactory());
    cp->tls_crypt_metadata_source.reset(new CryptoTLSCryptMetadataFactory());
    cp->prf_factory.reset(new CryptoTLSPRFFactory());
    // The factory is made once all settings of cc are in place.
    cp->tls_factory = cc->new_factory();
    cp->load(opt, *proto_context_options, config.default_key_direction, false);
    // False only for autologin with neither an embedded password nor session ids, where the
    // certificate alone identifies the client.
    cp->send_credentials = !autologin || pcc.hasEmbeddedPassword() || autologin_sessions;
    cp->peer_info_extra = build_peer_info(config, pcc, autologin_sessions);
    cp->scramble = pcc.scramble();
    cp->frame = frame;
    // The address is stored, not the time itself: updates to now are seen through cp, and now has
    // to outlive every configuration that holds the pointer.
    cp->clock = &now;
    cp->rng = rng;
    cp->prng = prng;
    return cp;
}

// Builds transport_factory for the protocol of the current remote entry and returns that entry's
// host. It runs once from the constructor and again from next(), since the following entry may use
// another protocol.
std::string ClientOptions::load_transport_config()
{
    const Protocol& transport_protocol = remote_list->current_item().protocol;

    if (http_proxy_options)
    {
        // The proxy transport takes TCP entries only, so a current entry with UDP is an error even
        // though a UDP transport exists below.
        if (!transport_protocol.is_tcp())
            throw option_error("internal error: no TCP server entries for HTTP proxy transport");
        HTTPProxyTransport::ClientConfig::Ptr httpconf = HTTPProxyTransport::ClientConfig::new_obj();
        httpconf->remote_list = remote_list;
        httpconf->frame = frame;
        httpconf->stats = cli_stats;
        httpconf->digest_factory.reset(new CryptoDigestFactory<MbedTLSCryptoAPI>());
        httpconf->socket_protect = socket_protect;
        httpconf->proxy_options = http_proxy_options;
        httpconf->crypto_random = rng;
        transport_factory = httpconf;
    }
    else if (transport_protocol.is_udp())
    {
        UDPTransport::ClientConfig::Ptr udpconf = UDPTransport::ClientConfig::new_obj();
        udpconf->remote_list = remote_list;
        udpconf->frame = frame;
        udpconf->stats = cli_stats;
        udpconf->socket_protect = socket_protect;
        // With "float" in the profile, packets are also accepted from an address other than the
        // one connected to.
        udpconf->accept_any_source = server_addr_float;
        transport_factory = udpconf;
    }
    else if (transport_protocol.is_tcp())
    {
        TCPTransport::ClientConfig::Ptr tcpconf = TCPTransport::ClientConfig::new_obj();
        tcpconf->remote_list = remote_list;
        tcpconf->frame = frame;
        tcpconf->stats = cli_stats;
        tcpconf->socket_protect = socket_protect;
        transport_factory = tcpconf;
    }
    else
        throw option_error("internal error: unknown transport protocol");
    return remote_list->current_item().host;
}

// Collects the profile options that are combined with the server's pushed ones. The result is
// built once and shared by the session configurations that client_config() hands out.
void ClientOptions::build_push_base(const OptionList& opt, const Config& config)
{
    push_base.reset(new PushOptionsBase());
    for (const char* name : PUSH_BASE_MULTI)
        push_base->multi_options.extend(opt, name);
    for (const char* name : PUSH_BASE_MERGE)
        push_base->merge_options.extend(opt, name);
    // The caller's "no" acts like block-ipv6 in the profile; the test avoids adding a second
    // instance.
    if (!opt.exists("block-ipv6") && config.ipv6() == IPv6Setting::NO)
        push_base->merge_options.push_back(Option("block-ipv6"));
    // Done after the last addition, so that the lookup maps include the option appended above.
    push_base->multi_options.update_map();
    push_base->merge_options.update_map();
}

PeerInfo::Set::Ptr ClientOptions::build_peer_info(const Config& config, const ParseClientConfig& pcc,
                                                  bool autologin_sessions)
{
    PeerInfo::Set::Ptr pi(new PeerInfo::Set());

    // DEFAULT matches neither branch, so IV_IPv6 is left out and the server is told nothing about
    // a preference.
    if (config.ipv6() == IPv6Setting::NO)
        pi->append("IV_IPv6", "0");
    else if (config.ipv6() == IPv6Setting::YES)
        pi->append("IV_IPv6", "1");
    if (autologin_sessions)
        pi->append("IV_AUTO_SESS", "1");
    pi->append_foreign_set_ptr(config.extra_peer_info.get());
    pi->append_foreign_set_ptr(pcc.peerInfoUV().get());
    if (!config.gui_version.empty())
        pi->append("IV_GUI_VER", config.gui_version);
    if (!config.sso_methods.empty())
        pi->append("IV_SSO", config.sso_methods);

    // The hardware address, the TLS library and the platform version are details of the device, so
    // they are sent only if the profile asks for peer information.
    if (pcc.pushPeerInfo())
    {
        const MacGatewayInfoV4 gw;
        // The caller's value goes before the address found through the gateway; if there is
        // neither, IV_HWADDR is left out.
        if (!config.hw_addr_override.empty())
            pi->append("IV_HWADDR", config.hw_addr_override);
        else if (gw.hwaddr_defined())
            pi->append("IV_HWADDR", gw.hwaddr.to_string());
        pi->append("IV_SSL", get_ssl_library_version());
        if (!config.platform_version.empty())
            pi->append("IV_PLAT_VER", config.platform_version);
    }
    return pi;
}

// Installs the caller's credentials, which later sessions then share. A null pointer or locked
// credentials make the call do nothing, without an error. An empty user name is filled in from the
// profile in the caller's own object; a name already set is kept even if it differs.
void ClientOptions::submit_creds(const ClientCreds::Ptr& creds_arg)
{
    if (!creds_arg || creds_locked)
        return;
    if (!creds_arg->username_defined() && !userlocked_username.empty())
        creds_arg->set_username(userlocked_username);
    creds = creds_arg;
}

// Makes a new configuration for one connection attempt. Apart from the protocol configuration, the
// objects it refers to are shared between attempts, so a session id that one attempt stores in
// creds is what the next one sends. Relay mode without a relay configuration uses the main one.
ClientProto::Session::Config::Ptr ClientOptions::client_config(bool relay_mode)
{
    ClientProto::Session::Config::Ptr cli_config(new ClientProto::Session::Config());
    // A copy, so that what the server pushes into one attempt does not reach the next.
    const ProtoContext::Config::Ptr& source = relay_mode && cp_relay ? cp_relay : cp_main;
    cli_config->proto_context_config.reset(new ProtoContext::Config(*source));
    cli_config->proto_context_options = proto_context_options;
    cli_config->push_base = push_base;
    cli_config->transport_factory = transport_factory;
    cli_config->tun_factory = tun_factory;
    cli_config->cli_stats = cli_stats;
    cli_config->cli_events = cli_events;
    cli_config->creds = creds;
    cli_config->pushed_options_filter = pushed_options_filter;
    cli_config->tcp_queue_limit = tcp_queue_limit;
    cli_config->echo = echo;
    cli_config->info = info;
    cli_config->autologin_sessions = autologin_sessions;
    return cli_config;
}

// Moves on to the next remote entry and rebuilds the transport for it; the tunnel factory stays as
// it is.
void ClientOptions::next()
{
    remote_list->next();
    load_transport_config();
}

RemoteList::Ptr ClientOptions::remote_list_precache() const
{
    // Picks the list whose addresses are worth resolving early. Through a proxy that is the
    // proxy's own list, provided it caches, since the constructor turned caching off for the
    // servers behind it.
    if (http_proxy_options && http_proxy_options->proxy_list && http_proxy_options->proxy_list->cache_addresses())
        return http_proxy_options->proxy_list;
    return remote_list;
}

void ClientOptions::remote_reset_cache_item()
{
    // Without caching the resolved address is dropped, so the next attempt looks the name up
    // again; with caching it is kept.
    if (!remote_list->cache_addresses())
        remote_list->reset_item(remote_list->primary_index());
}

// Passes the end of a session on to the tunnel factory, together with whether it is a final
// disconnect.
void ClientOptions::finalize(bool disconnected)
{
    if (tun_factory)
        tun_factory->finalize(disconnected);
}

bool ClientOptions::pause_on_connection_timeout()
{
    // Without a notifier nobody can ask for a pause, so the answer is no.
    return reconnect_notify ? reconnect_notify->pause_on_connection_timeout() : false;
}

} // namespace quor
