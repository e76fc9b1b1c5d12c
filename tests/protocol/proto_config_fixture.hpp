// Protocol settings as the client options make them: wrapping factories and a
// data-channel factory installed, then the profile loaded.
#pragma once

#include <string>

#include "core/foundation/frame.hpp"
#include "core/crypto/mbedtls_crypto_api.hpp"
#include "core/protocol/crypto_dc_select.hpp"
#include "core/protocol/proto_context.hpp"
#include "tests/protocol/wrap_fixtures.hpp"
#include "tests/support/test_helpers.hpp"

namespace quor::test {

inline ProtoContext::Config::Ptr new_proto_config()
{
    ProtoContext::Config::Ptr c(new ProtoContext::Config);
    c->tls_auth_hmac_factory.reset(new CryptoControlHMACFactory);
    c->tls_crypt_cipher_factory.reset(new CryptoTLSCryptFactory);
    c->data_channel.set_factory(CryptoDCFactory::Ptr(new CryptoDCSelect<MbedTLSCryptoAPI>(
        frame_init(true, 0, 1250, false), SessionStats::Ptr(new SessionStats), RandomAPI::Ptr(new CountingRandom))));
    return c;
}

// Loads a client profile ("client" and "dev tun" come first) under a compression policy.
inline ProtoContext::Config::Ptr
load_proto_config(const std::string& lines,
                  ProtoContextOptions::CompressionMode mode = ProtoContextOptions::COMPRESS_NO,
                  int default_key_direction = -1)
{
    ProtoContext::Config::Ptr c = new_proto_config();
    ProtoContextOptions pco;
    pco.compression_mode = mode;
    c->load(read_profile("client\ndev tun\n" + lines), pco, default_key_direction, false);
    return c;
}

inline long seconds_of(const Time::Duration& d)
{
    return static_cast<long>(d.raw() / 1024);
}

} // namespace quor::test
