// Printable names of the data channel's key events.
#include "core/protocol/crypto_dc.hpp"

namespace quor {

const char* CryptoDCInstance::rekey_type_string(RekeyType type) noexcept
{
    switch (type)
    {
    case REKEY_PRIMARY_ACTIVE: return "REKEY_PRIMARY_ACTIVE";
    case REKEY_NEW_SECONDARY: return "REKEY_NEW_SECONDARY";
    case REKEY_SWAP: return "REKEY_SWAP";
    case REKEY_DROP_SECONDARY: return "REKEY_DROP_SECONDARY";
    case REKEY_DROP_ALL: return "REKEY_DROP_ALL";
    }
    return "REKEY_UNKNOWN";
}

} // namespace quor
