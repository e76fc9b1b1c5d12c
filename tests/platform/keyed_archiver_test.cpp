// Keyed archives: what the archiver writes reads back, and what an untrusted archive may
// hold is bounded. Hostile archives are built object by object with libplist, the way a
// crafted provider configuration would be.
#include <gtest/gtest.h>

#include <plist/plist.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/Foundation/ns_keyed_archiver.hpp"
#include "tests/platform/keyed_archives.hpp"
#include "tests/support/case_names.hpp"

namespace platform {
namespace {

const NSClassSet credentialsClasses{NSDictionaryClassName, NSStringClassName};

NSDictionary credentials(const std::string& user, const std::string& password)
{
    return {{"username", NSValue(user)}, {"password", NSValue(password)}};
}

NSData archive(const NSValue& value)
{
    return test::archived(value);
}

using test::RawArchive;

std::optional<NSValue> read(const NSData& data, NSErrorPtr* error, const NSKeyedUnarchiver::Limits& limits = {})
{
    return NSKeyedUnarchiver::unarchivedObjectOfClasses(credentialsClasses, data, error, limits);
}

void expectRefused(const NSData& data, const std::string& reasonPart, const NSKeyedUnarchiver::Limits& limits = {})
{
    NSErrorPtr error;
    EXPECT_FALSE(read(data, &error, limits).has_value());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(error->code(), NSCoderReadCorruptError);
    EXPECT_NE(error->localizedDescription().find(reasonPart), std::string::npos) << error->localizedDescription();
}

TEST(KeyedArchive, CredentialsDictionaryRoundTrips)
{
    const NSData data = archive(NSValue(credentials("alice", "s3cret%n")));
    ASSERT_GE(data.size(), 8u);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 8), "bplist00");
    NSErrorPtr error;
    const auto value = read(data, &error);
    ASSERT_TRUE(value.has_value()) << error->localizedDescription();
    ASSERT_NE(value->dictionary(), nullptr);
    EXPECT_EQ(*value->dictionary()->at("username").string(), "alice");
    EXPECT_EQ(*value->dictionary()->at("password").string(), "s3cret%n");
}

TEST(KeyedArchive, EveryValueKindRoundTripsWhenItsClassIsAllowed)
{
    const NSDictionary all{{"s", NSValue("text")},
                           {"null-looking", NSValue("$null")},
                           {"i", NSValue(std::int64_t{-5})},
                           {"d", NSValue(2.5)},
                           {"b", NSValue(true)},
                           {"data", NSValue(NSData{0, 1, 2})},
                           {"list", NSValue(NSArray{NSValue("a"), NSValue(std::int64_t{1})})},
                           {"nested", NSValue(NSDictionary{{"k", NSValue("v")}})}};
    NSErrorPtr error;
    const auto value = NSKeyedUnarchiver::unarchivedObjectOfClasses(
        {NSDictionaryClassName, NSArrayClassName, NSStringClassName, NSNumberClassName, NSDataClassName},
        archive(NSValue(all)), &error);
    ASSERT_TRUE(value.has_value()) << error->localizedDescription();
    const NSDictionary& d = *value->dictionary();
    EXPECT_EQ(*d.at("s").string(), "text");
    EXPECT_EQ(*d.at("null-looking").string(), "$null");
    EXPECT_EQ(d.at("i").number()->integerValue(), -5);
    EXPECT_EQ(d.at("d").number()->doubleValue(), 2.5);
    EXPECT_TRUE(d.at("b").number()->isBool());
    EXPECT_EQ(*d.at("data").data(), (NSData{0, 1, 2}));
    EXPECT_EQ(d.at("list").array()->size(), 2u);
    EXPECT_EQ(*d.at("nested").dictionary()->at("k").string(), "v");
}

// UTF-16 holds zero bytes next to each other without holding U+0000 ("\u0100a" is 01 00
// 00 61): only a whole zero unit is a NUL.
TEST(KeyedArchive, TextOutsideASCIIRoundTrips)
{
    const std::string password = "\xC4\x80" "a\xC4\x80\xC3\xA9";
    NSErrorPtr error;
    const auto value = read(archive(NSValue(credentials("alice", password))), &error);
    ASSERT_TRUE(value.has_value()) << error->localizedDescription();
    EXPECT_EQ(*value->dictionary()->at("password").string(), password);
}

TEST(KeyedArchive, MutableFormsAndWrappedStringsCountAsTheirClass)
{
    RawArchive a;
    const auto dictClass =
        a.classDescription("NSMutableDictionary", {"NSMutableDictionary", "NSDictionary", "NSObject"});
    const auto stringClass = a.classDescription("NSMutableString", {"NSMutableString", "NSString", "NSObject"});
    plist_t wrapped = plist_new_dict();
    plist_dict_set_item(wrapped, "NS.string", plist_new_string("bob"));
    plist_dict_set_item(wrapped, "$class", plist_new_uid(stringClass));
    const auto user = a.add(wrapped);
    const auto key = a.add(plist_new_string("username"));
    const auto root = a.add(RawArchive::dictionary({key}, {user}, dictClass));
    NSErrorPtr error;
    const auto value = read(a.bytes(root), &error);
    ASSERT_TRUE(value.has_value()) << error->localizedDescription();
    EXPECT_EQ(*value->dictionary()->at("username").string(), "bob");
}

// Each row: a hostile archive and a word of the refusal it must get.
using quor::test::PrintTo;

struct HostileCase
{
    const char* name;
    NSData (*make)();
    const char* reason;
};

class KeyedArchiveHostile : public testing::TestWithParam<HostileCase>
{};

TEST_P(KeyedArchiveHostile, IsRefusedWithAClearError)
{
    expectRefused(GetParam().make(), GetParam().reason);
}

NSData rootOfClass(const std::string& className)
{
    RawArchive a;
    const auto c = a.classDescription(className, {className, "NSObject"});
    return a.bytes(a.add(RawArchive::array({}, c)));
}

const test::NulAt allNulPlaces[] = {test::NulAt::First, test::NulAt::SecondCharacter, test::NulAt::Middle,
                                    test::NulAt::End};

std::string nulPlaceName(test::NulAt at)
{
    switch (at)
    {
    case test::NulAt::First: return "NUL first";
    case test::NulAt::SecondCharacter: return "NUL second";
    case test::NulAt::Middle: return "NUL in the middle";
    case test::NulAt::End: return "NUL last";
    }
    return "";
}

// A password of that many characters, none repeating within sixteen.
std::string passwordOfLength(std::size_t n)
{
    const std::string pattern = "Kq7#vZp-M3x!Rb9@";
    std::string s;
    while (s.size() < n)
        s += pattern;
    s.resize(n);
    return s;
}

