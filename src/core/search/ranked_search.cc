#include "search/ranked_search.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/page_population.h"
#include "search/scoring.h"
#include "platform/thread_pool.h"
#include "search/top_k.h"

namespace {

// The documents of a set are scored GATHER_TASK per task of the pool; fewer floats than
// PARALLEL_FLOATS in all are scored on the calling thread alone.
constexpr size_t GATHER_TASK = 256;
constexpr uint64_t PARALLEL_FLOATS = 1 << 18;
// Posting lists at least PARALLEL_POSTINGS long are walked on the pool, POSTING_TASK a task.
constexpr size_t PARALLEL_POSTINGS = 1 << 15;
constexpr size_t POSTING_TASK = 1 << 13;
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

// Scratch of keyword ranking: a score slot and a seen bit per entry index, grown to the largest
// store ranked with it, and cleared after each ranking through the list of documents it touched.
struct KeywordScratch {
  std::vector<double> acc;
  std::vector<uint64_t> seen;
  std::vector<uint32_t> touched;
  std::vector<uint32_t> alive;
  std::vector<double> values;

  void prepare(uint64_t n) {
    if (acc.size() < n) {
      acc.resize(n, 0.0);
      seen.resize((n + 63) / 64, 0);
    }
    touched.clear();
    alive.clear();
  }
  bool is_seen(uint32_t d) const { return (seen[d >> 6] >> (d & 63)) & 1; }
  void see(uint32_t d) {
    seen[d >> 6] |= uint64_t{1} << (d & 63);
    touched.push_back(d);
  }
  void clear() {
    for (const uint32_t d : touched) {
      acc[d] = 0.0;
      seen[d >> 6] = 0;
    }
    touched.clear();
  }
  // The depth-th largest acc among docs (docs.size() >= depth >= 1). floor: a value that at
  // least depth of them are known to reach, as a rule; only the values from floor up are then
  // ordered (the depth-th largest is among them), and all of them when fewer reach it.
  double kth_largest(const std::vector<uint32_t>& docs, uint64_t depth,
                     double floor = -std::numeric_limits<double>::infinity()) {
    values.resize(docs.size());
    size_t kept = 0;
    for (const uint32_t d : docs) {
      const double v = acc[d];
      values[kept] = v;
      kept += v >= floor;
    }
    if (kept < depth) {
      kept = docs.size();
      for (size_t i = 0; i < kept; ++i) values[i] = acc[docs[i]];
    }
    std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(depth - 1),
                     values.begin() + static_cast<ptrdiff_t>(kept), std::greater<double>());
    return values[depth - 1];
  }
};

// The process's keyword scratches, each lent to one ranking at a time and kept for the next,
// whatever thread runs it. A scratch of a store of n documents holds 8n bytes of scores (8 MB at
// 1M): the first ranking to grow one writes all its fresh pages, which costs several times a warm
// ranking. Kept per thread, every thread of the pool paid that on its own first ranking, so a
// store's first keyword queries were slow whichever thread took them; lent from one shelf, a
// scratch grown once (by a ranking, or ahead of one by prepare_keyword_scratch) serves every
// later ranking, and there are only as many scratches as rankings ever ran at once.
class ScratchShelf {
 public:
  // A scratch for a store of n documents: the smallest free one that is large enough, else the
  // largest free one (grown by the caller), else a new one.
  std::unique_ptr<KeywordScratch> take(uint64_t n) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Large enough beats too small; of two large enough the smaller, of two too small the larger.
      auto better = [n](uint64_t have, uint64_t kept) {
        if ((have >= n) != (kept >= n)) return have >= n;
        return have >= n ? have < kept : have > kept;
      };
      size_t best = free.size();
      for (size_t i = 0; i < free.size(); ++i) {
        if (best == free.size() || better(free[i]->acc.size(), free[best]->acc.size())) best = i;
      }
      if (best != free.size()) {
        std::unique_ptr<KeywordScratch> s = std::move(free[best]);
        free.erase(free.begin() + static_cast<ptrdiff_t>(best));
        return s;
      }
    }
    return std::make_unique<KeywordScratch>();
  }
  // Back on the shelf (s cleared by its ranking); dropped when the shelf has no room for it.
  void put(std::unique_ptr<KeywordScratch> s) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    try {
      free.push_back(std::move(s));
    } catch (...) {
    }
  }

 private:
  std::mutex mutex;
  std::vector<std::unique_ptr<KeywordScratch>> free;
};

// Never destroyed: a ranking on a pool thread may still return its scratch while the process's
// static objects are destroyed at exit.
ScratchShelf& scratch_shelf() {
  static ScratchShelf* const shelf = new ScratchShelf();
  return *shelf;
}

