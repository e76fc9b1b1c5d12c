// tls-crypt: control packets authenticated with HMAC-SHA256 over header and plaintext,
// then encrypted with AES-256-CTR using the first 16 bytes of the tag as the IV
// (a synthetic IV: the tag is unique per packet because the header carries a fresh
// packet id). Send and receive instances hold keys of their own direction.
#pragma once

#include <cstddef>

#include "core/foundation/buffer.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/rc.hpp"
#include "core/crypto/crypto_algs.hpp"
#include "core/crypto/mbedtls_cipher.hpp"
#include "core/crypto/mbedtls_digest.hpp"
#include "core/protocol/static_key.hpp"

namespace quor {

namespace TLSCrypt {
QUOR_SIMPLE_EXCEPTION(vpn_tls_crypt_context_digest_size);
QUOR_SIMPLE_EXCEPTION(vpn_tls_crypt_wrong_mode);
} // namespace TLSCrypt

// One instance serves one direction and has to be keyed with init before use. A sender calls
// hmac_gen over the header and plaintext, then encrypts the payload with the first 16 bytes of
// that tag as the IV. A receiver works the other way round: it takes the IV from the received tag,
// decrypts, and only then can hmac_cmp check the recovered plaintext.
class TLSCryptInstance : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<TLSCryptInstance>;

    // Takes two separate keys, one for the tag and one for the cipher. Both must belong to this
    // instance's direction, or the peer's tags will not match.
    virtual void init(const StaticKey& hmac_key, const StaticKey& cipher_key) = 0;
    // The room a caller must leave between header and ciphertext. With SHA-256 it is 32 bytes, so
    // a 9-byte header puts the tag at offsets 9 to 40 and the ciphertext at 41.
    virtual std::size_t output_hmac_size() const = 0;

    // The tag goes right after the header: HMAC(header || payload) is written at (gen)
    // or compared in constant time with (cmp) header + header_size.
    virtual void hmac_gen(unsigned char* header, std::size_t header_size, const unsigned char* payload,
                          std::size_t payload_size) = 0;
    // The payload here is the plaintext, so on receipt decrypt has to run first. Being noexcept,
    // it can report failure only by returning false.
    virtual bool hmac_cmp(const unsigned char* header, std::size_t header_size, const unsigned char* payload,
                          std::size_t payload_size) noexcept = 0;

    // AES-256-CTR with a 16-byte IV; bytes written, 0 on any failure. The wrong
    // direction for the instance throws vpn_tls_crypt_wrong_mode.
    virtual std::size_t encrypt(const unsigned char* iv, unsigned char* out, std::size_t out_capacity,
                                const unsigned char* in, std::size_t in_size) = 0;
    // The output is unauthenticated until hmac_cmp has accepted it together with the header; CTR
    // mode by itself detects no tampering.
    virtual std::size_t decrypt(const unsigned char* iv, unsigned char* out, std::size_t out_capacity,
                                const unsigned char* in, std::size_t in_size) = 0;
};

// Holds the choice of algorithms and hands out instances for either direction, so callers need not
// name the digest or cipher again.
class TLSCryptContext : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<TLSCryptContext>;

    // Also the least wrapped-key length that TLSCryptV2ClientKey accepts.
    virtual std::size_t digest_size() const = 0;
    virtual std::size_t cipher_key_size() const = 0;
    virtual TLSCryptInstance::Ptr new_obj_send() = 0;
    virtual TLSCryptInstance::Ptr new_obj_recv() = 0;
};

class TLSCryptFactory : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<TLSCryptFactory>;

    virtual TLSCryptContext::Ptr new_obj(CryptoAlgs::Type digest, CryptoAlgs::Type cipher) = 0;
};

// tls-crypt-v2 metadata check; only a server would refuse anything.
class TLSCryptMetadata : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<TLSCryptMetadata>;

    virtual bool verify(int type, Buffer& metadata) const = 0;
};

class TLSCryptMetadataFactory : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<TLSCryptMetadataFactory>;

    virtual TLSCryptMetadata::Ptr new_obj() = 0;
};

