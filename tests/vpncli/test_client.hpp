// A client API object for tests: records events, log lines and hook calls in arrival
// order, and can be told to stop itself from a hook.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "QuorVPNTunnel/Sources/VPNClient/library/vpncli.hpp"
#include "tests/support/protocol/profile_fixtures.hpp"

namespace quor::test::vpncli {

// Callbacks from the client core append to three vectors, and one mutex guards them all, so a test
// thread can read while another thread is inside connect(). The readers return copies, which stay
// valid while recording goes on. The atomic counters and the disconnected flag can be polled
// without the lock.
class TestClient : public ClientAPI::VPNClient
{
  public:
    bool pause_on_connection_timeout() override { return false; }

    void event(const ClientAPI::Event& ev) override
    {
        // record() locks the same non-recursive mutex, so it has to finish before the lock below
        // is taken; the other order would deadlock.
        record("event:" + ev.name);
        const std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(ev);
        // Set after the event is stored, so a thread that sees the flag also finds DISCONNECTED in
        // events().
        if (ev.name == "DISCONNECTED")
            disconnected = true;
    }

    void log(const ClientAPI::LogInfo& info) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        logs_.push_back(info.text);
    }

    void external_pki_cert_request(ClientAPI::ExternalPKICertRequest& req) override
    {
        req.error = true;
        req.errorText = "no external key here";
    }
    void external_pki_sign_request(ClientAPI::ExternalPKISignRequest& req) override
    {
        req.error = true;
        req.errorText = "no external key here";
    }

    bool socket_protect(int, std::string remote, bool ipv6) override
    {
        record("protect:" + remote + (ipv6 ? "/6" : "/4"));
        protected_sockets.fetch_add(1);
        // The hook runs with mutex_ free and after the call is counted, so it may read journal()
        // and finds this call there.
        if (on_protect)
            on_protect();
        return true;
    }

    void clock_tick() override
    {
        record("tick");
        ticks.fetch_add(1);
        if (on_tick)
            on_tick();
    }

    std::vector<std::string> journal() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return journal_;
    }
    std::vector<ClientAPI::Event> events() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::string> logs() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return logs_;
    }
    std::vector<std::string> event_names() const
    {
        std::vector<std::string> names;
        // events() does the locking and returns a copy; holding mutex_ here as well would
        // deadlock.
        for (const auto& e : events())
            names.push_back(e.name);
        return names;
    }

    // The mutex does not cover the hooks: assign them before connecting.
    std::function<void()> on_protect;
    std::function<void()> on_tick;
    std::atomic<int> protected_sockets{0};
    std::atomic<int> ticks{0};
    std::atomic<bool> disconnected{false};

  private:
    void record(const std::string& what)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        journal_.push_back(what);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> journal_;
    std::vector<ClientAPI::Event> events_;
    std::vector<std::string> logs_;
};

// A complete client profile whose remotes are all replaced by a loopback address and a
// port where nothing answers; the tests stop the connection themselves.
inline ClientAPI::Config loopback_config(const std::string& port = "9")
{
    ClientAPI::Config config;
    config.content = typical_profile();
    config.serverOverride = "127.0.0.1";
    config.portOverride = port;
    config.protoOverride = "udp";
    return config;
}

} // namespace quor::test::vpncli
