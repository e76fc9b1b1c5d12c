// Buffer windows, growth, wiping and the helpers built on them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <new>

#include "core/foundation/buffer.hpp"
#include "core/foundation/buffer_collection.hpp"

#include "tests/support/test_helpers.hpp"

using namespace quor;

namespace {

// Checks that a buffer keeps its window, given by offset and size, inside its storage, and that an
// operation which would leave it throws the matching status. The status tests pass a failing call
// to `status_of`, which returns the status it caught; a call that throws nothing is recorded as a
// test failure, and the range value returned then is only a filler. Later tests build on the same
// windows: joining buffers, reading across several of them, counting lines and bytes, and holding
// text in a SafeString.
BufferException::Status status_of(const std::function<void()>& fn)
{
    try
    {
        fn();
    }
    catch (const BufferException& e)
    {
        return e.status();
    }
    ADD_FAILURE() << "no BufferException";
    return BufferException::buffer_range;
}

// The address sanitizer ends the process on an impossible allocation instead of letting
// operator new throw, so the allocation-failure case runs in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool allocation_failure_throws = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature, GCC through the macro above. The check is
// nested because a preprocessor without __has_feature could not parse the call in the same
// condition as defined().
constexpr bool allocation_failure_throws = false;
#else
constexpr bool allocation_failure_throws = true;
#endif
#else
constexpr bool allocation_failure_throws = true;
#endif

} // namespace

TEST(Buffer, RangeErrorsRaiseTheirStatus)
{
    // The window starts at 4 and holds 4 of 16 bytes, which leaves 8 behind it. The cases go one
    // past these bounds: prepend 5, read 5, write 9, set_size 13 (4 + 13 > 16) and realign 13 (13
    // + 4 > 16). Those that change the buffer work on a copy, so their order does not matter.
    BufferAllocated b(16, 0);
    b.init_headroom(4);
    b.write(reinterpret_cast<const unsigned char*>("abcd"), 4);
    const ConstBuffer cb = b.const_buffer();

    struct Case
    {
        const char* name;
        std::function<void()> fn;
        BufferException::Status status;
    } cases[] = {
        {"init_headroom past capacity", [&] { BufferAllocated(8, 0).init_headroom(9); },
         BufferException::buffer_headroom},
        {"prepend past head room",
         [&] {
             BufferAllocated c(b);
             c.prepend_alloc(5);
         },
         BufferException::buffer_headroom},
        {"read past size",
         [&] {
             BufferAllocated c(b);
             c.read_alloc(5);
         },
         BufferException::buffer_underflow},
        {"advance past size",
         [&] {
             BufferAllocated c(b);
             c.advance(5);
         },
         BufferException::buffer_overflow},
        {"index at size",
         [&] {
             BufferAllocated c(b);
             c[4] = 0;
         },
         BufferException::buffer_index},
        {"const index at size", [&] { (void)cb[4]; }, BufferException::buffer_const_index},
        {"push_front without room",
         [&] {
             BufferAllocated c(4, 0);
             c.push_front(1);
         },
         BufferException::buffer_push_front_headroom},
        {"pop_back of empty",
         [&] {
             BufferAllocated c(4, 0);
             c.pop_back();
         },
         BufferException::buffer_pop_back},
        {"set_size past capacity",
         [&] {
             BufferAllocated c(b);
             c.set_size(13);
         },
         BufferException::buffer_set_size},
        {"realign that does not fit",
         [&] {
             BufferAllocated c(b);
             c.realign(13);
         },
         BufferException::buffer_headroom},
        {"reset of a plain view",
         [&] {
             // A plain Buffer cannot replace its storage, so a reset has its own status here
             // instead of buffer_full.
             Buffer v;
             v.reset_impl(4, 0);
         },
         BufferException::buffer_no_reset_impl},
        {"write past fixed capacity",
         [&] {
             BufferAllocated c(b);
             c.write_alloc(9);
         },
         BufferException::buffer_full},
    };
    for (const Case& c : cases)
        EXPECT_EQ(status_of(c.fn), c.status) << c.name;
}

