// Data-channel protection with a block cipher in CBC mode and a separate HMAC.
//
// Packet body (after the opcode or data-v2 header that the engine adds):
//   [HMAC: digest size][IV: cipher IV length][CBC(PKCS#7)( packet id 4 | payload )]
// With cipher NONE: [HMAC][packet id 4][payload]; with NONE/NONE: [packet id 4][payload].
// The HMAC covers everything after it and never the opcode or data-v2 header.
//
//   encrypt: packet id -> IV from prng -> CBC into the work buffer -> IV -> HMAC -> swap
//   decrypt: HMAC check (constant time) -> IV -> CBC into the work buffer -> packet id
//            check against the replay window -> swap
//
// The HMAC is checked before anything is decrypted and before the replay window is
// touched, so a forged packet never advances the window. Results are produced in a work
// buffer that is then swapped with the caller's, so no packet allocates once both
// buffers have the frame's capacity.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/foundation/buffer.hpp"
#include "core/foundation/frame.hpp"
#include "core/crypto/crypto_algs.hpp"
#include "core/protocol/crypto_dc.hpp"
#include "core/protocol/packet_id.hpp"
#include "core/crypto/random_api.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/protocol/static_key.hpp"

namespace quor {

// The cipher of one direction, keyed once per key negotiation.
template <typename CRYPTO_API>
class CipherContext
{
  public:
    QUOR_SIMPLE_EXCEPTION(cipher_mode_error);
    QUOR_SIMPLE_EXCEPTION(cipher_uninitialized);
    QUOR_SIMPLE_EXCEPTION(cipher_init_insufficient_key_material);
    QUOR_SIMPLE_EXCEPTION(cipher_internal_error);
    QUOR_SIMPLE_EXCEPTION(cipher_output_buffer);

    static constexpr int ENCRYPT = CRYPTO_API::CipherContext::ENCRYPT;
    static constexpr int DECRYPT = CRYPTO_API::CipherContext::DECRYPT;

    void init(CryptoAlgs::Type cipher, const StaticKey& key, int mode)
    {
        if (key.size() < CryptoAlgs::size(cipher))
            throw cipher_init_insufficient_key_material();
        if (CryptoAlgs::iv_length(cipher) > CRYPTO_API::CipherContext::MAX_IV_LENGTH)
            throw cipher_internal_error();
        ctx_.init(cipher, key.data(), mode);
        mode_ = mode;
    }

    bool defined() const noexcept { return ctx_.is_initialized(); }

    std::size_t encrypt(const unsigned char* iv, unsigned char* out, std::size_t out_capacity, const unsigned char* in,
                        std::size_t in_size)
    {
        if (mode_ != ENCRYPT)
            throw cipher_mode_error();
        return pass(iv, out, out_capacity, in, in_size);
    }

    std::size_t decrypt(const unsigned char* iv, unsigned char* out, std::size_t out_capacity, const unsigned char* in,
                        std::size_t in_size)
    {
        if (mode_ != DECRYPT)
            throw cipher_mode_error();
        return pass(iv, out, out_capacity, in, in_size);
    }

    std::size_t iv_length() const { return ctx_.iv_length(); }
    int cipher_mode() const { return ctx_.cipher_mode(); }

  private:
    // One reset-update-finish pass; 0 when the library refused (wrong padding included).
    std::size_t pass(const unsigned char* iv, unsigned char* out, std::size_t out_capacity, const unsigned char* in,
                     std::size_t in_size)
    {
        if (!ctx_.is_initialized())
            throw cipher_uninitialized();
        if (out_capacity < in_size + ctx_.block_size())
            throw cipher_output_buffer();
        ctx_.reset(iv);
        std::size_t written = 0;
        if (!ctx_.update(out, out_capacity, in, in_size, written))
            return 0;
        if (!ctx_.final(out + written, out_capacity - written, written))
            return 0;
        return written;
    }

    int mode_ = -1; // ENCRYPT, DECRYPT, or -1 before init
    typename CRYPTO_API::CipherContext ctx_;
};

namespace chm_detail {

QUOR_SIMPLE_EXCEPTION(chm_unsupported_cipher_mode);
QUOR_SIMPLE_EXCEPTION(vpn_hmac_context_digest_size);

// Constant time: OR over the XOR of all bytes, a word at a time and then singly, no
// early exit, so a forger learns nothing from how fast a packet is refused.
inline bool differs(const unsigned char* a, const unsigned char* b, std::size_t n) noexcept
{
    std::uint64_t acc = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        acc |= x ^ y;
    }
    for (; i < n; ++i)
        acc |= static_cast<std::uint64_t>(a[i] ^ b[i]);
    return acc != 0;
}

// Keys an HMAC with the first digest-size bytes of its slice.
template <typename CRYPTO_API>
void init_hmac(typename CRYPTO_API::HMACContext& ctx, CryptoAlgs::Type digest, const StaticKey& key)
{
    const std::size_t size = CryptoAlgs::size(digest);
    if (key.size() < size)
        throw vpn_hmac_context_digest_size();
    ctx.init(digest, key.data(), size);
}

} // namespace chm_detail

