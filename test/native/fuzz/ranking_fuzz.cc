// libFuzzer target: the keyword top k against the full ranking it is the head of. The input
// chooses a store (how many documents, how many words its vocabulary has and how skewed their
// use is, how long and how repetitive the bodies are; the bodies themselves come from a generator
// seeded by the input), the BM25+ parameters, a filter and a few queries with their depths; each
// query's top k, with its pruning and without, must be the head of search_bm25's ranking (ties by
// id) bit for bit, and the hybrid keyword list (keyword_candidates) its depth-deep head, which
// holds no document without a query term. Lists of many blocks, repeated bodies (equal
// scores), repeated query terms, terms of no document and filters of any density all come up.
// Built by `npm run fuzz` (scripts/fuzz.js).

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "store/index_batch.h"
#include "search/ranked_search.h"
#include "search/stable_top_k.h"
#include "store/vector_store.h"

namespace {

[[noreturn]] void fail(const char* what, size_t at, const std::vector<std::string>& terms, uint64_t k) {
  std::fprintf(stderr, "ranking fuzz: %s at %zu, k %llu, terms:", what, at, static_cast<unsigned long long>(k));
  for (const std::string& t : terms) std::fprintf(stderr, " %s", t.c_str());
  std::fprintf(stderr, "\n");
  std::abort();
}

std::string word(uint32_t w) { return "w" + std::to_string(w); }

// A value in [lo, hi] from the input, usual (what an input that has run out gives) when the bytes
// taken are 0: short inputs then describe stores of a usual shape, not stores of one document.
template <class T>
T chosen(FuzzedDataProvider& input, T lo, T hi, T usual) {
  const T v = input.ConsumeIntegralInRange<T>(0, hi - lo);
  return lo + (v + (usual - lo)) % (hi - lo + 1);
}

// The store the input describes; null when a document is refused (none should be).
std::unique_ptr<VectorStore> make_store(FuzzedDataProvider& input) {
  const uint32_t count = chosen<uint32_t>(input, 1, 2500, 2500);
  const uint32_t vocabulary = chosen<uint32_t>(input, 1, 400, 300);
  const double skew = chosen<int>(input, 0, 20, 10) / 10.0;  // Zipf exponent
  const uint32_t longest = chosen<uint32_t>(input, 1, 60, 30);
  const uint32_t repeat_every = chosen<uint32_t>(input, 0, 6, 5);  // 0: no body repeats
  std::mt19937 rng(input.ConsumeIntegral<uint32_t>());
  std::vector<double> weights(vocabulary);
  for (uint32_t w = 0; w < vocabulary; ++w) weights[w] = 1.0 / std::pow(w + 1.0, skew);
  std::discrete_distribution<uint32_t> pick(weights.begin(), weights.end());

  auto store = std::make_unique<VectorStore>(2);
  IndexBatch batch;
  std::string previous;
  for (uint32_t i = 0; i < count; ++i) {
    std::string body;
    if (repeat_every != 0 && i % repeat_every == repeat_every - 1) {
      body = previous;
    } else {
      const uint32_t length = 1 + rng() % longest;
      for (uint32_t t = 0; t < length; ++t) body += (t ? " " : "") + word(pick(rng));
    }
    const float embedding[2] = {1.0f, 0.0f};
    // Ids out of entry order, so that ties by id are not ties by entry.
    const std::string id = "d" + std::to_string((i * 7919u) % 10007u);
    if (store->add_document_parts(id, body, "{\"embedding\":[1,0]}", embedding, batch) != SUCCESS) return nullptr;
    previous = std::move(body);
  }
  store->flush_index(batch);
  store->finalize();
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::unique_ptr<VectorStore> store = make_store(input);
  if (!store) std::abort();
  const uint64_t n = store->size();
  const DocumentEntry* entries = store->entry_table();

  static const double K1[] = {1.2, 0, 0.5, 3, 20};
  static const double B[] = {0.75, 0, 0.3, 1};
  static const double DELTA[] = {1, 0, 0.5, 3};
  store->set_bm25_parameters(input.PickValueInArray(K1), input.PickValueInArray(B), input.PickValueInArray(DELTA));

  // None, every step-th from an offset, or each document with a chance.
  std::unique_ptr<DocumentSet> allowed;
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 1: {
      const uint64_t step = input.ConsumeIntegralInRange<uint64_t>(1, 64), offset = input.ConsumeIntegralInRange<uint64_t>(0, 63);
      allowed = std::make_unique<DocumentSet>(n);
      for (uint64_t i = offset; i < n; i += step) allowed->insert(i);
      break;
    }
    case 2: {
      const uint32_t percent = input.ConsumeIntegralInRange<uint32_t>(0, 100);
      std::mt19937 rng(input.ConsumeIntegral<uint32_t>());
      allowed = std::make_unique<DocumentSet>(n);
      for (uint64_t i = 0; i < n; ++i) {
        if (rng() % 100 < percent) allowed->insert(i);
      }
      break;
    }
    default: break;
  }

