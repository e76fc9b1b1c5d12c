// Private text helpers for the option readers: UTF-8 length and printable rendering.
// They stand in for the shared text utilities until those are available to this module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quor::options_detail {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the byte
// does not start one (a lone, truncated or ill-formed sequence).
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (left >= 2 && (b(1) & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3) return 0;
    const unsigned char c1 = b(1);
    const bool ok1 = c == 0xE0 ? (c1 >= 0xA0 && c1 <= 0xBF)
                   : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F)
                               : (c1 & 0xC0) == 0x80;
    return (ok1 && (b(2) & 0xC0) == 0x80) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (left < 4) return 0;
    const unsigned char c1 = b(1);
    const bool ok1 = c == 0xF0 ? (c1 >= 0x90 && c1 <= 0xBF)
                   : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F)
                               : (c1 & 0xC0) == 0x80;
    return (ok1 && (b(2) & 0xC0) == 0x80 && (b(3) & 0xC0) == 0x80) ? 4 : 0;
  }
  return 0;
}

inline std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const std::size_t len = utf8_sequence_length(s, i);
    i += len ? len : 1;
  }
  return n;
}

constexpr std::uint64_t UTF8_KEEP_FORMAT_CHARS = 0x80000000u;
constexpr std::uint64_t UTF8_DROP_BAD_CHARS = 0x40000000u;

inline std::string utf8_printable(std::string_view s, std::uint64_t max_and_flags) {
  const std::size_t max = static_cast<std::size_t>(max_and_flags & 0x3FFFFFFFu);
  const bool keep_format = max_and_flags >= UTF8_KEEP_FORMAT_CHARS;
  const bool drop_bad = (max_and_flags & UTF8_DROP_BAD_CHARS) != 0;
  std::string out;
  out.reserve(s.size());
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++chars) {
    if (max && chars >= max) {
      out += "...";
      break;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != 0x7F) {
      const std::size_t len = utf8_sequence_length(s, i);
      if (len) {
        out.append(s.substr(i, len));
        i += len;
        continue;
      }
    }
    if (c == '\t' || c == '\n' || c == '\r')
      out += keep_format ? static_cast<char>(c) : ' ';
    else if (!drop_bad)
      out += '?';
    ++i;
  }
  return out;
}

}  // namespace quor::options_detail