template <typename CRYPTO_API>
class EncryptCHM
{
  public:
    using chm_unsupported_cipher_mode = chm_detail::chm_unsupported_cipher_mode;

    EncryptCHM(const Frame::Ptr& frame, const RandomAPI::Ptr& prng) : frame_(frame), prng_(prng)
    {
        prng_->assert_crypto();
    }

    // May throw; the instance turns a throw into a counted drop.
    void encrypt(BufferAllocated& buf, long now)
    {
        if (buf.empty())
            return;

        if (!cipher.defined())
        {
            pid_send.next(now).write(buf, pid_send.form(), true);
            prepend_hmac(buf);
            return;
        }

        if (cipher.cipher_mode() != CRYPTO_API::CipherContext::CIPH_CBC_MODE)
            throw chm_unsupported_cipher_mode();
        const std::size_t iv_length = cipher.iv_length();
        unsigned char iv[CRYPTO_API::CipherContext::MAX_IV_LENGTH];
        prng_->rand_bytes(iv, iv_length);

        pid_send.next(now).write(buf, pid_send.form(), true);

        (*frame_)[Frame::CTX_ENCRYPT].prepare(work_);
        const std::size_t n = cipher.encrypt(iv, work_.data(), work_.remaining(), buf.c_data(), buf.size());
        if (n == 0)
        {
            buf.reset_size();
            return;
        }
        work_.set_size(n);
        work_.prepend(iv, iv_length);
        prepend_hmac(work_);
        buf.swap(work_);
    }

    CipherContext<CRYPTO_API> cipher;
    typename CRYPTO_API::HMACContext hmac;
    PacketIDSend pid_send;

  private:
    void prepend_hmac(BufferAllocated& b)
    {
        if (!hmac.is_initialized())
            return;
        hmac.reset();
        hmac.update(b.c_data(), b.size());
        unsigned char* mac = b.prepend_alloc(hmac.size());
        hmac.final(mac);
    }

    Frame::Ptr frame_;
    RandomAPI::Ptr prng_;
    BufferAllocated work_;
};

template <typename CRYPTO_API>
class DecryptCHM
{
  public:
    using chm_unsupported_cipher_mode = chm_detail::chm_unsupported_cipher_mode;

    explicit DecryptCHM(const Frame::Ptr& frame) : frame_(frame) {}

    // Never throws; anything but SUCCESS leaves buf empty.
    Error::Type decrypt(BufferAllocated& buf, long now) noexcept
    {
        if (buf.empty())
            return Error::SUCCESS;
        Error::Type status;
        try
        {
            status = do_decrypt(buf, now);
        }
        catch (const BufferException&)
        {
            status = Error::BUFFER_ERROR; // shorter than its HMAC, IV or packet id
        }
        catch (const typename CipherContext<CRYPTO_API>::cipher_output_buffer&)
        {
            status = Error::BUFFER_ERROR; // larger than any packet the frame carries
        }
        catch (...)
        {
            status = Error::DECRYPT_ERROR;
        }
        if (status != Error::SUCCESS)
            buf.reset_size();
        return status;
    }

    CipherContext<CRYPTO_API> cipher;
    typename CRYPTO_API::HMACContext hmac;
    PacketIDReceive pid_recv;

  private:
    Error::Type do_decrypt(BufferAllocated& buf, long now)
    {
        if (hmac.is_initialized())
        {
            const std::size_t mac_size = hmac.size();
            const unsigned char* received = buf.read_alloc(mac_size);
            unsigned char computed[CRYPTO_API::HMACContext::MAX_HMAC_SIZE];
            hmac.reset();
            hmac.update(buf.c_data(), buf.size());
            hmac.final(computed);
            if (chm_detail::differs(received, computed, mac_size))
                return Error::HMAC_ERROR;
        }

        if (!cipher.defined())
            return check_pid(buf, now) ? Error::SUCCESS : Error::REPLAY_ERROR;

        const std::size_t iv_length = cipher.iv_length();
        const unsigned char* iv = buf.read_alloc(iv_length);
        (*frame_)[Frame::CTX_DECRYPT].prepare(work_);
        const std::size_t n = cipher.decrypt(iv, work_.data(), work_.remaining(), buf.c_data(), buf.size());
        if (n == 0)
            return Error::DECRYPT_ERROR;
        work_.set_size(n);
        if (cipher.cipher_mode() != CRYPTO_API::CipherContext::CIPH_CBC_MODE)
            throw chm_unsupported_cipher_mode();
        if (!check_pid(work_, now))
            return Error::REPLAY_ERROR;
        buf.swap(work_);
        return Error::SUCCESS;
    }

