// The containing app's messages to the running provider and the pause and resume behind
// them. A request is a JSON object with "action" (any case): "PAUSE" with "time" in
// seconds, "RESUME", or "VPNSTATUS"; the reply is "success|<message>" or
// "error|<message>" in UTF-8, exactly one per request (for a resume, when it completes).
#include <cmath>
#include <cstdio>

#include "core/foundation/string.hpp"
#include "platform/Foundation/ns_json_serialization.hpp"
#include "Sources/QuorSDKTunnel/quor_packet_tunnel_provider.hpp"
#include "Sources/QuorSDKTunnel/quor_sdk_tunnel_darwin_notification_manager.hpp"

namespace quor {

namespace {

constexpr const char* actionKey = "action";
constexpr const char* timeKey = "time";
constexpr const char* resultErrorKey = "error";
constexpr const char* resumedNotification = "RESUMED";
constexpr const char* notPausedText = "VPN is not paused, cannot resume";

platform::NSData reply(const std::string& status, const std::string& message)
{
    const std::string text = status + "|" + message;
    return platform::NSData(text.begin(), text.end());
}

// A pause time the provider accepts: a number (not a boolean) of seconds, finite, above
// zero and at most the longest pause.
std::optional<double> pauseTime(const platform::NSDictionary& request, double maximum)
{
    const platform::NSValue* time = platform::lookup(request, timeKey);
    const platform::NSNumber* number = time != nullptr ? time->number() : nullptr;
    if (number == nullptr || number->isBool())
        return std::nullopt;
    const double seconds = number->doubleValue();
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > maximum)
        return std::nullopt;
    return seconds;
}

std::string twoDecimals(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

} // namespace

void QuorPacketTunnelProvider::handleAppMessage(const platform::NSData& messageData,
                                                AppMessageCompletion completionHandler)
{
    const auto answer = [&completionHandler](const std::string& status, const std::string& message) {
        if (completionHandler)
            completionHandler(reply(status, message));
    };

    platform::NSErrorPtr error;
    const std::optional<platform::NSValue> parsed =
        platform::NSJSONSerialization::JSONObjectWithData(messageData, platform::NSJSONReadingOptions::none, &error);
    if (!parsed)
    {
        answer("error", "JSON Error: " + (error ? error->localizedDescription() : std::string()));
        return;
    }
    const platform::NSDictionary* request = parsed->dictionary();
    const platform::NSValue* action = request != nullptr ? platform::lookup(*request, actionKey) : nullptr;
    if (request == nullptr || request->empty() || action == nullptr || action->string() == nullptr)
    {
        answer("error", "Invalid JSON or missing 'action'");
        return;
    }

    // Actions are matched in any case.
    std::string verb = *action->string();
    string::to_lower(verb);
    if (verb == "pause")
    {
        const std::optional<double> seconds = pauseTime(*request, maximumPauseSeconds);
        if (!seconds)
        {
            answer("error", "Invalid or missing 'time'");
            return;
        }
        pauseVPN(seconds);
        answer("success", "paused");
        return;
    }
    if (verb == "resume")
    {
        resumeVPN(true, [completionHandler](const std::optional<platform::NSDictionary>& result) {
            if (!completionHandler)
                return;
            const platform::NSValue* e = result ? platform::lookup(*result, resultErrorKey) : nullptr;
            if (e != nullptr && e->string() != nullptr)
                completionHandler(reply("error", *e->string()));
            else
                completionHandler(reply("success", "resumed"));
        });
        return;
    }
    if (verb == "vpnstatus")
    {
        std::string status = vpnStatusString();
        string::to_lower(status);
        answer("success", status);
        return;
    }
    answer("error", "Invalid Action");
}

void QuorPacketTunnelProvider::pauseVPN(std::optional<double> interval)
{
    const auto stateManager = vpnStateManager();
    if (!stateManager->canPause())
    {
        platform::os_log_error(log_, "VPN is already paused");
        return;
    }
    const double seconds = interval.value_or(0);
    platform::os_log_info(log_, "Pausing VPN for " + twoDecimals(seconds) + " seconds");
    const std::weak_ptr<platform::NEPacketTunnelProvider> weak = weak_from_this();
    stateManager->pauseVPN(seconds, [this, weak] {
        // Held to the end: whoever else holds the provider may let go while this runs.
        const auto self = weak.lock();
        if (!self)
            return;
        platform::os_log_info(log_, "Paused");
        setVpnStatusString("PAUSED");
    });
}

void QuorPacketTunnelProvider::resumeVPN(bool manualResume, ResumeCompletion completionHandler)
{
    platform::NSDictionary dictToSend;
    const auto stateManager = vpnStateManager();
    // A manual resume claims the paused state here, in one step with the test; the
    // automatic one was claimed by the state manager before it called.
    if (manualResume && !stateManager->claimResume())
    {
        platform::os_log_error(log_, notPausedText);
        handleResumeCompletion(manualResume, std::string(notPausedText), std::move(dictToSend), completionHandler);
        return;
    }
    platform::os_log_info(log_, "Resuming VPN");
    const std::weak_ptr<platform::NEPacketTunnelProvider> weak = weak_from_this();
    stateManager->reapplyStoredSettings(
        [this, weak, manualResume, dictToSend, completionHandler](std::optional<std::string> error) mutable {
            // This runs on the platform's queue: the provider is held until it is done.
            const auto self = weak.lock();
            if (!self)
                return;
            setVpnStatusString("CONNECTED");
            if (error)
            {
                const std::string text = "ResumeVPN error: " + *error;
                platform::os_log_error(log_, text);
                handleResumeCompletion(manualResume, text, std::move(dictToSend), completionHandler);
                return;
            }
            platform::os_log_info(log_, "Resumed");
            handleResumeCompletion(manualResume, std::nullopt, std::move(dictToSend), completionHandler);
        });
}

void QuorPacketTunnelProvider::handleResumeCompletion(bool manualResume, const std::optional<std::string>& error,
                                                      platform::NSDictionary dictToSend,
                                                      const ResumeCompletion& completionHandler)
{
    if (error)
        dictToSend.insert_or_assign(resultErrorKey, platform::NSValue(*error));
    else
        dictToSend.erase(resultErrorKey);
    if (manualResume)
    {
        if (completionHandler)
            completionHandler(dictToSend);
        return;
    }
    QuorSDKTunnelDarwinNotificationManager::shared().postNotificationWithNameUserInfo(resumedNotification, dictToSend);
}

void QuorPacketTunnelProvider::didTriggerAutoResume()
{
    resumeVPN(false, nullptr);
}

} // namespace quor
