// The loopback test server's sockets, loop thread and public operations; the protocol
// work of each client is in server_session.cpp.
#include "tests/support/server/loopback_server.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <memory>
#include <set>

#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "core/protocol/scramble.hpp"
#include "core/transport/udp_batch_io.hpp"
#include "tests/support/server/server_session.hpp"

namespace quor::test {

namespace {

constexpr std::size_t UDP_READ_SIZE = UdpBatchIO::MAX_COALESCED;
// Datagrams taken per receive call, and per turn before the loop's timers and posted
// calls run again.
constexpr int UDP_READ_WIDTH = 16;
constexpr int UDP_TURN_LIMIT = 64;
// Replies held back before they leave anyway: a client that sent a burst gets the first
// part while the rest is still being made, instead of waiting for all of it.
constexpr std::size_t UDP_HOLD_LIMIT = 16;
constexpr std::size_t TCP_READ_SIZE = 16384;
constexpr std::size_t TCP_LENGTH_PREFIX = 2;
// Bounds what a client that does not read can make the server hold: beyond it, packets
// to that client are dropped (the reliable layer of the client will ask again).
constexpr std::size_t TCP_MAX_QUEUED = 1024;
constexpr auto LOOP_CALL_BOUND = std::chrono::seconds(5);

// Whether the server drops this client packet (drop_first_packets, over the server's life).
bool drop_first(LoopbackServer::Shared& shared)
{
    const std::size_t limit = shared.drop_first_packets;
    std::size_t dropped = shared.counters.packets_dropped;
    while (dropped < limit)
        if (shared.counters.packets_dropped.compare_exchange_weak(dropped, dropped + 1))
            return true;
    return false;
}

// Whether a datagram opens a session: only a client's hard reset does, as on a real
// server; anything else from an unknown source is stray (a client the server forgot).
bool is_hard_reset(const unsigned char* data, std::size_t size, const Scramble& scramble)
{
    if (size == 0)
        return false;
    // Every scramble method maps the first byte on its own.
    unsigned char first = data[0];
    Buffer one(&first, 1, true);
    scrambleBuffer(one, scramble, true);
    const unsigned int op = wire::opcode(first);
    return op == wire::OP_RESET_CLIENT_V2 || op == wire::OP_RESET_CLIENT_V3;
}

LoopbackServerConfig snapshot(const LoopbackServer::Shared& shared)
{
    std::lock_guard<std::mutex> lock(shared.mutex);
    return shared.config;
}

} // namespace

// ---- the loop: sockets and sessions, touched only on the loop thread once it runs

class TcpConnection;

class LoopbackServer::Loop
{
  public:
    Loop(Shared& shared, unsigned short udp_port, unsigned short tcp_port);

    void begin();
    void shutdown();
    void forget_udp(const asio::ip::udp::endpoint& from);
    void forget_tcp(const std::shared_ptr<TcpConnection>& c);
    // Calls fn for every live session; the number for which it answered true.
    std::size_t each_session(const std::function<bool(ServerSession&)>& fn);
    std::size_t session_count() const;
    // Closes every session and connection, the sockets stay; the number closed.
    std::size_t drop_all();

    Shared& shared;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::ip::udp::socket udp;
    asio::ip::tcp::acceptor tcp;

  private:
    void wait_udp();
    void receive_udp_turn();
    void take_udp(const unsigned char* data, std::size_t size);
    // Replies made while a turn's datagrams are read leave together at its end.
    void send_udp(const unsigned char* data, std::size_t size, const asio::ip::udp::endpoint& to);
    void send_held_udp();
    // The session of the current sender; a new one for a hard reset; else none.
    std::shared_ptr<ServerSession> udp_session_for(const unsigned char* data, std::size_t size);
    void accept_tcp();

