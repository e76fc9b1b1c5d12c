// Stand-ins around a client session for tests: an in-process transport whose far end is
// whatever the test wires it to, a tunnel client that records what it is given, an event
// queue and an owner callback that write everything down, and one journal in which
// stops and callbacks appear in the order they happened.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

#include "core/client/client_event.hpp"
#include "core/client/client_proto.hpp"
#include "core/client/tun_client.hpp"
#include "core/foundation/buffer.hpp"
#include "core/foundation/frame.hpp"
#include "core/foundation/protocol.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/transport/transport_client.hpp"

namespace quor::test {

// Lines like "tun:stop", "transport:stop", "notify:terminate", in order.
struct Journal
{
    void add(std::string line) { lines.push_back(std::move(line)); }
    // Position of the first line equal to s, or -1.
    int index_of(const std::string& s) const
    {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == s)
                return static_cast<int>(i);
        return -1;
    }
    std::vector<std::string> lines;
};

// How the fake transport behaves once started.
struct TransportScript
{
    bool pre_resolve = true;
    bool wait_proxy = false;
    // Instead of connecting: stop, then report this error through transport_error (or
    // proxy_error when proxy is set).
    std::optional<std::pair<Error::Type, std::string>> fail_start;
    bool fail_through_proxy = false;
    bool has_send_queue = false;
    unsigned int send_queue_size = 0;
    bool throw_on_stop = false; // stop() halts, then throws (a failing teardown)
    Protocol protocol = Protocol(Protocol::UDPv4);
    std::string host = "vpn.example.test";
    std::string port = "1194";
    std::string proto = "UDPv4";
    std::string addr = "127.0.0.1";
};

// A transport without sockets: what the session sends goes to `to_server`, and the test
// hands the server's packets in with deliver(). Progress callbacks are posted to the
// event loop, as a real transport's completions would be.
class FakeTransport : public TransportClient
{
  public:
    using Ptr = RCPtr<FakeTransport>;

    FakeTransport(asio::io_context& io, TransportClientParent* parent, const TransportScript& script,
                  std::function<void(const Buffer&)> to_server, Journal* journal);

    void transport_start() override;
    void stop() override;
    bool transport_send_const(const Buffer& buf) override;
    bool transport_send(BufferAllocated& buf) override;
    bool transport_send_queue_empty() override { return script_.send_queue_size == 0; }
    bool transport_has_send_queue() override { return script_.has_send_queue; }
    void transport_stop_requeueing() override {}
    unsigned int transport_send_queue_size() override { return script_.send_queue_size; }
    void reset_align_adjust(std::size_t align_adjust) override { align_adjust_values.push_back(align_adjust); }
    IP::Addr server_endpoint_addr() const override;
    void server_endpoint_info(std::string& host, std::string& port, std::string& proto,
                              std::string& ip_addr) const override;
    Protocol transport_protocol() const override { return script_.protocol; }
    void transport_reparent(TransportClientParent* parent) override { parent_ = parent; }

    // One packet from the server; nothing once stopped.
    void deliver(BufferAllocated& packet);

    TransportScript& script() { return script_; }
    bool stopped() const { return stopped_; }
    TransportClientParent* parent() const { return parent_; }

    std::size_t sent = 0;
    std::vector<std::size_t> align_adjust_values;

  private:
    bool send(const Buffer& buf);

    asio::io_context& io_;
    TransportClientParent* parent_;
    TransportScript script_;
    std::function<void(const Buffer&)> to_server_;
    Journal* journal_;
    bool started_ = false;
    bool stopped_ = false;
};

class FakeTransportFactory : public TransportClientFactory
{
  public:
    using Ptr = RCPtr<FakeTransportFactory>;

    FakeTransportFactory(std::function<void(const Buffer&)> to_server, Journal* journal)
        : to_server_(std::move(to_server)), journal_(journal)
    {}

