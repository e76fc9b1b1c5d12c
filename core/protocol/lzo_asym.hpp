// A bounds-checked LZO1X decoder. The client never compresses with LZO, it only has to
// take what a server sends, so a decoder is all we carry; every read, write and match
// distance is checked against the buffers it was given.
#pragma once

#include <cstddef>

namespace quor::lzo_asym_impl {

// Results (the values the LZO library itself uses for the same conditions).
constexpr int LZOASYM_E_OK = 0;
constexpr int LZOASYM_E_ERROR = -1; // oversized input, or an end marker of the wrong length
constexpr int LZOASYM_E_INPUT_OVERRUN = -4;
constexpr int LZOASYM_E_OUTPUT_OVERRUN = -5;
constexpr int LZOASYM_E_LOOKBEHIND_OVERRUN = -6;
constexpr int LZOASYM_E_EOF_NOT_FOUND = -7;
constexpr int LZOASYM_E_INPUT_NOT_CONSUMED = -8;

// The largest compressed input we accept: a data packet never comes near it, and the
// bound keeps every run-length sum far from overflow.
constexpr std::size_t LZOASYM_MAX_INPUT_SIZE = 65536;

// Decodes in_len bytes at in into out. On entry *out_len is the capacity of out; on
// return it is the number of bytes written (also on failure). Returns LZOASYM_E_OK or a
// negative code.
int lzo1x_decompress_safe(const unsigned char* in, std::size_t in_len, unsigned char* out, std::size_t* out_len);

} // namespace quor::lzo_asym_impl
