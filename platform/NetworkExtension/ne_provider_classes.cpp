/*
 * Keeps one process-wide map from registered names to factories, guarded by a single mutex. Making
 * a provider looks for the exact name first, then for a dotless name among the last parts of the
 * registered ones.
 */
#include "platform/NetworkExtension/ne_provider_classes.hpp"

#include <map>
#include <mutex>

namespace platform {

namespace {

std::mutex classes_mutex;
std::map<std::string, NEProviderClasses::Factory>& classes()
{
    static std::map<std::string, NEProviderClasses::Factory> registry;
    return registry;
}

std::string bare_name(const std::string& name)
{
    // "A.B.C" gives "C"; a name with no dot comes back whole.
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

} // namespace

void NEProviderClasses::registerClass(const std::string& qualifiedName, Factory factory)
{
    std::lock_guard lock(classes_mutex);
    // Registering a name again replaces its factory.
    classes()[qualifiedName] = std::move(factory);
}

std::shared_ptr<NEPacketTunnelProvider> NEProviderClasses::make(const std::string& name)
{
    Factory factory;
    {
        std::lock_guard lock(classes_mutex);
        if (const auto it = classes().find(name); it != classes().end())
            factory = it->second;
        else if (name.find('.') == std::string::npos)
        {
            int found = 0;
            for (const auto& [qualified, f] : classes())
                if (bare_name(qualified) == name)
                {
                    ++found;
                    factory = f;
                }
            // With "A.P" and "B.P" registered, "P" counts two and gives null.
            if (found != 1)
                factory = nullptr;
        }
    }
    // Runs unlocked, so a factory may use this registry without deadlocking.
    return factory ? factory() : nullptr;
}

std::vector<std::string> NEProviderClasses::names()
{
    std::lock_guard lock(classes_mutex);
    std::vector<std::string> all;
    for (const auto& [name, f] : classes())
        all.push_back(name);
    return all;
}

} // namespace platform
