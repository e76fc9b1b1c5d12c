// The loopback test server as a program: someone running the extension by hand starts it
// first, so it explains itself.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace quor::test {
namespace {

struct ProgramRun
{
    int status = -1;
    std::string output;
};

// Runs the program built next to this test with the arguments (shell words) and keeps
// what it writes to the stream given by redirect.
ProgramRun run_program(const std::string& arguments, const std::string& redirect)
{
    const std::filesystem::path program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quor_test_server";
    ProgramRun r;
    FILE* pipe = ::popen(("'" + program.string() + "' " + arguments + " " + redirect + " </dev/null").c_str(), "r");
    if (pipe == nullptr)
        return r;
    std::array<char, 512> buf{};
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;)
        r.output.append(buf.data(), n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(TestServerProgram, HelpPrintsTheUsageAndTheOptionsOnStandardOutput)
{
    const ProgramRun r = run_program("--help", "2>/dev/null");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.rfind("usage: quor_test_server --profile PATH", 0), 0u) << r.output;
    for (const char* option : {"--proto", "--port", "--wrap", "--user", "--push", "--keep-stdin"})
        EXPECT_NE(r.output.find("\n  " + std::string(option)), std::string::npos) << option << " is not explained";
}

TEST(TestServerProgram, AnUnknownArgumentIsRefusedWithTheUsage)
{
    const ProgramRun r = run_program("--profile /dev/null --colour red", "2>&1 >/dev/null");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("unknown argument --colour"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("usage: quor_test_server"), std::string::npos) << r.output;
}

} // namespace
} // namespace quor::test
