// Our stand-in for the system's side of a packet-tunnel extension, so that the extension
// program runs here: what the platform does between the containing app's saved tunnel
// configuration and the provider object inside the extension's process.
//
// When the extension enters system-extension mode and the environment variable
// QUOR_EXTENSION_HOST names a host configuration file, the host (on the main queue):
//   - reads the provider configuration from that file: the profile file, the credentials
//     keyed-archive file, the application group and the connection time-out;
//   - makes the provider class that the extension's property list names
//     (NetworkExtension > NEProviderClasses > com.apple.networkextension.packet-tunnel),
//     unless the file names another, gives it the configuration, a packet flow and itself
//     as the system side, and starts the tunnel;
//   - backs the packet flow with a local sequenced-packet socket at a path: a program that
//     connects there is the system's network stack, sending and receiving one bare IP
//     packet per message;
//   - forwards app messages from a second local socket: one message per connection, the
//     provider's reply (empty when it gives none) goes back on the same connection;
//   - owns each socket's path through a lock file beside it (PATH.lock, held while the
//     host lives, left in place and readable by all): refuses to start when another
//     extension holds either path, takes over a socket nobody answers on any more (one an
//     ended extension left), and refuses a socket where another program answers, a path
//     that names any other file, and one file named for both sockets; at its end it
//     removes a socket only while its path still names the one it bound (a file or
//     another program's socket put there meanwhile stays);
//   - applies network settings by printing them, and stops the tunnel on SIGINT or
//     SIGTERM (the stop the system makes when the user disconnects the tunnel) or when
//     the provider cancels it.
// The process ends when the provider has ended it or its stop has completed, within a
// bounded time (past it the host ends the process itself, as the platform would).
//
// The host configuration file holds one "key value" line each (# starts a comment;
// relative paths are taken from the file's directory):
//   profile PATH           the VPN profile ("ovpn")                        (required)
//   credentials PATH       keyed archive of username and password          (required)
//   app-group NAME         "AppGroup"              (required by the provider, see below)
//   timeout SECONDS        "openvpnTimeout" (an integer)
//   server-address TEXT    the protocol configuration's server address
//   packet-socket PATH     where the packet flow's socket listens          (required)
//   message-socket PATH    where app messages are taken                    (required)
//   provider-class NAME    another provider class than the property list's
//   darwin-notification NAME   a Darwin notification to watch for, as the containing
//                          app does; each one posted is printed (the line may repeat)
// The host needs only the keys marked required: as the platform, it passes any provider
// configuration on and leaves judging it to the provider when the tunnel starts. The
// extension's providers (both classes it registers) also need app-group: without it the
// tunnel does not start, and the extension logs
//   Error: Unusable provider configuration: "AppGroup" is missing or not a string
// Any group name will do here (scripts/demo uses group.com.kelvrin.vpn).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/NetworkExtension/ne_provider.hpp"

namespace platform {

inline constexpr const char* NEExtensionHostEnvironmentVariable = "QUOR_EXTENSION_HOST";
inline constexpr const char* NEPacketTunnelExtensionPoint = "com.apple.networkextension.packet-tunnel";

struct NEExtensionHostConfiguration
{
    std::string profilePath;
    std::string credentialsPath;
    std::optional<std::string> appGroup;
    std::optional<std::int64_t> timeout;
    std::string serverAddress;
    std::string packetSocketPath;
    std::string messageSocketPath;
    std::optional<std::string> providerClass;
    std::vector<std::string> darwinNotifications;

    // nullopt, with the reason in *error, when a line is not understood, a required key
    // is missing or a value is out of range.
    static std::optional<NEExtensionHostConfiguration> parse(const std::string& text, const std::string& baseDirectory,
                                                             std::string* error);
    static std::optional<NEExtensionHostConfiguration> load(const std::string& path, std::string* error);
};

// The provider class an extension's property list names, or nullopt.
std::optional<std::string> NEPrincipalProviderClass(const NSDictionary& infoDictionary);

class NEExtensionHost : public NEPacketTunnelProviderHost, public std::enable_shared_from_this<NEExtensionHost>
{
  public:
    using Print = std::function<void(const std::string& line)>;
    // Called once, on the main queue, when everything the host set up is gone; the
    // status is the process's (0 after a stop, 1 when the tunnel failed).
    using Ended = std::function<void(int status)>;
    // How the system ends a process whose provider completed its stop but did not end
    // the process itself (its tunnel may still run): none means the same orderly end as
    // the provider's own; the program's host kills the process, as the platform does.
    using Terminate = std::function<void(int status)>;

    static std::shared_ptr<NEExtensionHost> make(NEExtensionHostConfiguration configuration, Print print, Ended ended,
                                                 Terminate terminate = nullptr);
    ~NEExtensionHost() override;

    // Makes the provider, opens the sockets and starts the tunnel; false (with the
    // reason printed) when any of it cannot be done.
    bool start(const std::string& providerClass);
    // The system's stop request; later requests are ignored.
    void stop(NEProviderStopReason reason);
    // The provider ended the process (its exit): the host ends at once.
    void processExit(int status);

    // --- the system side of the provider
    void setTunnelNetworkSettings(NEPacketTunnelProvider& provider, NEPacketTunnelNetworkSettingsPtr settings,
                                  std::function<void(NSErrorPtr)> completion) override;
    void cancelTunnelWithError(NEPacketTunnelProvider& provider, NSErrorPtr error) override;

    // Test hook: a shorter wait for the provider's own end after its stop completion.
    void setExitAfterStopGraceForTesting(std::chrono::milliseconds grace);
    // Test hook: called by start() once the host owns both socket paths and has checked
    // them, before it binds anything there, on the thread that called start().
    void setBeforeBindForTesting(std::function<void()> hook);
    // Test hook: called by start() once the host owns and has bound both socket paths,
    // before it listens on them, on the thread that called start().
    void setBeforeListenForTesting(std::function<void()> hook);
    // Test hook: called at the host's end once it has removed its sockets, before it lets
    // go of their paths' locks, on the main queue.
    void setBeforeUnlockForTesting(std::function<void()> hook);

    // What a settings object reads as, one line.
    static std::string describe(const NEPacketTunnelNetworkSettings& settings);

    // How long the process may take to end after a stop before the host ends it.
    static constexpr unsigned stopGraceSeconds = 20;
    // How long after its stop completion a provider may take to end the process itself.
    static constexpr std::chrono::milliseconds exitAfterStopGrace{1000};

    // Called by system-extension mode: runs the host named by the environment, if any.
    static void attachFromEnvironment();

    struct Impl;

  private:
    NEExtensionHost(NEExtensionHostConfiguration configuration, Print print, Ended ended, Terminate terminate);
    void stopCompleted();
    std::shared_ptr<Impl> impl_;
};

} // namespace platform
