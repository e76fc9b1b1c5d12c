// Our stand-in for Foundation's keyed coding of value objects: NSDate as a point of the
// system clock, and a keyed coder whose archive is a dictionary of values (which the keyed
// archiver can then turn into bytes). Objects write each property under its own key and
// read it back by kind; a key that is missing, or holds another kind, reads as nil or 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Foundation/ns_value.hpp"

namespace platform {

using NSDate = std::chrono::system_clock::time_point;

class NSCoder
{
  public:
    // An encoder, starting with an empty archive.
    NSCoder() = default;
    // A decoder of an archive.
    explicit NSCoder(NSDictionary archive) : archive_(std::move(archive)) {}

    // Objects: nil is not written at all.
    void encodeObjectForKey(const std::optional<std::string>& string, std::string_view key);
    void encodeObjectForKey(const std::optional<NSDate>& date, std::string_view key);
    void encodeInt64ForKey(std::int64_t value, std::string_view key);

    std::optional<std::string> decodeStringForKey(std::string_view key) const;
    std::optional<NSDate> decodeDateForKey(std::string_view key) const;
    std::int64_t decodeInt64ForKey(std::string_view key) const;

    const NSDictionary& archive() const { return archive_; }

  private:
    NSDictionary archive_;
};

} // namespace platform
