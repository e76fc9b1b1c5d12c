// Pushed-option filtering, accumulation of continued pushes, and durations.

#include "core/foundation/pushed_options.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/foundation/option_duration.hpp"
#include "core/foundation/log.hpp"

#include "tests/support/test_helpers.hpp"

using namespace quor;
using Words = std::vector<std::string>;

namespace {

std::vector<Words> words_of(const OptionList& list)
{
    std::vector<Words> out;
    for (const auto& o : list)
        out.push_back(o.words());
    return out;
}

// A stand-in duration that records which conversion was used.
struct FakeDuration
{
    static FakeDuration seconds(std::uint64_t s) { return {s, false}; }
    static FakeDuration milliseconds(std::uint64_t ms) { return {ms, true}; }
    std::uint64_t value = 0;
    bool ms = false;
};

} // namespace

TEST(PushedOptionsFilter, RouteNopullDropsRoutingOptionsAndLogsThem)
{
    PushedOptionsFilter off(false), on(true);
    const Option route{"route", "10.0.0.0", "255.0.0.0"};
    const Option ifconfig{"ifconfig", "10.8.0.2", "255.255.255.0"};
    test::CollectingLog receiver;
    std::vector<std::string>& logged = receiver.lines;
    Log::Context log_context(&receiver);
    EXPECT_TRUE(off.filter(route));
    EXPECT_TRUE(on.filter(ifconfig));
    EXPECT_TRUE(on.filter(Option{}));
    for (const char* d : {"block-ipv6", "client-nat", "dhcp-option", "dhcp-renew", "dhcp-pre-release", "dhcp-release",
                          "ip-win32", "route", "route-ipv6", "route-metric", "redirect-gateway", "redirect-private",
                          "register-dns", "route-delay", "route-method", "tap-sleep"})
        EXPECT_FALSE(on.filter(Option{d})) << d;
    logged.clear();
    EXPECT_FALSE(on.filter(route));
    EXPECT_EQ(logged, (std::vector<std::string>{"Ignored due to route-nopull: [route] [10.0.0.0] [255.0.0.0]\n"}));
}

TEST(OptionListContinuation, JoinsContinuedPushesAndAddsMergeOptionsLast)
{
    PushOptionsBase::Ptr base(new PushOptionsBase());
    base->multi_options.push_back(Option{"route", "192.168.1.0", "255.255.255.0"});
    base->merge_options.push_back(Option{"redirect-dns"});
    base->merge_options.push_back(Option{"inactive", "300"});
    OptionListContinuation olc(base);
    EXPECT_FALSE(olc.partial());

    olc.add(OptionList::parse_from_csv_static("route 10.0.0.0 255.0.0.0,push-continuation 2", nullptr), nullptr);
    EXPECT_TRUE(olc.partial());
    EXPECT_FALSE(olc.complete());

    PushedOptionsFilter filt(false);
    olc.add(OptionList::parse_from_csv_static("inactive 60,push-continuation 1", nullptr), &filt);
    EXPECT_TRUE(olc.complete());
    EXPECT_EQ(words_of(olc), (std::vector<Words>{{"route", "192.168.1.0", "255.255.255.0"},
                                                 {"route", "10.0.0.0", "255.0.0.0"},
                                                 {"push-continuation", "2"},
                                                 {"inactive", "60"},
                                                 {"push-continuation", "1"},
                                                 {"redirect-dns"}}));
    EXPECT_TRUE(olc.exists("redirect-dns"));
    EXPECT_THROW(olc.add(OptionList(), nullptr), OptionListContinuation::olc_complete);
    try
    {
        olc.add(OptionList(), nullptr);
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "olc_complete");
    }
}

TEST(OptionListContinuation, WorksWithoutPushBase)
{
    OptionListContinuation olc;
    olc.add(OptionList::parse_from_csv_static("ping 10", nullptr), nullptr);
    EXPECT_TRUE(olc.complete());
    EXPECT_TRUE(olc.exists("ping"));
}

TEST(Duration, ValuesAreClampedAndErrorsNamed)
{
    struct Case
    {
        const char* text;
        unsigned minimum;
        bool double_it;
        bool ms;
        std::uint64_t value;
    } cases[] = {
        {"0", 1, false, false, 604800},      {"400000", 1, true, false, 604800},
        {"10", 1, true, false, 20},          {"700000", 1, false, false, 604800},
        {"2", 5, false, false, 5},           {"0", 100, false, true, 86400000},
        {"50", 100, false, true, 100},       {"86400001", 1, false, true, 86400000},
        {"302400", 1, true, false, 604800},  {"302401", 1, true, false, 604800},
        {"604800", 1, false, false, 604800}, {"604799", 1, false, false, 604799},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        FakeDuration d;
        set_duration_parm(d, "ping", c.text, c.minimum, c.double_it, c.ms);
        EXPECT_EQ(d.value, c.value);
        EXPECT_EQ(d.ms, c.ms);
    }
    FakeDuration d;
    try
    {
        set_duration_parm(d, "ping", "1s", 1, false, false);
        ADD_FAILURE();
    }
    catch (const option_error& e)
    {
        EXPECT_STREQ(e.what(), "option_error: ping: error parsing number of seconds");
    }
    try
    {
        set_duration_parm(d, "ping", "", 1, false, true);
        ADD_FAILURE();
    }
    catch (const option_error& e)
    {
        EXPECT_STREQ(e.what(), "option_error: ping: error parsing number of milliseconds");
    }
}

// Values that come back small when taken modulo 2^32 (or 2^64) are still huge, so they
// reach the maximum rather than a few seconds or milliseconds.
TEST(Duration, HugeValuesSaturateInsteadOfWrapping)
{
    struct Case
    {
        const char* text;
        bool double_it;
        bool ms;
    } cases[] = {
        {"4294967295", false, false},
        {"4294967296", false, false},
        {"4294967306", false, false},
        {"4294967296", false, true},
        {"4294967396", false, true},
        {"4294968296", false, true},
        {"2147483653", true, false},
        {"2147483698", true, true},
        {"2147483648", true, false},
        {"18446744073709551626", false, false},
        {"000000000000000000004294967306", false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        FakeDuration d;
        set_duration_parm(d, "ping", c.text, 1, c.double_it, c.ms);
        EXPECT_EQ(d.value, c.ms ? 86400000u : 604800u);
    }
    for (const char* line : {"ping 4294967306", "ping-ms 4294967396"})
    {
        SCOPED_TRACE(line);
        OptionList l = OptionList::parse_from_csv_static(line, nullptr);
        FakeDuration d;
        ASSERT_NE(load_duration_parm(d, "ping", l, 1, false, true), nullptr);
        EXPECT_EQ(d.ms, l[0].ref(0) == "ping-ms");
        EXPECT_EQ(d.value, d.ms ? 86400000u : 604800u);
    }
}

TEST(Duration, LoadPrefersMillisecondsWhenAllowed)
{
    OptionList l;
    l.push_back(Option{"ping", "0"});
    l.push_back(Option{"ping-ms", "500"});
    l.update_map();
    FakeDuration d{7, false};
    const Option* o = load_duration_parm(d, "ping", l, 100, false, true);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->ref(0), "ping-ms");
    EXPECT_EQ(d.value, 500u);
    EXPECT_TRUE(d.ms);
    o = load_duration_parm(d, "ping", l, 100, false, false);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(d.value, 604800u);
    EXPECT_TRUE(l[0].touched());
    FakeDuration untouched{7, false};
    EXPECT_EQ(load_duration_parm(untouched, "absent", l, 1, false, true), nullptr);
    EXPECT_EQ(untouched.value, 7u);
}
