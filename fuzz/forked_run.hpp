// Runs the part of an input that works on an expensive prepared state (a session after its
// handshake, say) in a child process forked from the fuzzer, so that the state is made
// once per process and every input starts from an untouched copy of it (the kernel's
// copy-on-write does the copying). For libFuzzer the child is invisible unless we help:
//   - coverage: the child's edge counters are copied back into the parent's, so inputs
//     that reach new code in the child still count as new;
//   - failures: a child that ends other than by a clean exit (a sanitizer report, a trap,
//     any signal) makes the parent trap, so libFuzzer keeps the input as a crash; the
//     child's own report is printed just above the parent's;
//   - leaks: the child tracks what it allocates; when any of that is still allocated at
//     its end, LeakSanitizer looks for a real leak (as libFuzzer does in-process).
// Only what the child computes on the copy is lost to libFuzzer's comparison tracing,
// which merely guides mutations.
#pragma once

#include <sys/types.h>

namespace quor::fuzz {

// fork() for one input: 0 in the child, the child's id in the parent.
pid_t fork_for_input();
// Ends the child: checks for leaks and hands its coverage to the parent.
[[noreturn]] void end_forked_child();
// Waits for the child; traps unless it exited cleanly, else takes over its coverage.
void await_forked_child(pid_t child);

// Runs body() in a child and waits for it; returns once the child has exited cleanly.
template <class Body>
void run_forked(Body&& body)
{
    const pid_t child = fork_for_input();
    if (child == 0)
    {
        body();
        end_forked_child();
    }
    await_forked_child(child);
}

} // namespace quor::fuzz
