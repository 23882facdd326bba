#pragma once

// What the benchmarks of passes share: a finalized store of random embeddings, medians and a
// clock.

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "store/index_batch.h"
#include "store/vector_store.h"

inline double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

template <class Fn>
double milliseconds(Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Adds n documents ("id0", "id1", ...) with embeddings of normal random components drawn from
// rng to store, and finalizes it; false when a document is refused.
inline bool fill_random_store(VectorStore& store, uint64_t n, std::mt19937& rng) {
  const uint64_t dim = store.get_dimension();
  IndexBatch batch;
  std::normal_distribution<float> normal;
  std::vector<float> e(dim);
  for (uint64_t i = 0; i < n; ++i) {
    for (float& x : e) x = normal(rng);
    if (store.add_document_parts("id" + std::to_string(i), "w", "{}", e.data(), batch) != SUCCESS) return false;
    if (batch.staged_documents() >= 1024) store.flush_index(batch);
  }
  store.flush_index(batch);
  store.finalize();
  return true;
}