// A scratch lent for one ranking, back on the shelf when it goes out of scope; a ranking that
// throws (no memory) may leave scores in it, so it is then dropped instead.
class LentScratch {
 public:
  explicit LentScratch(uint64_t n) : scratch(scratch_shelf().take(n)), exceptions(std::uncaught_exceptions()) {}
  ~LentScratch() {
    if (std::uncaught_exceptions() == exceptions) scratch_shelf().put(std::move(scratch));
  }
  LentScratch(const LentScratch&) = delete;
  LentScratch& operator=(const LentScratch&) = delete;
  KeywordScratch& operator*() { return *scratch; }

 private:
  std::unique_ptr<KeywordScratch> scratch;
  int exceptions;
};

// Documents a ranking's lists have room for in a scratch made ready ahead (1 MB).
constexpr uint64_t TOUCHED_ROOM = 1 << 16;

// Maps the pages of [data, data + bytes) for writing, stretches side by side on the pool (only
// the pages wholly inside it: the others may hold other allocations).
void populate_for_writing(void* data, uint64_t bytes) {
  const uintptr_t page = platform::page_size();
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
  populate_pages(start, end, platform::PageUse::WRITE, uintptr_t{1} << 20);
}

// The term counts of documents are looked up LOOKUP_BATCH at a time, the binary searches of
// count_of run side by side (a step of each in turn): one lookup alone is a chain of cache misses
// (the document's slot, then a probe after another into its counts), and side by side the misses
// of different documents overlap. The slots of the documents LOOKUP_AHEAD postings ahead are
// fetched early.
constexpr size_t LOOKUP_BATCH = 32;
constexpr size_t LOOKUP_AHEAD = 48;

// tf[j] = entries[docs[j]].term_freqs.count_of(term_id) for every j < count <= LOOKUP_BATCH.
inline void counts_of(const DocumentEntry* entries, const uint32_t* docs, size_t count, uint32_t term_id,
                      int32_t* tf) {
  static constexpr TermCount NONE{0, 0};  // where a document without counts points
  const TermCount* base[LOOKUP_BATCH];
  const TermCount* end[LOOKUP_BATCH];
  uint32_t length[LOOKUP_BATCH];
  uint32_t longest = 0;
  for (size_t j = 0; j < count; ++j) {
    const TermCounts& c = entries[docs[j]].term_freqs;
    base[j] = c.size ? c.items : &NONE;
    end[j] = c.size ? c.items + c.size : &NONE;
    length[j] = c.size;
    longest = std::max(longest, c.size);
  }
  // Each search keeps the first count at or past term_id within [base, base + length].
  while (longest > 1) {
    for (size_t j = 0; j < count; ++j) {
      const uint32_t half = length[j] / 2;
      base[j] = base[j][half].term_id < term_id ? base[j] + half : base[j];
      length[j] -= half;
    }
    longest -= longest / 2;
  }
  for (size_t j = 0; j < count; ++j) {
    const TermCount* at = base[j] + (base[j] < end[j] && base[j]->term_id < term_id);
    tf[j] = at < end[j] && at->term_id == term_id ? at->count : 0;
  }
}

inline void prefetch_slot(const DocumentEntry& e) {
  __builtin_prefetch(&e.doc_length);
  __builtin_prefetch(&e.term_freqs);
}

// fn(d, tf) for each document d of docs[first, last) that keep(d) keeps and whose count of
// term_id, tf, is not 0, in order, the counts looked up in batches (counts_of). Stops after the
// batch in which fn returned true; returns where it stopped (last when it did not).
template <class Keep, class Fn>
size_t for_each_count(const DocumentEntry* entries, const uint32_t* docs, size_t first, size_t last,
                      uint32_t term_id, Keep&& keep, Fn&& fn) {
  uint32_t batch[LOOKUP_BATCH];
  int32_t tf[LOOKUP_BATCH];
  size_t i = first;
  while (i < last) {
    size_t m = 0;
    for (; i < last && m < LOOKUP_BATCH; ++i) {
      if (i + LOOKUP_AHEAD < last && keep(docs[i + LOOKUP_AHEAD])) prefetch_slot(entries[docs[i + LOOKUP_AHEAD]]);
      if (keep(docs[i])) batch[m++] = docs[i];
    }
    counts_of(entries, batch, m, term_id, tf);
    bool stop = false;
    for (size_t j = 0; j < m; ++j) {
      if (tf[j] != 0 && fn(batch[j], tf[j])) stop = true;
    }
    if (stop) break;
  }
  return i;
}

