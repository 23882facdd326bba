#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "store/document_entry.h"

// A scored index pair: the unit of ranking inside vector and hybrid search.
using ScoredIndex = std::pair<float, uint64_t>;
// A result pair of BM25 and hybrid search: entry index, then score.
using ResultPair = std::pair<uint64_t, double>;

// Offers candidate to a best-k heap under before (a strict weak order, best first): the heap holds
// at most k entries, the worst kept at its front, and a newcomer enters a full heap only when it
// ranks strictly before that front, so equal entries keep their earlier arrivals. The admission
// rule of every top k here.
template <class Entry, class Before>
void push_bounded(std::vector<Entry>& heap, uint64_t k, const Entry& candidate, Before before) {
  if (heap.size() < k) {
    heap.push_back(candidate);
    std::push_heap(heap.begin(), heap.end(), before);
    return;
  }
  if (k == 0 || !before(candidate, heap.front())) return;
  std::pop_heap(heap.begin(), heap.end(), before);
  heap.back() = candidate;
  std::push_heap(heap.begin(), heap.end(), before);
}

// Bounded best-k accumulator of scored index pairs: a min-heap on score under cmp, at most k
// long. A newcomer enters a full heap only when its score is strictly greater than the front's.
class TopK {
 public:
  explicit TopK(uint64_t k);
  void push(float score, uint64_t index);
  void merge(const TopK& other);
  // True when a's score is greater than b's; the index takes no part. NaN ranks below every
  // number (a NaN score is never greater, and every number is greater than NaN), so that
  // sorting and heap operations see a strict weak order.
  static bool cmp(const ScoredIndex& a, const ScoredIndex& b);

  uint64_t k;
  std::vector<ScoredIndex> heap;
};

// The order of a ranking: descending score, NaN below every number (TopK::cmp). With entries
// set, equal scores rank by document id, bytewise ascending, so that which of several tied
// documents enter a top k and their order no longer depend on slot order.
struct RankOrder {
  const DocumentEntry* entries = nullptr;
  bool operator()(const ScoredIndex& a, const ScoredIndex& b) const {
    if (TopK::cmp(a, b)) return true;
    if (TopK::cmp(b, a) || !entries) return false;
    return entries[a.second].id.view() < entries[b.second].id.view();
  }
};

// TopK under a RankOrder: at most k pairs in a heap whose front ranks last; a newcomer enters a
// full heap only when it ranks strictly before the front. With a score-only order this is
// exactly TopK's admission rule.
class RankedTopK {
 public:
  RankedTopK(uint64_t k, RankOrder order) : k(k), order(order) {}
  void reserve() { heap.reserve(static_cast<size_t>(k) + 1); }
  void push(float score, uint64_t index) { push_bounded(heap, k, ScoredIndex{score, index}, order); }
  // True when push(score, ...) would surely leave the heap as it is: it is full and the score is
  // below its front's (a NaN score is never below; push decides it).
  bool rejects(float score) const { return k != 0 && heap.size() == k && score < heap.front().first; }
  void clear() { heap.clear(); }

  uint64_t k;
  RankOrder order;
  std::vector<ScoredIndex> heap;
};
