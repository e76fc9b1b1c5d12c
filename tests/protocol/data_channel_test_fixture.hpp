// Shared set-up for the data-channel tests: a frame, counting statistics, a scripted
// random source and key slices, and a client/server pair of instances of one family.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/foundation/frame.hpp"
#include "core/protocol/crypto_dc_select.hpp"
#include "core/crypto/mbedtls_crypto_api.hpp"
#include "core/protocol/packet_id.hpp"
#include "core/protocol/session_stats.hpp"
#include "tests/protocol/counting_stats.hpp"
#include "tests/crypto/crypto_test_helpers.hpp"

namespace quor::test {

// 64-byte slice whose bytes count up from `first`.
inline StaticKey key_slice(unsigned char first)
{
    unsigned char k[64];
    for (unsigned i = 0; i < sizeof(k); ++i)
        k[i] = static_cast<unsigned char>(first + i);
    return StaticKey(k, sizeof(k));
}

inline constexpr long NOW = 1700000000;

struct DataChannelPair
{
    using Select = CryptoDCSelect<MbedTLSCryptoAPI>;

    DataChannelPair(CryptoAlgs::Type cipher, CryptoAlgs::Type digest)
        : frame(frame_init(true, 0, 1250, false)), stats(new CountingStats), prng(new FakeRandom),
          select(new Select(frame, stats, prng))
    {
        context = select->new_obj(cipher, digest, CryptoAlgs::KeyDerivation::PRF);
        client = context->new_obj(0);
        server = context->new_obj(0);
        // Client sends with slices 0/1 and receives with 2/3; the server the inverse.
        key(*client, 0x00, 0x40, 0x80, 0xC0);
        key(*server, 0x80, 0xC0, 0x00, 0x40);
    }

    void key(CryptoDCInstance& inst, unsigned char enc, unsigned char enc_hmac, unsigned char dec,
             unsigned char dec_hmac)
    {
        const unsigned int d = inst.defined();
        if (d & CryptoDCInstance::WANTS_CIPHER_KEYS)
            inst.init_cipher(key_slice(enc), key_slice(dec));
        if (d & CryptoDCInstance::WANTS_HMAC_KEYS)
            inst.init_hmac(key_slice(enc_hmac), key_slice(dec_hmac));
        inst.init_pid(PacketID::SHORT_FORM, 0, PacketID::SHORT_FORM, "DATA", 0, stats);
    }

    // A packet buffer laid out as the transport and tunnel prepare it.
    BufferAllocated packet(const std::vector<unsigned char>& payload) const
    {
        BufferAllocated buf;
        (*frame)[Frame::CTX_TUN_READ].prepare(buf);
        buf.write(payload.data(), payload.size());
        return buf;
    }

    static std::vector<unsigned char> contents(const BufferAllocated& buf)
    {
        return {buf.c_data(), buf.c_data() + buf.size()};
    }

    Frame::Ptr frame;
    CountingStats::Ptr stats;
    RCPtr<FakeRandom> prng;
    Select::Ptr select;
    CryptoDCContext::Ptr context;
    CryptoDCInstance::Ptr client;
    CryptoDCInstance::Ptr server;
};

} // namespace quor::test