// fn(d, tf) for each document d = postings[i], i in [first, last), that keep(d) keeps and whose
// count of the term, tf, is not 0, in order: from the counts of the list when known (a count of
// COUNT_LOOKED_UP or more is looked up), else looked up in batches (for_each_count). Stops where
// fn returns true (after the batch, for lookups); returns where it stopped (last when it did not).
// Reading the counts, ahead(d) is called for the document COUNTS_AHEAD postings ahead, to fetch
// what fn will read of it.
constexpr size_t COUNTS_AHEAD = 16;
template <class Keep, class Fn, class Ahead>
size_t for_each_posting(const DocumentEntry* entries, const PostingSpan& postings, const uint8_t* counts,
                        uint32_t term_id, size_t first, size_t last, Keep&& keep, Fn&& fn, Ahead&& ahead) {
  if (!counts) return for_each_count(entries, postings.begin(), first, last, term_id, keep, fn);
  for (size_t i = first; i < last; ++i) {
    if (i + COUNTS_AHEAD < last) ahead(postings[i + COUNTS_AHEAD]);
    const uint32_t d = postings[i];
    if (!keep(d)) continue;
    int32_t tf = counts[i];
    if (tf == TermBounds::COUNT_LOOKED_UP) tf = entries[d].term_freqs.count_of(term_id);
    if (tf != 0 && fn(d, tf)) return i + 1;
  }
  return last;
}

// A distinct query term: its postings, its IDF, how often the query names it and the most it
// can add to a document's score.
struct QueryTerm {
  ResolvedTerm term;
  double idf;
  uint32_t multiplicity;
  double bound;
  const uint8_t* counts = nullptr;  // the counts of its postings, in list order, when known
  const TermBounds::Block* blocks = nullptr;  // its list's blocks (TermBounds), when known
};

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
  double value() const { return heap.size() < depth ? -std::numeric_limits<double>::infinity() : heap.front(); }

 private:
  uint64_t depth;
  std::vector<double> heap;  // a min-heap of the depth largest values so far
};

}  // namespace

void prepare_keyword_scratch(uint64_t n) noexcept {
  try {
    LentScratch lent(n);
    KeywordScratch& scratch = *lent;
    if (scratch.acc.size() < n) {
      // The scores' fresh pages are faulted in side by side on the pool before they are zeroed
      // (one thread faulting 8 MB in page by page takes several milliseconds).
      scratch.acc.reserve(n);
      populate_for_writing(scratch.acc.data(), n * sizeof(double));
    }
    // Room, its pages written, for the documents a query's ranking usually touches, so that its
    // lists do not fault in fresh pages as they grow (a page fault costs tens of microseconds on
    // some virtual machines).
    const size_t room = static_cast<size_t>(std::min<uint64_t>(n, TOUCHED_ROOM));
    if (scratch.touched.capacity() < room) {
      scratch.touched.reserve(room);
      scratch.alive.reserve(room);
      scratch.values.reserve(room);
      populate_for_writing(scratch.touched.data(), room * sizeof(uint32_t));
      populate_for_writing(scratch.alive.data(), room * sizeof(uint32_t));
      populate_for_writing(scratch.values.data(), room * sizeof(double));
    }
    scratch.prepare(n);
  } catch (...) {
    // No memory for it now: the first ranking grows a scratch itself, or reports the failure.
  }
}

DocumentSet RankedSearch::matching(const Filter& where) const {
  // Also on a store that is not finalized, for a delete by where: its texts are complete
  // between writes.
  const uint64_t n = std::min(store.slot_count(), MAX_DOCUMENTS);
  const DocumentEntry* entries = store.entry_table();
  const auto columns = store.metadata_columns().columns(
      where.fields(), n, [entries](uint64_t i) { return entries[i].metadata_json.view(); });
  DocumentSet kept = where.evaluate(columns, n);
  if (const DocumentSet* live = store.live_documents()) kept.intersect(*live);  // never a dead document
  return kept;
}

// ---- Vector ranking of a set ----

std::vector<RankedHit> RankedSearch::vector_among(const float* query, uint64_t k, const DocumentSet& allowed) const {
  const uint64_t n = store.slot_count();
  if (!store.is_finalized() || store.size() == 0 || k == 0 || allowed.size() != n) return {};
  const DocumentEntry* const entries = store.entry_table();
  const uint64_t dim = store.get_dimension();
  const std::vector<uint32_t> members = allowed.members();
  ThreadPool& pool = ThreadPool::shared();
  std::vector<StableTopK<float>> best(pool.slots(), StableTopK<float>(k, entries));
  const size_t tasks = (members.size() + GATHER_TASK - 1) / GATHER_TASK;
  pool.parallel_for(tasks, [&](size_t task, unsigned slot) {
    float scores[GATHER_TASK];
    const size_t first = task * GATHER_TASK, count = std::min<size_t>(GATHER_TASK, members.size() - first);
    dot_products_at(entries, members.data() + first, count, query, dim, scores);
    for (size_t j = 0; j < count; ++j) best[slot].push(scores[j], members[first + j]);
  }, members.size() * std::max<uint64_t>(dim, 1) < PARALLEL_FLOATS ? 1 : 0);
  for (size_t s = 1; s < best.size(); ++s) best[0].merge(best[s]);
  std::vector<RankedHit> out;
  for (const auto& e : std::move(best[0]).sorted()) out.push_back({e.index, static_cast<double>(e.score)});
  return out;
}

