#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "store/vector_store.h"

// Whether entry a's id comes before entry b's: bytewise, a shorter id before the longer one it
// begins; documents that share an id, by entry index.
bool id_before(const DocumentEntry* entries, uint32_t a, uint32_t b);

// A document in a ranking: its score and entry index.
template <class Score>
struct RankedEntry {
  Score score;
  uint32_t index;
};

// The best k documents of a stream under the rank order of query(): higher score first, equal
// scores by id (id_before), NaN below every number. The order is total, so the k kept, and
// their order, depend only on the documents pushed, never on the order of the pushes or on how
// the stream was split among threads and merged: among tied documents the ones with the
// smaller ids enter, and the best k are a prefix of the best k + 1.
//
// A heap of at most k entries whose front is the worst kept. Owned by one thread at a time.
template <class Score>
class StableTopK {
 public:
  using Entry = RankedEntry<Score>;

  StableTopK(uint64_t k, const DocumentEntry* entries) : k(k), entries(entries) {
    if (k < (uint64_t{1} << 20)) heap.reserve(static_cast<size_t>(k));
  }

  bool before(const Entry& a, const Entry& b) const {
    if (a.score > b.score) return true;
    if (a.score < b.score) return false;
    const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    return id_before(entries, a.index, b.index);
  }

  void push(Score score, uint32_t index) {
    push_bounded(heap, k, Entry{score, index}, [this](const Entry& a, const Entry& b) { return before(a, b); });
  }

  void merge(const StableTopK& other) {
    for (const Entry& e : other.heap) push(e.score, e.index);
  }

  size_t size() const { return heap.size(); }

  // The entries kept, best first.
  std::vector<Entry> sorted() && {
    std::sort(heap.begin(), heap.end(), [this](const Entry& a, const Entry& b) { return before(a, b); });
    return std::move(heap);
  }

 private:
  uint64_t k;
  const DocumentEntry* entries;
  std::vector<Entry> heap;
};