class CryptoTLSCryptInstance : public TLSCryptInstance
{
  public:
    // Records the algorithms and direction only. No key is set here, so init must follow before
    // any tag or cipher call.
    CryptoTLSCryptInstance(CryptoAlgs::Type digest, CryptoAlgs::Type cipher, int mode) noexcept
        : digest_(digest), cipher_(cipher), mode_(mode)
    {}

    void init(const StaticKey& hmac_key, const StaticKey& cipher_key) override;
    // Derived from the algorithm alone, so it can be asked before init, for example when sizing a
    // packet buffer.
    std::size_t output_hmac_size() const override { return CryptoAlgs::size(digest_); }
    void hmac_gen(unsigned char* header, std::size_t header_size, const unsigned char* payload,
                  std::size_t payload_size) override;
    bool hmac_cmp(const unsigned char* header, std::size_t header_size, const unsigned char* payload,
                  std::size_t payload_size) noexcept override;
    std::size_t encrypt(const unsigned char* iv, unsigned char* out, std::size_t out_capacity, const unsigned char* in,
                        std::size_t in_size) override;
    std::size_t decrypt(const unsigned char* iv, unsigned char* out, std::size_t out_capacity, const unsigned char* in,
                        std::size_t in_size) override;

  private:
    void compute(const unsigned char* header, std::size_t header_size, const unsigned char* payload,
                 std::size_t payload_size, unsigned char* out);
    // Being noexcept, it cannot let an exception out; the wrong-mode exception of encrypt and
    // decrypt therefore has to be raised outside it.
    std::size_t run_cipher(const unsigned char* iv, unsigned char* out, std::size_t out_capacity,
                           const unsigned char* in, std::size_t in_size) noexcept;

    CryptoAlgs::Type digest_;
    CryptoAlgs::Type cipher_;
    // CTR applies the same keystream in both directions, so the cipher output alone would not
    // reveal a mixed-up direction; this field records which one is allowed.
    int mode_; // MbedTLSCrypto::CipherContextCommon::ENCRYPT or DECRYPT
    // The HMAC and cipher contexts are working state reused from packet to packet, so one instance
    // must not process two packets at once.
    MbedTLSCrypto::HMACContext hmac_;
    MbedTLSCrypto::CipherContext cipher_ctx_;
};

class CryptoTLSCryptContext : public TLSCryptContext
{
  public:
    CryptoTLSCryptContext(CryptoAlgs::Type digest, CryptoAlgs::Type cipher) : digest_(digest), cipher_(cipher) {}

    std::size_t digest_size() const override { return CryptoAlgs::size(digest_); }
    std::size_t cipher_key_size() const override { return CryptoAlgs::size(cipher_); }
    // Each call creates a new, unkeyed instance that can only encrypt; the caller still has to
    // give it the sending keys through init.
    TLSCryptInstance::Ptr new_obj_send() override
    {
        return TLSCryptInstance::Ptr(
            new CryptoTLSCryptInstance(digest_, cipher_, MbedTLSCrypto::CipherContextCommon::ENCRYPT));
    }
    // The receiving counterpart, fixed to decryption and keyed separately with the peer's sending
    // keys.
    TLSCryptInstance::Ptr new_obj_recv() override
    {
        return TLSCryptInstance::Ptr(
            new CryptoTLSCryptInstance(digest_, cipher_, MbedTLSCrypto::CipherContextCommon::DECRYPT));
    }

  private:
    CryptoAlgs::Type digest_;
    CryptoAlgs::Type cipher_;
};

class CryptoTLSCryptFactory : public TLSCryptFactory
{
  public:
    TLSCryptContext::Ptr new_obj(CryptoAlgs::Type digest, CryptoAlgs::Type cipher) override
    {
        return TLSCryptContext::Ptr(new CryptoTLSCryptContext(digest, cipher));
    }
};

class CryptoTLSCryptMetadata : public TLSCryptMetadata
{
  public:
    bool verify(int, Buffer&) const override { return true; }
};

class CryptoTLSCryptMetadataFactory : public TLSCryptMetadataFactory
{
  public:
    TLSCryptMetadata::Ptr new_obj() override { return TLSCryptMetadata::Ptr(new CryptoTLSCryptMetadata()); }
};

} // namespace quor
