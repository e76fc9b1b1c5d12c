// Key method 2 key expansion: each side sends random material over the TLS channel,
// and both run the TLS 1.0 pseudo-random function over it to derive the master secret
// and then the 256-byte data-channel key block. Only the client sends a pre-master.
#pragma once

#include <cstddef>

#include "core/foundation/buffer.hpp"
#include "core/foundation/buffer_collection.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/rc.hpp"
#include "core/crypto/random_api.hpp"
#include "core/protocol/session_id.hpp"
#include "core/protocol/static_key.hpp"

namespace quor {

// Label of the TLS keying-material export that replaces the PRF expansion when the
// server pushes the tls-ekm key derivation.
inline constexpr char TLS_EKM_LABEL[] = "EXPORTER-OpenVPN-datakeys";

// TLS 1.0 PRF of RFC 2246: P_MD5 over the first half of the secret XOR P_SHA1 over the
// second (halves of ceil(n/2) bytes, overlapping by one for odd n); the label is part
// of the seed.
void tls1_prf(const unsigned char* secret, std::size_t secret_len, const char* label, const unsigned char* seed,
              std::size_t seed_len, unsigned char* out, std::size_t out_len);

// The random material of one side.
class TLSPRF
{
  public:
    QUOR_SIMPLE_EXCEPTION(tlsprf_uninitialized);
    QUOR_SIMPLE_EXCEPTION(tlsprf_client_server_mismatch);

    static constexpr std::size_t PRE_MASTER_SIZE = 48;
    static constexpr std::size_t RANDOM_SIZE = 32;
    static constexpr std::size_t MASTER_SIZE = 48;

    explicit TLSPRF(bool server) noexcept : server_(server) {}
    TLSPRF(const TLSPRF&) = delete;
    TLSPRF& operator=(const TLSPRF&) = delete;
    ~TLSPRF() { erase(); }

    void randomize(RandomAPI& rng);
    // Pre-master (client only), random1, random2, in that order.
    void write(Buffer& buf) const;
    void read(Buffer& buf);
    // Whether bc holds all the fields this record reads.
    bool read_complete(BufferComplete& bc) const { return bc.advance(wire_size()); }
    void erase() noexcept;

    bool initialized() const noexcept { return initialized_; }
    bool server() const noexcept { return server_; }
    // 112 bytes for a client, 64 for a server.
    std::size_t wire_size() const noexcept { return (server_ ? 0 : PRE_MASTER_SIZE) + 2 * RANDOM_SIZE; }

    // Replaces out with the 256-byte key block derived from both sides' material.
    static void generate_key_expansion(VPNStaticKey& out, const TLSPRF& self, const TLSPRF& peer,
                                       const ProtoSessionID& self_id, const ProtoSessionID& peer_id);

  private:
    bool initialized_ = false;
    bool server_;
    unsigned char pre_master_[PRE_MASTER_SIZE] = {};
    unsigned char random1_[RANDOM_SIZE] = {};
    unsigned char random2_[RANDOM_SIZE] = {};
};

// The key-method-2 secrets of one key negotiation: this side's and the peer's.
class TLSPRFInstance : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<TLSPRFInstance>;

    virtual void self_randomize(RandomAPI& rng) = 0;
    virtual void self_write(Buffer& buf) = 0;
    virtual void peer_read(Buffer& buf) = 0;
    virtual bool peer_read_complete(BufferComplete& bc) = 0;
    virtual void erase() = 0;
    virtual void generate_key_expansion(VPNStaticKey& out, const ProtoSessionID& self_id,
                                        const ProtoSessionID& peer_id) const = 0;
};

class TLSPRFFactory : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<TLSPRFFactory>;

    virtual TLSPRFInstance::Ptr new_obj(bool server) = 0;
};

class CryptoTLSPRFInstance : public TLSPRFInstance
{
  public:
    explicit CryptoTLSPRFInstance(bool server) noexcept : self_(server), peer_(!server) {}

    void self_randomize(RandomAPI& rng) override { self_.randomize(rng); }
    void self_write(Buffer& buf) override { self_.write(buf); }
    void peer_read(Buffer& buf) override { peer_.read(buf); }
    bool peer_read_complete(BufferComplete& bc) override { return peer_.read_complete(bc); }
    void erase() override
    {
        self_.erase();
        peer_.erase();
    }
    void generate_key_expansion(VPNStaticKey& out, const ProtoSessionID& self_id,
                                const ProtoSessionID& peer_id) const override
    {
        TLSPRF::generate_key_expansion(out, self_, peer_, self_id, peer_id);
    }

  private:
    TLSPRF self_;
    TLSPRF peer_;
};

class CryptoTLSPRFFactory : public TLSPRFFactory
{
  public:
    TLSPRFInstance::Ptr new_obj(bool server) override { return TLSPRFInstance::Ptr(new CryptoTLSPRFInstance(server)); }
};

} // namespace quor
