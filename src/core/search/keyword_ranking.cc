#include "search/keyword_ranking.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "platform/thread_pool.h"
#include "search/posting_walk.h"
#include "search/scoring.h"
#include "search/term_learning.h"

namespace {

// Blocks of a list walked by its blocks that are walked first, the largest contributions first,
// on the calling thread: they set the depth-th score the rest is held against.
constexpr size_t LEADING_BLOCKS = 16;

// The pruned keyword ranking drops a document only when its bound falls below the k-th score by
// this relative margin: far more than the rounding of the sums compared, and more than the
// spacing of single-precision scores, so nothing that could rank in the top k, in double or in
// single precision, is ever dropped.
constexpr double PRUNING_MARGIN = 1e-6;
// A posting list this many times longer than the documents still in the running is not walked:
// those documents' counts are looked up instead.
constexpr uint64_t LOOKUP_RATIO = 8;
// The same when the list's counts are known (TermBounds): a walk reads them in a row, at a small
// part of a lookup's cost.
constexpr uint64_t LOOKUP_RATIO_WITH_COUNTS = 32;

constexpr double NO_SCORE = -std::numeric_limits<double>::infinity();

// The depth-th largest of a stream of values, each a different document's partial score: a
// lower bound on the depth-th best score of the ranking, as a document's final score is at least
// any partial one. -infinity until depth values have come.
class RunningKth {
 public:
  explicit RunningKth(uint64_t depth) : depth(depth) {}
  void push(double v) {
    if (heap.size() == depth && (depth == 0 || !(v > heap.front()))) return;  // the common case, without a call
    push_bounded(heap, depth, v, std::greater<double>());
  }
  double value() const { return heap.size() < depth ? NO_SCORE : heap.front(); }

 private:
  uint64_t depth;
  std::vector<double> heap;  // a min-heap of the depth largest values so far
};

}  // namespace

KeywordRanking::KeywordRanking(const VectorStore& store, const std::vector<std::string>& terms, uint64_t depth,
                               const DocumentSet* allowed, bool pruned)
    : store(store),
      terms(terms),
      depth(depth),
      // A ranking without a set of its own ranks the live documents.
      allowed(allowed ? allowed : store.live_documents()),
      pruned(pruned),
      n(store.slot_count()),
      live(store.size()),
      entries(store.entry_table()),
      p(store.bm25_parameters()),
      avgdl(store.avg_doc_length()) {}

template <class Score>
std::vector<RankedHit> KeywordRanking::rank() {
  if (!store.is_finalized() || live == 0 || depth == 0 || (allowed && allowed->size() != n)) return {};
  resolve_terms();
  bound_terms();
  LentScratch lent(n);
  scratch = &*lent;
  scratch->prepare(n);
  known = NO_SCORE;
  walk_terms();
  return hits_of(exact_top<Score>(pick_candidates()));
}

void KeywordRanking::resolve_terms() {
  resolved.resize(terms.size());
  idf.resize(terms.size());
  for (size_t q = 0; q < terms.size(); ++q) {
    resolved[q] = store.resolve_term(terms[q]);
    const ResolvedTerm& r = resolved[q];
    idf[q] = bm25_idf(live, store.live_frequency(r));
    if (!r.postings) continue;
    auto same = std::find_if(distinct.begin(), distinct.end(),
                             [&](const QueryTerm& t) { return t.term.term_id == r.term_id; });
    if (same != distinct.end()) {
      ++same->multiplicity;
    } else {
      distinct.push_back({r, idf[q], 1, 0.0});
    }
  }
}

