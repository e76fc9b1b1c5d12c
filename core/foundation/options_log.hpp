// Where the option code's log lines go: the calling thread's sink, dropped without one.
#pragma once

#include <functional>
#include <string>

namespace quor::options_detail {

using LogSink = std::function<void(const std::string&)>;
inline thread_local const LogSink* log_sink = nullptr;

inline void log_line(const std::string& line) {
  if (log_sink && *log_sink) (*log_sink)(line);
}

// Installs a sink on the current thread for its lifetime.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(LogSink sink) : sink_(std::move(sink)), prev_(log_sink) { log_sink = &sink_; }
  ~ScopedLogSink() { log_sink = prev_; }
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  LogSink sink_;
  const LogSink* prev_;
};

}  // namespace quor::options_detail
