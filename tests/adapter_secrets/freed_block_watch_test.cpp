// The watch itself. It takes for a copy only what was written into a block after the
// allocator handed it out: every way of allocating hands out, over memory that its last
// owner filled, a block holding none of those bytes in all that a free searches of it
// (the whole usable block in the plain build, where that is more than was asked for),
// large blocks too where they come from memory used before (in the plain build), and
// a free searches it to its last byte. realloc moves, shrinks and frees as the C library
// would, searching what it gives back and nothing it keeps; posix_memalign refuses what
// the C library refuses. The needles are counted one by one, only on watched threads, and
// the search ends when told. Each way of allocating is taken on its own, since each is
// filled on its own.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/adapter_secrets/freed_block_watch.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WATCHED_BY_THE_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define WATCHED_BY_THE_SANITIZER 1
#endif

namespace quor::test::secrets {
namespace {

constexpr std::align_val_t NEW_ALIGNMENT{64};

// All that a free searches of a block: in the instrumented build the sanitizer's
// allocator answers with the bytes asked for, which is what its hook searches.
std::size_t searched(const void* p)
{
    return malloc_usable_size(const_cast<void*>(p));
}

// Keeps the compiler from dropping stores into a block that is freed unread, or the block.
void touched(const void* p)
{
    asm volatile("" : : "r"(p) : "memory");
}

const std::string NEEDLE = "stale-needle-of-the-watch";
// What a block's last owner left all over it.
constexpr unsigned char LEFT_OVER = 0xA5;

// The first byte of a new block that is not as the allocator fills it, or nullopt. The
// plain build's allocator zeroes; the sanitizer's fills with a byte of its own choice (an
// option), the same all over and never the one a last owner left here.
std::optional<std::size_t> firstUnfilled(const char* p, std::size_t n)
{
#ifdef WATCHED_BY_THE_SANITIZER
    const char fill = n > 0 && static_cast<unsigned char>(p[0]) != LEFT_OVER ? p[0] : '\0';
#else
    const char fill = 0;
#endif
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != fill)
            return i;
    return std::nullopt;
}

// Frees the block on a watched thread.
template <typename Release>
void watchedRelease(Release release, void* p)
{
    Watch watch;
    release(p);
}

// A way of allocating: how a block is had and given back, and what the way aligns it to
// when more than malloc does (else 0).
struct Way
{
    void* (*allocate)(std::size_t);
    void (*release)(void*);
    std::size_t alignment;
};

struct HandOut
{
    const char* name;
    // What the earlier block asks for (with more for glibc's aligned ways: earlierAsks),
    // and then no more than it, still landing in that block (in glibc's bins as in the
    // sanitizer's size classes): in the plain build the block is larger than the second
    // request, and its tail is filled too.
    std::size_t size;
    std::size_t smaller;
    Way way;
};

void PrintTo(const HandOut& h, std::ostream* os)
{
    *os << h.name;
}

void releaseWithFree(void* p)
{
    std::free(p);
}

void* withMalloc(std::size_t n)
{
    return std::malloc(n);
}
void* withOperatorNew(std::size_t n)
{
    return ::operator new(n);
}
void releaseWithDelete(void* p)
{
    ::operator delete(p);
}
void* withAlignedOperatorNew(std::size_t n)
{
    return ::operator new(n, NEW_ALIGNMENT);
}
void releaseWithAlignedDelete(void* p)
{
    ::operator delete(p, NEW_ALIGNMENT);
}
void* withAlignedAlloc(std::size_t n)
{
    return std::aligned_alloc(64, n);
}
void* withMemalign(std::size_t n)
{
    return ::memalign(64, n);
}
void* withPosixMemalign(std::size_t n)
{
    void* p = nullptr;
    return ::posix_memalign(&p, 64, n) == 0 ? p : nullptr;
}
void* withValloc(std::size_t n)
{
    return ::valloc(n);
}
void* withPvalloc(std::size_t n)
{
    return ::pvalloc(n);
}
void* withCalloc(std::size_t n)
{
    return std::calloc(1, n);
}
// The compiler would call malloc for a realloc of a null pointer it can see.
void* withReallocOfNull(std::size_t n)
{
    void* volatile none = nullptr;
    return std::realloc(none, n);
}
// The grown block's tail past the small block's bytes is new to its owner too.
void* withReallocGrowing(std::size_t n)
{
    return std::realloc(std::malloc(16), n);
}

constexpr Way byMalloc{withMalloc, releaseWithFree, 0};
constexpr Way byOperatorNew{withOperatorNew, releaseWithDelete, 0};
constexpr Way byAlignedOperatorNew{withAlignedOperatorNew, releaseWithAlignedDelete, 64};
constexpr Way byAlignedAlloc{withAlignedAlloc, releaseWithFree, 64};
constexpr Way byMemalign{withMemalign, releaseWithFree, 64};
constexpr Way byPosixMemalign{withPosixMemalign, releaseWithFree, 64};
constexpr Way byValloc{withValloc, releaseWithFree, 4096};
constexpr Way byPvalloc{withPvalloc, releaseWithFree, 4096};
constexpr Way byCalloc{withCalloc, releaseWithFree, 0};
constexpr Way byReallocOfNull{withReallocOfNull, releaseWithFree, 0};
constexpr Way byReallocGrowing{withReallocGrowing, releaseWithFree, 0};

// The sanitizer fills the first 4 KiB of a new block even when not told to fill it all,
// so every block but the smallest is larger; the largest is the largest that the
// sanitizer's allocator pools on x86-64 (126 KiB, with its default red zones): it maps
// every larger block afresh and unmaps it when it is freed, so none holds stale bytes.
// glibc does not: a free of a block it mapped (128 KiB or more) raises the size from which
// it maps, and blocks up to that size then come from the heap, over memory that earlier
// blocks left their bytes in. The large sizes take every way of allocating there.
// The small one comes from glibc's per-thread cache, which hands back first the block
// freed last. The sizes of 16 n + 8 fill a glibc block, and the smaller ones of 16 n + 9
// land in it with a tail of 15 bytes (the smallest, with 7: the sanitizer's size classes
// are finer). A page-aligned block of the sanitizer's changes its class at 8 KiB, and it
// takes an aligned_alloc size only as a multiple of the alignment.
const HandOut handOuts[] = {
    {"MallocSmall", 72, 65, byMalloc},
    {"Malloc", 8200, 8185, byMalloc},
#ifdef WATCHED_BY_THE_SANITIZER
    {"MallocOfTheLargestPooledSize", 129024, 129024, byMalloc},
#else
    {"MallocOfTheLargestPooledSize", 129016, 129001, byMalloc},
#endif
    {"OperatorNew", 8200, 8185, byOperatorNew},
    {"AlignedOperatorNew", 8256, 8185, byAlignedOperatorNew},
#ifdef WATCHED_BY_THE_SANITIZER
    {"AlignedAlloc", 8256, 8192, byAlignedAlloc},
#else
    {"AlignedAlloc", 8200, 8185, byAlignedAlloc},
#endif
    {"Memalign", 8200, 8185, byMemalign},
    {"PosixMemalign", 8200, 8185, byPosixMemalign},
    {"Valloc", 8216, 8201, byValloc},
    // pvalloc rounds what is asked up to whole pages: all of them are filled.
    {"Pvalloc", 8192, 4097, byPvalloc},
    {"Calloc", 8200, 8185, byCalloc},
    {"ReallocOfNull", 8200, 8185, byReallocOfNull},
    {"ReallocGrowing", 8200, 8185, byReallocGrowing},
#ifndef WATCHED_BY_THE_SANITIZER
    {"MallocLarge", 262152, 262137, byMalloc},
    {"OperatorNewLarge", 262152, 262137, byOperatorNew},
    {"AlignedOperatorNewLarge", 262208, 262137, byAlignedOperatorNew},
    {"AlignedAllocLarge", 262152, 262137, byAlignedAlloc},
    {"MemalignLarge", 262152, 262137, byMemalign},
    {"PosixMemalignLarge", 262152, 262137, byPosixMemalign},
    {"VallocLarge", 262152, 262137, byValloc},
    {"PvallocLarge", 262144, 258049, byPvalloc},
    {"CallocLarge", 262152, 262137, byCalloc},
    {"ReallocOfNullLarge", 262152, 262137, byReallocOfNull},
    {"ReallocGrowingLarge", 262152, 262137, byReallocGrowing},
#endif
};

// What the earlier block asks for. glibc's aligned ways take from the heap the block, its
// alignment and a minimal block more, and give back what they do not use. Memory that an
// aligned block of the same size was freed from is then too small for the next one, which
// lands there only when the free merged it into the heap's top, and whether it did depends
// on what lay after it, as the process's earlier allocations left it. The earlier block
// asks for that much more, so that the next one fits in it whatever lies around. The
// sanitizer's allocator hands blocks back by size class, where the sizes as they are fit.
std::size_t earlierAsks(const HandOut& h)
{
#ifdef WATCHED_BY_THE_SANITIZER
    return h.size;
#else
    return h.way.alignment == 0 ? h.size : h.size + h.way.alignment + 64;
#endif
}

// Frees an earlier block, unwatched, once `leave` has written into it, and asks for `asked`
// bytes until the block handed out lies where `over` wants it, for a few rounds. A block
// handed out elsewhere (one of the same size that another thread freed, say) is held until
// the end, so that the next round cannot be given it back instead. Fails the test, and
// gives null, when the allocator never hands the memory back.
template <typename Leave, typename Over>
char* handedBack(const HandOut& h, std::size_t asked, Leave leave, Over over)
{
    constexpr int rounds = 8;
    char* heldElsewhere[rounds] = {};
    char* handed = nullptr;
    for (int round = 0; round < rounds && handed == nullptr; ++round)
    {
        auto* earlier = static_cast<char*>(h.way.allocate(earlierAsks(h)));
        if (earlier == nullptr)
            break;
        leave(earlier);
        touched(earlier);
        h.way.release(earlier);
        release_freed_blocks();
        auto* again = static_cast<char*>(h.way.allocate(asked));
        if (again != nullptr && over(again))
            handed = again;
        else
            heldElsewhere[round] = again;
    }
    for (char* b : heldElsewhere)
        if (b != nullptr)
            h.way.release(b);
    if (handed == nullptr)
        ADD_FAILURE() << h.name << ": the allocator never handed the freed memory back";
    return handed;
}

// A block handed out again (asking for the smaller size) wholly over memory that an
// unwatched free left holding LEFT_OVER everywhere and the needle at its end.
char* handedBackOverLeftOvers(const HandOut& h)
{
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    return handedBack(
        h, h.smaller,
        [&](char* earlier) {
            const std::size_t size = searched(earlier);
            std::memset(earlier, LEFT_OVER, size);
            std::memcpy(earlier + size - NEEDLE.size(), NEEDLE.data(), NEEDLE.size());
            from = reinterpret_cast<std::uintptr_t>(earlier);
            to = from + size;
        },
        [&](const char* again) {
            const auto start = reinterpret_cast<std::uintptr_t>(again);
            return start >= from && start + searched(again) <= to;
        });
}

// glibc maps a block of 128 KiB or more afresh (and unmaps it when it is freed) until such a
// free raises the size from which it maps to that block's: a free larger than every size
// here, and the alignment that memalign asks for on top, makes all of them come from the
// heap, as they do once the program under test has freed a large enough block.
void largeBlocksFromTheHeap()
{
#ifndef WATCHED_BY_THE_SANITIZER
    void* large = std::malloc(512 * 1024);
    touched(large);
    std::free(large);
#endif
}

class FreedBlockWatchHandOut : public testing::TestWithParam<HandOut>
{
  protected:
    void SetUp() override
    {
        largeBlocksFromTheHeap();
        set_needles({NEEDLE});
    }
    void TearDown() override { stop_watching(); }
};

// What the earlier owner left is neither in the block nor, when it is freed, found.
TEST_P(FreedBlockWatchHandOut, HandsOutABlockFilledOverAllThatAFreeSearches)
{
    const HandOut& h = GetParam();
    char* block = handedBackOverLeftOvers(h);
    ASSERT_NE(block, nullptr);
    const std::size_t size = searched(block);
    ASSERT_GE(size, h.smaller);
    const auto unfilled = firstUnfilled(block, size);
    EXPECT_FALSE(unfilled) << "byte " << *unfilled << " of the " << size << " (" << h.smaller
                           << " asked for) is what the last owner left";
    watchedRelease(h.way.release, block);
    EXPECT_EQ(found(0), 0) << "what the block's last owner left in it was taken for a copy";
}

// A needle written into its last bytes, past what was asked for where the block is
// larger, is found when the block is freed, once, and only on a watched thread.
TEST_P(FreedBlockWatchHandOut, FindsANeedleWrittenIntoTheLastBytesOfTheBlock)
{
    const HandOut& h = GetParam();
    for (const bool watched : {false, true})
    {
        auto* block = static_cast<char*>(h.way.allocate(h.smaller));
        ASSERT_NE(block, nullptr);
        std::memcpy(block + searched(block) - NEEDLE.size(), NEEDLE.data(), NEEDLE.size());
        touched(block);
        if (watched)
            watchedRelease(h.way.release, block);
        else
            h.way.release(block);
        EXPECT_EQ(found(0), watched ? 1 : 0) << (watched ? "watched" : "not watched");
    }
}

// A block handed out again (asking for the row's size) over memory where an unwatched free
// left the needle inside what is asked for, and where in the block that needle lies.
struct Reused
{
    char* block = nullptr;
    std::size_t needleAt = 0;
};

Reused handedBackOverTheNeedle(const HandOut& h)
{
    const std::size_t at = h.size - 40;
    std::uintptr_t where = 0;
    char* block = handedBack(
        h, h.size,
        [&](char* earlier) {
            std::memcpy(earlier + at, NEEDLE.data(), NEEDLE.size());
            where = reinterpret_cast<std::uintptr_t>(earlier) + at;
        },
        [&](const char* again) {
            const auto start = reinterpret_cast<std::uintptr_t>(again);
            return where >= start && where + NEEDLE.size() <= start + h.size;
        });
    if (block == nullptr)
        return {};
    return {block, where - reinterpret_cast<std::uintptr_t>(block)};
}

// The needle the last owner left is not found in a block freed unwritten, and is found
// once it is written into the block after it was handed out.
TEST_P(FreedBlockWatchHandOut, FindsANeedleOnlyWhenItWasWrittenAfterTheBlockWasHandedOut)
{
    const HandOut& h = GetParam();

    const Reused unwritten = handedBackOverTheNeedle(h);
    ASSERT_NE(unwritten.block, nullptr);
    watchedRelease(h.way.release, unwritten.block);
    EXPECT_EQ(found(0), 0) << "what the block's last owner left in it was taken for a copy";

    const Reused written = handedBackOverTheNeedle(h);
    ASSERT_NE(written.block, nullptr);
    std::memcpy(written.block + written.needleAt, NEEDLE.data(), NEEDLE.size());
    touched(written.block);
    watchedRelease(h.way.release, written.block);
    EXPECT_EQ(found(0), 1) << "a copy written after the block was handed out";
}

INSTANTIATE_TEST_SUITE_P(Allocations, FreedBlockWatchHandOut, testing::ValuesIn(handOuts),
                         [](const testing::TestParamInfo<HandOut>& info) { return std::string(info.param.name); });

// A block that a free searches wholly, holding a pattern and the needle in its last bytes.
char* holdingTheNeedleAtItsEnd(std::size_t n)
{
    auto* p = static_cast<char*>(std::malloc(n));
    const std::size_t size = searched(p);
    for (std::size_t i = 0; i < size; ++i)
        p[i] = static_cast<char>('a' + i % 23);
    std::memcpy(p + size - NEEDLE.size(), NEEDLE.data(), NEEDLE.size());
    touched(p);
    return p;
}

class FreedBlockWatchRealloc : public testing::Test
{
  protected:
    void SetUp() override { set_needles({NEEDLE}); }
    void TearDown() override { stop_watching(); }
};

TEST_F(FreedBlockWatchRealloc, ToSizeZeroFreesTheBlockSearchingIt)
{
    char* p = holdingTheNeedleAtItsEnd(64);
    volatile std::size_t zero = 0;
    void* r = nullptr;
    {
        Watch watch;
        r = std::realloc(p, zero);
    }
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(found(0), 1);
}

struct Shrink
{
    const char* name;
    std::size_t from;
    std::size_t to;
};

void PrintTo(const Shrink& s, std::ostream* os)
{
    *os << s.name;
}

class FreedBlockWatchShrink : public FreedBlockWatchRealloc, public testing::WithParamInterface<Shrink>
{
};

// The tail that a shrinking realloc gives back is searched (the needle is in its last
// bytes), once, and the block keeps what it held up to the new size.
TEST_P(FreedBlockWatchShrink, SearchesTheTailItGivesBackAndKeepsTheHead)
{
    const Shrink& s = GetParam();
    char* p = holdingTheNeedleAtItsEnd(s.from);
    const std::string before(p, s.to);
    void* q = nullptr;
    {
        Watch watch;
        q = std::realloc(p, s.to);
    }
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(found(0), 1) << "the tail given back";
    EXPECT_EQ(std::string(static_cast<char*>(q), s.to), before) << "what the block kept";
    watchedRelease(releaseWithFree, q);
    EXPECT_EQ(found(0), 1) << "the tail given back is no longer in the block";
}

const Shrink shrinks[] = {
    {"ToLessThanHalf", 1024, 64},
    {"ToMoreThanHalf", 1024, 900},
    {"BeyondTheSanitizersFirst4KiB", 8200, 100},
};

INSTANTIATE_TEST_SUITE_P(Sizes, FreedBlockWatchShrink, testing::ValuesIn(shrinks),
                         [](const testing::TestParamInfo<Shrink>& info) { return std::string(info.param.name); });

#ifndef WATCHED_BY_THE_SANITIZER
// What no allocation can hold: more than the largest object size. Read through a volatile
// so that the compiler neither warns of the call nor drops it.
std::size_t tooLarge()
{
    volatile std::size_t n = std::numeric_limits<std::size_t>::max() / 2 + 1;
    return n;
}

// glibc shrinks a block where it is: what it keeps is still in use, and is searched only
// when it is freed. (The sanitizer's allocator moves every block that realloc resizes,
// freeing the old one whole.)
TEST_F(FreedBlockWatchRealloc, ShrinkingSearchesNothingThatTheBlockKeeps)
{
    auto* p = static_cast<char*>(std::malloc(1024));
    std::memset(p, 0, searched(p));
    std::memcpy(p, NEEDLE.data(), NEEDLE.size());
    touched(p);
    void* kept = nullptr;
    void* same = nullptr;
    {
        Watch watch;
        kept = std::realloc(p, 64);
        ASSERT_NE(kept, nullptr);
        same = std::realloc(kept, searched(kept));
    }
    EXPECT_EQ(same, kept) << "a realloc to the block's own size moved it";
    EXPECT_EQ(found(0), 0) << "what the block kept was taken for given back";
    watchedRelease(releaseWithFree, same);
    EXPECT_EQ(found(0), 1) << "the kept needle, when the block is freed";
}

// A growth the allocator refuses frees nothing: the block is as it was, and still the
// caller's.
TEST_F(FreedBlockWatchRealloc, AGrowthThatCannotBeHeldKeepsTheBlock)
{
    char* p = holdingTheNeedleAtItsEnd(64);
    const std::string before(p, searched(p));
    // The compiler is not to know that the block realloc is given is p, which it would
    // take for freed.
    void* given = p;
    asm volatile("" : "+r"(given));
    void* r = p;
    {
        Watch watch;
        r = std::realloc(given, tooLarge());
    }
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(found(0), 0) << "the block was freed";
    EXPECT_EQ(std::string(p, searched(p)), before);
    watchedRelease(releaseWithFree, p);
    EXPECT_EQ(found(0), 1);
}
#endif

// A growing realloc moves the block into a new one: the old bytes come along (all that a
// free searches of the old block), the old block is searched as it is freed, and the new
// block's bytes past them hold nothing that their last owner left.
TEST_F(FreedBlockWatchRealloc, GrowingMovesIntoAFilledBlockKeepingTheOldBytes)
{
    for (int round = 0; round < 8; ++round)
    {
        char* small = holdingTheNeedleAtItsEnd(40);
        const std::size_t smallSize = searched(small);
        const std::string before(small, smallSize);

        auto* earlier = static_cast<char*>(std::malloc(8200));
        const std::size_t earlierSize = searched(earlier);
        std::memset(earlier, LEFT_OVER, earlierSize);
        touched(earlier);
        const auto from = reinterpret_cast<std::uintptr_t>(earlier);
        std::free(earlier);
        release_freed_blocks();

        const int finds = found(0);
        char* grown = nullptr;
        {
            Watch watch;
            grown = static_cast<char*>(std::realloc(small, 8185));
        }
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(found(0), finds + 1) << "the old block was freed unsearched";
        const std::size_t size = searched(grown);
        ASSERT_GE(size, 8185u);
        EXPECT_EQ(std::string(grown, smallSize), before) << "the old bytes";
        const auto start = reinterpret_cast<std::uintptr_t>(grown);
        if (start >= from && start + size <= from + earlierSize)
        {
            const auto unfilled = firstUnfilled(grown + smallSize, size - smallSize);
            EXPECT_FALSE(unfilled) << "byte " << smallSize + *unfilled << " of the " << size
                                   << " is what the last owner left";
            std::free(grown);
            return;
        }
        std::free(grown);
    }
    ADD_FAILURE() << "the allocator never handed the freed memory back";
}

// posix_memalign hands out a block aligned as asked for every alignment it takes.
TEST(FreedBlockWatchPosixMemalign, HandsOutABlockAlignedAsAsked)
{
    for (const std::size_t alignment : {8, 16, 32, 64, 256, 4096})
    {
        void* sentinel = &sentinel;
        void* out = sentinel;
        ASSERT_EQ(::posix_memalign(&out, alignment, 100), 0) << alignment;
        ASSERT_NE(out, sentinel) << alignment;
        ASSERT_NE(out, nullptr) << alignment;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out) % alignment, 0u) << alignment;
        EXPECT_GE(searched(out), 100u) << alignment;
        std::free(out);
    }
}

