// A counted list of distinct addresses, kept in the order each was first added
// (for example every address the remote list has resolved).
#pragma once

#include <vector>

#include "core/foundation/ip_addr.hpp"
#include "core/foundation/rc.hpp"

namespace quor::IP {

class AddrList : public std::vector<Addr>, public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<AddrList>;

    // Appends addr unless an equal address (version, value, IPv6 scope) is present.
    void add(const Addr& addr)
    {
        for (const Addr& a : *this)
            if (a == addr)
                return;
        push_back(addr);
    }
};

} // namespace quor::IP