const HostileCase hostileCases[] = {
    {"ArrayRoot", [] { return archive(NSValue(NSArray{NSValue("x")})); }, "'NSArray' is not allowed"},
    {"NumberInside",
     [] {
         return archive(NSValue(NSDictionary{{"username", NSValue(std::int64_t{7})}}));
     },
     "'NSNumber' is not allowed"},
    {"DataInside",
     [] {
         return archive(NSValue(NSDictionary{{"password", NSValue(NSData{1})}}));
     },
     "'NSData' is not allowed"},
    {"NumberAfterThePassword",
     [] { return test::credentialsWithANumberAfterThePassword("pw"); },
     "'NSNumber' is not allowed"},
    // Never cut short at the NUL, nor handed on with it.
    {"PasswordHoldingANulStoredAsASCII",
     [] { return test::credentialsWithANul("pw", false); },
     "NUL character (U+0000)"},
    {"PasswordHoldingANulStoredAsUTF16",
     [] { return test::credentialsWithANul("pw", true); },
     "NUL character (U+0000)"},
    {"PasswordEndingInANulStoredAsASCII",
     [] { return test::credentialsWithANul("pw", false, test::NulAt::End); },
     "NUL character (U+0000)"},
    {"PasswordEndingInANulStoredAsUTF16",
     [] { return test::credentialsWithANul("pw", true, test::NulAt::End); },
     "NUL character (U+0000)"},
    {"UnknownClass", [] { return rootOfClass("NSURL"); }, "'NSURL' is not allowed"},
    {"ClassChainLies",
     [] {
         RawArchive a;
         const auto c = a.classDescription("EvilPayload", {"EvilPayload", "NSDictionary", "NSObject"});
         return a.bytes(a.add(RawArchive::dictionary({}, {}, c)));
     },
     "'EvilPayload' is not allowed"},
    {"DictionaryContainsItself",
     [] {
         RawArchive a;
         const auto c = a.classDescription("NSDictionary", {"NSDictionary", "NSObject"});
         const auto key = a.add(plist_new_string("self"));
         const auto root = a.reserve();
         a.set(root, RawArchive::dictionary({key}, {root}, c));
         return a.bytes(root);
     },
     "cycle"},
    {"CycleThroughTwoObjects",
     [] {
         RawArchive a;
         const auto c = a.classDescription("NSDictionary", {"NSDictionary", "NSObject"});
         const auto key = a.add(plist_new_string("k"));
         const auto first = a.reserve();
         const auto second = a.reserve();
         a.set(first, RawArchive::dictionary({key}, {second}, c));
         a.set(second, RawArchive::dictionary({key}, {first}, c));
         return a.bytes(first);
     },
     "cycle"},
    {"KeyIsItsOwnDictionary",
     [] {
         RawArchive a;
         const auto c = a.classDescription("NSDictionary", {"NSDictionary", "NSObject"});
         const auto root = a.reserve();
         const auto value = a.add(plist_new_string("v"));
         a.set(root, RawArchive::dictionary({root}, {value}, c));
         return a.bytes(root);
     },
     "cycle"},
    {"TooDeep",
     [] {
         RawArchive a;
         const auto c = a.classDescription("NSDictionary", {"NSDictionary", "NSObject"});
         const auto key = a.add(plist_new_string("k"));
         std::uint64_t inner = a.add(plist_new_string("leaf"));
         for (int i = 0; i < 40; ++i)
             inner = a.add(RawArchive::dictionary({key}, {inner}, c));
         return a.bytes(inner);
     },
     "nested deeper"},
    {"SharedObjectsMultiplyBeyondTheObjectLimit",
     [] {
         // Each level holds the one below twice: 2^30 uses from 30 objects.
         RawArchive a;
         const auto c = a.classDescription("NSDictionary", {"NSDictionary", "NSObject"});
         const auto k1 = a.add(plist_new_string("a"));
         const auto k2 = a.add(plist_new_string("b"));
         std::uint64_t inner = a.add(plist_new_string("leaf"));
         for (int i = 0; i < 15; ++i)
             inner = a.add(RawArchive::dictionary({k1, k2}, {inner, inner}, c));
         return a.bytes(inner);
     },
     "more than"},
    {"TooManyObjects",
     [] {
         RawArchive a;
         for (int i = 0; i < 1100; ++i)
             a.add(plist_new_string(("s" + std::to_string(i)).c_str()));
         return a.bytes(1);
     },
     "more than 1024 objects"},
    {"TooLarge", [] { return archive(NSValue(credentials("alice", std::string(70 * 1024, 'p')))); }, "larger than"},
    {"SharedLargeStringExceedsThePayload",
     [] {
         RawArchive a;
         const auto c = a.classDescription("NSDictionary", {"NSDictionary", "NSObject"});
         const auto big = a.add(plist_new_string(std::string(20 * 1024, 'x').c_str()));
         std::vector<std::uint64_t> keys;
         std::vector<std::uint64_t> values;
         for (int i = 0; i < 8; ++i)
         {
             keys.push_back(a.add(plist_new_string(("k" + std::to_string(i)).c_str())));
             values.push_back(big);
         }
         return a.bytes(a.add(RawArchive::dictionary(keys, values, c)));
     },
     "exceed"},
    {"ReferencePastTheEnd",
     [] {
         RawArchive a;
         const auto c = a.classDescription("NSDictionary", {"NSDictionary", "NSObject"});
         const auto key = a.add(plist_new_string("k"));
         return a.bytes(a.add(RawArchive::dictionary({key}, {999}, c)));
     },
     "past the end"},
    {"KeysAndValuesDiffer",
     [] {
         RawArchive a;
         const auto c = a.classDescription("NSDictionary", {"NSDictionary", "NSObject"});
         const auto key = a.add(plist_new_string("k"));
         return a.bytes(a.add(RawArchive::dictionary({key, key}, {key}, c)));
     },
     "different numbers"},
    {"KeyNotAString",
     [] {
         RawArchive a;
         const auto c = a.classDescription("NSDictionary", {"NSDictionary", "NSObject"});
         const auto inner = a.add(RawArchive::dictionary({}, {}, c));
         const auto value = a.add(plist_new_string("v"));
         return a.bytes(a.add(RawArchive::dictionary({inner}, {value}, c)));
     },
     "key is not a string"},
    {"NoClassReference",
     [] {
         RawArchive a;
         plist_t d = plist_new_dict();
         plist_dict_set_item(d, "NS.keys", plist_new_array());
         plist_dict_set_item(d, "NS.objects", plist_new_array());
         return a.bytes(a.add(d));
     },
     "no class reference"},
    {"StringThatIsNoText",
     [] {
         // A one-byte string stored as ASCII (51 'q') whose byte is changed to 0xE1: libplist
         // hands such bytes on as they are, and they are not UTF-8.
         NSData d = archive(NSValue(credentials("alice", "q")));
         const NSData ascii = {0x51, 'q'};
         const auto at = std::search(d.begin(), d.end(), ascii.begin(), ascii.end());
         EXPECT_NE(at, d.end());
         if (at != d.end())
             at[1] = 0xE1;
         return d;
     },
     "not valid text"},
    {"NilRoot", [] { return RawArchive().bytes(0); }, "nil"},
    {"OtherArchiver", [] { return RawArchive().bytes(1, "NSArchiver"); }, "not a keyed archive"},
    {"OtherVersion", [] { return RawArchive().bytes(1, "NSKeyedArchiver", 7); }, "$version"},
    {"XMLPropertyList",
     [] {
         const std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>";
         return NSData(xml.begin(), xml.end());
     },
     "not a binary property list"},
    {"Empty", [] { return NSData{}; }, "not a binary property list"},
    {"Truncated",
     [] {
         NSData d = archive(NSValue(credentials("a", "b")));
         d.resize(d.size() / 2);
         return d;
     },
     "damaged"},
    {"MagicOnly",
     [] {
         const std::string s = "bplist00";
         return NSData(s.begin(), s.end());
     },
     "damaged"},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeyedArchiveHostile, testing::ValuesIn(hostileCases), quor::test::case_name);

