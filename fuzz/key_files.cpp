// Fuzzes the key file readers: static key files and tls-crypt-v2 client and server keys.
//   byte 0: 0 static key, 1 tls-crypt-v2 client key, 2 tls-crypt-v2 server key
//   the rest: the file's text
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/protocol/static_key.hpp"
#include "core/protocol/tls_crypt_v2_key.hpp"

using namespace quor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    try
    {
        switch (data[0] % 3)
        {
        case 0:
        {
            VPNStaticKey key;
            key.parse(text);
            if (key.size() != VPNStaticKey::KEY_SIZE)
                std::abort();
            for (unsigned int flags = 0; flags < 8; ++flags)
                key.slice(flags);
            break;
        }
        case 1:
        {
            TLSCryptV2ClientKey ck(CryptoTLSCryptFactory().new_obj(CryptoAlgs::SHA256, CryptoAlgs::AES_256_CTR));
            ck.parse(text);
            VPNStaticKey key;
            BufferAllocated wkc;
            ck.extract_key(key);
            ck.extract_wkc(wkc);
            if (key.size() != 256 || wkc.size() < 32)
                std::abort();
            break;
        }
        default:
        {
            TLSCryptV2ServerKey sk;
            sk.parse(text);
            break;
        }
        }
    }
    catch (const std::exception&)
    {
        // Every malformed file ends in an exception with its text; that is the contract.
    }
    return 0;
}
