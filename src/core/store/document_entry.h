#pragma once

#include <cstdint>
#include <string_view>

// A byte string that lives in a store's arena, followed there by a zero byte it does not count.
struct TextView {
  const char* data;
  uint64_t length;
  std::string_view view() const { return {data ? data : "", length}; }
};

// How often one term occurs in one document's body.
struct TermCount {
  uint32_t term_id;
  int32_t count;
};

// A document's term counts, sorted by term id. Empty is all zero; the items are owned by the
// store, which frees them with the store.
struct TermCounts {
  TermCount* items;
  uint32_t size;

  // The count of term_id, 0 when absent.
  int32_t count_of(uint32_t term_id) const {
    uint32_t lo = 0, hi = size;
    while (lo < hi) {
      uint32_t mid = (lo + hi) >> 1;
      if (items[mid].term_id < term_id) lo = mid + 1; else hi = mid;
    }
    return (lo < size && items[lo].term_id == term_id) ? items[lo].count : 0;
  }
};

// One stored document. An empty slot is all zero bytes (null views, null embedding, no terms),
// which is why the slot table can be taken from zeroed memory and cost nothing until written.
struct DocumentEntry {
  TextView id;
  TextView text;
  // The metadata text as stored: the text itself, or its compact form (store/compact_metadata.h),
  // which VectorStore::metadata_json gives back as the text.
  TextView stored_metadata;
  float* embedding;       // dimension floats, 64-byte aligned, in the same arena block
  uint64_t doc_length;    // number of terms of the body, repeats included
  TermCounts term_freqs;  // distinct terms of the body and their counts
};

// Which key held the body of the first document whose body was read; each document's body is
// its own "text", or its "content" when it has no "text", whatever this says.
enum TextField : uint32_t { UNDETECTED = 0, TEXT = 1, CONTENT = 2 };
