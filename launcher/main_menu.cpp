// The launcher's main interface: it has no windows and no menu of its own, only the
// application delegate, which it makes the application's delegate when it is loaded.
#include "launcher/app_delegate.hpp"

namespace {

const bool registered = [] {
    platform::NSNib::registerInterface("MainMenu", [](platform::NSApplication& application) {
        application.setDelegate(std::make_shared<quor::AppDelegate>());
    });
    return true;
}();

} // namespace
