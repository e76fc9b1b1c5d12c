// Fuzzes data-channel decryption of both families with hostile packets.
//
// Input: [config][flags][body...]
//   config  picks cipher/digest (both CBC+HMAC and AEAD, NONE included)
//   flags   bit 0: the packet is data v2 (its header joins the AEAD additional data)
//           bit 1: the body is a payload that the peer encrypts first; then body[0] is a
//                  byte position to flip (0xFF: none) and body[1] the XOR mask
// Otherwise the body is the raw packet. Every packet sits in an exact-size buffer so
// that any read past its end trips AddressSanitizer.
//
// Invariants checked: decrypt never throws; a refused packet leaves the buffer empty;
// an untouched packet from the peer decrypts to its payload exactly once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/foundation/frame.hpp"
#include "core/protocol/crypto_dc_select.hpp"
#include "core/crypto/mbedtls_crypto_api.hpp"
#include "core/protocol/packet_id.hpp"

namespace {

using namespace quor;

class CounterRandom : public RandomAPI
{
  public:
    std::string name() const override { return "counter"; }
    bool is_crypto() const override { return true; }
    void rand_bytes(unsigned char* buf, std::size_t size) override { rand_bytes_noexcept(buf, size); }
    bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) noexcept override
    {
        for (std::size_t i = 0; i < size; ++i)
            buf[i] = next_++;
        return true;
    }

  private:
    unsigned char next_ = 0;
};

struct Config
{
    CryptoAlgs::Type cipher, digest;
};

const Config configs[] = {
    {CryptoAlgs::AES_256_GCM, CryptoAlgs::NONE}, {CryptoAlgs::AES_128_GCM, CryptoAlgs::NONE},
    {CryptoAlgs::AES_128_CBC, CryptoAlgs::SHA1}, {CryptoAlgs::AES_256_CBC, CryptoAlgs::SHA256},
    {CryptoAlgs::BF_CBC, CryptoAlgs::SHA1},      {CryptoAlgs::NONE, CryptoAlgs::SHA1},
    {CryptoAlgs::NONE, CryptoAlgs::NONE},        {CryptoAlgs::AES_128_CBC, CryptoAlgs::NONE},
};
constexpr std::size_t N_CONFIGS = sizeof(configs) / sizeof(configs[0]);

const unsigned char HEADER_V2[4] = {0x48, 0x00, 0x00, 0x07};
constexpr long NOW = 1700000000;

StaticKey key_slice(unsigned char first)
{
    unsigned char k[64];
    for (unsigned i = 0; i < sizeof(k); ++i)
        k[i] = static_cast<unsigned char>(first + i);
    return StaticKey(k, sizeof(k));
}

void key(CryptoDCInstance& inst, unsigned char e, unsigned char eh, unsigned char d, unsigned char dh,
         const SessionStats::Ptr& stats)
{
    if (inst.defined() & CryptoDCInstance::WANTS_CIPHER_KEYS)
        inst.init_cipher(key_slice(e), key_slice(d));
    if (inst.defined() & CryptoDCInstance::WANTS_HMAC_KEYS)
        inst.init_hmac(key_slice(eh), key_slice(dh));
    inst.init_pid(PacketID::SHORT_FORM, 0, PacketID::SHORT_FORM, "DATA", 0, stats);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const Config& config = configs[data[0] % N_CONFIGS];
    const unsigned char flags = data[1];
    const unsigned char* header = (flags & 1) ? HEADER_V2 : nullptr;
    data += 2;
    size -= 2;

    static const Frame::Ptr frame = frame_init(true, 0, 1250, false);
    SessionStats::Ptr stats(new SessionStats);
    CryptoDCSelect<MbedTLSCryptoAPI> select(frame, stats, RandomAPI::Ptr(new CounterRandom));
    auto ctx = select.new_obj(config.cipher, config.digest, CryptoAlgs::KeyDerivation::PRF);
    auto client = ctx->new_obj(0);
    auto server = ctx->new_obj(0);
    key(*client, 0x00, 0x40, 0x80, 0xC0, stats);
    key(*server, 0x80, 0xC0, 0x00, 0x40, stats);

    std::vector<unsigned char> wire;
    std::vector<unsigned char> payload;
    bool untouched = false;
    if (flags & 2)
    {
        if (size < 2)
            return 0;
        const unsigned char pos = data[0], mask = data[1];
        payload.assign(data + 2, data + size);
        BufferAllocated buf;
        (*frame)[Frame::CTX_TUN_READ].prepare(buf);
        if (payload.size() > buf.remaining())
            return 0;
        buf.write(payload.data(), payload.size());
        client->encrypt(buf, NOW, header);
        wire.assign(buf.c_data(), buf.c_data() + buf.size());
        untouched = pos == 0xFF || mask == 0 || pos >= wire.size();
        if (!untouched)
            wire[pos] ^= mask;
    }
    else
        wire.assign(data, data + size);

    for (int round = 0; round < 2; ++round)
    {
        BufferAllocated buf(wire.data(), wire.size(), 0);
        const Error::Type r = server->decrypt(buf, NOW, header);
        if (r != Error::SUCCESS && !buf.empty())
            std::abort(); // a refused packet must be dropped
        if (untouched && !payload.empty())
        {
            // The genuine packet is accepted once, then refused as a replay.
            if (round == 0
                && (r != Error::SUCCESS || buf.size() != payload.size()
                    || std::memcmp(buf.c_data(), payload.data(), payload.size()) != 0))
                std::abort();
            if (round == 1 && r != Error::REPLAY_ERROR)
                std::abort();
        }
    }
    return 0;
}
