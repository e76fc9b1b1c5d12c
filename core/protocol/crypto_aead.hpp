// Data-channel protection with authenticated encryption (AES-GCM).
//
// Packet body (after the opcode or data-v2 header that the engine adds):
//   [packet id 4, big-endian][tag 16][ciphertext, same length as the payload]
// IV (12 bytes)  = packet id | first 8 bytes of the direction's HMAC key slice
// additional data = data-v2 header | packet id  (data v2)   or   packet id  (data v1)
//
//   encrypt: next packet id -> nonce -> GCM in place, tag into 16 bytes of head room
//            -> packet id in front
//   decrypt: packet id and tag off the front -> GCM into the work buffer, verifying the
//            tag -> replay window -> swap
//
// The tag is verified before the replay window is consulted, so a forged packet never
// advances the window. The packet id never wraps under one key (the short-form
// generator refuses to), so no two packets of a key share an IV.
#pragma once

#include <cstring>

#include "core/foundation/buffer.hpp"
#include "core/foundation/frame.hpp"
#include "core/crypto/crypto_algs.hpp"
#include "core/protocol/crypto_dc.hpp"
#include "core/protocol/packet_id.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/protocol/static_key.hpp"

namespace quor::AEAD {

QUOR_EXCEPTION(aead_error);

template <typename CRYPTO_API>
class Crypto : public CryptoDCInstance
{
    using AEADContext = typename CRYPTO_API::CipherContextAEAD;

  public:
    static constexpr std::size_t TAG_LEN = AEADContext::AUTH_TAG_LEN; // 16
    static constexpr std::size_t PID_LEN = PacketID::ID_SIZE;         // 4
    static constexpr std::size_t HEADER_V2_LEN = 4;
    static constexpr std::size_t NONCE_TAIL_LEN = 8;

    // 16 bytes: [data-v2 header 4][packet id 4][implicit tail 8]. The IV is bytes 4-15;
    // the additional data is bytes 0-7 with a data-v2 header, bytes 4-7 without.
    class Nonce
    {
      public:
        Nonce() = default;

        // A copy of the direction's template with this packet's header.
        Nonce(const Nonce& tmpl, const unsigned char* header_v2) noexcept
        {
            std::memcpy(data_, tmpl.data_, sizeof(data_));
            if (header_v2)
            {
                std::memcpy(data_, header_v2, HEADER_V2_LEN);
                ad_header_ = true;
            }
        }

        void set_tail(const StaticKey& hmac_key)
        {
            if (hmac_key.size() < NONCE_TAIL_LEN)
                throw aead_error("insufficient key material for nonce tail");
            std::memcpy(data_ + 8, hmac_key.data(), NONCE_TAIL_LEN);
        }

        void set_packet_id(PacketID::id_type id) noexcept
        {
            data_[4] = static_cast<unsigned char>(id >> 24);
            data_[5] = static_cast<unsigned char>(id >> 16);
            data_[6] = static_cast<unsigned char>(id >> 8);
            data_[7] = static_cast<unsigned char>(id);
        }
        void set_packet_id(const unsigned char* wire) noexcept { std::memcpy(data_ + 4, wire, PID_LEN); }
        unsigned char* packet_id() noexcept { return data_ + 4; }

        const unsigned char* iv() const noexcept { return data_ + 4; }
        const unsigned char* ad() const noexcept { return ad_header_ ? data_ : data_ + 4; }
        std::size_t ad_len() const noexcept { return ad_header_ ? 8 : 4; }

        ~Nonce() { std::memset(data_ + 8, 0, NONCE_TAIL_LEN); }

      private:
        bool ad_header_ = false;
        unsigned char data_[16] = {};
    };

    Crypto(CryptoAlgs::Type cipher, const Frame::Ptr& frame, const SessionStats::Ptr& stats)
        : cipher_(cipher), frame_(frame), stats_(stats)
    {}

    bool encrypt(BufferAllocated& buf, long now, const unsigned char* header_v2) override
    {
        if (!buf.empty())
        {
            try
            {
                do_encrypt(buf, now, header_v2);
            }
            catch (...)
            {
                // Library failure, wrapped packet id or no head room: drop and count.
                buf.reset_size();
                if (stats_)
                    stats_->error(Error::ENCAPSULATION_ERROR);
            }
        }
        return send_.pid.wrap_warning();
    }

    Error::Type decrypt(BufferAllocated& buf, long now, const unsigned char* header_v2) override
    {
        if (buf.empty())
            return Error::SUCCESS;
        Error::Type status;
        try
        {
            status = do_decrypt(buf, now, header_v2);
        }
        catch (const BufferException&)
        {
            status = Error::BUFFER_ERROR;
        }
        catch (...)
        {
            status = Error::DECRYPT_ERROR;
        }
        if (status != Error::SUCCESS)
            buf.reset_size();
        return status;
    }