// ---- Keyword ranking ----

std::vector<RankedHit> RankedSearch::keyword(const std::vector<std::string>& terms, uint64_t k,
                                             const DocumentSet* allowed, bool pruned) const {
  return keyword_list<double>(terms, k, allowed, pruned, false);
}

template <class Score>
std::vector<RankedHit> RankedSearch::keyword_list(const std::vector<std::string>& terms, uint64_t depth,
                                                  const DocumentSet* allowed, bool pruned, bool fill) const {
  // n slots, of which live documents (the N of the scores); a ranking without a set of its own
  // ranks the live ones.
  const uint64_t n = store.slot_count(), live = store.size();
  if (!allowed) allowed = store.live_documents();
  if (!store.is_finalized() || live == 0 || depth == 0 || (allowed && allowed->size() != n)) return {};
  const DocumentEntry* const entries = store.entry_table();
  const BM25Parameters p = store.bm25_parameters();
  const double avgdl = store.avg_doc_length();

  // Per query position, as search_bm25 reads them; then the distinct terms.
  std::vector<ResolvedTerm> resolved(terms.size());
  std::vector<double> idf(terms.size());
  std::vector<QueryTerm> distinct;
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
  // With these parameters every matching term adds between idf * delta and
  // idf * (k1 + 1 + delta) (the term-frequency part saturates below k1 + 1), and at most the
  // term's bound (learn: the largest addition of any of its postings); other values give
  // no such bound, and every matching document is scored.
  const bool bounded = pruned && std::isfinite(p.k1) && std::isfinite(p.b) && std::isfinite(p.delta) &&
                       p.k1 >= 0 && p.b >= 0 && p.b <= 1 && p.delta >= 0 && avgdl > 0;
  double remaining = 0;
  for (QueryTerm& t : distinct) {
    if (bounded) {
      learn(t.term, t.idf, t.bound, t.counts, t.blocks);
      t.bound *= t.multiplicity;
    } else {
      t.bound = t.multiplicity * t.idf * (p.k1 + 1 + p.delta);
    }
    remaining += t.bound;
  }
  // The documents' lengths in a row, read by the walks that read a list's counts.
  const uint32_t* const lengths = bounded ? store.term_bounds().lengths(entries, n) : nullptr;
  std::stable_sort(distinct.begin(), distinct.end(),
                   [](const QueryTerm& a, const QueryTerm& b) { return a.bound > b.bound; });

  LentScratch lent(n);
  KeywordScratch& scratch = *lent;
  scratch.prepare(n);
  auto contribution = [&](const QueryTerm& t, uint32_t d, int32_t tf) {
    const double dl = lengths ? static_cast<double>(lengths[d]) : static_cast<double>(entries[d].doc_length);
    return t.multiplicity * bm25_term_score(t.idf, static_cast<double>(tf), dl, avgdl, p.k1, p.b, p.delta);
  };
  // Open: any matching document may still enter. Closed: no document not yet seen can reach the
  // depth-th score any more, and only those still in the running (alive) are followed. A list
  // may close the ranking part way: from where the depth-th score reached so far is above what
  // a document first met there could reach, the rest of the list adds only to documents seen.
  auto kept = [&](uint32_t d) { return !allowed || allowed->contains(d); };
  auto seen = [&](uint32_t d) { return scratch.is_seen(d); };
  auto every = [](uint32_t) { return true; };
  auto fetch = [&](uint32_t d) {
    __builtin_prefetch(&scratch.acc[d]);
    if (lengths) __builtin_prefetch(&lengths[d]);
  };
  // The most a document first met in block `position` of t's list can reach, with what the terms
  // after t can add (later).
  auto block_reach = [](const QueryTerm& t, size_t position, double later) {
    return t.multiplicity * t.blocks[position].most + later;
  };
  // Walks postings of t's list on the pool, tasks of them side by side (range(task) gives a
  // task's postings as a list of [first, last) pieces), adding to every document met. A list
  // names each document once, so no two tasks touch one score; the seen bits are shared words,
  // set atomically, and the documents seen first go to touched. A block of the list whose
  // largest addition, with what the later terms can add, stays below `below` adds only to the
  // documents seen before the walk (none of its others can reach the top k).
  auto walk_side_by_side = [&](const QueryTerm& t, size_t tasks, double below, auto&& pieces_of) {
    const PostingSpan& postings = *t.term.postings;
    ThreadPool& pool = ThreadPool::shared();
    std::vector<std::vector<uint32_t>> fresh(pool.slots());
    const bool by_blocks = t.blocks && below > -std::numeric_limits<double>::infinity();
    pool.parallel_for(tasks, [&](size_t task, unsigned slot) {
      auto enter = [&](uint32_t d, int32_t tf) {
        const uint64_t bit = uint64_t{1} << (d & 63);
        if (!(__atomic_fetch_or(&scratch.seen[d >> 6], bit, __ATOMIC_RELAXED) & bit)) fresh[slot].push_back(d);
        scratch.acc[d] += contribution(t, d, tf);
        return false;
      };
      // Another task may set other bits of the word meanwhile; d's own bit is set by no one
      // else, as d is in the list once.
      auto seen_before = [&](uint32_t d) { return (__atomic_load_n(&scratch.seen[d >> 6], __ATOMIC_RELAXED) >> (d & 63)) & 1; };
      auto fetch_seen = [&](uint32_t d) {
        if (seen_before(d)) fetch(d);
      };
      auto gain = [&](uint32_t d, int32_t tf) {
        scratch.acc[d] += contribution(t, d, tf);
        return false;
      };
      pieces_of(task, [&](size_t first, size_t last) {
        if (!by_blocks) {
          for_each_posting(entries, postings, t.counts, t.term.term_id, first, last, kept, enter, fetch);
          return;
        }
        constexpr size_t BLOCK = TermBounds::BLOCK;
        for (size_t from = first; from < last;) {
          const size_t to = std::min(last, (from / BLOCK + 1) * BLOCK);
          if (block_reach(t, from / BLOCK, remaining) < below) {
            for_each_posting(entries, postings, t.counts, t.term.term_id, from, to, seen_before, gain, fetch_seen);
          } else {
            for_each_posting(entries, postings, t.counts, t.term.term_id, from, to, kept, enter, fetch);
          }
          from = to;
        }
      });
    });
    for (const std::vector<uint32_t>& list : fresh) scratch.touched.insert(scratch.touched.end(), list.begin(), list.end());
  };
  // A lower bound on the depth-th best score: the depth-th largest partial score of distinct
  // documents at some point of the ranking (a score only grows), which kth_largest starts from.
  double known = -std::numeric_limits<double>::infinity();
  // The blocks of t's list, as long as one may hold a document that reaches the top k, its
  // documents' scores set (none is seen before); later adds what the terms after t can add.
  // True when a block was left out. The first LEADING_BLOCKS (those of the largest
  // contributions) set the depth-th score; the blocks that can still reach it from there are
  // walked in list order, which reads the list, its counts and the documents' scores in a row
  // (in order of contribution they land all over a large store), and, in a long list, on the
  // pool.
  auto walk_blocks = [&](const QueryTerm& t, double later) {
    constexpr size_t BLOCK = TermBounds::BLOCK;
    const PostingSpan& postings = *t.term.postings;
    const size_t block_count = static_cast<size_t>(TermBounds::blocks_of(postings.size()));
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
    double threshold = -std::numeric_limits<double>::infinity();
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
        scratch.see(d);
        double& score = scratch.acc[d];
        score += contribution(t, d, tf);
        reached.push(score);
        return false;
      }, fetch);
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
          scratch.see(d);
          scratch.acc[d] += contribution(t, d, tf);
          return false;
        }, fetch);
      }
      return end < block_count;
    }
    constexpr size_t TASK_BLOCKS = POSTING_TASK / BLOCK;
    walk_side_by_side(t, (in_order.size() + TASK_BLOCKS - 1) / TASK_BLOCKS, -std::numeric_limits<double>::infinity(), [&](size_t task, auto&& walk) {
      const size_t from = task * TASK_BLOCKS, to = std::min(in_order.size(), from + TASK_BLOCKS);
      for (size_t j = from; j < to; ++j) {
        const auto [first, last] = span_of(in_order[j]);
        walk(first, last);
      }
    });
    return end < block_count;
  };
  bool open = true;
  for (const QueryTerm& t : distinct) {
    auto add = [&](uint32_t d, int32_t tf) {
      scratch.acc[d] += contribution(t, d, tf);
      return false;
    };
    remaining -= t.bound;  // what the terms after t can add
    const PostingSpan& postings = *t.term.postings;
    double threshold = -std::numeric_limits<double>::infinity();
    if (open && bounded && scratch.touched.size() >= depth) {
      threshold = scratch.kth_largest(scratch.touched, depth, known);
      known = threshold;
      if (t.bound + remaining < threshold * (1 - PRUNING_MARGIN)) {
        open = false;
        scratch.alive = scratch.touched;
      }
    }
    if (open && bounded && t.blocks && scratch.touched.empty()) {
      // The first list to meet a document, walked by its blocks, the one of the largest
      // contribution first, so that the depth-th score reached rises at once: from the first
      // block whose largest addition plus what the later terms can add stays below that score,
      // no document of it or of any block after it (nor any document of no block, not yet seen)
      // can reach the top k, and the ranking closes with the documents met so far.
      if (walk_blocks(t, remaining)) {
        open = false;
        scratch.alive = scratch.touched;
      }
      continue;
    }
    if (open && postings.size() >= PARALLEL_POSTINGS) {
      // Each posting costs a few cache misses (the document's slot and term counts), so long
      // lists are walked on the pool.
      walk_side_by_side(t, (postings.size() + POSTING_TASK - 1) / POSTING_TASK, threshold * (1 - PRUNING_MARGIN), [&](size_t task, auto&& walk) {
        walk(task * POSTING_TASK, std::min(postings.size(), (task + 1) * POSTING_TASK));
      });
      continue;
    }
    if (open) {
      // The new depth-th score is watched as the list adds to documents: each document is in the
      // list once, so the documents' scores after this term's addition are distinct documents'.
      RunningKth reached(bounded ? depth : 0);
      const double unreachable = t.bound + remaining;  // the most a document first met here can reach
      bool closes = false;  // the depth-th score reached is above unreachable
      auto rise = [&](double score) {
        reached.push(score);
        if (!(reached.value() > threshold)) return false;
        threshold = reached.value();
        closes = unreachable < threshold * (1 - PRUNING_MARGIN);
        return closes;
      };
      auto enter = [&](uint32_t d, int32_t tf) {
        if (!scratch.is_seen(d)) scratch.see(d);
        double& score = scratch.acc[d];
        score += contribution(t, d, tf);
        return bounded && rise(score);
      };
      size_t stopped = postings.size();
      if (bounded && t.blocks) {
        // Block by block: a block whose largest addition, with what the later terms can add,
        // stays below the depth-th score reached brings no document into the running, and
        // adds only to the documents seen.
        auto gain = [&](uint32_t d, int32_t tf) {
          double& score = scratch.acc[d];
          score += contribution(t, d, tf);
          return rise(score);
        };
        auto fetch_seen = [&](uint32_t d) {
          if (scratch.is_seen(d)) fetch(d);
        };
        constexpr size_t BLOCK = TermBounds::BLOCK;
        for (size_t first = 0; first < postings.size() && !closes; first += BLOCK) {
          const size_t last = std::min(postings.size(), first + BLOCK);
          stopped = block_reach(t, first / BLOCK, remaining) < threshold * (1 - PRUNING_MARGIN)
                        ? for_each_posting(entries, postings, t.counts, t.term.term_id, first, last, seen, gain, fetch_seen)
                        : for_each_posting(entries, postings, t.counts, t.term.term_id, first, last, kept, enter, fetch);
        }
      } else {
        stopped = for_each_posting(entries, postings, t.counts, t.term.term_id, 0, postings.size(), kept, enter, fetch);
      }
      known = std::max(known, threshold);
      if (stopped == postings.size()) continue;
      // Only those allowed are seen.
      for_each_posting(entries, postings, t.counts, t.term.term_id, stopped, postings.size(), seen, add, fetch);
      open = false;
      scratch.alive = scratch.touched;
      continue;
    }
    threshold = scratch.kth_largest(scratch.alive, depth, known);
    known = threshold;
    const double cut = threshold * (1 - PRUNING_MARGIN);
    std::erase_if(scratch.alive, [&](uint32_t d) { return scratch.acc[d] + t.bound + remaining < cut; });
    if (scratch.alive.size() * (t.counts ? LOOKUP_RATIO_WITH_COUNTS : LOOKUP_RATIO) < postings.size()) {
      for_each_count(entries, scratch.alive.data(), 0, scratch.alive.size(), t.term.term_id, every, add);
    } else {
      // Documents dropped on the way still gain: harmless.
      for_each_posting(entries, postings, t.counts, t.term.term_id, 0, postings.size(), seen, add, fetch);
    }
  }

  // The exact scores of the candidates, summed as search_bm25 sums them: from 0, in query order,
  // a repeated term once per mention. With bounded parameters every score is complete here up
  // to rounding, so only the candidates that come near the depth-th score are summed again.
  const std::vector<uint32_t>& candidates = open ? scratch.touched : scratch.alive;
  auto reaching = [&](const std::vector<uint32_t>& docs, double cut) {
    std::vector<uint32_t> kept;
    for (const uint32_t d : docs) {
      if (!(scratch.acc[d] < cut)) kept.push_back(d);
    }
    return kept;
  };
  std::vector<uint32_t> picked;
  if (bounded && candidates.size() > depth) {
    // The candidates from the known lower bound up hold every one that comes near the
    // depth-th score, and the depth-th score itself; as a rule they are few.
    picked = reaching(candidates, known * (1 - PRUNING_MARGIN));
    const bool holds = picked.size() >= depth;
    const double cut = scratch.kth_largest(holds ? picked : candidates, depth, known) * (1 - PRUNING_MARGIN);
    picked = reaching(holds ? picked : candidates, cut);
  } else {
    picked = candidates;
  }
  // The counts are looked up in batches (counts_of), a query term at a time.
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
      scratch.acc[batch[j]] = total[j];
      top.push(static_cast<Score>(total[j]), batch[j]);
    }
  }
  std::vector<RankedEntry<Score>> ranked = std::move(top).sorted();

  if (fill) {
    // The list is depth deep whatever the query holds: when fewer documents score above 0, the
    // documents of score 0 (all those without a query term) take their places, by id.
    const uint64_t available = allowed ? allowed->count() : n;
    bool short_of_positive = ranked.size() < std::min(depth, available);
    for (const auto& e : ranked) short_of_positive = short_of_positive || !(e.score > 0);
    if (short_of_positive) {
      // No document was dropped (dropping needs depth positive scores), so every matching one
      // holds its exact score.
      StableTopK<Score> all(depth, entries);
      for (uint64_t d = 0; d < n; ++d) {
        if (allowed && !allowed->contains(d)) continue;
        const uint32_t i = static_cast<uint32_t>(d);
        all.push(static_cast<Score>(scratch.is_seen(i) ? scratch.acc[i] : 0.0), i);
      }
      ranked = std::move(all).sorted();
    }
  }

  std::vector<RankedHit> out;
  out.reserve(ranked.size());
  for (const auto& e : ranked) out.push_back({e.index, scratch.is_seen(e.index) ? scratch.acc[e.index] : 0.0});
  scratch.clear();
  return out;
}

