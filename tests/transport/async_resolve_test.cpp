/*
 * Checks that an asynchronous name lookup gives its answer once, on the event loop's thread, and
 * gives nothing after a cancel, a newer lookup or the end of its owner or loop. Owner derives from
 * the class under test and records what its callback receives. Some tests use asio's own resolver
 * with numeric addresses; the others use GatedResolver, whose lookup blocks its thread until the
 * test releases the host. The late-answer tests keep one order: start, abandon, release, wait for
 * the thread to finish, and only then look for a stray answer. The gates are shared by the whole
 * process and never reset, so each gated lookup needs a host name of its own.
 */
#include "core/transport/async_resolve.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <asio/ip/tcp.hpp>

#include "tests/support/transport/loop_helpers.hpp"

using namespace quor;
using namespace quor::test;

namespace {

// A resolver whose lookups wait until the test opens their host, so that the order in
// which lookups finish is the test's choice. Each answers 127.0.0.1 with the port given.
class GatedResolver
{
  public:
    using results_type = asio::ip::tcp::resolver::results_type;

    // The mutex guards both sets, and one condition variable announces changes to either, so
    // waiters must recheck their own host, as the predicates do.
    struct Gates
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::string> open;
        std::set<std::string> finished;

        // A host may be released before its lookup reaches the gate: the name stays in open, and
        // the lookup then passes without waiting.
        void release(const std::string& host)
        {
            std::lock_guard<std::mutex> lock(mutex);
            open.insert(host);
            changed.notify_all();
        }
        // Waits until the lookup of host has posted (or not) and its thread is done with it.
        bool wait_finished(const std::string& host)
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Gives the predicate's value, so false means that five seconds went by without the
            // lookup finishing.
            return changed.wait_for(lock, std::chrono::seconds(5), [&] { return finished.count(host) > 0; });
        }
    };
    // A static, because the tests hand over only the resolver's type and never hold the object
    // that does the lookup.
    static Gates& gates()
    {
        static Gates g;
        return g;
    }

    explicit GatedResolver(asio::io_context&) {}
    // Marks the host as finished here and not at the end of resolve(), because the caller still
    // has to deal with the answer after resolve() returns. A resolver that never resolved adds an
    // empty name, which no test waits for.
    ~GatedResolver()
    {
        Gates& g = gates();
        std::lock_guard<std::mutex> lock(g.mutex);
        g.finished.insert(host_);
        g.changed.notify_all();
    }

    // Blocks the lookup's thread with no time limit until its host is released. The wait gives up
    // the mutex meanwhile, so other lookups and release() can go on.
    results_type resolve(const std::string& host, const std::string& port, asio::ip::resolver_base::flags,
                         std::error_code& error)
    {
        host_ = host;
        Gates& g = gates();
        std::unique_lock<std::mutex> lock(g.mutex);
        g.changed.wait(lock, [&] { return g.open.count(host) > 0; });
        error = {};
        return results_type::create(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))),
            host, port);
    }

  private:
    std::string host_;
};

// The resolver type is a parameter so that the same recording owner works with asio's resolver and
// with the gated one.
template <typename Resolver>
class Owner : public AsyncResolvable<Resolver>
{
  public:
    using typename AsyncResolvable<Resolver>::results_type;
    explicit Owner(asio::io_context& io_context) : AsyncResolvable<Resolver>(io_context) {}

    // Adds "error" for a failure and one "host=address:port" entry for each endpoint, so comparing
    // the whole vector also catches an extra entry.
    void resolve_callback(const std::error_code& error, results_type results) override
    {
        thread = std::this_thread::get_id();
        if (error)
            answers.push_back("error");
        for (const auto& entry : results)
            answers.push_back(entry.host_name() + "=" + entry.endpoint().address().to_string() + ":"
                              + std::to_string(entry.endpoint().port()));
        // Cancelling from inside the callback is what lets a held loop run out of work. The this->
        // is needed because the base class depends on the template parameter.
        if (cancel_in_callback)
            this->async_resolve_cancel();
    }

    std::vector<std::string> answers;
    std::thread::id thread;
    bool cancel_in_callback = false;
};

} // namespace