void KeywordRanking::bound_terms() {
  // With these parameters every matching term adds between idf * delta and
  // idf * (k1 + 1 + delta) (the term-frequency part saturates below k1 + 1), and at most the
  // term's bound (learn_term: the largest addition of any of its postings); other values give
  // no such bound, and every matching document is scored.
  bounded = pruned && std::isfinite(p.k1) && std::isfinite(p.b) && std::isfinite(p.delta) && p.k1 >= 0 && p.b >= 0 &&
            p.b <= 1 && p.delta >= 0 && avgdl > 0;
  remaining = 0;
  for (QueryTerm& t : distinct) {
    if (bounded) {
      learn_term(store, t.term, t.idf, t.bound, t.counts, t.blocks);
      t.bound *= t.multiplicity;
    } else {
      t.bound = t.multiplicity * t.idf * (p.k1 + 1 + p.delta);
    }
    remaining += t.bound;
  }
  // The documents' lengths in a row, read by the walks that read a list's counts.
  lengths = bounded ? store.term_bounds().lengths(entries, n) : nullptr;
  std::stable_sort(distinct.begin(), distinct.end(),
                   [](const QueryTerm& a, const QueryTerm& b) { return a.bound > b.bound; });
}

void KeywordRanking::close() {
  open = false;
  scratch->alive = scratch->touched;
}

// Open: any matching document may still enter. Closed: no document not yet seen can reach the
// depth-th score any more, and only those still in the running (alive) are followed. A list may
// close the ranking part way: from where the depth-th score reached so far is above what a
// document first met there could reach, the rest of the list adds only to documents seen.
void KeywordRanking::walk_terms() {
  for (const QueryTerm& t : distinct) {
    remaining -= t.bound;  // what the terms after t can add
    if (!open) {
      walk_alive(t);
      continue;
    }
    double threshold = NO_SCORE;
    if (bounded && scratch->touched.size() >= depth) {
      threshold = scratch->kth_largest(scratch->touched, depth, known);
      known = threshold;
      if (t.bound + remaining < threshold * (1 - PRUNING_MARGIN)) {
        close();
        walk_alive(t);
        continue;
      }
    }
    if (bounded && t.blocks && scratch->touched.empty()) {
      if (walk_first_list(t)) close();
    } else if (t.term.postings->size() >= PARALLEL_POSTINGS) {
      walk_long_list(t, threshold);
    } else {
      walk_open_list(t, threshold);
    }
  }
}

// The first list to meet a document, walked by its blocks, the one of the largest contribution
// first, so that the depth-th score reached rises at once: from the first block whose largest
// addition plus what the later terms can add stays below that score, no document of it or of
// any block after it (nor any document of no block, not yet seen) can reach the top k, and the
// ranking closes with the documents met so far. The first LEADING_BLOCKS (those of the largest
// contributions) set the depth-th score; the blocks that can still reach it from there are
// walked in list order, which reads the list, its counts and the documents' scores in a row (in
// order of contribution they land all over a large store), and, in a long list, on the pool.
bool KeywordRanking::walk_first_list(const QueryTerm& t) {
  constexpr size_t BLOCK = TermBounds::BLOCK;
  const double later = remaining;
  const PostingSpan& postings = *t.term.postings;
  const size_t block_count = static_cast<size_t>(TermBounds::blocks_of(postings.size()));
  auto kept = [this](uint32_t d) { return keeps(d); };
  auto ahead = [this](uint32_t d) { fetch(d); };
  // Of the block of rank r (in decreasing order of the largest contribution).
  auto reaches = [&](size_t r, double threshold) {
    return !(block_reach(t, t.blocks[r].by_most, later) < threshold * (1 - PRUNING_MARGIN));
  };
  // The postings [first, last) of the block at a position of the list.
  auto span_of = [&](size_t position) {
    const size_t first = position * BLOCK;
    return std::pair<size_t, size_t>(first, std::min(postings.size(), first + BLOCK));
  };
  RunningKth reached(depth);
  double threshold = NO_SCORE;
  size_t b = 0;
  for (; b < std::min(LEADING_BLOCKS, block_count); ++b) {
    if (!reaches(b, threshold)) return true;
    if (b + 1 < block_count) {
      // The next block's first documents, whose fetching the walk of this one does not start.
      const auto [first, last] = span_of(t.blocks[b + 1].by_most);
      for (size_t i = first; i < std::min(last, first + COUNTS_AHEAD); ++i) fetch(postings[i]);
    }
    const auto [first, last] = span_of(t.blocks[b].by_most);
    for_each_posting(entries, postings, t.counts, t.term.term_id, first, last, kept, [&](uint32_t d, int32_t tf) {
      scratch->see(d);
      double& score = scratch->acc[d];
      score += contribution(t, d, tf);
      reached.push(score);
      return false;
    }, ahead);
    threshold = reached.value();
    known = std::max(known, threshold);
  }
  if (b == block_count) return false;
  size_t end = b;
  while (end < block_count && reaches(end, threshold)) ++end;
  std::vector<uint32_t> in_order;
  in_order.reserve(end - b);
  for (size_t r = b; r < end; ++r) in_order.push_back(t.blocks[r].by_most);
  std::sort(in_order.begin(), in_order.end());
  if (postings.size() < PARALLEL_POSTINGS) {
    for (size_t j = 0; j < in_order.size(); ++j) {
      const auto [first, last] = span_of(in_order[j]);
      for_each_posting(entries, postings, t.counts, t.term.term_id, first, last, kept, [&](uint32_t d, int32_t tf) {
        scratch->see(d);
        scratch->acc[d] += contribution(t, d, tf);
        return false;
      }, ahead);
    }
    return end < block_count;
  }
  constexpr size_t TASK_BLOCKS = POSTING_TASK / BLOCK;
  walk_side_by_side(t, (in_order.size() + TASK_BLOCKS - 1) / TASK_BLOCKS, NO_SCORE, [&](size_t task, auto&& walk) {
    const size_t from = task * TASK_BLOCKS, to = std::min(in_order.size(), from + TASK_BLOCKS);
    for (size_t j = from; j < to; ++j) {
      const auto [first, last] = span_of(in_order[j]);
      walk(first, last);
    }
  });
  return end < block_count;
}

