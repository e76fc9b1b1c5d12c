// Looking up every remote of a list before the first attempt, when address caching is
// on, so that the first attempts need no lookup and remotes whose names do not resolve
// leave the list. Items sharing a host share one lookup and one address list.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/protocol/session_stats.hpp"
#include "core/transport/async_resolve.hpp"
#include "core/transport/remote_list.hpp"

namespace quor {

class RemoteList::PreResolve : public virtual RC<thread_unsafe_refcount>,
                               public AsyncResolvable<asio::ip::tcp::resolver>
{
  public:
    using Ptr = RCPtr<PreResolve>;

    class NotifyCallback
    {
      public:
        // Made exactly once per start, unless the pre-resolution is cancelled.
        virtual void pre_resolve_done() = 0;

      protected:
        ~NotifyCallback() = default;
    };

    PreResolve(asio::io_context& io_context, RemoteList::Ptr remote_list, SessionStats::Ptr stats);

    // Runs when nothing is running, the list has items and caches addresses; otherwise
    // calls back at once. A null callback does nothing.
    void start(NotifyCallback* callback);
    // Stops a running pre-resolution; its callback is never made.
    void cancel();

  private:
    void next();
    void resolve_callback(const std::error_code& error, results_type results) override;

    RemoteList::Ptr remote_list_;
    SessionStats::Ptr stats_;
    NotifyCallback* notify_callback_ = nullptr;
    std::size_t position_ = 0;
};

} // namespace quor
