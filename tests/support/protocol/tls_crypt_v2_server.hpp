// The server side of tls-crypt-v2 keys for tests: a server key wraps a client's 256-byte
// tls-crypt key into the WKc that the client sends with its first packet, and unwraps it
// again. The client treats WKc as opaque bytes, so the layout is the test server's own:
//
//   WKc = tag (32) | AES-256-CTR(Kc | metadata, iv = first 16 bytes of tag) | length (2)
//   tag = HMAC-SHA256(length | Kc | metadata), length = size of the whole WKc, big-endian
//
// The server key's first 64 bytes are the cipher slice, the next 64 the HMAC slice.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quor::test {

using Bytes = std::vector<unsigned char>;

struct UnwrappedClientKey
{
    Bytes key; // 256 bytes
    Bytes metadata;
};

class TLSCryptV2TestServerKey
{
  public:
    static constexpr std::size_t SIZE = 128;
    static constexpr std::size_t TAG_SIZE = 32;
    static constexpr std::size_t LENGTH_SIZE = 2;

    explicit TLSCryptV2TestServerKey(Bytes key);
    // A key whose bytes count up from seed.
    static TLSCryptV2TestServerKey from_seed(unsigned char seed);

    Bytes wrap(const Bytes& client_key, const Bytes& metadata = {}) const;
    // Nothing when the tag does not match or the sizes do not add up.
    std::optional<UnwrappedClientKey> unwrap(const unsigned char* wkc, std::size_t size) const;

    // The PEM block a client profile holds: Kc followed by its WKc.
    std::string client_key_pem(const Bytes& client_key, const Bytes& metadata = {}) const;
    // The server's own PEM block ("OpenVPN tls-crypt-v2 server key").
    std::string pem() const;

    const Bytes& bytes() const { return key_; }

  private:
    Bytes key_;
};

} // namespace quor::test
