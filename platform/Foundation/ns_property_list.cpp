#include "platform/Foundation/ns_property_list.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <iterator>

namespace platform {

namespace {

// A bundle's property list is a few kilobytes; these bounds keep a damaged file from
// costing more than that.
constexpr std::size_t max_bytes = 1 << 20;
constexpr int max_depth = 32;

struct PlistFree
{
    void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Fills `out` with the node's value; false when the node is too deep or holds something
// that is. The value is built in place: moving whole values through optionals makes gcc
// imagine uninitialised members under the sanitizers.
bool convert(plist_t node, int depth, NSValue& out)
{
    if (depth > max_depth)
        return false;
    switch (plist_get_node_type(node))
    {
    case PLIST_BOOLEAN:
    {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        out.value = NSNumber{b != 0};
        return true;
    }
    case PLIST_UINT:
    {
        std::uint64_t v = 0;
        plist_get_uint_val(node, &v);
        out.value = NSNumber{static_cast<std::int64_t>(v)};
        return true;
    }
    case PLIST_REAL:
    {
        double v = 0;
        plist_get_real_val(node, &v);
        out.value = NSNumber{v};
        return true;
    }
    case PLIST_STRING:
    {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        out.value = std::string(s ? s : "");
        std::free(s);
        return true;
    }
    case PLIST_DATA:
    {
        char* d = nullptr;
        std::uint64_t n = 0;
        plist_get_data_val(node, &d, &n);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(d);
        out.value = NSData(bytes, bytes + (d ? n : 0));
        std::free(d);
        return true;
    }
    case PLIST_ARRAY:
    {
        auto items = std::make_shared<NSArray>();
        const std::uint32_t n = plist_array_get_size(node);
        items->resize(n);
        for (std::uint32_t i = 0; i < n; ++i)
            if (!convert(plist_array_get_item(node, i), depth + 1, (*items)[i]))
                return false;
        out.value = std::shared_ptr<const NSArray>(std::move(items));
        return true;
    }
    case PLIST_DICT:
    {
        auto dict = std::make_shared<NSDictionary>();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        bool ok = true;
        for (;;)
        {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!key || !value)
            {
                std::free(key);
                break;
            }
            NSValue& slot = (*dict)[std::string(key)];
            std::free(key);
            if (!convert(value, depth + 1, slot))
            {
                ok = false;
                break;
            }
        }
        std::free(it);
        if (!ok)
            return false;
        out.value = std::shared_ptr<const NSDictionary>(std::move(dict));
        return true;
    }
    default: out.value = std::monostate{}; return true;
    }
}

} // namespace

std::optional<NSValue> propertyListWithData(const NSData& bytes)
{
    if (bytes.empty() || bytes.size() > max_bytes)
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &root);
    if (!root)
        return std::nullopt;
    Plist owner(root);
    std::optional<NSValue> value(std::in_place);
    if (!convert(root, 0, *value))
        return std::nullopt;
    return value;
}

std::optional<NSDictionary> dictionaryWithContentsOfFile(const std::string& path)
{
    const auto bytes = dataWithContentsOfFile(path, max_bytes);
    if (!bytes)
        return std::nullopt;
    auto value = propertyListWithData(*bytes);
    // The typed view is read directly: it is all this needs of the value type.
    const auto* dict = value ? std::get_if<std::shared_ptr<const NSDictionary>>(&value->value) : nullptr;
    if (!dict || !*dict)
        return std::nullopt;
    return **dict;
}

} // namespace platform
