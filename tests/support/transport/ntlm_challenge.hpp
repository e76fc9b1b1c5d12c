// Builds NTLM challenge messages (type 2) for the tests and the fake proxy: the
// published example message, and made-up ones with any target information, flag and
// offset, including offsets that point outside the message.
#pragma once

#include <cstdint>
#include <string>

#include "core/foundation/base64.hpp"

namespace quor::test {

// MS-NLMP's NTLMv2 example challenge (server challenge 0123456789abcdef, target
// information naming domain "Domain" and server "Server", ending at the message's end).
inline std::string ms_nlmp_example_challenge()
{
    return "TlRMTVNTUAACAAAADAAMADgAAAAzgoriASNFZ4mrze8AAAAAAAAAACQAJABEAAAABgBwFwAAAA9TAGUAcgB2AGUAcgACAAwARABvAG0AYQB"
           "p"
           "AG4AAQAMAFMAZQByAHYAZQByAAAAAAA=";
}

struct ChallengeSetup
{
    std::string server_challenge = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
    std::string target_info;
    bool target_info_flag = true;
    // Overrides the target information's offset and length fields when set.
    std::int64_t offset = -1;
    std::int64_t length = -1;
};

// The raw message: a 48-byte header followed by the target information.
inline std::string ntlm_challenge_bytes(const ChallengeSetup& setup)
{
    std::string m(48, '\0');
    m.replace(0, 8, std::string("NTLMSSP\0", 8));
    m[8] = 2;
    if (setup.target_info_flag)
        m[22] = char(0x80);
    m.replace(24, 8, setup.server_challenge.substr(0, 8));
    const std::uint64_t length = setup.length >= 0 ? std::uint64_t(setup.length) : setup.target_info.size();
    const std::uint64_t offset = setup.offset >= 0 ? std::uint64_t(setup.offset) : 48;
    for (int i = 0; i < 2; ++i)
    {
        m[40 + i] = char(length >> (8 * i));
        m[42 + i] = char(length >> (8 * i));
    }
    for (int i = 0; i < 4; ++i)
        m[44 + i] = char(offset >> (8 * i));
    return m + setup.target_info;
}

inline std::string ntlm_challenge_base64(const ChallengeSetup& setup)
{
    return base64->encode(ntlm_challenge_bytes(setup));
}

} // namespace quor::test
