// The per-thread receiver slot.
#include "core/foundation/log.hpp"

namespace quor {

thread_local LogReceiver* Log::global_log = nullptr;

} // namespace quor