TEST(Buffer, StatusNames)
{
    EXPECT_STREQ(BufferException::status_string(BufferException::buffer_full), "buffer_full");
    EXPECT_STREQ(BufferException::status_string(BufferException::buffer_range), "buffer_range");
    // A number without a name gives a placeholder text, not an exception.
    EXPECT_STREQ(BufferException::status_string(12), "buffer_???");
    EXPECT_STREQ(BufferException(BufferException::buffer_underflow).what(), "buffer_underflow");
}

TEST(Buffer, FullBufferTextNamesItsGeometry)
{
    // newcap is the capacity the write would have needed, offset + size + n, and allocated tells
    // an allocating buffer (1) from a plain view (0).
    EXPECT_EQ(test::error_of([] { BufferAllocated(0, 0).write_alloc(1); }),
              "buffer_full : allocated=1 size=0 offset=0 capacity=0 newcap=1");
    unsigned char storage[4];
    EXPECT_EQ(test::error_of([&] { Buffer(storage, 4, false).write_alloc(5); }),
              "buffer_full : allocated=0 size=0 offset=0 capacity=4 newcap=5");
}

// A length taken from the wire can make offset + size + n wrap round to a small number;
// it must read as "no room", whatever the kind of buffer, and change nothing.
TEST(Buffer, WriteAllocThatWrapsTheEndIsFull)
{
    unsigned char storage[16];
    Buffer view(storage, sizeof(storage), false);
    BufferAllocated fixed(16, 0);
    BufferAllocated growable(16, BufferFlags::GROWABLE);
    // The casts give the list a single element type, so that the same checks run through the base
    // class for all three kinds.
    for (Buffer* b : {&view, static_cast<Buffer*>(&fixed), static_cast<Buffer*>(&growable)})
    {
        b->init_headroom(3);
        b->write_alloc(5);
        const std::size_t used = b->offset() + b->size();
        // With offset 3 and size 5 the sums 8 + n wrap to 7, 0, 2 and 5, in this order. Each is
        // below the capacity of 16, so a plain comparison of the sum would accept the write, and
        // the growable buffer would see no need to grow.
        for (const std::size_t n : {SIZE_MAX, SIZE_MAX - used + 1, SIZE_MAX - b->size(), SIZE_MAX - b->offset() + 1})
        {
            SCOPED_TRACE(n);
            EXPECT_EQ(status_of([&] { b->write_alloc(n); }), BufferException::buffer_full);
            EXPECT_EQ(b->offset(), 3u);
            EXPECT_EQ(b->size(), 5u);
            EXPECT_EQ(b->capacity(), 16u);
        }
    }
}

TEST(Buffer, GrowableBufferDoublesAndKeepsItsWindow)
{
    BufferAllocated empty(0, BufferFlags::GROWABLE);
    // Doubling a capacity of 0 would stay at 0, so the needed size wins when it is larger.
    empty.write_alloc(1);
    EXPECT_EQ(empty.capacity(), 1u);

    BufferAllocated b(100, BufferFlags::GROWABLE);
    b.init_headroom(10);
    for (int i = 0; i < 85; ++i)
        b.push_back(static_cast<unsigned char>(i));
    // 10 + 85 + 10 = 105 bytes do not fit in 100, so the capacity doubles to 200, and head room
    // and contents must survive the move.
    b.write_alloc(10);
    EXPECT_EQ(b.capacity(), 200u);
    EXPECT_EQ(b.offset(), 10u);
    EXPECT_EQ(b.size(), 95u);
    // Only the first 85 bytes are compared, since the 10 from write_alloc were never filled.
    for (int i = 0; i < 85; ++i)
        ASSERT_EQ(b[i], i);
}

