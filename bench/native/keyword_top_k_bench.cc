// Keyword top 10 with and without pruning, on a store of Zipfian bodies like the benchmark
// corpus (80 to 120 words from a vocabulary of 30,000, Zipf exponent 1) and queries of 2 or 3
// words of rank 100 or more taken from one document, as the peer benchmarks ask.
//
//   VECFUSE_BENCH_DOCS=1000000 build-bench/bench/native/keyword_top_k_bench
//
// The store is built once (add_document on 8 threads), then each benchmark runs the same
// queries; the time is per query.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "search/ranked_search.h"
#include "simdjson.h"
#include "text/simple_tokenizer.h"

namespace {

constexpr int VOCABULARY = 30000;
// Query q is made from the words of document q, so the documents 0 to 199 supply the queries.
constexpr int QUERIES = 200;

struct Fixture {
  std::unique_ptr<VectorStore> store;
  std::vector<std::vector<std::string>> queries;
};

// Rank 0 gives "w0" and rank 1234 "w1234": each rank has its own word, and none needs escaping in
// the JSON built below.
std::string word(int rank) {
  std::string w = std::to_string(rank);
  w.insert(w.begin(), 'w');
  return w;
}

// Built at the first call and shared by all benchmarks, which call it ahead of their timed loops
// so that the loading is not measured.
Fixture& fixture() {
  static Fixture f = [] {
    const char* env = std::getenv("VECFUSE_BENCH_DOCS");
    const uint64_t n = env ? std::strtoull(env, nullptr, 10) : 200000;
    std::vector<double> weights(VOCABULARY);
    // The weights need not sum to 1, as discrete_distribution normalizes them.
    for (int r = 0; r < VOCABULARY; ++r) weights[r] = 1.0 / (r + 1);
    Fixture out;
    out.store = std::make_unique<VectorStore>(4);
    // Sized before the threads start: each then writes only elements of its own, so no lock is
    // needed.
    std::vector<std::vector<int>> sources(QUERIES);
    const int threads = 8;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      // t is captured by value because the loop changes it; the rest can be references, since the
      // threads are joined before those variables go.
      pool.emplace_back([&, t] {
        // With a seed and a stride per thread (thread 3 makes documents 3, 11, 19 and so on), a
        // document's text does not depend on scheduling. Another thread count gives another
        // corpus.
        std::mt19937_64 rng(1234 + t);
        std::discrete_distribution<int> zipf(weights.begin(), weights.end());
        simdjson::ondemand::parser parser;
        for (uint64_t i = t; i < n; i += threads) {
          const int length = 80 + static_cast<int>(rng() % 41);
          std::string text;
          std::vector<int> ranks;
          for (int w = 0; w < length; ++w) {
            const int r = zipf(rng);
            ranks.push_back(r);
            if (w) text += ' ';
            text += word(r);
          }
          if (i < QUERIES) sources[i] = ranks;
          const std::string json = "{\"id\":\"d" + std::to_string(i) + "\",\"text\":\"" + text +
                                   "\",\"metadata\":{\"embedding\":[1,0,0,0]}}";
          // simdjson reads past the end of its input, hence the padded copy. It must outlive
          // document, which is parsed lazily out of it.
          simdjson::padded_string padded(json);
          simdjson::ondemand::document document;
          if (parser.iterate(padded).get(document) || out.store->add_document(document) != SUCCESS) std::abort();
        }
      });
    }
    // All additions must be over before finalize().
    for (auto& thread : pool) thread.join();
    out.store->finalize();
    std::mt19937 rng(7);
    for (const std::vector<int>& ranks : sources) {
      std::vector<int> pool_ranks;
      for (int r : ranks) {
        if (r >= 100) pool_ranks.push_back(r);
      }
      // A document with fewer than three such words offers all its words instead, common ones
      // included.
      if (pool_ranks.size() < 3) pool_ranks = ranks;
      const size_t want = 2 + rng() % 2;
      std::string text;
      for (size_t k = 0; k < want; ++k) {
        if (k) text += ' ';
        // Draws are with replacement, so a query can hold the same word twice.
        text += word(pool_ranks[rng() % pool_ranks.size()]);
      }
      out.queries.push_back(SimpleTokenizer::termList(text));
    }
    return out;
  }();
  return f;
}

void KeywordTopK(benchmark::State& state, bool pruned) {
  Fixture& f = fixture();
  const RankedSearch search(*f.store);
  size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(search.keyword(f.queries[q], 10, nullptr, pruned));
    q = (q + 1) % f.queries.size();
  }
  state.counters["docs"] = static_cast<double>(f.store->size());
}

void KeywordEveryMatch(benchmark::State& state) {
  Fixture& f = fixture();
  size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.store->search_bm25(f.queries[q]));
    q = (q + 1) % f.queries.size();
  }
}

}  // namespace

// 2000 iterations are ten full rounds of the 200 queries, so both variants time the same mix; the
// 400 of KeywordEveryMatch are two rounds.
BENCHMARK_CAPTURE(KeywordTopK, pruned, true)->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(3);
BENCHMARK_CAPTURE(KeywordTopK, exhaustive, false)->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(3);
BENCHMARK(KeywordEveryMatch)->Unit(benchmark::kMicrosecond)->Iterations(400)->Repetitions(3);

BENCHMARK_MAIN();
