// A TCP server on 127.0.0.1 that runs on threads of its own, for tests whose event loop
// is not running while the server must answer (blocking clients, real proxies calling
// back): one thread accepts, one thread serves each connection. Every wait is a short
// poll, so the server stops promptly whatever its connections are doing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quor::test {

class ThreadedServer
{
  public:
    ThreadedServer(const ThreadedServer&) = delete;
    ThreadedServer& operator=(const ThreadedServer&) = delete;
    virtual ~ThreadedServer();

    std::uint16_t port() const { return port_; }
    unsigned int connections() const { return connections_; }

  protected:
    ThreadedServer();
    // The derived constructor calls start() once it is complete, and the derived
    // destructor calls shutdown() first, so that no thread runs serve() on a half-made or
    // half-gone object.
    void start();
    void shutdown();
    bool stopping() const { return stop_; }
    // Waits one short step for fd to become readable.
    static bool readable(int fd);
    // Serves one connection until it ends or the server stops; the caller closes fd.
    virtual void serve(int fd) = 0;

  private:
    void accept_loop();

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned int> connections_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

} // namespace quor::test
