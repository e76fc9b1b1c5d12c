// Our stand-in for Foundation's error object: a domain, an integer code and a dictionary
// of user information, with the well-known keys the adapter and provider fill.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Foundation/ns_value.hpp"

namespace platform {

// The platform's own key strings.
inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* NSLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";
inline constexpr const char* NSUnderlyingErrorKey = "NSUnderlyingError";

class NSError
{
  public:
    NSError(std::string domain, std::int64_t code, NSDictionary userInfo = {});

    static std::shared_ptr<const NSError> make(std::string domain, std::int64_t code, NSDictionary userInfo = {})
    {
        return std::make_shared<const NSError>(std::move(domain), code, std::move(userInfo));
    }

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const NSDictionary& userInfo() const { return userInfo_; }

    // The description entry when there is one, else the platform's generic sentence
    // "The operation couldn’t be completed. (<domain> error <code>.)".
    std::string localizedDescription() const;
    // The failure-reason entry, or nothing.
    std::optional<std::string> localizedFailureReason() const;
    // The underlying error entry, or nullptr.
    std::shared_ptr<const NSError> underlyingError() const;

  private:
    std::string domain_;
    std::int64_t code_;
    NSDictionary userInfo_;
};

using NSErrorPtr = std::shared_ptr<const NSError>;

} // namespace platform
