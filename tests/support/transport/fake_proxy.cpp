// The scripted proxy's threads: one accepting, one per connection, each waiting in
// short polls so that the proxy stops promptly whatever its connections are doing.
#include "tests/support/transport/fake_proxy.hpp"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quor::test {

namespace {

constexpr int POLL_STEP_MS = 5;
constexpr std::size_t MAX_REQUEST = 65536;
constexpr char END_OF_HEADER[] = "\r\n\r\n";

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, POLL_STEP_MS) > 0;
}

bool send_all(int fd, const char* data, std::size_t size)
{
    while (size)
    {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

} // namespace

std::string http_reply(int status, const std::string& reason, const std::string& headers, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers + "\r\n" + body;
}

FakeProxy::FakeProxy()
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0
        || ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("fake proxy cannot listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeProxy::~FakeProxy()
{
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : workers_)
        t.join();
    ::close(listen_fd_);
}

void FakeProxy::script(Exchange exchange)
{
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(exchange));
}

std::vector<std::string> FakeProxy::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool FakeProxy::next_exchange(Exchange& exchange)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (script_.empty())
        return false;
    exchange = std::move(script_.front());
    script_.pop_front();
    return true;
}

void FakeProxy::accept_loop()
{
    while (!stop_)
    {
        if (!readable(listen_fd_))
            continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++connections_;
        std::lock_guard<std::mutex> lock(mutex_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

bool FakeProxy::read_request(int fd, std::string& pending, std::string& request)
{
    for (;;)
    {
        const std::size_t end = pending.find(END_OF_HEADER);
        if (end != std::string::npos)
        {
            request = pending.substr(0, end + 4);
            pending.erase(0, end + 4);
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
            return true;
        }
        if (pending.size() > MAX_REQUEST)
            return false;
        while (!readable(fd))
            if (stop_)
                return false;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return false;
        pending.append(buf, std::size_t(n));
    }
}

void FakeProxy::serve(int fd)
{
    std::string pending, request;
    Exchange exchange;
    bool open = true;
    while (open && !stop_ && read_request(fd, pending, request) && next_exchange(exchange))
    {
        const std::size_t piece = exchange.piece ? exchange.piece : exchange.reply.size();
        for (std::size_t at = 0; at < exchange.reply.size() && open; at += piece)
        {
            open = send_all(fd, exchange.reply.data() + at, std::min(piece, exchange.reply.size() - at));
            if (exchange.piece)
                ::usleep(1000);
        }
        if (exchange.then == Then::AWAIT_REQUEST)
            continue;
        if (exchange.then == Then::TUNNEL && open)
        {
            if (!pending.empty())
                send_all(fd, pending.data(), pending.size());
            char buf[4096];
            while (!stop_)
            {
                if (!readable(fd))
                    continue;
                const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
                if (n <= 0 || !send_all(fd, buf, std::size_t(n)))
                    break;
            }
        }
        else if (exchange.then == Then::HOLD)
        {
            char buf[4096];
            while (!stop_)
                if (readable(fd) && ::recv(fd, buf, sizeof(buf), 0) <= 0)
                    break;
        }
        open = false;
    }
    ::close(fd);
}

} // namespace quor::test
