#include "platform/Foundation/ns_property_list.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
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

std::optional<NSValue> convert(plist_t node, int depth)
{
    if (depth > max_depth)
        return std::nullopt;
    switch (plist_get_node_type(node))
    {
    case PLIST_BOOLEAN:
    {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return NSValue(b != 0);
    }
    case PLIST_UINT:
    {
        std::uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return NSValue(static_cast<std::int64_t>(v));
    }
    case PLIST_REAL:
    {
        double v = 0;
        plist_get_real_val(node, &v);
        return NSValue(v);
    }
    case PLIST_STRING:
    {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        NSValue v(std::string(s ? s : ""));
        std::free(s);
        return v;
    }
    case PLIST_DATA:
    {
        char* d = nullptr;
        std::uint64_t n = 0;
        plist_get_data_val(node, &d, &n);
        NSData bytes(reinterpret_cast<const std::uint8_t*>(d), reinterpret_cast<const std::uint8_t*>(d) + n);
        std::free(d);
        return NSValue(std::move(bytes));
    }
    case PLIST_ARRAY:
    {
        NSArray items;
        const std::uint32_t n = plist_array_get_size(node);
        for (std::uint32_t i = 0; i < n; ++i)
        {
            auto item = convert(plist_array_get_item(node, i), depth + 1);
            if (!item)
                return std::nullopt;
            items.push_back(std::move(*item));
        }
        return NSValue(std::move(items));
    }
    case PLIST_DICT:
    {
        NSDictionary dict;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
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
            auto v = convert(value, depth + 1);
            std::string k(key);
            std::free(key);
            if (!v)
            {
                std::free(it);
                return std::nullopt;
            }
            dict.emplace(std::move(k), std::move(*v));
        }
        std::free(it);
        return NSValue(std::move(dict));
    }
    default: return NSValue();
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
    return convert(root, 0);
}

std::optional<NSDictionary> dictionaryWithContentsOfFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    NSData bytes;
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
    {
        bytes.insert(bytes.end(), buf, buf + in.gcount());
        if (bytes.size() > max_bytes)
            return std::nullopt;
    }
    auto value = propertyListWithData(bytes);
    // The typed view is read directly: it is all this needs of the value type.
    const auto* dict = value ? std::get_if<std::shared_ptr<const NSDictionary>>(&value->value) : nullptr;
    if (!dict || !*dict)
        return std::nullopt;
    return **dict;
}

} // namespace platform
