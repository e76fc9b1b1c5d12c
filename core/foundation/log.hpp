// The core's log channel. Each thread has its own receiver slot; a log statement on a
// thread whose slot is empty produces nothing, and its text is not even formatted.
//
// The client API's receiver (which takes a LogInfo record) lives in a library above this
// one; it reaches the core through LogReceiver, for example with a small adapter that
// wraps each line into its record.
#pragma once

#include <sstream>
#include <string>

namespace quor {

class LogReceiver
{
  public:
    virtual ~LogReceiver() = default;
    // One log line, ending with a newline.
    virtual void log(const std::string& line) = 0;
};

class Log
{
  public:
    // The receiver of the calling thread, or null. Constant-initialised, so every thread
    // starts with an empty slot and no thread needs any set-up to log or to drop.
    inline static constinit thread_local LogReceiver* global_log = nullptr;

    // Installs a receiver into the calling thread's slot for its lifetime, then gives the
    // slot back to the receiver it replaced, so contexts nest.
    class Context
    {
      public:
        explicit Context(LogReceiver* receiver) noexcept : replaced_(global_log) { global_log = receiver; }
        ~Context() { global_log = replaced_; }
        Context(const Context&) = delete;
        Context& operator=(const Context&) = delete;

      private:
        LogReceiver* replaced_;
    };

    static bool defined() noexcept { return global_log != nullptr; }
};

} // namespace quor

// Logs the streamed expression followed by a newline through the thread's receiver.
#define QUOR_LOG(args)                                                                                                 \
    do                                                                                                                 \
    {                                                                                                                  \
        if (::quor::LogReceiver* quor_log_receiver_ = ::quor::Log::global_log)                                         \
        {                                                                                                              \
            std::ostringstream quor_log_os_;                                                                           \
            quor_log_os_ << args << '\n';                                                                              \
            quor_log_receiver_->log(quor_log_os_.str());                                                               \
        }                                                                                                              \
    } while (0)
