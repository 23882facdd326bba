// Shortest round-trip number writing: write_shortest against std::to_chars, the text it must
// equal byte for byte, on two tables of 1,000,000 doubles: embedding values (floats uniform in
// [-1, 1], widened, as the binding writes a Float32Array) and a general table (random bit
// patterns, floats, short decimals and integers, as the native test draws them). The time is
// per value.
//
//   build-bench/bench/native/shortest_number_bench

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "store/shortest_number.h"

namespace {

constexpr size_t VALUES = 1'000'000;

const std::vector<double>& embedding_values() {
  static const std::vector<double> values = [] {
    std::vector<double> v;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (size_t i = 0; i < VALUES; ++i) v.push_back(static_cast<double>(uniform(random)));
    return v;
  }();
  return values;
}

const std::vector<double>& general_values() {
  static const std::vector<double> values = [] {
    std::vector<double> v;
    std::mt19937_64 random(7);
    while (v.size() < VALUES) {
      const uint64_t bits = random();
      double any;
      std::memcpy(&any, &bits, sizeof any);
      if (std::isfinite(any)) v.push_back(any);
      const uint32_t float_bits = static_cast<uint32_t>(bits);
      float f;
      std::memcpy(&f, &float_bits, sizeof f);
      if (std::isfinite(f)) v.push_back(f);
      v.push_back(static_cast<double>(bits % 2'000'001) / 1e6 - 1.0);
      v.push_back(static_cast<double>(bits % 100'000'000));
    }
    v.resize(VALUES);
    return v;
  }();
  return values;
}

template <class Write>
void run(benchmark::State& state, const std::vector<double>& values, Write write) {
  char text[SHORTEST_NUMBER_CHARS + 8];
  for (auto _ : state) {
    size_t bytes = 0;
    for (const double value : values) bytes += static_cast<size_t>(write(value, text) - text);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}

char* to_chars(double value, char* out) { return std::to_chars(out, out + SHORTEST_NUMBER_CHARS, value).ptr; }

void WriteShortestEmbedding(benchmark::State& state) { run(state, embedding_values(), write_shortest); }
void ToCharsEmbedding(benchmark::State& state) { run(state, embedding_values(), to_chars); }
void WriteShortestGeneral(benchmark::State& state) { run(state, general_values(), write_shortest); }
void ToCharsGeneral(benchmark::State& state) { run(state, general_values(), to_chars); }

}  // namespace

BENCHMARK(WriteShortestEmbedding)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(ToCharsEmbedding)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(WriteShortestGeneral)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(ToCharsGeneral)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
