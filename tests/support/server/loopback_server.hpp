// A VPN server on 127.0.0.1 for tests and the demo: the in-memory test server peer put
// behind real UDP and TCP sockets. It runs its own event loop on its own thread; every
// client (a UDP source address, a TCP connection) gets a server session of its own that
// authenticates it, answers its "PUSH_REQUEST", sends scripted control messages, echoes
// its ICMP echo requests and counts what it sees.
//
//   UDP datagram / TCP frame (2-byte length) ─► drop-first filter ─► session of the source
//     ─► TestPeer (control channel, data channel) ─► credentials check, push reply,
//        scripted messages, ICMP echo ─► TestPeer's packets ─► the same socket
//
// Everything public is safe to call from any thread. start() binds (port 0 picks a free
// port, kept for later starts, so restart() comes back on the same ports); stop() closes
// every socket and joins the loop thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server/loopback_server_config.hpp"

namespace quor::test {

class ServerSession;

// Counters over the server's whole life, restarts included.
struct LoopbackServerCounters
{
    std::atomic<std::size_t> udp_sessions{0};         // UDP sources seen
    std::atomic<std::size_t> tcp_connections{0};      // TCP connections accepted
    std::atomic<std::size_t> packets_in{0};           // wire packets read from clients
    std::atomic<std::size_t> packets_out{0};          // wire packets written to clients
    std::atomic<std::size_t> packets_dropped{0};      // by drop_first_packets
    std::atomic<std::size_t> stray_packets{0};        // UDP packets of no session that were not a hard reset
    std::atomic<std::size_t> handshakes{0};           // key-method-2 exchanges completed
    std::atomic<std::size_t> auth_failures{0};        // "AUTH_FAILED" sent
    std::atomic<std::size_t> challenges{0};           // dynamic challenges sent
    std::atomic<std::size_t> push_requests{0};        // "PUSH_REQUEST" received
    std::atomic<std::size_t> push_replies{0};         // "PUSH_REPLY" sent
    std::atomic<std::size_t> control_messages_out{0}; // scripted and injected messages sent
    std::atomic<std::size_t> data_packets_in{0};      // IP packets decrypted (pings excluded)
    std::atomic<std::size_t> data_packets_out{0};     // IP packets sent: echo replies and injections
    std::atomic<std::size_t> echo_replies{0};         // ICMP echo requests answered
    std::atomic<std::size_t> keepalive_pings{0};      // the client's keepalive pings received
    std::atomic<std::size_t> exit_notifications{0};   // the client's explicit exit notifications
    std::atomic<std::size_t> sessions_closed{0};      // by close_after_packets
};

class LoopbackServer
{
  public:
    explicit LoopbackServer(LoopbackServerConfig config = LoopbackServerConfig::standard());
    ~LoopbackServer(); // stops
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Binds 127.0.0.1 on the given ports (0: a free one; after a first start, the ports of
    // that start) and starts the loop thread. Throws when a port cannot be bound. Does
    // nothing when running.
    void start(unsigned short udp_port = 0, unsigned short tcp_port = 0);
    // Closes every socket and session, stops and joins the loop thread. Idempotent.
    void stop();
    // stop(), then start() on the same ports; a new configuration may come with it.
    void restart();
    void restart(LoopbackServerConfig config);
    bool running() const { return running_; }

    unsigned short udp_port() const { return udp_port_; }
    unsigned short tcp_port() const { return tcp_port_; }

    // The configuration sessions start from; a change reaches sessions started later.
    LoopbackServerConfig config() const;
    void set_config(LoopbackServerConfig config);
    // Reaches running sessions at once too. What a session would have sent meanwhile is
    // lost, not held back: over TCP, where the client sends nothing twice, an exchange
    // whose answer fell into the silence stays stalled after it ends.
    void set_silent(bool silent);

    // Sends a control message on every authenticated session; the number of sessions that
    // took it (0 when none or not running).
    std::size_t send_control(const std::string& text);
    // Sends an IP packet through the data channel of every session whose data channel is
    // up; the number of sessions that took it.
    std::size_t inject(const std::vector<unsigned char>& ip_packet);
    // Sends the packets back to back in one turn of the server's loop, as a burst.
    std::size_t inject_burst(std::vector<std::vector<unsigned char>> ip_packets);
    // Starts a renegotiation from the server on every authenticated session.
    std::size_t renegotiate();
    // Closes every session (TCP connections are shut), as a server that lost its state.
    std::size_t drop_sessions();

    const LoopbackServerCounters& counters() const { return counters_; }
    // Sessions alive now.
    std::size_t sessions() const;
    // What the last client sent in key method 2 (user name, password, peer info).
    std::optional<ClientAuth> last_auth() const;
    // IP packets the clients sent that were not echo requests, oldest first (at most 256
    // kept: the oldest is dropped beyond that).
    std::vector<std::vector<unsigned char>> take_received_packets();
    // Control messages received from clients, in arrival order (at most 256 kept).
    std::vector<std::string> received_control_messages() const;

    // Polls pred every millisecond until it holds or the bound passes; returns pred().
    static bool wait_for(const std::function<bool()>& pred,
                         std::chrono::milliseconds bound = std::chrono::milliseconds(3000));

    // Shared between the loop and the callers; used by the sessions.
    struct Shared;
    class Loop;

  private:
    // Runs fn on the loop thread and waits for it (bounded); false when not running.
    bool on_loop(const std::function<void(Loop&)>& fn) const;
    std::size_t on_sessions(const std::function<bool(ServerSession&)>& fn) const;

    mutable std::mutex control_mutex_; // serialises start, stop and calls into the loop
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<unsigned short> udp_port_{0};
    std::atomic<unsigned short> tcp_port_{0};
    LoopbackServerCounters& counters_;
};

} // namespace quor::test
