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
};

namespace {

// One lock orders every line, so captured lines keep their order of arrival and lines on
// standard error never interleave. Never destroyed: threads may still log while the
// program's statics are being torn down.
struct Sinks
{
    std::mutex mutex;
    std::vector<std::vector<LogLine>*> stack; // the captures' line lists, innermost last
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

void os_log_with_type(const OSLog& log, OSLogType type, const std::string& text)
{
    Sinks& s = sinks();
    std::lock_guard lock(s.mutex);
    if (!s.stack.empty())
    {
        s.stack.back()->push_back(LogLine{log.subsystem(), log.category(), type, -1, text});
        return;
    }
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
    Sinks& s = sinks();
    std::lock_guard lock(s.mutex);
    if (!s.stack.empty())
    {
        s.stack.back()->push_back(LogLine{"", "", OSLogType::default_, priority, text});
        return;
    }
    ::syslog(priority, "%s", text.c_str());
}

LogCapture::LogCapture() : impl_(new Impl)
{
    Sinks& s = sinks();
    std::lock_guard lock(s.mutex);
    s.stack.push_back(&impl_->lines);
}

LogCapture::~LogCapture()
{
    {
        Sinks& s = sinks();
        std::lock_guard lock(s.mutex);
        // Normally the innermost; a capture ended out of order leaves the others in place.
        s.stack.erase(std::remove(s.stack.begin(), s.stack.end(), &impl_->lines), s.stack.end());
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
