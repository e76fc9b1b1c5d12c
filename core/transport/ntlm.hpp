// NTLM proxy authentication (MS-NLMP): the fixed negotiate message, the reading of the
// proxy's challenge and the NTLMv2 authenticate message built from it.
//
// Flow: negotiate (type 1, constant) -> the proxy's challenge (type 2, parsed here) ->
// authenticate (type 3, with the NTLMv2 proof over the challenge, a time stamp and a
// client nonce). The time stamp and nonce are parameters so that the proof can be
// checked against the published example values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/crypto/digest_api.hpp"
#include "core/crypto/random_api.hpp"
#include "core/foundation/buffer.hpp"
#include "core/foundation/exception.hpp"

namespace quor::HTTPProxy::NTLM {

// Base64 of "NTLMSSP\0", type 1, flags 0x00000202 (OEM strings, NTLM).
constexpr char NEGOTIATE_MESSAGE[] = "TlRMTVNTUAABAAAAAgIAAA==";

constexpr std::size_t SERVER_CHALLENGE_SIZE = 8;
constexpr std::size_t CLIENT_NONCE_SIZE = 8;
constexpr std::size_t HASH_SIZE = 16;

// What the authenticate message needs from the proxy's challenge.
struct Challenge
{
    unsigned char server_challenge[SERVER_CHALLENGE_SIZE] = {};
    // The target information, copied whole; empty when the challenge carries none or
    // when its security buffer points outside the message.
    BufferAllocated target_info;
};

// Reads a decoded challenge message. A message too short for its fixed fields raises.
Challenge parse_challenge(const Buffer& message);

// The time stamp of the NTLMv2 blob, in 100-nanosecond intervals since 1601-01-01 UTC,
// from the core's clock ticks (1/1024 s) since 1970.
constexpr std::uint64_t file_time_from_ticks(std::uint64_t ticks_since_1970)
{
    return (ticks_since_1970 * 78125u + 931557888000000000u) / 8u;
}

// The file time of the process clock now.
std::uint64_t file_time_now();

// Splits "DOMAIN\user" (or a bare "user") into its parts, leading spaces removed.
void split_domain_username(const std::string& combined, std::string& domain, std::string& user);

// Writes a security buffer (16-bit length, 16-bit maximum length, 32-bit offset) at
// offset, pointing at the end of message, then appends data there.
void add_security_buffer(std::size_t offset, const void* data, std::size_t length, Buffer& message);

// The authenticate message, Base64, for the Base64 challenge; the time stamp and the
// client nonce are given.
std::string phase_3(DigestFactory& digest_factory, const std::string& challenge, const std::string& user,
                    const std::string& password, std::uint64_t file_time,
                    const unsigned char (&client_nonce)[CLIENT_NONCE_SIZE]);

// The same with the time stamp of the process clock and a nonce from random, which must
// be a cryptographic source.
std::string phase_3(DigestFactory& digest_factory, const std::string& challenge, const std::string& user,
                    const std::string& password, RandomAPI& random);

} // namespace quor::HTTPProxy::NTLM
