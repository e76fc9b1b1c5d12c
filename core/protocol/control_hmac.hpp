// tls-auth: an HMAC over the whole control packet with a pre-shared key. The HMAC
// field sits inside the packet (after opcode and session id), so the HMAC runs over the
// three pieces around it: the packet id and time after the field first, then the opcode
// and session id, then the rest of the packet.
#pragma once

#include <cstddef>

#include "core/foundation/exception.hpp"
#include "core/foundation/rc.hpp"
#include "core/crypto/crypto_algs.hpp"
#include "core/crypto/mbedtls_digest.hpp"
#include "core/protocol/static_key.hpp"

namespace quor {

namespace ControlHMAC {
QUOR_SIMPLE_EXCEPTION(vpn_hmac_context_digest_size);
QUOR_SIMPLE_EXCEPTION(vpn_hmac_context_bad_sizing);
} // namespace ControlHMAC

class ControlHMACInstance : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<ControlHMACInstance>;

    // Keys the HMAC with the first (digest size) bytes of the slice.
    virtual void init(const StaticKey& key) = 0;
    virtual std::size_t output_size() const = 0;

    // data holds l1 header bytes, the l2-byte HMAC field, l3 bytes covered first, and
    // the rest. gen writes the HMAC into the field; bad sizes throw.
    virtual void vpn_hmac_gen(unsigned char* data, std::size_t size, std::size_t l1, std::size_t l2,
                              std::size_t l3) = 0;
    // Compares in constant time; bad sizes or any failure answer false. Never throws.
    virtual bool vpn_hmac_cmp(const unsigned char* data, std::size_t size, std::size_t l1, std::size_t l2,
                              std::size_t l3) noexcept = 0;
};

class ControlHMACContext : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<ControlHMACContext>;

    virtual std::size_t size() const = 0;
    virtual ControlHMACInstance::Ptr new_obj() = 0;
};

class ControlHMACFactory : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<ControlHMACFactory>;

    virtual ControlHMACContext::Ptr new_obj(CryptoAlgs::Type digest) = 0;
};

class CryptoControlHMACInstance : public ControlHMACInstance
{
  public:
    // Looks the digest size up once, here: the packet checks after it must not throw.
    explicit CryptoControlHMACInstance(CryptoAlgs::Type digest);

    void init(const StaticKey& key) override;
    std::size_t output_size() const override { return digest_size_; }
    void vpn_hmac_gen(unsigned char* data, std::size_t size, std::size_t l1, std::size_t l2, std::size_t l3) override;
    bool vpn_hmac_cmp(const unsigned char* data, std::size_t size, std::size_t l1, std::size_t l2,
                      std::size_t l3) noexcept override;

  private:
    bool sizing_ok(std::size_t size, std::size_t l1, std::size_t l2, std::size_t l3) const noexcept;
    void compute(const unsigned char* data, std::size_t size, std::size_t l1, std::size_t l2, std::size_t l3,
                 unsigned char* out);

    CryptoAlgs::Type digest_;
    std::size_t digest_size_;
    MbedTLSCrypto::HMACContext ctx_;
};

class CryptoControlHMACContext : public ControlHMACContext
{
  public:
    explicit CryptoControlHMACContext(CryptoAlgs::Type digest) : digest_(CryptoAlgs::legal_dc_digest(digest)) {}

    std::size_t size() const override { return CryptoAlgs::size(digest_); }
    ControlHMACInstance::Ptr new_obj() override
    {
        return ControlHMACInstance::Ptr(new CryptoControlHMACInstance(digest_));
    }

  private:
    CryptoAlgs::Type digest_;
};

class CryptoControlHMACFactory : public ControlHMACFactory
{
  public:
    ControlHMACContext::Ptr new_obj(CryptoAlgs::Type digest) override
    {
        return ControlHMACContext::Ptr(new CryptoControlHMACContext(digest));
    }
};

} // namespace quor
