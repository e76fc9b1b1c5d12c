// What the adapter tests need on the provider's side:
//
//   TestAdapterDelegate - records every delegate call in order (a journal of one line per
//                         call) and answers settings requests as the test steers it: at
//                         once, a little later from another thread, with an error, or
//                         never (the completion is then kept for the test to call);
//   FlowAdapter         - the platform's packet flow stand-in seen as the adapter's
//                         packet flow.
//
// Every wait here is bounded.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Dispatch/dispatch.hpp"
#include "platform/NetworkExtension/ne_packet_flow.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_adapter.hpp"

namespace quor::test::adapter {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

constexpr Millis WAIT_BOUND = 10s;

class TestAdapterDelegate : public VPNAdapterDelegate
{
  public:
    enum class Answer
    {
        now,   // the completion is called before the request returns
        later, // called a few milliseconds later from another thread
        never, // kept; the test may call it (takeHeld)
    };

    struct Steering
    {
        Answer answer = Answer::now;
        platform::NSErrorPtr error; // what the completion is called with
    };

    struct Event
    {
        VPNAdapterEvent code;
        std::optional<std::string> message;
    };

    // How requests with settings and requests to remove them are answered from now on.
    void steerApply(Steering s)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        apply_ = std::move(s);
    }
    void steerRemove(Steering s)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        remove_ = std::move(s);
    }

    // --- what the tests read
    std::vector<std::string> journal() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return journal_;
    }
    std::vector<platform::NEPacketTunnelNetworkSettingsPtr> settingsRequests() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return settings_;
    }
    // The settings of the last request that carried some.
    platform::NEPacketTunnelNetworkSettingsPtr lastSettings() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = settings_.rbegin(); it != settings_.rend(); ++it)
            if (*it)
                return *it;
        return nullptr;
    }
    std::vector<platform::NSErrorPtr> errors() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    std::vector<Event> events() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<VPNAdapterEvent> eventCodes() const
    {
        std::vector<VPNAdapterEvent> codes;
        for (const Event& e : events())
            codes.push_back(e.code);
        return codes;
    }
    std::vector<std::string> logLines() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return logs_;
    }
    std::string logText() const
    {
        std::string all;
        for (const std::string& l : logLines())
            all += l;
        return all;
    }
    std::size_t ticks() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return ticks_;
    }
    std::size_t count(VPNAdapterEvent code) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return count_locked(code);
    }
    // The adapter every call came with (nullptr before the first).
    const VPNAdapter* adapterSeen() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return adapter_;
    }
    // Completions held back by Answer::never, oldest first; the delegate forgets them.
    std::vector<SettingsCompletion> takeHeld()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(held_, {});
    }

    // Waits until n events of that code have come (bounded); true when they came.
    bool waitEvent(VPNAdapterEvent code, std::size_t n = 1, Millis bound = WAIT_BOUND) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return count_locked(code) >= n; });
    }
    // Waits until pred holds over the journal (bounded).
    bool waitJournal(const std::function<bool(const std::vector<std::string>&)>& pred, Millis bound = WAIT_BOUND) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return pred(journal_); });
    }
    bool waitErrors(std::size_t n, Millis bound = WAIT_BOUND) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return errors_.size() >= n; });
    }

    // Called on the connection queue with each event after it is recorded.
    std::function<void(VPNAdapter&, VPNAdapterEvent)> onEvent;

    // --- the delegate

    void vpnAdapterConfigureTunnelWithNetworkSettingsCompletionHandler(
        VPNAdapter& adapter, platform::NEPacketTunnelNetworkSettingsPtr networkSettings,
        SettingsCompletion completionHandler) override
    {
        Steering s;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            adapter_ = &adapter;
            journal_.push_back(networkSettings ? "settings" : "settings nil");
            settings_.push_back(networkSettings);
            s = networkSettings ? apply_ : remove_;
            if (s.answer == Answer::never)
                held_.push_back(completionHandler);
        }
        cv_.notify_all();
        switch (s.answer)
        {
        case Answer::now:
            completionHandler(s.error);
            break;
        case Answer::later:
            platform::DispatchQueue::global()->asyncAfter(
                std::chrono::steady_clock::now() + 3ms,
                [completionHandler, error = s.error] { completionHandler(error); });
            break;
        case Answer::never:
            break;
        }
    }

    void vpnAdapterHandleError(VPNAdapter& adapter, platform::NSErrorPtr error) override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            adapter_ = &adapter;
            journal_.push_back("error " + std::to_string(error ? error->code() : -1));
            errors_.push_back(std::move(error));
        }
        cv_.notify_all();
    }

    void vpnAdapterHandleEvent(VPNAdapter& adapter, VPNAdapterEvent event,
                               const std::optional<std::string>& message) override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            adapter_ = &adapter;
            journal_.push_back("event " + std::to_string(std::int64_t(event)));
            events_.push_back(Event{event, message});
        }
        cv_.notify_all();
        if (onEvent)
            onEvent(adapter, event);
    }

    void vpnAdapterHandleLogMessage(VPNAdapter&, const std::string& logMessage) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (logs_.size() < 20000)
            logs_.push_back(logMessage);
    }

    void vpnAdapterDidReceiveClockTick(VPNAdapter&) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++ticks_;
    }

  private:
    std::size_t count_locked(VPNAdapterEvent code) const
    {
        return std::size_t(std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.code == code; }));
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    Steering apply_;
    Steering remove_;
    const VPNAdapter* adapter_ = nullptr;
    std::vector<std::string> journal_;
    std::vector<platform::NEPacketTunnelNetworkSettingsPtr> settings_;
    std::vector<platform::NSErrorPtr> errors_;
    std::vector<Event> events_;
    std::vector<std::string> logs_;
    std::size_t ticks_ = 0;
    std::vector<SettingsCompletion> held_;
};

// The platform's packet flow, as the provider hands it to the adapter.
class FlowAdapter : public VPNAdapterPacketFlow
{
  public:
    explicit FlowAdapter(platform::NEPacketTunnelFlowPtr flow) : flow_(std::move(flow)) {}

    void readPacketsWithCompletionHandler(ReadCompletion completionHandler) override
    {
        flow_->readPacketsWithCompletionHandler(std::move(completionHandler));
    }
    bool writePacketsWithProtocols(const std::vector<platform::NSData>& packets,
                                   const std::vector<std::uint32_t>& protocols) override
    {
        return flow_->writePackets(packets, protocols);
    }

  private:
    platform::NEPacketTunnelFlowPtr flow_;
};

} // namespace quor::test::adapter