TEST(Buffer, PrependReadAndNullTerminate)
{
    BufferAllocated b(8, 0);
    b.init_headroom(4);
    b.write(reinterpret_cast<const unsigned char*>("ab"), 2);
    // Takes the whole head room of 4, the largest prepend that still fits; the advance below drops
    // these bytes again.
    b.prepend_alloc(4);
    EXPECT_EQ(b.offset(), 0u);
    b.advance(4);
    b.null_terminate();
    EXPECT_EQ(b.size(), 3u);
    // The last byte is already zero, so a second call adds nothing and the size stays at 3.
    b.null_terminate();
    EXPECT_EQ(b.size(), 3u);
    EXPECT_STREQ(reinterpret_cast<const char*>(b.c_data()), "ab");
    EXPECT_EQ(b.pop_back(), 0);
    // The returned pointer leads to the bytes just taken from the front, so index 1 is still 'b'
    // although the buffer is now empty.
    EXPECT_EQ(b.read_alloc(2)[1], 'b');
    EXPECT_TRUE(b.empty());
}

TEST(Buffer, RealignMovesOverlappingWindow)
{
    BufferAllocated b(16, 0);
    b.init_headroom(2);
    b.write(reinterpret_cast<const unsigned char*>("hello"), 5);
    // Moves bytes 2..6 to 4..8, and the next realign moves them back to 0..4. Source and target
    // overlap in both directions, so a simple forward copy would spoil the text in the first move.
    b.realign(4);
    EXPECT_EQ(buf_to_string(b), "hello");
    b.realign(0);
    EXPECT_EQ(buf_to_string(b), "hello");
    EXPECT_EQ(b.offset(), 0u);
}

TEST(Buffer, CopiesTakeOnlyTheWindowAndFlags)
{
    BufferAllocated a(32, BufferFlags::GROWABLE | BufferFlags::WIPE_ON_FREE);
    a.init_headroom(8);
    a.write(reinterpret_cast<const unsigned char*>("xyz"), 3);
    // A copy keeps the head room and the full capacity of its source, not just the three bytes in
    // use.
    BufferAllocated copy(a);
    EXPECT_EQ(copy.offset(), 8u);
    EXPECT_EQ(copy.capacity(), 32u);
    EXPECT_EQ(copy.flags(), a.flags());
    EXPECT_EQ(buf_to_string(copy), "xyz");

    BufferAllocated small(4, 0);
    // Four bytes cannot hold an offset of 8 plus 3 bytes of text, so the assignment has to take
    // over the source's capacity of 32.
    small = a;
    EXPECT_EQ(small.capacity(), 32u);
    EXPECT_EQ(buf_to_string(small), "xyz");
    const BufferAllocated& same = small; // self-assignment through an alias, as a container might do
    small = same;
    EXPECT_EQ(buf_to_string(small), "xyz");
}

