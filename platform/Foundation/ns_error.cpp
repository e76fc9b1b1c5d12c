// Foundation's error object: the well-known user-information entries and the generic
// description the platform gives an error that carries none.

#include "platform/Foundation/ns_error.hpp"

namespace platform {

NSError::NSError(std::string domain, std::int64_t code, NSDictionary userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo))
{
}

std::string NSError::localizedDescription() const
{
    if (const NSValue* v = lookup(userInfo_, NSLocalizedDescriptionKey))
        if (const std::string* s = v->string())
            return *s;
    // The apostrophe is the platform's typographic one (U+2019), as it appears there.
    return "The operation couldn\u2019t be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::optional<std::string> NSError::localizedFailureReason() const
{
    if (const NSValue* v = lookup(userInfo_, NSLocalizedFailureReasonErrorKey))
        if (const std::string* s = v->string())
            return *s;
    return std::nullopt;
}

std::shared_ptr<const NSError> NSError::underlyingError() const
{
    if (const NSValue* v = lookup(userInfo_, NSUnderlyingErrorKey))
        return v->error();
    return nullptr;
}

} // namespace platform
