// An address with its netmask, as options give it: "addr/prefix", "addr/mask", or
// address and mask as two words. After a successful parse both have the same
// version and the mask is contiguous.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

#include "core/foundation/exception.hpp"
#include "core/foundation/ip_addr.hpp"

namespace quor::IP {

struct AddrMaskPair
{
    QUOR_EXCEPTION(addr_pair_mask_parse_error);

    // At most two terms: address and, optionally, netmask or prefix length.
    class StringPair
    {
      public:
        QUOR_SIMPLE_EXCEPTION(addr_pair_string_error);

        StringPair() = default;
        StringPair(std::string first, std::string second) : data_{std::move(first), std::move(second)}, size_(2) {}

        // Throws addr_pair_string_error on a third term.
        void push_back(const std::string& term);
        // Throws addr_pair_string_error for an index at or past size().
        const std::string& operator[](std::size_t i) const;
        std::size_t size() const noexcept { return size_; }

        // The terms joined by "/".
        std::string render() const;

      private:
        std::string data_[2];
        unsigned int size_ = 0;
    };

    // Each throws addr_pair_mask_parse_error and nothing else.
    static AddrMaskPair from_string(const std::string& text, Title title = Title());
    // An empty mask text means text1 is read like the one-text form. The title has
    // no default here, so that from_string(text, "title") is never taken for this.
    static AddrMaskPair from_string(const std::string& text1, const std::string& text2, Title title);
    static AddrMaskPair from_string_impl(const StringPair& pair, Title title = Title());
    [[noreturn]] static void error(const std::exception& e, const std::string& text, Title title);

    Addr addr;
    Addr netmask;
};

} // namespace quor::IP
