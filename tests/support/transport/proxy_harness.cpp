// Real proxies, an echo server and a blocking client for the proxy tests.
#include "tests/support/transport/proxy_harness.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quor::test {

namespace {

// basic_ncsa_auth's password file holds a crypt(3) hash: this is PROXY_PASSWORD's MD5-crypt
// form with the salt "quortest".
constexpr char NCSA_PASSWORD_HASH[] = "$1$quortest$IOAaWOVR0Mfv8u5LbXwC71";

constexpr int START_TIMEOUT_MS = 20000;
constexpr int STOP_TIMEOUT_MS = 5000;
// usleep() counts in microseconds, so the waits multiply this by 1000: 5 becomes 5000.
constexpr int POLL_STEP_MS = 5;

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Tells which port the kernel picked for a socket bound to port 0. The address holds it in network
// byte order, hence ntohs().
std::uint16_t bound_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("getsockname failed");
    return ntohs(a.sin_port);
}

// The caller owns the returned descriptor. SOCK_CLOEXEC keeps it out of programs that a
// ChildProcess executes meanwhile.
int listen_loopback()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    const sockaddr_in a = loopback(0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0)
    {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    return fd;
}

// Waits for fd to become readable; false when the time runs out.
bool readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    // A hang-up or socket error also makes poll() return a positive count, so the caller goes on
    // to recv() and learns of the end there. A timeout (0) and a failed poll (-1) both give false.
    return ::poll(&p, 1, timeout_ms) > 0;
}

} // namespace

// ---- TempDir

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/quor-proxy-XXXXXX";
    // mkdtemp() replaces the XXXXXX in place, so it needs the writable data(), and templ holds the
    // real name only after this call. The directory is created with access for its owner alone.
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    path_ = templ;
    // Run as root, squid drops to its own unprivileged user, which must still be able to
    // write its logs here.
    if (::geteuid() == 0)
        ::chmod(path_.c_str(), 0777);
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    // Leftover files are tolerated.
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const
{
    std::ofstream out(file(name), std::ios::binary);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + file(name));
    ::chmod(file(name).c_str(), 0644);
}

// A file that does not exist reads as an empty string, which RealProxy::log() relies on: it joins
// the logs of both kinds of proxy, and not every one is written.
std::string TempDir::read(const std::string& name) const
{
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// ---- ports and processes

std::uint16_t free_loopback_port()
{
    const int fd = listen_loopback();
    const std::uint16_t port = bound_port(fd);
    ::close(fd);
    return port;
}

// Probes with real connections, each closed at once, so the server sees a short-lived client for
// the successful one. The deadline is checked before each attempt: a timeout of 0 returns false
// without trying.
bool wait_for_listener(std::uint16_t port, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(port);
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
        ::close(fd);
        if (ok)
            return true;
        ::usleep(POLL_STEP_MS * 1000);
    }
    return false;
}