    // Takes the packet id off the front; a refusal is counted in the window's stats.
    bool check_pid(BufferAllocated& b, long now)
    {
        if (!pid_recv.initialized())
            return true;
        const PacketID pid = pid_recv.read_next(b);
        return pid_recv.test_add(pid, now, true);
    }

    Frame::Ptr frame_;
    BufferAllocated work_;
};

template <typename CRYPTO_API>
class CryptoCHM : public CryptoDCInstance
{
  public:
    CryptoCHM(CryptoAlgs::Type cipher, CryptoAlgs::Type digest, const Frame::Ptr& frame, const SessionStats::Ptr& stats,
              const RandomAPI::Ptr& prng)
        : cipher_(cipher), digest_(digest), frame_(frame), stats_(stats), prng_(prng), encrypt_(frame, prng),
          decrypt_(frame)
    {}

    bool encrypt(BufferAllocated& buf, long now, const unsigned char*) override
    {
        try
        {
            encrypt_.encrypt(buf, now);
        }
        catch (...)
        {
            // A failed random draw, a wrapped packet id or a buffer without room: the
            // packet is dropped and counted, the instance stays usable.
            buf.reset_size();
            if (stats_)
                stats_->error(Error::ENCAPSULATION_ERROR);
        }
        return encrypt_.pid_send.wrap_warning();
    }

    Error::Type decrypt(BufferAllocated& buf, long now, const unsigned char*) override
    {
        return decrypt_.decrypt(buf, now);
    }

    unsigned int defined() const override
    {
        unsigned int ret = INSTANCE_DEFINED;
        if (cipher_ != CryptoAlgs::NONE)
            ret |= WANTS_CIPHER_KEYS;
        if (digest_ != CryptoAlgs::NONE)
            ret |= WANTS_HMAC_KEYS;
        return ret;
    }

    void init_cipher(StaticKey&& encrypt_key, StaticKey&& decrypt_key) override
    {
        encrypt_.cipher.init(cipher_, encrypt_key, CipherContext<CRYPTO_API>::ENCRYPT);
        decrypt_.cipher.init(cipher_, decrypt_key, CipherContext<CRYPTO_API>::DECRYPT);
    }

    void init_hmac(StaticKey&& encrypt_key, StaticKey&& decrypt_key) override
    {
        chm_detail::init_hmac<CRYPTO_API>(encrypt_.hmac, digest_, encrypt_key);
        chm_detail::init_hmac<CRYPTO_API>(decrypt_.hmac, digest_, decrypt_key);
    }

    void init_pid(int send_form, int recv_mode, int recv_form, const char* recv_name, int recv_unit,
                  const SessionStats::Ptr& recv_stats) override
    {
        encrypt_.pid_send.init(send_form);
        decrypt_.pid_recv.init(recv_mode, recv_form, recv_name, recv_unit, recv_stats);
    }

    bool consider_compression(const CompressContext&) override { return true; }
    void rekey(RekeyType) override {}

  private:
    CryptoAlgs::Type cipher_;
    CryptoAlgs::Type digest_;
    Frame::Ptr frame_;
    SessionStats::Ptr stats_;
    RandomAPI::Ptr prng_;
    EncryptCHM<CRYPTO_API> encrypt_;
    DecryptCHM<CRYPTO_API> decrypt_;
};

template <typename CRYPTO_API>
class CryptoContextCHM : public CryptoDCContext
{
  public:
    CryptoContextCHM(CryptoAlgs::Type cipher, CryptoAlgs::Type digest, CryptoAlgs::KeyDerivation key_derivation,
                     const Frame::Ptr& frame, const SessionStats::Ptr& stats, const RandomAPI::Ptr& prng)
        : key_derivation_(key_derivation), cipher_(CryptoAlgs::legal_dc_cipher(cipher)),
          digest_(CryptoAlgs::legal_dc_digest(digest)), frame_(frame), stats_(stats), prng_(prng)
    {}

    CryptoDCInstance::Ptr new_obj(unsigned int) override
    {
        return new CryptoCHM<CRYPTO_API>(cipher_, digest_, frame_, stats_, prng_);
    }

    Info crypto_info() override { return {cipher_, digest_, key_derivation_}; }

    std::size_t encap_overhead() const override
    {
        return CryptoAlgs::size(digest_) + CryptoAlgs::iv_length(cipher_) + CryptoAlgs::block_size(cipher_);
    }

  private:
    CryptoAlgs::KeyDerivation key_derivation_;
    CryptoAlgs::Type cipher_;
    CryptoAlgs::Type digest_;
    Frame::Ptr frame_;
    SessionStats::Ptr stats_;
    RandomAPI::Ptr prng_;
};

} // namespace quor