TEST(AsyncResolve, DeliversTheAnswerOnTheEventLoopThread)
{
    asio::io_context loop;
    Owner<asio::ip::tcp::resolver> owner(loop);
    owner.async_resolve_name("127.0.0.1", "1194");
    ASSERT_TRUE(run_until(loop, [&] { return !owner.answers.empty(); }));
    EXPECT_EQ(owner.answers, std::vector<std::string>{"127.0.0.1=127.0.0.1:1194"});
    // The loop runs on the test's own thread, so an equal id shows that the callback did not run
    // on the lookup's thread.
    EXPECT_EQ(owner.thread, std::this_thread::get_id());
}

TEST(AsyncResolve, AFailedLookupArrivesAsAnErrorWithNoResults)
{
    asio::io_context loop;
    Owner<asio::ip::tcp::resolver> owner(loop);
    owner.async_resolve_name("127.0.0.1", "no-such-service-here"); // fails locally, no query leaves
    ASSERT_TRUE(run_until(loop, [&] { return !owner.answers.empty(); }));
    EXPECT_EQ(owner.answers, std::vector<std::string>{"error"});
}

TEST(AsyncResolve, HeldEventLoopRunsUntilTheOwnerLetsGo)
{
    asio::io_context loop;
    Owner<asio::ip::tcp::resolver> owner(loop);
    owner.cancel_in_callback = true;
    // Must come before run(), which returns as soon as the loop has no work left; the hold keeps
    // it waiting while the lookup is on another thread.
    owner.hold_event_loop();
    owner.async_resolve_name("::1", "443");
    loop.run(); // returns only once the callback has dropped the hold
    EXPECT_EQ(owner.answers, std::vector<std::string>{"::1=::1:443"});
}

// A lookup started while another is pending used to leave both answering: the late one
// would be taken for the new name.
TEST(AsyncResolve, ANewLookupAbandonsThePendingOne)
{
    asio::io_context loop;
    Owner<GatedResolver> owner(loop);
    owner.async_resolve_name("first.test", "1");
    owner.async_resolve_name("second.test", "2");
    // Only the second gate opens, so the first lookup is still blocked when the second one's
    // answer arrives.
    GatedResolver::gates().release("second.test");
    ASSERT_TRUE(run_until(loop, [&] { return !owner.answers.empty(); }));
    GatedResolver::gates().release("first.test");
    // Once the late thread is done, anything it posted is already queued, and the short run below
    // would deliver it.
    ASSERT_TRUE(GatedResolver::gates().wait_finished("first.test"));
    run_briefly(loop);
    EXPECT_EQ(owner.answers, std::vector<std::string>{"second.test=127.0.0.1:2"});
}

TEST(AsyncResolve, CancelledOrDestroyedOwnersGetNothing)
{
    asio::io_context loop;
    Owner<GatedResolver> owner(loop);
    owner.async_resolve_name("cancelled.test", "1");
    owner.async_resolve_cancel();
    auto doomed = std::make_unique<Owner<GatedResolver>>(loop);
    doomed->async_resolve_name("destroyed.test", "2");
    // The owner goes away while its lookup is still blocked at the gate. It leaves no record to
    // check, so the run below must simply pass without touching it.
    doomed.reset();

    GatedResolver::gates().release("cancelled.test");
    GatedResolver::gates().release("destroyed.test");
    ASSERT_TRUE(GatedResolver::gates().wait_finished("cancelled.test"));
    ASSERT_TRUE(GatedResolver::gates().wait_finished("destroyed.test"));
    run_briefly(loop);
    EXPECT_TRUE(owner.answers.empty());
}

// A lookup thread that finished after its event loop was destroyed used to post into
// freed memory; the sanitizer build catches that.
TEST(AsyncResolve, ALookupThatOutlivesItsEventLoopPostsNothing)
{
    // Held by pointers so that the loop can be destroyed before its owner, the reverse of what the
    // usual declaration order would do.
    auto loop = std::make_unique<asio::io_context>();
    auto owner = std::make_unique<Owner<GatedResolver>>(*loop);
    owner->async_resolve_name("orphan.test", "1");
    loop.reset();
    GatedResolver::gates().release("orphan.test");
    ASSERT_TRUE(GatedResolver::gates().wait_finished("orphan.test"));
    EXPECT_TRUE(owner->answers.empty());
    // The owner's destructor runs here with its loop already gone, so that case is covered too.
    owner.reset();
}
