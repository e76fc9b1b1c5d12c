// The secrets tests' watch over freed memory: every heap block freed on a watched thread
// is searched for the needles (pieces of a secret) before it goes back, whoever frees it:
// operator delete, or free() as C libraries (libplist, mbedTLS) do. A block holds only what
// was written into it after it was handed out (the allocator fills every new block), so a
// find is a copy made while the block was in use, never bytes left by its last owner. In
// the instrumented build the sanitizer's allocator reports each free through its hook and
// fills new blocks when told to; elsewhere the allocation functions, free and realloc are
// replaced in freed_block_watch.cpp, which is why these tests are a program of their own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quor::test::secrets {

// Sets what freed blocks are searched for (and forgets what was found). Called on a thread
// that is not watched: the blocks that hold the needles, the old ones or the caller's,
// would be found when they are freed.
void set_needles(std::vector<std::string> needles);
// Stops every search, on every thread, and forgets the needles.
void stop_watching();

// Freed blocks found holding needle i since the needles were set.
int found(std::size_t i);
int found_total();
// With QUOR_WIPE_TRAP set in the environment, a find stops the program at once (under a
// debugger, where the block was freed).
void trap_on_find(bool on);
// Lets the allocator hand out again the blocks freed so far: the sanitizer's keeps them in
// a quarantine first.
void release_freed_blocks();

// Whether blocks freed on the calling thread are searched, for as long as the needles
// are set; a thread that was never marked is not watched.
void watch_this_thread(bool on);

// Watches the blocks freed on this thread while it lives.
struct Watch
{
    Watch() { watch_this_thread(true); }
    ~Watch() { watch_this_thread(false); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
};

// Searches the blocks freed on watched threads for the needles while it lives (stopping
// the program at a find under QUOR_WIPE_TRAP); the search ends however the test ends.
class Search
{
  public:
    Search(std::vector<const char*> names, std::vector<std::string> needles) : names_(std::move(names))
    {
        set_needles(std::move(needles));
        trap_on_find(true);
    }
    ~Search()
    {
        trap_on_find(false);
        stop_watching();
    }
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    // Names what the freed blocks held when any did.
    void expect_nothing_found() const
    {
        std::string held;
        for (std::size_t i = 0; i < names_.size(); ++i)
            held += std::string(names_[i]) + ": " + std::to_string(found(i)) + "; ";
        EXPECT_EQ(found_total(), 0) << held;
    }

  private:
    std::vector<const char*> names_;
};

} // namespace quor::test::secrets
