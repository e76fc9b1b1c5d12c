// The stop relay: order, skipped and late scopes, and functions that reach back into
// the relay or wait for another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <asio/io_context.hpp>

#include "core/foundation/asio_stop_scope.hpp"
#include "core/foundation/stop.hpp"

using namespace quor;

// Checks a relay that runs registered functions when stop() is called. A Stop::Scope registers its
// function on construction and withdraws it on destruction; stop() runs those still registered,
// newest first, and a scope made after that runs its function at once. Letters appended to a
// string record the order. Later tests have the functions destroy or create scopes and wait for
// other threads, and the last one sends the function through an asio event loop.
TEST(StopRelay, RunsScopesLastRegisteredFirst)
{
    Stop stop;
    std::string order;
    Stop::Scope a(&stop, [&] { order += 'A'; });
    Stop::Scope b(&stop, [&] { order += 'B'; });
    Stop::Scope c(&stop, [&] { order += 'C'; });
    stop.stop();
    EXPECT_EQ(order, "CBA");
    EXPECT_TRUE(stop.stop_called());
    // A second stop() runs nothing again, so the recorded order stays the same.
    stop.stop();
    EXPECT_EQ(order, "CBA");
}

TEST(StopRelay, SkipsDestroyedScopesAndRunsLateOnesAtOnce)
{
    Stop stop;
    std::string order;
    Stop::Scope a(&stop, [&] { order += 'A'; });
    auto b = std::make_unique<Stop::Scope>(&stop, [&] { order += 'B'; });
    auto c = std::make_unique<Stop::Scope>(&stop, [&] { order += 'C'; });
    b.reset();
    c.reset();
    Stop::Scope d(&stop, [&] { order += 'D'; });
    stop.stop();
    EXPECT_EQ(order, "DA");
    // The relay has already stopped, so the function runs inside this constructor and the string
    // has grown by the next line.
    Stop::Scope late(&stop, [&] { order += 'L'; });
    EXPECT_EQ(order, "DAL");
}

TEST(StopRelay, NullStopRegistersNothing)
{
    bool ran = false;
    Stop::Scope s(nullptr, [&] { ran = true; });
    EXPECT_FALSE(ran);
}

TEST(StopRelay, AFunctionMayDestroyAnotherScopeWhichThenDoesNotRun)
{
    Stop stop;
    std::string order;
    auto a = std::make_unique<Stop::Scope>(&stop, [&] { order += 'A'; });
    // Declared before b so that b's function can capture it, but filled after b, which makes its
    // scope the newest and the first to run.
    std::unique_ptr<Stop::Scope> self;
    Stop::Scope b(&stop, [&] {
        order += 'B';
        a.reset();
        self.reset(); // its own scope, too
        Stop::Scope inner(&stop, [&] { order += 'I'; });
    });
    self = std::make_unique<Stop::Scope>(&stop, [&] { order += 'S'; });
    stop.stop();
    // S runs first as the newest. B then destroys the scope of A before its turn comes, and the
    // inner scope runs at once because the relay is already stopping.
    EXPECT_EQ(order, "SBI");
}

TEST(StopRelay, AFunctionMayWaitForAThreadThatTouchesTheRelay)
{
    // The stop function waits for the event-loop thread, which meanwhile creates and
    // destroys scopes of the same relay; under a held lock this deadlocks.
    Stop stop;
    std::promise<void> loop_done;
    // Lives outside the function so that it can be joined after stop() returns; destroying a
    // std::thread that is still joinable ends the process.
    std::thread loop;
    Stop::Scope waits(&stop, [&] {
        loop = std::thread([&] {
            {
                Stop::Scope temporary(&stop, [] {});
            }
            loop_done.set_value();
        });
        // The time limit turns a deadlock into a test failure. ASSERT_EQ leaves only this lambda,
        // so stop() can still return and the thread can be joined.
        ASSERT_EQ(loop_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    });
    stop.stop();
    loop.join();
}

TEST(StopRelay, DestroyingAScopeWaitsForItsRunningFunction)
{
    Stop stop;
    std::promise<void> started;
    std::promise<void> release;
    std::atomic<bool> finished{false};
    auto scope = std::make_unique<Stop::Scope>(&stop, [&] {
        started.set_value();
        release.get_future().wait();
        finished = true;
    });
    std::thread stopper([&] { stop.stop(); });
    // Waits until the function is really running; otherwise the scope might be destroyed before
    // its turn and the function would not run at all.
    started.get_future().wait();
    std::thread destroyer([&] {
        scope.reset();
        EXPECT_TRUE(finished.load());
    });
    // Gives the destroyer time to reach reset() while the function is still blocked. If it arrives
    // later, the check still holds, because the function has then finished or is about to be
    // waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    release.set_value();
    destroyer.join();
    stopper.join();
}

TEST(AsioStopScope, PostsTheFunctionToTheEventLoop)
{
    asio::io_context io;
    Stop stop;
    std::thread::id ran_on;
    AsioStopScope scope(io, &stop, [&] { ran_on = std::this_thread::get_id(); });
    std::thread other([&] { stop.stop(); });
    other.join();
    // stop() has returned on the other thread, yet the id is still the default one: the function
    // was only queued, and runs once io.run() is called here.
    EXPECT_EQ(ran_on, std::thread::id());
    io.run();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}
