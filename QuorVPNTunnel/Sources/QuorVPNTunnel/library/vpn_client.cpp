// The core's tunnel-builder calls and hooks, turned into delegate messages.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_client.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_text.hpp"

#include "core/foundation/ipv4_addr.hpp"
#include "core/foundation/unicode.hpp"

namespace quor {

namespace {

// Both the empty text and the core's marker become nil. The comparison is exact and made on the
// raw text, before conversion.
std::optional<std::string> gateway_or_nil(const std::string& gateway)
{
    if (gateway.empty() || gateway == VPNClient::UNSPECIFIED_GATEWAY)
        return std::nullopt;
    return vpn_platformString(gateway);
}

// Emptiness is decided before conversion, which cannot turn a non-empty text into an empty one,
// since each bad byte still yields a character.
std::optional<std::string> nil_if_empty(const std::string& text)
{
    if (auto kept = vpn_nilIfEmpty(text))
        return vpn_platformString(*kept);
    return std::nullopt;
}

// Dotted netmask of an IPv4 prefix length; a length above 32 (or a negative one) throws
// the core's address error, which the core's tunnel set-up reports like any failure.
std::string ipv4_netmask(int prefix_length)
{
    // A prefix of 24 gives 255.255.255.0. The cast turns -1 into 4294967295, so negative lengths
    // fail the same upper limit.
    return IPv4::Addr::netmask_from_prefix_len(static_cast<unsigned int>(prefix_length)).to_string();
}

} // namespace

// Well-formed text is returned at once; otherwise the bytes are walked and legal sequences copied
// whole. The bytes 61 FF 62 come out as "a", U+FFFD, "b".
std::string vpn_platformString(const std::string& text)
{
    if (Unicode::is_valid_utf8(text))
        return text;
    static constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::string out;
    // A replacement puts three bytes where one was, so the spare 8 bytes cover four of them before
    // the string has to grow again.
    out.reserve(text.size() + 8);
    const auto* p = reinterpret_cast<const Unicode::UTF8*>(text.data());
    const Unicode::UTF8* const end = p + text.size();
    while (p < end)
    {
        // The lead byte alone gives the expected length: E2 has two trailing bytes, so 3.
        const std::size_t len = std::size_t(Unicode::trailingBytesForUTF8[*p]) + 1;
        // The order matters: the remaining length is checked before isLegalUTF8 reads the
        // sequence, so a cut-off character at the end is not read past the buffer. A final E2 82
        // needs 3 bytes but has 2, so E2 is replaced, then 82 as a stray continuation byte.
        if (len <= 4 && len <= std::size_t(end - p) && Unicode::isLegalUTF8(p, len))
        {
            out.append(reinterpret_cast<const char*>(p), len);
            p += len;
        }
        else
        {
            out += REPLACEMENT;
            // Only one byte is skipped, so a good character right after a bad lead byte survives:
            // C3 41 becomes U+FFFD and "A".
            ++p;
        }
    }
    return out;
}

// The reference is weak, so the client does not keep its delegate alive. Each forwarding call
// locks it afresh and holds it until the call returns.
VPNClient::VPNClient(std::weak_ptr<VPNClientDelegate> delegate) : delegate_(std::move(delegate)) {}

VPNClient::~VPNClient()
{
    config_.reset();
    delegate_.reset();
}

ClientAPI::EvalConfig VPNClient::apply_config(const ClientAPI::Config& config)
{
    // tun_builder_persist reads this copy later; a second call replaces it.
    config_ = std::make_unique<ClientAPI::Config>(config);
    return eval_config(config);
}

// --- the tunnel builder

bool VPNClient::tun_builder_new()
{
    // Clears what an earlier set-up left before the core sends new values. A vanished delegate is
    // not reported here but by the later calls that need it, which return false.
    if (auto d = delegate_.lock())
    {
        d->resetSettings();
        d->resetTun();
    }
    return true;
}

bool VPNClient::tun_builder_set_remote_address(const std::string& address, bool)
{
    auto d = delegate_.lock();
    // False means either that the delegate is gone or that it refused. The address family flag is
    // not passed on; the delegate sees only the text.
    return d && d->setRemoteAddress(vpn_platformString(address));
}

bool VPNClient::tun_builder_add_address(const std::string& address, int prefix_length, const std::string& gateway,
                                        bool ipv6, bool)
{
    auto d = delegate_.lock();
    if (!d)
        return false;
    if (ipv6)
        return d->addIPV6AddressPrefixLengthGateway(vpn_platformString(address), prefix_length, gateway_or_nil(gateway));
    return d->addIPV4AddressSubnetMaskGateway(vpn_platformString(address), ipv4_netmask(prefix_length),
                                              gateway_or_nil(gateway));
}

bool VPNClient::tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int)
{
    // With neither family to reroute there is nothing to add, so this succeeds even without a
    // delegate.
    if (!ipv4 && !ipv6)
        return true;
    auto d = delegate_.lock();
    if (!d)
        return false;
    if (ipv4)
    {
        const bool added = d->addIPV4Route(platform::NEIPv4Route::defaultRoute());
        // This ends the IPv4-only case, and also the case of both families when the IPv4 route was
        // refused; the IPv6 route is then not tried.
        if (!added || !ipv6)
            return added;
    }
    return d->addIPV6Route(platform::NEIPv6Route::defaultRoute());
}

