// A pass of m vector queries over a store: the exact single-precision pass (scan_embeddings)
// against the screened one (EmbeddingScreen::scan), same queries, same run; and the time to make
// the 8-bit copy. Random unit embeddings of 384 dimensions, random queries, k = 10, ties by id.
// First, lone queries: one query through the store (screened, as query() and searchVector run
// it) against one exact pass over the float32 embeddings, alternating, each list checked equal.
//
//   VECFUSE_BENCH_DOCS=200000 build-bench/bench/native/screen_bench
//
// Prints the median of seven runs of each (41 for the lone queries), and their ratio, with the
// pool's threads and the load average.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "search/embedding_screen.h"
#include "store/index_batch.h"
#include "platform/thread_pool.h"
#include "search/scan_batcher.h"
#include "store/vector_store.h"

namespace {

// Needs at least one value. The callers pass 3 or 7, so the middle element is the exact median.
double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

template <class Fn>
double milliseconds(Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

}  // namespace

int main() {
  const char* docs = std::getenv("VECFUSE_BENCH_DOCS");
  const uint64_t n = docs ? std::strtoull(docs, nullptr, 10) : 200000, dim = 384;
  VectorStore store(dim);
  IndexBatch batch;
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  std::vector<float> e(dim);
  for (uint64_t i = 0; i < n; ++i) {
    for (float& x : e) x = normal(rng);
    if (store.add_document_parts("id" + std::to_string(i), "w", "{}", e.data(), batch) != SUCCESS) return 1;
    if (batch.staged_documents() >= 1024) store.flush_index(batch);
  }
  store.flush_index(batch);
  store.finalize();
  std::unique_ptr<EmbeddingScreen> screen;
  std::vector<double> builds;
  for (int r = 0; r < 3; ++r) builds.push_back(milliseconds([&] { screen = EmbeddingScreen::build(store.entry_table(), n, dim); }));
  if (!screen) return 1;
  std::printf("n=%llu dim=%llu kernel %s: the copy made in %.1f ms (median of 3), %llu bytes\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(dim), EmbeddingScreen::kernel_name(),
              median(builds), static_cast<unsigned long long>(screen->bytes()));
  std::vector<std::vector<float>> vectors(64, std::vector<float>(dim));
  for (auto& q : vectors) {
    for (float& x : q) x = normal(rng);
  }
  {
    std::printf("pool of %u threads, load average %s\n", ThreadPool::shared().slots(), load_average().c_str());
    std::vector<double> exact, screened, ratios;
    for (int r = 0; r < 41; ++r) {
      const std::vector<float>& v = vectors[static_cast<size_t>(r) % vectors.size()];
      ScanQuery a, b;
      for (ScanQuery* s : {&a, &b}) {
        s->vector = v.data();
        s->k = 10;
        s->tie_by_id = true;
      }
      ScanQuery* pa[] = {&a};
      ScanQuery* pb[] = {&b};
      const double e = milliseconds([&] { scan_embeddings(store.entry_table(), n, dim, pa, 1); });
      const double s = milliseconds([&] { store.scan(pb, 1); });
      if (a.vector_list != b.vector_list) return 1;
      exact.push_back(e);
      screened.push_back(s);
      ratios.push_back(s / e);
    }
    std::printf(" 1 query (k = 10): exact pass %.2f ms, screened %.2f ms: %.2fx the pass (median of the 41 ratios "
                "%.2f), load average after %s\n",
                median(exact), median(screened), median(screened) / median(exact), median(ratios),
                load_average().c_str());
  }
  for (const size_t m : {size_t(2), size_t(4), size_t(8), size_t(16), size_t(64)}) {
    std::vector<double> exact, screened;
    for (int r = 0; r < 7; ++r) {
      std::vector<ScanQuery> a(m), b(m);
      std::vector<ScanQuery*> pa, pb;
      for (size_t i = 0; i < m; ++i) {
        for (ScanQuery* s : {&a[i], &b[i]}) {
          s->vector = vectors[i].data();
          s->k = 10;
          s->tie_by_id = true;
        }
        pa.push_back(&a[i]);
        pb.push_back(&b[i]);
      }
      exact.push_back(milliseconds([&] { scan_embeddings(store.entry_table(), n, dim, pa.data(), m); }));
      std::vector<ScanQuery*> rest;
      screened.push_back(milliseconds([&] { screen->scan(store.entry_table(), pb.data(), m, rest); }));
      if (!rest.empty()) return 1;
      for (size_t i = 0; i < m; ++i) {
        if (a[i].vector_list != b[i].vector_list) return 1;
      }
    }
    std::printf("%2zu queries: exact %.2f ms, screened %.2f ms: %.1fx\n", m, median(exact), median(screened),
                median(exact) / median(screened));
  }
  return 0;
}
