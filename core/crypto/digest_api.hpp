// Abstract digests and HMACs for layers that should not name the crypto library (proxy
// authentication, string hashing), and their implementation over a crypto bundle.
#pragma once

#include <cstddef>
#include <string>

#include "core/foundation/rc.hpp"
#include "core/crypto/crypto_algs.hpp"

namespace quor {

// Hides the crypto library behind reference-counted interfaces. A factory makes instances
// directly, or makes a context that is bound to one digest type and produces instances of it. The
// instance templates hold the bundle's digest or HMAC wrapper by value and forward each call to
// it, so exceptions from the wrapper reach the caller unchanged. Input goes in through update,
// then final writes the result and returns its length. The counts are not thread-safe, so handles
// to one object must stay on one thread.
class DigestInstance : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<DigestInstance>;

    virtual void update(const unsigned char* in, std::size_t size) = 0;
    virtual std::size_t final(unsigned char* out) = 0;
    virtual std::size_t size() const = 0;
};

// Unlike a plain digest, an HMAC instance can be used again: reset begins a new message under the
// key given at creation, which saves keying a new instance for each message.
class HMACInstance : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<HMACInstance>;

    virtual void reset() = 0;
    virtual void update(const unsigned char* in, std::size_t size) = 0;
    // The caller supplies the buffer, which needs room for size() bytes, for example 32 with
    // SHA256.
    virtual std::size_t final(unsigned char* out) = 0;
    virtual std::size_t size() const = 0;
};

// Lets a caller carry the choice of digest around without naming its type again; each new_digest
// or new_hmac call gives an independent instance.
class DigestContext : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<DigestContext>;

    virtual std::string name() const = 0;
    virtual std::size_t size() const = 0;
    virtual DigestInstance::Ptr new_digest() = 0;
    virtual HMACInstance::Ptr new_hmac(const unsigned char* key, std::size_t key_size) = 0;
};

class DigestFactory : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<DigestFactory>;

    virtual DigestContext::Ptr new_context(CryptoAlgs::Type digest_type) = 0;
    virtual DigestInstance::Ptr new_digest(CryptoAlgs::Type digest_type) = 0;
    virtual HMACInstance::Ptr new_hmac(CryptoAlgs::Type digest_type, const unsigned char* key,
                                       std::size_t key_size) = 0;
};

template <typename CRYPTO_API>
class CryptoDigestInstance : public DigestInstance
{
  public:
    // Keying or starting the wrapper here means that an instance which exists is ready for update
    // at once.
    explicit CryptoDigestInstance(CryptoAlgs::Type digest) { impl_.init(digest); }

    void update(const unsigned char* in, std::size_t size) override { impl_.update(in, size); }
    std::size_t final(unsigned char* out) override { return impl_.final(out); }
    std::size_t size() const override { return impl_.size(); }

  private:
    typename CRYPTO_API::DigestContext impl_;
};

template <typename CRYPTO_API>
class CryptoHMACInstance : public HMACInstance
{
  public:
    CryptoHMACInstance(CryptoAlgs::Type digest, const unsigned char* key, std::size_t key_size)
    {
        impl_.init(digest, key, key_size);
    }

    void reset() override { impl_.reset(); }
    void update(const unsigned char* in, std::size_t size) override { impl_.update(in, size); }
    std::size_t final(unsigned char* out) override { return impl_.final(out); }
    std::size_t size() const override { return impl_.size(); }

  private:
    typename CRYPTO_API::HMACContext impl_;
};

template <typename CRYPTO_API>
class CryptoDigestContext : public DigestContext
{
  public:
    // Only records the type. A row that is not a digest is therefore not refused here but when
    // new_digest or new_hmac runs the wrapper's init.
    explicit CryptoDigestContext(CryptoAlgs::Type digest) : digest_(digest) {}

    std::string name() const override { return CryptoAlgs::name(digest_); }
    // Read from the algorithm table, so the size is known without creating an instance.
    std::size_t size() const override { return CryptoAlgs::size(digest_); }
    DigestInstance::Ptr new_digest() override { return new CryptoDigestInstance<CRYPTO_API>(digest_); }
    HMACInstance::Ptr new_hmac(const unsigned char* key, std::size_t key_size) override
    {
        return new CryptoHMACInstance<CRYPTO_API>(digest_, key, key_size);
    }

  private:
    CryptoAlgs::Type digest_;
};

// A failing init throws out of the instance's constructor, so the half-made instance
// is destroyed before any handle to it exists.
template <typename CRYPTO_API>
class CryptoDigestFactory : public DigestFactory
{
  public:
    using Ptr = RCPtr<CryptoDigestFactory>;

    DigestContext::Ptr new_context(CryptoAlgs::Type digest_type) override
    {
        return new CryptoDigestContext<CRYPTO_API>(digest_type);
    }
    DigestInstance::Ptr new_digest(CryptoAlgs::Type digest_type) override
    {
        return new CryptoDigestInstance<CRYPTO_API>(digest_type);
    }
    HMACInstance::Ptr new_hmac(CryptoAlgs::Type digest_type, const unsigned char* key, std::size_t key_size) override
    {
        return new CryptoHMACInstance<CRYPTO_API>(digest_type, key, key_size);
    }
};

} // namespace quor
