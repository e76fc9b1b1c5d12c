// Shared helpers of the control-channel wrapping tests: a deterministic random source and
// key material built from patterns (the counting statistics come from counting_stats.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/hexstr.hpp"
#include "core/crypto/random_api.hpp"
#include "core/protocol/session_stats.hpp"
#include "tests/protocol/counting_stats.hpp"
#include "core/protocol/static_key.hpp"

namespace quor::test {

// Counts up from a seed: different draws differ, runs repeat exactly.
class CountingRandom : public RandomAPI
{
  public:
    explicit CountingRandom(unsigned char seed = 1, bool crypto = true) : next_(seed), crypto_(crypto) {}
    std::string name() const override { return "CountingRandom"; }
    bool is_crypto() const override { return crypto_; }
    void rand_bytes(unsigned char* buf, std::size_t size) override
    {
        for (std::size_t i = 0; i < size; ++i)
            buf[i] = next_++;
    }
    bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) noexcept override
    {
        rand_bytes(buf, size);
        return true;
    }

  private:
    unsigned char next_;
    bool crypto_;
};

// 256 key bytes where byte i of slice s is (s << 6 | i) ^ salt: every slice and every
// offset inside it is recognisable.
inline std::vector<unsigned char> pattern_key(unsigned char salt = 0)
{
    std::vector<unsigned char> k(VPNStaticKey::KEY_SIZE);
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<unsigned char>(i ^ salt);
    return k;
}

inline VPNStaticKey make_static_key(unsigned char salt = 0)
{
    const auto k = pattern_key(salt);
    VPNStaticKey key;
    key.set(k.data(), k.size());
    return key;
}

// A key file as a key generator writes it: a comment header and 16 lines of 32 digits.
inline std::string key_file_text(const std::vector<unsigned char>& key, std::size_t digits_per_line = 32)
{
    const std::string hex = render_hex(key.data(), key.size());
    std::string text = "#\n# 2048 bit static key\n#\n-----BEGIN OpenVPN Static key V1-----\n";
    for (std::size_t i = 0; i < hex.size(); i += digits_per_line)
        text += hex.substr(i, digits_per_line) + "\n";
    text += "-----END OpenVPN Static key V1-----\n";
    return text;
}

} // namespace quor::test