    TransportClient::Ptr new_transport_client_obj(asio::io_context& io_context,
                                                  TransportClientParent* parent) override;

    TransportScript script;
    FakeTransport::Ptr last;
    int made = 0;

  private:
    std::function<void(const Buffer&)> to_server_;
    Journal* journal_;
};

// How the fake tunnel client answers tun_start.
struct TunScript
{
    // Report this error instead of connecting.
    std::optional<std::pair<Error::Type, std::string>> fail;
    bool report_route_config = false; // also call tun_pre_route_config
    bool throw_on_stop = false;       // stop() halts, then throws (a builder's failing teardown)
    std::string name = "faketun0";
    std::string ip4 = "10.8.0.2";
    std::string ip6;
    std::string gw4 = "10.8.0.1";
    std::string gw6;
};

class FakeTun : public TunClient
{
  public:
    using Ptr = RCPtr<FakeTun>;

    FakeTun(TunClientParent& parent, const TunScript& script, const Frame::Ptr& frame, const SessionStats::Ptr& stats,
            Journal* journal)
        : parent_(parent), script_(script), frame_(frame), stats_(stats), journal_(journal)
    {}

    void tun_start(const OptionList& opt, TransportClient& transport, CryptoDCSettings& dc_settings) override;
    void stop() override;
    void set_disconnect() override;
    bool tun_send(BufferAllocated& buf) override;

    std::string tun_name() const override { return script_.name; }
    std::string vpn_ip4() const override { return script_.ip4; }
    std::string vpn_ip6() const override { return script_.ip6; }
    std::string vpn_gw4() const override { return script_.gw4; }
    std::string vpn_gw6() const override { return script_.gw6; }

    // One packet read from the tunnel, in a buffer prepared like the real client's.
    void inject(const std::vector<unsigned char>& packet);

    std::vector<std::vector<unsigned char>> written;
    std::string options; // the pushed options tun_start saw, rendered
    bool disconnect = false;
    bool stopped = false;

  private:
    TunClientParent& parent_;
    TunScript script_;
    Frame::Ptr frame_;
    SessionStats::Ptr stats_;
    Journal* journal_;
    bool started_ = false;
};

class FakeTunFactory : public TunClientFactory
{
  public:
    using Ptr = RCPtr<FakeTunFactory>;

    FakeTunFactory(Frame::Ptr frame, SessionStats::Ptr stats, Journal* journal)
        : frame_(std::move(frame)), stats_(std::move(stats)), journal_(journal)
    {}

    TunClient::Ptr new_tun_client_obj(asio::io_context& io_context, TunClientParent& parent,
                                      TransportClient* transport) override;

    TunScript script;
    FakeTun::Ptr last;

  private:
    Frame::Ptr frame_;
    SessionStats::Ptr stats_;
    Journal* journal_;
};

// Every event, as "NAME" or "NAME:text".
class RecordingEvents : public ClientEvent::Queue
{
  public:
    using Ptr = RCPtr<RecordingEvents>;

    explicit RecordingEvents(Journal* journal) : journal_(journal) {}

    void add_event(ClientEvent::Base::Ptr event) override;

    std::vector<std::string> names() const;
    // The rendered text of the first event of that name, or "<none>".
    std::string text_of(const std::string& name) const;
    bool has(const std::string& name) const { return text_of(name) != "<none>"; }
    std::size_t count(const std::string& name) const;

    std::vector<ClientEvent::Base::Ptr> events;

  private:
    Journal* journal_;
};

class RecordingNotify : public ClientProto::NotifyCallback
{
  public:
    explicit RecordingNotify(Journal* journal) : journal_(journal) {}

    void client_proto_terminate() override;
    void client_proto_connected() override;
    void client_proto_auth_pending_timeout(int timeout) override;

    int terminated = 0;
    int connected = 0;
    std::vector<int> auth_pending_timeouts;
    std::function<void()> on_terminate;

  private:
    Journal* journal_;
};

} // namespace quor::test
