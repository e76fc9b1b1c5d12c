// Reference counts, exception texts and error codes.
#include <gtest/gtest.h>

#include "core/foundation/error.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/rc.hpp"

using namespace quor;

namespace {
// Exercises the reference-counted base classes through RCPtr, then the labelled exception texts
// and the numeric error codes. The small structs derive from a counted base in three ways:
// directly, virtually and as a copyable object. use_count() is read after copies, moves, resets
// and casts, while a destructor that increments an outside counter shows when deletion happens;
// that counter has to outlive the objects. The exception tests compare the full what() text, so
// the label and its separator are both checked.
struct Tracked : RC<thread_unsafe_refcount>
{
    explicit Tracked(int& deletions) : deletions_(deletions) {}
    ~Tracked() override { ++deletions_; }
    int& deletions_;
};

struct Base : virtual RC<thread_unsafe_refcount>
{};
struct Derived : Base
{};

struct Copyable : RCCopyable<thread_unsafe_refcount>
{
    int value = 0;
};

QUOR_EXCEPTION(option_error);
QUOR_SIMPLE_EXCEPTION(frame_context_index);
} // namespace

TEST(RC, LastReleaseDeletesOnceAndSelfAssignmentIsSafe)
{
    int deletions = 0;
    {
        RCPtr<Tracked> a(new Tracked(deletions));
        RCPtr<Tracked> b = a;
        EXPECT_EQ(a->use_count(), 2);
        const RCPtr<Tracked>& same = a;
        // The alias makes this a true self-assignment. The count has to stay at 2, with no extra
        // acquire or release left over.
        a = same;
        EXPECT_EQ(a->use_count(), 2);
        a = b;
        EXPECT_EQ(a->use_count(), 2);
        b.reset();
        EXPECT_EQ(a->use_count(), 1);
        RCPtr<Tracked> c = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(c->use_count(), 1);
    }
    // By the end of the inner block only c still owns the object, since b was reset and a was
    // moved from, so the destructor runs exactly once.
    EXPECT_EQ(deletions, 1);
}

TEST(RC, CountsThroughVirtualBaseAndCasts)
{
    RCPtr<Derived> d(new Derived);
    RCPtr<Base> b = d;
    EXPECT_EQ(d->use_count(), 2);
    // The cast returns a further owner, so d, b and back make 3. A static downcast is possible
    // because only RC is a virtual base; Derived inherits Base directly.
    RCPtr<Derived> back = b.static_pointer_cast<Derived>();
    EXPECT_EQ(back->use_count(), 3);
}

TEST(RC, CopyableObjectsStartTheirOwnCount)
{
    RCPtr<Copyable> a(new Copyable);
    a->value = 7;
    Copyable copy(*a);
    // The count belongs to the object, not to its value: the source has one owner, but the copy on
    // the stack has none.
    EXPECT_EQ(copy.use_count(), 0);
    EXPECT_EQ(copy.value, 7);
    RCPtr<Copyable> b(new Copyable);
    *b = *a;
    EXPECT_EQ(b->use_count(), 1);
}

TEST(Exception, FamiliesAndLabels)
{
    EXPECT_STREQ(option_error("bad").what(), "option_error: bad");
    EXPECT_STREQ(frame_context_index().what(), "frame_context_index");

    Exception e(option_error("missing arg"));
    e.remove_label("option_error");
    EXPECT_STREQ(e.what(), "missing arg");
    e.add_label("connection_block");
    EXPECT_STREQ(e.what(), "connection_block: missing arg");

    Exception no_colon("option_error-ish text");
    // The text begins with the label, but no colon follows it, so nothing is cut off.
    no_colon.remove_label("option_error");
    EXPECT_STREQ(no_colon.what(), "option_error-ish text");
}

TEST(ErrorCode, CodeAndFatalFlag)
{
    ErrorCode fatal(Error::CERT_VERIFY_FAIL, true, "verify failed");
    EXPECT_EQ(fatal.code(), 45);
    EXPECT_TRUE(fatal.fatal());
    EXPECT_TRUE(fatal.code_defined());
    EXPECT_STREQ(fatal.what(), "verify failed");

    ErrorCode soft(Error::CERT_VERIFY_FAIL, false, "");
    EXPECT_EQ(soft.code(), 45);
    EXPECT_FALSE(soft.fatal());

    EXPECT_FALSE(ExceptionCode().code_defined());
}

TEST(ErrorType, Names)
{
    EXPECT_STREQ(Error::name(0), "SUCCESS");
    EXPECT_STREQ(Error::name(45), "CERT_VERIFY_FAIL");
    EXPECT_STREQ(Error::name(67), "PKTID_TIME_BACKTRACK");
    // Valid codes run from 0 to 67, so 68 is the first one past the table and gets the fallback
    // name.
    EXPECT_STREQ(Error::name(68), "UNKNOWN_ERROR_TYPE");
    EXPECT_EQ(Error::N_ERRORS, 68);
}
