// What the end-to-end tests need on the application's side of the client API:
//
//   E2EClient  - a client object that plays the platform: it records every event and
//                every tunnel-builder call in order, and hands out one end of a datagram
//                socket pair as the tunnel descriptor, keeping the other end for the test
//                (the descriptor's packets carry a 4-byte big-endian family word: 2 for
//                IPv4, 30 for IPv6);
//   ConnectRun - connect() on a thread of its own with a watchdog: a run that outlives
//                its bound is stopped, and one that will not stop either aborts the test
//                program instead of hanging CI;
//   ping()     - an ICMP echo through the tunnel descriptor and its reply back.
//
// Every wait here is bounded.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QuorVPNTunnel/Sources/VPNClient/library/vpncli.hpp"
#include "tests/support/server/icmp_echo.hpp"
#include "tests/support/server/loopback_server.hpp"

namespace quor::test::e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// The longest any single wait of these tests may take.
constexpr Millis WAIT_BOUND = 10s;

constexpr unsigned char TUN_FAMILY_IPV4 = 2;

// The addresses of LoopbackServerConfig::default_push_options().
constexpr char CLIENT_VPN_IP[] = "10.8.0.2";
constexpr char SERVER_VPN_IP[] = "10.8.0.1";

class E2EClient : public ClientAPI::VPNClient
{
  public:
    E2EClient() = default;
    ~E2EClient() override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Pair& p : pairs_)
        {
            if (p.core >= 0)
                ::close(p.core);
            if (p.test >= 0)
                ::close(p.test);
        }
    }
    E2EClient(const E2EClient&) = delete;
    E2EClient& operator=(const E2EClient&) = delete;

    // --- what the tests read

    std::vector<ClientAPI::Event> events() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::string> event_names() const
    {
        std::vector<std::string> names;
        for (const ClientAPI::Event& e : events())
            names.push_back(e.name);
        return names;
    }
    // The first event of that name, if any.
    std::optional<ClientAPI::Event> event_named(const std::string& name) const
    {
        for (const ClientAPI::Event& e : events())
            if (e.name == name)
                return e;
        return std::nullopt;
    }
    std::size_t count(const std::string& name) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return count_locked(name);
    }
    std::vector<std::string> builder_calls() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return builder_calls_;
    }
    std::string log_text() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const std::string& l : logs_)
            all += l;
        return all;
    }
    // The test's end of the descriptor handed out last (-1 before the first).
    int tunnel() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return pairs_.empty() ? -1 : pairs_.back().test;
    }
    int tunnels_established() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return int(pairs_.size());
    }
    int tunnels_open() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return int(std::count_if(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.core >= 0; }));
    }

    // Waits until n events of that name have come, or the connection has ended without
    // them, or the bound has passed; true when they came.
    bool wait_event(const std::string& name, std::size_t n = 1, Millis bound = WAIT_BOUND) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, bound, [&] { return count_locked(name) >= n || (name != "DISCONNECTED" && disconnected_); });
        return count_locked(name) >= n;
    }

    // Called on the connection's thread with each event, after it is recorded.
    std::function<void(const ClientAPI::Event&)> on_event;
    // Called on the connection's thread when the tunnel builder starts a new tunnel.
    std::function<void()> on_builder_new;
    // The builder refuses every call whose record starts with this text ("new",
    // "add_route", "establish" ...); empty: none. Set before connect().
    std::string refuse;

    // --- hooks

    bool pause_on_connection_timeout() override { return false; }

    void event(const ClientAPI::Event& ev) override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(ev);
            if (ev.name == "DISCONNECTED")
                disconnected_ = true;
        }
        cv_.notify_all();
        if (on_event)
            on_event(ev);
    }

    void log(const ClientAPI::LogInfo& info) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (logs_.size() < 20000)
            logs_.push_back(info.text);
    }

    void external_pki_cert_request(ClientAPI::ExternalPKICertRequest& req) override
    {
        req.error = true;
        req.errorText = "no external key in these tests";
    }
    void external_pki_sign_request(ClientAPI::ExternalPKISignRequest& req) override
    {
        req.error = true;
        req.errorText = "no external key in these tests";
    }

    // --- the tunnel builder: takes every setting and records it

    bool tun_builder_new() override
    {
        const bool ok = call("new");
        if (on_builder_new)
            on_builder_new();
        return ok;
    }
    bool tun_builder_set_layer(int layer) override { return call("layer " + std::to_string(layer)); }
    bool tun_builder_set_remote_address(const std::string& address, bool ipv6) override
    {
        return call("remote_address " + address + (ipv6 ? " ipv6" : ""));
    }
    bool tun_builder_add_address(const std::string& address, int prefix, const std::string& gateway, bool ipv6,
                                 bool net30) override
    {
        return call("add_address " + address + "/" + std::to_string(prefix) + " gw " + gateway + (ipv6 ? " ipv6" : "")
                    + (net30 ? " net30" : ""));
    }
    bool tun_builder_set_route_metric_default(int metric) override
    {
        return call("route_metric_default " + std::to_string(metric));
    }
    bool tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) override
    {
        return call("reroute_gw " + std::to_string(ipv4) + " " + std::to_string(ipv6) + " " + std::to_string(flags));
    }
    bool tun_builder_add_route(const std::string& address, int prefix, int metric, bool ipv6) override
    {
        return call("add_route " + address + "/" + std::to_string(prefix) + " " + std::to_string(metric)
                    + (ipv6 ? " ipv6" : ""));
    }
    bool tun_builder_exclude_route(const std::string& address, int prefix, int metric, bool ipv6) override
    {
        return call("exclude_route " + address + "/" + std::to_string(prefix) + " " + std::to_string(metric)
                    + (ipv6 ? " ipv6" : ""));
    }
    bool tun_builder_add_dns_server(const std::string& address, bool ipv6) override
    {
        return call("dns " + address + (ipv6 ? " ipv6" : ""));
    }
    bool tun_builder_add_search_domain(const std::string& domain) override { return call("search_domain " + domain); }
    bool tun_builder_set_mtu(int mtu) override { return call("mtu " + std::to_string(mtu)); }
    bool tun_builder_set_session_name(const std::string& name) override { return call("session_name " + name); }
    bool tun_builder_add_proxy_bypass(const std::string& host) override { return call("proxy_bypass " + host); }
    bool tun_builder_set_proxy_auto_config_url(const std::string& url) override { return call("proxy_pac " + url); }
    bool tun_builder_set_proxy_http(const std::string& host, int port) override
    {
        return call("proxy_http " + host + ":" + std::to_string(port));
    }
    bool tun_builder_set_proxy_https(const std::string& host, int port) override
    {
        return call("proxy_https " + host + ":" + std::to_string(port));
    }
    bool tun_builder_add_wins_server(const std::string& address) override { return call("wins " + address); }
    bool tun_builder_set_block_ipv6(bool block) override { return call("block_ipv6 " + std::to_string(block)); }
    bool tun_builder_set_adapter_domain_suffix(const std::string& suffix) override
    {
        return call("domain_suffix " + suffix);
    }

    int tun_builder_establish() override
    {
        if (!call("establish"))
            return -1;
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0)
            return -1;
        // The test's end never blocks the test: reads are polled with a bound.
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        const std::lock_guard<std::mutex> lock(mutex_);
        pairs_.push_back(Pair{fds[0], fds[1]});
        return fds[0];
    }

    // The core releases the descriptor and leaves closing it to the platform, here.
    void tun_builder_teardown(bool disconnect) override
    {
        call(std::string("teardown ") + (disconnect ? "disconnect" : "reconnect"));
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!pairs_.empty() && pairs_.back().core >= 0)
        {
            ::close(pairs_.back().core);
            pairs_.back().core = -1;
        }
    }

  private:
    struct Pair
    {
        int core = -1;
        int test = -1;
    };

    // Records the call; false (a refusal) when it is the one the test wants refused.
    bool call(const std::string& what)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        builder_calls_.push_back(what);
        return refuse.empty() || what.rfind(refuse, 0) != 0;
    }

    std::size_t count_locked(const std::string& name) const
    {
        return std::size_t(
            std::count_if(events_.begin(), events_.end(), [&](const ClientAPI::Event& e) { return e.name == name; }));
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<ClientAPI::Event> events_;
    std::vector<std::string> logs_;
    std::vector<std::string> builder_calls_;
    std::vector<Pair> pairs_;
    bool disconnected_ = false;
};

