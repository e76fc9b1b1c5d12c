// Reading "mssfix" and "mssfix-ctrl" from a profile, strictly and leniently.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/log.hpp"
#include "core/protocol/mss_parms.hpp"

#include "tests/support/test_helpers.hpp"

namespace quor {
namespace {

// Runs profile lines through the mssfix parser and compares values, log text and exceptions with
// expected ones. Each table row goes through read_both, which parses the line twice on separate
// MSSParms objects, leniently then strictly, and folds both results into one Outcome. Further
// tests parse directly to cover overlong arguments, repeated parsing into one object, and the
// separate control limit read by the MSSCtrlParms constructor.
struct Outcome
{
    std::uint32_t mssfix;
    bool mtu;
    std::string logged; // lenient mode; without the trailing newline
    std::string error;  // strict mode; empty when accepted
};

Outcome read_both(const std::string& text)
{
    // Value-initialised, so a run that logs nothing and raises nothing leaves both strings empty.
    Outcome out{};
    {
        test::CollectingLog lines;
        // Declared after the collector it points to, so it is destroyed first.
        Log::Context ctx(&lines);
        MSSParms p;
        p.parse(test::read_profile(text), true);
        out.mssfix = p.mssfix;
        out.mtu = p.mtu;
        // Only the first logged line is kept, and front() needs the emptiness check.
        if (!lines.lines.empty())
            out.logged = lines.lines.front().substr(0, lines.lines.front().size() - 1);
    }
    try
    {
        MSSParms p;
        p.parse(test::read_profile(text), false);
        // Reached only if the strict parse accepts the line; mtu is not compared here.
        EXPECT_EQ(p.mssfix, out.mssfix) << text;
    }
    catch (const option_error& e)
    {
        out.error = e.what();
    }
    return out;
}

TEST(MSSParms, ReadsMssfixStrictlyAndLeniently)
{
    const char* RANGE = "option_error: mssfix: parse/range issue";
    // Accepted values run from 576 to 65535. 4294967896 is 2^32 + 600, so a parser that wrapped at
    // 32 bits would see a plausible 600. A plain 0 is refused only in strict mode and logs nothing
    // leniently.
    struct Case
    {
        const char* line;
        Outcome expect;
    } cases[] = {
        {"dev tun", {0, false, "", ""}},
        {"mssfix 1400", {1400, false, "", ""}},
        {"mssfix 1400 mtu", {1400, true, "", ""}},
        {"mssfix 1400 MTU", {1400, false, "", ""}},
        {"mssfix 576", {576, false, "", ""}},
        {"mssfix 65535", {65535, false, "", ""}},
        {"mssfix 0001400", {1400, false, "", ""}},
        {"mssfix 575", {0, false, "Invalid mssfix value 575, mssfix functionality disabled", RANGE}},
        {"mssfix 65536", {0, false, "Invalid mssfix value 65536, mssfix functionality disabled", RANGE}},
        {"mssfix 4294967896", {0, false, "Invalid mssfix value 4294967896, mssfix functionality disabled", RANGE}},
        {"mssfix +1400", {0, false, "Invalid mssfix value +1400, mssfix functionality disabled", RANGE}},
        {"mssfix 1400x", {0, false, "Invalid mssfix value 1400x, mssfix functionality disabled", RANGE}},
        {"mssfix 0", {0, false, "", RANGE}},
        {"mssfix 0 mtu", {0, true, "", RANGE}},
        {"mssfix",
         {0, false, "Missing mssfix value, mssfix functionality disabled", "option_error: mssfix must have a value"}},
    };
    for (const Case& c : cases)
    {
        const Outcome got = read_both(c.line);
        EXPECT_EQ(got.mssfix, c.expect.mssfix) << c.line;
        EXPECT_EQ(got.mtu, c.expect.mtu) << c.line;
        EXPECT_EQ(got.logged, c.expect.logged) << c.line;
        EXPECT_EQ(got.error, c.expect.error) << c.line;
    }
}

TEST(MSSParms, OverlongArgumentsRaiseInBothModes)
{
    // Both lines carry the in-range value 1400, so it is argument length that raises, even in
    // lenient mode.
    for (const char* text : {"mssfix 00000000000001400", "mssfix 1400 mtuuuuuuuuuuuuuuuu"})
        for (bool lenient : {true, false})
        {
            MSSParms p;
            EXPECT_THROW(p.parse(test::read_profile(text), lenient), option_error) << text << " " << lenient;
        }
}

TEST(MSSParms, InvalidValueKeepsTheOneAlreadyRead)
{
    MSSParms p;
    p.parse(test::read_profile("mssfix 1300"), true);
    // 99 is below 576, so 1300 survives, yet the mtu flag on the same line still takes effect.
    p.parse(test::read_profile("mssfix 99 mtu"), true);
    EXPECT_EQ(p.mssfix, 1300u);
    EXPECT_TRUE(p.mtu);
}

TEST(MSSCtrlParms, ReadsTheControlPayloadLimit)
{
    EXPECT_EQ(MSSCtrlParms(test::read_profile("dev tun")).mssfix_ctrl, 1250u);
    EXPECT_EQ(MSSCtrlParms(test::read_profile("mssfix-ctrl 256")).mssfix_ctrl, 256u);
    EXPECT_EQ(MSSCtrlParms(test::read_profile("mssfix-ctrl 65535")).mssfix_ctrl, 65535u);
    // A bare option falls back to 1250, as if it were absent.
    EXPECT_EQ(MSSCtrlParms(test::read_profile("mssfix-ctrl")).mssfix_ctrl, 1250u);
    // 255 and 65536 sit just outside the accepted 256 to 65535.
    EXPECT_THROW(MSSCtrlParms(test::read_profile("mssfix-ctrl 255")), option_error);
    EXPECT_THROW(MSSCtrlParms(test::read_profile("mssfix-ctrl 65536")), option_error);
    EXPECT_THROW(MSSCtrlParms(test::read_profile("mssfix-ctrl abc")), option_error);
}

} // namespace
} // namespace quor