    unsigned int defined() const override
    {
        return cipher_ != CryptoAlgs::NONE ? (WANTS_CIPHER_KEYS | WANTS_HMAC_KEYS | INSTANCE_DEFINED)
                                           : INSTANCE_DEFINED;
    }

    void init_cipher(StaticKey&& encrypt_key, StaticKey&& decrypt_key) override
    {
        send_.ctx.init(cipher_, encrypt_key.data(), static_cast<unsigned int>(encrypt_key.size()),
                       AEADContext::ENCRYPT);
        recv_.ctx.init(cipher_, decrypt_key.data(), static_cast<unsigned int>(decrypt_key.size()),
                       AEADContext::DECRYPT);
    }

    void init_hmac(StaticKey&& encrypt_key, StaticKey&& decrypt_key) override
    {
        send_.nonce.set_tail(encrypt_key);
        recv_.nonce.set_tail(decrypt_key);
    }

    void init_pid(int send_form, int recv_mode, int recv_form, const char* recv_name, int recv_unit,
                  const SessionStats::Ptr& recv_stats) override
    {
        // The IV carries exactly four id bytes, and a long-form series restarts at id 1
        // when it wraps, which would repeat IVs under one key: only the short form is
        // accepted for sending.
        if (send_form != PacketID::SHORT_FORM)
            throw aead_error("send packet id must use the short form");
        send_.pid.init(send_form);
        recv_.pid.init(recv_mode, recv_form, recv_name, recv_unit, recv_stats);
    }

    bool consider_compression(const CompressContext&) override { return true; }
    void rekey(RekeyType) override {}

  private:
    void do_encrypt(BufferAllocated& buf, long now, const unsigned char* header_v2)
    {
        if (buf.offset() < TAG_LEN + PID_LEN)
            throw BufferException(BufferException::buffer_headroom);

        Nonce nonce(send_.nonce, header_v2);
        nonce.set_packet_id(send_.pid.next(now).id);

        unsigned char* tag = buf.prepend_alloc(TAG_LEN);
        unsigned char* payload = tag + TAG_LEN;
        send_.ctx.encrypt(payload, payload, buf.size() - TAG_LEN, nonce.iv(), tag, nonce.ad(), nonce.ad_len());
        buf.prepend(nonce.packet_id(), PID_LEN);
    }

    Error::Type do_decrypt(BufferAllocated& buf, long now, const unsigned char* header_v2)
    {
        if (buf.size() < PID_LEN + TAG_LEN)
            return Error::BUFFER_ERROR;

        Nonce nonce(recv_.nonce, header_v2);
        nonce.set_packet_id(buf.read_alloc(PID_LEN));
        const unsigned char* tag = buf.read_alloc(TAG_LEN);

        (*frame_)[Frame::CTX_DECRYPT].prepare(recv_.work);
        if (recv_.work.remaining() < buf.size())
            return Error::BUFFER_ERROR; // larger than any packet this frame carries

        if (!recv_.ctx.decrypt(buf.c_data(), recv_.work.data(), buf.size(), nonce.iv(), tag, nonce.ad(),
                               nonce.ad_len()))
            return Error::DECRYPT_ERROR;
        recv_.work.set_size(buf.size());

        Buffer pid_wire(nonce.packet_id(), PID_LEN, true);
        const PacketID pid = recv_.pid.read_next(pid_wire);
        if (!recv_.pid.test_add(pid, now, true))
            return Error::REPLAY_ERROR;

        buf.swap(recv_.work);
        return Error::SUCCESS;
    }

    struct Send
    {
        AEADContext ctx;
        Nonce nonce;
        PacketIDSend pid;
    };

    struct Recv
    {
        AEADContext ctx;
        Nonce nonce;
        PacketIDReceive pid;
        BufferAllocated work;
    };

    CryptoAlgs::Type cipher_;
    Frame::Ptr frame_;
    SessionStats::Ptr stats_;
    Send send_;
    Recv recv_;
};

template <typename CRYPTO_API>
class CryptoContext : public CryptoDCContext
{
  public:
    CryptoContext(CryptoAlgs::Type cipher, CryptoAlgs::KeyDerivation key_derivation, const Frame::Ptr& frame,
                  const SessionStats::Ptr& stats)
        : key_derivation_(key_derivation), cipher_(CryptoAlgs::legal_dc_cipher(cipher)), frame_(frame), stats_(stats)
    {}

    CryptoDCInstance::Ptr new_obj(unsigned int) override { return new Crypto<CRYPTO_API>(cipher_, frame_, stats_); }

    Info crypto_info() override { return {cipher_, CryptoAlgs::NONE, key_derivation_}; }

    std::size_t encap_overhead() const override { return Crypto<CRYPTO_API>::TAG_LEN; }

  private:
    CryptoAlgs::KeyDerivation key_derivation_;
    CryptoAlgs::Type cipher_;
    Frame::Ptr frame_;
    SessionStats::Ptr stats_;
};

} // namespace quor::AEAD