// argv[0] must be a path, as find_program() returns, because execv() does not search PATH. If the
// program cannot be executed, the child exits with 127 and the constructor still succeeds;
// running() then reports the end.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& output_file)
{
    // Built before the fork, so the child need not allocate memory between fork and exec. The
    // pointers refer to argv's own strings, and execv() requires the closing null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    // Both sides call setpgid(), so the group exists whichever runs first, and a stop() right
    // after construction can already signal it.
    if (pid_ == 0)
    {
        ::setpgid(0, 0);
        const int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0)
        {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess()
{
    stop();
}

// Also reaps the child: waitpid() with WNOHANG returns 0 while it runs and its pid once it has
// ended. After that pid_ is -1, so a number the system may hand to another process is not waited
// for again.
bool ChildProcess::running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
    {
        pid_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::stop()
{
    if (pid_ <= 0)
        return;
    // Kept apart because running() sets pid_ to -1 when it reaps the child. The SIGKILL below
    // would otherwise go to -(-1), that is process 1, instead of the group.
    const pid_t group = pid_;
    ::kill(-group, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_TIMEOUT_MS);
    while (running() && std::chrono::steady_clock::now() < deadline)
        ::usleep(POLL_STEP_MS * 1000);
    // Whatever is left of the group (the process itself, or helpers it left behind).
    ::kill(-group, SIGKILL);
    // Still set only if the child outlasted the wait. It has just been sent SIGKILL, so this
    // blocking waitpid() collects it and leaves no zombie.
    if (pid_ > 0)
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

// PATH comes first, so its programs win over the system directories. Those are added because a
// user's PATH often lacks the sbin directories where daemons live.
std::string find_program(const std::string& name)
{
    std::string dirs = "/usr/sbin:/usr/bin:/sbin:/bin";
    if (const char* path = std::getenv("PATH"))
        dirs = std::string(path) + ":" + dirs;
    std::istringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':'))
    {
        const std::string candidate = dir + "/" + name;
        // An empty PATH entry is skipped, as it would otherwise turn into a candidate in the root
        // directory.
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// ---- RealProxy

RealProxy::RealProxy(Kind kind) : kind_(kind)
{
    // The port is chosen first because both configurations write it out and launch() probes it. If
    // starting throws, this destructor does not run, but the members' destructors do: process_ is
    // declared after dir_, so the proxy is stopped before its directory is removed.
    port_ = free_loopback_port();
    if (kind == Kind::TinyproxyBasic)
        start_tinyproxy();
    else
        start_squid();
}

RealProxy::~RealProxy()
{
    if (process_)
        process_->stop();
}

std::string RealProxy::log() const
{
    // output.log is the captured stdout and stderr, cache.log comes from squid and proxy.log from
    // tinyproxy.
    return dir_.read("output.log") + dir_.read("cache.log") + dir_.read("proxy.log");
}

void RealProxy::launch(const std::vector<std::string>& argv, const std::string& program)
{
    process_ = std::make_unique<ChildProcess>(argv, dir_.file("output.log"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Checked before each probe, so a proxy that rejects its configuration fails the test at
        // once, with its log, instead of after the full START_TIMEOUT_MS.
        if (!process_->running())
            throw std::runtime_error(program + " exited at start-up:\n" + log());
        // Short slices of 50 ms alternate the probe with the check that the process still lives.
        if (wait_for_listener(port_, 50))
            return;
    }
    // Stopped before log() is read, so the message also has what the proxy writes while shutting
    // down.
    process_->stop();
    throw std::runtime_error(program + " did not listen on 127.0.0.1:" + std::to_string(port_) + ":\n" + log());
}

void RealProxy::start_squid()
{
    const bool digest = kind_ == Kind::SquidDigest;
    const bool ntlm = kind_ == Kind::SquidNtlm;
    const std::string squid = find_program("squid");
    if (squid.empty())
        throw std::runtime_error("squid is not installed (the proxy tests need it): run scripts/setup");
    const std::string helper = digest ? "/usr/lib/squid/digest_file_auth"
                               : ntlm ? "/usr/lib/squid/ntlm_fake_auth"
                                      : "/usr/lib/squid/basic_ncsa_auth";
    // Checked here because a missing helper would otherwise surface only as a squid start-up
    // failure.
    if (::access(helper.c_str(), X_OK) != 0)
        throw std::runtime_error(helper + " is missing (it comes with the squid package): run scripts/setup");

    const std::string d = dir_.path();
    // The Digest helper needs the password itself to compute the expected response, so its file
    // holds it in clear. The Basic helper only compares against a hash.
    if (digest)
        dir_.write("passwd", std::string(PROXY_USER) + ":" + PROXY_PASSWORD + "\n");
    else
        dir_.write("passwd", std::string(PROXY_USER) + ":" + NCSA_PASSWORD_HASH + "\n");

    const std::string scheme = digest ? "digest" : ntlm ? "ntlm" : "basic";
    std::ostringstream conf;
    // Every file squid writes goes to the temporary directory, so proxies running side by side do
    // not share state. The shutdown lifetime of 0 matters to stop(): by default squid waits for
    // its open connections longer than STOP_TIMEOUT_MS allows. The NTLM helper gets no password
    // file argument.
    conf << "http_port 127.0.0.1:" << port_ << "\n"
         << "pid_filename " << d << "/squid.pid\n"
         << "cache_log " << d << "/cache.log\n"
         << "access_log stdio:" << d << "/access.log\n"
         << "cache_store_log none\n"
         << "coredump_dir " << d << "\n"
         << "cache deny all\n"
         << "cache_mem 1 MB\n"
         // No name is ever looked up (every target is an IP literal), and should one be,
         // the query goes nowhere but this machine.
         << "dns_nameservers 127.0.0.1\n"
         << "visible_hostname quor-test\n"
         << "pinger_enable off\n"
         << "icp_port 0\n"
         << "htcp_port 0\n"
         << "shutdown_lifetime 0 seconds\n"
         << "auth_param " << scheme << " program " << helper << (ntlm ? "" : " " + d + "/passwd") << "\n"
         << "auth_param " << scheme << " children 1 startup=1 idle=1\n";
    // A realm belongs to the Basic and Digest challenges; NTLM has none.
    if (!ntlm)
        conf << "auth_param " << scheme << " realm quor-test\n";
    // squid applies the first http_access rule that matches, so the order counts. REQUIRED accepts
    // any user the helper has authenticated, and a request without credentials is answered with a
    // 407.
    conf << "acl authed proxy_auth REQUIRED\n"
         << "http_access allow authed\n"
         << "http_access deny all\n";
    dir_.write("squid.conf", conf.str());
    // -N: stay in the foreground, so that the test owns the process. -n: a service name
    // of its own (letters and digits only), from which squid names its shared-memory
    // segments: squids started at once under the default name collide on them, and the
    // later one exits at start-up.
    launch({squid, "-N", "-n", "quortest" + std::to_string(port_), "-f", dir_.file("squid.conf")}, "squid");
}

void RealProxy::start_tinyproxy()
{
    const std::string tinyproxy = find_program("tinyproxy");
    if (tinyproxy.empty())
        throw std::runtime_error("tinyproxy is not installed (the proxy tests need it): run scripts/setup");
    const std::string d = dir_.path();
    std::ostringstream conf;
    // The log file name must stay the one that RealProxy::log() reads. BasicAuth takes the account
    // in clear, so no password file is needed here.
    conf << "Port " << port_ << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 30\n"
         << "PidFile \"" << d << "/tinyproxy.pid\"\n"
         << "LogFile \"" << d << "/proxy.log\"\n"
         << "LogLevel Info\n"
         << "MaxClients 16\n"
         << "Allow 127.0.0.1\n"
         << "BasicAuth " << PROXY_USER << " " << PROXY_PASSWORD << "\n"
         << "DisableViaHeader Yes\n";
    dir_.write("tinyproxy.conf", conf.str());
    // -d: stay in the foreground.
    launch({tinyproxy, "-d", "-c", dir_.file("tinyproxy.conf")}, "tinyproxy");
}

// ---- ThreadedEchoServer

void ThreadedEchoServer::serve(int fd)
{
    char buf[4096];
    while (!stopping())
    {
        // The base class's readable(), not the one above that takes a timeout. When it returns
        // false, the loop gets to look at stopping() again, so an idle connection does not hold up
        // the shutdown.
        if (!ThreadedServer::readable(fd))
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0 || ::send(fd, buf, std::size_t(n), MSG_NOSIGNAL) != n)
            break;
    }
}

// ---- BlockingClient

BlockingClient::BlockingClient(std::uint16_t port)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0)
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
}

BlockingClient::~BlockingClient()
{
    ::close(fd_);
}

// Expects a single send() to take everything and throws on a partial one, so it suits the short
// requests of a test.
void BlockingClient::send(const std::string& bytes)
{
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
        throw std::runtime_error("send failed");
}

// The timeout covers the whole reply, not each read. False also stands for a reply the parser
// rejects. Each call starts a new parser, and bytes already consumed are gone, so a reply cut off
// by the timeout cannot be resumed.
bool BlockingClient::read_reply(HTTP::Reply& reply, int timeout_ms)
{
    HTTP::ReplyParser parser;
    reply.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;)
    {
        // Bytes left from an earlier read come before the socket. Feeding them one at a time stops
        // exactly at the end of the header, so a body or tunnel data stays in rest_ for
        // read_exactly().
        while (!rest_.empty())
        {
            const auto c = static_cast<unsigned char>(rest_.front());
            rest_.erase(0, 1);
            const HTTP::ReplyParser::Status s = parser.consume(reply, c);
            if (s != HTTP::ReplyParser::PARSE_PENDING)
                return s == HTTP::ReplyParser::PARSE_SUCCESS;
        }
        // Recomputed on every round: with 5000 ms allowed and 1200 gone, the next poll waits at
        // most 3800. The cast drops fractions, so less than one millisecond counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd_, int(left.count())))
            return false;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0)
            return false;
        rest_.append(buf, std::size_t(n));
    }
}

// Returns fewer than n bytes when the connection ends or the time runs out, without throwing, so
// callers must check the size. Nothing is read from the socket if rest_ already holds enough.
std::string BlockingClient::read_exactly(std::size_t n, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (rest_.size() < n)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd_, int(left.count())))
            break;
        char buf[4096];
        const ssize_t got = ::recv(fd_, buf, sizeof(buf), 0);
        if (got <= 0)
            break;
        rest_.append(buf, std::size_t(got));
    }
    // substr() stops at the end of rest_, which covers the short case. With "abcdef" and n = 4
    // this returns "abcd" and leaves "ef"; with "abc" it returns all three and leaves nothing.
    const std::string out = rest_.substr(0, n);
    rest_.erase(0, out.size());
    return out;
}

} // namespace quor::test
