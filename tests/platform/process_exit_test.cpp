// The process end is a hook: a capture sees the status, and nothing exits.
#include <gtest/gtest.h>

#include "platform/Darwin/process_exit.hpp"

namespace platform {
namespace {

TEST(ProcessExit, CaptureRecordsStatusesAndTheHandlerBeforeComesBack)
{
    std::vector<int> outer;
    const ExitHandler before = setExitHandler([&outer](int status) { outer.push_back(status); });
    {
        ExitCapture capture;
        platform::exit(0);
        platform::exit(3);
        EXPECT_EQ(capture.statuses(), (std::vector<int>{0, 3}));
        EXPECT_TRUE(outer.empty());
    }
    platform::exit(7);
    EXPECT_EQ(outer, std::vector<int>{7});
    setExitHandler(before);
}

} // namespace
} // namespace platform
