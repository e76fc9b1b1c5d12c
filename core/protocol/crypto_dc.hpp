// The data channel as the protocol engine sees it: the settings of a connection (cipher,
// digest, key derivation and the factory that turns them into a context), and the three
// interfaces through which the engine protects data packets. For every new key the
// engine asks the settings for the context, the context for one instance, feeds the
// instance its key slices and packet-id settings, then calls encrypt for every outgoing
// and decrypt for every incoming data packet.
//
// encrypt and decrypt never throw: a failure is an Error::Type and an emptied buffer.
#pragma once

#include <string>

#include "core/foundation/buffer.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/rc.hpp"
#include "core/crypto/crypto_algs.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/protocol/static_key.hpp"

namespace quor {

class CompressContext;

class CryptoDCInstance : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<CryptoDCInstance>;

    // Bits of defined(): which keys the engine must hand over before the first packet.
    enum : unsigned int
    {
        WANTS_CIPHER_KEYS = 1, // call init_cipher
        WANTS_HMAC_KEYS = 2,   // call init_hmac
        INSTANCE_DEFINED = 4,  // always set
    };

    // Key events the engine reports; both families accept and ignore them.
    enum RekeyType
    {
        REKEY_PRIMARY_ACTIVE = 0, // the primary became active
        REKEY_NEW_SECONDARY = 2,  // a secondary became active
        REKEY_SWAP = 3,           // the secondary became primary
        REKEY_DROP_SECONDARY = 4, // the secondary expired
        REKEY_DROP_ALL = 5,       // engine reset
    };
    static const char* rekey_type_string(RekeyType type) noexcept;

    // Encrypts buf in place (its storage may be exchanged for a work buffer's). Returns
    // true when the send packet id has reached the wrap threshold and a new key is due.
    // `header_v2` is the packet's 4-byte data-v2 header, null for data v1.
    virtual bool encrypt(BufferAllocated& buf, long now, const unsigned char* header_v2) = 0;
    // Decrypts buf in place; anything but SUCCESS leaves buf empty.
    virtual Error::Type decrypt(BufferAllocated& buf, long now, const unsigned char* header_v2) = 0;

    virtual unsigned int defined() const = 0;
    virtual void init_cipher(StaticKey&& encrypt_key, StaticKey&& decrypt_key) = 0;
    virtual void init_hmac(StaticKey&& encrypt_key, StaticKey&& decrypt_key) = 0;
    virtual void init_pid(int send_form, int recv_mode, int recv_form, const char* recv_name, int recv_unit,
                          const SessionStats::Ptr& recv_stats) = 0;
    virtual void init_remote_peer_id(int) {}
    virtual bool consider_compression(const CompressContext& comp_ctx) = 0;
    virtual void explicit_exit_notify() {}
    virtual void rekey(RekeyType type) = 0;
};

class CryptoDCContext : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<CryptoDCContext>;

    struct Info
    {
        CryptoAlgs::Type cipher = CryptoAlgs::NONE;
        CryptoAlgs::Type digest = CryptoAlgs::NONE;
        CryptoAlgs::KeyDerivation key_derivation = CryptoAlgs::KeyDerivation::PRF;
    };

    virtual CryptoDCInstance::Ptr new_obj(unsigned int key_id) = 0;
    virtual Info crypto_info() = 0;
    // Bytes the family adds to a packet.
    virtual std::size_t encap_overhead() const = 0;
};

class CryptoDCFactory : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<CryptoDCFactory>;

    virtual CryptoDCContext::Ptr new_obj(CryptoAlgs::Type cipher, CryptoAlgs::Type digest,
                                         CryptoAlgs::KeyDerivation key_derivation) = 0;
};

// The data-channel choice of one connection. The context is built lazily and rebuilt
// when the profile or the server changes cipher, digest or key derivation.
class CryptoDCSettings
{
  public:
    QUOR_SIMPLE_EXCEPTION(no_data_channel_factory);

    CryptoDCSettings() = default;
    CryptoDCSettings(const CryptoDCSettings&) = default;
    CryptoDCSettings& operator=(const CryptoDCSettings&) = default;
    ~CryptoDCSettings()
    {
        // The context goes before the factory that made it.
        context_.reset();
        factory_.reset();
    }

    void set_factory(const CryptoDCFactory::Ptr& factory)
    {
        factory_ = factory;
        context_.reset();
        dirty_ = false;
    }

    void set_cipher(CryptoAlgs::Type cipher)
    {
        if (cipher != cipher_)
        {
            cipher_ = cipher;
            dirty_ = true;
        }
    }

    void set_digest(CryptoAlgs::Type digest)
    {
        if (digest != digest_)
        {
            digest_ = digest;
            dirty_ = true;
        }
    }

    void set_key_derivation(CryptoAlgs::KeyDerivation method)
    {
        if (method != key_derivation_)
        {
            key_derivation_ = method;
            dirty_ = true;
        }
    }

    CryptoDCContext& context()
    {
        if (!context_ || dirty_)
        {
            if (!factory_)
                throw no_data_channel_factory();
            context_ = factory_->new_obj(cipher_, digest_, key_derivation_);
            dirty_ = false;
        }
        return *context_;
    }

    CryptoAlgs::Type cipher() const noexcept { return cipher_; }

    // AEAD ciphers carry their own authentication: no separate digest is in force.
    CryptoAlgs::Type digest() const
    {
        return (CryptoAlgs::flags(cipher_) & CryptoAlgs::ALG_NO_DIGEST) ? CryptoAlgs::NONE : digest_;
    }

    CryptoAlgs::KeyDerivation key_derivation() const noexcept { return key_derivation_; }
    const CryptoDCFactory::Ptr& factory() const noexcept { return factory_; }

  private:
    CryptoAlgs::Type cipher_ = CryptoAlgs::NONE;
    CryptoAlgs::Type digest_ = CryptoAlgs::NONE;
    CryptoAlgs::KeyDerivation key_derivation_ = CryptoAlgs::KeyDerivation::PRF;
    CryptoDCFactory::Ptr factory_;
    CryptoDCContext::Ptr context_;
    bool dirty_ = false;
};

} // namespace quor
