// The client API object: profile evaluation, credentials, the blocking connect run and
// the operations that other threads may call while it runs.
#include "QuorVPNTunnel/Sources/VPNClient/library/vpncli.hpp"

#include <csignal>
#include <exception>

#include <pthread.h>

#include <mbedtls/debug.h>

#include "core/client/client_connect.hpp"
#include "core/client/client_creds.hpp"
#include "core/client/client_options.hpp"
#include "core/client/parse_client_config.hpp"
#include "core/crypto/crypto_self_test.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/platform_string.hpp"
#include "core/foundation/profile_merge.hpp"
#include "core/foundation/unicode.hpp"
#include "QuorVPNTunnel/Sources/VPNClient/library/client_state.hpp"

namespace quor::ClientAPI {

namespace {

constexpr const char* COPYRIGHT = "Copyright (C) 2026 the Quor VPN tunnel developers. All rights reserved.";
constexpr const char* PROFILE_EXT = "ovpn";
constexpr std::size_t MERGE_MAX_LINE_LENGTH = 512;

// Bounds exception text before it goes into a status or an evaluation message, since such text may
// quote whatever bytes the profile contained.
std::string printable(const std::string& text)
{
    return Unicode::utf8_printable(text, VPNClient::MAX_MESSAGE_CHARS);
}

// Copies the outcome of a merge into the application's record. The paths and the merged profile
// are filled in on success only, the error text on failure only, so a caller looks at status
// first.
MergeConfig build_merge_config(const ProfileMerge& pm)
{
    // The merge status is used directly as the index, so the order of these names has to follow
    // the numeric values of the status codes. With seven names, status 1 gives "MERGE_SUCCESS",
    // while 7 or -1 falls outside the table and gives "MERGE_?".
    static const char* const names[] = {
        "MERGE_UNDEFINED",      "MERGE_SUCCESS",  "MERGE_EXCEPTION",         "MERGE_OVPN_EXT_FAIL",
        "MERGE_OVPN_FILE_FAIL", "MERGE_REF_FAIL", "MERGE_MULTIPLE_REF_FAIL",
    };
    MergeConfig ret;
    const int status = pm.status();
    ret.status = (status >= 0 && status < int(std::size(names))) ? names[status] : "MERGE_?";
    ret.basename = pm.basename();
    if (pm.status() == ProfileMerge::MERGE_SUCCESS)
    {
        ret.refPathList = pm.merged_paths();
        ret.profileContent = pm.profile_content();
    }
    else
    {
        ret.errorText = pm.error_text();
    }
    return ret;
}

// The profile step of evaluation, into `options`. False when it failed.
bool eval_profile(const Config& config, EvalConfig& eval, OptionList& options)
{
    try
    {
        // Both parses are run for validation alone and their results dropped: a bad override
        // throws here and fails the evaluation before the profile is looked at. eval_config()
        // parses the same strings again to store them.
        if (!config.protoOverride.empty())
            Protocol::parse(config.protoOverride, Protocol::SUFFIX_NONE);
        if (!config.ipv6.empty())
            IPv6Setting::parse(config.ipv6);

        // The key-value pairs go to the parser next to the profile text, and the parser fills the
        // caller's option list from its input.
        OptionList::KeyValueList kvl;
        kvl.reserve(config.contentList.size());
        for (const auto& kv : config.contentList)
            kvl.emplace_back(new OptionList::KeyValue(kv.key, kv.value, 0));

        const ParseClientConfig cc = ParseClientConfig::parse(config.content, &kvl, options);
        // A profile problem that the parser reports itself arrives through error() and message()
        // without an exception; the catch below covers the ones that throw. Both end in
        // eval.error, from which the return value is taken.
        eval.error = cc.error();
        eval.message = cc.message();
        eval.lockedUsername = cc.lockedUsername();
        eval.profileName = cc.profileName();
        eval.friendlyName = cc.friendlyName();
        eval.autologin = cc.autologin();
        eval.externalPki = cc.externalPki();
        eval.staticChallenge = cc.staticChallenge();
        eval.staticChallengeEcho = cc.staticChallengeEcho();
        eval.privateKeyPasswordRequired = cc.privateKeyPasswordRequired();
        eval.allowPasswordSave = cc.allowPasswordSave();
        // The host shown to the user is the override when there is one, otherwise that of the
        // profile's first remote.
        eval.remoteHost = config.serverOverride.empty() ? cc.firstRemote().host : config.serverOverride;
        eval.remotePort = cc.firstRemote().port;
        eval.remoteProto = cc.firstRemote().proto;
        eval.windowsDriver = cc.windowsDriver();
        for (const auto& se : cc.serverList())
            eval.serverList.push_back(ServerEntry{se.server, se.friendlyName});
    }
    catch (const std::exception& e)
    {
        eval.error = true;
        eval.message = printable(std::string("ERR_PROFILE_GENERIC: ") + e.what());
    }
    return !eval.error;
}

} // namespace

// Turns an exception into the status that connect() returns. The message is filled for every
// exception, but the symbolic status name only for one that also is an ExceptionCode with a
// defined code; for others the field keeps its default.
Status status_from_exception(const std::exception& e)
{
    Status status;
    status.error = true;
    status.message = printable(e.what());
    if (const auto* ec = dynamic_cast<const ExceptionCode*>(&e); ec && ec->code_defined())
        status.status = Error::name(ec->code()); // "UNKNOWN_ERROR_TYPE" past the table
    return status;
}

// The state exists from construction on, so evaluation, credentials and even stop() work before
// connect() has attached anything to it.
VPNClient::VPNClient() : state_(new Private::ClientState()) {}

// Defaulted here rather than where the class is declared, because ClientState is a complete type
// in this file and can be destroyed. Its destructor detaches the hooks from this object before it
// drops the session.
VPNClient::~VPNClient() = default;

// --- static operations

EvalConfig VPNClient::eval_config_static(const Config& config)
{
    EvalConfig eval;
    OptionList options;
    eval_profile(config, eval, options);
    return eval;
}

// Merges a profile file with the files it refers to, or without them when follow_references is
// false. Failures are reported in the record's status and errorText.
MergeConfig VPNClient::merge_config_static(const std::string& path, bool follow_references)
{
    const ProfileMerge pm(path, PROFILE_EXT, "",
                          follow_references ? ProfileMerge::BASENAME_REFERENCES : ProfileMerge::NO_REFERENCES,
                          MERGE_MAX_LINE_LENGTH, MAX_PROFILE_SIZE);
    return build_merge_config(pm);
}

// Takes the profile as text. There is no file whose directory could be searched, hence the empty
// path and NO_REFERENCES.
MergeConfig VPNClient::merge_config_string_static(const std::string& profile_content)
{
    const ProfileMergeFromString pm(profile_content, "", ProfileMerge::NO_REFERENCES, MERGE_MAX_LINE_LENGTH,
                                    MAX_PROFILE_SIZE);
    return build_merge_config(pm);
}

bool VPNClient::parse_dynamic_challenge(const std::string& cookie, DynamicChallenge& dc)
{
    try
    {
        // The constructor parses the cookie and throws on a malformed one. That happens before the
        // first assignment, so a cookie that fails to parse leaves dc as the caller passed it.
        const ChallengeResponse cr(cookie);
        dc.challenge = cr.get_challenge_text();
        dc.echo = cr.get_echo();
        dc.responseRequired = cr.get_response_required();
        dc.stateID = cr.get_state_id();
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

std::string VPNClient::platform()
{
    return platform_string();
}

std::string VPNClient::copyright()
{
    return COPYRIGHT;
}

std::string VPNClient::crypto_self_test()
{
    return crypto_self_test_mbedtls();
}

// Shares its index layout with stats_value() and stats_bundle(): traffic counters first, then one
// entry per error code. With eight traffic counters, index 7 is the last of them and index 10 is
// error code 2. An index out of range gives an empty name.
std::string VPNClient::stats_name(int index)
{
    // A negative index is no statistic, not a huge one.
    if (index < 0 || index >= N_STATS)
        return std::string();
    if (index < N_TRAFFIC_STATS)
        return SessionStats::stat_name(std::size_t(index));
    return Error::name(std::size_t(index - N_TRAFFIC_STATS));
}

// --- evaluation and credentials

EvalConfig VPNClient::eval_config(const Config& config)
{
    Private::ClientState& st = *state_;
    EvalConfig eval;
    // Evaluated into a list of its own: a failed profile leaves the last good list and
    // its evaluation together.
    OptionList options;
    if (!eval_profile(config, eval, options))
        return eval;

    try
    {
        st.server_override = config.serverOverride;
        st.port_override = config.portOverride;
        st.conn_timeout = config.connTimeout;
        st.tun_persist = config.tunPersist;
        st.google_dns_fallback = config.googleDnsFallback;
        st.synchronous_dns_lookup = config.synchronousDnsLookup;
        st.autologin_sessions = config.autologinSessions;
        st.retry_on_auth_failed = config.retryOnAuthFailed;
        st.private_key_password = config.privateKeyPassword;
        // Stored only when given, as are the IPv6 setting and the compression mode below: an empty
        // string means no choice and leaves the state's present value in place.
        if (!config.protoOverride.empty())
            st.proto_override = Protocol::parse(config.protoOverride, Protocol::SUFFIX_NONE);
        if (!config.ipv6.empty())
            st.ipv6 = IPv6Setting::parse(config.ipv6);
        if (!config.compressionMode.empty())
            st.proto_context_options->parse_compression_mode(config.compressionMode);
        // The alias matters only for a profile that has no key of its own; connect_setup() refuses
        // to start such a profile without one.
        if (eval.externalPki)
            st.external_pki_alias = config.externalPkiAlias;
        st.disable_client_cert = config.disableClientCert;
        st.ssl_debug_level = config.sslDebugLevel;
        st.default_key_direction = config.defaultKeyDirection;
        st.tls_version_min_override = config.tlsVersionMinOverride;
        st.tls_cert_profile_override = config.tlsCertProfileOverride;
        st.tls_cipher_list = config.tlsCipherList;
        st.tls_ciphersuite_list = config.tlsCiphersuitesList;
        st.allow_local_lan_access = config.allowLocalLanAccess;
        st.gui_version = config.guiVersion;
        st.sso_methods = config.ssoMethods;
        st.platform_version = config.platformVersion;
        st.hw_addr_override = config.hwAddrOverride;
        st.alt_proxy = config.altProxy;
        st.dco = config.dco;
        st.echo = config.echo;
        st.info = config.info;
        st.clock_tick_ms = config.clockTickMS;
        // A non-empty setting is refused rather than silently ignored. The throw lands in the
        // catch below and becomes an ordinary evaluation error.
        if (!config.gremlinConfig.empty())
            throw Exception("client not built with VPN_GREMLIN");
        st.extra_peer_info = PeerInfo::Set::new_from_foreign_set(config.peerInfo);
        if (!config.proxyHost.empty())
        {
            HTTPProxyTransport::Options::Ptr ho(new HTTPProxyTransport::Options());
            ho->set_proxy_server(config.proxyHost, config.proxyPort);
            ho->user_name = config.proxyUsername;
            ho->user_password = config.proxyPassword;
            ho->cleartext_allowed = config.proxyAllowCleartextAuth;
            // Assigned only once the options are complete, so an exception from the proxy address
            // never leaves a half-filled object in the state.
            st.http_proxy_options = ho;
        }
    }
    catch (const std::exception& e)
    {
        eval.error = true;
        eval.message = printable(e.what());
    }

    // The list and the evaluation are replaced together because connect_setup() combines them: it
    // reads the flags from eval and adds certificates to the options.
    st.options = std::move(options);
    st.eval = eval;
    return eval;
}

// Builds a fresh credentials object and puts it into the state as the last step. If a setter
// throws, the credentials given earlier stay in force and the caller gets the error text.
Status VPNClient::provide_creds(const ProvideCreds& creds)
{
    Status ret;
    try
    {
        ClientCreds::Ptr cc(new ClientCreds());
        cc->set_username(creds.username);
        cc->set_password(creds.password);
        cc->set_response(creds.response);
        cc->set_dynamic_challenge_cookie(creds.dynamicChallengeCookie, creds.username);
        cc->set_replace_password_with_session_id(creds.replacePasswordWithSessionID);
        cc->enable_password_cache(creds.cachePassword);
        // connect_setup() hands this object to the client options, so the credentials have to be
        // provided before connect() in order to be used for its login.
        state_->creds = cc;
    }
    catch (const std::exception& e)
    {
        ret.error = true;
        ret.message = printable(e.what());
    }
    return ret;
}

// --- the connect run

Status VPNClient::connect()
{
    // Signals are the application's business, not the connection thread's.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    // The old mask is valid only if the call succeeded, so the result decides whether it is
    // restored. Threads created from this one during the run inherit the blocked mask.
    const bool restore_mask = ::pthread_sigmask(SIG_BLOCK, &all, &old) == 0;

    Status status;
    {
        // Lives in a block of its own so that the thread's log slot is given back on this same
        // thread before connect() returns. Lines written from here on reach this object's log().
        const LogChannel log_channel(this);
        QUOR_LOG(platform());
        status = do_connect();
    }
    if (restore_mask)
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return status;
}

// Attach, set up, then run the loop until it has no more work. Exceptions from any of the three
// are turned into a status, so none derived from std::exception leaves connect().
Status VPNClient::do_connect()
{
    // Passed by reference into connect_setup() because that function may throw after it has
    // started the session; a return value would be lost in that case.
    bool started = false;
    try
    {
        connect_attach();
        Status status;
        if (!connect_setup(status, started))
            return status;
        connect_run();
        // A session that ended with a code the machine had no rule for has stopped the
        // connection cleanly; the connect still reports it as a failure.
        if (state_->session && state_->session->unhandled_error())
        {
            status.error = true;
            status.message = *state_->session->unhandled_error();
        }
        return status;
    }
    catch (const std::exception& e)
    {
        // Only a connection this call started is stopped: a second connect on the same
        // object fails in attach and leaves the first one's objects alone.
        if (started)
        {
            try
            {
                connect_session_stop();
            }
            catch (const std::exception&)
            {
                // The status below is what the caller needs to hear about.
            }
        }
        return status_from_exception(e);
    }
}

// Without a loop from outside, attach() makes one that the state owns and deletes. It throws on a
// second call, which limits each client object to one connect run.
void VPNClient::connect_attach()
{
    state_->attach(this, nullptr, get_async_stop());
}

void VPNClient::connect_pre_run() {}

// Returns when the loop has run out of work or was stopped, or by exception when a handler throws.
void VPNClient::connect_run()
{
    state_->io_context->run();
}

// Cleans up after an exception has left the loop or the last part of the set-up. The session is
// stopped first, which may leave handlers queued; restart() clears a stopped loop so that poll()
// can run those that are ready, without waiting for new ones.
void VPNClient::connect_session_stop()
{
    if (state_->session)
        state_->session->stop();
    state_->io_context->restart();
    state_->io_context->poll();
}

// Gives no application-wide Stop. The null pointer goes through attach() into the global stop
// scope, and the connection is then stopped by stop() alone.
Stop* VPNClient::get_async_stop()
{
    return nullptr;
}

// Builds the connection from the state and starts it on the loop. Returns false when external PKI
// prevents the start, before any session exists; other failures throw. The order matters: options
// complete, session made, tick scheduled, session started, stop scopes registered, ready
// published.
bool VPNClient::connect_setup(Status& status, bool& started)
{
    Private::ClientState& st = *state_;

    // This threshold is global to mbedTLS, so it affects every TLS context in the process, not
    // just this connection.
    mbedtls_debug_set_threshold(st.ssl_debug_level);

    ClientOptions::Config cc;
    // Statistics and events are the objects made in attach(), so connection_info() and the
    // statistics calls read exactly what the connection writes.
    cc.cli_stats = st.stats;
    cc.cli_events = st.events;
    cc.server_override = st.server_override;
    cc.port_override = st.port_override;
    cc.proto_override = st.proto_override;
    cc.ipv6 = st.ipv6;
    cc.conn_timeout = st.conn_timeout;
    cc.tun_persist = st.tun_persist;
    cc.google_dns_fallback = st.google_dns_fallback;
    cc.proto_context_options = st.proto_context_options;
    cc.http_proxy_options = st.http_proxy_options;
    cc.dco = st.dco;
    cc.echo = st.echo;
    cc.info = st.info;
    // The hook objects are members of the state and are passed by address. They must outlive the
    // session that uses them, which is why the state's destructor resets the session before its
    // members are destroyed.
    cc.reconnect_notify = &st.reconnect_notify;
    if (remote_override_enabled())
        cc.remote_override = &st.remote_override;
    cc.private_key_password = st.private_key_password;
    cc.disable_client_cert = st.disable_client_cert;
    cc.ssl_debug_level = st.ssl_debug_level;
    cc.default_key_direction = st.default_key_direction;
    cc.autologin_sessions = st.autologin_sessions;
    cc.retry_on_auth_failed = st.retry_on_auth_failed;
    cc.allow_local_lan_access = st.allow_local_lan_access;
    cc.tls_version_min_override = st.tls_version_min_override;
    cc.tls_cert_profile_override = st.tls_cert_profile_override;
    cc.tls_cipher_list = st.tls_cipher_list;
    cc.tls_ciphersuite_list = st.tls_ciphersuite_list;
    cc.gui_version = st.gui_version;
    cc.sso_methods = st.sso_methods;
    cc.hw_addr_override = st.hw_addr_override;
    cc.platform_version = st.platform_version;
    cc.extra_peer_info = st.extra_peer_info;
    cc.socket_protect = &st.socket_protect;
    // This object also serves as the tunnel builder, so the connection calls back into it on the
    // thread that runs the loop.
    cc.builder = this;

    // A static challenge is answered once; later logins use the session id.
    if (st.creds && !st.creds->get_replace_password_with_session_id() && !st.eval.autologin
        && !st.eval.staticChallenge.empty())
    {
        st.creds->set_replace_password_with_session_id(true);
        st.creds->enable_password_cache(false);
    }

    // The certificate comes from the application and the private key never does: the key is used
    // through sign() instead. All of this has to happen before ClientOptions is built below,
    // because the certificates are added to the list it reads.
    if (st.eval.externalPki && !st.disable_client_cert)
    {
        if (st.external_pki_alias.empty())
        {
            status.error = true;
            status.message = "Missing External PKI alias";
            return false;
        }
        ExternalPKICertRequest req;
        req.alias = st.external_pki_alias;
        external_pki_cert_request(req);
        if (req.error)
        {
            // No session exists yet at this point, so the report consists of the events and the
            // error counter.
            external_pki_error(req, Error::EPKI_CERT_ERROR);
            return false;
        }
        cc.external_pki = this;
        if (!req.cert.empty())
            st.options.add_item(Option("cert", req.cert));
        // The chain fills the first free place. A profile without "ca" gets it as "ca"; one with
        // "ca" but no "extra-certs" gets it as "extra-certs"; when the profile has both, its own
        // entries win and the chain is not used.
        if (!req.certChain.empty())
        {
            if (!st.options.exists("ca"))
                st.options.add_item(Option("ca", req.certChain));
            else if (!st.options.exists("extra-certs"))
                st.options.add_item(Option("extra-certs", req.certChain));
        }
    }

    ClientOptions::Ptr client_options(new ClientOptions(st.options, cc));
    client_options->submit_creds(st.creds);

    // Must exist before setup_async_stop_scopes(), which copies this pointer into the handler that
    // performs the graceful stop.
    st.session.reset(new ClientConnect(*st.io_context, connect_options(client_options)));

    // A period of zero means that the application wants no ticks, and no timer is made.
    if (st.clock_tick_ms)
    {
        st.clock_tick.reset(new MyClockTick(*st.io_context, this, st.clock_tick_ms));
        st.clock_tick->schedule();
    }

    st.session->start();
    // Set directly after the start, so that an exception from the stop scopes or from
    // connect_pre_run() makes do_connect() stop the running session.
    started = true;
    st.setup_async_stop_scopes();
    connect_pre_run();
    // Has to stay the last write of the set-up. The release store pairs with the acquire load in
    // is_ready(): a thread that sees true also sees the session, events and statistics pointers
    // written before it.
    st.ready.store(true, std::memory_order_release);
    return true;
}

// Cancels the tick because a pending timer counts as work for the loop and would keep
// connect_run() from returning after the connection has ended.
void VPNClient::on_disconnected()
{
    if (state_->clock_tick)
        state_->clock_tick->cancel();
}

// --- external PKI

bool VPNClient::sign(const std::string& data, std::string& sig, const std::string& algorithm)
{
    ExternalPKISignRequest req;
    req.data = data;
    req.alias = state_->external_pki_alias;
    req.algorithm = algorithm;
    external_pki_sign_request(req);
    if (req.error)
    {
        external_pki_error(req, Error::EPKI_SIGN_ERROR);
        return false;
    }
    sig = req.signature;
    return true;
}

// Shared by the certificate request of the set-up and by sign(). The pointers are tested one by
// one because the set-up calls it before there is a session. An invalid alias produces two events,
// the specific one first and then the general one.
void VPNClient::external_pki_error(const ExternalPKIRequestBase& req, std::size_t err_type)
{
    if (!req.error)
        return;
    Private::ClientState& st = *state_;
    if (st.events)
    {
        if (req.invalidAlias)
            st.events->add_event(ClientEvent::Base::Ptr(new ClientEvent::EpkiInvalidAlias(req.alias)));
        st.events->add_event(ClientEvent::Base::Ptr(new ClientEvent::EpkiError(req.errorText)));
    }
    if (st.stats)
        st.stats->error(err_type);
    // A signature that failed would fail again on the next attempt, so the session is told not to
    // reconnect.
    if (st.session)
        st.session->dont_restart();
}

// --- any thread

bool VPNClient::ready() const
{
    return state_->is_ready();
}

void VPNClient::stop()
{
    // Not gated on ready: the relay remembers a stop that comes before the set-up has
    // registered its scope, and that scope then runs at once.
    state_->async_stop_local.stop();
}

// This and the three calls below are dropped, not queued, before ready: until then another thread
// must not read the session pointer. As ready is never cleared, the pointer can still be used
// after the run has ended, for as long as this object lives.
void VPNClient::pause(const std::string& reason)
{
    if (ready() && state_->session)
        state_->session->thread_safe_pause(reason);
}

void VPNClient::resume()
{
    if (ready() && state_->session)
        state_->session->thread_safe_resume();
}

void VPNClient::reconnect(int seconds)
{
    if (ready() && state_->session)
        state_->session->thread_safe_reconnect(seconds);
}

void VPNClient::post_cc_msg(const std::string& msg)
{
    if (ready() && state_->session)
        state_->session->thread_safe_post_cc_msg(msg);
}

// Gives a default record until the set-up is complete; after that the event sink fills it from the
// last CONNECTED event it keeps.
ConnectionInfo VPNClient::connection_info()
{
    ConnectionInfo ci;
    if (ready() && state_->events)
        state_->events->get_connection_info(ci);
    return ci;
}

bool VPNClient::session_token(SessionToken& tok)
{
    if (!ready() || !state_->creds)
        return false;
    // Fetched into local strings first, so that tok stays unchanged when there is no session token
    // to give.
    std::string user;
    std::string session;
    if (!state_->creds->get_session_token(user, session))
        return false;
    tok.username = std::move(user);
    tok.session = std::move(session);
    return true;
}

// Uses the layout described at stats_name(). Before ready and for an index out of range the value
// is 0, which a caller cannot tell from a counter that has not moved.
std::int64_t VPNClient::stats_value(int index) const
{
    if (!ready() || !state_->stats || index < 0 || index >= N_STATS)
        return 0;
    if (index < N_TRAFFIC_STATS)
        return std::int64_t(state_->stats->get_stat(std::size_t(index)));
    return state_->stats->get_error_count(std::size_t(index - N_TRAFFIC_STATS));
}

// Element i belongs to stats_name(i). The counters are read one after another while the connection
// may be writing them, so the bundle is no snapshot of a single moment.
std::vector<std::int64_t> VPNClient::stats_bundle() const
{
    std::vector<std::int64_t> sv(N_STATS, 0);
    for (int i = 0; i < N_STATS; ++i)
        sv[std::size_t(i)] = stats_value(i);
    return sv;
}

InterfaceStats VPNClient::tun_stats() const
{
    InterfaceStats ret;
    if (!ready() || !state_->stats)
        return ret;
    const MySessionStats& s = *state_->stats;
    // The core counts from its side of the tunnel, the record from the interface's side.
    ret.bytesIn = std::int64_t(s.get_stat(SessionStats::TUN_BYTES_OUT));
    ret.packetsIn = std::int64_t(s.get_stat(SessionStats::TUN_PACKETS_OUT));
    // Follows the same reversal as the byte counts: what the core writes to the tunnel device is
    // what the interface receives, so a failed write is an input error.
    ret.errorsIn = s.get_error_count(Error::TUN_WRITE_ERROR);
    ret.bytesOut = std::int64_t(s.get_stat(SessionStats::TUN_BYTES_IN));
    ret.packetsOut = std::int64_t(s.get_stat(SessionStats::TUN_PACKETS_IN));
    ret.errorsOut = s.get_error_count(Error::TUN_READ_ERROR);
    return ret;
}

// Here the directions are not swapped, since the core and the record both look at the transport
// from the client's side.
TransportStats VPNClient::transport_stats() const
{
    TransportStats ret;
    if (!ready() || !state_->stats)
        return ret;
    const MySessionStats& s = *state_->stats;
    ret.bytesIn = std::int64_t(s.get_stat(SessionStats::BYTES_IN));
    ret.bytesOut = std::int64_t(s.get_stat(SessionStats::BYTES_OUT));
    ret.packetsIn = std::int64_t(s.get_stat(SessionStats::PACKETS_IN));
    ret.packetsOut = std::int64_t(s.get_stat(SessionStats::PACKETS_OUT));
    const Time last = s.last_packet_received();
    if (last.defined())
    {
        const Time now = ClientProto::Clock::now_time();
        // Stays 0 when the last packet carries the same time as now or a later one; testing the
        // order before subtracting keeps the difference from going below zero. For raw times 1000
        // and 1250 it becomes 250, and a difference beyond 32 bits is held at the largest value.
        std::uint32_t since = 0;
        if (now.is_infinite())
            since = 0xFFFFFFFFu;
        else if (last < now)
        {
            const Time::type diff = now.raw() - last.raw();
            since = diff > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(diff);
        }
        // An age above the limit is left out and the field keeps its default, just as when no
        // packet has been received. The test comes before the narrowing to a signed 32-bit value.
        if (since <= LAST_PACKET_RECEIVED_MAX)
            ret.lastPacketReceived = std::int32_t(since);
    }
    return ret;
}

// --- hook defaults

bool VPNClient::socket_protect(int, std::string, bool)
{
    return true;
}

// While this is false, connect_setup() leaves the override hook out of the options and the
// profile's remotes are used. An application that supplies remote_override() has to return true
// here as well.
bool VPNClient::remote_override_enabled()
{
    return false;
}

void VPNClient::remote_override(RemoteOverride&) {}

// Reached only when clockTickMS was set to a non-zero period, and then on the connection's thread,
// so an implementation that blocks holds up the connection.
void VPNClient::clock_tick() {}

} // namespace quor::ClientAPI
