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
#include <utility>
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

// A text as a binary property list stores it: as ASCII when it is, else as UTF-16
// (big-endian).
inline bool isASCII(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

inline NSData utf16Units(const std::string& utf8)
{
    NSData out;
    for (std::size_t i = 0; i < utf8.size();)
    {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        std::uint32_t code = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; k < n; ++k)
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += n;
        const auto unit = [&out](std::uint32_t u) {
            out.push_back(std::uint8_t(u >> 8));
            out.push_back(std::uint8_t(u));
        };
        if (code < 0x10000)
            unit(code);
        else
        {
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        }
    }
    return out;
}

inline NSData storedUnits(const std::string& utf8)
{
    return isASCII(utf8) ? NSData(utf8.begin(), utf8.end()) : utf16Units(utf8);
}

// The archive with the text `written` (which holds U+0001 once) holding U+0000 in its
// place: the archiver will not write a NUL, so U+0001 is written and changed in the bytes.
inline NSData withTheU0001AsANul(NSData archive, const std::string& written)
{
    const NSData units = storedUnits(written);
    const std::string before = written.substr(0, written.find('\x01'));
    // The byte of U+0001 that is not zero.
    const std::size_t one = isASCII(written) ? before.size() : utf16Units(before).size() + 1;
    const auto at = std::search(archive.begin(), archive.end(), units.begin(), units.end());
    if (at == archive.end() || written.find('\x01') == std::string::npos)
        ADD_FAILURE() << "the archive does not hold the text with U+0001";
    else
        at[std::ptrdiff_t(one)] = 0;
    return archive;
}

// Where withANul puts the NUL: as the password's first character, after its first, in its
// middle, or as the text's last character (a scan that stops one unit short of a string's
// end misses it, and one that starts a unit late the first).
enum class NulAt
{
    First,
    SecondCharacter,
    Middle,
    End,
};

// The text holding U+0000 (written as U+0001) made from a password. A character outside
// ASCII ("é", before a NUL at the end) makes the archive store the text as UTF-16.
inline std::string withAU0001(const std::string& password, bool asUTF16, NulAt at)
{
    const std::string wide = asUTF16 ? "\xC3\xA9" : "";
    switch (at)
    {
    case NulAt::First: return '\x01' + password + wide;
    case NulAt::SecondCharacter: return password.substr(0, 1) + '\x01' + password.substr(1) + wide;
    case NulAt::Middle:
        return password.substr(0, password.size() / 2) + '\x01' + password.substr(password.size() / 2) + wide;
    case NulAt::End: return password + wide + '\x01';
    }
    return password;
}

template <typename ArchiveOf>
NSData withANul(const std::string& password, bool asUTF16, NulAt at, ArchiveOf archiveOf)
{
    const std::string written = withAU0001(password, asUTF16, at);
    return withTheU0001AsANul(archiveOf(written), written);
}

// Credentials whose password holds U+0000.
inline NSData credentialsWithANul(const std::string& password, bool asUTF16, NulAt at = NulAt::SecondCharacter)
{
    return withANul(password, asUTF16, at, [](const std::string& written) {
        return archived(NSValue(NSDictionary{{"username", NSValue("alice")}, {"password", NSValue(written)}}));
    });
}

// A text that holds U+0000 as the root (an archive small enough for offsets of one byte,
// when the text is short).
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

// Bytes past the eighth from the end are `filler`: libplist reads only the last eight.
inline void appendBigEndian(NSData& out, std::uint64_t v, std::size_t width, std::uint8_t filler = 0)
{
    if (width < 8 && (v >> (8 * width)) != 0)
        ADD_FAILURE() << v << " does not fit in " << width << " bytes";
    for (std::size_t i = width; i-- > 0;)
        out.push_back(i < 8 ? std::uint8_t(v >> (8 * i)) : filler);
}

// The parts of a binary property list's trailer (its last 32 bytes).
enum class TrailerField
{
    OffsetWidth,
    ReferenceWidth,
    ObjectCount,
    RootObject,
    TableOffset,
};

inline std::size_t trailerAt(TrailerField f)
{
    switch (f)
    {
    case TrailerField::OffsetWidth: return 6;
    case TrailerField::ReferenceWidth: return 7;
    case TrailerField::ObjectCount: return 8;
    case TrailerField::RootObject: return 16;
    case TrailerField::TableOffset: return 24;
    }
    return 0;
}

inline std::uint64_t trailerField(const NSData& data, TrailerField f)
{
    const std::uint8_t* p = data.data() + data.size() - 32 + trailerAt(f);
    return f == TrailerField::OffsetWidth || f == TrailerField::ReferenceWidth ? *p : readBigEndian(p, 8);
}