// connect() on a thread of its own, stopped and joined when the object goes. The
// watchdog stops a run that outlives its bound (the test then fails); a run that does
// not end within a few seconds more aborts the program, so that no test hangs CI.
class ConnectRun
{
  public:
    explicit ConnectRun(E2EClient& client, Millis bound = 30s) : client_(client)
    {
        runner_ = std::thread([this] {
            ClientAPI::Status s = client_.connect();
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                status_ = std::move(s);
                done_ = true;
            }
            cv_.notify_all();
        });
        watchdog_ = std::thread([this, bound] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (cv_.wait_for(lock, bound, [this] { return done_ || leaving_; }))
                return;
            overran_ = true;
            lock.unlock();
            client_.stop();
            lock.lock();
            if (!cv_.wait_for(lock, 10s, [this] { return done_; }))
            {
                std::fprintf(stderr, "end-to-end test: connect() did not return after stop(); aborting\n");
                std::abort();
            }
        });
    }

    ~ConnectRun()
    {
        client_.stop();
        finish();
    }

    ConnectRun(const ConnectRun&) = delete;
    ConnectRun& operator=(const ConnectRun&) = delete;

    // Waits (bounded) until connect() has returned on its own; true when it has.
    bool wait_done(Millis bound = WAIT_BOUND)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, bound, [this] { return done_; });
    }
    // stop() and the end of connect(); its status.
    ClientAPI::Status stop_and_join()
    {
        client_.stop();
        finish();
        return status();
    }
    ClientAPI::Status status() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return status_;
    }
    bool done() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }
    bool overran() const { return overran_; }

  private:
    void finish()
    {
        if (runner_.joinable())
        {
            // A stop() that does not end connect() is the watchdog's to catch.
            runner_.join();
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            leaving_ = true;
        }
        cv_.notify_all();
        if (watchdog_.joinable())
            watchdog_.join();
    }

    E2EClient& client_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    ClientAPI::Status status_;
    bool done_ = false;
    bool leaving_ = false;
    std::atomic<bool> overran_{false};
    std::thread runner_;
    std::thread watchdog_;
};

