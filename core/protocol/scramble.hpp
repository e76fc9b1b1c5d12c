// The XOR scramble laid over every packet on the wire so that the traffic does not look
// like the VPN protocol. Length-preserving and in place; every method is undone by the
// same method in the other direction.
#pragma once

#include "core/foundation/buffer.hpp"
#include "core/foundation/scramble_setting.hpp"

namespace quor {

// Scrambles (direction false: a packet about to be sent) or unscrambles (direction
// true: a packet just received) the buffer's window. Never fails; an unknown method
// leaves the packet alone. The setting is read by reference: a per-packet copy of the
// key would cost an allocation on the data path.
void scrambleBuffer(Buffer& buf, const Scramble& scramble, bool direction) noexcept;

} // namespace quor
