// Checks of host names and port numbers taken from profiles and overrides,
// before they reach a resolver or a socket.
#pragma once

#include <string>

#include "core/foundation/exception.hpp"

namespace quor::HostPort {

QUOR_EXCEPTION(host_port_error);

// Accepts 1 to 5 decimal digits with a value of 1 to 65535 and stores the value
// through value when given; otherwise throws host_port_error.
void validate_port(const std::string& port, const std::string& title, unsigned int* value = nullptr);

// Accepts 1 to 256 bytes of ASCII letters, digits, '-', '.' and ':' (so IPv6
// literals pass); otherwise throws host_port_error.
void validate_host(const std::string& host, const std::string& title);

} // namespace quor::HostPort