// Common part of adding and excluding, which differ only in the delegate method called at the end.
// The core's metric is dropped by both callers.
bool VPNClient::add_or_exclude_route(bool add, const std::string& address, int prefix_length, bool ipv6)
{
    auto d = delegate_.lock();
    if (!d)
        return false;
    if (ipv6)
    {
        auto route = std::make_shared<platform::NEIPv6Route>(vpn_platformString(address), prefix_length);
        return add ? d->addIPV6Route(route) : d->excludeIPV6Route(route);
    }
    // A bad prefix length throws here, before the delegate has been given anything.
    auto route = std::make_shared<platform::NEIPv4Route>(vpn_platformString(address), ipv4_netmask(prefix_length));
    return add ? d->addIPV4Route(route) : d->excludeIPV4Route(route);
}

bool VPNClient::tun_builder_add_route(const std::string& address, int prefix_length, int, bool ipv6)
{
    return add_or_exclude_route(true, address, prefix_length, ipv6);
}

bool VPNClient::tun_builder_exclude_route(const std::string& address, int prefix_length, int, bool ipv6)
{
    return add_or_exclude_route(false, address, prefix_length, ipv6);
}

bool VPNClient::tun_builder_add_dns_server(const std::string& address, bool)
{
    auto d = delegate_.lock();
    return d && d->addDNS(vpn_platformString(address));
}

bool VPNClient::tun_builder_add_search_domain(const std::string& domain)
{
    auto d = delegate_.lock();
    return d && d->addSearchDomain(vpn_platformString(domain));
}

bool VPNClient::tun_builder_set_mtu(int mtu)
{
    auto d = delegate_.lock();
    return d && d->setMTU(mtu);
}

bool VPNClient::tun_builder_set_session_name(const std::string& name)
{
    auto d = delegate_.lock();
    return d && d->setSessionName(vpn_platformString(name));
}

bool VPNClient::tun_builder_add_proxy_bypass(const std::string& bypass_host)
{
    auto d = delegate_.lock();
    return d && d->addProxyBypassHost(vpn_platformString(bypass_host));
}

bool VPNClient::tun_builder_set_proxy_auto_config_url(const std::string& url)
{
    const std::optional<platform::NSURL> u = platform::NSURL::URLWithString(url);
    // A text the platform cannot turn into a URL is refused before the delegate is consulted.
    if (!u)
        return false;
    auto d = delegate_.lock();
    return d && d->setProxyAutoConfigurationURL(*u);
}

bool VPNClient::tun_builder_set_proxy_http(const std::string& host, int port)
{
    auto d = delegate_.lock();
    // HTTP and HTTPS servers go through the same delegate method; only the protocol argument tells
    // them apart.
    return d && d->setProxyServerProtocol(platform::NEProxyServer{vpn_platformString(host), port},
                                          VPNProxyServerProtocol::HTTP);
}

bool VPNClient::tun_builder_set_proxy_https(const std::string& host, int port)
{
    auto d = delegate_.lock();
    return d && d->setProxyServerProtocol(platform::NEProxyServer{vpn_platformString(host), port},
                                          VPNProxyServerProtocol::HTTPS);
}

bool VPNClient::tun_builder_set_block_ipv6(bool block)
{
    return block;
}

int VPNClient::tun_builder_establish()
{
    auto d = delegate_.lock();
    // The handle is asked for only after the tunnel has been established, and the one lock held
    // across both calls keeps the delegate alive between them. -1 tells the core that there is no
    // tunnel.
    if (!d || !d->establishTunnel())
        return -1;
    return d->socketHandle();
}

bool VPNClient::tun_builder_persist()
{
    // Answers false until apply_config has stored a record.
    return config_ && config_->tunPersist;
}

void VPNClient::tun_builder_teardown(bool)
{
    // Makes the same two resets in the same order as tun_builder_new, whether or not the core is
    // disconnecting.
    if (auto d = delegate_.lock())
    {
        d->resetSettings();
        d->resetTun();
    }
}

// --- the client API's hooks

bool VPNClient::socket_protect(int, std::string, bool)
{
    return true;
}

// When the connection time-out passes the core stops rather than waiting paused.
bool VPNClient::pause_on_connection_timeout()
{
    return false;
}

void VPNClient::event(const ClientAPI::Event& event)
{
    // The error flag alone picks the delegate method. The fatal flag travels only with errors; on
    // an ordinary event it is ignored.
    auto d = delegate_.lock();
    if (!d)
        return;
    const std::string name = vpn_platformString(event.name);
    // An event without text arrives as nil, so the delegate need not test for an empty message.
    const std::optional<std::string> message = nil_if_empty(event.info);
    if (event.error)
        d->clientErrorNameFatalMessage(name, event.fatal, message);
    else
        d->clientEventNameMessage(name, message);
}

void VPNClient::log(const ClientAPI::LogInfo& info)
{
    // The line may hold arbitrary bytes, so it is converted like the other text. Without a
    // delegate it is dropped, not kept for later.
    if (auto d = delegate_.lock())
        d->clientLogMessage(vpn_platformString(info.text));
}

// No external keys here: the records stay as the core filled them.
void VPNClient::external_pki_cert_request(ClientAPI::ExternalPKICertRequest&) {}

void VPNClient::external_pki_sign_request(ClientAPI::ExternalPKISignRequest&) {}

// Runs on the connection thread, so whatever the delegate does in tick holds up the core until it
// returns.
void VPNClient::clock_tick()
{
    if (auto d = delegate_.lock())
        d->tick();
}

} // namespace quor
