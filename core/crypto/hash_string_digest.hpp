// Plugs the crypto layer's digests into the text layer's HashString, which cannot name a
// crypto library itself: HashString hashes HTTP Digest proxy-authentication strings
// through whichever digest the factory makes.
#pragma once

#include <cstddef>
#include <memory>

#include "core/foundation/hash_string.hpp"
#include "core/crypto/crypto_algs.hpp"
#include "core/crypto/digest_api.hpp"

namespace quor {

class HashStringDigest : public HashString::Digest
{
  public:
    explicit HashStringDigest(DigestInstance::Ptr digest) : digest_(std::move(digest)) {}

    void update(const unsigned char* data, std::size_t size) override { digest_->update(data, size); }
    std::size_t final(unsigned char* out) override { return digest_->final(out); }
    std::size_t size() const override { return digest_->size(); }

  private:
    DigestInstance::Ptr digest_;
};

// A HashString over a new digest of the given type.
inline HashString make_hash_string(DigestFactory& factory, CryptoAlgs::Type digest_type)
{
    return HashString(std::make_unique<HashStringDigest>(factory.new_digest(digest_type)));
}

} // namespace quor
