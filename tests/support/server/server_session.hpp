// One client of the loopback test server: a TestPeer fed from the wire, with what a real
// server does around it — checking the credentials, answering "PUSH_REQUEST", sending
// scripted control messages at their moments, answering ICMP echo, running the peer's
// timers on the event loop. Lives on the server's loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "tests/support/server/loopback_server.hpp"

namespace quor::test {

struct LoopbackServer::Shared
{
    mutable std::mutex mutex; // guards config, last_auth, received, control_in
    LoopbackServerConfig config;
    std::optional<ClientAuth> last_auth;
    std::deque<std::vector<unsigned char>> received;
    std::deque<std::string> control_in;
    std::atomic<bool> silent{false};
    std::atomic<std::size_t> drop_first_packets{0};
    LoopbackServerCounters counters;

    static constexpr std::size_t MAX_KEPT = 256;
    void keep_packet(std::vector<unsigned char> packet);
    void keep_control(const std::string& text);
};

class ServerSession : public std::enable_shared_from_this<ServerSession>
{
  public:
    // Writes one wire packet to the client.
    using Output = std::function<void(const unsigned char* data, std::size_t size)>;
    // Asks the owner to end this session (close the connection, forget the source).
    using Closer = std::function<void()>;

    ServerSession(asio::io_context& io_context, LoopbackServer::Shared& shared, LoopbackServerConfig config,
                  bool stream, Output output, Closer closer);
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // One wire packet from the client.
    void recv(const unsigned char* data, std::size_t size);
    bool send_control(const std::string& text);
    // Sends the packets back to back, as fast as the socket takes them.
    bool inject(const std::vector<std::vector<unsigned char>>& ip_packets);
    bool renegotiate();
    // Cancels every timer; nothing is sent afterwards. Idempotent.
    void close();
    bool closed() const { return closed_; }

  private:
    enum class Verdict
    {
        accept,
        refuse,
        challenge,
    };

    void after_input();
    void on_auth(const ClientAuth& auth);
    Verdict check_credentials(const ClientAuth& auth) const;
    void on_control(const std::string& text);
    void send_push_reply();
    void reach(ServerMoment moment);
    void write_control(const std::string& text);
    void write_scripted(const ScriptedMessage& m);
    void later(std::chrono::milliseconds delay, std::function<void(ServerSession&)> fn);
    void flush();
    void arm_timer();

    asio::io_context& io_context_;
    LoopbackServer::Shared& shared_;
    LoopbackServerConfig config_;
    Output output_;
    Closer closer_;
    std::unique_ptr<TestPeer> peer_;
    asio::steady_timer timer_; // the peer's retransmissions, delays and pings
    bool timer_waiting_ = false;
    std::vector<std::shared_ptr<asio::steady_timer>> scheduled_;

    bool closed_ = false;
    std::size_t packets_seen_ = 0;
    std::size_t hard_resets_seen_ = 0;
    bool auth_seen_ = false;
    bool authenticated_ = false;
    bool push_requested_ = false;
    bool push_reply_due_ = false; // scheduled, not yet sent
    bool push_reply_sent_ = false;
    std::size_t control_seen_ = 0;
    std::size_t pings_seen_ = 0;
    std::size_t exits_seen_ = 0;
};

} // namespace quor::test
