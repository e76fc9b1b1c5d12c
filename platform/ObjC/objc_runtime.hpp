// Our stand-in for the object runtime's associated objects: a value attached to an object
// under a key (the address of a private variable), replaced by a later set, read back by
// get, and released when the object goes away. Objects here are shared objects, named
// by a weak reference: an association outlives neither its object nor a later object
// that happens to reuse the address (the weak reference tells them apart), and the
// values of objects that are gone are released at the next use of the table.
#pragma once

#include <cstddef>
#include <memory>

namespace platform {

enum class objc_AssociationPolicy
{
    OBJC_ASSOCIATION_ASSIGN,
    OBJC_ASSOCIATION_RETAIN_NONATOMIC,
    OBJC_ASSOCIATION_COPY_NONATOMIC,
    OBJC_ASSOCIATION_RETAIN,
    OBJC_ASSOCIATION_COPY,
};

// Attaches (or, with an empty value, removes) the value under the key. An object that is
// already gone gets nothing. The ASSIGN policy keeps only a weak reference to the value.
// The stand-in holds values by shared reference, so the copy policies retain as well.
void objc_setAssociatedObject(const std::weak_ptr<const void>& object, const void* key,
                              std::shared_ptr<const void> value, objc_AssociationPolicy policy);

// The value under the key, or nullptr.
std::shared_ptr<const void> objc_getAssociatedObject(const std::weak_ptr<const void>& object, const void* key);

// Drops every value of the object at this address (what the runtime does when an object
// is deallocated; a destructor may call it).
void objc_removeAssociatedObjects(const void* object);

// Test hook: number of objects that have associations now.
std::size_t objc_associatedObjectCount();

} // namespace platform
