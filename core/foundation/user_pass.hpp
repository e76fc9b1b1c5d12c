// Credentials written into a profile: a directive such as "auth-user-pass" whose
// argument (normally an inline block) holds a user name line and an optional password
// line. The profile evaluation and the proxy settings read them through here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/exception.hpp"
#include "core/foundation/option_list.hpp"

namespace quor::UserPass {

QUOR_EXCEPTION(creds_error);

enum Flags : unsigned int
{
    CREDS_REQUIRED = 1,  // an absent option or one without lines is an error
    CREDS_TRY_FILE = 16, // a one-line argument names a file that holds the lines
};

// The longest credentials line, line feed included, and the longest argument.
constexpr std::size_t MAX_LINE = 1024;

// Reads the credentials option `name`: false when it is absent (unless required), true
// otherwise, with its first two lines appended to `lines` when it carries any. A line
// longer than MAX_LINE is refused rather than split, so that the tail of an overlong
// user name is never taken for a password.
bool parse(const OptionList& options, std::string_view name, unsigned int flags, std::vector<std::string>* lines);

} // namespace quor::UserPass