// Each posting costs a few cache misses (the document's slot and term counts), so long lists are
// walked on the pool.
void KeywordRanking::walk_long_list(const QueryTerm& t, double threshold) {
  const size_t size = t.term.postings->size();
  walk_side_by_side(t, (size + POSTING_TASK - 1) / POSTING_TASK, threshold * (1 - PRUNING_MARGIN),
                    [&](size_t task, auto&& walk) { walk(task * POSTING_TASK, std::min(size, (task + 1) * POSTING_TASK)); });
}

// A list names each document once, so no two tasks touch one score; the seen bits are shared
// words, set atomically, and the documents seen first go to touched. A block of the list whose
// largest addition, with what the later terms can add, stays below `below` adds only to the
// documents seen before the walk (none of its others can reach the top k).
template <class Pieces>
void KeywordRanking::walk_side_by_side(const QueryTerm& t, size_t tasks, double below, Pieces&& pieces_of) {
  const PostingSpan& postings = *t.term.postings;
  ThreadPool& pool = ThreadPool::shared();
  std::vector<std::vector<uint32_t>> fresh(pool.slots());
  const bool by_blocks = t.blocks && below > NO_SCORE;
  KeywordScratch& s = *scratch;
  auto kept = [this](uint32_t d) { return keeps(d); };
  auto ahead = [this](uint32_t d) { fetch(d); };
  pool.parallel_for(tasks, [&](size_t task, unsigned slot) {
    auto enter = [&](uint32_t d, int32_t tf) {
      const uint64_t bit = uint64_t{1} << (d & 63);
      if (!(__atomic_fetch_or(&s.seen[d >> 6], bit, __ATOMIC_RELAXED) & bit)) fresh[slot].push_back(d);
      s.acc[d] += contribution(t, d, tf);
      return false;
    };
    // Another task may set other bits of the word meanwhile; d's own bit is set by no one
    // else, as d is in the list once.
    auto seen_before = [&](uint32_t d) { return (__atomic_load_n(&s.seen[d >> 6], __ATOMIC_RELAXED) >> (d & 63)) & 1; };
    auto fetch_seen = [&](uint32_t d) {
      if (seen_before(d)) fetch(d);
    };
    auto gain = [&](uint32_t d, int32_t tf) {
      s.acc[d] += contribution(t, d, tf);
      return false;
    };
    pieces_of(task, [&](size_t first, size_t last) {
      if (!by_blocks) {
        for_each_posting(entries, postings, t.counts, t.term.term_id, first, last, kept, enter, ahead);
        return;
      }
      constexpr size_t BLOCK = TermBounds::BLOCK;
      for (size_t from = first; from < last;) {
        const size_t to = std::min(last, (from / BLOCK + 1) * BLOCK);
        if (block_reach(t, from / BLOCK, remaining) < below) {
          for_each_posting(entries, postings, t.counts, t.term.term_id, from, to, seen_before, gain, fetch_seen);
        } else {
          for_each_posting(entries, postings, t.counts, t.term.term_id, from, to, kept, enter, ahead);
        }
        from = to;
      }
    });
  });
  for (const std::vector<uint32_t>& list : fresh) s.touched.insert(s.touched.end(), list.begin(), list.end());
}

