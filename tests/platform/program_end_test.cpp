// What a thread that still runs while the program ends may use: the runtime's tables and
// the process-wide queues are never torn down, as on the platform. Each case runs in a
// fresh process that ends with exit(); its check runs from an exit handler registered
// before the case first used the stand-in, and so after the statics made since are gone,
// as a late thread would.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/Darwin/process_exit.hpp"
#include "platform/Dispatch/dispatch.hpp"
#include "platform/ObjC/objc_runtime.hpp"

namespace platform {
namespace {

// Plain globals: the end of the program leaves them alone.
std::atomic<int> g_seen{0};
std::shared_ptr<int>* g_owner = nullptr;
const char g_key = 0;
void (*g_check)() = nullptr;

// The check's verdict is the process's status.
void runCheck()
{
    g_check();
    ::_exit(g_seen.load());
}

// Runs the work on the queue and waits for it, within a bound.
void runOn(const DispatchQueuePtr& queue, void (*work)())
{
    DispatchSemaphore done(0);
    queue->async([done, work]() mutable {
        work();
        done.signal();
    });
    done.wait(std::chrono::seconds(5));
}

struct ProgramEndCase
{
    const char* name;
    void (*setUp)();
    // Leaves 0 in g_seen when the stand-in still works.
    void (*check)();
};

const ProgramEndCase cases[] = {
    {"an associated value is neither released nor lost, and goes when removed",
     [] {
         g_owner = new std::shared_ptr<int>(std::make_shared<int>(0));
         g_seen = 1;
         objc_setAssociatedObject(*g_owner, &g_key, std::shared_ptr<const void>(new int(0), [](const int* p) {
                                      delete p;
                                      g_seen = g_seen + 10;
                                  }),
                                  objc_AssociationPolicy::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
     },
     [] {
         if (g_seen != 1 || !objc_getAssociatedObject(*g_owner, &g_key))
             return;
         objc_removeAssociatedObjects(g_owner->get());
         if (g_seen == 11)
             g_seen = 0;
     }},
    {"the installed exit handler is still reached",
     [] {
         g_seen = 1;
         setExitHandler([state = std::make_shared<int>(1)](int status) { g_seen = g_seen - *state - status; });
     },
     [] { platform::exit(0); }},
    {"the global queue still runs work",
     [] {
         g_seen = 1;
         runOn(DispatchQueue::global(), [] {});
     },
     [] { runOn(DispatchQueue::global(), [] { g_seen = 0; }); }},
    {"the main queue still runs work",
     [] {
         g_seen = 1;
         runOn(DispatchQueue::main(), [] {});
     },
     [] { runOn(DispatchQueue::main(), [] { g_seen = 0; }); }},
};

TEST(ProgramEndDeathTest, RuntimeTablesAndQueuesOutliveTheProgramsStatics)
{
    // A fresh process per case: the stand-in's statics must be made after the handler is
    // registered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const ProgramEndCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                g_check = c.check;
                std::atexit(runCheck);
                c.setUp();
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

} // namespace
} // namespace platform
