// How transports print a socket endpoint in logs and error texts: address, a colon and
// the port, an IPv6 address in square brackets.
#pragma once

#include <string>

namespace quor {

template <typename Endpoint>
std::string endpoint_text(const Endpoint& endpoint)
{
    const std::string addr = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    return endpoint.address().is_v6() ? "[" + addr + "]:" + port : addr + ":" + port;
}

} // namespace quor
