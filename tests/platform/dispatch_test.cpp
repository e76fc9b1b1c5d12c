// Queues, delayed work, semaphores and read sources of the dispatch stand-in.

#include "platform/Dispatch/dispatch.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

using namespace platform;
using namespace std::chrono_literals;

TEST(DispatchQueue, SerialQueueRunsWorkInOrder)
{
    auto q = DispatchQueue::make("serial");
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i)
        q->async([&seen, i] { seen.push_back(i); });
    q->sync([] {});
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}
