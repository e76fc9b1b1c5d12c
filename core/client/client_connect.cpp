// The connect and reconnect state machine on the core's clock.
#include "core/client/client_connect.hpp"

namespace quor {

template class ClientConnectT<AsioTimeClock>;

} // namespace quor