inline NSData withTrailerField(NSData data, TrailerField f, std::uint64_t value)
{
    NSData field;
    appendBigEndian(field, value, f == TrailerField::OffsetWidth || f == TrailerField::ReferenceWidth ? 1 : 8);
    std::copy(field.begin(), field.end(), data.end() - 32 + std::ptrdiff_t(trailerAt(f)));
    return data;
}

// A binary property list taken apart into its objects, to be put together again in
// another layout (as a hand-made archive may have it), each object read as libplist reads
// it.
struct PlistObject
{
    // The marker's high four bits: 0x5 a string of ASCII, 0x6 of UTF-16, 0xA an array, 0xD
    // a dictionary.
    unsigned kind = 0;
    // The marker and the count that follows it (as written), for the kinds above.
    NSData head;
    // Units of a string, or all of another object but a container.
    NSData body;
    // Units of a string; members of an array; keys then values of a dictionary.
    std::uint64_t count = 0;
    std::vector<std::uint64_t> references;
};

struct PlistObjects
{
    std::vector<PlistObject> objects;
    std::uint64_t root = 0;
};

inline bool holdsACount(unsigned kind)
{
    return kind == 0x5 || kind == 0x6 || kind == 0xA || kind == 0xD;
}

// libplist writes each object once, right after the one before it, so an object ends
// where the next one begins.
inline PlistObjects takenApart(const NSData& in)
{
    const std::size_t offsetSize = trailerField(in, TrailerField::OffsetWidth);
    const std::size_t referenceSize = trailerField(in, TrailerField::ReferenceWidth);
    const std::uint64_t count = trailerField(in, TrailerField::ObjectCount);
    const std::uint64_t tableOffset = trailerField(in, TrailerField::TableOffset);
    std::vector<std::uint64_t> offsets;
    for (std::uint64_t i = 0; i < count; ++i)
        offsets.push_back(readBigEndian(in.data() + tableOffset + i * offsetSize, offsetSize));

    PlistObjects p;
    p.root = trailerField(in, TrailerField::RootObject);
    for (const std::uint64_t at : offsets)
    {
        std::uint64_t end = tableOffset;
        for (const std::uint64_t o : offsets)
            if (o > at && o < end)
                end = o;
        PlistObject o;
        o.kind = in[at] >> 4;
        if (!holdsACount(o.kind))
        {
            o.body.assign(in.begin() + std::ptrdiff_t(at), in.begin() + std::ptrdiff_t(end));
            p.objects.push_back(std::move(o));
            continue;
        }
        std::size_t head = 1;
        o.count = in[at] & 0x0F;
        if (o.count == 0x0F) // the count follows as an integer object
        {
            const std::size_t width = std::size_t{1} << (in[at + 1] & 0x0F);
            o.count = readBigEndian(&in[at + 2], width);
            head += 1 + width;
        }
        o.head.assign(in.begin() + std::ptrdiff_t(at), in.begin() + std::ptrdiff_t(at + head));
        if (o.kind == 0x5 || o.kind == 0x6)
            o.body.assign(in.begin() + std::ptrdiff_t(at + head), in.begin() + std::ptrdiff_t(end));
        else
            for (std::uint64_t r = 0; r < (o.kind == 0xD ? 2 * o.count : o.count); ++r)
                o.references.push_back(readBigEndian(&in[at + head + r * referenceSize], referenceSize));
        p.objects.push_back(std::move(o));
    }
    return p;
}

struct PlistLayout
{
    // Widths of the offset table's entries and of the object references.
    std::size_t offsetWidth = 1;
    std::size_t referenceWidth = 1;
    // Strings' counts as an integer object of this many bytes (1, 2, 4 ... 32; the bytes
    // before the last eight hold 0x80), even a count below 15; 0: as libplist wrote them.
    std::size_t lengthWidth = 0;
    // The objects lie in the file in the reverse of their order in the offset table.
    bool backwards = false;
};

inline NSData putTogether(const PlistObjects& p, const PlistLayout& layout)
{
    NSData out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets(p.objects.size());
    for (std::size_t n = 0; n < p.objects.size(); ++n)
    {
        const std::size_t i = layout.backwards ? p.objects.size() - 1 - n : n;
        const PlistObject& o = p.objects[i];
        offsets[i] = out.size();
        if (layout.lengthWidth != 0 && (o.kind == 0x5 || o.kind == 0x6))
        {
            std::size_t log = 0;
            while ((std::size_t{1} << log) < layout.lengthWidth)
                ++log;
            out.push_back(std::uint8_t(o.kind << 4 | 0x0F));
            out.push_back(std::uint8_t(0x10 | log));
            appendBigEndian(out, o.count, layout.lengthWidth, 0x80);
        }
        else
            out.insert(out.end(), o.head.begin(), o.head.end());
        out.insert(out.end(), o.body.begin(), o.body.end());
        for (const std::uint64_t r : o.references)
            appendBigEndian(out, r, layout.referenceWidth);
    }
    const std::uint64_t tableOffset = out.size();
    for (const std::uint64_t o : offsets)
        appendBigEndian(out, o, layout.offsetWidth);
    out.insert(out.end(), 6, 0);
    out.push_back(std::uint8_t(layout.offsetWidth));
    out.push_back(std::uint8_t(layout.referenceWidth));
    appendBigEndian(out, p.objects.size(), 8);
    appendBigEndian(out, p.root, 8);
    appendBigEndian(out, tableOffset, 8);
    return out;
}

