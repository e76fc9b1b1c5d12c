// The threaded loopback server's accept loop and lifetime.
#include "tests/support/transport/threaded_server.hpp"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quor::test {

namespace {
// Listens on a kernel-chosen loopback port from construction on, then accepts on one thread and
// hands each accepted connection to a worker that runs serve() and closes the descriptor. stop_
// ends the accept loop, which looks at it between polls of at most 5 ms each.
constexpr int POLL_STEP_MS = 5;
} // namespace

ThreadedServer::ThreadedServer()
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // sin_port is still zero here, so bind() lets the kernel pick a free port; getsockname() then
    // writes the chosen one back into a.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0
        || ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    {
        if (listen_fd_ >= 0)
            ::close(listen_fd_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
}

ThreadedServer::~ThreadedServer()
{
    shutdown();
    ::close(listen_fd_);
}

void ThreadedServer::start()
{
    acceptor_ = std::thread([this] { accept_loop(); });
}

void ThreadedServer::shutdown()
{
    stop_ = true;
    // The acceptor must be joined first: it alone appends to workers_, so afterwards the vector
    // can be walked without mutex_.
    if (acceptor_.joinable())
        acceptor_.join();
    for (std::thread& t : workers_)
        if (t.joinable())
            t.join();
}

bool ThreadedServer::readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, POLL_STEP_MS) > 0;
}

void ThreadedServer::accept_loop()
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
        workers_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

} // namespace quor::test
