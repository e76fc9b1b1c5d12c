// The dispatch stand-in: queues run by threads of their own, delayed work, semaphores and
// read sources.
//
// A queue's state lives in a Core shared with its worker threads, so a queue destroyed
// from one of its own tasks can leave its threads to finish the remaining work and end by
// themselves. Otherwise the destructor lets the queued work run, drops delayed work that
// is not due, and joins every thread. Serial queues have one worker; concurrent queues
// add workers while work waits and none is idle (up to a bound), and only ever start the
// task at the head of the queue, so a barrier holds back everything queued after it.

#include "platform/Dispatch/dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

// ---------------------------------------------------------------- work items

struct DispatchWorkItem::State
{
    std::function<void()> block;
    std::atomic<bool> cancelled{false};
};

DispatchWorkItem::DispatchWorkItem(std::function<void()> block) : state_(std::make_shared<State>())
{
    state_->block = std::move(block);
}

void DispatchWorkItem::perform()
{
    if (!state_->cancelled.load() && state_->block)
        state_->block();
}

void DispatchWorkItem::cancel()
{
    state_->cancelled.store(true);
}

bool DispatchWorkItem::isCancelled() const
{
    return state_->cancelled.load();
}

// ---------------------------------------------------------------- queues

namespace {

// Most worker threads a concurrent queue starts (work beyond waits for a free one).
// Threads start only while work waits and no worker is idle; the bound is there for work
// that blocks (the platform's pool is bounded alike).
constexpr std::size_t kConcurrentWorkers = 64;

// The longest single wait for a deadline; far deadlines take several.
constexpr std::chrono::hours kLongestWait{1};

// How long dispatch_main() waits, once quit, for work on other queues to end: long
// enough for a task to finish what it does after the program's last step (a connection
// returning after its last report), short enough that work that never ends does not
// hold up the program's end for long.
constexpr std::chrono::seconds kOtherWorkAtEndWait{5};

// Work queued or running on any queue but the main queue, for the whole process. Never
// torn down: the threads that count down may still run while the program ends. The count
// is kept without the lock (every task passes here); the lock only orders the last
// count-down's wake-up against a waiter's look at the count.
struct OtherWork
{
    std::atomic<std::size_t> count{0};
    std::mutex mutex;
    std::condition_variable ended;
};

OtherWork& otherWork()
{
    static OtherWork& w = *new OtherWork;
    return w;
}

// Counts one task from when it is queued until it has run, with what its block held
// released, or is dropped unrun.
class OtherWorkCount
{
  public:
    OtherWorkCount() = default;
    OtherWorkCount(OtherWorkCount&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
    OtherWorkCount& operator=(OtherWorkCount&& other) noexcept
    {
        if (this != &other)
        {
            release();
            counted_ = std::exchange(other.counted_, false);
        }
        return *this;
    }
    ~OtherWorkCount() { release(); }

    static OtherWorkCount take()
    {
        otherWork().count.fetch_add(1);
        OtherWorkCount c;
        c.counted_ = true;
        return c;
    }

    void release() noexcept
    {
        if (!std::exchange(counted_, false))
            return;
        OtherWork& w = otherWork();
        if (w.count.fetch_sub(1) != 1)
            return;
        const std::lock_guard lock(w.mutex);
        w.ended.notify_all();
    }

  private:
    bool counted_ = false;
};

struct Task
{
    Task(std::function<void()> b, bool isBarrier) : block(std::move(b)), barrier(isBarrier) {}

    std::function<void()> block;
    bool barrier = false;
    OtherWorkCount counted;
};

struct Core;

// The queue whose task the calling thread is running, if any.
thread_local const Core* tl_current = nullptr;

struct Core
{
    Core(std::string l, DispatchQueue::Attributes a)
        : label(std::move(l)), attributes(a),
          max_workers(a == DispatchQueue::Attributes::concurrent ? kConcurrentWorkers : 1)
    {
    }