    // UDP_READ_WIDTH datagrams of UDP_READ_SIZE; left uninitialised, so that only the
    // pages datagrams reach are ever backed by memory.
    std::unique_ptr<unsigned char[]> udp_buf_;
    std::array<asio::ip::udp::endpoint, UDP_READ_WIDTH> udp_froms_;
    asio::ip::udp::endpoint udp_from_;
    bool holding_sends_ = false;
    // Replies of one size to one client leave as one segmented send, and a client's
    // datagrams may come in coalesced, as a server built for throughput would have it.
    bool segmenting_ = false;
    std::size_t held_count_ = 0;
    // Kept between turns so that a held reply reuses the storage of an earlier one.
    std::vector<std::vector<unsigned char>> held_;
    std::array<asio::ip::udp::endpoint, UDP_HOLD_LIMIT> held_to_;
    std::map<asio::ip::udp::endpoint, std::shared_ptr<ServerSession>> udp_sessions_;
    std::deque<asio::ip::udp::endpoint> udp_order_; // oldest first
    std::set<std::shared_ptr<TcpConnection>> tcp_connections_;
    bool listening_ = false;
    bool down_ = false;
};

// One TCP client: 2-byte length framing both ways, one session.
class TcpConnection : public std::enable_shared_from_this<TcpConnection>
{
  public:
    TcpConnection(LoopbackServer::Loop& loop, asio::ip::tcp::socket socket)
        : loop_(loop), socket_(std::move(socket)), buf_(TCP_READ_SIZE)
    {}

    void begin(const LoopbackServerConfig& config)
    {
        std::weak_ptr<TcpConnection> self = weak_from_this();
        session_ = std::make_shared<ServerSession>(
            loop_.io, loop_.shared, config, true,
            [self](const unsigned char* data, std::size_t size) {
                if (auto c = self.lock())
                    c->write(data, size);
            },
            [self] {
                if (auto c = self.lock())
                    c->close();
            });
        read();
    }

    void close()
    {
        if (closed_)
            return;
        closed_ = true;
        if (session_)
            session_->close();
        std::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        loop_.forget_tcp(shared_from_this());
    }

    ServerSession* session() { return closed_ ? nullptr : session_.get(); }

  private:
    void read()
    {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(buf_), [self](const std::error_code& ec, std::size_t n) {
            if (self->closed_)
                return;
            if (ec)
            {
                self->close();
                return;
            }
            self->take(n);
            if (!self->closed_)
                self->read();
        });
    }

    // Cuts the stream into packets; a zero length cannot come from a sound client and
    // ends the connection.
    void take(std::size_t n)
    {
        stream_.insert(stream_.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
        std::size_t pos = 0;
        auto session = session_; // the session may close the connection while it reads
        while (!closed_ && stream_.size() - pos >= TCP_LENGTH_PREFIX)
        {
            const std::size_t len = (std::size_t(stream_[pos]) << 8) | stream_[pos + 1];
            if (len == 0)
            {
                close();
                return;
            }
            if (stream_.size() - pos < TCP_LENGTH_PREFIX + len)
                break;
            const unsigned char* packet = stream_.data() + pos + TCP_LENGTH_PREFIX;
            pos += TCP_LENGTH_PREFIX + len;
            ++loop_.shared.counters.packets_in;
            if (!drop_first(loop_.shared))
                session->recv(packet, len);
        }
        stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(pos));
    }

    void write(const unsigned char* data, std::size_t size)
    {
        if (closed_ || size == 0 || size > 0xFFFF || queue_.size() >= TCP_MAX_QUEUED)
            return;
        std::vector<unsigned char> framed;
        framed.reserve(size + TCP_LENGTH_PREFIX);
        framed.push_back(static_cast<unsigned char>(size >> 8));
        framed.push_back(static_cast<unsigned char>(size));
        framed.insert(framed.end(), data, data + size);
        queue_.push_back(std::move(framed));
        if (queue_.size() == 1)
            write_front();
    }

    void write_front()
    {
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(queue_.front()), [self](const std::error_code& ec, std::size_t) {
            if (self->closed_)
                return;
            if (ec)
            {
                self->close();
                return;
            }
            self->queue_.pop_front();
            if (!self->queue_.empty())
                self->write_front();
        });
    }

    LoopbackServer::Loop& loop_;
    asio::ip::tcp::socket socket_;
    std::vector<unsigned char> buf_;
    std::vector<unsigned char> stream_;
    std::deque<std::vector<unsigned char>> queue_;
    std::shared_ptr<ServerSession> session_;
    bool closed_ = false;
};

