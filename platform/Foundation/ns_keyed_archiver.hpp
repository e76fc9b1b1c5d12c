// Our stand-in for Foundation's keyed archiver and secure keyed unarchiver, on libplist.
// A keyed archive is a binary property list: a dictionary with "$archiver"
// ("NSKeyedArchiver"), "$version" (100000), "$top" (a dictionary whose "root" is a
// reference) and "$objects" (the flat list of objects, entry 0 being "$null"); containers
// refer to their members and to their class description by reference (a UID) into
// "$objects".
//
// Archives come from outside the process (a provider configuration is saved by another
// program), so the unarchiver treats them as hostile: only the classes the caller allows
// are decoded, and size, object count, nesting depth, decoded payload and reference
// cycles are all bounded before anything is built. Every refusal is an error that says
// what was wrong.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>

#include "platform/Foundation/ns_error.hpp"
#include "platform/Foundation/ns_value.hpp"

namespace platform {

// The platform's coder error codes (domain NSCocoaErrorDomain).
inline constexpr std::int64_t NSCoderReadCorruptError = 4864;
inline constexpr std::int64_t NSCoderInvalidValueError = 4866;

// Class names the (un)archiver knows. The mutable forms count as their immutable class.
inline constexpr const char* NSDictionaryClassName = "NSDictionary";
inline constexpr const char* NSArrayClassName = "NSArray";
inline constexpr const char* NSStringClassName = "NSString";
inline constexpr const char* NSNumberClassName = "NSNumber";
inline constexpr const char* NSDataClassName = "NSData";

using NSClassSet = std::set<std::string, std::less<>>;

class NSKeyedUnarchiver
{
  public:
    struct Limits
    {
        // Bytes of the archive itself.
        std::size_t maximumBytes = 64 * 1024;
        // Entries of "$objects", and objects decoded (a shared object counts at each use,
        // "$null" too).
        std::size_t maximumObjects = 1024;
        // Containers inside containers, the root being level 1.
        std::size_t maximumDepth = 16;
        // Bytes of all decoded strings and data together.
        std::size_t maximumPayloadBytes = 64 * 1024;
    };

    // The root object, when it and everything in it is of an allowed class and within the
    // limits; nullopt and an error otherwise. A root that is nil is refused as well, and so
    // is a string holding U+0000, which could not be handed on whole, and a binary property
    // list whose offsets or references are wider than 8 bytes. A key given twice keeps its
    // last value. What was decoded before a refusal, or replaced, is wiped before it is
    // freed.
    static std::optional<NSValue> unarchivedObjectOfClasses(const NSClassSet& classes, const NSData& data,
                                                            NSErrorPtr* error, const Limits& limits);
    static std::optional<NSValue> unarchivedObjectOfClasses(const NSClassSet& classes, const NSData& data,
                                                            NSErrorPtr* error)
    {
        return unarchivedObjectOfClasses(classes, data, error, Limits{});
    }
};

class NSKeyedArchiver
{
  public:
    // A keyed archive (binary property list) of the value: dictionaries, arrays, strings,
    // numbers, data and nil. An error object or a string holding U+0000 inside cannot be
    // archived: nullopt and an error then. Nothing it wrote is freed unwiped.
    static std::optional<NSData> archivedDataWithRootObject(const NSValue& object, bool requiringSecureCoding,
                                                            NSErrorPtr* error);
};

} // namespace platform