#ifndef WATCHED_BY_THE_SANITIZER
// As the C library does: an alignment that is not a power of two multiple of a pointer's
// size is refused, and a size that cannot be held is reported, leaving the result alone.
// (The sanitizer's allocator reports both as errors and stops the program.)
TEST(FreedBlockWatchPosixMemalign, RefusesWhatTheCLibraryRefuses)
{
    struct Refused
    {
        std::size_t alignment;
        std::size_t size;
        int error;
    };
    const Refused refused[] = {
        {0, 100, EINVAL},  {1, 100, EINVAL},    {4, 100, EINVAL},        {12, 100, EINVAL},
        {24, 100, EINVAL}, {48, 100, EINVAL},   {4097, 100, EINVAL},     {3 * 4096, 100, EINVAL},
        {64, tooLarge(), ENOMEM}, {4096, tooLarge(), ENOMEM},
    };
    for (const Refused& r : refused)
    {
        void* sentinel = &sentinel;
        void* out = sentinel;
        EXPECT_EQ(::posix_memalign(&out, r.alignment, r.size), r.error) << r.alignment << ", " << r.size;
        EXPECT_EQ(out, sentinel) << r.alignment << ", " << r.size;
    }
}

// Every way of allocating answers a request that cannot be held with no block.
TEST(FreedBlockWatchHandOutRefused, NoWayOfAllocatingHandsOutWhatCannotBeHeld)
{
    struct Refused
    {
        const char* name;
        void* (*allocate)();
    };
    const Refused refused[] = {
        {"malloc", [] { return std::malloc(tooLarge()); }},
        {"calloc, whose count times size overflows",
         [] {
             volatile std::size_t count = std::numeric_limits<std::size_t>::max() / 16 + 2;
             return std::calloc(count, 16);
         }},
        {"calloc", [] { return std::calloc(1, tooLarge()); }},
        {"aligned_alloc", [] { return std::aligned_alloc(64, tooLarge()); }},
        {"memalign", [] { return ::memalign(64, tooLarge()); }},
        {"valloc", [] { return ::valloc(tooLarge()); }},
        {"pvalloc", [] { return ::pvalloc(tooLarge()); }},
        {"realloc of a null pointer",
         [] {
             void* volatile none = nullptr;
             return std::realloc(none, tooLarge());
         }},
        {"nothrow operator new", [] { return ::operator new(tooLarge(), std::nothrow); }},
    };
    for (const Refused& r : refused)
        EXPECT_EQ(r.allocate(), nullptr) << r.name;
}
#endif