    const std::string label;
    const DispatchQueue::Attributes attributes;
    const std::size_t max_workers;
    bool is_main = false;

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Task> queue;
    std::multimap<DispatchTime, std::function<void()>> timers; // equal deadlines keep their order
    std::vector<std::thread> threads;
    std::size_t live = 0;     // workers started and not yet ended
    std::size_t idle = 0;     // workers waiting for work
    std::size_t starting = 0; // workers started that have not looked for work yet
    std::size_t running = 0;  // tasks running now
    bool barrier_running = false;
    bool stopping = false;

    // The main queue only: dispatch_main() runs its work on the caller's thread.
    bool main_loop_active = false;
    bool quit_requested = false;
    int quit_status = 0;

    // Call with the mutex held.
    void promote_due_timers()
    {
        if (timers.empty())
            return;
        const DispatchTime now = std::chrono::steady_clock::now();
        while (!timers.empty() && timers.begin()->first <= now)
        {
            Task task{std::move(timers.begin()->second), false};
            if (!is_main)
                task.counted = OtherWorkCount::take();
            queue.push_back(std::move(task));
            timers.erase(timers.begin());
        }
    }

    bool head_runnable() const
    {
        if (queue.empty())
            return false;
        if (queue.front().barrier)
            return running == 0;
        return !barrier_running && running < max_workers;
    }

    // Runs the head task with the lock released. Call with the lock held and the head
    // runnable.
    void run_head(std::unique_lock<std::mutex>& lock)
    {
        Task task = std::move(queue.front());
        queue.pop_front();
        ++running;
        if (task.barrier)
            barrier_running = true;
        lock.unlock();
        {
            const Core* saved = tl_current;
            tl_current = this;
            task.block();
            // Released still as this queue's task: what the block held may be the last
            // reference to this very queue.
            task.block = nullptr;
            tl_current = saved;
        }
        task.counted.release();
        lock.lock();
        --running;
        if (task.barrier)
            barrier_running = false;
        // Idle workers may have been waiting for this task to end (a barrier at the head).
        if (!queue.empty())
            cv.notify_all();
    }

    void wait_for_work(std::unique_lock<std::mutex>& lock)
    {
        ++idle;
        if (timers.empty())
            cv.wait(lock);
        else
        {
            // A copy: the timer may be gone (run or dropped) before the wait ends. Far
            // deadlines are waited for in steps (the loop looks again after each).
            const DispatchTime next = std::min(timers.begin()->first, std::chrono::steady_clock::now() + kLongestWait);
            cv.wait_until(lock, next);
        }
        --idle;
    }

    // Call with the mutex held, after adding work.
    void maybe_spawn(const std::shared_ptr<Core>& self)
    {
        if (stopping || (is_main && main_loop_active))
            return;
        const std::size_t waiting = queue.size() + (timers.empty() ? 0 : 1);
        if (idle + starting >= waiting || live >= max_workers)
            return;
        ++live;
        ++starting;
        try
        {
            threads.emplace_back([self] { self->worker(); });
        }
        catch (const std::system_error&)
        {
            // Out of threads: the work stays queued for a worker that exists or a later try.
            --live;
            --starting;
        }
    }

    void worker()
    {
        std::unique_lock lock(mutex);
        --starting;
        for (;;)
        {
            promote_due_timers();
            if (head_runnable())
            {
                run_head(lock);
                continue;
            }
            if (queue.empty() && stopping)
                break;
            // The main queue's own thread hands over to dispatch_main().
            if (is_main && main_loop_active)
                break;
            wait_for_work(lock);
        }
        --live;
        cv.notify_all();
    }

    void add(const std::shared_ptr<Core>& self, Task task)
    {
        std::lock_guard lock(mutex);
        if (!is_main)
            task.counted = OtherWorkCount::take();
        queue.push_back(std::move(task));
        maybe_spawn(self);
        // Every idle worker looks: the one that takes the task runs it, the others go back
        // to waiting. (A serial queue has one worker at most.)
        cv.notify_all();
    }

