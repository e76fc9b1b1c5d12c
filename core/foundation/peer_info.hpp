// The key/value pairs of peer information that travel from the parts that collect
// them (profile, client options) to the engine that sends them to the server.
#pragma once

#include <string>
#include <vector>

#include "core/foundation/rc.hpp"

namespace quor::PeerInfo {

struct KeyValue
{
    KeyValue(std::string key_arg, std::string value_arg) : key(std::move(key_arg)), value(std::move(value_arg)) {}

    std::string to_string() const { return key + "=" + value; }

    std::string key;
    std::string value;
};

class Set : public std::vector<KeyValue>, public RCCopyable<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<Set>;

    // A new set with the pairs of the application's key/value records, in their order.
    // Any record type with `key` and `value` strings will do, so that this layer does not
    // depend on the client API that defines them.
    template <typename KeyValueRecord>
    static Ptr new_from_foreign_set(const std::vector<KeyValueRecord>& other)
    {
        Ptr set(new Set());
        set->reserve(other.size());
        for (const KeyValueRecord& kv : other)
            set->append(kv.key, kv.value);
        return set;
    }

    void append(std::string key, std::string value) { emplace_back(std::move(key), std::move(value)); }

    // Appends every pair of other in its order; other may be this set.
    void append_foreign_set_ptr(const Set* other)
    {
        if (!other)
            return;
        const std::size_t n = other->size();
        reserve(size() + n); // no reallocation below, so self-append reads stable elements
        for (std::size_t i = 0; i < n; ++i)
            push_back((*other)[i]);
    }

    std::string to_string() const
    {
        std::string out;
        for (const auto& kv : *this)
        {
            out += kv.to_string();
            out += '\n';
        }
        return out;
    }
};

} // namespace quor::PeerInfo
