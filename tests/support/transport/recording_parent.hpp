// A transport owner for tests: it writes down every callback in order, keeps the
// packets it is given, and lets a test act from inside transport_recv.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/transport/transport_client.hpp"

namespace quor::test {

class RecordingParent : public TransportClientParent
{
  public:
    explicit RecordingParent(bool is_vpn_protocol = true) : is_vpn_protocol(is_vpn_protocol) {}

    void transport_recv(BufferAllocated& buf) override
    {
        packets.push_back(buf_to_string(buf));
        if (in_burst)
            ++bursts.back();
        else
            ++outside_bursts;
        if (on_recv)
            on_recv(buf);
    }
    void transport_recv_burst_begin() override
    {
        in_burst_twice += in_burst;
        in_burst = true;
        bursts.push_back(0);
    }
    void transport_recv_burst_end() override { in_burst = false; }
    void transport_needs_send() override { events.push_back("needs_send"); }
    void transport_error(Error::Type fatal_err, const std::string& err_text) override
    {
        events.push_back(std::string("transport_error ") + Error::name(fatal_err) + " " + err_text);
        ++failures;
    }
    void proxy_error(Error::Type fatal_err, const std::string& err_text) override
    {
        events.push_back(std::string("proxy_error ") + Error::name(fatal_err) + " " + err_text);
        ++failures;
    }
    bool transport_is_vpn_protocol() override
    {
        events.push_back("is_vpn_protocol");
        return is_vpn_protocol;
    }
    void transport_pre_resolve() override { events.push_back("pre_resolve"); }
    void transport_wait_proxy() override { events.push_back("wait_proxy"); }
    void transport_wait() override { events.push_back("wait"); }
    void transport_connecting() override
    {
        events.push_back("connecting");
        connected = true;
    }
    bool is_keepalive_enabled() const override { return false; }
    void disable_keepalive(unsigned int& keepalive_ping, unsigned int& keepalive_timeout) override
    {
        keepalive_ping = keepalive_timeout = 0;
    }

    // Whether something has ended the wait of a test: connected, failed, or count packets.
    bool settled(std::size_t count = 0) const { return failures > 0 || (count ? packets.size() >= count : connected); }

    bool is_vpn_protocol;
    bool connected = false;
    int failures = 0;
    std::vector<std::string> events;
    std::vector<std::string> packets;
    std::function<void(BufferAllocated&)> on_recv;
    // Packets received in each begin-end pair, those outside any, begins inside a pair.
    bool in_burst = false;
    std::vector<std::size_t> bursts;
    std::size_t outside_bursts = 0;
    std::size_t in_burst_twice = 0;
};

} // namespace quor::test