// The objects with the one at `from` moved to `to` in the offset table (those between
// shifting by one); references and the root follow it.
inline PlistObjects moved(PlistObjects p, std::size_t from, std::size_t to)
{
    std::vector<std::size_t> byNewIndex(p.objects.size());
    for (std::size_t i = 0; i < byNewIndex.size(); ++i)
        byNewIndex[i] = i;
    byNewIndex.erase(byNewIndex.begin() + std::ptrdiff_t(from));
    byNewIndex.insert(byNewIndex.begin() + std::ptrdiff_t(to), from);
    std::vector<std::uint64_t> order(p.objects.size()); // the new index of each object
    for (std::size_t k = 0; k < byNewIndex.size(); ++k)
        order[byNewIndex[k]] = k;
    std::vector<PlistObject> objects(p.objects.size());
    for (std::size_t i = 0; i < order.size(); ++i)
    {
        for (std::uint64_t& r : p.objects[i].references)
            r = order[r];
        objects[order[i]] = std::move(p.objects[i]);
    }
    p.objects = std::move(objects);
    p.root = order[p.root];
    return p;
}

// The index of the string object whose units are these bytes (as stored).
inline std::size_t stringObject(const PlistObjects& p, const NSData& units)
{
    for (std::size_t i = 0; i < p.objects.size(); ++i)
        if ((p.objects[i].kind == 0x5 || p.objects[i].kind == 0x6) && p.objects[i].body == units)
            return i;
    ADD_FAILURE() << "no string object holds the units";
    return 0;
}

// The binary property list written by libplist with its offset table's entries
// `offsetWidth` bytes wide and its object references `referenceWidth` bytes wide, zeros
// in front: how a hand-made archive may have them (libplist reads any width up to 255,
// taking the last eight bytes of a wider one).
inline NSData withWidths(const NSData& in, std::size_t offsetWidth, std::size_t referenceWidth)
{
    return putTogether(takenApart(in), {offsetWidth, referenceWidth});
}

// Whether two values are alike, their members too.
inline bool alike(const NSValue& a, const NSValue& b)
{
    if (a.isNil() || b.isNil())
        return a.isNil() && b.isNil();
    if (a.string() != nullptr || b.string() != nullptr)
        return a.string() != nullptr && b.string() != nullptr && *a.string() == *b.string();
    if (a.data() != nullptr || b.data() != nullptr)
        return a.data() != nullptr && b.data() != nullptr && *a.data() == *b.data();
    if (a.number() != nullptr || b.number() != nullptr)
        return a.number() != nullptr && b.number() != nullptr && *a.number() == *b.number();
    if (a.array() != nullptr && b.array() != nullptr)
        return std::equal(a.array()->begin(), a.array()->end(), b.array()->begin(), b.array()->end(), alike);
    if (a.dictionary() != nullptr && b.dictionary() != nullptr)
        return std::equal(a.dictionary()->begin(), a.dictionary()->end(), b.dictionary()->begin(),
                          b.dictionary()->end(),
                          [](const auto& x, const auto& y) { return x.first == y.first && alike(x.second, y.second); });
    return false;
}

// How a value holding a password is stored in a hand-made archive.
enum class Holding
{
    String,        // a plain string
    WrappedString, // an NSMutableString instance ("NS.string")
    Data,          // the password's bytes
    WrappedData,   // an NSMutableData instance ("NS.data")
    Dictionary,    // the value of its "password" key
    Array,         // its only member
    Nested,        // in an array in a dictionary in an array, beside a string
    Nil,           // nothing: "$null"
};

// The value as the unarchiver decodes it.
inline NSValue holdingValue(Holding h, const std::string& password)
{
    switch (h)
    {
    case Holding::String:
    case Holding::WrappedString: return NSValue(password);
    case Holding::Data:
    case Holding::WrappedData: return NSValue(NSData(password.begin(), password.end()));
    case Holding::Dictionary: return NSValue(NSDictionary{{"password", NSValue(password)}});
    case Holding::Array: return NSValue(NSArray{NSValue(password)});
    case Holding::Nested:
        return NSValue(
            NSArray{NSValue("x"), NSValue(NSDictionary{{"inner", NSValue(NSArray{NSValue("y"), NSValue(password)})}})});
    case Holding::Nil: return NSValue();
    }
    return NSValue();
}

