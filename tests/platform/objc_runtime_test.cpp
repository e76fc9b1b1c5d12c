// Associated objects and the settings setter's exchangeable slots.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/NetworkExtension/ne_provider.hpp"
#include "platform/ObjC/objc_runtime.hpp"

namespace platform {
namespace {

// Checks two runtime facilities: values attached to objects by key, and a settings setter whose
// implementation can be exchanged at run time. The association tests let objects or values die
// between a set and a get, to see what the table still holds. The exchange tests send an address
// through the provider's setter; RecordingHost notes what reaches the system side, and
// swizzledCalls() notes what went through the added method. The method slots belong to the class,
// not to one provider, so the MethodExchange fixture resets them before and after each test.
const char firstKey = 0;
// Keys are told apart by address, not by content, so both can hold 0. Making one an alias of the
// other would merge their entries.
const char secondKey = 0;

// The erased pointer still destroys a std::string, because a shared_ptr keeps the deleter it was
// created with.
std::shared_ptr<const void> text(const std::string& s)
{
    return std::make_shared<const std::string>(s);
}

// The cast is unchecked, so pass only values made by text(). Null becomes a marker, and a missing
// association then fails as a readable mismatch instead of a crash.
std::string textOf(const std::shared_ptr<const void>& v)
{
    return v ? *std::static_pointer_cast<const std::string>(v) : std::string("<none>");
}

TEST(AssociatedObjects, ValueIsKeptUnderItsKeyAndReplacedBySetsOfTheSameKey)
{
    auto object = std::make_shared<int>(1);
    objc_setAssociatedObject(object, &firstKey, text("a"), objc_AssociationPolicy::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
    objc_setAssociatedObject(object, &secondKey, text("b"), objc_AssociationPolicy::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
    EXPECT_EQ(textOf(objc_getAssociatedObject(object, &firstKey)), "a");
    objc_setAssociatedObject(object, &firstKey, text("c"), objc_AssociationPolicy::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
    EXPECT_EQ(textOf(objc_getAssociatedObject(object, &firstKey)), "c");
    EXPECT_EQ(textOf(objc_getAssociatedObject(object, &secondKey)), "b");
    // Setting null clears this key alone; the value under secondKey stays until the removal below,
    // which drops what is left.
    objc_setAssociatedObject(object, &firstKey, nullptr, objc_AssociationPolicy::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
    EXPECT_EQ(objc_getAssociatedObject(object, &firstKey), nullptr);
    objc_removeAssociatedObjects(object.get());
    EXPECT_EQ(objc_getAssociatedObject(object, &secondKey), nullptr);
}

TEST(AssociatedObjects, ValuesGoWithTheirObject)
{
    std::weak_ptr<const void> value;
    {
        auto object = std::make_shared<int>(2);
        auto v = text("held");
        value = v;
        // The move leaves the table as the only owner. With a copy, v would keep the value alive
        // and the check below would prove nothing.
        objc_setAssociatedObject(object, &firstKey, std::move(v),
                                 objc_AssociationPolicy::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
        EXPECT_FALSE(value.expired());
    }
    // The next use of the table releases what belonged to objects that are gone.
    objc_associatedObjectCount();
    EXPECT_TRUE(value.expired());
}

TEST(AssociatedObjects, ANewObjectAtAnOldAddressStartsWithNothing)
{
    auto first = std::make_shared<int>(3);
    objc_setAssociatedObject(first, &firstKey, text("old"), objc_AssociationPolicy::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
    std::weak_ptr<const void> stale = first;
    first.reset();
    // Same address is likely but not certain; the weak reference tells them apart either way.
    auto second = std::make_shared<int>(4);
    EXPECT_EQ(objc_getAssociatedObject(second, &firstKey), nullptr);
    // The getter accepts a weak reference, so asking about an object that is already gone is
    // allowed and gives null.
    EXPECT_EQ(objc_getAssociatedObject(stale, &firstKey), nullptr);
}

TEST(AssociatedObjects, AssignKeepsOnlyAWeakReference)
{
    auto object = std::make_shared<int>(5);
    auto v = text("weak");
    // v is not moved here: it stays the only owner, so resetting it ends the value. The getter
    // then answers null instead of handing out a dangling pointer.
    objc_setAssociatedObject(object, &firstKey, v, objc_AssociationPolicy::OBJC_ASSOCIATION_ASSIGN);
    EXPECT_EQ(textOf(objc_getAssociatedObject(object, &firstKey)), "weak");
    v.reset();
    EXPECT_EQ(objc_getAssociatedObject(object, &firstKey), nullptr);
    objc_removeAssociatedObjects(object.get());
}

// A provider whose system side records what the platform's setter was given.
class RecordingHost : public NEPacketTunnelProviderHost
{
  public:
    void setTunnelNetworkSettings(NEPacketTunnelProvider&, NEPacketTunnelNetworkSettingsPtr settings,
                                  std::function<void(NSErrorPtr)> completion) override
    {
        applied.push_back(settings ? settings->tunnelRemoteAddress : "<none>");
        // Completes before returning, on the caller's thread, and a null error means success. The
        // tests can therefore read the list right after apply().
        completion(nullptr);
    }
    void cancelTunnelWithError(NEPacketTunnelProvider&, NSErrorPtr) override {}
    std::vector<std::string> applied;
};

// Exists to inherit the settings setter. Its start and stop drop their completions without calling
// them, so nothing may wait on those.
class PlainProvider : public NEPacketTunnelProvider
{
  public:
    void startTunnelWithOptions(const std::optional<NSDictionary>&, StartCompletion) override {}
    void stopTunnelWithReason(NEProviderStopReason, std::function<void()>) override {}
};

// The added method is a plain function and cannot capture a test's locals, so its record lives in
// a static that SetUp clears.
std::vector<std::string>& swizzledCalls()
{
    static std::vector<std::string> calls;
    return calls;
}

// Looks self-recursive but is not once the exchange is done: the swizzled selector then names the
// platform's implementation. Sent before the exchange, or to the ordinary selector after it, the
// call would come straight back here without end. The address is read before the settings are
// moved away.
void recordingSwizzle(NEPacketTunnelProvider& self, NEPacketTunnelNetworkSettingsPtr settings,
                      std::function<void(NSErrorPtr)> completion)
{
    swizzledCalls().push_back(settings ? settings->tunnelRemoteAddress : "<none>");
    self.sendSetTunnelNetworkSettings(NEPacketTunnelProvider::SettingsSelector::swizzled_setTunnelNetworkSettings,
                                      std::move(settings), std::move(completion));
}

class MethodExchange : public testing::Test
{
  protected:
    void SetUp() override
    {
        NEPacketTunnelProvider::resetInstanceMethodsForTesting();
        swizzledCalls().clear();
        provider->setHost(host);
    }
    // Runs even when an assertion ends the test early, so an exchanged setter never leaks into the
    // next test.
    void TearDown() override { NEPacketTunnelProvider::resetInstanceMethodsForTesting(); }

    void apply(const std::string& address)
    {
        provider->setTunnelNetworkSettings(std::make_shared<NEPacketTunnelNetworkSettings>(address), [](NSErrorPtr) {});
    }

    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<PlainProvider> provider = std::make_shared<PlainProvider>();
};

TEST_F(MethodExchange, SetterRunsThePlatformsImplementationUntilAnExchange)
{
    apply("10.0.0.1");
    EXPECT_EQ(host->applied, std::vector<std::string>{"10.0.0.1"});
    EXPECT_TRUE(swizzledCalls().empty());
    EXPECT_EQ(NEPacketTunnelProvider::instanceMethod(
                  NEPacketTunnelProvider::SettingsSelector::swizzled_setTunnelNetworkSettings),
              nullptr);
}

TEST_F(MethodExchange, ExchangeNeedsBothMethods)
{
    // Nothing has been added to the swizzled slot, so the exchange reports false and leaves the
    // setter as it was.
    EXPECT_FALSE(NEPacketTunnelProvider::exchangeImplementations());
    apply("10.0.0.2");
    EXPECT_TRUE(swizzledCalls().empty());
}

TEST_F(MethodExchange, AfterTheExchangeTheSetterRunsTheAddedMethodWhichReachesThePlatform)
{
    using S = NEPacketTunnelProvider::SettingsSelector;
    ASSERT_TRUE(NEPacketTunnelProvider::addInstanceMethod(S::swizzled_setTunnelNetworkSettings, &recordingSwizzle));
    // A taken slot is not overwritten; the second add is refused.
    EXPECT_FALSE(NEPacketTunnelProvider::addInstanceMethod(S::swizzled_setTunnelNetworkSettings, &recordingSwizzle));
    ASSERT_TRUE(NEPacketTunnelProvider::exchangeImplementations());
    apply("10.0.0.3");
    EXPECT_EQ(swizzledCalls(), std::vector<std::string>{"10.0.0.3"});
    EXPECT_EQ(host->applied, std::vector<std::string>{"10.0.0.3"});
    // A second exchange puts things back.
    ASSERT_TRUE(NEPacketTunnelProvider::exchangeImplementations());
    apply("10.0.0.4");
    // The count stays at 1 while the host's grows to 2: the last call went straight to the
    // platform.
    EXPECT_EQ(swizzledCalls().size(), 1u);
    EXPECT_EQ(host->applied.size(), 2u);
}

} // namespace
} // namespace platform
