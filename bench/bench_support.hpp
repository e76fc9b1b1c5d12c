// Shared pieces of the data-path benchmarks: a count of heap allocations (a replacing
// global operator new, so include this header from exactly one source per program) and
// a reporter that prints, after the usual table, each benchmark's time as a ratio to
// its baseline measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace quor::bench {

inline std::atomic<std::uint64_t> heap_allocations{0};

// Allocations per iteration of a benchmark loop: call before and after the loop.
class AllocCounter
{
  public:
    AllocCounter() : start_(heap_allocations.load(std::memory_order_relaxed)) {}
    void report(benchmark::State& state) const
    {
        const double n = static_cast<double>(heap_allocations.load(std::memory_order_relaxed) - start_);
        state.counters["allocs/pkt"] = state.iterations() ? n / static_cast<double>(state.iterations()) : 0.0;
    }

  private:
    std::uint64_t start_;
};

// Console output as usual, plus "name / baseline" ratios of time per iteration.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.iterations)
                per_iter_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nratios (time per iteration; below 1 is faster than the baseline):\n");
        for (const auto& [name, base] : pairs_)
        {
            const auto a = per_iter_.find(name);
            const auto b = per_iter_.find(base);
            if (a != per_iter_.end() && b != per_iter_.end() && b->second > 0)
                std::printf("  %-40s / %-32s = %.2f\n", name.c_str(), base.c_str(), a->second / b->second);
        }
    }

  private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::map<std::string, double> per_iter_;
};

inline int run_with_ratios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace quor::bench

// The replacement new below allocates with malloc, so free is the matching release;
// GCC cannot see that through the replacement and warns at every inlined delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n)
{
    quor::bench::heap_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    return operator new(n);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
