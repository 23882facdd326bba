// 64 filtered vector queries through one ScanBatcher: the sets of eight wheres (every eighth
// document, as a category taken in turn keeps them), eight queries each, enqueued together
// against the same 64 one after another, same run; and, for the queries enqueued together, one
// set's queries answered over its members (SetScreen::scan) against the pass over every
// document that skips by their sets' bits (EmbeddingScreen::scan, the path before). Random unit
// embeddings of 384 dimensions, random queries, k = 10, ties by id.
//
//   VECFUSE_BENCH_DOCS=1000000 build-bench/bench/native/set_screen_bench
//
// Prints the medians of seven runs and their ratios, and the time to make the first set's screen.

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "platform/thread_pool.h"
#include "random_store.h"
#include "search/embedding_screen.h"
#include "search/scan_batcher.h"
#include "search/set_screens.h"
#include "store/vector_store.h"

int main() {
  const char* docs = std::getenv("VECFUSE_BENCH_DOCS");
  const uint64_t n = docs ? std::strtoull(docs, nullptr, 10) : 200000, dim = 384;
  constexpr size_t QUERIES = 64, SETS = 8;
  VectorStore store(dim);
  std::mt19937 rng(1);
  if (!fill_random_store(store, n, rng)) return 1;
  std::normal_distribution<float> normal;
  std::vector<DocumentSet> sets(SETS, DocumentSet(n));
  for (uint64_t i = 0; i < n; ++i) sets[i % SETS].insert(i);
  std::vector<uint64_t> hashes;
  for (const DocumentSet& s : sets) hashes.push_back(SetScreens::hash_of(s));
  std::vector<std::vector<float>> vectors(QUERIES, std::vector<float>(dim));
  for (auto& q : vectors) {
    for (float& x : q) x = normal(rng);
  }
  auto queries_of = [&](std::vector<ScanQuery>& out) {
    out.assign(QUERIES, ScanQuery{});
    for (size_t q = 0; q < QUERIES; ++q) {
      out[q].vector = vectors[q].data();
      out[q].k = 10;
      out[q].tie_by_id = true;
      out[q].set = &sets[q % SETS];
      out[q].allow = sets[q % SETS].data();
      out[q].set_hash = hashes[q % SETS];
    }
  };
  std::printf("n=%llu dim=%llu, %u threads, screen kernel %s\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(dim), ThreadPool::shared().slots(), EmbeddingScreen::kernel_name());
  const double first_set = milliseconds([&] {
    store.set_screens().screen_of(store.entry_table(), dim, sets[0], hashes[0], UINT64_MAX);
  });
  std::printf("the first set's screen made in %.1f ms\n", first_set);

  ScanBatcher batcher;
  std::vector<double> together, alone, members, whole;
  for (int r = 0; r < 8; ++r) {
    std::vector<ScanQuery> a, b;
    queries_of(a);
    queries_of(b);
    std::vector<ScanBatcher::Request> requests;
    for (ScanQuery& s : a) requests.push_back({&s, [] {}});
    const double t = milliseconds([&] { batcher.enqueue(store, std::move(requests)); });
    const double o = milliseconds([&] {
      for (ScanQuery& s : b) batcher.enqueue(store, &s, [] {});
    });
    for (size_t q = 0; q < QUERIES; ++q) {
      if (a[q].vector_list != b[q].vector_list) return 1;
    }
    // One set's eight queries, over its members and over every document.
    std::vector<ScanQuery> c, d;
    queries_of(c);
    queries_of(d);
    std::vector<ScanQuery*> pc, pd, rest;
    for (size_t q = 0; q < QUERIES; q += SETS) {
      pc.push_back(&c[q]);
      pd.push_back(&d[q]);
    }
    const auto screened = store.set_screens().screen_of(store.entry_table(), dim, sets[0], hashes[0], UINT64_MAX);
    const double m = milliseconds([&] { screened->scan(pc.data(), pc.size(), rest); });
    const double w = milliseconds([&] { store.scan(pd.data(), pd.size()); });
    if (!rest.empty()) return 1;
    for (size_t q = 0; q < pc.size(); ++q) {
      if (pc[q]->vector_list != pd[q]->vector_list) return 1;
    }
    if (r == 0) continue;  // the first round makes the other sets' screens
    together.push_back(t);
    alone.push_back(o);
    members.push_back(m);
    whole.push_back(w);
  }
  std::printf("64 queries of 8 sets: together %.2f ms, one after another %.2f ms: %.1fx (medians of %zu)\n",
              median(together), median(alone), median(alone) / median(together), together.size());
  std::printf("one set's 8 queries: over its members %.2f ms, over every document %.2f ms: %.1fx\n", median(members),
              median(whole), median(whole) / median(members));
  return 0;
}
