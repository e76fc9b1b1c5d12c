// The watch takes for a copy only what was written into a block after the allocator
// handed it out: a block handed out again over memory where an unwatched free left a
// needle is not found when freed unwritten, and is found once the needle is written into
// it. Each way of allocating is taken on its own, since each is filled on its own.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tests/adapter_secrets/freed_block_watch.hpp"

namespace quor::test::secrets {
namespace {

constexpr std::align_val_t NEW_ALIGNMENT{64};

struct HandOut
{
    const char* name;
    std::size_t size;
    void* (*allocate)(std::size_t);
    void (*release)(void*);
};

void PrintTo(const HandOut& h, std::ostream* os)
{
    *os << h.name;
}

void releaseWithFree(void* p)
{
    std::free(p);
}

// The sanitizer's allocator fills the first 4 KiB of a new block even when not told to
// fill it all: the larger blocks hold their needle past that. The small one comes from
// glibc's per-thread cache, which hands back first the block freed last.
const HandOut handOuts[] = {
    {"MallocSmall", 64, [](std::size_t n) { return std::malloc(n); }, releaseWithFree},
    {"Malloc", 8192, [](std::size_t n) { return std::malloc(n); }, releaseWithFree},
    {"OperatorNew", 8192, [](std::size_t n) { return ::operator new(n); }, [](void* p) { ::operator delete(p); }},
    {"AlignedOperatorNew", 8192, [](std::size_t n) { return ::operator new(n, NEW_ALIGNMENT); },
     [](void* p) { ::operator delete(p, NEW_ALIGNMENT); }},
    {"AlignedAlloc", 8192, [](std::size_t n) { return std::aligned_alloc(64, n); }, releaseWithFree},
    {"Memalign", 8192, [](std::size_t n) { return ::memalign(64, n); }, releaseWithFree},
    {"PosixMemalign", 8192,
     [](std::size_t n) {
         void* p = nullptr;
         return ::posix_memalign(&p, 64, n) == 0 ? p : nullptr;
     },
     releaseWithFree},
    {"Valloc", 8192, [](std::size_t n) { return ::valloc(n); }, releaseWithFree},
    {"Pvalloc", 8192, [](std::size_t n) { return ::pvalloc(n); }, releaseWithFree},
    {"Calloc", 8192, [](std::size_t n) { return std::calloc(1, n); }, releaseWithFree},
    // The grown block's tail past the small block's bytes is new to its owner too.
    {"ReallocGrowing", 8192, [](std::size_t n) { return std::realloc(std::malloc(16), n); }, releaseWithFree},
};

const std::string STALE = "stale-needle-of-the-watch";

// Keeps the compiler from dropping stores into a block that is freed unread, or the block.
void touched(const void* p)
{
    asm volatile("" : : "r"(p) : "memory");
}

// A block handed out again over memory where an unwatched free left the needle, and where
// in the block that needle lies. Fails the test when the allocator never hands the memory
// back within a few rounds.
struct Reused
{
    char* block = nullptr;
    std::size_t needleAt = 0;
};

Reused handedBackOverTheNeedle(const HandOut& h)
{
    const std::size_t at = h.size - 40;
    for (int round = 0; round < 8; ++round)
    {
        auto* earlier = static_cast<char*>(h.allocate(h.size));
        if (earlier == nullptr)
            break;
        std::memcpy(earlier + at, STALE.data(), STALE.size());
        touched(earlier);
        const auto where = reinterpret_cast<std::uintptr_t>(earlier) + at;
        h.release(earlier);
        release_freed_blocks();
        auto* again = static_cast<char*>(h.allocate(h.size));
        const auto start = reinterpret_cast<std::uintptr_t>(again);
        if (again != nullptr && where >= start && where + STALE.size() <= start + h.size)
            return {again, where - start};
        h.release(again);
    }
    ADD_FAILURE() << h.name << ": the allocator never handed the freed memory back";
    return {};
}

class FreedBlockWatchHandOut : public testing::TestWithParam<HandOut>
{
  protected:
    void SetUp() override { set_needles({STALE}); }
    void TearDown() override { stop_watching(); }
};

TEST_P(FreedBlockWatchHandOut, FindsANeedleOnlyWhenItWasWrittenAfterTheBlockWasHandedOut)
{
    const HandOut& h = GetParam();

    const Reused unwritten = handedBackOverTheNeedle(h);
    ASSERT_NE(unwritten.block, nullptr);
    {
        Watch watch;
        h.release(unwritten.block);
    }
    EXPECT_EQ(found(0), 0) << "what the block's last owner left in it was taken for a copy";

    const int before = found(0);
    const Reused written = handedBackOverTheNeedle(h);
    ASSERT_NE(written.block, nullptr);
    std::memcpy(written.block + written.needleAt, STALE.data(), STALE.size());
    touched(written.block);
    {
        Watch watch;
        h.release(written.block);
    }
    EXPECT_EQ(found(0), before + 1) << "a copy written after the block was handed out";
}

INSTANTIATE_TEST_SUITE_P(Allocations, FreedBlockWatchHandOut, testing::ValuesIn(handOuts),
                         [](const testing::TestParamInfo<HandOut>& info) { return std::string(info.param.name); });

} // namespace
} // namespace quor::test::secrets
