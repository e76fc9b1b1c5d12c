// The protocol engine's misuse error ("proto_error: " + message). Lives on its own so
// that the control-channel wrapping, which runs inside the engine's send step, raises
// the same type as the engine.
#pragma once

#include "core/foundation/exception.hpp"

namespace quor {

QUOR_EXCEPTION(proto_error);

} // namespace quor