TEST(Buffer, InitKeepsStorageOfSameCapacityButZeroesOnRequest)
{
    BufferAllocated b(8, BufferFlags::SIZE_IS_CAPACITY);
    // Fills the storage with a nonzero pattern, so that the zeros found later can only come from
    // init.
    std::memset(b.data(), 0xAA, 8);
    const unsigned char* storage = b.c_data_raw();
    b.init(8, BufferFlags::ZERO_ON_ALLOC | BufferFlags::SIZE_IS_CAPACITY);
    // The capacity is unchanged and the storage is reused, so the zeroing must not depend on a
    // fresh allocation.
    EXPECT_EQ(b.c_data_raw(), storage);
    EXPECT_EQ(b.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(b[i], 0);
    // Capacity 0 gives the storage up altogether; the pointer becomes null.
    b.init(0, 0);
    EXPECT_EQ(b.c_data_raw(), nullptr);
}

TEST(Buffer, FailedReallocationLeavesTheOldStorageEmptyAndUsable)
{
    if (!allocation_failure_throws)
        GTEST_SKIP() << "allocation failure aborts under the address sanitizer";
    // Hidden from the optimiser, which would otherwise warn about the size at build time.
    volatile std::size_t impossible = std::numeric_limits<std::size_t>::max() / 2;
    const auto* text = reinterpret_cast<const unsigned char*>("secret");

    // These are the three ways to ask for new storage. The second passes a source of only 6 bytes,
    // so the allocation must throw before any byte is copied.
    const std::function<void(BufferAllocated&)> failing[] = {
        [&](BufferAllocated& b) { b.init(impossible, 0); },
        [&](BufferAllocated& b) { b.init(text, impossible, 0); },
        [&](BufferAllocated& b) { b.reset_impl(impossible, BufferFlags::GROWABLE); },
    };
    for (const auto& fail : failing)
    {
        BufferAllocated b(text, 6, BufferFlags::WIPE_ON_FREE);
        EXPECT_THROW(fail(b), std::bad_alloc);
        // Never a null storage with the old capacity: the old storage stays, emptied.
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(b.capacity(), 6u);
        ASSERT_NE(b.c_data_raw(), nullptr);
        // The flags go with the old storage: the GROWABLE asked for by the failed reset must not
        // stick.
        EXPECT_EQ(b.flags(), unsigned(BufferFlags::WIPE_ON_FREE));
        // Filling all 6 bytes shows that the capacity reported after the failure is really there.
        b.write(reinterpret_cast<const unsigned char*>("abcdef"), 6);
        EXPECT_EQ(buf_to_string(b), "abcdef");
    }
}

TEST(Buffer, MoveAndMoveToPtrLeaveSourceEmpty)
{
    BufferAllocated a(reinterpret_cast<const unsigned char*>("data"), 4, BufferFlags::GROWABLE);
    // The storage and its flags pass to the new heap object without leaving a share behind: the
    // source ends with capacity 0 and a null pointer.
    BufferPtr p = a.move_to_ptr();
    EXPECT_EQ(buf_to_string(*p), "data");
    EXPECT_EQ(p->flags(), unsigned(BufferFlags::GROWABLE));
    EXPECT_EQ(a.capacity(), 0u);
    EXPECT_EQ(a.c_data_raw(), nullptr);

    BufferAllocated b(2, 0);
    // Swap exchanges whole storages, so `p` is left with the 2-byte capacity that `b` had.
    b.swap(*p);
    EXPECT_EQ(buf_to_string(b), "data");
    EXPECT_EQ(p->capacity(), 2u);
}

TEST(BufferCollection, JoinReturnsTheOnlyBufferWhenItHasRoom)
{
    BufferCollection<std::vector> one;
    BufferPtr b(new BufferAllocated(8, 0));
    b->init_headroom(2);
    b->write(reinterpret_cast<const unsigned char*>("ab"), 2);
    one.push_back(b);
    // The arguments are the head room, the tail room and whether a lone buffer may be returned as
    // it is. `b` has 2 bytes in front and 4 behind, so 2 and 2 fit; forbidding the reuse or asking
    // for 3 in front forces a new buffer.
    EXPECT_EQ(one.join(2, 2, true).get(), b.get());
    EXPECT_NE(one.join(2, 2, false).get(), b.get());
    EXPECT_NE(one.join(3, 2, true).get(), b.get());

    BufferCollection<std::vector> two;
    two.push_back(buf_from_string("ab"));
    two.push_back(buf_from_string("cde"));
    // Two buffers always need a new one, here with 2 + 5 + 2 bytes: the text in order between the
    // requested rooms.
    BufferPtr joined = two.join(2, 2, true);
    EXPECT_EQ(buf_to_string(*joined), "abcde");
    EXPECT_EQ(joined->offset(), 2u);
    EXPECT_EQ(joined->remaining(), 2u);
}

TEST(BufferComplete, StringsSpanBufferBoundaries)
{
    auto composed_of = [](std::initializer_list<std::string> parts) {
        BufferComposed c;
        for (const std::string& p : parts)
            c.put(buf_from_string(p));
        return c;
    };
    {
        // A string is a two-byte length, high byte first, then its bytes. Here the length 3 is
        // split between the first two buffers and the text "abc" between the last two. The literal
        // is split after \x03 because the hex escape would otherwise take in the 'a'.
        BufferComposed c = composed_of({std::string("\0", 1),
                                        "\x03"
                                        "a",
                                        "bc"});
        auto cur = c.complete();
        EXPECT_TRUE(cur.advance_string());
        unsigned char byte;
        EXPECT_FALSE(cur.get(byte));
    }
    {
        // The length promises 3 bytes but only 2 follow, so the skip must report failure.
        BufferComposed c = composed_of({std::string("\0\x03"
                                                    "ab",
                                                    4)});
        auto cur = c.complete();
        EXPECT_FALSE(cur.advance_string());
    }
    {
        // Empty buffers at the front and in the middle must be stepped over: advancing by 2 passes
        // 'x' and 'y', which leaves 'z' as the last byte.
        BufferComposed c = composed_of({"", "x", "", "yz"});
        auto cur = c.complete();
        EXPECT_TRUE(cur.advance(0));
        EXPECT_TRUE(cur.advance(2));
        unsigned char byte = 0;
        EXPECT_TRUE(cur.get(byte));
        EXPECT_EQ(byte, 'z');
        EXPECT_FALSE(cur.advance(1));
    }
}

namespace {
// The hooks only count and return, so add() carries on after a limit is passed and the number of
// calls can be checked.
struct CountingLimit : BufferLimit<unsigned long>
{
    CountingLimit(unsigned long lines, unsigned long bytes) : BufferLimit(lines, bytes) {}
    int bytes_hits = 0;
    int lines_hits = 0;
    void bytes_exceeded() override { ++bytes_hits; }
    void lines_exceeded() override { ++lines_hits; }
};
} // namespace

TEST(BufferLimit, CallsHooksOncePastEachLimit)
{
    CountingLimit limit(2, 10);
    // Two lines and 4 bytes: reaching the line limit exactly is still allowed.
    limit.add(*buf_from_string("a\nb\n"));
    EXPECT_EQ(limit.lines_hits, 0);
    limit.add(*buf_from_string("c\nd\n1234"));
    EXPECT_EQ(limit.bytes_hits, 1);
    EXPECT_EQ(limit.lines_hits, 2);

    // A limit of 0 means no limit.
    CountingLimit unlimited(0, 0);
    unlimited.add(*buf_from_string(std::string(1000, '\n')));
    EXPECT_EQ(unlimited.bytes_hits + unlimited.lines_hits, 0);
}

TEST(SafeString, HoldsTextWithTerminator)
{
    SafeString s("secret", 6);
    EXPECT_EQ(s.length(), 6u);
    EXPECT_STREQ(s.c_str(), "secret");
    EXPECT_TRUE(SafeString().empty());
}

TEST(SafeString, EqualsOnlyTheWholeSameText)
{
    const SafeString s("secret", 6);
    struct Case
    {
        const char* other;
        bool equal;
    };
    // The near misses cover a prefix, a longer text and a change in the first or the last
    // character, which a comparison over the shorter length or one that skips an end would accept.
    const Case cases[] = {
        {"secret", true},  {"secre", false}, {"secrets", false},  {"Secret", false},
        {"secreT", false}, {"", false},      {"secret\n", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s == c.other, c.equal) << c.other;
    // A default-built string and one built with length 0 must both equal the empty text.
    EXPECT_TRUE(SafeString() == "");
    EXPECT_TRUE(SafeString("", 0) == "");
    EXPECT_FALSE(SafeString("", 0) == "x");
}
