// Reading throughput of the option readers: a 256 KB profile with a few thousand
// directives and large inline blocks, and a 16 KB pushed list, each against a plain
// memchr line (or comma) split of the same text in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "core/foundation/option_list.hpp"
#include "core/foundation/profile_merge.hpp"

using namespace quor;

namespace {

// Builds the text from a counter, so each run reads the same profile. A round adds less than the
// 2,048 bytes held back in the loop condition, which keeps the result under 256 KB.
std::string make_profile()
{
    std::string p;
    std::string block;
    // Twenty lines of 64 letters and a newline make a block of 1,300 bytes.
    for (int i = 0; i < 20; ++i)
        block += std::string(64, 'A' + (i % 26)) + "\n";
    int n = 0;
    while (p.size() < 256 * 1024 - 2048)
    {
        // The remainders keep the values valid however far n counts: ports stay within 1000 to
        // 50999 and the octet below 256.
        p += "remote vpn" + std::to_string(n) + ".example.com " + std::to_string(1000 + n % 50000) + " udp\n";
        p += "route 10." + std::to_string(n % 256) + ".0.0 255.255.0.0 # comment\n";
        // Quotes and backslash escapes, like the trailing comment above, make the reader do more
        // than split at spaces.
        p += "setenv \"NAME " + std::to_string(n) + "\" value\\ with\\ escapes\n";
        if (n % 8 == 0)
            p += "<ca>\n" + block + "</ca>\n";
        ++n;
    }
    return p;
}

// A round adds at most 29 + 27 = 56 bytes, so stopping 64 short keeps the list under 16 KB.
std::string make_push()
{
    std::string p = "PUSH_REPLY";
    int n = 0;
    while (p.size() < 16 * 1024 - 64)
    {
        p += ",route 10." + std::to_string(n % 256) + ".0.0 255.255.0.0";
        p += ",dhcp-option DNS 10.8.0." + std::to_string(n % 250);
        ++n;
    }
    return p;
}

// Built on the first call and then returned by reference, so the benchmarks share one text.
const std::string& profile()
{
    static const std::string p = make_profile();
    return p;
}
const std::string& push()
{
    static const std::string p = make_push();
    return p;
}

// "a,b,c" gives 2. After a separator in last place p equals end, the search length is zero and the
// loop stops; empty text gives 0.
std::size_t count_separators(const std::string& text, char sep)
{
    std::size_t n = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (const void* q = std::memchr(p, sep, static_cast<std::size_t>(end - p)))
    {
        ++n;
        p = static_cast<const char*>(q) + 1;
    }
    return n;
}

void BM_profile_memchr_baseline(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(count_separators(profile(), '\n'));
    // Baseline and reader both count the bytes of the same text, so their throughputs compare
    // directly.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(profile().size()));
}
BENCHMARK(BM_profile_memchr_baseline);

// List and limits are created anew in each iteration, so the time includes building the list, its
// map and tearing it down.
void BM_profile_read(benchmark::State& state)
{
    std::size_t options = 0;
    for (auto _ : state)
    {
        // The profile budget's charges and line limits, with room for this large profile.
        OptionList::Limits lim("profile is too large", 16u << 20, 64, 16, 512, 64);
        OptionList list;
        list.parse_from_config(profile(), &lim);
        list.update_map();
        options = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(profile().size()));
    state.counters["options"] = static_cast<double>(options);
}
BENCHMARK(BM_profile_read);

// The constructor is given the whole text each time, and reading the merged content keeps that
// work from being optimised away.
void BM_profile_merge_from_string(benchmark::State& state)
{
    for (auto _ : state)
    {
        ProfileMergeFromString m(profile(), "", ProfileMerge::NO_REFERENCES, 512, 1u << 20);
        benchmark::DoNotOptimize(m.profile_content().data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(profile().size()));
}
BENCHMARK(BM_profile_merge_from_string);

void BM_push_memchr_baseline(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(count_separators(push(), ','));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(push().size()));
}
BENCHMARK(BM_push_memchr_baseline);

// Unlike the profile reader, this one times parsing alone, without a call to update_map().
void BM_push_read(benchmark::State& state)
{
    for (auto _ : state)
    {
        OptionList::Limits lim("server-pushed options data too large", 1u << 20, 512, 16, 0, 256);
        const OptionList list = OptionList::parse_from_csv_static(push(), &lim);
        benchmark::DoNotOptimize(list.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(push().size()));
}
BENCHMARK(BM_push_read);

} // namespace

BENCHMARK_MAIN();