// A block holding each of the texts, 64 bytes apart.
char* holding(const std::vector<std::string>& texts)
{
    auto* p = static_cast<char*>(std::malloc(64 * (texts.size() + 1)));
    std::memset(p, '.', searched(p));
    for (std::size_t i = 0; i < texts.size(); ++i)
        std::memcpy(p + 64 * i, texts[i].data(), texts[i].size());
    touched(p);
    return p;
}

void freeHolding(const std::vector<std::string>& texts)
{
    std::free(holding(texts));
}

void watchedFreeHolding(const std::vector<std::string>& texts)
{
    Watch watch;
    freeHolding(texts);
}

std::vector<std::string> needles(std::size_t n)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back("needle-" + std::to_string(i) + "-of-the-watch");
    return out;
}

std::vector<int> allFound()
{
    std::vector<int> out;
    for (std::size_t i = 0; i < 8; ++i)
        out.push_back(found(i));
    return out;
}

class FreedBlockWatchNeedles : public testing::Test
{
  protected:
    void TearDown() override { stop_watching(); }
};

// Each needle counts the freed blocks holding it (once however often a block holds it),
// up to the last of the eight it takes.
TEST_F(FreedBlockWatchNeedles, CountsTheFreedBlocksHoldingEachNeedle)
{
    const auto n = needles(8);
    set_needles(n);
    watchedFreeHolding({n[7]});
    watchedFreeHolding({n[0], n[3]});
    watchedFreeHolding({n[3], n[3]});
    watchedFreeHolding({"nothing-sought"});
    EXPECT_EQ(allFound(), (std::vector<int>{1, 0, 0, 2, 0, 0, 0, 1}));
    EXPECT_EQ(found_total(), 4);
    EXPECT_EQ(found(8), 0);
    EXPECT_EQ(found(std::numeric_limits<std::size_t>::max()), 0);
}

