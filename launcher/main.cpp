// The launcher's program: the application object loads the main interface, which makes
// the application delegate, and runs until the containing app asks the launcher to quit.
#include "platform/AppKit/ns_application.hpp"

int main(int argc, char* argv[])
{
    return platform::NSApplicationMain(argc, argv);
}
