#include "search/term_learning.h"

#include <algorithm>
#include <new>
#include <vector>

#include "platform/thread_pool.h"
#include "search/posting_walk.h"
#include "search/scoring.h"

void learn_term(const VectorStore& store, const ResolvedTerm& term, double idf, double& bound, const uint8_t*& counts,
                const TermBounds::Block*& blocks) {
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
