// Small helpers shared by the crypto tests: hex conversion and a scripted random source.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/crypto/random_api.hpp"

namespace quor::test {

// Converts between hex text and bytes, and supplies a predictable random source for tests that
// need repeatable output. from_hex and to_hex are inverses for lowercase hex of even length.
// FakeRandom keeps its counter between calls, so results depend on how many bytes were drawn
// before.
inline std::vector<unsigned char> from_hex(const std::string& hex)
{
    auto nibble = [](char c) -> unsigned {
        if (c >= '0' && c <= '9')
            return unsigned(c - '0');
        if (c >= 'a' && c <= 'f')
            return unsigned(c - 'a' + 10);
        // Anything else is taken as an uppercase digit without a check, so callers must pass hex
        // digits only.
        return unsigned(c - 'A' + 10);
    };
    std::vector<unsigned char> out;
    // Stops before an unpaired last digit: "abc" gives the single byte 0xab.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

inline std::string to_hex(const unsigned char* p, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
    {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

inline std::string to_hex(const std::vector<unsigned char>& v)
{
    return to_hex(v.data(), v.size());
}

inline std::vector<unsigned char> bytes(const std::string& s)
{
    return {s.begin(), s.end()};
}

// Deterministic source: a counter byte stream, optionally failing or not crypto-strength.
class FakeRandom : public RandomAPI
{
  public:
    explicit FakeRandom(bool crypto = true, std::string name = "fake") : crypto_(crypto), name_(std::move(name)) {}

    std::string name() const override { return name_; }
    bool is_crypto() const override { return crypto_; }
    void rand_bytes(unsigned char* buf, std::size_t size) override
    {
        if (!rand_bytes_noexcept(buf, size))
            throw Exception("FakeRandom: failure");
    }
    bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) noexcept override
    {
        // A failing call leaves the buffer, the counter and drawn untouched.
        if (fail)
            return false;
        // Continues where the last call stopped: four bytes give 0 to 3, the next call starts at
        // 4, and 255 wraps to 0.
        for (std::size_t i = 0; i < size; ++i)
            buf[i] = next_++;
        drawn += size;
        return true;
    }

    bool fail = false;
    std::size_t drawn = 0;

  private:
    bool crypto_;
    std::string name_;
    unsigned char next_ = 0;
};

} // namespace quor::test
