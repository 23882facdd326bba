#include "top_k.h"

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
  if (heap.size() < k) {
    heap.emplace_back(score, index);
    std::push_heap(heap.begin(), heap.end(), cmp);
    return;
  }
  if (k == 0) return;
  // Full: the newcomer must rank strictly above the current minimum, so equal scores keep
  // their earlier arrivals and a NaN never gets in.
  const ScoredIndex candidate{score, index};
  if (!cmp(candidate, heap.front())) return;
  std::pop_heap(heap.begin(), heap.end(), cmp);
  heap.back() = candidate;
  std::push_heap(heap.begin(), heap.end(), cmp);
}

void TopK::merge(const TopK& other) {
  if (heap.size() + other.heap.size() > k) {
    for (const ScoredIndex& pair : other.heap) push(pair.first, pair.second);
  } else {
    heap.insert(heap.end(), other.heap.begin(), other.heap.end());
    std::make_heap(heap.begin(), heap.end(), cmp);
  }
}

void RankedTopK::push(float score, uint64_t index) {
  const ScoredIndex candidate{score, index};
  if (heap.size() < k) {
    heap.push_back(candidate);
    std::push_heap(heap.begin(), heap.end(), order);
    return;
  }
  if (k == 0 || !order(candidate, heap.front())) return;
  std::pop_heap(heap.begin(), heap.end(), order);
  heap.back() = candidate;
  std::push_heap(heap.begin(), heap.end(), order);
}