// Adds the value holding the password to the archive; its index.
inline std::uint64_t addHolding(RawArchive& a, Holding h, const std::string& password)
{
    const auto dictionaryClass = [&a] { return a.classDescription("NSDictionary", {"NSDictionary", "NSObject"}); };
    const auto arrayClass = [&a] { return a.classDescription("NSArray", {"NSArray", "NSObject"}); };
    switch (h)
    {
    case Holding::String: return a.add(plist_new_string(password.c_str()));
    case Holding::WrappedString:
    {
        const auto c = a.classDescription("NSMutableString", {"NSMutableString", "NSString", "NSObject"});
        plist_t wrapped = plist_new_dict();
        plist_dict_set_item(wrapped, "NS.string", plist_new_string(password.c_str()));
        plist_dict_set_item(wrapped, "$class", plist_new_uid(c));
        return a.add(wrapped);
    }
    case Holding::Data: return a.add(plist_new_data(password.data(), password.size()));
    case Holding::WrappedData:
    {
        const auto c = a.classDescription("NSMutableData", {"NSMutableData", "NSData", "NSObject"});
        plist_t wrapped = plist_new_dict();
        plist_dict_set_item(wrapped, "NS.data", plist_new_data(password.data(), password.size()));
        plist_dict_set_item(wrapped, "$class", plist_new_uid(c));
        return a.add(wrapped);
    }
    case Holding::Dictionary:
    {
        const auto key = a.add(plist_new_string("password"));
        const auto value = a.add(plist_new_string(password.c_str()));
        return a.add(RawArchive::dictionary({key}, {value}, dictionaryClass()));
    }
    case Holding::Array: return a.add(RawArchive::array({a.add(plist_new_string(password.c_str()))}, arrayClass()));
    case Holding::Nested:
    {
        const auto innermost =
            RawArchive::array({a.add(plist_new_string("y")), a.add(plist_new_string(password.c_str()))}, arrayClass());
        const auto inner = a.add(innermost);
        const auto middle =
            a.add(RawArchive::dictionary({a.add(plist_new_string("inner"))}, {inner}, dictionaryClass()));
        return a.add(RawArchive::array({a.add(plist_new_string("x")), middle}, arrayClass()));
    }
    case Holding::Nil: return 0;
    }
    return 0;
}

// Credentials whose dictionary gives the key "password" once for each value, in order,
// after "username" ("alice").
inline NSData credentialsGivingThePassword(const std::vector<std::pair<Holding, std::string>>& values)
{
    RawArchive a;
    const auto c = a.classDescription("NSDictionary", {"NSDictionary", "NSObject"});
    std::vector<std::uint64_t> keys{a.add(plist_new_string("username"))};
    std::vector<std::uint64_t> members{a.add(plist_new_string("alice"))};
    const auto passwordKey = a.add(plist_new_string("password"));
    for (const auto& [holding, password] : values)
    {
        keys.push_back(passwordKey);
        members.push_back(addHolding(a, holding, password));
    }
    return a.bytes(a.add(RawArchive::dictionary(keys, members, c)));
}

// Credentials whose dictionary gives the password twice, `first` then `second`.
inline NSData credentialsWithThePasswordTwice(const std::string& first, const NSValue& second)
{
    const std::string* secondText = second.string();
    return credentialsGivingThePassword({{Holding::String, first},
                                         {secondText == nullptr ? Holding::Nil : Holding::String,
                                          secondText == nullptr ? std::string() : *secondText}});
}

// Credentials whose username, which libplist reads after the password, is a string whose
// count runs from the end of the objects into the trailer: libplist refuses the archive
// when it reaches the username, having read the password.
inline NSData credentialsWithAUsernameRunningIntoTheTrailer(const std::string& password)
{
    PlistObjects parts =
        takenApart(archived(NSValue(NSDictionary{{"username", NSValue("alice")}, {"password", NSValue(password)}})));
    const std::size_t last = parts.objects.size() - 1;
    parts = moved(parts, stringObject(parts, storedUnits("alice")), last);
    // Counts of 8 bytes, so that the username's new count fits in place of the old one;
    // offsets of 2 bytes, the table's length. Its units go on past the table to the
    // trailer's eighth byte.
    const PlistLayout layout{2, 1, 8, false};
    parts.objects[last].count += 2 * parts.objects.size() + 8;
    return putTogether(parts, layout);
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