void RankedSearch::learn(const ResolvedTerm& term, double idf, double& bound, const uint8_t*& counts,
                         const TermBounds::Block*& blocks) const {
  const TermBounds& known = store.term_bounds();
  bound = known.bound(term.term_id);
  counts = known.counts(term.term_id);
  blocks = known.blocks(term.term_id);
  if (bound >= 0 && counts && blocks) return;
  const DocumentEntry* const entries = store.entry_table();
  const BM25Parameters p = store.bm25_parameters();
  const double avgdl = store.avg_doc_length();
  const PostingSpan& postings = *term.postings;
  constexpr size_t BLOCK = TermBounds::BLOCK;
  static_assert(POSTING_TASK % BLOCK == 0 && BLOCK % LOOKUP_BATCH == 0, "a task and a batch keep to whole blocks");
  const size_t block_count = static_cast<size_t>(TermBounds::blocks_of(postings.size()));
  // The largest contribution of each block (0 for none), in double precision while worked out.
  std::vector<double> most(block_count, 0.0);
  // The counts are written as the list is walked, unless known (or their bytes cannot be had).
  uint8_t* const made = counts ? nullptr : new (std::nothrow) uint8_t[std::max<size_t>(postings.size(), 1)];
  const uint32_t* const lengths = counts ? known.lengths(entries, store.slot_count()) : nullptr;
  // Postings [first, last), first at the start of a block.
  auto largest = [&](size_t first, size_t last) {
    auto score = [&](size_t i, uint32_t d, int32_t tf) {
      const double dl = lengths ? static_cast<double>(lengths[d]) : static_cast<double>(entries[d].doc_length);
      double& m = most[i / BLOCK];
      m = std::max(m, bm25_term_score(idf, static_cast<double>(tf), dl, avgdl, p.k1, p.b, p.delta));
    };
    if (counts) {
      for (size_t i = first; i < last; ++i) {
        if (i + COUNTS_AHEAD < last) {
          const uint32_t ahead = postings[i + COUNTS_AHEAD];
          __builtin_prefetch(lengths ? static_cast<const void*>(&lengths[ahead]) : &entries[ahead].doc_length);
        }
        const uint32_t d = postings[i];
        int32_t tf = counts[i];
        if (tf == TermBounds::COUNT_LOOKED_UP) tf = entries[d].term_freqs.count_of(term.term_id);
        if (tf != 0) score(i, d, tf);
      }
      return;
    }
    // Every posting in order, the count of each written down (0 for none).
    uint32_t batch[LOOKUP_BATCH];
    int32_t tf[LOOKUP_BATCH];
    for (size_t i = first; i < last; i += LOOKUP_BATCH) {
      const size_t m = std::min(LOOKUP_BATCH, last - i);
      for (size_t j = 0; j < m; ++j) {
        if (i + j + LOOKUP_AHEAD < last) prefetch_slot(entries[postings[i + j + LOOKUP_AHEAD]]);
        batch[j] = postings[i + j];
      }
      counts_of(entries, batch, m, term.term_id, tf);
      for (size_t j = 0; j < m; ++j) {
        if (made) made[i + j] = static_cast<uint8_t>(std::min<int32_t>(tf[j], TermBounds::COUNT_LOOKED_UP));
        if (tf[j] != 0) score(i + j, batch[j], tf[j]);
      }
    }
  };
  if (postings.size() >= PARALLEL_POSTINGS) {
    // A task's postings are whole blocks: no two tasks write one block's largest.
    ThreadPool::shared().parallel_for((postings.size() + POSTING_TASK - 1) / POSTING_TASK, [&](size_t task, unsigned) {
      const size_t first = task * POSTING_TASK;
      largest(first, std::min(postings.size(), first + POSTING_TASK));
    });
  } else {
    largest(0, postings.size());
  }
  bound = 0;
  for (const double m : most) bound = std::max(bound, m);
  // Each block's largest, and the blocks in decreasing order of it (of equal ones, the earlier).
  TermBounds::Block* const ordered = new (std::nothrow) TermBounds::Block[std::max<size_t>(block_count, 1)];
  if (ordered) {
    std::vector<uint32_t> order(block_count);
    for (size_t b = 0; b < block_count; ++b) {
      ordered[b].most = TermBounds::float_above(most[b]);
      order[b] = static_cast<uint32_t>(b);
    }
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      return ordered[x].most != ordered[y].most ? ordered[x].most > ordered[y].most : x < y;
    });
    for (size_t b = 0; b < block_count; ++b) ordered[b].by_most = order[b];
  }
  const uint8_t* kept_counts = made;
  const TermBounds::Block* kept_blocks = ordered;
  known.remember(term.term_id, bound, kept_counts, kept_blocks, postings.size(), [&] { return store.term_count(); });
  if (!counts) counts = kept_counts;
  blocks = kept_blocks;
}

