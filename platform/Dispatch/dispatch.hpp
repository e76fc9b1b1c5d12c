// Our stand-in for the dispatch library: serial and concurrent queues run by threads of
// their own, work items that can be cancelled before they run, delayed work, counting
// semaphores with a time-out, and read sources on a descriptor. Each queue owns its
// threads and joins them when it is destroyed (a queue destroyed from one of its own
// tasks lets that thread finish by itself), so no test or program ends with a thread
// still running queue work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform {

using DispatchTime = std::chrono::steady_clock::time_point;

// A block of work that can be cancelled until it starts; cancelling after it started
// changes nothing. Performing a cancelled item does nothing.
class DispatchWorkItem
{
  public:
    explicit DispatchWorkItem(std::function<void()> block);
    void perform();
    void cancel();
    bool isCancelled() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue>
{
  public:
    enum class Attributes
    {
        serial,
        concurrent,
    };

    static std::shared_ptr<DispatchQueue> make(std::string label, Attributes attributes = Attributes::serial);
    // The process's main queue: a serial queue whose work runs on whichever thread calls
    // dispatch_main(), or on a thread of its own when nobody does (as in tests).
    static std::shared_ptr<DispatchQueue> main();
    // The default-priority global queue (concurrent).
    static std::shared_ptr<DispatchQueue> global();

    virtual ~DispatchQueue();

    const std::string& label() const;
    Attributes attributes() const;

    void async(std::function<void()> block);
    void async(std::shared_ptr<DispatchWorkItem> item);
    // Runs the block on the queue and waits for it. Calling sync on a serial queue from
    // its own task is a deadlock on the platform; the stand-in runs the block inline.
    void sync(const std::function<void()>& block);
    // Barrier work on a concurrent queue waits for everything before it and holds back
    // everything after it; on a serial queue it is ordinary work.
    void asyncBarrier(std::function<void()> block);
    void syncBarrier(const std::function<void()>& block);
    void asyncAfter(DispatchTime deadline, std::shared_ptr<DispatchWorkItem> item);
    void asyncAfter(DispatchTime deadline, std::function<void()> block);

    // Test hook: true when called from a task of this queue.
    bool isCurrent() const;

  protected:
    DispatchQueue(std::string label, Attributes attributes);

  private:
    // A read source on the global queue runs its handlers as one of that queue's threads.
    friend class DispatchSourceRead;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

// Runs the main queue on the calling thread until dispatch_main_quit() is called, then
// returns the status given there. The platform's dispatch_main never returns; ours does,
// so that a program can end in order: it returns once the work queued or running on
// other queues has ended too (delayed work not yet due aside), or after a few seconds
// when some does not end.
int dispatch_main();
void dispatch_main_quit(int status);

class DispatchSemaphore
{
  public:
    explicit DispatchSemaphore(long value);
    void signal();
    void wait();
    // True when the semaphore was taken, false when the time-out passed first.
    bool wait(std::chrono::milliseconds timeout);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// A read source on a descriptor: once activated, its event handler runs (on the source's
// queue, one call at a time) whenever the descriptor is readable. cancel() stops further
// events; the cancel handler then runs once, after any running event handler has
// returned. Destroying an activated source that was never cancelled cancels it.
class DispatchSourceRead : public std::enable_shared_from_this<DispatchSourceRead>
{
  public:
    // nullptr queue: the default-priority global queue. Returns nullptr when the source
    // cannot be made (also when a test asked for the next creation to fail).
    static std::shared_ptr<DispatchSourceRead> make(int fd, DispatchQueuePtr queue = nullptr);
    ~DispatchSourceRead();

    int handle() const;
    void setEventHandler(std::function<void()> handler);
    void setCancelHandler(std::function<void()> handler);
    void activate();
    void cancel();
    bool isCancelled() const;

    // Test hook: the next make() fails.
    static void failNextMake();

  private:
    DispatchSourceRead(int fd, DispatchQueuePtr queue);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

using DispatchSourceReadPtr = std::shared_ptr<DispatchSourceRead>;

} // namespace platform
