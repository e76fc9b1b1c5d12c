// quor_extension_ctl's command line: someone trying the extension by hand types it, so it
// explains itself when asked and names what it refuses, before it touches a socket or a
// file.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/build_paths.hpp"
#include "tests/support/program_run.hpp"

namespace quor::test {
namespace {

ProgramRun run_ctl(const std::string& arguments, const std::string& redirect)
{
    return run_program(QUOR_EXTENSION_CTL_PROGRAM, arguments, redirect);
}

TEST(ExtensionCtlProgram, HelpPrintsTheUsageAndTheCommandsOnStandardOutput)
{
    for (const char* ask : {"--help", "-h", "help"})
    {
        SCOPED_TRACE(ask);
        const ProgramRun r = run_ctl(ask, "2>/dev/null");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output.rfind("usage: quor_extension_ctl credentials USERNAME PASSWORD FILE\n", 0), 0u) << r.output;
        for (const char* command : {"credentials", "message", "ping"})
            EXPECT_NE(r.output.find("\n  " + std::string(command) + " "), std::string::npos)
                << command << " is not explained";
    }
}

// The socket "s" and the file "f" do not exist: each refusal comes before they are used.
// An unknown word is called unknown also as the last one, where it would otherwise read
// as an option missing its value.
TEST(ExtensionCtlProgram, RefusesWhatItCannotUseAndSaysWhy)
{
    const struct
    {
        const char* arguments;
        const char* why;
    } cases[] = {
        {"", "no command"},
        {"status", "unknown command status"},
        {"--verbose", "unknown command --verbose"},
        {"credentials demo demo-secret", "credentials needs a username, a password and a file"},
        {"message s", "message needs a socket and a text"},
        {"message s '{}' --bogus", "unknown option --bogus"},
        {"message s '{}' --timeout-ms", "missing value for --timeout-ms"},
        {"message s '{}' --timeout-ms soon", "bad value for --timeout-ms"},
        {"ping", "ping needs a socket"},
        {"ping s --src 10.8.0.2 --dst 10.8.0.1 --bogus", "unknown option --bogus"},
        {"ping s --bogus 1 --src 10.8.0.2 --dst 10.8.0.1", "unknown option --bogus"},
        {"ping s --src 10.8.0.2 --dst", "missing value for --dst"},
        {"ping s --src 10.8.0.2 --dst 10.8.0.1 --count 0", "bad value for --count"},
        {"ping s --src 10.8.0.2 --dst 10.8.0.1 --interval-ms -1", "bad value for --interval-ms"},
        {"ping s --src 10.8.0.2", "ping needs --src and --dst"},
    };
    for (const auto& c : cases)
        expect_refused(QUOR_EXTENSION_CTL_PROGRAM, "quor_extension_ctl", c.arguments, c.why);
}

} // namespace
} // namespace quor::test
