// Keyed archives on libplist. libplist parses the binary property list (bounded by the
// byte limit checked first); the object graph on top of it is walked here with every
// limit of the header.
#include "platform/Foundation/ns_keyed_archiver.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <plist/plist.h>

#include "platform/Foundation/ns_json_serialization.hpp"

namespace platform {

namespace {

constexpr std::uint64_t keyedArchiveVersion = 100000;
constexpr const char* archiverName = "NSKeyedArchiver";
constexpr const char* binaryMagic = "bplist00";

// Zeroes every string and data node of a tree before libplist frees it: an archive may
// carry a password (the provider's credentials), and libplist frees its nodes as they
// are. Walked with a stack of its own, so that a deep tree costs no recursion.
void wipeTree(plist_t root)
{
    std::vector<plist_t> pending{root};
    while (!pending.empty())
    {
        const plist_t node = pending.back();
        pending.pop_back();
        uint64_t length = 0;
        switch (plist_get_node_type(node))
        {
        case PLIST_STRING:
            if (const char* p = plist_get_string_ptr(node, &length))
                explicit_bzero(const_cast<char*>(p), length);
            break;
        case PLIST_DATA:
            if (const char* p = plist_get_data_ptr(node, &length))
                explicit_bzero(const_cast<char*>(p), length);
            break;
        case PLIST_ARRAY:
            for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i)
                pending.push_back(plist_array_get_item(node, i));
            break;
        case PLIST_DICT:
        {
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (plist_t value = nullptr; it != nullptr;)
            {
                plist_dict_next_item(node, it, nullptr, &value);
                if (value == nullptr)
                    break;
                pending.push_back(value);
            }
            std::free(it);
            break;
        }
        default: break;
        }
    }
}

struct PlistFree
{
    void operator()(plist_t p) const
    {
        wipeTree(p);
        plist_free(p);
    }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct Refusal : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

void setError(NSErrorPtr* error, std::int64_t code, const std::string& detail)
{
    if (error != nullptr)
        *error =
            NSError::make(NSCocoaErrorDomain, code,
                          {{NSLocalizedDescriptionKey,
                            NSValue("The data couldn’t be read because it isn’t in the correct format: " + detail)}});
}

// The class a keyed archive names, as the allowlist sees it.
std::string canonicalClass(const std::string& name)
{
    if (name == "NSMutableDictionary")
        return NSDictionaryClassName;
    if (name == "NSMutableArray")
        return NSArrayClassName;
    if (name == "NSMutableString")
        return NSStringClassName;
    if (name == "NSMutableData")
        return NSDataClassName;
    return name;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isWellFormedUTF8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size())
    {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF; // range of the first continuation byte
        if (c < 0x80)
            n = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            n = 1;
        else if (c >= 0xE0 && c <= 0xEF)
        {
            n = 2;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        }
        else if (c >= 0xF0 && c <= 0xF4)
        {
            n = 3;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        }
        else
            return false;
        if (s.size() - i - 1 < n)
            return false;
        for (std::size_t k = 1; k <= n; ++k)
        {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF))
                return false;
        }
        i += n + 1;
    }
    return true;
}

// A text of the archive, as the tree holds it. A binary property list may hold UTF-16
// with lone surrogates, which libplist turns into bytes that are no text and that no
// archive can hold again: such an archive is refused rather than handing its owner a
// string that is not one. Looked at in place, so that a refusal leaves no copy behind.
std::string_view textOf(plist_t node)
{
    uint64_t length = 0;
    const char* p = plist_get_string_ptr(node, &length);
    const std::string_view s = p == nullptr ? std::string_view() : std::string_view(p, length);
    if (!isWellFormedUTF8(s))
        throw Refusal("a string of the archive is not valid text");
    return s;
}