// --- the tunnel descriptor, from the platform's side

inline std::vector<unsigned char> framed(const std::vector<unsigned char>& ip, unsigned char family = TUN_FAMILY_IPV4)
{
    std::vector<unsigned char> out = {0, 0, 0, family};
    out.insert(out.end(), ip.begin(), ip.end());
    return out;
}

inline bool tunnel_write(int fd, const std::vector<unsigned char>& ip)
{
    const std::vector<unsigned char> f = framed(ip);
    return fd >= 0 && ::send(fd, f.data(), f.size(), MSG_NOSIGNAL) == ssize_t(f.size());
}

// The next packet the core wrote to the tunnel, family word removed, or nothing when
// none came within the bound (or its family word was not IPv4's).
inline std::optional<std::vector<unsigned char>> tunnel_read(int fd, Millis bound = WAIT_BOUND)
{
    if (fd < 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;)
    {
        unsigned char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n >= 4)
        {
            if (buf[0] != 0 || buf[1] != 0 || buf[2] != 0 || buf[3] != TUN_FAMILY_IPV4)
                return std::nullopt;
            return std::vector<unsigned char>(buf + 4, buf + n);
        }
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd pfd{fd, POLLIN, 0};
        ::poll(&pfd, 1, int(std::min<long long>(left.count(), 100)));
    }
}

// One ICMP echo from the tunnel's address to the server's, through the descriptor, and
// its reply back through it; true when the reply came within the bound.
inline bool ping(const E2EClient& client, std::uint16_t id, std::uint16_t seq, Millis bound = WAIT_BOUND)
{
    const int fd = client.tunnel();
    if (!tunnel_write(fd, icmp_echo_request(CLIENT_VPN_IP, SERVER_VPN_IP, id, seq)))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        const std::optional<std::vector<unsigned char>> p = tunnel_read(fd, left);
        if (p && is_icmp_echo_reply(*p, id, seq))
            return true;
    }
    return false;
}

// The names of the events, with those a connection may or may not show along the way
// (log-like INFO and WARN) left out.
inline std::vector<std::string> milestones(const std::vector<ClientAPI::Event>& events)
{
    std::vector<std::string> names;
    for (const ClientAPI::Event& e : events)
        if (e.name != "INFO" && e.name != "WARN")
            names.push_back(e.name);
    return names;
}

inline std::size_t count_of(const std::vector<std::string>& names, const std::string& name)
{
    return std::size_t(std::count(names.begin(), names.end(), name));
}

} // namespace quor::test::e2e
