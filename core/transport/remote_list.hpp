// The ordered list of servers a connection may use, read from a profile's "remote"
// directives and <connection> blocks, with each remote's looked-up addresses and the
// current position (which remote, which of its addresses). Transports read the current
// remote and store their lookup results here; the connect state machine moves the
// position on between attempts with next().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/random_api.hpp"
#include "core/foundation/addr_list.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/ip_addr.hpp"
#include "core/foundation/number.hpp"
#include "core/foundation/option_list.hpp"
#include "core/foundation/protocol.hpp"
#include "core/foundation/rc.hpp"

namespace quor {

// Puts the elements in a uniformly random order: each position from the first to the
// one before last is swapped with a position drawn from it to the end.
template <typename Vector>
void shuffle_uniform(Vector& v, RandomAPI& random)
{
    if (v.size() < 2)
        return;
    for (std::size_t i = 0; i + 1 < v.size(); ++i)
    {
        std::uniform_int_distribution<std::size_t> dist(i, v.size() - 1);
        const std::size_t j = dist(random);
        if (j != i)
            std::swap(v[i], v[j]);
    }
}

class RemoteList : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<RemoteList>;

    QUOR_EXCEPTION(remote_list_error);

    enum Flags : unsigned int
    {
        // Log a note for proxy directives inside <connection> blocks, which are ignored.
        NOTE_UNSUPPORTED = 1,
    };

    class PreResolve; // looks up every remote before the first attempt (remote_list_pre_resolve.hpp)

    struct ResolvedAddr : public RC<thread_unsafe_refcount>
    {
        using Ptr = RCPtr<ResolvedAddr>;
        explicit ResolvedAddr(const IP::Addr& a) : addr(a) {}
        IP::Addr addr;
    };

    // Items with the same host may share one list.
    struct ResolvedAddrList : public std::vector<ResolvedAddr::Ptr>, public RC<thread_unsafe_refcount>
    {
        using Ptr = RCPtr<ResolvedAddrList>;
    };

    class Item : public RC<thread_unsafe_refcount>
    {
      public:
        using Ptr = RCPtr<Item>;

        Item() = default;
        Item(std::string host_arg, std::string port_arg, const Protocol& protocol_arg)
            : host(std::move(host_arg)), port(std::move(port_arg)), protocol(protocol_arg)
        {}

        bool has_addresses() const noexcept { return addresses && !addresses->empty(); }

        // Replaces the address list by the lookup's results in the resolver's order,
        // shuffled when a random source is given.
        template <typename Results>
        void set_endpoint_range(const Results& results, RandomAPI* random)
        {
            ResolvedAddrList::Ptr list(new ResolvedAddrList());
            for (const auto& entry : results)
                list->emplace_back(new ResolvedAddr(IP::Addr::from_asio(entry.endpoint().address())));
            if (random)
                shuffle_uniform(*list, *random);
            addresses = std::move(list);
        }

        void set_ip_addr(const IP::Addr& addr);

        // False when there is no address at index.
        template <typename Endpoint>
        bool get_endpoint(Endpoint& endpoint, std::size_t index) const
        {
            if (!addresses || index >= addresses->size())
                return false;
            endpoint.address((*addresses)[index]->addr.to_asio());
            endpoint.port(port_number());
            return true;
        }

        std::uint16_t port_number() const { return parse_number_throw<std::uint16_t>(port, "remote_port"); }

        std::string host;
        std::string port; // decimal text; empty for local kinds
        Protocol protocol;
        ResolvedAddrList::Ptr addresses; // null until looked up
    };

    // The directive names the list reads.
    struct Directives
    {
        std::string connection = "connection";
        std::string remote = "remote";
        std::string proto = "proto";
        std::string port = "port";
    };

    // Supplies the remote for each attempt in place of the profile's list.
    class RemoteOverride
    {
      public:
        virtual ~RemoteOverride() = default;
        // A new item, or null for no override this time.
        virtual Item::Ptr get() = 0;
    };

    // From a profile: top-level remotes, then those of each <connection> block.
    RemoteList(const OptionList& options, const std::string& connection_tag, unsigned int flags);
    // One remote; the port is validated under title.
    RemoteList(const std::string& host, const std::string& port, const Protocol& protocol, const std::string& title);
    // Remotes come from the override; the first one is fetched at once.
    explicit RemoteList(RemoteOverride* override);

    // --- queries
    std::size_t size() const noexcept { return items_.size(); }
    const Item& get_item(std::size_t index) const { return *items_.at(index); }
    Item& get_item(std::size_t index) { return *items_.at(index); }
    const std::string& first_server_host() const { return items_.at(0)->host; }
    std::size_t primary_index() const;
    std::size_t address_index() const noexcept { return address_index_; }
    void set_address_index(std::size_t index) noexcept { address_index_ = index; }
    bool cache_addresses() const noexcept { return cache_addresses_; }
    RandomAPI* random_source() const noexcept { return random_source_.get(); }

    // The current remote's host, port and (re-targeted to the current address when one
    // is cached) protocol; true when an address is cached.
    bool endpoint_available(std::string* host, std::string* port, Protocol* protocol) const;

    template <typename Endpoint>
    void get_endpoint(Endpoint& endpoint) const
    {
        if (!items_.at(primary_index())->get_endpoint(endpoint, address_index_))
            throw remote_list_error("current remote server endpoint is undefined");
    }

    // The current remote, where a finished lookup is stored.
    Item& current_item() { return *items_.at(primary_index()); }

    void cached_ip_address_list(IP::AddrList& out) const;
    Item::Ptr search_server_host(const std::string& host) const;

    // --- changes
    void next();
    void reset_item(std::size_t index);
    void reset_cache();
    void set_cache_addresses(bool value) noexcept { cache_addresses_ = value; }
    void set_random_source(RandomAPI::Ptr random) { random_source_ = std::move(random); }
    void set_remote_override(RemoteOverride* override) noexcept { remote_override_ = override; }
    void randomize();
    void set_server_override(const std::string& host);
    void set_port_override(const std::string& port);
    void set_proto_override(const Protocol& protocol);
    void handle_proto_override(const Protocol& protocol, bool tcp_proxy);
    void prune_uncached();

  private:
    struct Defaults
    {
        Protocol protocol{Protocol::UDPv4};
        std::string port = "1194";
    };

    void read_directives(const OptionList& options, Defaults& defaults);
    void read_connection_block(const Option& opt, const Defaults& defaults, unsigned int flags);

    bool cache_addresses_ = false;
    std::size_t item_index_ = 0;
    std::size_t address_index_ = 0;
    std::vector<Item::Ptr> items_;
    Directives directives_;
    RemoteOverride* remote_override_ = nullptr;
    RandomAPI::Ptr random_source_;
};

} // namespace quor
