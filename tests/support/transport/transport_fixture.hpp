// The pieces a loopback transport test or benchmark needs around one transport: an
// event loop, a recording parent, counting statistics, a frame and a one-remote list.
#pragma once

#include <array>
#include <string>

#include "core/foundation/frame.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/transport/remote_list.hpp"
#include "tests/support/transport/recording_parent.hpp"

namespace quor::test {

// Keeps one counter per error code.
class TransportStats : public SessionStats
{
  public:
    using Ptr = RCPtr<TransportStats>;
    void error(std::size_t code, const std::string* = nullptr) override
    {
        if (code < errors.size())
            ++errors[code];
    }
    std::size_t count(Error::Type code) const { return errors[code]; }
    std::size_t total() const
    {
        std::size_t n = 0;
        for (std::size_t e : errors)
            n += e;
        return n;
    }
    std::array<std::size_t, Error::N_ERRORS> errors{};
};

// A socket-protect hook that answers as told and remembers what it was given.
class RecordingProtect : public BaseSocketProtect
{
  public:
    explicit RecordingProtect(bool answer) : answer(answer) {}
    bool socket_protect(int socket, IP::Addr endpoint) override
    {
        last_socket = socket;
        last_endpoint = endpoint.to_string();
        ++calls;
        return answer;
    }
    bool answer;
    int calls = 0;
    int last_socket = -1;
    std::string last_endpoint;
};

inline Frame::Ptr test_frame()
{
    return frame_init(true, 0, 1250, false);
}

// A packet laid out as the session would send it: in a buffer with the frame's head room.
inline BufferAllocated packet_of(const Frame& frame, const std::string& bytes)
{
    BufferAllocated buf;
    frame[Frame::CTX_ENCRYPT].prepare(buf);
    buf.write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return buf;
}

inline RemoteList::Ptr one_remote(const std::string& host, unsigned short port, Protocol::Type proto)
{
    return RemoteList::Ptr(new RemoteList(host, std::to_string(port), Protocol(proto), "test"));
}

} // namespace quor::test
