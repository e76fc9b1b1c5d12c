// What the provider tests share: the system's side of a provider (a host that applies
// settings now, later, never, or with an error, and records what it was given and which
// errors cancelled the tunnel), provider configurations as the containing app saves them,
// and bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatch/dispatch.hpp"
#include "platform/Foundation/ns_keyed_archiver.hpp"
#include "platform/NetworkExtension/ne_provider.hpp"
#include "Sources/QuorSDKTunnel/quor_packet_tunnel_provider.hpp"

namespace quor::test::provider {

using namespace std::chrono_literals;

// The longest any single wait of these tests may take.
constexpr std::chrono::milliseconds WAIT_BOUND = 10s;

// Polls pred every millisecond until it holds or the bound passes; returns pred().
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound = WAIT_BOUND)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred())
    {
        if (std::chrono::steady_clock::now() >= end)
            return pred();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Everything queued on the main queue before has run.
inline void drainMainQueue()
{
    platform::DispatchSemaphore done(0);
    platform::DispatchQueue::main()->async([&] { done.signal(); });
    ASSERT_TRUE(done.wait(WAIT_BOUND));
}

class FakeHost : public platform::NEPacketTunnelProviderHost
{
  public:
    enum class Mode
    {
        complete,
        fail,
        never,
    };

    void setTunnelNetworkSettings(platform::NEPacketTunnelProvider&,
                                  platform::NEPacketTunnelNetworkSettingsPtr settings,
                                  std::function<void(platform::NSErrorPtr)> completion) override
    {
        Mode mode;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            applied_.push_back(settings);
            mode = mode_;
            if (mode == Mode::never)
                held_.push_back(std::move(completion));
        }
        if (mode == Mode::complete)
            completion(nullptr);
        else if (mode == Mode::fail)
            completion(platform::NSError::make(
                "NEVPNErrorDomain", 5, {{platform::NSLocalizedDescriptionKey, platform::NSValue("settings refused")}}));
    }

    void cancelTunnelWithError(platform::NEPacketTunnelProvider&, platform::NSErrorPtr error) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        cancelled_.push_back(std::move(error));
    }

    // Calls the completions kept in the "never" mode, as the system would later.
    void completeHeld(platform::NSErrorPtr error = nullptr)
    {
        std::vector<std::function<void(platform::NSErrorPtr)>> held;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            held.swap(held_);
        }
        for (auto& completion : held)
            completion(error);
    }

    void setMode(Mode mode)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        mode_ = mode;
    }
    std::vector<platform::NEPacketTunnelNetworkSettingsPtr> applied() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return applied_;
    }
    std::vector<platform::NSErrorPtr> cancelled() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return cancelled_;
    }

  private:
    mutable std::mutex mutex_;
    Mode mode_ = Mode::complete;
    std::vector<platform::NEPacketTunnelNetworkSettingsPtr> applied_;
    std::vector<platform::NSErrorPtr> cancelled_;
    std::vector<std::function<void(platform::NSErrorPtr)>> held_;
};

inline platform::NSData bytes(const std::string& s)
{
    return platform::NSData(s.begin(), s.end());
}

inline std::string text(const platform::NSData& d)
{
    return std::string(d.begin(), d.end());
}

inline platform::NSData credentialsArchive(const std::string& username, const std::string& password)
{
    platform::NSErrorPtr error;
    const auto data = platform::NSKeyedArchiver::archivedDataWithRootObject(
        platform::NSValue(platform::NSDictionary{{"username", platform::NSValue(username)},
                                                 {"password", platform::NSValue(password)}}),
        true, &error);
    return data.value_or(platform::NSData{});
}

// A provider configuration as the containing app saves it.
inline platform::NSDictionary providerConfiguration(const std::string& profile, const std::string& username = "user",
                                                    const std::string& password = "pass")
{
    return {{ProviderConfigurationProfileKey, platform::NSValue(bytes(profile))},
            {ProviderConfigurationAppGroupKey, platform::NSValue("group.com.kelvrin.vpn")},
            {ProviderConfigurationCredentialsKey, platform::NSValue(credentialsArchive(username, password))}};
}

// What one completion handed over, with a count of its calls.
template <typename Value>
class Recorded
{
  public:
    int calls() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

  protected:
    void record(Value value)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++calls_;
        value_ = std::move(value);
        condition_.notify_all();
    }
    // The value handed over, once the completion has been called; nothing if it was
    // not called within the bound.
    std::optional<Value> waitForValue(std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!condition_.wait_for(lock, bound, [this] { return calls_ > 0; }))
            return std::nullopt;
        return value_;
    }
    Value value() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    int calls_ = 0;
    Value value_{};
};

// The result of a start, set once by its completion.
class StartResult : public Recorded<platform::NSErrorPtr>
{
  public:
    platform::NEPacketTunnelProvider::StartCompletion handler()
    {
        return [this](platform::NSErrorPtr error) { record(std::move(error)); };
    }
    bool wait(std::chrono::milliseconds bound = WAIT_BOUND) { return waitForValue(bound).has_value(); }
    platform::NSErrorPtr error() const { return value(); }
};

// The reply of one app message.
class Reply : public Recorded<std::string>
{
  public:
    platform::NEPacketTunnelProvider::AppMessageCompletion handler()
    {
        return [this](std::optional<platform::NSData> data) { record(data ? text(*data) : std::string("<nil>")); };
    }
    std::optional<std::string> wait(std::chrono::milliseconds bound = WAIT_BOUND) { return waitForValue(bound); }
};

// A provider with its system side, not started.
struct ProviderSetup
{
    explicit ProviderSetup(std::optional<platform::NSDictionary> configuration)
    {
        auto protocol = std::make_shared<platform::NETunnelProviderProtocol>();
        protocol->providerConfiguration = std::move(configuration);
        provider->setProtocolConfiguration(protocol);
        provider->setPacketFlow(flow);
        provider->setHost(host);
    }

    // Sends an app message and waits for its reply.
    std::string message(const std::string& json)
    {
        Reply reply;
        provider->handleAppMessage(bytes(json), reply.handler());
        return reply.wait().value_or("<no reply>");
    }

    std::shared_ptr<QuorPacketTunnelProvider> provider = QuorPacketTunnelProvider::make();
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    platform::NEPacketTunnelFlowPtr flow = platform::NEPacketTunnelFlow::make();
};

// Settings as the adapter would ask for them: with DNS when dns is set.
inline platform::NEPacketTunnelNetworkSettingsPtr tunnelSettings(const std::string& remote, bool dns)
{
    auto s = std::make_shared<platform::NEPacketTunnelNetworkSettings>(remote);
    platform::NEIPv4Settings v4;
    v4.addresses = {"10.8.0.2"};
    v4.subnetMasks = {"255.255.255.0"};
    s->ipv4Settings = v4;
    if (dns)
        s->dnsSettings = platform::NEDNSSettings{{"10.8.0.1"}, {}};
    return s;
}

} // namespace quor::test::provider
