// Reads the profile's "scramble" directive into the Scramble setting. The profile
// evaluation calls read_scramble_directive; its method-word mapping is
// scramble_method_from_string (ParseClientConfig::from_string forwards to it).
#pragma once

#include <string_view>

#include "core/foundation/option_list.hpp"
#include "core/foundation/scramble_setting.hpp"

namespace quor {

// "xormask", "xorptrpos", "reverse", "obfuscate" (exact case); anything else is none.
ScrambleMethod scramble_method_from_string(std::string_view word);

// The setting of the first "scramble" option; the default setting when there is none.
// Throws option_error for a malformed directive.
Scramble read_scramble_directive(const OptionList& options);

} // namespace quor
