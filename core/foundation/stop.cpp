// The stop relay. The list is only touched under the lock; functions run outside it.
#include "core/foundation/stop.hpp"

#include <utility>

namespace quor {

Stop::Scope::Scope(Stop* stop, std::function<void()> method) : stop_(stop), method_(std::move(method))
{
    if (!stop_)
        return;
    {
        std::lock_guard lock(stop_->mutex_);
        if (!stop_->stop_called_)
        {
            index_ = int(stop_->scopes_.size());
            stop_->scopes_.push_back(this);
            return;
        }
    }
    // Registered after the stop: nothing will ever call it later, so run it now.
    if (method_)
        method_();
}

Stop::Scope::~Scope()
{
    if (!stop_)
        return;
    std::unique_lock lock(stop_->mutex_);
    auto& scopes = stop_->scopes_;
    if (index_ >= 0 && std::size_t(index_) < scopes.size() && scopes[std::size_t(index_)] == this)
    {
        scopes[std::size_t(index_)] = nullptr;
        while (!scopes.empty() && !scopes.back())
            scopes.pop_back();
    }
    index_ = -1;
    // The function may be running on the stopping thread right now; what it captured
    // belongs to this scope's owner, so wait until it is done. On the stopping thread
    // itself (a function destroying its own scope) there is nothing to wait for: the
    // function was moved out of the scope before it was called.
    const auto self = std::this_thread::get_id();
    stop_->done_.wait(lock, [&] { return stop_->running_ != this || stop_->running_thread_ == self; });
}

void Stop::stop()
{
    std::unique_lock lock(mutex_);
    stop_called_ = true;
    if (draining_)
        return;
    draining_ = true;

    // Clears the running state however a function leaves (return or exception).
    struct Finish
    {
        Stop& stop;
        std::unique_lock<std::mutex>& lock;
        ~Finish()
        {
            if (!lock.owns_lock())
                lock.lock();
            stop.running_ = nullptr;
            stop.draining_ = false;
            stop.done_.notify_all();
        }
    } finish{*this, lock};

    while (true)
    {
        while (!scopes_.empty() && !scopes_.back())
            scopes_.pop_back();
        if (scopes_.empty())
            break;
        Scope* scope = scopes_.back();
        scopes_.pop_back();
        scope->index_ = -1;
        std::function<void()> method = std::move(scope->method_);
        running_ = scope;
        running_thread_ = std::this_thread::get_id();

        lock.unlock();
        if (method)
            method();
        method = nullptr; // what it captured is released outside the lock too
        lock.lock();

        running_ = nullptr;
        done_.notify_all();
    }
}

bool Stop::stop_called() const
{
    std::lock_guard lock(mutex_);
    return stop_called_;
}

} // namespace quor
