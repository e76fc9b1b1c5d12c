// The bundle of mbedTLS wrappers that the crypto classes are instantiated over: digest
// factory, data channel and control-channel wrapping all name their primitives through it.
#pragma once

#include "core/crypto/mbedtls_cipher.hpp"
#include "core/crypto/mbedtls_digest.hpp"

namespace quor {

struct MbedTLSCryptoAPI
{
    using DigestContext = MbedTLSCrypto::DigestContext;
    using HMACContext = MbedTLSCrypto::HMACContext;
    using CipherContext = MbedTLSCrypto::CipherContext;
    using CipherContextAEAD = MbedTLSCrypto::CipherContextAEAD;
};

} // namespace quor