  const RankedSearch search(*store);
  const int queries = input.ConsumeIntegralInRange<int>(1, 4);
  for (int q = 0; q < queries; ++q) {
    // Terms of the most used words as often as any others (past 400: no document's).
    std::vector<std::string> terms(chosen<size_t>(input, 1, 8, 3));
    for (std::string& t : terms) {
      t = word(input.ConsumeBool() ? input.ConsumeIntegralInRange<uint32_t>(0, 15) : input.ConsumeIntegralInRange<uint32_t>(0, 420));
    }
    const uint64_t k = input.ConsumeBool() ? input.ConsumeIntegralInRange<uint64_t>(1, 12)
                                           : input.ConsumeIntegralInRange<uint64_t>(1, n + 10);

    // Every allowed document with its exact score (0 without a query term).
    std::vector<double> score(n, 0.0);
    std::vector<bool> matched(n, false);
    for (const ResultPair& p : store->search_bm25(terms)) {
      score[p.first] = p.second;
      matched[p.first] = true;
    }
    std::vector<uint32_t> ranked, every;
    for (uint32_t d = 0; d < n; ++d) {
      if (allowed && !allowed->contains(d)) continue;
      every.push_back(d);
      if (matched[d]) ranked.push_back(d);
    }
    std::sort(ranked.begin(), ranked.end(), [&](uint32_t a, uint32_t b) {
      return score[a] != score[b] ? score[a] > score[b] : id_before(entries, a, b);
    });
    for (const bool pruned : {true, false}) {
      const std::vector<RankedHit> top = search.keyword(terms, k, allowed.get(), pruned);
      if (top.size() != std::min<uint64_t>(k, ranked.size())) fail("the top k's length", top.size(), terms, k);
      for (size_t i = 0; i < top.size(); ++i) {
        if (top[i].index != ranked[i]) fail(pruned ? "a document of the pruned top k" : "a document of the top k", i, terms, k);
        if (top[i].score != score[ranked[i]]) fail("a score of the top k", i, terms, k);
      }
    }
    // The hybrid keyword list: ordered by single-precision score, then id, depth deep.
    std::sort(every.begin(), every.end(), [&](uint32_t a, uint32_t b) {
      const float x = static_cast<float>(score[a]), y = static_cast<float>(score[b]);
      return x != y ? x > y : id_before(entries, a, b);
    });
    // Only documents that hold a query term.
    every.erase(std::remove_if(every.begin(), every.end(), [&](uint32_t d) { return !matched[d]; }), every.end());
    const std::vector<RankedHit> list = search.keyword_candidates(terms, k, allowed.get());
    if (list.size() != std::min<uint64_t>(k, every.size())) fail("the keyword list's length", list.size(), terms, k);
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].index != every[i]) fail("a document of the keyword list", i, terms, k);
      if (list[i].score != score[every[i]]) fail("a score of the keyword list", i, terms, k);
    }
  }
  return 0;
}
