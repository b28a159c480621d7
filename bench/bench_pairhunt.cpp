// Benchmarks of dealing, answering and loading highscore files of 10^3 to
// 10^6 lines in rank order (the order the game writes), random order and
// reverse order.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "highscores.h"
#include "numbers.h"

namespace {

// The free sits inside the timed loop, so each iteration measures dealing a block and releasing
// it, and memory does not grow with the iteration count.
void createThousand(benchmark::State &state)
{
    for (auto _ : state) {
        uint32_t *numbers = createNumbers(1000);
        benchmark::DoNotOptimize(numbers);
        std::free(numbers);
    }
}
BENCHMARK(createThousand);

// One block is dealt before the loop and searched again in each iteration, so dealing stays out of
// the timing.
void duplicateOfThousand(benchmark::State &state)
{
    uint32_t *numbers = createNumbers(1000);
    for (auto _ : state)
        benchmark::DoNotOptimize(getDuplicate(numbers, 1000));
    std::free(numbers);
}
BENCHMARK(duplicateOfThousand);

enum Order { rankOrder, randomOrder, reverseOrder };

// A scratch folder holding one generated file per order and size.
const std::filesystem::path &scratch()
{
    static const std::filesystem::path folder = [] {
        // A writable array, because mkdtemp replaces the X's in place. The static initialiser runs
        // once, so later calls return the same folder.
        char pattern[] = "/tmp/pairhunt-bench-XXXXXX";
        const char *made = mkdtemp(pattern);
        if (made == nullptr)
            std::abort();
        return std::filesystem::path(made);
    }();
    return folder;
}

std::string highscoreFile(Order order, int64_t lines)
{
    const std::string path =
        (scratch() / ("scores-" + std::to_string(order) + "-" + std::to_string(lines))).string();
    // The library may run a benchmark function several times to settle its iteration count; a file
    // already made for this order and size is used again.
    if (std::filesystem::exists(path))
        return path;
    std::vector<int64_t> ranks(static_cast<size_t>(lines));
    std::iota(ranks.begin(), ranks.end(), 0);
    if (order == reverseOrder)
        std::reverse(ranks.begin(), ranks.end());
    // The fixed seed gives the same shuffle in each run, which keeps results comparable.
    if (order == randomOrder)
        std::shuffle(ranks.begin(), ranks.end(), std::mt19937_64(42));
    FILE *file = std::fopen(path.c_str(), "w");
    // Rank 0 gets the highest score, so ascending ranks write the best line first. Rank 12 becomes
    // "player0000012;1999999988". At a million lines the lowest score is 1999000001, still
    // positive and within 32 bits.
    for (int64_t rank : ranks)
        std::fprintf(file, "player%07lld;%lld\n", static_cast<long long>(rank),
                     static_cast<long long>(2000000000 - rank));
    std::fclose(file);
    return path;
}

void loadFile(benchmark::State &state, Order order)
{
    // The file is generated before the loop, so writing it is not timed.
    const std::string path = highscoreFile(order, state.range(0));
    for (auto _ : state) {
        loadHighscores(path.c_str());
        // Clearing is timed along with loading; it keeps one iteration's entries from carrying
        // over into the next.
        clearHighscores();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

void loadRankOrder(benchmark::State &state) { loadFile(state, rankOrder); }
void loadRandomOrder(benchmark::State &state) { loadFile(state, randomOrder); }
void loadReverseOrder(benchmark::State &state) { loadFile(state, reverseOrder); }

// The sizes run 1000, 10000, 100000 and 1000000, and the times are fitted to linear growth.
BENCHMARK(loadRankOrder)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(loadRandomOrder)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(loadReverseOrder)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // If no benchmark asked for a file, this call creates the folder and removes it at once.
    std::filesystem::remove_all(scratch());
    return 0;
}
