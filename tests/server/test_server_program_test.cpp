// The loopback test server as a program: someone running the extension by hand starts it
// first, so it explains itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/build_paths.hpp"
#include "tests/support/program_run.hpp"

namespace quor::test {
namespace {

// Runs the program built next to this test with the arguments (shell words) and keeps
// what it writes to the stream given by redirect.
ProgramRun run_program(const std::string& arguments, const std::string& redirect)
{
    return quor::test::run_program(built_path("quor_test_server"), arguments, redirect);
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

// Each refusal names what is wrong, before the server starts. The last word of a line
// that the program does not know is called unknown, not an option missing its value;
// half the credentials would have the server check something else than was meant.
TEST(TestServerProgram, RefusesWhatItCannotUseAndSaysWhy)
{
    const Refusal cases[] = {
        {"--profile /dev/null --bogus", "unknown argument --bogus"},
        {"--bogus --profile /dev/null", "unknown argument --bogus"},
        {"--profile /dev/null extra", "unknown argument extra"},
        {"--profile /dev/null --push", "missing value for --push"},
        {"--profile /dev/null --user demo", "--user needs --password"},
        {"--profile /dev/null --password demo-secret", "--password needs --user"},
        {"--password demo-secret --profile /dev/null --proto tcp", "--password needs --user"},
        {"--profile /dev/null --user '' --password demo-secret", "--user needs a name that is not empty"},
        // Not a port the server could start on as asked: an empty word is not the free port
        // that leaving --port out asks for.
        {"--profile /dev/null --port ''", "bad value for --port: '' (a number from 0 to 65535)"},
        {"--profile /dev/null --port ' 3'", "bad value for --port: ' 3' (a number from 0 to 65535)"},
        {"--profile /dev/null --port +3", "bad value for --port: '+3' (a number from 0 to 65535)"},
        {"--profile /dev/null --port 3x", "bad value for --port: '3x' (a number from 0 to 65535)"},
        {"--profile /dev/null --port -1", "bad value for --port: '-1' (a number from 0 to 65535)"},
        {"--profile /dev/null --port -65535", "bad value for --port: '-65535' (a number from 0 to 65535)"},
        {"--profile /dev/null --port 65536", "bad value for --port: '65536' (a number from 0 to 65535)"},
        {"--profile /dev/null --port 18446744073709551617",
         "bad value for --port: '18446744073709551617' (a number from 0 to 65535)"},
    };
    for (const auto& c : cases)
        expect_refused(built_path("quor_test_server"), "quor_test_server", c.arguments, c.why);
}

// A user name with its password starts the server; with standard input closed it stops
// again at once, after printing its port.
TEST(TestServerProgram, StartsWithAUserNameAndItsPassword)
{
    const ProgramRun r = run_program("--user demo --password demo-secret --profile /dev/null", "2>/dev/null");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_GT(std::strtoul(r.output.c_str(), nullptr, 10), 0u) << r.output;
}

} // namespace
} // namespace quor::test