// Each row: the widths of the offset table's entries and of the object references. Up to
// 8 bytes they are read, odd ones too; wider ones, which libplist reads by their last
// eight bytes and no writer uses, are refused, a NUL behind them or not. The archives hold
// a text as their root, small enough for offsets of one byte.
struct WidthCase
{
    const char* name;
    std::size_t offsetWidth;
    std::size_t referenceWidth;
};

class KeyedArchiveWidths : public testing::TestWithParam<WidthCase>
{};

TEST_P(KeyedArchiveWidths, AreReadUpTo8BytesAndAStringHoldingANulIsRefusedBehindAny)
{
    const WidthCase& w = GetParam();
    const auto widened = [&w](const NSData& d) { return test::withWidths(d, w.offsetWidth, w.referenceWidth); };
    const std::size_t widest = std::max(w.offsetWidth, w.referenceWidth);
    const std::string tooWide = widest > 8 ? std::to_string(widest) + " bytes wide, more than 8" : "";

    const NSData plain = widened(archive(NSValue("Zq9-and-more")));
    if (widest > 8)
        expectRefused(plain, tooWide);
    else
    {
        NSErrorPtr error;
        const auto value = read(plain, &error);
        ASSERT_TRUE(value.has_value()) << error->localizedDescription();
        ASSERT_NE(value->string(), nullptr);
        EXPECT_EQ(*value->string(), "Zq9-and-more");
    }
    for (const bool asUTF16 : {false, true})
        for (const test::NulAt at : allNulPlaces)
        {
            SCOPED_TRACE(std::string(asUTF16 ? "UTF-16, " : "ASCII, ") + nulPlaceName(at));
            expectRefused(widened(test::textWithANul("Zq9-and-more", asUTF16, at)),
                          widest > 8 ? tooWide : "NUL character (U+0000)");
        }
    // Offsets past 255, whose second byte from the end counts: the text comes last.
    if (w.offsetWidth < 2)
        return;
    const std::string longText = passwordOfLength(300);
    const NSData long_ = widened(archive(NSValue(longText)));
    if (widest > 8)
        expectRefused(long_, tooWide);
    else
    {
        NSErrorPtr error;
        const auto value = read(long_, &error);
        ASSERT_TRUE(value.has_value()) << error->localizedDescription();
        EXPECT_EQ(*value->string(), longText);
    }
    for (const bool asUTF16 : {false, true})
        for (const test::NulAt at : allNulPlaces)
        {
            SCOPED_TRACE(std::string("long, ") + (asUTF16 ? "UTF-16, " : "ASCII, ") + nulPlaceName(at));
            expectRefused(widened(test::textWithANul(longText, asUTF16, at)),
                          widest > 8 ? tooWide : "NUL character (U+0000)");
        }
}

// Offsets of one byte reach only 255: wider references need wider offsets.
const WidthCase widthCases[] = {
    {"Offsets1", 1, 1},        {"Offsets2", 2, 1},    {"Offsets3", 3, 1},     {"Offsets4", 4, 1},
    {"Offsets5", 5, 1},        {"Offsets6", 6, 1},    {"Offsets7", 7, 1},     {"Offsets8", 8, 1},
    {"Offsets9", 9, 1},        {"Offsets16", 16, 1},  {"Offsets255", 255, 1}, {"References2", 2, 2},
    {"References3", 2, 3},     {"References4", 2, 4}, {"References5", 2, 5},  {"References6", 2, 6},
    {"References7", 2, 7},     {"References8", 2, 8}, {"References9", 2, 9},  {"References16", 2, 16},
    {"References255", 2, 255},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeyedArchiveWidths, testing::ValuesIn(widthCases), quor::test::case_name);

// The whole text of a refusal.
std::string refusal(const std::string& detail)
{
    return "The data couldn’t be read because it isn’t in the correct format: " + detail;
}

void expectRefusedSaying(const NSData& data, const std::string& detail, const NSKeyedUnarchiver::Limits& limits = {})
{
    NSErrorPtr error;
    EXPECT_FALSE(read(data, &error, limits).has_value());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), NSCoderReadCorruptError);
    EXPECT_EQ(error->localizedDescription(), refusal(detail));
}

const std::string nulRefusal = "a string of the archive holds a NUL character (U+0000)";
const std::string damagedRefusal = "the binary property list is damaged";

// Whether libplist itself reads the bytes: a refusal of bytes it reads is the
// unarchiver's own.
bool libplistReads(const NSData& data)
{
    plist_t p = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(data.data()), uint32_t(data.size()), &p);
    plist_free(p);
    return p != nullptr;
}

// The smallest width of the offsets of an archive of that size.
std::size_t offsetWidthFor(std::size_t bytes)
{
    return bytes < 0xF0 ? 1 : bytes < 0xFF00 ? 2 : 3;
}

// Each row: the length of a password whose text then holds U+0000 (and "é" when stored as
// UTF-16), so that its count is written in the marker (below 15 units) or after it, in 1,
// 2 or 4 bytes. The string holding the NUL is refused whichever object of the offset table
// it is (first, in the middle, last), whether the objects lie in the file in the table's
// order or the reverse, and wherever its NUL is; the same archive without the NUL reads.
struct NulLengthCase
{
    const char* name;
    std::size_t passwordLength;
};

class KeyedArchiveNul : public testing::TestWithParam<NulLengthCase>
{};

TEST_P(KeyedArchiveNul, IsFoundInAStringOfAnyLengthAsAnyObjectOfTheTable)
{
    NSKeyedUnarchiver::Limits roomy;
    roomy.maximumBytes = 512 * 1024;
    roomy.maximumPayloadBytes = 512 * 1024;
    const std::string password = passwordOfLength(GetParam().passwordLength);
    for (const bool asUTF16 : {false, true})
        for (const test::NulAt at : allNulPlaces)
        {
            const std::string written = test::withAU0001(password, asUTF16, at);
            const NSData clean = archive(NSValue(credentials("alice", written)));
            const test::PlistObjects parts = test::takenApart(clean);
            const std::size_t string = test::stringObject(parts, test::storedUnits(written));
            const std::size_t last = parts.objects.size() - 1;
            for (const std::size_t to : {std::size_t{0}, last / 2, last})
                for (const bool backwards : {false, true})
                {
                    SCOPED_TRACE(std::string(asUTF16 ? "UTF-16, " : "ASCII, ") + nulPlaceName(at) + ", object "
                                 + std::to_string(to) + " of " + std::to_string(last + 1)
                                 + (backwards ? ", objects in the reverse order" : ""));
                    const NSData laidOut = test::putTogether(test::moved(parts, string, to),
                                                             {offsetWidthFor(clean.size()), 1, 0, backwards});
                    NSErrorPtr error;
                    const auto value = read(laidOut, &error, roomy);
                    ASSERT_TRUE(value.has_value()) << error->localizedDescription();
                    EXPECT_EQ(*value->dictionary()->at("password").string(), written);

                    const NSData withANul = test::withTheU0001AsANul(laidOut, written);
                    EXPECT_TRUE(libplistReads(withANul));
                    expectRefusedSaying(withANul, nulRefusal, roomy);
                }
        }
}

