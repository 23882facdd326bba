#include "search/top_k.h"

#include <algorithm>
#include <cmath>

TopK::TopK(uint64_t k) : k(k) {
  if (k != UINT64_MAX) heap.reserve(static_cast<size_t>(k + 1));
}

bool TopK::cmp(const ScoredIndex& a, const ScoredIndex& b) {
  // A plain a > b is no strict weak order once a NaN takes part (NaN would be equivalent to
  // every number), which std::sort and the heap algorithms do not allow.
  return a.first > b.first || (std::isnan(b.first) && !std::isnan(a.first));
}

void TopK::push(float score, uint64_t index) {
  // A NaN never gets in a full heap: cmp never ranks it before the front.
  push_bounded(heap, k, ScoredIndex{score, index}, cmp);
}

void TopK::merge(const TopK& other) {
  if (heap.size() + other.heap.size() > k) {
    for (const ScoredIndex& pair : other.heap) push(pair.first, pair.second);
  } else {
    heap.insert(heap.end(), other.heap.begin(), other.heap.end());
    std::make_heap(heap.begin(), heap.end(), cmp);
  }
}