// New needles replace the old ones, and what was found of the old is forgotten.
TEST_F(FreedBlockWatchNeedles, SettingNeedlesForgetsTheEarlierOnesAndTheirFinds)
{
    const auto n = needles(2);
    set_needles({n[0]});
    watchedFreeHolding({n[0]});
    ASSERT_EQ(found(0), 1);
    set_needles({n[1]});
    EXPECT_EQ(found(0), 0);
    EXPECT_EQ(found_total(), 0);
    watchedFreeHolding({n[0]});
    EXPECT_EQ(found_total(), 0) << "a needle set before";
    watchedFreeHolding({n[1]});
    EXPECT_EQ(found(0), 1);
}

TEST_F(FreedBlockWatchNeedles, MoreThanEightNeedlesStopTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(set_needles(needles(9)), "");
}

// After stop_watching no freed block is searched, on any thread, until needles are set
// again.
TEST_F(FreedBlockWatchNeedles, StopWatchingEndsTheSearchOnEveryThread)
{
    const auto n = needles(1);
    set_needles(n);
    stop_watching();
    watchedFreeHolding(n);
    std::thread([&n] { watchedFreeHolding(n); }).join();
    EXPECT_EQ(found_total(), 0);
    set_needles(n);
    watchedFreeHolding(n);
    EXPECT_EQ(found(0), 1) << "needles set again";
}

