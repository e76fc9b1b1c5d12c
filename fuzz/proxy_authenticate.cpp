// Fuzzes Proxy-Authenticate parsing and the Digest answer built from whatever was
// parsed: any header value must parse, and the answer must either be one CRLF-ended line
// or a refusal with an exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/crypto/digest_api.hpp"
#include "core/crypto/mbedtls_crypto_api.hpp"
#include "core/transport/proxy_auth.hpp"
#include "tests/support/transport/auth_fixtures.hpp"

using namespace quor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static DigestFactory::Ptr factory = test::make_digest_factory();
    static test::RepeatingRandom random(0x5a);

    const std::string value(reinterpret_cast<const char*>(data), size);
    const HTTPProxy::ProxyAuthenticate challenge(value);
    if (challenge.scheme.size() > value.size())
        std::abort();
    (void)challenge.to_string();
    try
    {
        const std::string line =
            HTTPProxy::Digest::authorization_line(*factory, random, challenge, "user", "password", "10.0.0.1:1194");
        if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0)
            std::abort();
    }
    catch (const Exception&)
    {}
    return 0;
}
