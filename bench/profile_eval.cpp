// Profile evaluation and pushed-option processing. ParseClientConfig::parse of a typical
// 8 KB profile with inline certificates against the option reading alone of the same
// text in the same run (the evaluation's cost on top of reading: remotes, protocol
// settings, certificate and key loading), and process_push of a typical 1 KB PUSH_REPLY
// against the reading of that list.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_support.hpp"
#include "core/client/parse_client_config.hpp"
#include "tests/support/protocol/profile_fixtures.hpp"

using namespace quor;

namespace {

const std::string& profile()
{
    static const std::string p = test::typical_profile();
    return p;
}

const std::string& push_reply()
{
    static const std::string p = test::typical_push_reply();
    return p;
}

OptionList::Limits push_limits()
{
    return OptionList::Limits("server-pushed options data too large", 0x40000, 512, 16, 0, 256);
}

void BM_profile_read_baseline(benchmark::State& state)
{
    for (auto _ : state)
    {
        OptionList::Limits lim = OptionList::profile_limits();
        OptionList options;
        options.parse_from_config(profile(), &lim);
        options.parse_meta_from_config(profile(), "OVPN_ACCESS_SERVER", &lim);
        options.update_map();
        benchmark::DoNotOptimize(options.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(profile().size()));
}
BENCHMARK(BM_profile_read_baseline);

void BM_profile_evaluate(benchmark::State& state)
{
    for (auto _ : state)
    {
        OptionList options;
        const ParseClientConfig cc = ParseClientConfig::parse(profile(), nullptr, options);
        if (cc.error() || !cc.tlsConfig())
        {
            state.SkipWithError(cc.message().c_str());
            break;
        }
        benchmark::DoNotOptimize(cc.protoConfig().get());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(profile().size()));
}
BENCHMARK(BM_profile_evaluate);

void BM_push_read_baseline(benchmark::State& state)
{
    for (auto _ : state)
    {
        OptionList::Limits lim = push_limits();
        const OptionList list = OptionList::parse_from_csv_static(push_reply(), &lim);
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_push_read_baseline);

void BM_process_push(benchmark::State& state)
{
    OptionList options;
    const ParseClientConfig cc = ParseClientConfig::parse(profile(), nullptr, options);
    OptionList::Limits lim = push_limits();
    const OptionList pushed = OptionList::parse_from_csv_static(push_reply(), &lim);
    ProtoContext::Config config(*cc.protoConfig());
    const ProtoContextOptions pco;
    for (auto _ : state)
    {
        config.process_push(pushed, pco);
        benchmark::DoNotOptimize(config.remote_peer_id);
    }
}
BENCHMARK(BM_process_push);

} // namespace

int main(int argc, char** argv)
{
    return bench::run_with_ratios(
        argc, argv,
        {{"BM_profile_evaluate", "BM_profile_read_baseline"}, {"BM_process_push", "BM_push_read_baseline"}});
}