    void add_timer(const std::shared_ptr<Core>& self, DispatchTime deadline, std::function<void()> block)
    {
        std::lock_guard lock(mutex);
        if (stopping)
            return;
        timers.emplace(deadline, std::move(block));
        maybe_spawn(self);
        cv.notify_all();
    }

    void sync(const std::shared_ptr<Core>& self, const std::function<void()>& block, bool barrier)
    {
        // From one of this queue's own tasks the platform would deadlock (serial queue or
        // barrier); running inline is what such a caller means.
        if (tl_current == this)
        {
            block();
            return;
        }
        std::mutex done_mutex;
        std::condition_variable done_cv;
        bool done = false;
        std::exception_ptr failure;
        add(self, Task{[&] {
                           try
                           {
                               block();
                           }
                           catch (...)
                           {
                               failure = std::current_exception();
                           }
                           std::lock_guard l(done_mutex);
                           done = true;
                           done_cv.notify_one(); // under the lock: the waiter's frame outlives the call
                       },
                       barrier});
        std::unique_lock l(done_mutex);
        done_cv.wait(l, [&] { return done; });
        if (failure)
            std::rethrow_exception(failure);
    }

    void stop_and_join()
    {
        std::unique_lock lock(mutex);
        stopping = true;
        timers.clear();
        cv.notify_all();
        const bool own_thread = std::any_of(threads.begin(), threads.end(), [](const std::thread& t) {
            return t.get_id() == std::this_thread::get_id();
        });
        if (tl_current == this || own_thread)
        {
            // Destroyed from one of our own tasks: joining would wait for ourselves (and,
            // on a concurrent queue, other workers may wait for this task to end). They
            // hold the core and finish the queued work by themselves.
            for (std::thread& t : threads)
                t.detach();
            threads.clear();
            return;
        }
        while (!threads.empty())
        {
            std::vector<std::thread> joining = std::move(threads);
            threads.clear();
            lock.unlock();
            for (std::thread& t : joining)
                t.join();
            lock.lock();
        }
    }
};

// The main and global queues are never torn down, as the platform's are not: a thread
// still running while the program ends may post to them.
std::shared_ptr<Core> main_core()
{
    static const std::shared_ptr<Core>& core = *new std::shared_ptr<Core>([] {
        auto c = std::make_shared<Core>("com.apple.main-thread", DispatchQueue::Attributes::serial);
        c->is_main = true;
        return c;
    }());
    return core;
}

} // namespace

struct DispatchQueue::Impl
{
    std::shared_ptr<Core> core;
};

DispatchQueue::DispatchQueue(std::string label, Attributes attributes)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<Core>(std::move(label), attributes)}))
{
}

DispatchQueue::~DispatchQueue()
{
    impl_->core->stop_and_join();
}

std::shared_ptr<DispatchQueue> DispatchQueue::make(std::string label, Attributes attributes)
{
    return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(label), attributes));
}

