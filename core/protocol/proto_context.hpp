// The protocol engine of one connection. Today it holds only the names that the
// settings layer gives it: its settings record and the errors of loading and pushing
// settings. The engine's own members (packet classification, key contexts, timers)
// join this class; the settings record stays in proto_context_config.hpp.
#pragma once

#include "core/protocol/proto_context_config.hpp"

namespace quor {

class ProtoContext
{
  public:
    using Config = ProtoContextConfig;
    using proto_option_error = quor::proto_option_error;
    using process_server_push_error = quor::process_server_push_error;
};

} // namespace quor