// The new depth-th score is watched as the list adds to documents: each document is in the list
// once, so the documents' scores after this term's addition are distinct documents'.
void KeywordRanking::walk_open_list(const QueryTerm& t, double threshold) {
  const PostingSpan& postings = *t.term.postings;
  KeywordScratch& s = *scratch;
  auto kept = [this](uint32_t d) { return keeps(d); };
  auto seen = [&s](uint32_t d) { return s.is_seen(d); };
  auto ahead = [this](uint32_t d) { fetch(d); };
  RunningKth reached(bounded ? depth : 0);
  const double unreachable = t.bound + remaining;  // the most a document first met here can reach
  bool closes = false;                              // the depth-th score reached is above unreachable
  auto rise = [&](double score) {
    reached.push(score);
    if (!(reached.value() > threshold)) return false;
    threshold = reached.value();
    closes = unreachable < threshold * (1 - PRUNING_MARGIN);
    return closes;
  };
  auto enter = [&](uint32_t d, int32_t tf) {
    if (!s.is_seen(d)) s.see(d);
    double& score = s.acc[d];
    score += contribution(t, d, tf);
    return bounded && rise(score);
  };
  size_t stopped = postings.size();
  if (bounded && t.blocks) {
    // Block by block: a block whose largest addition, with what the later terms can add, stays
    // below the depth-th score reached brings no document into the running, and adds only to
    // the documents seen.
    auto gain = [&](uint32_t d, int32_t tf) {
      double& score = s.acc[d];
      score += contribution(t, d, tf);
      return rise(score);
    };
    auto fetch_seen = [&](uint32_t d) {
      if (s.is_seen(d)) fetch(d);
    };
    constexpr size_t BLOCK = TermBounds::BLOCK;
    for (size_t first = 0; first < postings.size() && !closes; first += BLOCK) {
      const size_t last = std::min(postings.size(), first + BLOCK);
      stopped = block_reach(t, first / BLOCK, remaining) < threshold * (1 - PRUNING_MARGIN)
                    ? for_each_posting(entries, postings, t.counts, t.term.term_id, first, last, seen, gain, fetch_seen)
                    : for_each_posting(entries, postings, t.counts, t.term.term_id, first, last, kept, enter, ahead);
    }
  } else {
    stopped = for_each_posting(entries, postings, t.counts, t.term.term_id, 0, postings.size(), kept, enter, ahead);
  }
  known = std::max(known, threshold);
  if (stopped == postings.size()) return;
  // Only those allowed are seen.
  auto add = [&](uint32_t d, int32_t tf) {
    s.acc[d] += contribution(t, d, tf);
    return false;
  };
  for_each_posting(entries, postings, t.counts, t.term.term_id, stopped, postings.size(), seen, add, ahead);
  close();
}

