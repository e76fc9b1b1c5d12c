// The settings setter's dispatch through exchangeable implementation slots (see the
// header): one pair of slots for the whole process, as the platform's method table is
// one per class and process.
#include <mutex>

#include "platform/NetworkExtension/ne_provider.hpp"

namespace platform {

namespace {

void platformImplementation(NEPacketTunnelProvider& self, NEPacketTunnelNetworkSettingsPtr settings,
                            std::function<void(NSErrorPtr)> completionHandler)
{
    self.platformSetTunnelNetworkSettings(std::move(settings), std::move(completionHandler));
}

struct MethodTable
{
    std::mutex mutex;
    NEPacketTunnelProvider::SetTunnelNetworkSettingsIMP setter = &platformImplementation;
    NEPacketTunnelProvider::SetTunnelNetworkSettingsIMP swizzled = nullptr;

    NEPacketTunnelProvider::SetTunnelNetworkSettingsIMP& slot(NEPacketTunnelProvider::SettingsSelector selector)
    {
        return selector == NEPacketTunnelProvider::SettingsSelector::setTunnelNetworkSettings ? setter : swizzled;
    }
};

// Never torn down, as the platform's method tables are not: a provider's thread may still
// send the selector while the program ends.
MethodTable& table()
{
    static MethodTable& t = *new MethodTable;
    return t;
}

} // namespace

NEPacketTunnelProvider::SetTunnelNetworkSettingsIMP NEPacketTunnelProvider::instanceMethod(SettingsSelector selector)
{
    MethodTable& t = table();
    const std::lock_guard<std::mutex> lock(t.mutex);
    return t.slot(selector);
}

bool NEPacketTunnelProvider::addInstanceMethod(SettingsSelector selector, SetTunnelNetworkSettingsIMP implementation)
{
    MethodTable& t = table();
    const std::lock_guard<std::mutex> lock(t.mutex);
    auto& slot = t.slot(selector);
    if (slot != nullptr || implementation == nullptr)
        return false;
    slot = implementation;
    return true;
}

bool NEPacketTunnelProvider::exchangeImplementations()
{
    MethodTable& t = table();
    const std::lock_guard<std::mutex> lock(t.mutex);
    if (t.setter == nullptr || t.swizzled == nullptr)
        return false;
    std::swap(t.setter, t.swizzled);
    return true;
}

void NEPacketTunnelProvider::sendSetTunnelNetworkSettings(SettingsSelector selector,
                                                          NEPacketTunnelNetworkSettingsPtr settings,
                                                          std::function<void(NSErrorPtr)> completionHandler)
{
    // The slot is read under the lock but run outside it: the implementation may send the
    // other selector.
    const SetTunnelNetworkSettingsIMP implementation = instanceMethod(selector);
    if (implementation != nullptr)
        implementation(*this, std::move(settings), std::move(completionHandler));
}

void NEPacketTunnelProvider::setTunnelNetworkSettings(NEPacketTunnelNetworkSettingsPtr settings,
                                                      std::function<void(NSErrorPtr)> completionHandler)
{
    sendSetTunnelNetworkSettings(SettingsSelector::setTunnelNetworkSettings, std::move(settings),
                                 std::move(completionHandler));
}

void NEPacketTunnelProvider::resetInstanceMethodsForTesting()
{
    MethodTable& t = table();
    const std::lock_guard<std::mutex> lock(t.mutex);
    t.setter = &platformImplementation;
    t.swizzled = nullptr;
}

} // namespace platform
