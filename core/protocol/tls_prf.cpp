// TLS 1.0 PRF and the key method 2 expansion built on it.
#include "core/protocol/tls_prf.hpp"

#include <algorithm>
#include <cstring>

#include "core/crypto/mbedtls_digest.hpp"

namespace quor {

namespace {

// Both labels are hashed without their terminating null and must match the peer's byte for byte,
// or the two sides derive different keys.
constexpr char master_secret_label[] = "OpenVPN master secret";
constexpr char key_expansion_label[] = "OpenVPN key expansion";

// Wipes a stack secret on every way out of its scope.
template <std::size_t N>
struct WipedArray
{
    unsigned char data[N];
    ~WipedArray() { secure_wipe(data, N); }
};

// P_hash(secret, label || seed), XORed into out.
// The HMAC is keyed once and restarted for every block.
void p_hash_xor(CryptoAlgs::Type digest, const unsigned char* secret, std::size_t secret_len, const char* label,
                const unsigned char* seed, std::size_t seed_len, unsigned char* out, std::size_t out_len)
{
    // The first pass in tls1_prf uses MD5 (n = 16) and the second SHA1 (n = 20), so the block size
    // is taken from the context.
    MbedTLSCrypto::HMACContext hmac(digest, secret, secret_len);
    const std::size_t n = hmac.size();
    const auto* lab = reinterpret_cast<const unsigned char*>(label);
    const std::size_t lab_len = std::strlen(label);

    WipedArray<MbedTLSCrypto::MAX_DIGEST_SIZE> a;
    WipedArray<MbedTLSCrypto::MAX_DIGEST_SIZE> block;
    hmac.update(lab, lab_len); // A(1) = HMAC(label || seed)
    hmac.update(seed, seed_len);
    hmac.final(a.data);
    for (std::size_t done = 0; done < out_len; done += n)
    {
        hmac.reset();
        hmac.update(a.data, n);
        hmac.update(lab, lab_len);
        hmac.update(seed, seed_len);
        hmac.final(block.data);
        // The last block may be cut short. For 256 bytes SHA1 runs 13 blocks: twelve give 240
        // bytes and the last supplies 16 of its 20.
        const std::size_t take = std::min(n, out_len - done);
        for (std::size_t i = 0; i < take; ++i)
            out[done + i] ^= block.data[i];
        hmac.reset(); // A(i+1) = HMAC(A(i))
        hmac.update(a.data, n);
        hmac.final(a.data);
    }
}

} // namespace

void tls1_prf(const unsigned char* secret, std::size_t secret_len, const char* label, const unsigned char* seed,
              std::size_t seed_len, unsigned char* out, std::size_t out_len)
{
    // A 48-byte secret splits into two 24-byte halves. With 5 bytes half is 3, so the second half
    // starts at offset 2 and shares the middle byte.
    const std::size_t half = (secret_len + 1) / 2;
    // Both passes XOR into out, so it must start as zeros; the order of the two passes does not
    // matter.
    std::memset(out, 0, out_len);
    p_hash_xor(CryptoAlgs::MD5, secret, half, label, seed, seed_len, out, out_len);
    p_hash_xor(CryptoAlgs::SHA1, secret + (secret_len - half), half, label, seed, seed_len, out, out_len);
}

void TLSPRF::randomize(RandomAPI& rng)
{
    // The generator is checked before any bytes are drawn, as everything filled in here becomes
    // key material.
    rng.assert_crypto();
    // server_ names the side whose material the record holds. A server contributes no pre-master,
    // so its field stays unused.
    if (!server_)
        rng.rand_bytes(pre_master_, sizeof(pre_master_));
    rng.rand_bytes(random1_, sizeof(random1_));
    rng.rand_bytes(random2_, sizeof(random2_));
    initialized_ = true;
}

void TLSPRF::write(Buffer& buf) const
{
    if (!server_)
        buf.write(pre_master_, sizeof(pre_master_));
    buf.write(random1_, sizeof(random1_));
    buf.write(random2_, sizeof(random2_));
}

// The caller should first see read_complete succeed, so that all 112 or 64 bytes are there. The
// test is on the sender's role: a server reads the client's pre-master through its peer record,
// whose server_ is false.
void TLSPRF::read(Buffer& buf)
{
    if (!server_)
        buf.read(pre_master_, sizeof(pre_master_));
    buf.read(random1_, sizeof(random1_));
    buf.read(random2_, sizeof(random2_));
    // Set only after the last field, so a first read that throws midway leaves the record unusable
    // for key expansion.
    initialized_ = true;
}

void TLSPRF::erase() noexcept
{
    secure_wipe(pre_master_, sizeof(pre_master_));
    secure_wipe(random1_, sizeof(random1_));
    secure_wipe(random2_, sizeof(random2_));
    initialized_ = false;
}

void TLSPRF::generate_key_expansion(VPNStaticKey& out, const TLSPRF& self, const TLSPRF& peer,
                                    const ProtoSessionID& self_id, const ProtoSessionID& peer_id)
{
    // One record must be a client's and the other a server's; only the client's holds the
    // pre-master.
    if (self.server_ == peer.server_)
        throw tlsprf_client_server_mismatch();
    if (!self.initialized_ || !peer.initialized_)
        throw tlsprf_uninitialized();

    // Material and session ids are arranged by role, not by self and peer. Both ends thus hash the
    // same bytes in the same order and arrive at the same key block.
    const TLSPRF& c = self.server_ ? peer : self;
    const TLSPRF& s = self.server_ ? self : peer;
    const ProtoSessionID& c_id = self.server_ ? peer_id : self_id;
    const ProtoSessionID& s_id = self.server_ ? self_id : peer_id;

    WipedArray<2 * RANDOM_SIZE + 2 * ProtoSessionID::SIZE> seed;
    WipedArray<MASTER_SIZE> master;
    WipedArray<VPNStaticKey::KEY_SIZE> key;

    std::memcpy(seed.data, c.random1_, RANDOM_SIZE);
    std::memcpy(seed.data + RANDOM_SIZE, s.random1_, RANDOM_SIZE);
    tls1_prf(c.pre_master_, PRE_MASTER_SIZE, master_secret_label, seed.data, 2 * RANDOM_SIZE, master.data, MASTER_SIZE);

    // The seed buffer is reused: the second random pair overwrites the first, and the session ids,
    // client first, fill the rest and tie the keys to this session.
    std::memcpy(seed.data, c.random2_, RANDOM_SIZE);
    std::memcpy(seed.data + RANDOM_SIZE, s.random2_, RANDOM_SIZE);
    std::memcpy(seed.data + 2 * RANDOM_SIZE, c_id.data(), ProtoSessionID::SIZE);
    std::memcpy(seed.data + 2 * RANDOM_SIZE + ProtoSessionID::SIZE, s_id.data(), ProtoSessionID::SIZE);
    tls1_prf(master.data, MASTER_SIZE, key_expansion_label, seed.data, sizeof(seed.data), key.data, sizeof(key.data));
    // out is touched only here, so a failed check or derivation leaves the caller's earlier key in
    // place.
    out.set(key.data, sizeof(key.data));
}

} // namespace quor