std::shared_ptr<DispatchQueue> DispatchQueue::main()
{
    static const std::shared_ptr<DispatchQueue>& queue = *new std::shared_ptr<DispatchQueue>([] {
        std::shared_ptr<DispatchQueue> q(new DispatchQueue("com.apple.main-thread", Attributes::serial));
        q->impl_->core = main_core();
        return q;
    }());
    return queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global()
{
    static const std::shared_ptr<DispatchQueue>& queue =
        *new std::shared_ptr<DispatchQueue>(make("com.apple.root.default-qos", Attributes::concurrent));
    return queue;
}

const std::string& DispatchQueue::label() const
{
    return impl_->core->label;
}

DispatchQueue::Attributes DispatchQueue::attributes() const
{
    return impl_->core->attributes;
}

void DispatchQueue::async(std::function<void()> block)
{
    if (block)
        impl_->core->add(impl_->core, Task{std::move(block), false});
}

void DispatchQueue::async(std::shared_ptr<DispatchWorkItem> item)
{
    if (item)
        impl_->core->add(impl_->core, Task{[item] { item->perform(); }, false});
}

void DispatchQueue::sync(const std::function<void()>& block)
{
    if (block)
        impl_->core->sync(impl_->core, block, false);
}

void DispatchQueue::asyncBarrier(std::function<void()> block)
{
    if (block)
        impl_->core->add(impl_->core, Task{std::move(block), true});
}

void DispatchQueue::syncBarrier(const std::function<void()>& block)
{
    if (block)
        impl_->core->sync(impl_->core, block, true);
}

void DispatchQueue::asyncAfter(DispatchTime deadline, std::shared_ptr<DispatchWorkItem> item)
{
    if (item)
        impl_->core->add_timer(impl_->core, deadline, [item] { item->perform(); });
}

void DispatchQueue::asyncAfter(DispatchTime deadline, std::function<void()> block)
{
    if (block)
        impl_->core->add_timer(impl_->core, deadline, std::move(block));
}

bool DispatchQueue::isCurrent() const
{
    return tl_current == impl_->core.get();
}

// ---------------------------------------------------------------- main queue

int dispatch_main()
{
    const std::shared_ptr<Core> core = main_core();
    std::unique_lock lock(core->mutex);
    if (tl_current == core.get() || core->main_loop_active)
        return -1; // already running the main queue: a second loop could only deadlock
    // Take over from the queue's own thread, which ends after its current task.
    core->main_loop_active = true;
    core->cv.notify_all();
    while (!core->threads.empty())
    {
        std::vector<std::thread> joining = std::move(core->threads);
        core->threads.clear();
        lock.unlock();
        for (std::thread& t : joining)
            t.join();
        lock.lock();
    }
    for (;;)
    {
        // A quit asked for before the loop started ends it at once, so a program that
        // quits early does not hang here.
        if (core->quit_requested)
            break;
        core->promote_due_timers();
        if (core->head_runnable())
        {
            core->run_head(lock);
            continue;
        }
        core->wait_for_work(lock);
    }
    const int status = core->quit_status;
    core->quit_requested = false;
    core->quit_status = 0;
    core->main_loop_active = false;
    // Work left over goes back to a thread of the queue's own.
    core->maybe_spawn(core);
    lock.unlock();
    // What still runs on other queues (a connection returning after its last report,
    // releasing what it held) may use what the program tears down once it ends: the
    // program ends after it, or after a bound for work that never ends.
    OtherWork& w = otherWork();
    std::unique_lock other(w.mutex);
    w.ended.wait_for(other, kOtherWorkAtEndWait, [&] { return w.count.load() == 0; });
    return status;
}

void dispatch_main_quit(int status)
{
    const std::shared_ptr<Core> core = main_core();
    std::lock_guard lock(core->mutex);
    core->quit_requested = true;
    core->quit_status = status;
    core->cv.notify_all();
}

// ---------------------------------------------------------------- semaphores

struct DispatchSemaphore::State
{
    std::mutex mutex;
    std::condition_variable cv;
    long value = 0;
};

DispatchSemaphore::DispatchSemaphore(long value) : state_(std::make_shared<State>())
{
    state_->value = value;
}

void DispatchSemaphore::signal()
{
    std::lock_guard lock(state_->mutex);
    ++state_->value;
    state_->cv.notify_one();
}

void DispatchSemaphore::wait()
{
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->value > 0; });
    --state_->value;
}

bool DispatchSemaphore::wait(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(state_->mutex);
    const auto ready = [&] { return state_->value > 0; };
    const auto now = std::chrono::steady_clock::now();
    // A time-out past the clock's range (a caller meaning "forever") waits without one
    // rather than overflowing the deadline.
    if (timeout > std::chrono::duration_cast<std::chrono::milliseconds>(DispatchTime::max() - now))
        state_->cv.wait(lock, ready);
    else if (!state_->cv.wait_until(lock, now + timeout, ready))
        return false;
    --state_->value;
    return true;
}

