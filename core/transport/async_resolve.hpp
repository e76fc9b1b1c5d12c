// Name lookups off the event loop. The platform's resolver blocks, so each lookup runs
// on a short-lived detached thread of its own and its result is posted back to the
// owner's event loop, where resolve_callback receives it. A lookup that is no longer
// wanted is abandoned, never interrupted: its thread finishes and posts nothing.
//
//   async_resolve_name ─► lookup thread: blocking resolve ─► gate open and not abandoned?
//                                                              └► post ─► owner still wants it?
//                                                                          └► resolve_callback
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/resolver_base.hpp>
#include <asio/post.hpp>

#include "core/foundation/rc.hpp"

namespace quor {

// The door from lookup threads into one event loop. It closes when the event loop is
// destroyed, so a lookup that outlives its loop (even one nobody abandoned) has nowhere
// to post and drops its result.
class ResolveGate
{
  public:
    using Ptr = std::shared_ptr<ResolveGate>;

    // The gate of io_context, made on first use; call on the event-loop thread.
    static Ptr of(asio::io_context& io_context);

    // Runs post(io_context) while the loop is known to be alive; false when it has gone.
    template <typename Post>
    bool post_if_open(Post&& post)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!io_context_)
            return false;
        post(*io_context_);
        return true;
    }

    void close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        io_context_ = nullptr;
    }

    explicit ResolveGate(asio::io_context& io_context) : io_context_(&io_context) {}

  private:
    std::mutex mutex_;
    asio::io_context* io_context_;
};

// Mix-in for an owner that needs lookups of the resolver's kind (datagram or stream).
// Every member except the lookup thread's runs on the owner's event-loop thread.
template <typename RESOLVER>
class AsyncResolvable
{
  public:
    using resolver_type = RESOLVER;
    using results_type = typename RESOLVER::results_type;

    // One lookup. Counted atomically: the lookup thread, the owner and a posted handler
    // may each hold it.
    class ResolveThread : public RC<thread_safe_refcount>
    {
      public:
        using Ptr = RCPtr<ResolveThread>;

        // Starts the lookup thread. The caller's reference exists before the thread's, so
        // a thread that finishes at once cannot free the lookup under its creator.
        static Ptr start(asio::io_context& io_context, AsyncResolvable* owner, const std::string& host,
                         const std::string& port)
        {
            Ptr lookup(new ResolveThread(owner));
            std::thread([self = lookup, gate = ResolveGate::of(io_context), host, port]() {
                self->run(*gate, host, port);
            }).detach();
            return lookup;
        }

        // Event-loop thread only: after this no result of this lookup reaches the owner.
        void abandon() noexcept
        {
            abandoned_.store(true, std::memory_order_relaxed);
            owner_ = nullptr;
        }

      private:
        explicit ResolveThread(AsyncResolvable* owner) : owner_(owner) {}

        void run(ResolveGate& gate, const std::string& host, const std::string& port)
        {
            asio::io_context private_loop(1);
            RESOLVER resolver(private_loop);
            std::error_code error;
            results_type results = resolver.resolve(host, port, asio::ip::resolver_base::flags(), error);
            // This check only saves a useless post; the handler decides.
            if (abandoned_.load(std::memory_order_relaxed))
                return;
            gate.post_if_open([&](asio::io_context& loop) {
                asio::post(loop, [self = Ptr(this), error, results = std::move(results)]() mutable {
                    self->post_callback(error, std::move(results));
                });
            });
        }

        void post_callback(const std::error_code& error, results_type results)
        {
            if (abandoned_.load(std::memory_order_relaxed) || !owner_)
                return;
            AsyncResolvable* owner = owner_;
            abandon();
            owner->resolve_callback(error, std::move(results));
        }

        AsyncResolvable* owner_; // cleared when the lookup is abandoned or delivered
        std::atomic<bool> abandoned_{false};
    };

    explicit AsyncResolvable(asio::io_context& io_context) : io_context_(io_context) {}
    AsyncResolvable(const AsyncResolvable&) = delete;
    AsyncResolvable& operator=(const AsyncResolvable&) = delete;
    virtual ~AsyncResolvable() { async_resolve_cancel(); }

    virtual void resolve_callback(const std::error_code& error, results_type results) = 0;

    // Starts a lookup of host with port as the service. A lookup still pending is
    // abandoned: only the newest lookup may answer, or a late answer for an old name
    // would be taken for the new one.
    void async_resolve_name(const std::string& host, const std::string& port)
    {
        if (resolve_thread_)
            resolve_thread_->abandon();
        resolve_thread_ = ResolveThread::start(io_context_, this, host, port);
    }

    // Abandons the current lookup and lets the event loop run out of work again.
    void async_resolve_cancel()
    {
        if (resolve_thread_)
        {
            resolve_thread_->abandon();
            resolve_thread_.reset();
        }
        work_.reset();
    }

    // Keeps the event loop from running out of work while a lookup is outstanding.
    void hold_event_loop() { work_.emplace(io_context_.get_executor()); }

  protected:
    asio::io_context& resolve_io_context() noexcept { return io_context_; }

  private:
    asio::io_context& io_context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    typename ResolveThread::Ptr resolve_thread_;
};

} // namespace quor
