// Term-list throughput on one thread over the sample corpus: the byte scanner writing into a
// reused TermBuffer (ingestion's path) against the regular-expression pipeline followed by
// lowercasing. Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true and
// compare the bytes_per_second medians.
//
// The corpus is the directory of .json files that VECFUSE_BENCH_DOCS names, by default the
// benchmarks' generated corpus in <repo>/build-bench/tokenizer-corpus, written by
//   node bench/corpus.mjs --n 2000 --write-dir build-bench/tokenizer-corpus

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "simdjson.h"
#include "text/simple_tokenizer.h"

namespace {

// Gathers the "text" strings of the corpus in file order. A file that can't be loaded or parsed,
// or whose top level is neither an array nor an object, is passed over without a message, so a
// partly readable corpus still yields a shorter list.
std::vector<std::string> loadTexts() {
  const char* env = std::getenv("VECFUSE_BENCH_DOCS");
  const std::filesystem::path dir = env ? std::filesystem::path(env)
                                        : std::filesystem::path(VECFUSE_SOURCE_DIR) / "build-bench" /
                                              "tokenizer-corpus";
  std::vector<std::string> texts;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // With ec given, a directory that can't be opened makes an empty range instead of throwing, and
  // the caller sees an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting gives each run the same sequence of texts.
  std::sort(files.begin(), files.end());
  simdjson::ondemand::parser parser;
  for (const auto& file : files) {
    simdjson::padded_string json;
    if (simdjson::padded_string::load(file.string()).get(json)) continue;
    simdjson::ondemand::document doc;
    if (parser.iterate(json).get(doc)) continue;
    auto take = [&](simdjson::ondemand::object object) {
      // The view points into memory of the parser or the document, which the next file reuses, so
      // emplace_back must copy it here. get() returns an error code, so ! means success: an object
      // with no "text", or one that isn't a string, adds nothing.
      std::string_view text;
      if (!object["text"].get_string().get(text)) texts.emplace_back(text);
    };
    simdjson::ondemand::json_type type;
    if (doc.type().get(type)) continue;
    if (type == simdjson::ondemand::json_type::array) {
      for (auto element : doc.get_array()) {
        simdjson::ondemand::object object;
        if (!element.get_object().get(object)) take(object);
      }
    } else if (type == simdjson::ondemand::json_type::object) {
      take(doc.get_object());
    }
  }
  return texts;
}

const std::vector<std::string>& corpus() {
  // Loaded once, on the first call, which each benchmark makes before its timed loop; file reading
  // and JSON parsing therefore stay out of the measurements.
  static const std::vector<std::string> texts = [] {
    auto t = loadTexts();
    if (t.empty()) {
      std::fprintf(stderr, "tokenizer_bench: no texts found: write the corpus with node bench/corpus.mjs --n 2000 "
                           "--write-dir build-bench/tokenizer-corpus, or set VECFUSE_BENCH_DOCS\n");
    }
    return t;
  }();
  return texts;
}

// Bytes of the texts alone, without the JSON around them: texts of 300 and 500 bytes count 800,
// and ten iterations then report 8000 bytes processed.
int64_t corpusBytes() {
  int64_t bytes = 0;
  for (const auto& t : corpus()) bytes += static_cast<int64_t>(t.size());
  return bytes;
}

void BM_TermListScanner(benchmark::State& state) {
  const auto& texts = corpus();
  if (texts.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  // Declared outside the loop so that storage grown for one text can serve the next.
  TermBuffer terms;
  size_t count = 0;
  for (auto _ : state) {
    for (const auto& text : texts) {
      SimpleTokenizer::termList(text, terms);
      count += terms.size();
      benchmark::DoNotOptimize(terms.bytes.data());
    }
  }
  benchmark::DoNotOptimize(count);
  state.SetBytesProcessed(state.iterations() * corpusBytes());
  // count runs over all iterations, so dividing gives the terms of one pass: 3000 terms in 3
  // iterations report 1000. The regex benchmark reports the same counter, which lets the two term
  // counts be compared.
  state.counters["terms"] = static_cast<double>(count) / static_cast<double>(state.iterations());
}

void BM_TermListRegex(benchmark::State& state) {
  const auto& texts = corpus();
  if (texts.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  const SimpleTokenizer tokenizer;
  size_t count = 0;
  for (auto _ : state) {
    for (const auto& text : texts) {
      std::vector<std::string> tokens = tokenizer.splitWithRegex(text);
      for (auto& token : tokens) {
        // Lowercasing is timed too, as part of the pipeline compared. The cast to unsigned char is
        // required: a byte such as 0xC3 may be a negative char, which std::tolower must not be
        // given.
        for (char& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      count += tokens.size();
      benchmark::DoNotOptimize(tokens.data());
    }
  }
  benchmark::DoNotOptimize(count);
  state.SetBytesProcessed(state.iterations() * corpusBytes());
  state.counters["terms"] = static_cast<double>(count) / static_cast<double>(state.iterations());
}

// The vector form, as the query side uses it.
void BM_TermListScannerVector(benchmark::State& state) {
  const auto& texts = corpus();
  if (texts.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  for (auto _ : state) {
    for (const auto& text : texts) {
      // A new vector is built and destroyed for each text, so its allocations are part of this
      // time.
      auto terms = SimpleTokenizer::termList(text);
      benchmark::DoNotOptimize(terms.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * corpusBytes());
}

// One iteration is a pass over the whole corpus, so the time shown is milliseconds per pass.
BENCHMARK(BM_TermListScanner)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TermListScannerVector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TermListRegex)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
