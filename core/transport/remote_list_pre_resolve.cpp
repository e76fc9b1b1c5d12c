// Pre-resolution walks the list one item at a time; each lookup's answer continues it.
#include "core/transport/remote_list_pre_resolve.hpp"

#include "core/foundation/log.hpp"

namespace quor {

// Fills in the addresses of a remote list one host at a time on the event loop. A lookup leaves
// next() and its answer re-enters it through resolve_callback(), so position_ carries the walk
// between the two. A non-null notify_callback_ marks a run in progress, and a late answer that
// finds it null is dropped.
RemoteList::PreResolve::PreResolve(asio::io_context& io_context, RemoteList::Ptr remote_list, SessionStats::Ptr stats)
    : AsyncResolvable(io_context), remote_list_(std::move(remote_list)), stats_(std::move(stats))
{}

void RemoteList::PreResolve::start(NotifyCallback* callback)
{
    if (!callback)
        return;
    if (notify_callback_ || remote_list_->size() == 0 || !remote_list_->cache_addresses_)
    {
        callback->pre_resolve_done();
        return;
    }
    // Set before next(), which can finish within this call when every item already has addresses.
    notify_callback_ = callback;
    remote_list_->item_index_ = remote_list_->address_index_ = 0;
    position_ = 0;
    hold_event_loop();
    next();
}

void RemoteList::PreResolve::cancel()
{
    notify_callback_ = nullptr;
    position_ = 0;
    async_resolve_cancel();
}

void RemoteList::PreResolve::next()
{
    RemoteList& list = *remote_list_;
    for (; position_ < list.size(); ++position_)
    {
        Item& item = *list.items_[position_];
        if (item.has_addresses())
            continue;
        if (const Item::Ptr same_host = list.search_server_host(item.host))
            item.addresses = same_host->addresses;
        else
        {
            // position_ stays on this item until the answer arrives. With hosts a, a, b and
            // successful lookups, item 0 is looked up, item 1 copies its addresses and item 2 is
            // looked up.
            async_resolve_name(item.host, item.port);
            return; // resolve_callback goes on from here
        }
    }

    async_resolve_cancel();
    const bool any = std::any_of(list.items_.begin(), list.items_.end(),
                                 [](const Item::Ptr& item) { return item->has_addresses(); });
    // When nothing resolved, the attempts look each remote up themselves.
    if (any)
        list.prune_uncached();
    // State is reset before the call, so the callback may start another run.
    NotifyCallback* callback = notify_callback_;
    notify_callback_ = nullptr;
    position_ = 0;
    async_resolve_cancel();
    callback->pre_resolve_done();
}

void RemoteList::PreResolve::resolve_callback(const std::error_code& error, results_type results)
{
    if (!notify_callback_ || position_ >= remote_list_->size())
        return;
    // Stepping past the item even on error keeps a failed name from being looked up again without
    // end.
    Item& item = *remote_list_->items_[position_++];
    if (error)
    {
        QUOR_LOG("DNS pre-resolve error on " << item.host << ": " << error.message());
        if (stats_)
            stats_->error(Error::RESOLVE_ERROR);
    }
    else
        item.set_endpoint_range(results, remote_list_->random_source());
    next();
}

} // namespace quor
