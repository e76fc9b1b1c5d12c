// Credentials archives that are refused after their password has been read, as the keyed
// archiver's tests and the secrets tests make them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/Foundation/ns_keyed_archiver.hpp"

namespace platform::test {

inline NSData archived(const NSValue& value)
{
    NSErrorPtr error;
    const std::optional<NSData> data = NSKeyedArchiver::archivedDataWithRootObject(value, true, &error);
    EXPECT_TRUE(data.has_value()) << (error ? error->localizedDescription() : "");
    return data.value_or(NSData{});
}

// The bytes with their first run `from` changed into `to`, of the same length.
inline NSData replaced(NSData data, const std::string& from, const std::string& to)
{
    const auto at = std::search(data.begin(), data.end(), from.begin(), from.end());
    if (at == data.end() || from.size() != to.size())
        ADD_FAILURE() << "the archive does not hold the bytes to change";
    else
        std::copy(to.begin(), to.end(), at);
    return data;
}

// Credentials whose password holds U+0000 after its first character. The archiver will
// not write a NUL: U+0001 is written in its place and changed in the bytes. A character
// outside ASCII at the end makes the archive store the password as UTF-16 (big-endian).
inline NSData credentialsWithANul(const std::string& password, bool asUTF16)
{
    const std::string written =
        password.substr(0, 1) + '\x01' + password.substr(1) + (asUTF16 ? "\xC3\xA9" : "");
    const NSData data = archived(NSValue(NSDictionary{{"username", NSValue("alice")}, {"password", NSValue(written)}}));
    if (asUTF16)
        return replaced(data, std::string{'\0', password[0], '\0', '\x01'}, std::string{'\0', password[0], '\0', '\0'});
    return replaced(data, std::string{password[0], '\x01'}, std::string{password[0], '\0'});
}

// Credentials in which an entry of a class that credentials may not hold (a number)
// comes after the password.
inline NSData credentialsWithANumberAfterThePassword(const std::string& password)
{
    return archived(NSValue(NSDictionary{{"password", NSValue(password)}, {"username", NSValue(std::int64_t{7})}}));
}

} // namespace platform::test
