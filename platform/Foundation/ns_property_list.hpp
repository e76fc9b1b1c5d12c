// Our stand-in for reading a property list (a bundle's Info.plist), XML or binary, into
// Foundation values through libplist. Strings, booleans, integers, reals, data, arrays
// and dictionaries come across; dates and keyed-archive references, which no caller of
// ours reads from a bundle, become nil values.
#pragma once

#include <optional>
#include <string>

#include "platform/Foundation/ns_value.hpp"

namespace platform {

// A property list held in memory; nullopt when the bytes are not a property list or are
// too large or too deep to be a bundle's.
std::optional<NSValue> propertyListWithData(const NSData& bytes);

// The property list of a file whose root is a dictionary; nullopt when the file is
// missing, unreadable, not a property list, or its root is not a dictionary.
std::optional<NSDictionary> dictionaryWithContentsOfFile(const std::string& path);

} // namespace platform