const NulLengthCase nulLengthCases[] = {
    {"Length3", 3},         // 4 units as ASCII, 5 as UTF-16
    {"Length12", 12},       // 13 and 14: the last counts held in the marker
    {"Length13", 13},       // 14 and 15
    {"Length14", 14},       // 15 and 16
    {"Length253", 253},     // 254 and 255: counts of one byte
    {"Length254", 254},     // 255 and 256
    {"Length1000", 1000},   // counts of two bytes
    {"Length70000", 70000}, // counts of four bytes, in an archive whose offsets are 3 bytes wide
};

INSTANTIATE_TEST_SUITE_P(Cases, KeyedArchiveNul, testing::ValuesIn(nulLengthCases), quor::test::case_name);

// A hand-made archive may write a string's count after the marker even when it is small,
// as an integer of any width; libplist reads the last eight bytes of a wider one.
TEST(KeyedArchiveNulCounts, AreReadInEveryWidthAsLibplistReadsThem)
{
    for (const std::size_t length : {std::size_t{5}, std::size_t{20}})
        for (const std::size_t width : {1, 2, 4, 8, 16, 32})
            for (const bool asUTF16 : {false, true})
                for (const test::NulAt at : allNulPlaces)
                {
                    SCOPED_TRACE(std::to_string(length) + " characters, count " + std::to_string(width)
                                 + " bytes wide, " + (asUTF16 ? "UTF-16, " : "ASCII, ") + nulPlaceName(at));
                    const std::string written = test::withAU0001(passwordOfLength(length), asUTF16, at);
                    const NSData laidOut = test::putTogether(
                        test::takenApart(archive(NSValue(credentials("alice", written)))), {2, 1, width, false});
                    NSErrorPtr error;
                    const auto value = read(laidOut, &error);
                    ASSERT_TRUE(value.has_value()) << error->localizedDescription();
                    EXPECT_EQ(*value->dictionary()->at("password").string(), written);

                    const NSData withANul = test::withTheU0001AsANul(laidOut, written);
                    EXPECT_TRUE(libplistReads(withANul));
                    expectRefusedSaying(withANul, nulRefusal);
                }
}

// Whether some string of the archive's "$objects" is the text, as libplist reads it.
bool libplistReadsTheString(const NSData& data, const std::string& text)
{
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(data.data()), uint32_t(data.size()), &root);
    bool found = false;
    if (plist_t objects = root == nullptr ? nullptr : plist_dict_get_item(root, "$objects"))
        for (uint32_t i = 0; i < plist_array_get_size(objects); ++i)
        {
            uint64_t length = 0;
            const plist_t o = plist_array_get_item(objects, i);
            const char* p = plist_get_node_type(o) == PLIST_STRING ? plist_get_string_ptr(o, &length) : nullptr;
            found = found || (p != nullptr && std::string(p, length) == text);
        }
    plist_free(root);
    return found;
}

// The offset table is the archive's to choose: a string may begin inside another, where
// the other's bytes hold no NUL read its way (ASCII; UTF-16 from an even or an odd
// offset) but do read the inner string's. Each row: the username, stored as UTF-16, whose
// bytes `at` (the first a string marker of one unit) are made the password's string by
// the offset table, and the password as libplist then reads it.
struct InnerStringCase
{
    const char* name;
    std::string username;
    std::uint8_t at[4];
    std::string password;
};

class KeyedArchiveInnerString : public testing::TestWithParam<InnerStringCase>
{};

TEST_P(KeyedArchiveInnerString, IsReadForANulLikeAnyOther)
{
    const InnerStringCase& c = GetParam();
    NSData data = archive(NSValue(credentials(c.username, "Zq9-inner")));
    const test::PlistObjects parts = test::takenApart(data);
    const std::size_t password = test::stringObject(parts, test::storedUnits("Zq9-inner"));
    const auto marker = std::search(data.begin(), data.end(), std::begin(c.at), std::end(c.at));
    ASSERT_NE(marker, data.end());
    ASSERT_EQ(test::trailerField(data, test::TrailerField::OffsetWidth), 1u);
    data[test::trailerField(data, test::TrailerField::TableOffset) + password] = std::uint8_t(marker - data.begin());
    ASSERT_TRUE(libplistReadsTheString(data, c.password)) << "the password is not what libplist reads";
    expectRefusedSaying(data, nulRefusal);
}

const InnerStringCase innerStringCases[] = {
    // U+5100 "c": 51 00 00 63, an ASCII string of one byte (00), which libplist cuts.
    {"AsciiInUTF16", "al\u5100ce", {0x51, 0x00, 0x00, 0x63}, ""},
    // U+6100 "A": 61 00 00 41, a UTF-16 string of one unit (00 00) from the other byte.
    {"UTF16InUTF16FromTheOtherByte", "al\u6100Ace", {0x61, 0x00, 0x00, 0x41}, std::string(1, '\0')},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeyedArchiveInnerString, testing::ValuesIn(innerStringCases), quor::test::case_name);

// Only the objects the offset table lists are read: a string holding a NUL that no entry
// lists (libplist never reads it), even one that an entry past the table's end would
// name, leaves the archive readable.
TEST(KeyedArchive, ReadsOnlyTheObjectsTheOffsetTableLists)
{
    const NSData clean = archive(NSValue(credentials("alice", "Zq9-listed")));
    const std::uint64_t table = test::trailerField(clean, test::TrailerField::TableOffset);
    ASSERT_EQ(test::trailerField(clean, test::TrailerField::OffsetWidth), 1u);
    const NSData orphan = {0x53, 'a', 0x00, 'b'}; // an ASCII string of 3 bytes
    NSData data(clean.begin(), clean.begin() + std::ptrdiff_t(table));
    data.insert(data.end(), orphan.begin(), orphan.end());
    data.insert(data.end(), clean.begin() + std::ptrdiff_t(table), clean.end() - 32);
    data.push_back(std::uint8_t(table)); // where the orphan is, past the table's end
    data.insert(data.end(), clean.end() - 32, clean.end());
    data = test::withTrailerField(data, test::TrailerField::TableOffset, table + orphan.size());
    ASSERT_TRUE(libplistReads(data));
    NSErrorPtr error;
    const auto value = read(data, &error);
    ASSERT_TRUE(value.has_value()) << error->localizedDescription();
    EXPECT_EQ(*value->dictionary()->at("password").string(), "Zq9-listed");
}

