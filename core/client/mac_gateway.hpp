// The default IPv4 gateway and the hardware address of the interface it is reached
// through, found the Darwin way: a route request on a routing socket, then two
// interface ioctls. The client sends the hardware address to servers that ask for peer
// information.
#pragma once

#include <cstddef>
#include <string>

#include "core/foundation/exception.hpp"
#include "core/foundation/ip_addr.hpp"
#include "core/foundation/mac_addr.hpp"

namespace quor {

QUOR_EXCEPTION(route_gateway_error);

class MacGatewayInfoV4
{
  public:
    enum Flags : unsigned int
    {
        ADDR_DEFINED = 1u << 0,
        MASK_DEFINED = 1u << 1,
        HWADDR_DEFINED = 1u << 2,
        IFACE_DEFINED = 1u << 3,
    };

    // The route request: a header and two IPv4 socket addresses (destination and netmask).
    static constexpr std::size_t ROUTE_REQUEST_SIZE = 124;
    static constexpr int ROUTE_REQUEST_SEQ = 1;
    // Replies are read into the header plus this much room for their addresses.
    static constexpr std::size_t ROUTE_REPLY_ROOM = 512;
    static constexpr std::size_t IFCONF_BUFFER_SIZE = 4096;
    // A routing socket also carries other processes' messages; this many are skipped at
    // most while waiting for the answer.
    static constexpr int MAX_ROUTE_READS = 1024;

    // Does the whole lookup; throws route_gateway_error.
    MacGatewayInfoV4();

    bool gateway_defined() const noexcept { return flags & ADDR_DEFINED; }
    bool netmask_defined() const noexcept { return flags & MASK_DEFINED; }
    bool hwaddr_defined() const noexcept { return flags & HWADDR_DEFINED; }
    bool iface_defined() const noexcept { return flags & IFACE_DEFINED; }

    std::string to_string() const;

    unsigned int flags = 0;
    IP::Addr gateway_addr;
    IP::Addr netmask;
    char iface[16] = {};
    MACAddr hwaddr;

  private:
    void query_route();
    void walk_route_reply(const unsigned char* msg, std::size_t len);
    void query_netmask();
    void query_hwaddr();
};

} // namespace quor
