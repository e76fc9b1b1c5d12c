// The MSS clamp: lowers the maximum-segment-size option of TCP SYN and SYN-ACK segments
// that cross the tunnel, so TCP peers never build segments too large for one encrypted
// packet. Runs on every data packet in both directions; looks at a few header bytes,
// allocates nothing, and changes the packet only when an MSS option is lowered. A packet
// that does not match its conditions is left exactly as it is.
#pragma once

#include "core/foundation/buffer.hpp"
#include "core/protocol/ip_headers.hpp"

namespace quor {

class MSSFix
{
  public:
    // Clamps the MSS option of an IPv4 or IPv6 TCP SYN segment in packet to what fits a
    // tunnel packet of mss_fix bytes (IP and TCP headers taken off).
    static void mssfix(Buffer& packet, int mss_fix) noexcept;

    // The option walk over one TCP header of tcp_length bytes (header and payload).
    static void do_mssfix(TCPHeader* tcp, int max_mss, int tcp_length) noexcept;

  private:
    static constexpr int IPV4_TCP_HEADERS = 40; // minimal IPv4 + TCP headers
    static constexpr int IPV6_TCP_HEADERS = 60; // minimal IPv6 + TCP headers

    static void adjust_checksum(unsigned char* check, unsigned int old_value, unsigned int new_value) noexcept;
};

} // namespace quor