// ---- Fusion ----

std::vector<RankedHit> RankedSearch::keyword_candidates(const std::vector<std::string>& terms, uint64_t depth,
                                                        const DocumentSet* allowed) const {
  return keyword_list<float>(terms, depth, allowed, true, false);
}

std::vector<FusedHit> RankedSearch::fuse(const std::vector<RankedHit>& vector_list,
                                         const std::vector<RankedHit>& keyword_list, double vector_weight,
                                         double keyword_weight, uint64_t k, const DocumentEntry* entries) {
  // Fused as search_hybrid fuses: from 0, the vector list's gain first.
  boost::unordered_flat_map<uint32_t, FusedHit> fused;
  fused.reserve(vector_list.size() + keyword_list.size());
  for (size_t r = 0; r < vector_list.size(); ++r) {
    FusedHit& hit = fused.try_emplace(vector_list[r].index, FusedHit{vector_list[r].index, 0, 0, 0, 0, 0}).first->second;
    hit.score = rrf_gain(r, vector_weight) + hit.score;
    hit.vector_rank = static_cast<uint32_t>(r + 1);
    hit.vector_score = static_cast<float>(vector_list[r].score);
  }
  for (size_t r = 0; r < keyword_list.size(); ++r) {
    FusedHit& hit =
        fused.try_emplace(keyword_list[r].index, FusedHit{keyword_list[r].index, 0, 0, 0, 0, 0}).first->second;
    hit.score = rrf_gain(r, keyword_weight) + hit.score;
    hit.keyword_rank = static_cast<uint32_t>(r + 1);
    hit.keyword_score = keyword_list[r].score;
  }

  StableTopK<double> top(k, entries);
  for (const auto& [index, hit] : fused) top.push(hit.score, index);
  std::vector<FusedHit> out;
  for (const auto& e : std::move(top).sorted()) out.push_back(fused.find(e.index)->second);
  return out;
}
