// Fuzzes the NTLM challenge reader and the authenticate message built on it: any bytes
// as a challenge must either be refused with an exception or give a message whose NT
// response carries exactly the target information that lies inside the challenge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/foundation/base64.hpp"
#include "core/transport/ntlm.hpp"
#include "tests/support/transport/auth_fixtures.hpp"

using namespace quor;
using namespace quor::HTTPProxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static DigestFactory::Ptr factory = test::make_digest_factory();
    static const unsigned char nonce[NTLM::CLIENT_NONCE_SIZE] = {};

    const BufferAllocated raw(data, size, 0);
    std::size_t target_info = 0;
    try
    {
        const NTLM::Challenge c = NTLM::parse_challenge(raw);
        target_info = c.target_info.size();
        if (target_info > size)
            std::abort();
    }
    catch (const Exception&)
    {
        return 0;
    }

    try
    {
        const std::string message = base64->decode(NTLM::phase_3(*factory, base64->encode(data, size), "DOMAIN\\user",
                                                                 "password", NTLM::file_time_from_ticks(0), nonce));
        const auto nt_length = std::size_t(static_cast<unsigned char>(message.at(20)))
                               | std::size_t(static_cast<unsigned char>(message.at(21))) << 8;
        if (nt_length != 48 + target_info)
            std::abort();
    }
    catch (const Exception&)
    {
        // Target information too long for a 16-bit length.
        if (48 + target_info <= 0xFFFF)
            std::abort();
    }
    return 0;
}
