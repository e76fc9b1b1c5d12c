// The HTTP proxy transport, in the order an attempt runs: start and proxy lookup,
// connect, CONNECT request, reading the reply, the tunnel, then the authentication
// steps a 407 leads to.
#include "core/transport/http_proxy.hpp"

#include "core/foundation/log.hpp"
#include "core/foundation/number.hpp"
#include "core/foundation/split.hpp"
#include "core/transport/endpoint_text.hpp"
#include "core/transport/ntlm.hpp"

namespace quor::HTTPProxyTransport {

namespace {

// Carries a VPN transport through an HTTP proxy by sending a CONNECT request and relaying bytes
// once the proxy answers 200. Control runs from transport_start() through an optional proxy
// lookup, start_connect_() and start_impl_() to send_connect_request(); from there the link's read
// and EOF handlers drive everything. Until tunnel_up_ is set, incoming bytes go to the reply
// parser, afterwards to the parent. A first 407 leads to an authentication step, which reconnects
// through retry_connect() with new headers. halt_ marks a stopped attempt, and handlers that may
// run late test it before acting.
constexpr char CRLF[] = "\r\n";
constexpr int STATUS_OK = 200;
constexpr int STATUS_FORBIDDEN = 403;
constexpr int STATUS_NOT_FOUND = 404;
constexpr int STATUS_BAD_GATEWAY = 502;
constexpr int STATUS_UNAVAILABLE = 503;
constexpr int STATUS_PROXY_AUTH_REQUIRED = 407;

// Sent with both NTLM messages, because NTLM authenticates a connection rather than a single
// request: the challenge and its answer must travel over the same socket.
constexpr char KEEP_ALIVE_LINE[] = "Proxy-Connection: Keep-Alive\r\n";

// Digest quotes the user name into a header line as it is: a CR or LF there would end
// the line and let the credentials add header lines of their own.
bool has_line_break(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

} // namespace

TransportClient::Ptr ClientConfig::new_transport_client_obj(asio::io_context& io_context, TransportClientParent* parent)
{
    return TransportClient::Ptr(new Client(io_context, this, parent));
}

// Called back from response_limit_.add() in proxy_read_handler(). Throwing leaves the read path at
// once, and tcp_read_handler() turns the exception into a proxy error that ends the attempt.
void Client::ProxyResponseLimit::bytes_exceeded()
{
    throw Exception("HTTP proxy response too large (> " + std::to_string(MAX_RESPONSE_BYTES) + " bytes)");
}

void Client::ProxyResponseLimit::lines_exceeded()
{
    throw Exception("HTTP proxy response too large (> " + std::to_string(MAX_RESPONSE_LINES) + " lines)");
}

Client::Client(asio::io_context& io_context, ClientConfig* config, TransportClientParent* parent)
    : AsyncResolvable(io_context), socket_(io_context), config_(config), parent_(parent)
{}

// A client dropped without a stop() still shuts its link, socket and lookup here. After an earlier
// stop() the halt_ test makes this call do nothing.
Client::~Client()
{
    stop();
}

// ---- starting, looking up and connecting

void Client::transport_start()
{
    // stop() leaves impl_ set, so once a link has been made a further transport_start() on this
    // client is ignored.
    if (impl_)
        return;
    if (!config_->proxy_options)
    {
        parent_->proxy_error(Error::PROXY_ERROR, "http_proxy_options not defined");
        return;
    }
    halt_ = false;
    // Called for the host and port it fills in; the result is ignored because the proxy, not this
    // client, connects to the VPN server, so no cached server address is needed.
    config_->remote_list->endpoint_available(&server_host_, &server_port_, nullptr);
    RemoteList& proxy_list = *config_->proxy_options->proxy_list;
    const bool cached = proxy_list.endpoint_available(&proxy_host_, &proxy_port_, nullptr);
    const Options& o = *config_->proxy_options;
    // Tested after the proxy list has been asked, so that proxy_host_ and proxy_port_ are filled
    // in for the error text, and before any lookup or connection begins.
    if (has_line_break(o.user_name) || has_line_break(o.user_password))
    {
        proxy_error(Error::PROXY_ERROR, CREDENTIALS_LINE_BREAK);
        return;
    }
    if (cached)
        start_connect_();
    else
    {
        parent_->transport_pre_resolve();
        // Takes the work guard that keeps the event loop alive while the lookup thread runs.
        // resolve_callback() and stop() both give it back through async_resolve_cancel().
        hold_event_loop();
        async_resolve_name(proxy_host_, proxy_port_);
    }
}

void Client::stop()
{
    if (halt_)
        return;
    // Set before anything is closed, so a second stop() returns early and a connect or resolve
    // handler that still arrives sees the flag and does nothing.
    halt_ = true;
    if (impl_)
        impl_->stop();
    std::error_code ignored;
    socket_.close(ignored);
    async_resolve_cancel();
}

void Client::resolve_callback(const std::error_code& error, results_type results)
{
    // Comes before the halt_ test so that the work guard is released on each path out of here; the
    // lookup itself has already delivered its result.
    async_resolve_cancel();
    if (halt_)
        return;
    if (error)
    {
        fail(Error::RESOLVE_ERROR,
             "DNS resolve error on '" + proxy_host_ + "' for TCP (HTTP proxy): " + error.message());
        return;
    }
    // No random source: the proxy's addresses are tried in the resolver's order.
    RemoteList& proxy_list = *config_->proxy_options->proxy_list;
    proxy_list.current_item().set_endpoint_range(results, nullptr);
    proxy_list.set_address_index(0);
    // start_connect_() can throw while making the endpoint. On this path the caller is the event
    // loop, so the exception is caught here and reported as a failed attempt.
    try
    {
        start_connect_();
    }
    catch (const std::exception& e)
    {
        stop();
        parent_->transport_error(Error::SUCCESS, e.what());
    }
}

void Client::start_connect_()
{
    config_->proxy_options->proxy_list->get_endpoint(proxy_endpoint_);
    QUOR_LOG("Contacting " << endpoint_text(proxy_endpoint_) << " via HTTP Proxy");
    parent_->transport_wait_proxy();

    std::error_code error;
    socket_.open(proxy_endpoint_.protocol(), error);
    if (error)
    {
        // No socket could be opened for this address family. Taking the connect handler's path
        // gives it the same treatment as a refused connection: the proxy list moves on and a TCP
        // connect error is counted.
        start_impl_(error);
        return;
    }
    // The hook must see the socket before it connects, and it is given the proxy's address, since
    // that is the peer this socket really talks to.
    if (config_->socket_protect
        && !config_->socket_protect->socket_protect(socket_.native_handle(), server_endpoint_addr()))
    {
        fail(Error::SOCKET_PROTECT_ERROR, "socket_protect error (HTTP Proxy)");
        return;
    }
    socket_.set_option(asio::ip::tcp::no_delay(true), error);
    // The handler holds a reference, so the client outlives the pending connect even if its owner
    // lets go. If it was stopped meanwhile, start_impl_() returns on halt_.
    socket_.async_connect(proxy_endpoint_,
                          [self = Ptr(this)](const std::error_code& error) { self->start_impl_(error); });
}

void Client::start_impl_(const std::error_code& error)
{
    if (halt_)
        return;
    if (error)
    {
        // The next attempt tries the proxy's next address.
        config_->proxy_options->proxy_list->next();
        fail(Error::TCP_CONNECT_ERROR, "TCP connect error on '" + proxy_host_ + ":" + proxy_port_ + "' ("
                                           + endpoint_text(proxy_endpoint_)
                                           + ") for TCP-via-HTTP-proxy session: " + error.message());
        return;
    }
    parent_->transport_wait();
    // Replaces the stopped link of the previous connection when this is an authentication retry.
    impl_.reset(
        new LinkImpl(socket_, this, 0, config_->free_list_max, (*config_->frame)[Frame::CTX_TCP_READ], config_->stats));
    // The proxy's reply is plain HTTP text, not VPN packets, so the link starts in raw mode.
    // proxy_connected() switches that off if the parent speaks the VPN protocol.
    impl_->set_raw_mode(true);
    impl_->start();
    // Counts connections, not requests: the final NTLM request reuses its connection and leaves
    // the count alone. proxy_reply_complete() uses it to tell a first 407 from a rejected retry.
    ++transactions_;
    send_connect_request();
}

void Client::send_connect_request()
{
    const std::string request =
        config_->proxy_options->connect_request(server_host_, server_port_, next_request_headers_);
    // Authentication headers serve one request; whoever needs them again must set them before the
    // next send.
    next_request_headers_.clear();
    QUOR_LOG("TO PROXY: " << request_for_log(request));

    BufferAllocated buf;
    (*config_->frame)[Frame::CTX_PROXY_REQUEST].prepare(buf);
    buf.write(reinterpret_cast<const unsigned char*>(request.data()), request.size());
    impl_->send(buf);
}

void Client::fail(Error::Type counted, const std::string& text)
{
    // Counts the error, then stops, then tells the parent, so the socket is already closed when
    // the parent reacts. proxy_error() keeps the same order but adds nothing to the stats.
    config_->stats->error(counted);
    stop();
    parent_->transport_error(Error::SUCCESS, text);
}

void Client::proxy_error(Error::Type code, const std::string& text)
{
    const std::string full = "on " + proxy_host_ + ":" + proxy_port_ + ": " + text;
    stop();
    parent_->proxy_error(code, full);
}

// ---- the TransportClient slots

bool Client::transport_send_const(const Buffer& buf)
{
    if (!impl_)
        return false;
    // send() needs a buffer it may modify, so the caller's constant one is copied. The copy has
    // the same capacity and start offset, which preserves the headroom in front of the data.
    BufferAllocated copy(buf.capacity(), 0);
    copy.init_headroom(buf.offset());
    copy.write(buf.c_data(), buf.size());
    return impl_->send(copy);
}

bool Client::transport_send(BufferAllocated& buf)
{
    return impl_ ? impl_->send(buf) : false;
}

void Client::reset_align_adjust(std::size_t align_adjust)
{
    if (impl_)
        impl_->reset_align_adjust(align_adjust);
}

// This is the proxy's address, not the VPN server's. server_endpoint_info() therefore pairs the
// server's host and port with the proxy's IP, and gives "TCPv4-via-HTTP" for a proxy reached over
// IPv4.
IP::Addr Client::server_endpoint_addr() const
{
    return IP::Addr::from_asio(proxy_endpoint_.address());
}

void Client::server_endpoint_info(std::string& host, std::string& port, std::string& proto, std::string& ip_addr) const
{
    const IP::Addr addr = server_endpoint_addr();
    host = server_host_;
    port = server_port_;
    const char* version = addr.version() == IP::Addr::V4 ? "v4" : addr.version() == IP::Addr::V6 ? "v6" : "v?";
    proto = std::string("TCP") + version + "-via-HTTP";
    ip_addr = addr.to_string();
}

Protocol Client::transport_protocol() const
{
    return Protocol(proxy_endpoint_.address().is_v4() ? Protocol::TCPv4 : Protocol::TCPv6);
}

// ---- the link's read handler

bool Client::tcp_read_handler(BufferAllocated& buf)
{
    if (tunnel_up_)
    {
        parent_->transport_recv(buf);
        return true;
    }
    // Oversized replies, header parse errors and bad NTLM replies all arrive here as exceptions
    // and become one PROXY_ERROR. Tunnel data above goes to the parent outside this try.
    try
    {
        proxy_read_handler(buf);
    }
    catch (const std::exception& e)
    {
        proxy_error(Error::PROXY_ERROR, e.what());
    }
    return true;
}

void Client::tcp_eof_handler()
{
    // With the tunnel up, a close is a network error. Before that, its meaning depends on how much
    // of the reply has been parsed, which proxy_eof_handler() decides.
    if (tunnel_up_)
    {
        config_->stats->error(Error::NETWORK_EOF_ERROR);
        tcp_error_handler("NETWORK_EOF_ERROR");
        return;
    }
    try
    {
        proxy_eof_handler();
    }
    catch (const std::exception& e)
    {
        proxy_error(Error::PROXY_ERROR, e.what());
    }
}

void Client::tcp_error_handler(const char* name)
{
    const std::string text =
        "Transport error on '" + server_host_ + "' via HTTP proxy " + proxy_host_ + ":" + proxy_port_ + " : " + name;
    stop();
    parent_->transport_error(Error::TRANSPORT_ERROR, text);
}

void Client::tcp_send_queue_drained()
{
    // The CONNECT request also drains the queue. Passing that on would invite the parent to send
    // VPN data before the proxy has opened the tunnel.
    if (tunnel_up_)
        parent_->transport_needs_send();
}

// ---- the proxy's reply

void Client::proxy_read_handler(BufferAllocated& buf)
{
    // Whole buffers are counted, including body bytes that are later skipped. The limit restarts
    // in retry_connect() but not between the two NTLM requests on one connection, so those replies
    // share one allowance.
    response_limit_.add(buf);

    if (reply_status_ == HTTP::ReplyParser::PARSE_PENDING)
    {
        QUOR_LOG("FROM PROXY: " << buf_to_string(buf));
        std::size_t used = 0;
        // The parser stops at the end of the header, and bytes behind it stay in buf. If "HTTP/1.1
        // 200 OK" and its blank line (19 bytes) arrive with 5 tunnel bytes, used is 19 and those 5
        // go on to proxy_connected().
        while (used < buf.size() && reply_status_ == HTTP::ReplyParser::PARSE_PENDING)
            reply_status_ = parser_.consume(reply_, buf[used++]);
        buf.advance(used);

        if (reply_status_ == HTTP::ReplyParser::PARSE_FAIL)
            throw Exception("HTTP proxy header parse error");
        if (reply_status_ == HTTP::ReplyParser::PARSE_SUCCESS)
        {
            if (reply_.status == STATUS_OK)
            {
                proxy_connected(buf, true);
                return;
            }
            if (ntlm_challenge_expected_)
                ntlm_auth_phase_2_pre();
            else
            {
                // Decided from the header alone: a proxy that keeps the connection open,
                // or sends a body, would otherwise leave the attempt waiting for a close.
                proxy_reply_complete();
                // The reply may have led to a stop or a reconnect with fresh parser state, so the
                // rest of this buffer, which belongs to the old connection, must not be looked at.
                return;
            }
        }
    }

    // The challenge's body must be drained before the next reply can be parsed on this connection.
    // With a Content-Length of 300 and 120 body bytes in the first buffer, 180 remain; the read
    // that brings them starts phase 2.
    if (body_to_skip_ && !halt_)
    {
        const std::size_t skip = std::min(body_to_skip_, buf.size());
        buf.advance(skip);
        body_to_skip_ -= skip;
        if (!body_to_skip_ && ntlm_challenge_expected_)
            ntlm_auth_phase_2();
    }
    // Anything else after a reply other than 200 is not ours to read.
}

void Client::proxy_connected(BufferAllocated& buf, bool notify)
{
    tunnel_up_ = true;
    if (parent_->transport_is_vpn_protocol())
    {
        // Done before transport_connecting(), so that anything the parent sends from that callback
        // already uses the link's packet mode.
        impl_->set_raw_mode(false);
        if (notify)
            parent_->transport_connecting();
        // The parent may have stopped this client from inside transport_connecting(); the leftover
        // bytes are then dropped.
        if (halt_)
            return;
        try
        {
            // Bytes that came in behind the proxy's header are fed back through the link, so that
            // they are handled like later reads. Without the VPN protocol they go straight to the
            // parent.
            impl_->inject(buf);
        }
        catch (const std::exception& e)
        {
            proxy_error(Error::PROXY_ERROR, std::string("post-header inject error: ") + e.what());
        }
    }
    else
    {
        if (notify)
            parent_->transport_connecting();
        if (!halt_)
            parent_->transport_recv(buf);
    }
}

void Client::proxy_eof_handler()
{
    // A complete reply gets this far when the connection closes in the middle of an NTLM
    // challenge's body; other complete replies were acted on as soon as their header ended.
    if (reply_status_ == HTTP::ReplyParser::PARSE_PENDING)
        proxy_error(Error::PROXY_ERROR, "HTTP proxy unexpected EOF: reply incomplete");
    else if (reply_status_ == HTTP::ReplyParser::PARSE_FAIL)
        proxy_error(Error::PROXY_ERROR, "HTTP proxy general error");
    else
        proxy_reply_complete();
}

void Client::proxy_reply_complete()
{
    switch (reply_.status)
    {
    case STATUS_FORBIDDEN: proxy_error(Error::PROXY_ERROR, "HTTP proxy returned Forbidden status code"); return;
    case STATUS_NOT_FOUND:
    case STATUS_BAD_GATEWAY:
    // The proxy itself answered and it is the VPN server that could not be reached, so the parent
    // gets code SUCCESS with a text instead of PROXY_ERROR.
    case STATUS_UNAVAILABLE: proxy_error(Error::SUCCESS, "HTTP proxy server could not connect to VPN server"); return;
    case STATUS_PROXY_AUTH_REQUIRED:
        // A 407 on the first connection asks for credentials. On a later one they have already
        // been offered, so the attempt ends here instead of looping between 407 and retry.
        if (transactions_ > 1)
            proxy_error(Error::PROXY_NEED_CREDS, "HTTP proxy credentials were not accepted");
        else if (config_->proxy_options->user_name.empty())
            proxy_error(Error::PROXY_NEED_CREDS, "HTTP proxy requires credentials");
        else
            choose_auth();
        return;
    default: proxy_error(Error::PROXY_ERROR, "HTTP proxy status code: " + std::to_string(reply_.status)); return;
    }
}

void Client::reset_reply_state()
{
    reply_status_ = HTTP::ReplyParser::PARSE_PENDING;
    reply_.reset();
    parser_.reset();
    ntlm_challenge_expected_ = false;
    body_to_skip_ = 0;
}

// Opens a new connection to the same proxy address with method_lines added to the next request.
// stop() sets halt_, so it must be cleared before start_connect_(), and the NTLM flag must be set
// after reset_reply_state(), which clears it.
void Client::retry_connect(const std::string& method_lines, bool expect_ntlm_challenge)
{
    const std::string headers = config_->proxy_options->generated_headers(server_host_) + method_lines;
    stop();
    halt_ = false;
    response_limit_.reset();
    tunnel_up_ = false;
    reset_reply_state();
    ntlm_challenge_expected_ = expect_ntlm_challenge;
    next_request_headers_ = headers;
    start_connect_();
}

// ---- authentication

HTTPProxy::ProxyAuthenticate::Ptr Client::get_proxy_authenticate_header(const char* scheme) const
{
    for (const HTTP::Header& h : reply_.headers)
    {
        if (!HTTP::same_word(h.name, "proxy-authenticate"))
            continue;
        HTTPProxy::ProxyAuthenticate::Ptr pa(new HTTPProxy::ProxyAuthenticate(h.value));
        if (HTTP::same_word(pa->scheme, scheme))
            return pa;
    }
    return HTTPProxy::ProxyAuthenticate::Ptr();
}

HTTPProxy::ProxyAuthenticate::Ptr Client::get_digest_header() const
{
    // A proxy may offer Digest once per algorithm (SHA-256 first, say, then MD5): take
    // the first one this client implements, or else the first, to be refused by name.
    HTTPProxy::ProxyAuthenticate::Ptr first;
    for (const HTTP::Header& h : reply_.headers)
    {
        if (!HTTP::same_word(h.name, "proxy-authenticate"))
            continue;
        HTTPProxy::ProxyAuthenticate::Ptr pa(new HTTPProxy::ProxyAuthenticate(h.value));
        if (!HTTP::same_word(pa->scheme, "digest"))
            continue;
        if (HTTPProxy::Digest::algorithm_supported(pa->parameters.get_value("algorithm")))
            return pa;
        if (!first)
            first = pa;
    }
    return first;
}

// Order of preference is NTLM, Digest, Basic, whatever order the proxy lists them in. Basic comes
// last and needs cleartext_allowed, because it merely encodes the password.
void Client::choose_auth()
{
    if (HTTPProxy::ProxyAuthenticate::Ptr pa = get_proxy_authenticate_header("ntlm"))
        ntlm_auth_phase_1(*pa);
    else if (HTTPProxy::ProxyAuthenticate::Ptr pa = get_digest_header())
        digest_auth(*pa);
    else if (HTTPProxy::ProxyAuthenticate::Ptr pa = get_proxy_authenticate_header("basic"))
    {
        if (!config_->proxy_options->cleartext_allowed)
            proxy_error(Error::PROXY_ERROR, "HTTP proxy Basic authentication not allowed by user preference");
        else
            basic_auth(*pa);
    }
    else
        proxy_error(Error::PROXY_ERROR, "HTTP proxy-authenticate method must be Basic, Digest, or NTLM");
}

void Client::log_method(const char* method, const HTTPProxy::ProxyAuthenticate& header) const
{
    QUOR_LOG("Proxy method: " << method << '\n' << header.to_string());
}

void Client::basic_auth(HTTPProxy::ProxyAuthenticate& header)
{
    log_method("Basic", header);
    const Options& o = *config_->proxy_options;
    retry_connect(HTTPProxy::Basic::authorization_line(o.user_name, o.user_password), false);
}

void Client::digest_auth(HTTPProxy::ProxyAuthenticate& header)
{
    log_method("Digest", header);
    std::string line;
    // Covers just the making of the header line, so a failure there asks for credentials. An
    // exception from retry_connect() passes to tcp_read_handler() and is reported as PROXY_ERROR.
    try
    {
        const Options& o = *config_->proxy_options;
        line = HTTPProxy::Digest::authorization_line(*config_->digest_factory, *config_->crypto_random, header,
                                                     o.user_name, o.user_password, server_host_ + ":" + server_port_);
    }
    catch (const std::exception& e)
    {
        proxy_error(Error::PROXY_NEED_CREDS, std::string("Digest Auth: ") + e.what());
        return;
    }
    retry_connect(line, false);
}

void Client::ntlm_auth_phase_1(HTTPProxy::ProxyAuthenticate& header)
{
    log_method("NTLM", header);
    retry_connect(
        std::string(KEEP_ALIVE_LINE) + "Proxy-Authorization: NTLM " + HTTPProxy::NTLM::NEGOTIATE_MESSAGE + CRLF, true);
}

void Client::ntlm_auth_phase_2_pre()
{
    // The length tells where the challenge reply ends on a connection that stays open. A value
    // that does not parse throws and ends the attempt.
    const std::size_t length =
        parse_number_throw<std::size_t>(reply_.headers.get_value_trim("content-length"), "content-length");
    if (length == 0)
        ntlm_auth_phase_2();
    else
        body_to_skip_ = length;
}

void Client::ntlm_auth_phase_2()
{
    // Cleared so that the reply to the final message is judged by proxy_reply_complete(): another
    // 407 then means rejected credentials, not a new challenge.
    ntlm_challenge_expected_ = false;
    if (reply_.status != STATUS_PROXY_AUTH_REQUIRED)
        throw Exception("NTLM phase-2 status is not ProxyAuthenticationRequired");
    std::string challenge;
    for (const HTTP::Header& h : reply_.headers)
    {
        if (!HTTP::same_word(h.name, "proxy-authenticate"))
            continue;
        std::vector<std::string> words;
        Split::by_space_void<std::vector<std::string>, StandardLex>(words, h.value);
        if (!words.empty() && HTTP::same_word(words[0], "ntlm"))
        {
            // "NTLM" followed by a token yields two words and the second is the challenge. A bare
            // "NTLM" leaves challenge empty, which is refused below.
            if (words.size() >= 2)
                challenge = words[1];
            break;
        }
    }
    if (challenge.empty())
        throw Exception("NTLM phase-2 response missing");
    ntlm_auth_phase_3(challenge);
}

void Client::ntlm_auth_phase_3(const std::string& challenge)
{
    try
    {
        const Options& o = *config_->proxy_options;
        const std::string message = HTTPProxy::NTLM::phase_3(*config_->digest_factory, challenge, o.user_name,
                                                             o.user_password, *config_->crypto_random);
        next_request_headers_ =
            o.generated_headers(server_host_) + KEEP_ALIVE_LINE + "Proxy-Authorization: NTLM " + message + CRLF;
        // The parser must be fresh before the next reply arrives. challenge is a separate string,
        // so clearing reply_ does not affect it, and the request goes out on the existing link
        // without a reconnect.
        reset_reply_state();
        send_connect_request();
    }
    catch (const std::exception& e)
    {
        proxy_error(Error::PROXY_NEED_CREDS, std::string("NTLM Auth: ") + e.what());
    }
}

} // namespace quor::HTTPProxyTransport
