// Our stand-in for the two logs the adapter and provider write to: the unified log (a
// handle with a subsystem and a category, and levels) and the plain system log. Callers
// hand over finished text; nothing here treats it as a format. By default unified-log
// lines go to standard error and plain lines to syslog(3); tests install a capturing
// sink to read what was written.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

enum class OSLogType
{
    debug,
    info,
    default_,
    error,
    fault,
};

class OSLog
{
  public:
    OSLog(std::string subsystem, std::string category);
    // The default log (no subsystem, no category).
    static const OSLog& defaultLog();

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

  private:
    std::string subsystem_;
    std::string category_;
};

void os_log_with_type(const OSLog& log, OSLogType type, const std::string& text);
inline void os_log_info(const OSLog& log, const std::string& text)
{
    os_log_with_type(log, OSLogType::info, text);
}
inline void os_log_error(const OSLog& log, const std::string& text)
{
    os_log_with_type(log, OSLogType::error, text);
}

// The plain system log: one line per call, the text written verbatim.
void syslog_line(int priority, const std::string& text);

// What a sink sees of one line. The plain system log reports an empty subsystem and
// category and the syslog priority in `priority`.
struct LogLine
{
    std::string subsystem;
    std::string category;
    OSLogType type = OSLogType::default_;
    int priority = -1;
    std::string text;
};

// Installs a capturing sink for the lifetime of the object (sinks nest; the previous one
// comes back on destruction). Lines from every thread are kept in order of arrival.
class LogCapture
{
  public:
    using LineCallback = std::function<void(const LogLine&)>;

    LogCapture();
    // Also hands each captured line to onLine, on the thread that logged it, once the
    // line is kept and the logger is done with its own state (so the callback may log,
    // or let go of whatever object was logging).
    explicit LogCapture(LineCallback onLine);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    bool contains(const std::string& text) const;

  private:
    struct Impl;
    Impl* impl_;
};

} // namespace platform
