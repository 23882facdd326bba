#pragma once

// Walking a term's posting list with each document's count of the term: from the counts the
// store's TermBounds keeps for the list, or looked up in the documents' term counts in batches.

#include <cassert>
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "store/term_bounds.h"
#include "store/vector_store.h"

// Posting lists at least PARALLEL_POSTINGS long are walked on the pool, POSTING_TASK a task.
inline constexpr size_t PARALLEL_POSTINGS = 1 << 15;
inline constexpr size_t POSTING_TASK = 1 << 13;

// The term counts of documents are looked up LOOKUP_BATCH at a time, the binary searches of
// count_of run side by side (a step of each in turn): one lookup alone is a chain of cache misses
// (the document's slot, then a probe after another into its counts), and side by side the misses
// of different documents overlap. The slots of the documents LOOKUP_AHEAD postings ahead are
// fetched early.
inline constexpr size_t LOOKUP_BATCH = 32;
inline constexpr size_t LOOKUP_AHEAD = 48;

// tf[j] = entries[docs[j]].term_freqs.count_of(term_id) for every j < count <= LOOKUP_BATCH.
inline void counts_of(const DocumentEntry* entries, const uint32_t* docs, size_t count, uint32_t term_id,
                      int32_t* tf) {
  assert(count <= LOOKUP_BATCH);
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
inline constexpr size_t COUNTS_AHEAD = 16;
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
