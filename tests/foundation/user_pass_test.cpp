// Credentials options in a profile.

#include "core/foundation/user_pass.hpp"

#include "tests/support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace quor;

namespace {

// Checks how UserPass::parse turns a credentials option into at most two lines, user name and then
// password. Plain cases are read from profile text; arguments that are very long or name a file
// are put into an OptionList directly by this helper, which also updates the list's map so the
// option can be found by name. The flags make the credentials mandatory or have the argument read
// as a file. Errors are compared by their full text.
OptionList list_of(std::vector<Option> options)
{
    OptionList l;
    for (auto& o : options)
        l.push_back(std::move(o));
    l.update_map();
    return l;
}

} // namespace

TEST(UserPass, ReadsTheFirstTwoLinesOfTheArgument)
{
    // Carriage returns are stripped and a third line is ignored. An empty first line keeps its
    // place, so that the password does not move up and become the user name.
    struct Case
    {
        std::string profile;
        bool present;
        std::vector<std::string> lines;
    } cases[] = {
        {"dev tun", false, {}},
        {"auth-user-pass", true, {}},
        {"<auth-user-pass>\nalice\n</auth-user-pass>", true, {"alice"}},
        {"<auth-user-pass>\nalice\nsecret\n</auth-user-pass>", true, {"alice", "secret"}},
        {"<auth-user-pass>\nalice\r\nsecret\r\nthird\n</auth-user-pass>", true, {"alice", "secret"}},
        {"<auth-user-pass>\n\nsecret\n</auth-user-pass>", true, {"", "secret"}},
        {"<auth-user-pass>\n</auth-user-pass>", true, {}},
        {"auth-user-pass creds.txt", true, {"creds.txt"}}, // no file lookup without the flag
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.profile);
        const OptionList l = test::read_profile(c.profile);
        std::vector<std::string> lines;
        // The result tells whether the option is there, not whether it has credentials: a bare
        // auth-user-pass returns true and leaves lines empty.
        EXPECT_EQ(UserPass::parse(l, "auth-user-pass", 0, &lines), c.present);
        EXPECT_EQ(lines, c.lines);
        if (c.present)
        {
            // The pointer is tested before use. Where the option occurs more than once, back()
            // picks its last occurrence.
            EXPECT_TRUE(l.get_index_ptr("auth-user-pass") && l[l.get_index_ptr("auth-user-pass")->back()].touched());
        }
    }
}

TEST(UserPass, MalformedOptionsAreCredentialErrors)
{
    // CREDS_REQUIRED makes errors of two profiles that the previous test accepts, the missing
    // option and the bare one. A second argument is an error even without flags.
    struct Case
    {
        std::string profile;
        unsigned int flags;
        std::string error;
    } cases[] = {
        {"dev tun", UserPass::CREDS_REQUIRED, "creds_error: auth-user-pass : credentials option missing"},
        {"auth-user-pass", UserPass::CREDS_REQUIRED,
         "creds_error: auth-user-pass : credentials option incorrectly specified"},
        {"auth-user-pass a b", 0, "creds_error: auth-user-pass : credentials option incorrectly specified"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.profile);
        const OptionList l = test::read_profile(c.profile);
        std::vector<std::string> lines;
        EXPECT_EQ(test::error_of([&] { UserPass::parse(l, "auth-user-pass", c.flags, &lines); }), c.error);
        EXPECT_TRUE(lines.empty());
    }
}

TEST(UserPass, ArgumentOverTheCharacterLimitIsAnOptionError)
{
    // One character over the limit of 1,024. This raises option_error, whereas a single line that
    // is too long raises creds_error.
    const OptionList l = list_of({Option("auth-user-pass", std::string(1025, 'u'))});
    EXPECT_EQ(test::error_of([&] { UserPass::parse(l, "auth-user-pass", 0, nullptr); }),
              "option_error: option 'auth-user-pass' is too long");
}

// A user name of 1,024 two-byte characters passes the character limit but not the byte
// limit of a line; cutting it would hand its tail over as the password.
TEST(UserPass, LineLongerThanTheLimitIsRefusedNotSplit)
{
    std::string user;
    for (int i = 0; i < 600; ++i)
        user += "\xc3\xa9"; // 1,200 bytes, 600 characters
    const OptionList l = list_of({Option("auth-user-pass", user + "\n")});
    std::vector<std::string> lines;
    EXPECT_EQ(test::error_of([&] { UserPass::parse(l, "auth-user-pass", 0, &lines); }),
              "creds_error: auth-user-pass : credentials line too long");
    // A refused line must not leave a partial user name behind.
    EXPECT_TRUE(lines.empty());

    // Exactly the limit, line feed included, is accepted.
    std::string fits = "u";
    // The leading u makes the byte count odd: 1 + 511 * 2 = 1,023, and the line feed brings it to
    // 1,024.
    for (int i = 0; i < 511; ++i)
        fits += "\xc3\xa9"; // 1,023 bytes
    const OptionList ok = list_of({Option("auth-user-pass", fits + "\npw\n")});
    ASSERT_TRUE(UserPass::parse(ok, "auth-user-pass", 0, &lines));
    EXPECT_EQ(lines, (std::vector<std::string>{fits, "pw"}));
}

TEST(UserPass, TryFileReadsTheNamedFile)
{
    const std::string path = ::testing::TempDir() + "user_pass_test_creds.txt";
    {
        // The inner block closes the stream, so the contents are written out before parse() opens
        // the file.
        std::ofstream f(path);
        f << "bob\nhunter2\n";
    }
    // The path goes in as a finished argument, so the profile tokeniser cannot alter backslashes
    // or spaces in it.
    const OptionList l = list_of({Option("auth-user-pass", path)});
    std::vector<std::string> lines;
    // With this flag the argument is opened as a file; without it the path itself would come back
    // as the first line, as with creds.txt above.
    ASSERT_TRUE(UserPass::parse(l, "auth-user-pass", UserPass::CREDS_TRY_FILE, &lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"bob", "hunter2"}));
    std::remove(path.c_str());
}