// Only blocks freed on a thread that is watched at that moment are searched: a thread is
// watched from watch_this_thread(true) (or a Watch's start) to watch_this_thread(false)
// (or the Watch's end), and no other thread is watched with it.
TEST_F(FreedBlockWatchNeedles, SearchesOnlyBlocksFreedOnAWatchedThread)
{
    const auto n = needles(1);
    struct Case
    {
        const char* name;
        void (*run)(const std::vector<std::string>&);
        int finds;
    };
    const Case cases[] = {
        {"this thread, never watched", [](const auto& n) { freeHolding(n); }, 0},
        {"this thread, in a Watch", [](const auto& n) { watchedFreeHolding(n); }, 1},
        {"this thread, after a Watch",
         [](const auto& n) {
             { Watch watch; }
             freeHolding(n);
         },
         0},
        {"this thread, marked watched",
         [](const auto& n) {
             watch_this_thread(true);
             freeHolding(n);
             watch_this_thread(false);
         },
         1},
        {"this thread, marked watched and then not",
         [](const auto& n) {
             watch_this_thread(true);
             watch_this_thread(false);
             freeHolding(n);
         },
         0},
        {"another thread, never watched", [](const auto& n) { std::thread([&n] { freeHolding(n); }).join(); }, 0},
        {"another thread, in a Watch",
         [](const auto& n) { std::thread([&n] { watchedFreeHolding(n); }).join(); }, 1},
        {"another thread, while this one is watched",
         [](const auto& n) {
             Watch watch;
             std::thread([&n] { freeHolding(n); }).join();
         },
         0},
        {"this thread, while another one is watched",
         [](const auto& n) {
             std::thread([&n] {
                 Watch watch;
                 std::thread([&n] { freeHolding(n); }).join();
             }).join();
             std::thread t([] { watch_this_thread(true); });
             t.join();
             freeHolding(n);
         },
         0},
    };
    for (const Case& c : cases)
    {
        set_needles(n);
        c.run(n);
        EXPECT_EQ(found(0), c.finds) << c.name;
    }
}

