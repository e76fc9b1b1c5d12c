// The logs: captured lines with their log, level and priority, nested captures, lines
// from several threads, and text passed on verbatim (never as a format).

#include "platform/Log/log.hpp"

#include <thread>

#include <syslog.h>

#include <gtest/gtest.h>

using namespace platform;

TEST(Log, CaptureKeepsUnifiedAndPlainLines)
{
    // The capture has to exist before the first line is logged, as it only collects what is
    // written during its lifetime.
    LogCapture capture;
    const OSLog log("com.example.tunnel", "adapter");
    os_log_info(log, "connected");
    // The text holds conversions with no arguments behind them. It must come out unchanged, which
    // the check on lines[1] confirms.
    os_log_error(log, "failed: %s %n %d");
    os_log_with_type(OSLog::defaultLog(), OSLogType::fault, "fault line");
    syslog_line(LOG_NOTICE, "plain %s line");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].subsystem, "com.example.tunnel");
    EXPECT_EQ(lines[0].category, "adapter");
    EXPECT_EQ(lines[0].type, OSLogType::info);
    EXPECT_EQ(lines[0].text, "connected");
    EXPECT_EQ(lines[1].type, OSLogType::error);
    EXPECT_EQ(lines[1].text, "failed: %s %n %d");
    EXPECT_EQ(lines[2].subsystem, "");
    EXPECT_EQ(lines[2].type, OSLogType::fault);
    EXPECT_EQ(lines[3].subsystem, "");
    EXPECT_EQ(lines[3].category, "");
    EXPECT_EQ(lines[3].priority, LOG_NOTICE);
    EXPECT_EQ(lines[3].text, "plain %s line");
    // Unified lines carry a type and have -1 as their priority, while plain lines carry a syslog
    // priority and leave subsystem and category empty. That is how a reader of the capture tells
    // the two apart.
    EXPECT_EQ(lines[0].priority, -1);
    EXPECT_TRUE(capture.contains("connected"));
    EXPECT_TRUE(capture.contains("plain %s"));
    EXPECT_FALSE(capture.contains("absent"));
}

TEST(Log, CapturesNestAndTheOuterOneComesBack)
{
    LogCapture outer;
    os_log_info(OSLog::defaultLog(), "one");
    {
        // While the inner capture lives it takes the lines alone and does not pass them on, so
        // "two" never reaches the outer one. When its scope ends, "three" goes to the outer
        // capture again.
        LogCapture inner;
        os_log_info(OSLog::defaultLog(), "two");
        EXPECT_TRUE(inner.contains("two"));
        EXPECT_FALSE(inner.contains("one"));
    }
    os_log_info(OSLog::defaultLog(), "three");
    EXPECT_TRUE(outer.contains("one"));
    EXPECT_FALSE(outer.contains("two"));
    EXPECT_TRUE(outer.contains("three"));
}

TEST(Log, CapturesEndedOutOfOrderLeaveTheOthersWorking)
{
    // Held by pointer so that the older capture can end first, an order that nested scopes cannot
    // produce. The newer one must not be cut off or left pointing at the one that is gone.
    auto first = std::make_unique<LogCapture>();
    auto second = std::make_unique<LogCapture>();
    first.reset();
    os_log_info(OSLog::defaultLog(), "still captured");
    EXPECT_TRUE(second->contains("still captured"));
}

TEST(Log, LinesFromSeveralThreadsAreAllKeptWhole)
{
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            const OSLog log("s", std::to_string(t));
            for (int i = 0; i < 100; ++i)
                os_log_info(log, std::to_string(t) + ":" + std::to_string(i));
        });
    // All writers are joined before the lines are read, so the count is final: 4 threads of 100
    // lines make 400.
    for (std::thread& t : threads)
        t.join();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 400u);
    // Each thread's own lines keep their order.
    int next[4] = {0, 0, 0, 0};
    for (const LogLine& l : lines)
    {
        // The category is the number of the writing thread and picks that thread's counter. Lines
        // of different threads may interleave freely; only the order within one thread is checked,
        // so for thread 2 the texts must be "2:0", "2:1" and so on.
        const int t = std::stoi(l.category);
        EXPECT_EQ(l.text, std::to_string(t) + ":" + std::to_string(next[t]));
        ++next[t];
    }
}

TEST(Log, UnifiedLinesGoToStandardErrorWithoutACapture)
{
    testing::internal::CaptureStderr();
    os_log_error(OSLog("com.example.tunnel", "provider"), "100% %s done");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("com.example.tunnel"), std::string::npos);
    EXPECT_NE(err.find("provider"), std::string::npos);
    // The percent signs arrive untouched and the log adds the line break itself.
    EXPECT_NE(err.find("100% %s done\n"), std::string::npos);
}

TEST(Log, DefaultLogLinesSayTheyCameFromTheDefaultLog)
{
    testing::internal::CaptureStderr();
    os_log_info(OSLog::defaultLog(), "VPN paused successfully");
    // The whole line is compared, so any change to the prefix, the level name or the spacing
    // breaks this test.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[default log] Info: VPN paused successfully\n");
}

TEST(Log, PlainLinesWithFormatCharactersAreSafeToSend)
{
    // Without a capture this reaches syslog(3); a text read as a format would crash here.
    syslog_line(LOG_DEBUG, "quor platform test %n%n%s%s");
}
