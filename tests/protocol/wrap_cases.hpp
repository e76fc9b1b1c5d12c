// The control-channel wrappings every in-memory session test runs through, and a
// scramble setting with a key, for the peer and session tests alike.
#pragma once

#include <string>

#include "core/crypto/crypto_algs.hpp"
#include "core/foundation/scramble_setting.hpp"
#include "core/protocol/control_wrap.hpp"

namespace quor::test {

struct WrapCase
{
    const char* name;
    ControlWrap::Mode wrap;
    CryptoAlgs::Type auth_digest; // tls-auth only
};

inline constexpr WrapCase wrap_cases[] = {
    {"plain", ControlWrap::PLAIN, CryptoAlgs::NONE},
    {"tls-auth SHA1", ControlWrap::TLS_AUTH, CryptoAlgs::SHA1},
    {"tls-auth SHA256", ControlWrap::TLS_AUTH, CryptoAlgs::SHA256},
    {"tls-crypt", ControlWrap::TLS_CRYPT, CryptoAlgs::NONE},
    {"tls-crypt-v2", ControlWrap::TLS_CRYPT_V2, CryptoAlgs::NONE},
};

inline constexpr ScrambleMethod scramble_methods[] = {SCRAMBLE_NONE, SCRAMBLE_XORMASK, SCRAMBLE_XORPTRPOS,
                                                      SCRAMBLE_REVERSE, SCRAMBLE_OBFUSCATE};

inline Scramble scramble_with_key(ScrambleMethod m, const std::string& key = "k3y!")
{
    Scramble s;
    s.method = m;
    s.key = key;
    s.key_length = key.size();
    return s;
}

} // namespace quor::test