// A Search sets its needles (forgetting earlier finds), names each with what was found of
// it when asked, and ends the search when it goes.
TEST_F(FreedBlockWatchNeedles, ASearchNamesItsFindsAndEndsWithItsScope)
{
    const auto n = needles(2);
    set_needles({n[1]});
    watchedFreeHolding({n[1]});
    {
        const char* trap = std::getenv("QUOR_WIPE_TRAP");
        if (trap != nullptr)
            GTEST_SKIP() << "QUOR_WIPE_TRAP would stop the program at the find this test makes";
        Search search({"first", "second"}, n);
        EXPECT_EQ(found_total(), 0) << "finds before the search";
        watchedFreeHolding({n[1]});
        watchedFreeHolding({n[1]});
        testing::TestPartResultArray failures;
        {
            testing::ScopedFakeTestPartResultReporter reporter(&failures);
            search.expect_nothing_found();
        }
        ASSERT_EQ(failures.size(), 1);
        EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("first: 0; second: 2; "),
                  std::string::npos)
            << failures.GetTestPartResult(0).message();
    }
    watchedFreeHolding({n[1]});
    EXPECT_EQ(found(1), 2) << "a find after the search ended";
    {
        Search search({"first"}, {n[0]});
        testing::TestPartResultArray failures;
        {
            testing::ScopedFakeTestPartResultReporter reporter(&failures);
            search.expect_nothing_found();
        }
        EXPECT_EQ(failures.size(), 0) << "nothing was found";
    }
}

