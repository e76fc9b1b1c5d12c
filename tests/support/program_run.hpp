// Runs one of the programs built beside the tests, for tests of what a person typing its
// command line sees: its exit status and what it writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace quor::test {

struct ProgramRun
{
    int status = -1; // the exit status; -1 when it did not exit by itself
    std::string output;
};

// Runs the program with the arguments (shell words) and keeps what it writes to the
// stream the redirect leaves on standard output ("2>&1 >/dev/null" keeps its error output).
// Standard input is closed, so that a program that waits on it ends.
inline ProgramRun run_program(const std::string& program, const std::string& arguments, const std::string& redirect)
{
    ProgramRun r;
    FILE* pipe = ::popen(("'" + program + "' " + arguments + " " + redirect + " </dev/null").c_str(), "r");
    if (pipe == nullptr)
        return r;
    std::array<char, 512> buf{};
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;)
        r.output.append(buf.data(), n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A row of a table of command lines a program refuses, and the reason it must give.
struct Refusal
{
    const char* arguments;
    const char* why;
};

// A command line the program refuses: status 2, the reason on the first line of its error
// output after its name, then its usage.
inline void expect_refused(const std::string& program, const std::string& name, const std::string& arguments,
                           const std::string& why)
{
    SCOPED_TRACE(arguments);
    const ProgramRun r = run_program(program, arguments, "2>&1 >/dev/null");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output.rfind(name + ": " + why + "\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("usage: " + name), std::string::npos) << r.output;
}

} // namespace quor::test
