// Reading the remotes of a profile and moving through them between attempts.
#include "core/transport/remote_list.hpp"

#include <array>

#include "core/foundation/host_port.hpp"
#include "core/foundation/log.hpp"

namespace quor {

namespace {

// Builds the list of remotes from a profile, a single host or an override, and tracks the current
// attempt as a pair of indexes: which remote, and which of its addresses. Queries read that pair,
// next() advances it, and operations that reorder or filter the list set it back to the start,
// since old indexes would point at a different remote or past the end. Lookup results live in the
// items, which are shared by reference count. The list can become empty after filtering;
// primary_index() then raises.
constexpr std::size_t MAX_HOST_ARG = 256;
constexpr std::size_t MAX_SHORT_ARG = 16; // port and protocol words

// A <connection> block is a small profile of its own with a budget of its own.
OptionList::Limits connection_block_limits()
{
    return OptionList::Limits("<connection> block is too large", 4096, 64, 16, 512, 64);
}

// Directives a user may put in a block that this client does not honour there.
constexpr std::array<const char*, 3> BLOCK_UNSUPPORTED = {"http-proxy", "http-proxy-option", "http-proxy-user-pass"};

} // namespace

// Installs a new list instead of editing the present one, which other items with the same host may
// share.
void RemoteList::Item::set_ip_addr(const IP::Addr& addr)
{
    ResolvedAddrList::Ptr list(new ResolvedAddrList());
    list->emplace_back(new ResolvedAddr(addr));
    addresses = std::move(list);
}

RemoteList::RemoteList(const OptionList& options, const std::string& connection_tag, unsigned int flags)
{
    if (!connection_tag.empty())
        directives_.connection = connection_tag;

    // The top level is read first because it fills the defaults that each block then starts from.
    // This also puts top-level remotes ahead of block remotes, wherever they stand in the profile.
    Defaults defaults;
    read_directives(options, defaults);

    if (const OptionList::IndexList* blocks = options.get_index_ptr(directives_.connection))
        for (const unsigned int i : *blocks)
            if (i < options.size())
                read_connection_block(options[i], defaults, flags);

    if (items_.empty())
        throw option_error("remote option not specified");
}

RemoteList::RemoteList(const std::string& host, const std::string& port, const Protocol& protocol,
                       const std::string& title)
{
    HostPort::validate_port(port, title);
    items_.emplace_back(new Item(host, port, protocol));
}

// The override is held as a plain pointer and asked again on each next(), so it must outlive the
// list or be replaced. If it yields null here, the list stays empty.
RemoteList::RemoteList(RemoteOverride* override) : remote_override_(override)
{
    next();
}

// Protocol and port are taken before any remote is read, so they apply to remotes written above
// them too. Remotes are appended, which lets the blocks add to the same list.
void RemoteList::read_directives(const OptionList& options, Defaults& defaults)
{
    if (const Option* o = options.get_ptr(directives_.proto))
        defaults.protocol = Protocol::parse(o->get(1, MAX_SHORT_ARG), Protocol::SUFFIX_CLIENT);
    if (const Option* o = options.get_ptr(directives_.port))
    {
        const std::string& port = o->get(1, MAX_SHORT_ARG);
        HostPort::validate_port(port, "port");
        defaults.port = port;
    }

    const OptionList::IndexList* remotes = options.get_index_ptr(directives_.remote);
    if (!remotes)
        return;
    for (const unsigned int i : *remotes)
    {
        if (i >= options.size())
            continue;
        const Option& o = options[i];
        o.touch();
        Item::Ptr item(new Item(o.get(1, MAX_HOST_ARG), defaults.port, defaults.protocol));
        // Position of the protocol word. In "remote host 443 proto" the port is argument 2 and the
        // protocol argument 3; when argument 2 names a local kind, it is itself the protocol and
        // the port is left empty.
        std::size_t proto_arg = 2;
        if (o.size() > 2)
        {
            const std::string& arg = o.get(2, MAX_SHORT_ARG);
            if (Protocol::is_local_type(arg))
                item->port.clear();
            else
            {
                HostPort::validate_port(arg, "port");
                item->port = arg;
                proto_arg = 3;
            }
            if (o.size() > proto_arg)
                item->protocol = Protocol::parse(o.get(proto_arg, MAX_SHORT_ARG), Protocol::SUFFIX_CLIENT);
        }
        items_.push_back(std::move(item));
    }
}

// Parses the block's text as a separate option list and reads its remotes. A <connection> nested
// inside is not followed, as read_directives looks up only protocol, port and remotes.
void RemoteList::read_connection_block(const Option& opt, const Defaults& defaults, unsigned int flags)
{
    opt.touch();
    try
    {
        const std::string& text = opt.get(1, Option::MULTILINE);
        OptionList::Limits limits = connection_block_limits();
        OptionList block;
        block.parse_from_config(text, &limits);
        block.update_map();

        if (flags & NOTE_UNSUPPORTED)
            for (const char* directive : BLOCK_UNSUPPORTED)
                if (block.get_index_ptr(directive))
                    QUOR_LOG("NOTE: " << directive << " directive is not currently supported in <connection> blocks");

        // The top level's "proto" and "port" apply inside the block; the block's own
        // ones apply to its remotes only.
        Defaults block_defaults = defaults;
        read_directives(block, block_defaults);
    }
    catch (Exception& e)
    {
        // Caught by reference and rethrown with a bare throw, so the caller receives the same
        // exception with its label changed to name the block.
        e.remove_label("option_error");
        e.add_label("connection_block");
        throw;
    }
}

// Guards access to the current remote: with an empty list index 0 is already out of range, so this
// raises instead of letting a caller index past the end.
std::size_t RemoteList::primary_index() const
{
    if (item_index_ >= items_.size())
        throw remote_list_error("current remote server item is undefined");
    return item_index_;
}

// Null output pointers are skipped, so a caller can ask for just the parts it needs. Raises on an
// empty list.
bool RemoteList::endpoint_available(std::string* host, std::string* port, Protocol* protocol) const
{
    const Item& item = *items_[primary_index()];
    if (host)
        *host = item.host;
    if (port)
        *port = item.port;
    const bool cached = item.addresses && address_index_ < item.addresses->size();
    if (protocol)
    {
        *protocol = item.protocol;
        // Adjusts the caller's copy to the address's IP version; the item keeps the protocol from
        // the profile, which later addresses start from.
        if (cached)
            protocol->mod_addr_version((*item.addresses)[address_index_]->addr);
    }
    return cached;
}

void RemoteList::cached_ip_address_list(IP::AddrList& out) const
{
    for (const Item::Ptr& item : items_)
        if (item->addresses)
            for (const ResolvedAddr::Ptr& a : *item->addresses)
                out.add(a->addr);
}

// Returns the first match that has addresses, as the list's own item and not a copy, or null. A
// remote with the same host but no results yet is passed over.
RemoteList::Item::Ptr RemoteList::search_server_host(const std::string& host) const
{
    for (const Item::Ptr& item : items_)
        if (item->host == host && item->has_addresses())
            return item;
    return Item::Ptr();
}

// Walks the addresses of a remote before going on to the next remote, and wraps at the end. With
// two addresses on the first remote and none on the second, the position runs (0,0), (0,1), (1,0),
// then back to (0,0).
void RemoteList::next()
{
    if (remote_override_)
    {
        // An override item replaces the whole list, so the position is always its first address.
        // On null, the existing list rotates as usual.
        if (Item::Ptr item = remote_override_->get())
        {
            items_.clear();
            items_.push_back(std::move(item));
            item_index_ = address_index_ = 0;
            return;
        }
    }

    // A remote without a lookup result has no further address to try, so it counts as used up.
    bool moved = true;
    if (item_index_ < items_.size() && items_[item_index_]->addresses)
        moved = ++address_index_ >= items_[item_index_]->addresses->size();
    if (moved)
    {
        address_index_ = 0;
        if (++item_index_ >= items_.size())
            item_index_ = 0;
    }

    // Without caching, a remote is looked up again before each attempt on it. The
    // addresses of the remote being walked stay until they are used up: dropping them
    // here too would look the host up again, start over at its first address, and never
    // let rotation leave a host with several addresses.
    if (!cache_addresses_ && moved)
        reset_item(item_index_);
}

// An index out of range is ignored, which lets next() call this on an empty list. The position is
// left alone.
void RemoteList::reset_item(std::size_t index)
{
    if (index < items_.size())
        items_[index]->addresses.reset();
}

void RemoteList::reset_cache()
{
    for (const Item::Ptr& item : items_)
        item->addresses.reset();
    item_index_ = address_index_ = 0;
}

// Without a random source the profile's order stands. Pointers are shuffled, so each remote keeps
// its own lookup results.
void RemoteList::randomize()
{
    if (!random_source_)
        return;
    shuffle_uniform(items_, *random_source_);
    item_index_ = address_index_ = 0;
}

// Every remote gets the new host but keeps its port and protocol. Old addresses belong to the
// former host and must go. An empty host changes no names, yet still clears the lookups and the
// position.
void RemoteList::set_server_override(const std::string& host)
{
    if (!host.empty())
        for (const Item::Ptr& item : items_)
        {
            item->host = host;
            item->addresses.reset();
        }
    reset_cache();
}

void RemoteList::set_port_override(const std::string& port)
{
    if (!port.empty())
        for (const Item::Ptr& item : items_)
        {
            item->port = port;
            item->addresses.reset();
        }
    reset_cache();
}

// Drops remotes whose transport does not match and may leave none, so handle_proto_override checks
// for a match first. An undefined protocol filters nothing but still clears the cache.
void RemoteList::set_proto_override(const Protocol& protocol)
{
    if (protocol.defined())
        std::erase_if(items_, [&](const Item::Ptr& item) { return !item->protocol.transport_match(protocol); });
    reset_cache();
}

// A TCP proxy takes precedence over the requested protocol and raises, before anything is removed,
// if no remote could use it. A request that matches no remote is passed over: asking for TCP in a
// list of UDP remotes leaves list and lookups as they were.
void RemoteList::handle_proto_override(const Protocol& protocol, bool tcp_proxy)
{
    const auto any_of_class = [this](const Protocol& p) {
        return std::any_of(items_.begin(), items_.end(),
                           [&](const Item::Ptr& item) { return item->protocol.transport_match(p); });
    };
    if (tcp_proxy)
    {
        const Protocol tcp(Protocol::TCPv4);
        if (!any_of_class(tcp))
            throw option_error("cannot connect via TCP-based proxy because no TCP server entries exist in profile");
        set_proto_override(tcp);
    }
    else if (protocol.defined() && any_of_class(protocol))
        set_proto_override(protocol);
}

// Removes remotes never looked up as well as those whose lookup gave an empty list. The survivors
// keep their addresses, unlike after the overrides above.
void RemoteList::prune_uncached()
{
    std::erase_if(items_, [](const Item::Ptr& item) { return !item->has_addresses(); });
    item_index_ = address_index_ = 0;
}

} // namespace quor