LoopbackServer::Loop::Loop(Shared& shared, unsigned short udp_port, unsigned short tcp_port)
    : shared(shared), work(asio::make_work_guard(io)), udp(io), tcp(io), udp_buf_(std::make_unique_for_overwrite<unsigned char[]>(UDP_READ_SIZE * UDP_READ_WIDTH))
{
    const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");
    udp.open(asio::ip::udp::v4());
    udp.bind(asio::ip::udp::endpoint(loopback, udp_port));
    udp.non_blocking(true);
    UdpBatchIO::enable_coalescing(udp.native_handle());
    segmenting_ = UdpBatchIO::can_segment(udp.native_handle());
    tcp.open(asio::ip::tcp::v4());
    tcp.set_option(asio::socket_base::reuse_address(true));
    tcp.bind(asio::ip::tcp::endpoint(loopback, tcp_port));
    // Bound but not listening: the port stays ours and every connection is refused.
    if (!snapshot(shared).refuse_tcp)
    {
        tcp.listen();
        listening_ = true;
    }
}

void LoopbackServer::Loop::begin()
{
    wait_udp();
    if (listening_)
        accept_tcp();
}

void LoopbackServer::Loop::shutdown()
{
    down_ = true;
    std::error_code ec;
    udp.close(ec);
    tcp.close(ec);
    for (auto& [from, s] : udp_sessions_)
        s->close();
    udp_sessions_.clear();
    udp_order_.clear();
    // close() takes each connection out of the set.
    while (!tcp_connections_.empty())
    {
        auto c = *tcp_connections_.begin();
        c->close();
        tcp_connections_.erase(c);
    }
    work.reset();
}

void LoopbackServer::Loop::wait_udp()
{
    udp.async_wait(asio::ip::udp::socket::wait_read, [this](const std::error_code& ec) {
        if (down_ || !udp.is_open())
            return;
        // A failed wait is followed by a receive that takes the socket's error.
        (void)ec;
        receive_udp_turn();
    });
}

// Reads until the socket has nothing more or the turn's limit is reached; the replies
// made meanwhile are held and sent together once the turn's datagrams are handled.
void LoopbackServer::Loop::receive_udp_turn()
{
    std::array<UdpBatchIO::Inbound, UDP_READ_WIDTH> in{};
    holding_sends_ = true;
    bool drained = false;
    for (int budget = UDP_TURN_LIMIT; budget > 0 && !down_ && udp.is_open();)
    {
        const int n = std::min(UDP_READ_WIDTH, budget);
        for (int i = 0; i < n; ++i)
        {
            in[std::size_t(i)].data = udp_buf_.get() + std::size_t(i) * UDP_READ_SIZE;
            in[std::size_t(i)].capacity = UDP_READ_SIZE;
            in[std::size_t(i)].from = udp_froms_[std::size_t(i)].data();
            in[std::size_t(i)].from_capacity = socklen_t(udp_froms_[std::size_t(i)].capacity());
        }
        const int got = UdpBatchIO::receive(udp.native_handle(), in.data(), n);
        if (got < 0)
        {
            // A failed receive (an unreachable client's port, say) takes the error off
            // the socket; the datagrams behind it are read next.
            --budget;
            continue;
        }
        for (int i = 0; i < got && !down_; ++i)
        {
            udp_from_ = udp_froms_[std::size_t(i)];
            udp_from_.resize(in[std::size_t(i)].from_size);
            UdpBatchIO::each_datagram(in[std::size_t(i)], [this](const unsigned char* data, std::size_t size) {
                if (!down_)
                    take_udp(data, std::min(size, UDP_READ_SIZE));
            });
        }
        budget -= got;
        if (got < n)
        {
            drained = true;
            break;
        }
    }
    holding_sends_ = false;
    if (down_ || !udp.is_open())
        return;
    send_held_udp();
    if (drained)
        wait_udp();
    else
        asio::post(io, [this] {
            if (!down_ && udp.is_open())
                receive_udp_turn();
        });
}

void LoopbackServer::Loop::take_udp(const unsigned char* data, std::size_t size)
{
    if (size == 0)
        return;
    ++shared.counters.packets_in;
    if (drop_first(shared))
        return;
    // Held here: the session may have itself forgotten while it reads.
    if (std::shared_ptr<ServerSession> session = udp_session_for(data, size))
        session->recv(data, size);
    else
        ++shared.counters.stray_packets;
}

