// The data-channel factory installed in the protocol settings: it picks the protection
// family from the cipher's mode (CBC+HMAC, including cipher NONE, or AEAD).
#pragma once

#include <string>

#include "core/foundation/frame.hpp"
#include "core/protocol/crypto_aead.hpp"
#include "core/crypto/crypto_algs.hpp"
#include "core/protocol/crypto_chm.hpp"
#include "core/protocol/crypto_dc.hpp"
#include "core/crypto/random_api.hpp"
#include "core/protocol/session_stats.hpp"

namespace quor {

// Builds the data-channel context for a connection's cipher, digest and key derivation;
// CryptoDCSettings::context() calls new_obj on first use and again after one of the three changes.
QUOR_EXCEPTION(crypto_dc_select);

template <typename CRYPTO_API>
class CryptoDCSelect : public CryptoDCFactory
{
  public:
    using Ptr = RCPtr<CryptoDCSelect>;

    CryptoDCSelect(const Frame::Ptr& frame, const SessionStats::Ptr& stats, const RandomAPI::Ptr& prng)
        : frame_(frame), stats_(stats), prng_(prng)
    {}

    CryptoDCContext::Ptr new_obj(CryptoAlgs::Type cipher, CryptoAlgs::Type digest,
                                 CryptoAlgs::KeyDerivation key_derivation) override
    {
        switch (CryptoAlgs::mode(cipher))
        {
        case CryptoAlgs::ALG_CBC_HMAC:
            return new CryptoContextCHM<CRYPTO_API>(cipher, digest, key_derivation, frame_, stats_, prng_);
        // The digest is not passed on, since an AEAD cipher authenticates by itself;
        // CryptoDCSettings::digest() likewise reports NONE for ciphers flagged ALG_NO_DIGEST.
        case CryptoAlgs::ALG_AEAD: return new AEAD::CryptoContext<CRYPTO_API>(cipher, key_derivation, frame_, stats_);
        // When this throws, CryptoDCSettings has not yet replaced its context or cleared dirty_,
        // so its next context() call tries again.
        default:
            throw crypto_dc_select(std::string(CryptoAlgs::name(cipher))
                                   + ": only CBC/HMAC and AEAD cipher modes supported");
        }
    }

  private:
    Frame::Ptr frame_;
    // Passed to contexts of both families, unlike prng_, which only the CBC/HMAC one receives.
    SessionStats::Ptr stats_;
    RandomAPI::Ptr prng_;
};

} // namespace quor
