// Keyed archives as the keyed archiver's tests and the secrets tests make them: written
// by the archiver, changed in their bytes, or written by hand; among them credentials
// archives that are refused after their password has been read.
#pragma once

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstddef>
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
    // As bytes: a char above 0x7F is negative.
    const auto at = std::search(data.begin(), data.end(), from.begin(), from.end(),
                                [](std::uint8_t byte, char c) { return byte == static_cast<std::uint8_t>(c); });
    if (at == data.end() || from.size() != to.size())
        ADD_FAILURE() << "the archive does not hold the bytes to change";
    else
        std::copy(to.begin(), to.end(), at);
    return data;
}

// Where credentialsWithANul puts the NUL: after the password's first character, or as the
// string's last character (a scan that stops one unit short of a string's end misses it).
enum class NulAt
{
    SecondCharacter,
    End,
};

// The archive of a text that holds U+0000, made from a password. The archiver will not
// write a NUL: U+0001 is written in its place and changed in the bytes. A character
// outside ASCII ("é", before a NUL at the end) makes the archive store the text as UTF-16
// (big-endian).
template <typename ArchiveOf>
NSData withANul(const std::string& password, bool asUTF16, NulAt at, ArchiveOf archiveOf)
{
    const std::string wide = asUTF16 ? "\xC3\xA9" : "";
    const std::string written =
        at == NulAt::End ? password + wide + '\x01' : password.substr(0, 1) + '\x01' + password.substr(1) + wide;
    const NSData data = archiveOf(written);
    // The unit before the NUL, as stored.
    const std::string before = at == NulAt::End
                                   ? (asUTF16 ? std::string{'\0', '\xE9'} : password.substr(password.size() - 1))
                                   : (asUTF16 ? std::string{'\0', password[0]} : password.substr(0, 1));
    const std::string one = asUTF16 ? std::string{'\0', '\x01'} : std::string{'\x01'};
    const std::string nul = asUTF16 ? std::string(2, '\0') : std::string(1, '\0');
    return replaced(data, before + one, before + nul);
}

// Credentials whose password holds U+0000.
inline NSData credentialsWithANul(const std::string& password, bool asUTF16, NulAt at = NulAt::SecondCharacter)
{
    return withANul(password, asUTF16, at, [](const std::string& written) {
        return archived(NSValue(NSDictionary{{"username", NSValue("alice")}, {"password", NSValue(written)}}));
    });
}

// A text that holds U+0000 as the root: an archive small enough for offsets of one byte.
inline NSData textWithANul(const std::string& password, bool asUTF16, NulAt at)
{
    return withANul(password, asUTF16, at, [](const std::string& written) { return archived(NSValue(written)); });
}

// The big-endian unsigned integer of `width` bytes; of a wider one its last eight bytes
// (the bytes shifted out at the top), as libplist reads it.
inline std::uint64_t readBigEndian(const std::uint8_t* p, std::size_t width)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v = (v << 8) | p[i];
    return v;
}

inline void appendBigEndian(NSData& out, std::uint64_t v, std::size_t width)
{
    if (width < 8 && (v >> (8 * width)) != 0)
        ADD_FAILURE() << v << " does not fit in " << width << " bytes";
    for (std::size_t i = width; i-- > 0;)
        out.push_back(i < 8 ? std::uint8_t(v >> (8 * i)) : 0);
}

// The binary property list written by libplist with its offset table's entries
// `offsetWidth` bytes wide and its object references `referenceWidth` bytes wide, zeros
// in front: how a hand-made archive may have them (libplist reads any width up to 255,
// taking the last eight bytes of a wider one). libplist writes each object once, right
// after the one before it, so an object ends where the next one begins; each is copied as
// it is, but for the references of arrays and dictionaries.
inline NSData withWidths(const NSData& in, std::size_t offsetWidth, std::size_t referenceWidth)
{
    constexpr std::size_t trailerSize = 32;
    constexpr std::size_t headerSize = 8; // "bplist00"
    const std::uint8_t* trailer = in.data() + in.size() - trailerSize;
    const std::size_t offsetSize = trailer[6];
    const std::size_t referenceSize = trailer[7];
    const std::uint64_t count = readBigEndian(trailer + 8, 8);
    const std::uint64_t tableOffset = readBigEndian(trailer + 24, 8);
    std::vector<std::uint64_t> offsets;
    for (std::uint64_t i = 0; i < count; ++i)
        offsets.push_back(readBigEndian(in.data() + tableOffset + i * offsetSize, offsetSize));

    NSData out(in.begin(), in.begin() + headerSize);
    std::vector<std::uint64_t> newOffsets;
    for (const std::uint64_t at : offsets)
    {
        std::uint64_t end = tableOffset;
        for (const std::uint64_t o : offsets)
            if (o > at && o < end)
                end = o;
        newOffsets.push_back(out.size());
        const unsigned kind = in[at] >> 4;
        if (kind != 0xA && kind != 0xD) // neither array nor dictionary
        {
            out.insert(out.end(), in.begin() + std::ptrdiff_t(at), in.begin() + std::ptrdiff_t(end));
            continue;
        }
        std::size_t head = 1;
        std::uint64_t members = in[at] & 0x0F;
        if (members == 0x0F) // the count follows as an integer object
        {
            const std::size_t width = std::size_t{1} << (in[at + 1] & 0x0F);
            members = readBigEndian(&in[at + 2], width);
            head += 1 + width;
        }
        out.insert(out.end(), in.begin() + std::ptrdiff_t(at), in.begin() + std::ptrdiff_t(at + head));
        const std::uint64_t references = kind == 0xD ? 2 * members : members;
        for (std::uint64_t r = 0; r < references; ++r)
            appendBigEndian(out, readBigEndian(&in[at + head + r * referenceSize], referenceSize), referenceWidth);
    }
    const std::uint64_t newTableOffset = out.size();
    for (const std::uint64_t o : newOffsets)
        appendBigEndian(out, o, offsetWidth);
    out.insert(out.end(), 6, 0);
    out.push_back(std::uint8_t(offsetWidth));
    out.push_back(std::uint8_t(referenceWidth));
    appendBigEndian(out, count, 8);
    appendBigEndian(out, readBigEndian(trailer + 16, 8), 8);
    appendBigEndian(out, newTableOffset, 8);
    return out;
}

// Credentials whose dictionary gives the password twice, `first` then `second`.
inline NSData credentialsWithThePasswordTwice(const std::string& first, const NSValue& second)
{
    RawArchive a;
    const auto c = a.classDescription("NSDictionary", {"NSDictionary", "NSObject"});
    const auto usernameKey = a.add(plist_new_string("username"));
    const auto passwordKey = a.add(plist_new_string("password"));
    const auto username = a.add(plist_new_string("alice"));
    const auto firstPassword = a.add(plist_new_string(first.c_str()));
    const std::string* secondText = second.string();
    const std::uint64_t secondPassword = secondText == nullptr ? 0 : a.add(plist_new_string(secondText->c_str()));
    return a.bytes(a.add(
        RawArchive::dictionary({usernameKey, passwordKey, passwordKey}, {username, firstPassword, secondPassword}, c)));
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

// An array of the password followed by `nils` references to "$null".
inline NSData passwordAmongNils(const std::string& password, std::size_t nils)
{
    NSArray members{NSValue(password)};
    members.resize(1 + nils);
    return archived(NSValue(std::move(members)));
}

} // namespace platform::test