// ---------------------------------------------------------------- read sources
//
// A watcher thread polls the descriptor together with an eventfd that cancel() signals.
// When the descriptor is readable it posts one event to the source's queue and waits for
// that event to end before polling again, so handlers never overlap and a level-triggered
// descriptor does not pile up events. On cancel it waits for the event in flight, posts
// the cancel handler (which then runs once, after the last event handler returned) and
// ends. A source on the global queue runs its events on the watcher itself, which then
// counts as one of that queue's threads: the global queue has no order to keep, and a
// hand-off per event would cost a packet path two thread switches and allocations.

namespace {

std::atomic<bool> g_fail_next_source{false};

} // namespace

struct DispatchSourceRead::Impl
{
    struct Shared
    {
        int fd = -1;
        int wake_fd = -1;
        DispatchQueuePtr queue;
        // Set when events run on the watcher thread as a thread of this (global) queue.
        const Core* inline_core = nullptr;
        std::mutex mutex;
        std::condition_variable cv;
        // Shared, so that each event takes a reference to the handler rather than a copy
        // of it (and of all it captured); never set to an empty function.
        std::shared_ptr<const std::function<void()>> event_handler;
        std::function<void()> cancel_handler;
        bool activated = false;
        bool in_flight = false;
        std::atomic<bool> cancelled{false};

        ~Shared()
        {
            if (wake_fd >= 0)
                ::close(wake_fd);
        }

        void post_cancel_handler(const std::shared_ptr<Shared>& self)
        {
            queue->async([self] {
                std::function<void()> on_cancel;
                std::shared_ptr<const std::function<void()>> on_event;
                {
                    std::lock_guard lock(self->mutex);
                    on_cancel = std::move(self->cancel_handler);
                    on_event = std::move(self->event_handler);
                    self->cancel_handler = nullptr;
                    self->event_handler = nullptr;
                }
                // The handlers often hold their owner; letting go of them here breaks
                // the cycle, as the platform does once a source is cancelled.
                on_event = nullptr;
                if (on_cancel)
                    on_cancel();
            });
        }

        void post_event(const std::shared_ptr<Shared>& self)
        {
            {
                // Checked with the flag under the lock: once cancel() has been seen here,
                // no new event starts, so the destructor can tell whether one is out.
                std::unique_lock lock(mutex);
                // No handler yet: an event would do nothing, and polling again at once
                // would spin while the data waits. Wait for a handler (or the cancel).
                cv.wait(lock, [&] { return event_handler || cancelled.load(); });
                if (cancelled.load())
                    return;
                in_flight = true;
            }
            if (inline_core)
            {
                const Core* const previous = std::exchange(tl_current, inline_core);
                run_event();
                tl_current = previous;
                return;
            }
            queue->async([self] { self->run_event(); });
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return !in_flight; });
        }

        void run_event()
        {
            std::shared_ptr<const std::function<void()>> handler;
            {
                std::lock_guard lock(mutex);
                if (!cancelled.load())
                    handler = event_handler;
            }
            if (handler)
                (*handler)();
            handler = nullptr;
            std::lock_guard lock(mutex);
            in_flight = false;
            cv.notify_all();
        }

        void watch(const std::shared_ptr<Shared>& self)
        {
            bool descriptor_usable = true;
            while (!cancelled.load())
            {
                pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
                const int n = ::poll(fds, descriptor_usable ? 2 : 1, -1);
                if (n < 0)
                {
                    if (errno == EINTR)
                        continue;
                    descriptor_usable = false; // nothing more to watch but the cancel
                    continue;
                }
                if (cancelled.load() || (fds[0].revents & POLLIN))
                    break;
                if (!descriptor_usable)
                    continue;
                if (fds[1].revents & POLLNVAL)
                {
                    // Closed under us: no events can come; wait for the cancel.
                    descriptor_usable = false;
                    continue;
                }
                if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
                    post_event(self);
            }
            post_cancel_handler(self);
        }
    };

    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::thread watcher;
};

