// Fuzzes TCP stream reassembly through the stream link: the input is cut into chunks and
// fed to the link as received bytes; the packets it delivers and the point where it
// gives up must match a plain reading of the same stream.
//   byte 0: chunk pattern (chunk i has 1 + (byte0 + 3i) % 23 bytes)
//   byte 1: receive payload limit, from a small table
//   the rest: the stream
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "core/transport/tcp_link.hpp"

using namespace quor;

namespace {

struct Handler
{
    bool tcp_read_handler(BufferAllocated& buf)
    {
        packets.emplace_back(reinterpret_cast<const char*>(buf.c_data()), buf.size());
        return true;
    }
    void tcp_eof_handler() {}
    void tcp_error_handler(const char* name) { error = name; }
    void tcp_send_queue_drained() {}

    std::vector<std::string> packets;
    std::string error;
};

// The stream read the obvious way: packets until the data ends or a length is refused.
void model(const std::uint8_t* data, std::size_t size, std::size_t payload, std::vector<std::string>& packets,
           bool& refused)
{
    std::size_t pos = 0;
    refused = false;
    while (size - pos >= 2)
    {
        const std::size_t len = (std::size_t(data[pos]) << 8) | data[pos + 1];
        if (len < 1 || len > payload)
        {
            refused = true;
            return;
        }
        if (size - pos - 2 < len)
            return;
        packets.emplace_back(reinterpret_cast<const char*>(data + pos + 2), len);
        pos += 2 + len;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    static constexpr std::size_t payloads[] = {1, 2, 5, 100, 1500, 2048, 65535};
    const std::size_t pattern = data[0];
    const std::size_t payload = payloads[data[1] % (sizeof(payloads) / sizeof(payloads[0]))];
    data += 2;
    size -= 2;

    asio::io_context loop;
    asio::ip::tcp::socket socket(loop);
    Handler handler;
    const Frame::Context ctx(16, payload, 16, 3, 16, 0);
    TCPTransport::Link<Handler>::Ptr link(
        new TCPTransport::Link<Handler>(socket, &handler, 0, 8, ctx, SessionStats::Ptr(new SessionStats())));

    std::size_t pos = 0;
    for (std::size_t i = 0; pos < size && handler.error.empty(); ++i)
    {
        const std::size_t n = std::min(size - pos, 1 + (pattern + 3 * i) % 23);
        link->inject(Buffer(const_cast<std::uint8_t*>(data + pos), n, true));
        pos += n;
    }

    std::vector<std::string> want;
    bool refused = false;
    model(data, size, payload, want, refused);
    if (handler.packets != want)
        std::abort();
    if (refused != !handler.error.empty())
        std::abort();
    if (refused && handler.error != "TCP_SIZE_ERROR")
        std::abort();
    return 0;
}
