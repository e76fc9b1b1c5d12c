// A whole session in memory: our client engine on one side, the test server peer on the
// other, one injected clock for both. The client side does what the client session
// does around the engine: unscramble what arrives, classify it, hand it to the engine,
// flush, scramble data packets on the way out, call housekeeping when it is due.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/protocol/proto_context.hpp"
#include "tests/protocol/counting_stats.hpp"
#include "tests/support/protocol/test_peer.hpp"

namespace quor::test {

// What both sides agree on before they start.
struct SessionSetup
{
    ControlWrap::Mode wrap = ControlWrap::PLAIN;
    CryptoAlgs::Type tls_auth_digest = CryptoAlgs::SHA1;
    CryptoAlgs::Type cipher = CryptoAlgs::AES_256_GCM;
    CryptoAlgs::Type digest = CryptoAlgs::SHA256;
    Scramble scramble;
    bool client_trusts_peer = true; // else the client trusts an unrelated CA
    bool defer_data_channel = false;
    Protocol protocol = Protocol(Protocol::UDPv4);
};

class SessionClient : public ProtoContext
{
  public:
    SessionClient(const Config::Ptr& config, const RCPtr<CountingStats>& stats)
        : ProtoContext(config, stats), counts(*stats)
    {}

    void control_net_send(const Buffer& packet) override { wire.emplace_back(packet.c_data(), packet.size(), 0); }
    void control_recv(BufferPtr&& message) override { messages.push_back(read_control_string(*message)); }
    void active() override { ++active_calls; }

    std::vector<BufferAllocated> wire;
    std::vector<std::string> messages;
    std::vector<std::vector<unsigned char>> tun;
    int active_calls = 0;
    CountingStats& counts;
};

class PeerSession
{
  public:
    explicit PeerSession(const SessionSetup& setup = SessionSetup());

    // The client's configuration and the peer's, to adjust before open().
    ProtoContext::Config::Ptr client_config;
    TestPeerConfig peer_config;

    // Builds both sides and sends the client's first reset.
    void open();
    // Moves packets until done() or max_steps; when nothing moves, the clock goes to the
    // next time either side asked for (at most step later) and both do their timed work.
    bool run(const std::function<bool()>& done, int max_steps = 400, Time::Duration step = Time::Duration::seconds(1));
    bool handshake();
    // The client's active key has its data channel installed and the peer has a key.
    bool established() const;

    // One packet from the peer into the client, as the client session would take it.
    void client_recv(BufferAllocated&& packet);
    // An IP packet through the client's data_encrypt onto the wire; false when emptied.
    bool client_send_data(const std::vector<unsigned char>& ip);
    void advance(Time::Duration d);

    // Thrown by the engine and caught by the driver, as the session would end on it.
    std::string client_error;

    Time now;
    RCPtr<CountingStats> client_stats;
    std::unique_ptr<SessionClient> client;
    std::unique_ptr<TestPeer> peer;
    // Client packets in flight to the peer; tests may drop or alter them.
    std::function<bool(BufferAllocated&)> client_to_peer; // false: dropped
    // Peer packets on their way to the client, likewise (after the peer's own filter).
    std::function<bool(BufferAllocated&)> peer_to_client;

  private:
    void move_client_wire(bool& moved);
};

} // namespace quor::test
