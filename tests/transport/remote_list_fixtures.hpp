// Pieces the remote-list and resolver tests share: a random source with a chosen draw,
// lookup results made from address texts, and a list of remotes read from a profile.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <asio/ip/basic_resolver_entry.hpp>
#include <asio/ip/tcp.hpp>

#include "core/crypto/random_api.hpp"
#include "core/foundation/ip_addr.hpp"
#include "core/transport/remote_list.hpp"
#include "tests/support/test_helpers.hpp"

namespace quor::test {

// Every 32-bit draw is the same chosen value.
class FixedRandom : public RandomAPI
{
  public:
    explicit FixedRandom(std::uint32_t draw) : draw_(draw) {}
    std::string name() const override { return "FixedRandom"; }
    bool is_crypto() const override { return false; }
    void rand_bytes(unsigned char* buf, std::size_t size) override { rand_bytes_noexcept(buf, size); }
    bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) override
    {
        for (std::size_t i = 0; i < size; ++i)
            buf[i] = static_cast<unsigned char>(draw_ >> (8 * (i % 4)));
        draws += size / 4;
        return true;
    }
    std::size_t draws = 0;

  private:
    std::uint32_t draw_;
};

using ResolverEntries = std::vector<asio::ip::basic_resolver_entry<asio::ip::tcp>>;

inline ResolverEntries lookup_results(const std::vector<std::string>& addresses)
{
    ResolverEntries out;
    for (const std::string& a : addresses)
        out.emplace_back(asio::ip::tcp::endpoint(asio::ip::make_address(a), 0), "host", "port");
    return out;
}

inline RemoteList::Ptr remotes_from_profile(const std::string& profile, unsigned int flags = 0)
{
    return RemoteList::Ptr(new RemoteList(read_profile(profile), "", flags));
}

// The addresses of an item as texts, in list order.
inline std::vector<std::string> address_texts(const RemoteList::Item& item)
{
    std::vector<std::string> out;
    if (item.addresses)
        for (const auto& a : *item.addresses)
            out.push_back(a->addr.to_string());
    return out;
}

} // namespace quor::test