void LoopbackServer::Loop::send_udp(const unsigned char* data, std::size_t size, const asio::ip::udp::endpoint& to)
{
    if (!holding_sends_)
    {
        std::error_code ec;
        // A full socket buffer drops the packet, as the network would.
        udp.send_to(asio::buffer(data, size), to, 0, ec);
        return;
    }
    if (held_count_ == UDP_HOLD_LIMIT)
        send_held_udp();
    if (held_count_ == held_.size())
        held_.emplace_back();
    held_[held_count_].assign(data, data + size);
    held_to_[held_count_] = to;
    ++held_count_;
}

void LoopbackServer::Loop::send_held_udp()
{
    std::array<UdpBatchIO::Outbound, UDP_HOLD_LIMIT> out{};
    const int count = int(held_count_);
    for (int i = 0; i < count; ++i)
        out[std::size_t(i)] = {held_[std::size_t(i)].data(), held_[std::size_t(i)].size(),
                               held_to_[std::size_t(i)].data(), socklen_t(held_to_[std::size_t(i)].size())};
    held_count_ = 0;
    for (int next = 0; next < count;)
    {
        const int sent = UdpBatchIO::send_segmented(udp.native_handle(), out.data() + next, count - next, segmenting_);
        // A datagram that cannot go (a full socket buffer) is dropped, as the network
        // would; the ones behind it still go.
        next += sent > 0 ? sent : 1;
    }
}

std::shared_ptr<ServerSession> LoopbackServer::Loop::udp_session_for(const unsigned char* data, std::size_t size)
{
    if (auto it = udp_sessions_.find(udp_from_); it != udp_sessions_.end())
        return it->second;
    const LoopbackServerConfig config = snapshot(shared);
    if (!is_hard_reset(data, size, config.peer.scramble))
        return nullptr;
    while (!udp_order_.empty() && udp_sessions_.size() >= std::max<std::size_t>(config.max_sessions, 1))
        forget_udp(udp_order_.front());
    const asio::ip::udp::endpoint to = udp_from_;
    auto session = std::make_shared<ServerSession>(
        io, shared, config, false,
        [this, to](const unsigned char* packet, std::size_t packet_size) { send_udp(packet, packet_size, to); },
        [this, to] { forget_udp(to); });
    udp_sessions_[to] = session;
    udp_order_.push_back(to);
    ++shared.counters.udp_sessions;
    return session;
}

void LoopbackServer::Loop::accept_tcp()
{
    tcp.async_accept([this](const std::error_code& ec, asio::ip::tcp::socket socket) {
        if (down_)
            return;
        if (!ec)
        {
            ++shared.counters.tcp_connections;
            socket.set_option(asio::ip::tcp::no_delay(true));
            auto c = std::make_shared<TcpConnection>(*this, std::move(socket));
            tcp_connections_.insert(c);
            c->begin(snapshot(shared));
        }
        if (!down_ && tcp.is_open())
            accept_tcp();
    });
}

void LoopbackServer::Loop::forget_udp(const asio::ip::udp::endpoint& from)
{
    auto it = udp_sessions_.find(from);
    if (it == udp_sessions_.end())
        return;
    it->second->close();
    udp_sessions_.erase(it);
    std::erase(udp_order_, from);
}

void LoopbackServer::Loop::forget_tcp(const std::shared_ptr<TcpConnection>& c)
{
    tcp_connections_.erase(c);
}

std::size_t LoopbackServer::Loop::each_session(const std::function<bool(ServerSession&)>& fn)
{
    std::vector<std::shared_ptr<ServerSession>> all;
    for (auto& [from, s] : udp_sessions_)
        all.push_back(s);
    std::vector<std::shared_ptr<TcpConnection>> conns(tcp_connections_.begin(), tcp_connections_.end());
    std::size_t n = 0;
    for (auto& s : all)
        n += !s->closed() && fn(*s);
    for (auto& c : conns)
        if (ServerSession* s = c->session())
            n += fn(*s);
    return n;
}

std::size_t LoopbackServer::Loop::drop_all()
{
    const std::size_t n = session_count();
    while (!udp_order_.empty())
        forget_udp(udp_order_.front());
    while (!tcp_connections_.empty())
    {
        auto c = *tcp_connections_.begin();
        c->close();
        tcp_connections_.erase(c);
    }
    return n;
}

std::size_t LoopbackServer::Loop::session_count() const
{
    return udp_sessions_.size() + tcp_connections_.size();
}

// ---- the server