void KeywordRanking::walk_alive(const QueryTerm& t) {
  const PostingSpan& postings = *t.term.postings;
  KeywordScratch& s = *scratch;
  const double threshold = s.kth_largest(s.alive, depth, known);
  known = threshold;
  const double cut = threshold * (1 - PRUNING_MARGIN);
  std::erase_if(s.alive, [&](uint32_t d) { return s.acc[d] + t.bound + remaining < cut; });
  auto add = [&](uint32_t d, int32_t tf) {
    s.acc[d] += contribution(t, d, tf);
    return false;
  };
  if (s.alive.size() * (t.counts ? LOOKUP_RATIO_WITH_COUNTS : LOOKUP_RATIO) < postings.size()) {
    for_each_count(entries, s.alive.data(), 0, s.alive.size(), t.term.term_id, [](uint32_t) { return true; }, add);
  } else {
    // Documents dropped on the way still gain: harmless.
    auto seen = [&s](uint32_t d) { return s.is_seen(d); };
    auto ahead = [this](uint32_t d) { fetch(d); };
    for_each_posting(entries, postings, t.counts, t.term.term_id, 0, postings.size(), seen, add, ahead);
  }
}

// With bounded parameters every score is complete here up to rounding, so only the candidates
// that come near the depth-th score are summed again.
std::vector<uint32_t> KeywordRanking::pick_candidates() {
  const KeywordScratch& s = *scratch;
  const std::vector<uint32_t>& candidates = open ? s.touched : s.alive;
  if (!bounded || candidates.size() <= depth) return candidates;
  auto reaching = [&](const std::vector<uint32_t>& docs, double cut) {
    std::vector<uint32_t> kept;
    for (const uint32_t d : docs) {
      if (!(s.acc[d] < cut)) kept.push_back(d);
    }
    return kept;
  };
  // The candidates from the known lower bound up hold every one that comes near the depth-th
  // score, and the depth-th score itself; as a rule they are few.
  std::vector<uint32_t> picked = reaching(candidates, known * (1 - PRUNING_MARGIN));
  const bool holds = picked.size() >= depth;
  const double cut = scratch->kth_largest(holds ? picked : candidates, depth, known) * (1 - PRUNING_MARGIN);
  return reaching(holds ? picked : candidates, cut);
}

// The exact scores of the candidates, summed as search_bm25 sums them: from 0, in query order, a
// repeated term once per mention; the counts are looked up in batches (counts_of), a query term
// at a time.
template <class Score>
std::vector<RankedEntry<Score>> KeywordRanking::exact_top(const std::vector<uint32_t>& picked) {
  StableTopK<Score> top(depth, entries);
  for (size_t first = 0; first < picked.size(); first += LOOKUP_BATCH) {
    const size_t m = std::min(LOOKUP_BATCH, picked.size() - first);
    const uint32_t* const batch = picked.data() + first;
    double total[LOOKUP_BATCH] = {};
    int32_t tf[LOOKUP_BATCH];
    for (size_t q = 0; q < terms.size(); ++q) {
      if (!resolved[q].postings) continue;
      counts_of(entries, batch, m, resolved[q].term_id, tf);
      for (size_t j = 0; j < m; ++j) {
        if (tf[j] == 0) continue;
        const double s = bm25_term_score(idf[q], static_cast<double>(tf[j]),
                                         static_cast<double>(entries[batch[j]].doc_length), avgdl, p.k1, p.b, p.delta);
        total[j] = s + total[j];
      }
    }
    for (size_t j = 0; j < m; ++j) {
      scratch->acc[batch[j]] = total[j];
      top.push(static_cast<Score>(total[j]), batch[j]);
    }
  }
  return std::move(top).sorted();
}

template <class Score>
std::vector<RankedHit> KeywordRanking::hits_of(const std::vector<RankedEntry<Score>>& ranked) {
  std::vector<RankedHit> out;
  out.reserve(ranked.size());
  for (const auto& e : ranked) out.push_back({e.index, scratch->is_seen(e.index) ? scratch->acc[e.index] : 0.0});
  scratch->clear();
  return out;
}

// ---- RankedSearch's keyword rankings ----

std::vector<RankedHit> RankedSearch::keyword(const std::vector<std::string>& terms, uint64_t k,
                                             const DocumentSet* allowed, bool pruned) const {
  return KeywordRanking(store, terms, k, allowed, pruned).rank<double>();
}

std::vector<RankedHit> RankedSearch::keyword_candidates(const std::vector<std::string>& terms, uint64_t depth,
                                                        const DocumentSet* allowed) const {
  return KeywordRanking(store, terms, depth, allowed, true).rank<float>();
}
