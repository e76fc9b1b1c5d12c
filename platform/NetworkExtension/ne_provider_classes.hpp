// Our stand-in for the object runtime's lookup of a class by name, for provider classes
// only: a module registers the provider classes it defines under their module-qualified
// names ("Module.Class"); the system makes the one an extension's property list names.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/NetworkExtension/ne_provider.hpp"

namespace platform {

class NEProviderClasses
{
  public:
    using Factory = std::function<std::shared_ptr<NEPacketTunnelProvider>()>;

    static void registerClass(const std::string& qualifiedName, Factory factory);
    // A new instance of the class named either "Module.Class" or just "Class"; nullptr
    // when no registered class has that name (or a bare name is ambiguous).
    static std::shared_ptr<NEPacketTunnelProvider> make(const std::string& name);
    static std::vector<std::string> names();
};

} // namespace platform
