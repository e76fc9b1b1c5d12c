// Real HTTP proxies for the tests: squid (Basic, Digest or fake NTLM authentication
// through its bundled helpers) and tinyproxy (Basic), each started on a free loopback port with a
// throw-away configuration and state directory, stopped when the object goes. Every
// address in their configuration is a loopback one and every CONNECT target an IP
// literal, so neither proxy ever reaches beyond this machine. Also a TCP echo server to
// tunnel to, and a blocking client that speaks just enough HTTP to drive a proxy by hand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/transport/http_reply.hpp"
#include "tests/support/transport/threaded_server.hpp"

namespace quor::test {

// The one account every real proxy knows.
constexpr char PROXY_USER[] = "quor";
constexpr char PROXY_PASSWORD[] = "s3cret";

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when it goes.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;

  private:
    std::string path_;
};

// A loopback port that was free a moment ago (bound, read, released).
std::uint16_t free_loopback_port();

// Waits, boundedly, until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_listener(std::uint16_t port, int timeout_ms);

// A child process in a process group of its own, so that stopping it also stops the
// helpers it started. Output goes to a file.
class ChildProcess
{
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& output_file);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running();
    // SIGTERM, a bounded wait, then SIGKILL.
    void stop();

  private:
    pid_t pid_ = -1;
};

// The path of an installed program, searched in PATH and the system directories, or
// empty.
std::string find_program(const std::string& name);

class RealProxy
{
  public:
    enum class Kind
    {
        SquidBasic,
        SquidDigest,
        SquidNtlm, // squid's fake NTLM helper: checks the exchange, accepts any user
        TinyproxyBasic,
    };

    // Starts the proxy and waits until it listens; raises std::runtime_error with a clear
    // message when the program is not installed or does not come up.
    explicit RealProxy(Kind kind);
    ~RealProxy();

    std::uint16_t port() const { return port_; }
    // The proxy's own log, for failure messages.
    std::string log() const;

  private:
    void start_squid();
    void start_tinyproxy();
    void launch(const std::vector<std::string>& argv, const std::string& program);

    Kind kind_;
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// TCP echo server on 127.0.0.1 on threads of its own (for tests that run no event loop);
// every connection gets its bytes back until it closes.
class ThreadedEchoServer : public ThreadedServer
{
  public:
    ThreadedEchoServer() { start(); }
    ~ThreadedEchoServer() override { shutdown(); }

  private:
    void serve(int fd) override;
};

// A blocking loopback client for driving proxies by hand, every wait bounded.
class BlockingClient
{
  public:
    explicit BlockingClient(std::uint16_t port);
    ~BlockingClient();

    void send(const std::string& bytes);
    // Reads one reply header; false when the connection ends or the time runs out first.
    // Bytes read past the header are kept in rest().
    bool read_reply(HTTP::Reply& reply, int timeout_ms = 5000);
    // Reads exactly n bytes (after those in rest()).
    std::string read_exactly(std::size_t n, int timeout_ms = 5000);
    const std::string& rest() const { return rest_; }

  private:
    int fd_ = -1;
    std::string rest_;
};

} // namespace quor::test
