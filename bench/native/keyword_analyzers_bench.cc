// Keyword top 10 of the JavaScript benchmark's corpus and text queries (bench/corpus.mjs,
// written by bench/analyzers.bench.mjs) on a store per analyzer, without the binding: the time
// of RankedSearch::keyword alone, pruned and not.
//
//   keyword_analyzers_bench CORPUS_DIR [ROUNDS] [--pruned-only] [--cold]
//
// CORPUS_DIR is a directory of the corpus (bench/analyzers.bench.mjs writes it, by default as
// vecfuse-bench/corpus-n100000-d384 in the system's temporary folder) with its queries beside it
// (CORPUS_DIR.queries.json). Each round asks every query of every store back to back, in orders
// where each store comes after each other store equally often (a ranking runs faster after one
// of the same analyzer, its code still in cache); a query's time on an analyzer is set against
// its time on 'simple' in the same round, and the figure of an analyzer is the median of those ratios,
// beside the median time itself. --cold writes through 96 MiB before each query, so that the
// ranking starts from caches holding none of the store, as query() on a pool thread mostly does
// (the documents' slots, counts and scores are then fetched from memory).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "search/ranked_search.h"
#include "simdjson.h"
#include "load/vector_store_loader.h"

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  bool pruned_only = false, cold = false;
  for (int a = 3; a < argc; ++a) {
    pruned_only = pruned_only || std::string_view(argv[a]) == "--pruned-only";
    cold = cold || std::string_view(argv[a]) == "--cold";
  }
  std::vector<char> junk(cold ? 96 << 20 : 0);

  simdjson::ondemand::parser parser;
  simdjson::padded_string json;
  if (simdjson::padded_string::load(dir + ".queries.json").get(json)) {
    std::fprintf(stderr, "cannot read %s.queries.json\n", dir.c_str());
    return 1;
  }
  std::vector<std::string> texts;
  simdjson::ondemand::document doc = parser.iterate(json);
  for (auto q : doc["text_queries"].get_array()) texts.emplace_back(std::string_view(q["text"].get_string()));

  const char* names[] = {"simple", "unicode", "english"};
  std::vector<std::unique_ptr<VectorStore>> stores;
  std::vector<std::vector<std::vector<std::string>>> terms;
  for (const char* name : names) {
    auto store = std::make_unique<VectorStore>(384, *Analyzer::fromName(name));
    if (VectorStoreLoader::loadDirectoryMMap(store.get(), dir, LoadOptions{}).failed()) {
      std::fprintf(stderr, "cannot load %s\n", dir.c_str());
      return 1;
    }
    std::vector<std::vector<std::string>> t;
    for (const std::string& text : texts) t.push_back(store->query_terms(text));
    terms.push_back(std::move(t));
    stores.push_back(std::move(store));
  }
  const size_t s = stores.size(), nq = texts.size();
  // The orders of the three stores: each in each place twice, and after each other once a pair.
  constexpr size_t BALANCED[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};

  for (const bool pruned : {true, false}) {
    if (!pruned && pruned_only) break;
    std::vector<std::vector<double>> us(s), ratios(s);
    for (int r = -1; r < rounds; ++r) {  // round -1 warms up
      for (size_t j = 0; j < nq; ++j) {
        std::vector<double> t(s);
        for (size_t step = 0; step < s; ++step) {
          const size_t i = BALANCED[(j + static_cast<size_t>(r + 1)) % 6][step];
          for (size_t b = 0; b < junk.size(); b += 64) junk[b] = static_cast<char>(junk[b] + 1);
          const RankedSearch search(*stores[i]);
          const auto start = std::chrono::steady_clock::now();
          const std::vector<RankedHit> hits = search.keyword(terms[i][j], 10, nullptr, pruned);
          t[i] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
          if (hits.empty() && !terms[i][j].empty()) std::fprintf(stderr, "query %zu found nothing\n", j);
        }
        if (r < 0) continue;
        for (size_t i = 0; i < s; ++i) {
          us[i].push_back(t[i]);
          ratios[i].push_back(t[i] / t[0]);
        }
      }
    }
    std::printf("%s, %d rounds of %zu queries, interleaved%s:\n", pruned ? "pruned" : "every match", rounds, nq,
                cold ? ", caches flushed before each" : "");
    for (size_t i = 0; i < s; ++i) {
      std::printf("  %-8s median %.1f us; per-query ratio to simple, median %.3f\n", names[i], median(us[i]),
                  median(ratios[i]));
    }
  }
  return 0;
}
