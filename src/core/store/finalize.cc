#include "store/vector_store.h"

#include <algorithm>
#include <cmath>

#include "platform/thread_pool.h"
#include "search/scoring.h"

// Scales one embedding to unit length in place. The sum of squares keeps eight interleaved
// partial sums over the leading multiple of 8, then adds the rest; scale_to_unit_length scales
// by that sum, or by a length taken in double precision where the sum overflowed or is tiny, so
// that every non-zero embedding becomes unit length (the all-zero one stays as it is).
void normalize_embedding(float* e, uint64_t dim) noexcept {
  if (!e) return;
  float partial[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const uint64_t head = dim - dim % 8;
  for (uint64_t j = 0; j < head; j += 8) {
    for (int l = 0; l < 8; ++l) partial[l] += e[j + l] * e[j + l];
  }
  float s = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
            ((partial[4] + partial[5]) + (partial[6] + partial[7]));
  for (uint64_t j = head; j < dim; ++j) s += e[j] * e[j];
  scale_to_unit_length(e, dim, s);
}

void VectorStore::finalize() {
  if (finalized.load()) return;
  const uint64_t n = count.load();
  const uint64_t dim = dimension;
  if (dim != 0) {
    // Each document is scaled on its own, so which thread takes which documents changes no
    // value; a small store is not worth waking the pool.
    constexpr uint64_t DOCUMENTS_PER_TASK = 1024;
    const uint64_t tasks = n * dim >= (1 << 20) ? (n + DOCUMENTS_PER_TASK - 1) / DOCUMENTS_PER_TASK : 1;
    const uint64_t per_task = tasks == 1 ? n : DOCUMENTS_PER_TASK;
    ThreadPool::shared().parallel_for(static_cast<size_t>(tasks), [&](size_t task, unsigned) {
      const uint64_t first = task * per_task, last = std::min(n, first + per_task);
      for (uint64_t i = first; i < last; ++i) normalize_embedding(entries[i].embedding, dim);
    });
  }
  finalized.exchange(true);
  update_screen();
}

void VectorStore::normalize_all() { finalize(); }
