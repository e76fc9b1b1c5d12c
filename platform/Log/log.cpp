// The unified and plain logs. Lines go to the innermost capturing sink when a test has
// installed one, otherwise unified-log lines to standard error and plain lines to
// syslog(3). Text is always passed on as data, never as a format.

#include "platform/Log/log.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <syslog.h>

namespace platform {

struct LogCapture::Impl
{
    std::vector<LogLine> lines;
    LineCallback onLine;
};

namespace {

// One lock orders every line, so captured lines keep their order of arrival and lines on
// standard error never interleave. Never destroyed: threads may still log while the
// program's statics are being torn down.
struct Sinks
{
    std::mutex mutex;
    struct Capture
    {
        std::vector<LogLine>* lines;
        const LogCapture::LineCallback* onLine;
    };
    std::vector<Capture> stack; // the captures, innermost last
};

Sinks& sinks()
{
    static Sinks* s = new Sinks;
    return *s;
}

const char* type_name(OSLogType type)
{
    switch (type)
    {
    case OSLogType::debug:
        return "Debug";
    case OSLogType::info:
        return "Info";
    case OSLogType::default_:
        return "Default";
    case OSLogType::error:
        return "Error";
    case OSLogType::fault:
        return "Fault";
    }
    return "Default";
}

} // namespace

OSLog::OSLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category))
{
}

const OSLog& OSLog::defaultLog()
{
    static const OSLog* log = new OSLog("", "");
    return *log;
}

namespace {

// Keeps the line in the innermost capture, if there is one, and then calls its callback
// outside the lock; false when no capture is installed.
bool capture(LogLine line)
{
    LogCapture::LineCallback onLine;
    {
        Sinks& s = sinks();
        std::lock_guard lock(s.mutex);
        if (s.stack.empty())
            return false;
        s.stack.back().lines->push_back(line);
        onLine = *s.stack.back().onLine;
    }
    if (onLine)
        onLine(line);
    return true;
}

} // namespace

void os_log_with_type(const OSLog& log, OSLogType type, const std::string& text)
{
    if (capture(LogLine{log.subsystem(), log.category(), type, -1, text}))
        return;
    Sinks& s = sinks();
    std::lock_guard lock(s.mutex);
    // Every line says where it was logged; the default log has no subsystem of its own.
    std::string line;
    if (!log.subsystem().empty() || !log.category().empty())
        line += "[" + log.subsystem() + ":" + log.category() + "] ";
    else
        line += "[default log] ";
    line += type_name(type);
    line += ": ";
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void syslog_line(int priority, const std::string& text)
{
    if (capture(LogLine{"", "", OSLogType::default_, priority, text}))
        return;
    Sinks& s = sinks();
    std::lock_guard lock(s.mutex);
    ::syslog(priority, "%s", text.c_str());
}

LogCapture::LogCapture() : LogCapture(LineCallback()) {}

LogCapture::LogCapture(LineCallback onLine) : impl_(new Impl{{}, std::move(onLine)})
{
    Sinks& s = sinks();
    std::lock_guard lock(s.mutex);
    s.stack.push_back({&impl_->lines, &impl_->onLine});
}

LogCapture::~LogCapture()
{
    {
        Sinks& s = sinks();
        std::lock_guard lock(s.mutex);
        // Normally the innermost; a capture ended out of order leaves the others in place.
        s.stack.erase(std::remove_if(s.stack.begin(), s.stack.end(),
                                     [this](const Sinks::Capture& c) { return c.lines == &impl_->lines; }),
                      s.stack.end());
    }
    delete impl_;
}

std::vector<LogLine> LogCapture::lines() const
{
    Sinks& s = sinks();
    std::lock_guard lock(s.mutex);
    return impl_->lines;
}

bool LogCapture::contains(const std::string& text) const
{
    Sinks& s = sinks();
    std::lock_guard lock(s.mutex);
    return std::any_of(impl_->lines.begin(), impl_->lines.end(),
                       [&](const LogLine& l) { return l.text.find(text) != std::string::npos; });
}

} // namespace platform
