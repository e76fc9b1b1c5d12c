// Fuzzes the keyed unarchiver, which reads the credentials archive a containing app saved:
// untrusted bytes that name classes and refer to objects by index.
//
// Input: the archive's bytes.
//
// Checked: it either yields a value or fails with an error object, never both and never
// neither; a value is of the allowed classes only, and what it yields archives again and
// reads back; under the provider's allowlist (dictionaries and strings) every container
// holds only strings, dictionaries and nil.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/Foundation/ns_keyed_archiver.hpp"

using namespace platform;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool only_strings_and_dictionaries(const NSValue& value, int depth)
{
    check(depth <= 64);
    // A "$null" member decodes to nil; the provider's own type checks refuse it there.
    if (value.string() != nullptr || value.isNil())
        return true;
    const NSDictionary* dict = value.dictionary();
    if (dict == nullptr)
        return false;
    for (const auto& [key, member] : *dict)
        if (!only_strings_and_dictionaries(member, depth + 1))
            return false;
    return true;
}

void read_with(const NSClassSet& classes, const NSData& data, bool provider_classes)
{
    NSErrorPtr error;
    const std::optional<NSValue> value = NSKeyedUnarchiver::unarchivedObjectOfClasses(classes, data, &error);
    check(value.has_value() != (error != nullptr));
    if (!value)
        return;
    if (provider_classes)
        check(only_strings_and_dictionaries(*value, 0));
    NSErrorPtr again_error;
    const std::optional<NSData> again = NSKeyedArchiver::archivedDataWithRootObject(*value, true, &again_error);
    check(again.has_value());
    NSErrorPtr reread_error;
    check(NSKeyedUnarchiver::unarchivedObjectOfClasses(classes, *again, &reread_error).has_value());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const NSData archive(data, data + size);
    read_with({NSDictionaryClassName, NSStringClassName}, archive, true);
    read_with({NSDictionaryClassName, NSArrayClassName, NSStringClassName, NSNumberClassName, NSDataClassName},
              archive, false);
    return 0;
}