std::shared_ptr<DispatchSourceRead> DispatchSourceRead::make(int fd, DispatchQueuePtr queue)
{
    if (g_fail_next_source.exchange(false) || fd < 0)
        return nullptr;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return nullptr;
    const bool on_global = !queue;
    std::shared_ptr<DispatchSourceRead> source(new DispatchSourceRead(fd, queue ? std::move(queue) : DispatchQueue::global()));
    source->impl_->shared->wake_fd = wake;
    if (on_global)
        source->impl_->shared->inline_core = source->impl_->shared->queue->impl_->core.get();
    return source;
}

DispatchSourceRead::DispatchSourceRead(int fd, DispatchQueuePtr queue) : impl_(std::make_unique<Impl>())
{
    impl_->shared->fd = fd;
    impl_->shared->queue = std::move(queue);
}

DispatchSourceRead::~DispatchSourceRead()
{
    const std::shared_ptr<Impl::Shared>& s = impl_->shared;
    bool activated = false;
    std::shared_ptr<const std::function<void()>> dropped_event; // released after the lock
    std::function<void()> dropped_cancel;
    {
        std::lock_guard lock(s->mutex);
        activated = s->activated;
        if (!activated)
        {
            // Never watched: nothing ran and nothing will; the handlers are just dropped
            // (what they hold may be going away with the owner).
            s->cancelled.store(true);
            dropped_event = std::move(s->event_handler);
            dropped_cancel = std::move(s->cancel_handler);
        }
    }
    if (activated)
        cancel();
    if (!impl_->watcher.joinable())
        return;
    // With an event out, the watcher waits for it to end, and the destroying thread may
    // be what holds it up (its own handler, a task ahead of it on the same queue, a lock
    // the handler wants): the watcher then ends by itself once the event has run. With
    // none out it only posts the cancel handler and ends, so joining is brief.
    bool event_out = false;
    {
        std::lock_guard lock(s->mutex);
        event_out = s->in_flight;
    }
    if (event_out)
        impl_->watcher.detach();
    else
        impl_->watcher.join();
}

int DispatchSourceRead::handle() const
{
    return impl_->shared->fd;
}

void DispatchSourceRead::setEventHandler(std::function<void()> handler)
{
    auto shared = handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
    std::shared_ptr<const std::function<void()>> previous; // released after the lock
    std::lock_guard lock(impl_->shared->mutex);
    if (impl_->shared->cancelled.load())
        return;
    previous = std::exchange(impl_->shared->event_handler, std::move(shared));
    impl_->shared->cv.notify_all();
}

void DispatchSourceRead::setCancelHandler(std::function<void()> handler)
{
    std::function<void()> previous; // released after the lock
    std::lock_guard lock(impl_->shared->mutex);
    if (!impl_->shared->cancelled.load())
        previous = std::exchange(impl_->shared->cancel_handler, std::move(handler));
}

void DispatchSourceRead::activate()
{
    const std::shared_ptr<Impl::Shared>& s = impl_->shared;
    {
        std::lock_guard lock(s->mutex);
        if (s->activated || s->cancelled.load())
            return;
        s->activated = true;
    }
    impl_->watcher = std::thread([s] { s->watch(s); });
}

void DispatchSourceRead::cancel()
{
    const std::shared_ptr<Impl::Shared>& s = impl_->shared;
    bool activated = false;
    {
        std::lock_guard lock(s->mutex);
        if (s->cancelled.exchange(true))
            return;
        activated = s->activated;
        s->cv.notify_all(); // a watcher waiting for a handler
    }
    if (activated)
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = ::write(s->wake_fd, &one, sizeof(one));
    }
    else
    {
        // Never watched: no event can be in flight, the cancel handler may run now.
        s->post_cancel_handler(s);
    }
}

bool DispatchSourceRead::isCancelled() const
{
    return impl_->shared->cancelled.load();
}

void DispatchSourceRead::failNextMake()
{
    g_fail_next_source.store(true);
}

} // namespace platform
