// Fuzzes the XOR scramble: every method, any key and key length, any packet length and
// any headroom before the window. Sending then receiving gives back the packet; each
// elementary method matches a plain byte-by-byte model of it; the scramble preserves
// the length and never touches a byte outside the window.
//   byte 0: method (0..5; 5 is no known method)
//   byte 1: key length, as the setting carries it (may exceed the key's bytes)
//   byte 2: key bytes n
//   byte 3: headroom before the window
//   then n key bytes, then the packet
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/foundation/buffer.hpp"
#include "core/protocol/scramble.hpp"

using namespace quor;

namespace {

// The elementary methods one byte at a time, as the profile documentation states them.
std::vector<unsigned char> model_xormask(std::vector<unsigned char> p, const Scramble& s)
{
    const std::size_t len = std::min<std::uint64_t>(s.key_length, s.key.size());
    if (len)
        for (std::size_t i = 0; i < p.size(); ++i)
            p[i] ^= static_cast<unsigned char>(s.key[i % len]);
    return p;
}

std::vector<unsigned char> model_xorptrpos(std::vector<unsigned char> p)
{
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] ^= static_cast<unsigned char>((i + 1) & 0xFF);
    return p;
}

std::vector<unsigned char> model_reverse(std::vector<unsigned char> p)
{
    if (p.size() > 1)
        std::reverse(p.begin() + 1, p.end());
    return p;
}

std::vector<unsigned char> model(const std::vector<unsigned char>& p, const Scramble& s, bool direction)
{
    switch (s.method)
    {
    case SCRAMBLE_XORMASK: return model_xormask(p, s);
    case SCRAMBLE_XORPTRPOS: return model_xorptrpos(p);
    case SCRAMBLE_REVERSE: return model_reverse(p);
    case SCRAMBLE_OBFUSCATE:
        // Sent: xorptrpos, reverse, xorptrpos, xormask; received: the same in reverse order.
        if (direction)
            return model_xorptrpos(model_reverse(model_xorptrpos(model_xormask(p, s))));
        return model_xormask(model_xorptrpos(model_reverse(model_xorptrpos(p))), s);
    default: return p;
    }
}

// Scrambles a copy of the packet placed after `headroom` filler bytes, in a buffer that
// ends exactly at the packet so that a write past the window is an ASan report.
std::vector<unsigned char> run(const std::vector<unsigned char>& packet, std::size_t headroom, const Scramble& s,
                               bool direction)
{
    BufferAllocated buf(headroom + packet.size(), 0);
    if (headroom)
        std::memset(buf.data_raw(), 0xA5, headroom);
    buf.init_headroom(headroom);
    if (!packet.empty())
        std::memcpy(buf.write_alloc(packet.size()), packet.data(), packet.size());
    scrambleBuffer(buf, s, direction);
    if (buf.size() != packet.size() || buf.offset() != headroom)
        __builtin_trap();
    for (std::size_t i = 0; i < headroom; ++i)
        if (buf.c_data_raw()[i] != 0xA5)
            __builtin_trap();
    return std::vector<unsigned char>(buf.c_data(), buf.c_data() + buf.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    Scramble s;
    s.method = data[0] % 6;
    s.key_length = data[1];
    const std::size_t key_bytes = std::min<std::size_t>(data[2], size - 4);
    const std::size_t headroom = data[3];
    s.key.assign(reinterpret_cast<const char*>(data + 4), key_bytes);
    const std::vector<unsigned char> packet(data + 4 + key_bytes, data + size);

    const std::vector<unsigned char> sent = run(packet, headroom, s, false);
    if (sent != model(packet, s, false))
        __builtin_trap();
    const std::vector<unsigned char> received = run(sent, headroom, s, true);
    if (received != packet)
        __builtin_trap();
    // The receiving direction, applied first, is also undone by the sending one.
    if (run(run(packet, 0, s, true), 0, s, false) != packet)
        __builtin_trap();
    return 0;
}