// A string whose count runs past the objects (into the offset table and the trailer,
// where zeros lie, or past the end, or so far that its bytes counted wrap around) is one
// libplist refuses to read: the archive is refused as a damaged property list, never as
// holding a NUL read there. Each row: the password (with or without a NUL) and its count,
// from the units it has and the units from its start to the trailer's fifth byte.
struct CountPastTheObjectsCase
{
    const char* name;
    bool asUTF16;
    bool nul;
    std::uint64_t (*count)(std::uint64_t units, std::uint64_t unitsIntoTheTrailer);
};

class KeyedArchiveCountPastTheObjects : public testing::TestWithParam<CountPastTheObjectsCase>
{};

TEST_P(KeyedArchiveCountPastTheObjects, IsRefusedAsDamaged)
{
    const CountPastTheObjectsCase& c = GetParam();
    const std::string written = test::withAU0001("Zq9-counted", c.asUTF16, test::NulAt::Middle);
    const NSData clean = archive(NSValue(credentials("alice", written)));
    test::PlistObjects parts = test::takenApart(clean);
    const std::size_t last = parts.objects.size() - 1;
    parts = test::moved(parts, test::stringObject(parts, test::storedUnits(written)), last);
    // Counts of 8 bytes, so that any count fits in place of the true one.
    const test::PlistLayout layout{2, 1, 8, false};
    const NSData laidOut = test::putTogether(parts, layout);
    const std::uint64_t unit = c.asUTF16 ? 2 : 1;
    const std::uint64_t units = parts.objects[last].count;
    const std::uint64_t begin = test::trailerField(laidOut, test::TrailerField::TableOffset) - units * unit;
    parts.objects[last].count = c.count(units, (laidOut.size() - 32 + 5 - begin + unit - 1) / unit);
    NSData data = test::putTogether(parts, layout);
    if (c.nul)
        data = test::withTheU0001AsANul(data, written);
    ASSERT_FALSE(libplistReads(data));
    expectRefusedSaying(data, damagedRefusal);
}

