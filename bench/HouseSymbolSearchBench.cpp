// The house symbol picker searches on every keystroke: one linear pass over the catalogue that
// stops after 240 matches. A system catalogue holds about 6000 symbols.

#include <benchmark/benchmark.h>

#include "houses/HouseSymbolCatalog.hpp"

namespace {

std::vector<kelvory::HouseSymbolCatalog::Entry> catalogueOf(int count) {
    const char* parts[] = {"circle", "square", "arrow", "person", "bolt", "tray", "cloud", "star", "heart", "fill"};
    std::vector<kelvory::HouseSymbolCatalog::Entry> entries;
    for (int i = 0; i < count; ++i) {
        std::string name = std::string(parts[i % 10]) + "." + parts[(i / 10) % 10] + "." + std::to_string(i);
        entries.push_back({name, name + " keyword" + std::to_string(i % 97) + " shape symbol"});
    }
    return entries;
}

void SearchRareTerm(benchmark::State& state) {
    const auto catalogue = catalogueOf(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(kelvory::HouseSymbolCatalog::search("keyword96 bolt", catalogue, {}));
}
BENCHMARK(SearchRareTerm)->Arg(6000);

void SearchCommonTerm(benchmark::State& state) {
    const auto catalogue = catalogueOf(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(kelvory::HouseSymbolCatalog::search("shape", catalogue, {}));
}
BENCHMARK(SearchCommonTerm)->Arg(6000);

}  // namespace

BENCHMARK_MAIN();
