// Keyed archives as the keyed archiver's tests and the secrets tests make them: written
// by the archiver, changed in their bytes, or written by hand; among them credentials
// archives that are refused after their password has been read.
#pragma once

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Foundation/ns_keyed_archiver.hpp"

namespace platform::test {

inline NSData archived(const NSValue& value)
{
    NSErrorPtr error;
    const std::optional<NSData> data = NSKeyedArchiver::archivedDataWithRootObject(value, true, &error);
    EXPECT_TRUE(data.has_value()) << (error ? error->localizedDescription() : "");
    return data.value_or(NSData{});
}

// A keyed archive written by hand: "$objects" entries are appended one by one and refer
// to each other by index.
class RawArchive
{
  public:
    RawArchive() : objects_(plist_new_array()) { plist_array_append_item(objects_, plist_new_string("$null")); }
    ~RawArchive() { plist_free(objects_); }

    std::uint64_t add(plist_t object)
    {
        plist_array_append_item(objects_, object);
        return plist_array_get_size(objects_) - 1;
    }
    std::uint64_t reserve() { return add(plist_new_bool(0)); }
    void set(std::uint64_t index, plist_t object) { plist_array_set_item(objects_, object, uint32_t(index)); }

    std::uint64_t classDescription(const std::string& name, const std::vector<std::string>& chain)
    {
        plist_t d = plist_new_dict();
        plist_dict_set_item(d, "$classname", plist_new_string(name.c_str()));
        plist_t classes = plist_new_array();
        for (const std::string& c : chain)
            plist_array_append_item(classes, plist_new_string(c.c_str()));
        plist_dict_set_item(d, "$classes", classes);
        return add(d);
    }

    static plist_t dictionary(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& values,
                              std::uint64_t classIndex)
    {
        plist_t d = array(values, classIndex);
        plist_dict_set_item(d, "NS.keys", references(keys));
        return d;
    }

    static plist_t array(const std::vector<std::uint64_t>& values, std::uint64_t classIndex)
    {
        plist_t d = plist_new_dict();
        plist_dict_set_item(d, "NS.objects", references(values));
        plist_dict_set_item(d, "$class", plist_new_uid(classIndex));
        return d;
    }

    NSData bytes(std::uint64_t root, const char* archiver = "NSKeyedArchiver", std::uint64_t version = 100000) const
    {
        plist_t top = plist_new_dict();
        plist_dict_set_item(top, "root", plist_new_uid(root));
        plist_t a = plist_new_dict();
        plist_dict_set_item(a, "$version", plist_new_uint(version));
        plist_dict_set_item(a, "$archiver", plist_new_string(archiver));
        plist_dict_set_item(a, "$top", top);
        plist_dict_set_item(a, "$objects", plist_copy(objects_));
        char* out = nullptr;
        uint32_t length = 0;
        plist_to_bin(a, &out, &length);
        NSData data(out, out + length);
        plist_to_bin_free(out);
        plist_free(a);
        return data;
    }

  private:
    static plist_t references(const std::vector<std::uint64_t>& indices)
    {
        plist_t a = plist_new_array();
        for (std::uint64_t i : indices)
            plist_array_append_item(a, plist_new_uid(i));
        return a;
    }

    plist_t objects_;
};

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

// A dictionary whose key is no string but a dictionary holding the password.
inline NSData passwordInAKeyThatIsNoString(const std::string& password)
{
    RawArchive a;
    const auto c = a.classDescription("NSDictionary", {"NSDictionary", "NSObject"});
    const auto passwordKey = a.add(plist_new_string("password"));
    const auto inner = a.add(RawArchive::dictionary({passwordKey}, {a.add(plist_new_string(password.c_str()))}, c));
    return a.bytes(a.add(RawArchive::dictionary({inner}, {passwordKey}, c)));
}

} // namespace platform::test