// Under QUOR_WIPE_TRAP a find stops the program while a search (or trap_on_find) has the
// trap on, and only then: without the variable, with the trap off or once the search has
// ended, a find is counted and the program goes on; without a find nothing stops it.
struct TrapCase
{
    const char* name;
    bool variable;
    // Makes what is to be tried, and returns the finds there were.
    int (*run)(const std::vector<std::string>& n);
    bool stops;
};

void PrintTo(const TrapCase& c, std::ostream* os)
{
    *os << c.name;
}

class FreedBlockWatchTrap : public testing::TestWithParam<TrapCase>
{
};

const TrapCase trapCases[] = {
    {"FindInASearchUnderTheVariable", true,
     [](const auto& n) {
         Search search({"needle"}, n);
         watchedFreeHolding(n);
         return found(0);
     },
     true},
    {"FindWithTheTrapOnUnderTheVariable", true,
     [](const auto& n) {
         set_needles(n);
         trap_on_find(true);
         watchedFreeHolding(n);
         return found(0);
     },
     true},
    {"FindInASearchWithoutTheVariable", false,
     [](const auto& n) {
         Search search({"needle"}, n);
         watchedFreeHolding(n);
         return found(0);
     },
     false},
    {"FindAfterASearchEndedUnderTheVariable", true,
     [](const auto& n) {
         { Search search({"needle"}, n); }
         set_needles(n);
         watchedFreeHolding(n);
         return found(0);
     },
     false},
    {"FindWithTheTrapTurnedOffUnderTheVariable", true,
     [](const auto& n) {
         set_needles(n);
         trap_on_find(true);
         trap_on_find(false);
         watchedFreeHolding(n);
         return found(0);
     },
     false},
    {"NoFindInASearchUnderTheVariable", true,
     [](const auto& n) {
         Search search({"needle"}, n);
         watchedFreeHolding({"nothing-sought"});
         return found(0) + 1;
     },
     false},
};

TEST_P(FreedBlockWatchTrap, StopsTheProgramOnlyAtAFindUnderTheVariableWithTheTrapOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TrapCase& c = GetParam();
    // In a program of its own: the variable and the trap are the whole program's.
    const auto tried = [&c] {
        if (c.variable)
            ::setenv("QUOR_WIPE_TRAP", "1", 1);
        else
            ::unsetenv("QUOR_WIPE_TRAP");
        const int finds = c.run(needles(1));
        stop_watching();
        std::exit(finds == 1 ? 0 : 2);
    };
    if (c.stops)
        EXPECT_EXIT(tried(), testing::KilledBySignal(SIGILL), "");
    else
        EXPECT_EXIT(tried(), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, FreedBlockWatchTrap, testing::ValuesIn(trapCases),
                         [](const testing::TestParamInfo<TrapCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace quor::test::secrets