LoopbackServer::LoopbackServer(LoopbackServerConfig config)
    : shared_(std::make_shared<Shared>()), counters_(shared_->counters)
{
    shared_->config = std::move(config);
    shared_->silent = shared_->config.silent;
    shared_->drop_first_packets = shared_->config.drop_first_packets;
}

LoopbackServer::~LoopbackServer()
{
    stop();
}

void LoopbackServer::start(unsigned short udp_port, unsigned short tcp_port)
{
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (running_)
        return;
    auto loop = std::make_unique<Loop>(*shared_, udp_port ? udp_port : udp_port_.load(),
                                       tcp_port ? tcp_port : tcp_port_.load());
    udp_port_ = loop->udp.local_endpoint().port();
    tcp_port_ = loop->tcp.local_endpoint().port();
    loop_ = std::move(loop);
    loop_->begin();
    Loop* l = loop_.get();
    thread_ = std::thread([l] { l->io.run(); });
    running_ = true;
}

void LoopbackServer::stop()
{
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (!running_)
        return;
    Loop* l = loop_.get();
    asio::post(l->io, [l] { l->shutdown(); });
    thread_.join();
    loop_.reset();
    running_ = false;
}

void LoopbackServer::restart()
{
    stop();
    start();
}

void LoopbackServer::restart(LoopbackServerConfig config)
{
    stop();
    set_config(std::move(config));
    start();
}

LoopbackServerConfig LoopbackServer::config() const
{
    return snapshot(*shared_);
}

void LoopbackServer::set_config(LoopbackServerConfig config)
{
    const bool silent = config.silent;
    const std::size_t drop = config.drop_first_packets;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->config = std::move(config);
    }
    shared_->silent = silent;
    shared_->drop_first_packets = drop;
}

void LoopbackServer::set_silent(bool silent)
{
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->config.silent = silent;
    }
    shared_->silent = silent;
}

bool LoopbackServer::on_loop(const std::function<void(Loop&)>& fn) const
{
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (!running_)
        return false;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    Loop* l = loop_.get();
    asio::post(l->io, [l, fn, done] {
        fn(*l);
        done->set_value();
    });
    return f.wait_for(LOOP_CALL_BOUND) == std::future_status::ready;
}

// The loop's answer travels through shared state, so a call that gave up waiting leaves
// nothing dangling behind.
std::size_t LoopbackServer::on_sessions(const std::function<bool(ServerSession&)>& fn) const
{
    auto result = std::make_shared<std::atomic<std::size_t>>(0);
    if (!on_loop([result, fn](Loop& l) { *result = l.each_session(fn); }))
        return 0;
    return *result;
}

std::size_t LoopbackServer::send_control(const std::string& text)
{
    return on_sessions([text](ServerSession& s) { return s.send_control(text); });
}

std::size_t LoopbackServer::inject(const std::vector<unsigned char>& ip_packet)
{
    return inject_burst({ip_packet});
}

std::size_t LoopbackServer::inject_burst(std::vector<std::vector<unsigned char>> ip_packets)
{
    return on_sessions([packets = std::move(ip_packets)](ServerSession& s) { return s.inject(packets); });
}

std::size_t LoopbackServer::renegotiate()
{
    return on_sessions([](ServerSession& s) { return s.renegotiate(); });
}

std::size_t LoopbackServer::drop_sessions()
{
    auto result = std::make_shared<std::atomic<std::size_t>>(0);
    if (!on_loop([result](Loop& l) { *result = l.drop_all(); }))
        return 0;
    return *result;
}

std::size_t LoopbackServer::sessions() const
{
    auto result = std::make_shared<std::atomic<std::size_t>>(0);
    if (!on_loop([result](Loop& l) { *result = l.session_count(); }))
        return 0;
    return *result;
}

std::optional<ClientAuth> LoopbackServer::last_auth() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->last_auth;
}

std::vector<std::vector<unsigned char>> LoopbackServer::take_received_packets()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    std::vector<std::vector<unsigned char>> out(std::make_move_iterator(shared_->received.begin()),
                                                std::make_move_iterator(shared_->received.end()));
    shared_->received.clear();
    return out;
}

std::vector<std::string> LoopbackServer::received_control_messages() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return {shared_->control_in.begin(), shared_->control_in.end()};
}

bool LoopbackServer::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pred();
}

} // namespace quor::test
