// Associated objects: one table for the process, under one lock, that lives as long as
// the process.
#include "platform/ObjC/objc_runtime.hpp"

#include <map>
#include <mutex>
#include <variant>
#include <vector>

namespace platform {

namespace {

struct Association
{
    std::variant<std::shared_ptr<const void>, std::weak_ptr<const void>> value;

    std::shared_ptr<const void> get() const
    {
        if (const auto* strong = std::get_if<std::shared_ptr<const void>>(&value))
            return *strong;
        return std::get<std::weak_ptr<const void>>(value).lock();
    }
};

struct Entry
{
    std::weak_ptr<const void> owner;
    std::map<const void*, Association> values;
};

struct Table
{
    std::mutex mutex;
    std::map<const void*, Entry> entries;
};

// Never torn down, as the platform's runtime is not: an object released by a thread that
// is still running while the program ends (a connection finishing its last report) still
// removes its associations here.
Table& table()
{
    static Table& t = *new Table;
    return t;
}

bool sameOwner(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

// Moves out the values of objects that are gone, so that they are released after the
// lock is left (a value's destructor may use the table).
void collectExpired(Table& t, std::vector<Entry>& released)
{
    for (auto it = t.entries.begin(); it != t.entries.end();)
    {
        if (it->second.owner.expired())
        {
            released.push_back(std::move(it->second));
            it = t.entries.erase(it);
        }
        else
            ++it;
    }
}

} // namespace

void objc_setAssociatedObject(const std::weak_ptr<const void>& object, const void* key,
                              std::shared_ptr<const void> value, objc_AssociationPolicy policy)
{
    const std::shared_ptr<const void> alive = object.lock();
    std::vector<Entry> released;
    Association replaced;
    {
        Table& t = table();
        const std::lock_guard<std::mutex> lock(t.mutex);
        collectExpired(t, released);
        if (!alive)
            return;
        auto it = t.entries.find(alive.get());
        if (it != t.entries.end() && !sameOwner(it->second.owner, object))
        {
            // A new object at the address of one that is gone.
            released.push_back(std::move(it->second));
            t.entries.erase(it);
            it = t.entries.end();
        }
        if (!value)
        {
            if (it != t.entries.end())
            {
                auto v = it->second.values.find(key);
                if (v != it->second.values.end())
                {
                    replaced = std::move(v->second);
                    it->second.values.erase(v);
                }
                if (it->second.values.empty())
                    t.entries.erase(it);
            }
            return;
        }
        if (it == t.entries.end())
            it = t.entries.emplace(alive.get(), Entry{object, {}}).first;
        Association& slot = it->second.values[key];
        replaced = std::move(slot);
        if (policy == objc_AssociationPolicy::OBJC_ASSOCIATION_ASSIGN)
            slot.value = std::weak_ptr<const void>(value);
        else
            slot.value = std::move(value);
    }
}

std::shared_ptr<const void> objc_getAssociatedObject(const std::weak_ptr<const void>& object, const void* key)
{
    const std::shared_ptr<const void> alive = object.lock();
    std::vector<Entry> released;
    std::shared_ptr<const void> result;
    {
        Table& t = table();
        const std::lock_guard<std::mutex> lock(t.mutex);
        collectExpired(t, released);
        if (!alive)
            return nullptr;
        const auto it = t.entries.find(alive.get());
        if (it == t.entries.end() || !sameOwner(it->second.owner, object))
            return nullptr;
        const auto v = it->second.values.find(key);
        if (v != it->second.values.end())
            result = v->second.get();
    }
    return result;
}

void objc_removeAssociatedObjects(const void* object)
{
    Entry released;
    Table& t = table();
    const std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.entries.find(object);
    if (it == t.entries.end())
        return;
    released = std::move(it->second);
    t.entries.erase(it);
    // `released` is destroyed after the lock is left: declared before the guard.
}

std::size_t objc_associatedObjectCount()
{
    std::vector<Entry> released;
    Table& t = table();
    const std::lock_guard<std::mutex> lock(t.mutex);
    collectExpired(t, released);
    return t.entries.size();
}

} // namespace platform
