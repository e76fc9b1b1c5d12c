// Keyed archives: what the archiver writes reads back, and what an untrusted archive may
// hold is bounded. Hostile archives are built object by object with libplist, the way a
// crafted provider configuration would be.
#include <gtest/gtest.h>

#include <plist/plist.h>

#include <algorithm>
#include <functional>
#include <string>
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
    std::function<NSData()> make;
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
        for (const test::NulAt at : {test::NulAt::SecondCharacter, test::NulAt::End})
        {
            SCOPED_TRACE(std::string(asUTF16 ? "UTF-16" : "ASCII")
                         + (at == test::NulAt::End ? ", NUL at the end" : ", NUL inside"));
            expectRefused(widened(test::textWithANul("Zq9-and-more", asUTF16, at)),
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
