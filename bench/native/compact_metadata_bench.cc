// The compact form of metadata texts (store/compact_metadata.h): making it and writing the text
// out again, per document of 384 numbers of unit embeddings, for texts as three writers give them.
//
//   build-bench/bench/native/compact_metadata_bench

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "store/compact_metadata.h"
#include "store/vector_store.h"

namespace {

constexpr size_t DIM = 384;
constexpr size_t DOCUMENTS = 256;

struct Corpus {
  std::vector<std::string> texts;
  std::vector<std::vector<float>> raw, scaled;
};

// writer 0: the shortest float32 text (JavaScript's positional layout for these values);
// 1: the shortest text of the float32's value as a double (json.dumps of float32 values);
// 2: six decimals (%.6f).
Corpus make_corpus(int writer) {
  std::mt19937 random(42);
  std::normal_distribution<double> normal;
  Corpus c;
  for (size_t d = 0; d < DOCUMENTS; ++d) {
    std::vector<double> v(DIM);
    double sum = 0;
    for (double& x : v) sum += (x = normal(random)) * x;
    std::string text = "{\"embedding\":[";
    std::vector<float> floats;
    for (size_t j = 0; j < DIM; ++j) {
      const float f = static_cast<float>(v[j] / std::sqrt(sum));
      char buf[64];
      char* end = writer == 0   ? std::to_chars(buf, buf + 64, f, std::chars_format::fixed).ptr
                  : writer == 1 ? std::to_chars(buf, buf + 64, static_cast<double>(f), std::chars_format::fixed).ptr
                                : std::to_chars(buf, buf + 64, static_cast<double>(f), std::chars_format::fixed, 6).ptr;
      if (j) text += ',';
      text.append(buf, end);
      floats.push_back(static_cast<float>(std::strtod(std::string(buf, end).c_str(), nullptr)));
    }
    text += "],\"category\":\"c3\",\"shard\":7,\"n\":12345}";
    std::vector<float> scaled = floats;
    normalize_embedding(scaled.data(), DIM);
    c.texts.push_back(std::move(text));
    c.raw.push_back(std::move(floats));
    c.scaled.push_back(std::move(scaled));
  }
  return c;
}

void BM_Compact(benchmark::State& state) {
  const Corpus c = make_corpus(static_cast<int>(state.range(0)));
  std::string out;
  size_t d = 0, bytes = 0;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(compact_metadata(c.texts[d], c.raw[d].data(), c.scaled[d].data(), DIM, out));
    bytes += out.size();
    d = (d + 1) % DOCUMENTS;
  }
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.counters["text"] = static_cast<double>(c.texts[0].size());
}

void BM_Expand(benchmark::State& state) {
  const Corpus c = make_corpus(static_cast<int>(state.range(0)));
  std::vector<std::string> compact(DOCUMENTS);
  for (size_t d = 0; d < DOCUMENTS; ++d) compact_metadata(c.texts[d], c.raw[d].data(), c.scaled[d].data(), DIM, compact[d]);
  std::string out;
  size_t d = 0;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(expand_metadata(compact[d], c.scaled[d].data(), DIM, true, out));
    d = (d + 1) % DOCUMENTS;
  }
}

}  // namespace

BENCHMARK(BM_Compact)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Expand)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK_MAIN();
