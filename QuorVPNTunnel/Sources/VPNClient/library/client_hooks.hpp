// The small objects through which the core's lower layers reach the application's hooks:
// statistics with one counter per error code, the event sink, socket protection, the
// connection-timeout policy, the remote override and the periodic clock tick. Each holds
// the client object as its parent; the client state clears the parent before the client
// goes, so that a late call through any of them reaches nobody.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/client/client_event.hpp"
#include "core/client/client_options.hpp"
#include "core/client/client_proto_clock.hpp"
#include "core/foundation/ip_addr.hpp"
#include "core/foundation/rc.hpp"
#include "core/foundation/time.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/transport/remote_list.hpp"
#include "core/transport/transport_client.hpp"
#include "QuorVPNTunnel/Sources/VPNClient/library/vpncli_records.hpp"

namespace quor::ClientAPI {

class VPNClient;

// The eight traffic counters of the base plus one counter per error code. Counters are
// written on the connection's thread and read from any thread, hence relaxed atomics.
class MySessionStats : public SessionStats
{
  public:
    using Ptr = RCPtr<MySessionStats>;

    explicit MySessionStats(VPNClient* parent) : parent_(parent) {}

    // Codes past the table are ignored; the text is not kept.
    void error(std::size_t code, const std::string* text = nullptr) noexcept override;

    std::int64_t get_error_count(std::size_t code) const noexcept
    {
        return code < Error::N_ERRORS ? errors_[code].load(std::memory_order_relaxed) : 0;
    }

    void detach_from_parent() noexcept { parent_ = nullptr; }

  private:
    VPNClient* parent_;
    std::atomic<std::int64_t> errors_[Error::N_ERRORS] = {};
};

// Turns every client event into an Event record for the application and keeps the last
// CONNECTED event for connection_info(), which other threads call.
class MyClientEvents : public ClientEvent::Queue
{
  public:
    using Ptr = RCPtr<MyClientEvents>;

    explicit MyClientEvents(VPNClient* parent) : parent_(parent) {}

    void add_event(ClientEvent::Base::Ptr event) override;
    void get_connection_info(ConnectionInfo& ci) const;

    void detach_from_parent() noexcept { parent_ = nullptr; }

  private:
    VPNClient* parent_;
    mutable std::mutex last_connected_mutex_; // guards the pointer against its replacement
    RCPtr<ClientEvent::Connected> last_connected_;
};

class MySocketProtect : public BaseSocketProtect
{
  public:
    void set_parent(VPNClient* parent) noexcept { parent_ = parent; }
    void detach_from_parent() noexcept { parent_ = nullptr; }
    bool socket_protect(int socket, IP::Addr endpoint) override;

  private:
    VPNClient* parent_ = nullptr;
};

class MyReconnectNotify : public ReconnectNotify
{
  public:
    virtual ~MyReconnectNotify() = default;
    void set_parent(VPNClient* parent) noexcept { parent_ = parent; }
    void detach_from_parent() noexcept { parent_ = nullptr; }
    bool pause_on_connection_timeout() override;

  private:
    VPNClient* parent_ = nullptr;
};

class MyRemoteOverride : public RemoteList::RemoteOverride
{
  public:
    void set_parent(VPNClient* parent) noexcept { parent_ = parent; }
    void detach_from_parent() noexcept { parent_ = nullptr; }
    // The application's remote as a remote-list item; throws "remote override
    // exception: ..." when the application gives an error instead.
    RemoteList::Item::Ptr get() override;

  private:
    VPNClient* parent_ = nullptr;
};

// Calls the application's clock_tick() every period on the connection's thread, from
// the connect set-up until the DISCONNECTED event.
class MyClockTick
{
  public:
    MyClockTick(asio::io_context& io_context, VPNClient* parent, unsigned int period_ms);

    void schedule();
    // Stops the ticking; a completion that was already queued does not tick either.
    void cancel();
    void detach_from_parent() noexcept { parent_ = nullptr; }

  private:
    void tick(std::uint64_t serial, const std::error_code& error);

    ClientProto::Timer timer_;
    VPNClient* parent_;
    Time::Duration period_;
    std::uint64_t serial_ = 0; // the current arming; cancel() moves it on
};

} // namespace quor::ClientAPI
