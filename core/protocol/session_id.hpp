// The 8-byte session id that opens every control packet after the opcode byte. The
// engine draws its own at every reset and learns the peer's from the first packet.
#pragma once

#include <cstddef>
#include <cstring>

#include "core/foundation/buffer.hpp"

namespace quor {

class ProtoSessionID
{
  public:
    static constexpr std::size_t SIZE = 8;

    ProtoSessionID() noexcept = default;
    ProtoSessionID(const unsigned char* bytes) noexcept : defined_(true) { std::memcpy(id_, bytes, SIZE); }

    // Draws the id from a random source; RNG is any source with rand_bytes(buf, len)
    // (the caller asserts its strength before, as the session id must be unguessable).
    template <typename RNG>
    void randomize(RNG& rng)
    {
        rng.rand_bytes(id_, SIZE);
        defined_ = true;
    }

    // Takes the id from the front of buf; a short buffer raises its range error.
    template <typename BUF>
    void read(BUF& buf)
    {
        buf.read(id_, SIZE);
        defined_ = true;
    }

    void prepend(Buffer& buf) const { buf.prepend(id_, SIZE); }
    void write(Buffer& buf) const { buf.write(id_, SIZE); }

    void reset() noexcept
    {
        std::memset(id_, 0, SIZE);
        defined_ = false;
    }

    bool defined() const noexcept { return defined_; }
    const unsigned char* data() const noexcept { return id_; }

    // Session ids are public on the wire: a plain comparison is fine.
    bool match(const ProtoSessionID& other) const noexcept
    {
        return defined_ && other.defined_ && std::memcmp(id_, other.id_, SIZE) == 0;
    }

  private:
    unsigned char id_[SIZE] = {};
    bool defined_ = false;
};

} // namespace quor
