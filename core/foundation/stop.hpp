// The stop relay: lets another thread (the client API's stop()) reach every part of a
// running connection. Each part registers a Stop::Scope with the function that stops it;
// Stop::stop() runs them last registered first, and a scope made after the stop runs at
// once.
//
// Stop functions run without the relay's lock held. A stop function may therefore wait
// for the event-loop thread while that thread creates or destroys scopes of the same
// Stop; under a held lock that would deadlock. What stays guaranteed:
//  - each function runs at most once, and a scope destroyed before its turn is not run;
//  - a scope destroyed on another thread while its function is running waits for the
//    function to return, so the function never outlives what it was given. (A function
//    must not wait for the thread that destroys its own scope; functions that need the
//    event-loop thread post their work there, see AsioStopScope.)
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quor {

class Stop
{
  public:
    class Scope
    {
      public:
        // With a null stop nothing is registered and method is never called.
        Scope(Stop* stop, std::function<void()> method);
        ~Scope();

        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        friend class Stop;
        Stop* const stop_;
        std::function<void()> method_;
        int index_ = -1; // position in the stop's list; -1 when not registered
    };

    Stop() = default;
    Stop(const Stop&) = delete;
    Stop& operator=(const Stop&) = delete;

    // Runs every registered scope, last registered first. A call made while another call
    // is running the list (on any thread, including from a stop function) only sets the
    // flag: the running call takes care of every scope.
    void stop();

    bool stop_called() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::vector<Scope*> scopes_; // may hold nulls for scopes destroyed out of order
    bool stop_called_ = false;
    bool draining_ = false;
    Scope* running_ = nullptr; // scope whose function is running now, if any
    std::thread::id running_thread_;
};

} // namespace quor