// The big-endian unsigned integer of n bytes; of a wider one its last eight bytes, as
// libplist reads it.
std::uint64_t bigEndian(const std::uint8_t* p, std::size_t n)
{
    if (n > 8)
    {
        p += n - 8;
        n = 8;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// What the trailer of a binary property list says, when libplist would go on to read the
// objects. Other trailers libplist refuses itself: the archive is then a damaged property
// list, whatever its objects hold, and is refused as one.
struct Trailer
{
    std::size_t offsetSize;
    std::size_t referenceSize;
    std::uint64_t objectCount;
    std::uint64_t rootObject;
    std::uint64_t tableOffset;
};

std::optional<Trailer> trailerOf(const NSData& data)
{
    constexpr std::size_t trailerSize = 32;
    const std::size_t headerSize = std::strlen(binaryMagic);
    if (data.size() < headerSize + trailerSize)
        return std::nullopt;
    const std::uint8_t* trailer = data.data() + data.size() - trailerSize;
    const Trailer t{trailer[6], trailer[7], bigEndian(trailer + 8, 8), bigEndian(trailer + 16, 8),
                    bigEndian(trailer + 24, 8)};
    const std::size_t tableEnd = data.size() - trailerSize;
    if (t.offsetSize == 0 || t.referenceSize == 0 || t.objectCount == 0 || t.rootObject >= t.objectCount
        || t.tableOffset < headerSize || t.tableOffset > tableEnd
        || t.objectCount > (tableEnd - t.tableOffset) / t.offsetSize)
        return std::nullopt;
    return t;
}

// libplist reads an offset or an object reference of any width the trailer names, taking
// the last eight bytes of a wider one. Writers use 1 to 8 bytes (libplist's own writes 3
// for an archive of 64 KiB or more), as no offset or index needs more: a wider one was
// made by hand, and is refused rather than trusted to be read by the scan below exactly
// as libplist reads it. References are held to the same rule, although the scan reads
// none of them (it reads every object the offset table lists, whichever reference leads
// to it).
constexpr std::size_t widestOffsetOrReference = 8;

void refuseWideOffsetsOrReferences(const Trailer& t)
{
    if (t.offsetSize > widestOffsetOrReference)
        throw Refusal("the offset table's entries are " + std::to_string(t.offsetSize) + " bytes wide, more than "
                      + std::to_string(widestOffsetOrReference));
    if (t.referenceSize > widestOffsetOrReference)
        throw Refusal("the object references are " + std::to_string(t.referenceSize) + " bytes wide, more than "
                      + std::to_string(widestOffsetOrReference));
}

constexpr const char* damagedArchive = "the binary property list is damaged";

// Whether a string of the binary property list holds U+0000. libplist ends a string
// stored as ASCII at its first NUL, keeping what follows in the node beyond the length it
// reports (where no one sees or wipes it), and keeps the NUL of one stored as UTF-16:
// decoded, such a password would arrive cut short, or with a NUL its exchange cannot
// carry. Only the offset table and the strings' own bytes are read, each as libplist
// reads it; whatever else is wrong is left for libplist to find, but for a string that
// runs into the offset table. libplist refuses to read one, and frees unwiped what it
// read before (a password among it): the archive is refused as damaged here instead.
bool holdsNulInAString(const NSData& data, const Trailer& t)
{
    struct Span
    {
        std::size_t begin, end;
        bool utf16;
    };
    std::vector<Span> strings;
    const std::size_t objectsEnd = std::size_t(t.tableOffset);
    for (std::uint64_t i = 0; i < t.objectCount; ++i)
    {
        const std::uint64_t at = bigEndian(data.data() + t.tableOffset + i * t.offsetSize, t.offsetSize);
        if (at >= data.size())
            continue;
        const unsigned kind = data[at] >> 4;
        if (kind != 0x5 && kind != 0x6)
            continue;
        if (at >= objectsEnd)
            throw Refusal(damagedArchive);
        const std::size_t unit = kind == 0x6 ? 2 : 1;
        std::uint64_t count = data[at] & 0x0F;
        std::size_t begin = at + 1;
        if (count == 0x0F)
        {
            // The length follows as an integer object.
            if (begin >= objectsEnd || (data[begin] >> 4) != 0x1)
                continue;
            const std::size_t width = std::size_t{1} << (data[begin] & 0x0F);
            if (objectsEnd - begin - 1 < width)
                continue;
            count = bigEndian(data.data() + begin + 1, width);
            begin += 1 + width;
        }
        if (count > (objectsEnd - begin) / unit)
            throw Refusal(damagedArchive);
        strings.push_back({begin, begin + std::size_t(count) * unit, unit == 2});
    }

    // Strings may overlap (the offset table is the archive's to choose): each byte is read
    // once per way of reading it (ASCII; UTF-16 from an even or an odd offset), as what an
    // earlier string covered held no NUL.
    std::sort(strings.begin(), strings.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::size_t readUpTo[3] = {0, 0, 0};
    for (const Span& s : strings)
    {
        std::size_t& done = readUpTo[s.utf16 ? 1 + s.begin % 2 : 0];
        const std::size_t unit = s.utf16 ? 2 : 1;
        for (std::size_t i = std::max(s.begin, done); i + unit <= s.end; i += unit)
            if (data[i] == 0 && (unit == 1 || data[i + 1] == 0))
                return true;
        done = std::max(done, s.end);
    }
    return false;
}

class Decoder
{
  public:
    Decoder(const NSClassSet& classes, const NSKeyedUnarchiver::Limits& limits, plist_t objects)
        : classes_(classes), limits_(limits), objects_(objects), count_(plist_array_get_size(objects)),
          inProgress_(count_, false)
    {}

    NSValue decodeReference(plist_t uidNode, std::size_t depth)
    {
        if (plist_get_node_type(uidNode) != PLIST_UID)
            throw Refusal("a container member is not a reference");
        uint64_t index = 0;
        plist_get_uid_val(uidNode, &index);
        if (index >= count_)
            throw Refusal("a reference points past the end of the objects (" + std::to_string(index) + ")");
        // "$null" counts at each use as well: a container then holds no more members than
        // the objects allowed, which is what an array reserves room for.
        if (++decoded_ > limits_.maximumObjects)
            throw Refusal("more than " + std::to_string(limits_.maximumObjects) + " objects");
        if (index == 0)
            return NSValue();
        if (inProgress_[index])
            throw Refusal("an object contains itself (reference cycle at object " + std::to_string(index) + ")");
        inProgress_[index] = true;
        NSValue v = decodeObject(plist_array_get_item(objects_, uint32_t(index)), depth);
        inProgress_[index] = false;
        return v;
    }

  private:
    void allow(const std::string& className)
    {
        if (classes_.count(canonicalClass(className)) == 0)
            throw Refusal("an object of class '" + className + "' is not allowed");
    }

    void payload(std::size_t bytes)
    {
        payload_ += bytes;
        if (payload_ > limits_.maximumPayloadBytes)
            throw Refusal("the decoded strings and data exceed " + std::to_string(limits_.maximumPayloadBytes)
                          + " bytes");
    }

    std::string decodeKeyString(plist_t uidNode, std::size_t depth)
    {
        NSValue key = decodeReference(uidNode, depth);
        if (key.string() == nullptr)
        {
            wipeContents(key);
            throw Refusal("a dictionary key is not a string");
        }
        return std::move(*std::get_if<std::string>(&key.value));
    }

    std::string className(plist_t object)
    {
        plist_t classRef = plist_dict_get_item(object, "$class");
        if (classRef == nullptr || plist_get_node_type(classRef) != PLIST_UID)
            throw Refusal("an object has no class reference");
        uint64_t index = 0;
        plist_get_uid_val(classRef, &index);
        if (index == 0 || index >= count_)
            throw Refusal("a class reference points outside the objects");
        plist_t description = plist_array_get_item(objects_, uint32_t(index));
        plist_t name = description == nullptr ? nullptr : plist_dict_get_item(description, "$classname");
        if (plist_get_node_type(description) != PLIST_DICT || name == nullptr
            || plist_get_node_type(name) != PLIST_STRING)
            throw Refusal("a class description has no class name");
        return std::string(textOf(name));
    }

    plist_t member(plist_t object, const char* key, plist_type type)
    {
        plist_t node = plist_dict_get_item(object, key);
        if (node == nullptr || plist_get_node_type(node) != type)
            throw Refusal(std::string("an object lacks its \"") + key + "\" entry");
        return node;
    }

    NSValue decodeObject(plist_t node, std::size_t depth)
    {
        switch (plist_get_node_type(node))
        {
        case PLIST_STRING:
        {
            const std::string_view s = textOf(node);
            if (s == "$null")
                return NSValue();
            allow(NSStringClassName);
            payload(s.size());
            return NSValue(std::string(s));
        }
        case PLIST_BOOLEAN:
        {
            allow(NSNumberClassName);
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return NSValue(b != 0);
        }
        case PLIST_UINT:
        {
            allow(NSNumberClassName);
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // libplist keeps negative integers as their 64-bit two's complement.
            return NSValue(std::int64_t(u));
        }
        case PLIST_REAL:
        {
            allow(NSNumberClassName);
            double d = 0;
            plist_get_real_val(node, &d);
            return NSValue(d);
        }
        case PLIST_DATA:
        {
            allow(NSDataClassName);
            uint64_t length = 0;
            const char* p = plist_get_data_ptr(node, &length);
            payload(length);
            return NSValue(NSData(p, p + length));
        }
        case PLIST_DICT: return decodeInstance(node, depth);
        default: throw Refusal("an object of an unknown kind is not allowed");
        }
    }

    NSValue decodeInstance(plist_t node, std::size_t depth)
    {
        const std::string name = className(node);
        allow(name);
        const std::string kind = canonicalClass(name);
        if (kind == NSStringClassName)
        {
            const std::string_view s = textOf(member(node, "NS.string", PLIST_STRING));
            payload(s.size());
            return NSValue(std::string(s));
        }
        if (kind == NSDataClassName)
        {
            uint64_t length = 0;
            const char* p = plist_get_data_ptr(member(node, "NS.data", PLIST_DATA), &length);
            payload(length);
            return NSValue(NSData(p, p + length));
        }
        if (kind != NSDictionaryClassName && kind != NSArrayClassName)
            throw Refusal("an object of class '" + name + "' cannot be decoded");
        if (depth + 1 > limits_.maximumDepth)
            throw Refusal("containers are nested deeper than " + std::to_string(limits_.maximumDepth) + " levels");
        plist_t values = member(node, "NS.objects", PLIST_ARRAY);
        const uint32_t n = plist_array_get_size(values);
        if (kind == NSArrayClassName)
        {
            NSArray a;
            // A refusal drops what was decoded before it, a password among it; an array
            // handed on is empty by then, and so is a dictionary below.
            const WipeContentsOnExit wipeA(a);
            // Growing would free the old members' storage, and a short string's text is
            // kept in it. No array holds more members than the objects allowed, nil ones
            // counted.
            a.reserve(std::min<std::size_t>(n, limits_.maximumObjects));
            for (uint32_t i = 0; i < n; ++i)
                a.push_back(decodeReference(plist_array_get_item(values, i), depth + 1));
            return NSValue(std::move(a));
        }
        plist_t keys = member(node, "NS.keys", PLIST_ARRAY);
        if (plist_array_get_size(keys) != n)
            throw Refusal("a dictionary has different numbers of keys and values");
        NSDictionary d;
        const WipeContentsOnExit wipeD(d);
        for (uint32_t i = 0; i < n; ++i)
        {
            std::string key = decodeKeyString(plist_array_get_item(keys, i), depth + 1);
            NSValue value = decodeReference(plist_array_get_item(values, i), depth + 1);
            // A key given twice keeps its last value; the one replaced (a password, maybe)
            // is wiped before it goes.
            const auto [at, added] = d.try_emplace(std::move(key));
            if (!added)
                wipeContents(at->second);
            at->second = std::move(value);
        }
        return NSValue(std::move(d));
    }

    const NSClassSet& classes_;
    const NSKeyedUnarchiver::Limits& limits_;
    plist_t objects_;
    std::size_t count_;
    std::vector<bool> inProgress_;
    std::size_t decoded_ = 0;
    std::size_t payload_ = 0;
};

} // namespace

std::optional<NSValue> NSKeyedUnarchiver::unarchivedObjectOfClasses(const NSClassSet& classes, const NSData& data,
                                                                    NSErrorPtr* error, const Limits& limits)
{
    if (data.size() > limits.maximumBytes)
    {
        setError(error, NSCoderReadCorruptError,
                 "the archive is larger than " + std::to_string(limits.maximumBytes) + " bytes");
        return std::nullopt;
    }
    const std::size_t magicLength = std::strlen(binaryMagic);
    if (data.size() < magicLength || std::memcmp(data.data(), binaryMagic, magicLength) != 0)
    {
        setError(error, NSCoderReadCorruptError, "the archive is not a binary property list");
        return std::nullopt;
    }
    try
    {
        if (const std::optional<Trailer> trailer = trailerOf(data))
        {
            refuseWideOffsetsOrReferences(*trailer);
            if (holdsNulInAString(data, *trailer))
                throw Refusal("a string of the archive holds a NUL character (U+0000)");
        }
        plist_t raw = nullptr;
        plist_from_bin(reinterpret_cast<const char*>(data.data()), uint32_t(data.size()), &raw);
        const PlistPtr root(raw);
        if (!root)
            throw Refusal(damagedArchive);
        if (plist_get_node_type(root.get()) != PLIST_DICT)
            throw Refusal("the property list is not a keyed archive");
        plist_t archiver = plist_dict_get_item(root.get(), "$archiver");
        plist_t version = plist_dict_get_item(root.get(), "$version");
        plist_t top = plist_dict_get_item(root.get(), "$top");
        plist_t objects = plist_dict_get_item(root.get(), "$objects");
        if (archiver == nullptr || plist_get_node_type(archiver) != PLIST_STRING || textOf(archiver) != archiverName)
            throw Refusal("the property list is not a keyed archive (no \"$archiver\")");
        uint64_t v = 0;
        if (version == nullptr || plist_get_node_type(version) != PLIST_UINT
            || (plist_get_uint_val(version, &v), v != keyedArchiveVersion))
            throw Refusal("the keyed archive has an unknown \"$version\"");
        if (top == nullptr || plist_get_node_type(top) != PLIST_DICT || objects == nullptr
            || plist_get_node_type(objects) != PLIST_ARRAY)
            throw Refusal("the keyed archive lacks \"$top\" or \"$objects\"");
        if (plist_array_get_size(objects) > limits.maximumObjects)
            throw Refusal("the archive holds more than " + std::to_string(limits.maximumObjects) + " objects");
        plist_t rootRef = plist_dict_get_item(top, "root");
        if (rootRef == nullptr)
            throw Refusal("the keyed archive has no root object");
        Decoder decoder(classes, limits, objects);
        NSValue value = decoder.decodeReference(rootRef, 0);
        if (value.isNil())
            throw Refusal("the root object is nil");
        return value;
    }
    catch (const Refusal& r)
    {
        setError(error, NSCoderReadCorruptError, r.what());
        return std::nullopt;
    }
}

namespace {

class Encoder
{
  public:
    Encoder() : objects_(plist_new_array()) { plist_array_append_item(objects_.get(), plist_new_string("$null")); }

    // The reference of the value's object, appending it (and its members) to "$objects".
    plist_t encode(const NSValue& value)
    {
        if (value.isNil())
            return plist_new_uid(0);
        if (const NSNumber* n = value.number())
        {
            if (n->isBool())
                return append(plist_new_bool(n->boolValue() ? 1 : 0));
            if (n->isInteger())
                return append(plist_new_uint(uint64_t(n->integerValue())));
            return append(plist_new_real(n->doubleValue()));
        }
        if (const std::string* s = value.string())
        {
            // libplist takes C strings: one holding U+0000 would be written cut short.
            if (s->find('\0') != std::string::npos)
                throw std::invalid_argument("a string holding a NUL character (U+0000) cannot be archived");
            // "$null" as a plain string would read back as nil: keep it as an instance.
            if (*s == "$null")
            {
                plist_t object = plist_new_dict();
                plist_dict_set_item(object, "NS.string", plist_new_string(s->c_str()));
                plist_dict_set_item(object, "$class",
                                    classReference("NSMutableString", {"NSMutableString", "NSString", "NSObject"}));
                return append(object);
            }
            return append(plist_new_string(s->c_str()));
        }
        if (const NSData* d = value.data())
            return append(plist_new_data(reinterpret_cast<const char*>(d->data()), d->size()));
        if (const NSArray* a = value.array())
        {
            // Held until placed, to be wiped and freed if a member cannot be archived.
            PlistPtr reference(reserve());
            PlistPtr members(plist_new_array());
            for (const NSValue& item : *a)
                plist_array_append_item(members.get(), encode(item));
            plist_t object = plist_new_dict();
            plist_dict_set_item(object, "NS.objects", members.release());
            plist_dict_set_item(object, "$class", classReference(NSArrayClassName, {NSArrayClassName, "NSObject"}));
            fill(reference.get(), object);
            return reference.release();
        }
        if (const NSDictionary* d = value.dictionary())
        {
            PlistPtr reference(reserve());
            PlistPtr keys(plist_new_array());
            PlistPtr members(plist_new_array());
            for (const auto& [key, item] : *d)
            {
                plist_array_append_item(keys.get(), encode(NSValue(key)));
                plist_array_append_item(members.get(), encode(item));
            }
            plist_t object = plist_new_dict();
            plist_dict_set_item(object, "NS.keys", keys.release());
            plist_dict_set_item(object, "NS.objects", members.release());
            plist_dict_set_item(object, "$class",
                                classReference(NSDictionaryClassName, {NSDictionaryClassName, "NSObject"}));
            fill(reference.get(), object);
            return reference.release();
        }
        throw std::invalid_argument("an error object cannot be archived");
    }

    PlistPtr finish(plist_t rootReference)
    {
        PlistPtr archive(plist_new_dict());
        plist_dict_set_item(archive.get(), "$version", plist_new_uint(keyedArchiveVersion));
        plist_dict_set_item(archive.get(), "$archiver", plist_new_string(archiverName));
        plist_t top = plist_new_dict();
        plist_dict_set_item(top, "root", rootReference);
        plist_dict_set_item(archive.get(), "$top", top);
        plist_dict_set_item(archive.get(), "$objects", objects_.release());
        return archive;
    }

  private:
    plist_t append(plist_t object)
    {
        plist_array_append_item(objects_.get(), object);
        return plist_new_uid(plist_array_get_size(objects_.get()) - 1);
    }

    // Containers take their index before their members, as the platform's archiver does.
    plist_t reserve() { return append(plist_new_bool(0)); }

    void fill(plist_t reference, plist_t object)
    {
        uint64_t index = 0;
        plist_get_uid_val(reference, &index);
        plist_array_set_item(objects_.get(), object, uint32_t(index));
    }

    plist_t classReference(const std::string& name, std::initializer_list<const char*> chain)
    {
        const auto known = classes_.find(name);
        if (known != classes_.end())
            return plist_new_uid(known->second);
        plist_t description = plist_new_dict();
        plist_dict_set_item(description, "$classname", plist_new_string(name.c_str()));
        plist_t classes = plist_new_array();
        for (const char* c : chain)
            plist_array_append_item(classes, plist_new_string(c));
        plist_dict_set_item(description, "$classes", classes);
        plist_t reference = append(description);
        uint64_t index = 0;
        plist_get_uid_val(reference, &index);
        classes_.emplace(name, index);
        return reference;
    }

    PlistPtr objects_;
    std::map<std::string, uint64_t> classes_;
};

} // namespace

std::optional<NSData> NSKeyedArchiver::archivedDataWithRootObject(const NSValue& object, bool requiringSecureCoding,
                                                                  NSErrorPtr* error)
{
    // Every class the stand-in writes supports secure coding.
    (void)requiringSecureCoding;
    try
    {
        Encoder encoder;
        const plist_t root = encoder.encode(object);
        const PlistPtr archive = encoder.finish(root);
        char* bytes = nullptr;
        uint32_t length = 0;
        plist_to_bin(archive.get(), &bytes, &length);
        if (bytes == nullptr)
        {
            setError(error, NSCoderInvalidValueError, "the archive could not be written");
            return std::nullopt;
        }
        NSData data(bytes, bytes + length);
        explicit_bzero(bytes, length);
        plist_to_bin_free(bytes);
        return data;
    }
    catch (const std::invalid_argument& e)
    {
        if (error != nullptr)
            *error = NSError::make(NSCocoaErrorDomain, NSCoderInvalidValueError,
                                   {{NSLocalizedDescriptionKey, NSValue(std::string(e.what()))}});
        return std::nullopt;
    }
}

} // namespace platform
