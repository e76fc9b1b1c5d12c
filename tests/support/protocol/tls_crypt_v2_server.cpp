// tls-crypt-v2 client-key wrapping of the test server, over our tls-crypt primitives
// (HMAC-SHA256 and AES-256-CTR with the tag as IV, the same pair the wrapping uses).
#include "tests/support/protocol/tls_crypt_v2_server.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/protocol/tls_crypt.hpp"
#include "tests/support/tls/test_pki.hpp"

namespace quor::test {

namespace {

// Wraps a client key and its metadata into a WKc blob and opens it again, both under one 128-byte
// server key. wrap() computes the tag over the plaintext first, because the tag is also the IV for
// the encryption. unwrap() must therefore decrypt before it can check the tag, and it hands out
// nothing until the tag matches. Each call builds its own cipher instance, so the key bytes are
// the only lasting state.
constexpr std::size_t CLIENT_KEY_SIZE = 256;
constexpr std::size_t SLICE = 64;

TLSCryptContext::Ptr context()
{
    return CryptoTLSCryptFactory().new_obj(CryptoAlgs::SHA256, CryptoAlgs::AES_256_CTR);
}

void init(TLSCryptInstance& inst, const Bytes& server_key)
{
    // The HMAC slice (bytes 64 to 127) goes in first, the cipher slice (bytes 0 to 63) second.
    // Both directions come through here, so they cannot disagree on the order.
    inst.init(StaticKey(server_key.data() + SLICE, SLICE), StaticKey(server_key.data(), SLICE));
}

} // namespace

TLSCryptV2TestServerKey::TLSCryptV2TestServerKey(Bytes key) : key_(std::move(key))
{
    // init() reads all 128 bytes without checking, so the size is enforced here.
    if (key_.size() != SIZE)
        throw std::invalid_argument("tls-crypt-v2 server key must be 128 bytes");
}

TLSCryptV2TestServerKey TLSCryptV2TestServerKey::from_seed(unsigned char seed)
{
    Bytes k(SIZE);
    // The cast wraps past 255: with seed 200, byte 55 is 255 and byte 56 is 0.
    for (std::size_t i = 0; i < SIZE; ++i)
        k[i] = static_cast<unsigned char>(seed + i);
    return TLSCryptV2TestServerKey(std::move(k));
}

Bytes TLSCryptV2TestServerKey::wrap(const Bytes& client_key, const Bytes& metadata) const
{
    if (client_key.size() != CLIENT_KEY_SIZE)
        throw std::invalid_argument("tls-crypt-v2 client key must be 256 bytes");
    Bytes plain(client_key);
    plain.insert(plain.end(), metadata.begin(), metadata.end());
    // The length counts itself and the tag: a bare 256-byte key gives 32 + 256 + 2 = 290, stored
    // as 0x01 0x22.
    const std::size_t total = TAG_SIZE + plain.size() + LENGTH_SIZE;

    // [length | tag]: the HMAC covers the length first and is written right after it.
    unsigned char head[LENGTH_SIZE + TAG_SIZE];
    head[0] = static_cast<unsigned char>(total >> 8);
    head[1] = static_cast<unsigned char>(total);
    TLSCryptInstance::Ptr send = context()->new_obj_send();
    init(*send, key_);
    send->hmac_gen(head, LENGTH_SIZE, plain.data(), plain.size());

    Bytes wkc(head + LENGTH_SIZE, head + LENGTH_SIZE + TAG_SIZE);
    wkc.resize(TAG_SIZE + plain.size());
    if (send->encrypt(head + LENGTH_SIZE, wkc.data() + TAG_SIZE, plain.size(), plain.data(), plain.size())
        != plain.size())
        throw std::runtime_error("tls-crypt-v2 wrap failed");
    // The length is hashed first but sent last, so that unwrap() can find it from the end.
    wkc.push_back(head[0]);
    wkc.push_back(head[1]);
    return wkc;
}

std::optional<UnwrappedClientKey> TLSCryptV2TestServerKey::unwrap(const unsigned char* wkc, std::size_t size) const
{
    // This minimum keeps the subtractions below from wrapping around and guarantees 256 bytes of
    // plaintext for the key split at the end.
    if (size < TAG_SIZE + CLIENT_KEY_SIZE + LENGTH_SIZE)
        return std::nullopt;
    const std::size_t total = (std::size_t(wkc[size - 2]) << 8) | wkc[size - 1];
    if (total != size)
        return std::nullopt;
    const std::size_t body = size - TAG_SIZE - LENGTH_SIZE;
    Bytes plain(body);
    TLSCryptInstance::Ptr recv = context()->new_obj_recv();
    init(*recv, key_);
    if (recv->decrypt(wkc, plain.data(), plain.size(), wkc + TAG_SIZE, body) != body)
        return std::nullopt;
    // Rebuilds the length-then-tag layout that wrap() hashed, since the blob carries the two at
    // opposite ends.
    unsigned char head[LENGTH_SIZE + TAG_SIZE];
    head[0] = wkc[size - 2];
    head[1] = wkc[size - 1];
    std::copy(wkc, wkc + TAG_SIZE, head + LENGTH_SIZE);
    if (!recv->hmac_cmp(head, LENGTH_SIZE, plain.data(), plain.size()))
        return std::nullopt;
    UnwrappedClientKey out;
    out.key.assign(plain.begin(), plain.begin() + CLIENT_KEY_SIZE);
    out.metadata.assign(plain.begin() + CLIENT_KEY_SIZE, plain.end());
    return out;
}

std::string TLSCryptV2TestServerKey::client_key_pem(const Bytes& client_key, const Bytes& metadata) const
{
    Bytes body(client_key);
    const Bytes wkc = wrap(client_key, metadata);
    body.insert(body.end(), wkc.begin(), wkc.end());
    return der_to_pem(body, "OpenVPN tls-crypt-v2 client key");
}

std::string TLSCryptV2TestServerKey::pem() const
{
    return der_to_pem(key_, "OpenVPN tls-crypt-v2 server key");
}

} // namespace quor::test
