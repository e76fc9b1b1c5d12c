// Echo replies for the loopback test server's data channel, and the echo requests a test
// client sends through it: the server answers an IPv4 ICMP echo request or an ICMPv6
// echo request with its reply, addresses swapped and checksums computed again, and
// leaves every other packet alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quor::test {

namespace icmp {
constexpr unsigned char V4_ECHO_REPLY = 0;
constexpr unsigned char V4_ECHO_REQUEST = 8;
constexpr unsigned char V6_ECHO_REQUEST = 128;
constexpr unsigned char V6_ECHO_REPLY = 129;
constexpr unsigned char DEFAULT_TTL = 64;
} // namespace icmp

// The reply to an echo request, or nothing (empty) when the packet is not a well-formed
// echo request: wrong version, fragment, header lengths that do not add up, a bad
// checksum. Every length is checked against the packet before it is used.
std::vector<unsigned char> icmp_echo_reply(const unsigned char* packet, std::size_t size);
// The same made where the request lies: the reply's size, or 0 with the packet untouched.
std::size_t make_icmp_echo_reply(unsigned char* packet, std::size_t size);

// An echo request from src to dst (dotted IPv4 or IPv6 text; both the same family)
// with the given identifier, sequence number and payload size.
std::vector<unsigned char> icmp_echo_request(const std::string& src, const std::string& dst, std::uint16_t id,
                                             std::uint16_t seq, std::size_t payload_size = 32);

// Whether packet is an echo reply with that identifier and sequence number and valid
// checksums; the tests' check of what came back.
bool is_icmp_echo_reply(const std::vector<unsigned char>& packet, std::uint16_t id, std::uint16_t seq);

} // namespace quor::test
