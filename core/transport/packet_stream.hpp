// The framing of packets on a byte stream: each packet follows a 2-byte big-endian
// length. PacketStream cuts a received stream back into packets, taking over received
// storage whole whenever a chunk holds exactly one packet.
#pragma once

#include <cstddef>

#include "core/foundation/buffer.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/frame.hpp"

namespace quor {

class PacketStream
{
  public:
    QUOR_SIMPLE_EXCEPTION(embedded_packet_size_error);
    QUOR_SIMPLE_EXCEPTION(packet_not_fully_formed);

    static constexpr std::size_t PREFIX_SIZE = 2;
    static constexpr std::size_t MAX_PACKET = 0xFFFF; // what the prefix can state

    // Takes from the front of buf what the current packet needs and leaves the rest.
    void put(BufferAllocated& buf, const Frame::Context& ctx);
    bool ready() const noexcept { return size_known_ && partial_.size() >= declared_size_; }
    // Moves the finished packet into pkt; pkt's old storage becomes the next partial.
    void get(BufferAllocated& pkt);

    // A received length must be 1 to the context's payload.
    static void validate_size(std::size_t size, const Frame::Context& ctx);

    // Writes the prefix of a packet of size bytes into the head room before it.
    static void prepend_size(std::size_t size, Buffer& buf)
    {
        const unsigned char prefix[PREFIX_SIZE] = {static_cast<unsigned char>(size >> 8),
                                                   static_cast<unsigned char>(size & 0xFF)};
        buf.prepend(prefix, PREFIX_SIZE);
    }

  private:
    void take_length(std::size_t size, const Frame::Context& ctx);

    std::size_t declared_size_ = 0;
    bool size_known_ = false;
    // Before a length is known: at most one byte of a split prefix; then the packet so far.
    BufferAllocated partial_;
};

} // namespace quor
