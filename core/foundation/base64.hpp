// Base64 (RFC 4648) in the standard alphabet and in the URL-safe form used by this
// system ("-", "_" and "." as padding). Decoding accepts exactly the canonical layout:
// groups of four characters, padding only at the end of a group, no whitespace.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/foundation/exception.hpp"

namespace quor {

class Base64
{
  public:
    QUOR_SIMPLE_EXCEPTION(base64_decode_error);
    QUOR_SIMPLE_EXCEPTION(base64_bad_map);

    static constexpr std::size_t ENCODING_SIZE = 64;
    static constexpr std::size_t DECODING_SIZE = 128;
    static constexpr unsigned char NOT_IN_ALPHABET = 0xFF;

    // special: the two characters after "A-Za-z0-9", then the padding character.
    constexpr explicit Base64(const char* special = nullptr)
    {
        if (!special)
            special = "+/=";
        std::size_t special_len = 0;
        while (special[special_len])
            ++special_len;
        if (special_len != 3)
            throw base64_bad_map();

        std::size_t i = 0;
        for (char c = 'A'; c <= 'Z'; ++c)
            enc_[i++] = c;
        for (char c = 'a'; c <= 'z'; ++c)
            enc_[i++] = c;
        for (char c = '0'; c <= '9'; ++c)
            enc_[i++] = c;
        enc_[i++] = special[0];
        enc_[i++] = special[1];
        equal_ = special[2];

        for (auto& d : dec_)
            d = NOT_IN_ALPHABET;
        for (i = 0; i < ENCODING_SIZE; ++i)
        {
            const auto c = static_cast<unsigned char>(enc_[i]);
            if (c >= DECODING_SIZE)
                throw base64_bad_map();
            dec_[c] = static_cast<unsigned char>(i);
        }
    }

    std::string encode(const unsigned char* data, std::size_t size) const;
    std::string encode(std::string_view text) const
    {
        return encode(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    // Any byte container with data() and size() (buffers, vectors).
    template <typename V>
    requires requires(const V& v)
    {
        v.size();
        v.c_data();
    }
    std::string encode(const V& bytes) const { return encode(bytes.c_data(), bytes.size()); }

    // Appends the decoded bytes to dest (anything with push_back of a byte). The whole
    // text is checked first, so dest is left untouched when it is not valid Base64.
    template <typename V>
    void decode(V& dest, std::string_view text) const
    {
        validate(text);
        for (std::size_t i = 0; i < text.size(); i += 4)
        {
            unsigned char out[3];
            const std::size_t n = decode_group(text.data() + i, out);
            for (std::size_t j = 0; j < n; ++j)
                dest.push_back(out[j]);
        }
    }
    std::string decode(std::string_view text) const;

    char padding() const noexcept { return equal_; }

  private:
    void validate(std::string_view text) const;
    // Decodes one group of four characters into up to three bytes; returns their number
    // or throws base64_decode_error.
    std::size_t decode_group(const char* group, unsigned char* out) const;

    char enc_[ENCODING_SIZE] = {};
    unsigned char dec_[DECODING_SIZE] = {};
    char equal_ = '=';
};

// The two process-wide coders. They are constants, usable at any time, independent of
// the process set-up's lifetime.
extern const Base64* const base64;
extern const Base64* const base64_urlsafe;

} // namespace quor