const CountPastTheObjectsCase countPastTheObjectsCases[] = {
    {"AsciiIntoTheTrailer", false, false, [](std::uint64_t, std::uint64_t intoTheTrailer) { return intoTheTrailer; }},
    {"UTF16IntoTheTrailer", true, false, [](std::uint64_t, std::uint64_t intoTheTrailer) { return intoTheTrailer; }},
    {"AsciiOneUnitIntoTheTable", false, false, [](std::uint64_t units, std::uint64_t) { return units + 1; }},
    {"UTF16OneUnitIntoTheTable", true, false, [](std::uint64_t units, std::uint64_t) { return units + 1; }},
    {"AsciiWithANulFarPastTheEnd", false, true, [](std::uint64_t, std::uint64_t) { return ~std::uint64_t{0}; }},
    {"UTF16WithANulFarPastTheEnd", true, true, [](std::uint64_t, std::uint64_t) { return ~std::uint64_t{0}; }},
    // Twice the count is the units it has.
    {"UTF16WithANulWhoseBytesWrap", true, true,
     [](std::uint64_t units, std::uint64_t) { return (std::uint64_t{1} << 63) + units; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeyedArchiveCountPastTheObjects, testing::ValuesIn(countPastTheObjectsCases),
                         quor::test::case_name);

// An object that the offset table lists but nothing refers to, which libplist never reads,
// put after the others: a string that runs into the offset table is refused (as damaged)
// all the same, one whose count cannot be read is left alone. Each row: the object's
// bytes, and whether the archive is read.
struct UnreadObjectCase
{
    const char* name;
    NSData bytes;
    bool read;
};

class KeyedArchiveUnreadObject : public testing::TestWithParam<UnreadObjectCase>
{};

TEST_P(KeyedArchiveUnreadObject, IsRefusedOnlyWhenItRunsIntoTheTable)
{
    const UnreadObjectCase& c = GetParam();
    test::PlistObjects parts = test::takenApart(archive(NSValue(credentials("alice", "Zq9-unread"))));
    test::PlistObject unread;
    unread.kind = c.bytes[0] >> 4;
    unread.body = c.bytes;
    parts.objects.push_back(unread);
    const NSData data = test::putTogether(parts, {2, 1, 0, false});
    ASSERT_TRUE(libplistReads(data));
    if (!c.read)
    {
        expectRefusedSaying(data, damagedRefusal);
        return;
    }
    NSErrorPtr error;
    const auto value = read(data, &error);
    ASSERT_TRUE(value.has_value()) << error->localizedDescription();
    EXPECT_EQ(*value->dictionary()->at("password").string(), "Zq9-unread");
}

const UnreadObjectCase unreadObjectCases[] = {
    {"AsciiEndingWhereTheTableBegins", {0x53, 'a', 'b', 'c'}, true},
    {"UTF16EndingWhereTheTableBegins", {0x62, 0, 'a', 0, 'b'}, true},
    {"AsciiRunningIntoTheTable", {0x55, 'a', 'b'}, false},
    {"UTF16RunningIntoTheTable", {0x62, 0, 'a', 0}, false},
    // The count's integer is followed by no units at all.
    {"CountEndingWhereTheTableBegins", {0x5F, 0x10, 0x05}, false},
    // What follows the marker is no integer, or one the table cuts short: its count is
    // not read, and neither is the string.
    {"CountThatIsNoInteger", {0x5F, 0x00, 'a', 'b', 'c'}, true},
    {"CountOneByteShort", {0x5F, 0x11, 0x01}, true},
    {"CountWithoutItsInteger", {0x6F}, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeyedArchiveUnreadObject, testing::ValuesIn(unreadObjectCases),
                         quor::test::case_name);

// An offset table entry naming the table's own first byte, a string marker there: libplist
// reads no string from the table, and the archive is refused as damaged.
TEST(KeyedArchive, AStringTheTableNamesInTheTableIsRefusedAsDamaged)
{
    // The root, an ASCII string of one byte, at 0x51, after filler no entry names; the
    // table right after it: 0x51 (itself a string marker), then the table's own offset.
    NSData d = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    d.resize(0x51, 'f');
    d.push_back(0x51);
    d.push_back('x');
    const std::uint8_t table = std::uint8_t(d.size());
    d.push_back(0x51);
    d.push_back(table);
    d.insert(d.end(), 6, 0);
    d.push_back(1);
    d.push_back(1);
    test::appendBigEndian(d, 2, 8);
    test::appendBigEndian(d, 0, 8);
    test::appendBigEndian(d, table, 8);
    ASSERT_TRUE(libplistReads(d));
    expectRefusedSaying(d, damagedRefusal);
}

// A trailer libplist refuses gets the refusal of a damaged property list, whatever the
// archive holds (a string with a NUL, offsets or references too wide), and never a read
// outside the bytes. Each row: the field changed and its new value, from the archive.
struct DamagedTrailerCase
{
    const char* name;
    test::TrailerField field;
    std::uint64_t (*value)(const NSData&);
};

class KeyedArchiveDamagedTrailer : public testing::TestWithParam<DamagedTrailerCase>
{};

TEST_P(KeyedArchiveDamagedTrailer, IsRefusedAsDamaged)
{
    const DamagedTrailerCase& c = GetParam();
    const std::pair<const char*, NSData> archives[] = {
        {"plain", archive(NSValue(credentials("alice", "Zq9-trailer")))},
        {"NUL as ASCII", test::credentialsWithANul("Zq9-trailer", false)},
        {"NUL as UTF-16", test::credentialsWithANul("Zq9-trailer", true, test::NulAt::End)},
        {"offsets 9 bytes wide", test::withWidths(archive(NSValue(credentials("alice", "Zq9-trailer"))), 9, 1)},
        {"references 9 bytes wide", test::withWidths(archive(NSValue(credentials("alice", "Zq9-trailer"))), 2, 9)},
        {"NUL behind widths of 16 bytes", test::withWidths(test::credentialsWithANul("Zq9-trailer", false), 16, 16)},
    };
    for (const auto& [name, data] : archives)
    {
        SCOPED_TRACE(name);
        const NSData damaged = test::withTrailerField(data, c.field, c.value(data));
        ASSERT_FALSE(libplistReads(damaged));
        expectRefusedSaying(damaged, damagedRefusal);
    }
}

std::uint64_t field(const NSData& d, test::TrailerField f)
{
    return test::trailerField(d, f);
}

const DamagedTrailerCase damagedTrailerCases[] = {
    {"OffsetsNoByteWide", test::TrailerField::OffsetWidth, [](const NSData&) { return std::uint64_t{0}; }},
    {"ReferencesNoByteWide", test::TrailerField::ReferenceWidth, [](const NSData&) { return std::uint64_t{0}; }},
    {"NoObjects", test::TrailerField::ObjectCount, [](const NSData&) { return std::uint64_t{0}; }},
    {"OneObjectMoreThanTheTableHolds", test::TrailerField::ObjectCount,
     [](const NSData& d) { return field(d, test::TrailerField::ObjectCount) + 1; }},
    {"FarMoreObjectsThanTheTableHolds", test::TrailerField::ObjectCount,
     [](const NSData&) { return std::uint64_t{1} << 62; }},
    {"AllTheObjectsThereCouldBe", test::TrailerField::ObjectCount, [](const NSData&) { return ~std::uint64_t{0}; }},
    {"RootIsTheObjectPastTheLast", test::TrailerField::RootObject,
     [](const NSData& d) { return field(d, test::TrailerField::ObjectCount); }},
    {"RootFarPastTheObjects", test::TrailerField::RootObject, [](const NSData&) { return ~std::uint64_t{0}; }},
    {"TableInTheHeader", test::TrailerField::TableOffset, [](const NSData&) { return std::uint64_t{0}; }},
    {"TableAtTheHeadersLastByte", test::TrailerField::TableOffset, [](const NSData&) { return std::uint64_t{7}; }},
    {"TableStartingInTheTrailer", test::TrailerField::TableOffset, [](const NSData& d) { return std::uint64_t{d.size() - 31}; }},
    {"TablePastTheEnd", test::TrailerField::TableOffset, [](const NSData& d) { return std::uint64_t{d.size() + 1}; }},
    {"TableFarPastTheEnd", test::TrailerField::TableOffset, [](const NSData&) { return std::uint64_t{1} << 40; }},
    {"TableAtTheLastOffsetThereIs", test::TrailerField::TableOffset, [](const NSData&) { return ~std::uint64_t{0}; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeyedArchiveDamagedTrailer, testing::ValuesIn(damagedTrailerCases),
                         quor::test::case_name);

// The refusals the reader of binary property lists gives, word for word. Each row: an
// archive and the refusal's detail.
struct RefusalTextCase
{
    const char* name;
    NSData (*make)();
    std::string detail;
};

class KeyedArchiveRefusalText : public testing::TestWithParam<RefusalTextCase>
{};

TEST_P(KeyedArchiveRefusalText, SaysWhatWasWrong)
{
    expectRefusedSaying(GetParam().make(), GetParam().detail);
}

NSData credentialsWithWidths(std::size_t offsetWidth, std::size_t referenceWidth)
{
    return test::withWidths(archive(NSValue(credentials("alice", "Zq9-text"))), offsetWidth, referenceWidth);
}

const RefusalTextCase refusalTextCases[] = {
    {"OffsetsTooWide", [] { return credentialsWithWidths(9, 1); },
     "the offset table's entries are 9 bytes wide, more than 8"},
    {"OffsetsFarTooWide", [] { return credentialsWithWidths(255, 1); },
     "the offset table's entries are 255 bytes wide, more than 8"},
    {"ReferencesTooWide", [] { return credentialsWithWidths(2, 9); },
     "the object references are 9 bytes wide, more than 8"},
    {"ReferencesFarTooWide", [] { return credentialsWithWidths(2, 200); },
     "the object references are 200 bytes wide, more than 8"},
    // The offsets are named first.
    {"BothTooWide", [] { return credentialsWithWidths(10, 16); },
     "the offset table's entries are 10 bytes wide, more than 8"},
    {"NulBehindWideOffsets", [] { return test::withWidths(test::credentialsWithANul("pw", true), 12, 1); },
     "the offset table's entries are 12 bytes wide, more than 8"},
    // The table right after the header, its one entry naming the header's first byte (a
    // string of UTF-16 as libplist reads it): a trailer libplist reads.
    {"OffsetsTooWideBehindATableRightAfterTheHeader",
     [] {
         NSData d = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
         d.insert(d.end(), 9, 0);
         d.insert(d.end(), 6, 0);
         d.push_back(9);
         d.push_back(1);
         test::appendBigEndian(d, 1, 8);
         test::appendBigEndian(d, 0, 8);
         test::appendBigEndian(d, 8, 8);
         return d;
     },
     "the offset table's entries are 9 bytes wide, more than 8"},
    // A string's marker right before the table, naming a count whose integer would follow:
    // the table's first byte is not read as that integer's marker (it looks like one).
    {"CountMarkerBeforeTheTable",
     [] {
         NSData d = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
         d.resize(0x13, 'f');
         d.insert(d.end(), {0x51, 'x', 0x6F}); // the root (a string) at 0x13, the marker at 0x15
         d.insert(d.end(), {0x13, 0x15});      // the table at 0x16
         d.insert(d.end(), 6, 0);
         d.push_back(1);
         d.push_back(1);
         test::appendBigEndian(d, 2, 8);
         test::appendBigEndian(d, 0, 8);
         test::appendBigEndian(d, 0x16, 8);
         return d;
     },
     "the property list is not a keyed archive"},
    {"Nul", [] { return test::credentialsWithANul("pw", false); }, nulRefusal},
    {"StringRunningIntoTheTrailer", [] { return test::credentialsWithAUsernameRunningIntoTheTrailer("pw"); },
     damagedRefusal},
    {"Damaged",
     [] {
         NSData d = archive(NSValue(credentials("a", "b")));
         d.resize(d.size() / 2);
         return d;
     },
     damagedRefusal},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeyedArchiveRefusalText, testing::ValuesIn(refusalTextCases), quor::test::case_name);

// Every use of "$null" counts as an object, as every other use does: a container is read
// with exactly as many uses as the objects allowed, and refused with one more. Each row:
// the limit, the archive (made from a password) and whether it is within the limit.
struct NilCountCase
{
    const char* name;
    std::size_t maximumObjects;
    NSData (*make)(const std::string&);
    bool within;
};

class KeyedArchiveNilCount : public testing::TestWithParam<NilCountCase>
{};

// A dictionary of `nils` keys whose values are nil, and "password".
NSData passwordAndNilValues(const std::string& password, std::size_t nils)
{
    NSDictionary d{{"password", NSValue(password)}};
    for (std::size_t i = 0; i < nils; ++i)
        d.emplace("k" + std::to_string(i), NSValue());
    return archive(NSValue(std::move(d)));
}

TEST_P(KeyedArchiveNilCount, CountsAgainstTheObjectLimit)
{
    const NilCountCase& c = GetParam();
    NSKeyedUnarchiver::Limits limits;
    limits.maximumObjects = c.maximumObjects;
    const NSClassSet classes{NSArrayClassName, NSDictionaryClassName, NSStringClassName};
    NSErrorPtr error;
    const auto value = NSKeyedUnarchiver::unarchivedObjectOfClasses(classes, c.make("Kq7#vZp"), &error, limits);
    if (!c.within)
    {
        EXPECT_FALSE(value.has_value());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->localizedDescription(), refusal("more than " + std::to_string(c.maximumObjects) + " objects"));
        return;
    }
    ASSERT_TRUE(value.has_value()) << error->localizedDescription();
    if (const NSArray* a = value->array())
    {
        EXPECT_EQ(*a->front().string(), "Kq7#vZp");
        EXPECT_TRUE(std::all_of(a->begin() + 1, a->end(), [](const NSValue& v) { return v.isNil(); }));
    }
    else
        EXPECT_EQ(*value->dictionary()->at("password").string(), "Kq7#vZp");
}

// An array of the password and n nils makes n + 2 uses (the array's own among them); a
// dictionary of the password and n nil values 2n + 3 (its keys too).
const NilCountCase nilCountCases[] = {
    {"ArrayAtTheDefaultLimit", 1024, [](const std::string& pw) { return test::passwordAmongNils(pw, 1022); }, true},
    {"ArrayOnePastTheDefaultLimit", 1024, [](const std::string& pw) { return test::passwordAmongNils(pw, 1023); },
     false},
    {"ArrayAtASmallLimit", 6, [](const std::string& pw) { return test::passwordAmongNils(pw, 4); }, true},
    {"ArrayOnePastASmallLimit", 6, [](const std::string& pw) { return test::passwordAmongNils(pw, 5); }, false},
    {"DictionaryAtASmallLimit", 9, [](const std::string& pw) { return passwordAndNilValues(pw, 3); }, true},
    {"DictionaryOnePastASmallLimit", 8, [](const std::string& pw) { return passwordAndNilValues(pw, 3); }, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeyedArchiveNilCount, testing::ValuesIn(nilCountCases), quor::test::case_name);

// Containers nested exactly as deep as allowed are read, one level more is refused,
// through arrays and dictionaries alike. Each row: the limit, what nests, and how deep.
struct DepthCase
{
    const char* name;
    std::size_t maximumDepth;
    bool dictionaries;
    bool arrays;
    std::size_t levels;
};

class KeyedArchiveDepth : public testing::TestWithParam<DepthCase>
{};

TEST_P(KeyedArchiveDepth, IsBoundedAtTheLimit)
{
    const DepthCase& c = GetParam();
    NSValue v("leaf");
    for (std::size_t level = 0; level < c.levels; ++level)
    {
        const bool dictionary = c.dictionaries && (!c.arrays || level % 2 == 0);
        v = dictionary ? NSValue(NSDictionary{{"k", std::move(v)}}) : NSValue(NSArray{std::move(v)});
    }
    NSKeyedUnarchiver::Limits limits;
    limits.maximumDepth = c.maximumDepth;
    const NSClassSet classes{NSArrayClassName, NSDictionaryClassName, NSStringClassName};
    NSErrorPtr error;
    const auto value = NSKeyedUnarchiver::unarchivedObjectOfClasses(classes, archive(v), &error, limits);
    if (c.levels > c.maximumDepth)
    {
        EXPECT_FALSE(value.has_value());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->localizedDescription(),
                  refusal("containers are nested deeper than " + std::to_string(c.maximumDepth) + " levels"));
        return;
    }
    ASSERT_TRUE(value.has_value()) << error->localizedDescription();
    EXPECT_TRUE(test::alike(*value, v));
}

const DepthCase depthCases[] = {
    {"DictionariesAtTheDefaultLimit", 16, true, false, 16},
    {"DictionariesPastTheDefaultLimit", 16, true, false, 17},
    {"ArraysAtTheDefaultLimit", 16, false, true, 16},
    {"ArraysPastTheDefaultLimit", 16, false, true, 17},
    {"MixedAtASmallLimit", 3, true, true, 3},
    {"MixedPastASmallLimit", 3, true, true, 4},
    {"DictionariesAtASmallLimit", 2, true, false, 2},
    {"DictionariesPastASmallLimit", 2, true, false, 3},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeyedArchiveDepth, testing::ValuesIn(depthCases), quor::test::case_name);

// A key given more than once keeps its last value, whatever the kinds of the values it
// replaced and of the last. Each row: the values given for "password", in order.
struct KeyAgainCase
{
    const char* name;
    std::vector<test::Holding> values;
};

class KeyedArchiveKeyAgain : public testing::TestWithParam<KeyAgainCase>
{};

const NSClassSet allClasses{NSDictionaryClassName, NSArrayClassName, NSStringClassName, NSNumberClassName,
                            NSDataClassName};

// The i-th value given for the key: passwords that differ.
std::string givenPassword(std::size_t i)
{
    return "Ys8%Gd4^Nc6&Pf1*" + std::to_string(i);
}

TEST_P(KeyedArchiveKeyAgain, KeepsTheLastValue)
{
    std::vector<std::pair<test::Holding, std::string>> values;
    for (const test::Holding h : GetParam().values)
        values.emplace_back(h, givenPassword(values.size()));
    NSErrorPtr error;
    const auto value =
        NSKeyedUnarchiver::unarchivedObjectOfClasses(allClasses, test::credentialsGivingThePassword(values), &error);
    ASSERT_TRUE(value.has_value()) << error->localizedDescription();
    const NSDictionary& d = *value->dictionary();
    EXPECT_EQ(d.size(), 2u);
    EXPECT_EQ(*d.at("username").string(), "alice");
    EXPECT_TRUE(test::alike(d.at("password"), test::holdingValue(values.back().first, values.back().second)));
}

using test::Holding;
const KeyAgainCase keyAgainCases[] = {
    {"StringThenString", {Holding::String, Holding::String}},
    {"DataThenString", {Holding::Data, Holding::String}},
    {"DictionaryThenString", {Holding::Dictionary, Holding::String}},
    {"ArrayThenData", {Holding::Array, Holding::Data}},
    {"NestedThenDictionary", {Holding::Nested, Holding::Dictionary}},
    {"StringThenNested", {Holding::String, Holding::Nested}},
    {"WrappedStringThenWrappedData", {Holding::WrappedString, Holding::WrappedData}},
    {"StringThenNil", {Holding::String, Holding::Nil}},
    {"NilThenString", {Holding::Nil, Holding::String}},
    {"ThreeTimes", {Holding::Data, Holding::Dictionary, Holding::String}},
    {"ThreeTimesEndingInAnArray", {Holding::String, Holding::String, Holding::Array}},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeyedArchiveKeyAgain, testing::ValuesIn(keyAgainCases), quor::test::case_name);

// libplist writes an archive of 64 KiB or more with offsets 3 bytes wide.
TEST(KeyedArchive, AnArchiveOf64KiBOrMoreReadsBackUnderLimitsThatAllowIt)
{
    const std::string password(70 * 1024, 'p');
    const NSData data = archive(NSValue(credentials("alice", password)));
    ASSERT_EQ(data[data.size() - 26], 3) << "the archive's offsets are not 3 bytes wide";
    NSKeyedUnarchiver::Limits roomy;
    roomy.maximumBytes = 128 * 1024;
    roomy.maximumPayloadBytes = 128 * 1024;
    NSErrorPtr error;
    const auto value = read(data, &error, roomy);
    ASSERT_TRUE(value.has_value()) << error->localizedDescription();
    EXPECT_EQ(*value->dictionary()->at("password").string(), password);
}

// The platform's dictionaries keep the last value of a key given twice; nil counts too.
TEST(KeyedArchive, AKeyGivenTwiceKeepsItsLastValue)
{
    NSErrorPtr error;
    const auto twoStrings =
        read(test::credentialsWithThePasswordTwice("Ys8%Gd4^Nc6&Pf1*", NSValue("Bt5@Xm2!")), &error);
    ASSERT_TRUE(twoStrings.has_value()) << error->localizedDescription();
    EXPECT_EQ(*twoStrings->dictionary()->at("password").string(), "Bt5@Xm2!");
    EXPECT_EQ(*twoStrings->dictionary()->at("username").string(), "alice");
    const auto thenNil = read(test::credentialsWithThePasswordTwice("Kq7#vZp", NSValue()), &error);
    ASSERT_TRUE(thenNil.has_value()) << error->localizedDescription();
    EXPECT_TRUE(thenNil->dictionary()->at("password").isNil());
}

// Every use of "$null" counts as an object: a thousand nil members are read, and more
// than the objects allowed are refused.
TEST(KeyedArchive, NilMembersCountAgainstTheObjectLimit)
{
    const NSClassSet arrays{NSArrayClassName, NSStringClassName};
    NSErrorPtr error;
    const auto within =
        NSKeyedUnarchiver::unarchivedObjectOfClasses(arrays, test::passwordAmongNils("Kq7#vZp", 1000), &error);
    ASSERT_TRUE(within.has_value()) << error->localizedDescription();
    ASSERT_EQ(within->array()->size(), 1001u);
    EXPECT_EQ(*within->array()->front().string(), "Kq7#vZp");
    EXPECT_TRUE(within->array()->back().isNil());
    error.reset();
    EXPECT_FALSE(NSKeyedUnarchiver::unarchivedObjectOfClasses(arrays, test::passwordAmongNils("Kq7#vZp", 1100), &error)
                     .has_value());
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription().find("more than 1024 objects"), std::string::npos)
        << error->localizedDescription();
}

TEST(KeyedArchive, LimitsAreTheCallersToChoose)
{
    const NSData data = archive(NSValue(credentials("alice", "pw")));
    NSKeyedUnarchiver::Limits tight;
    tight.maximumBytes = data.size() - 1;
    expectRefused(data, "larger than", tight);
    NSKeyedUnarchiver::Limits shallow;
    shallow.maximumDepth = 0;
    expectRefused(data, "nested deeper", shallow);
}

TEST(KeyedArchive, DeeplyNestedPropertyListBelowTheArchiveDoesNotCrash)
{
    // Nested arrays inside "$objects" that the archive never refers to: the property-list
    // reader sees them, the decoder does not.
    plist_t inner = plist_new_array();
    for (int i = 0; i < 12000; ++i)
    {
        plist_t outer = plist_new_array();
        plist_array_append_item(outer, inner);
        inner = outer;
    }
    plist_t objects = plist_new_array();
    plist_array_append_item(objects, plist_new_string("$null"));
    plist_array_append_item(objects, inner);
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(1));
    plist_t a = plist_new_dict();
    plist_dict_set_item(a, "$version", plist_new_uint(100000));
    plist_dict_set_item(a, "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_dict_set_item(a, "$top", top);
    plist_dict_set_item(a, "$objects", objects);
    char* out = nullptr;
    uint32_t length = 0;
    plist_to_bin(a, &out, &length);
    const NSData data(out, out + length);
    plist_to_bin_free(out);
    plist_free(a);
    NSErrorPtr error;
    EXPECT_FALSE(read(data, &error).has_value());
    ASSERT_TRUE(error);
}

// Each row: a value the archiver refuses and a word of its error. What was written of it
// before the refusal is freed (the leak checker of the instrumented build would say).
struct UnarchivableCase
{
    const char* name;
    NSValue value;
    const char* reason;
};

class KeyedArchiveUnarchivable : public testing::TestWithParam<UnarchivableCase>
{};

TEST_P(KeyedArchiveUnarchivable, IsRefusedWithAnError)
{
    NSErrorPtr error;
    EXPECT_FALSE(NSKeyedArchiver::archivedDataWithRootObject(GetParam().value, true, &error).has_value());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), NSCoderInvalidValueError);
    EXPECT_NE(error->localizedDescription().find(GetParam().reason), std::string::npos)
        << error->localizedDescription();
}

const UnarchivableCase unarchivableCases[] = {
    {"ErrorObject", NSValue(NSError::make("d", 1)), "error object"},
    // libplist's strings end at a NUL: written, the password would read back cut short.
    {"PasswordHoldingANul", NSValue(credentials("alice", std::string("pa\0ss", 5))), "U+0000"},
    {"KeyHoldingANul",
     NSValue(NSArray{NSValue("x"), NSValue(NSDictionary{{std::string("k\0ey", 4), NSValue("v")}})}),
     "U+0000"},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeyedArchiveUnarchivable, testing::ValuesIn(unarchivableCases),
                         quor::test::case_name);

} // namespace
} // namespace platform
