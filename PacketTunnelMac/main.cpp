// The extension's program. The system starts it as a system extension: it hands itself
// over to NetworkExtension, which creates the provider named in the extension's property
// list and calls it on dispatch queues; from then on the main thread only runs the main
// queue. (The platform's loop never returns; ours returns when the provider has ended the
// process and the work still running on other queues, such as the connection's, has
// ended, so that the program's statics are not torn down under it.)
#include "platform/Dispatch/dispatch.hpp"
#include "platform/NetworkExtension/ne_provider.hpp"

int main()
{
    platform::NEProvider::startSystemExtensionMode();
    return platform::dispatch_main();
}
