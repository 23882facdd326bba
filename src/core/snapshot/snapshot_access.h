#pragma once

// Inside the snapshot code only: its friend access to the store (snapshot_writer.cc and
// snapshot_reader.cc).

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/mutex.h"
#include "search/embedding_screen.h"
#include "snapshot/snapshot_format.h"
#include "store/vector_store.h"

// What the snapshot code reads and sets of a store beyond its public accessors: the keyword
// index (for the writer), and the fields of a store opened from a file (for the reader).
struct SnapshotAccess {
  // fn(term, term_id, postings, count) for every term of the store's keyword index.
  template <class Fn>
  static void for_each_term(const VectorStore& store, Fn&& fn) {
    if (store.snapshot_bytes) {
      const TermDictionary& d = store.frozen_terms;
      for (uint64_t t = 0; t < d.count; ++t) {
        const snapshot::TermRecord& r = d.records[t];
        fn(std::string_view(d.bytes + r.term_bytes_offset, r.term_length), r.term_id, d.postings + r.postings_start,
           size_t{r.postings_count});
      }
      return;
    }
    store.inverted_index.for_each([&](const std::string& term, const PostingList& list) {
      fn(std::string_view(term), list.term_id, list.entries.data(), list.entries.size());
    });
  }

  // The store's 8-bit copy of its embeddings, or null. The store is not written meanwhile.
  static const EmbeddingScreen* screen_of(const VectorStore& store) {
    MutexLock lock(store.screen_mutex);
    return store.screen.get();
  }

  // Makes store, new and empty, the finalized store of the validated file whose bytes bytes
  // owns: its slots point into the file's sections, its keyword index is the file's dictionary.
  // resident: the bytes of the file held in the process's own memory (a file read, not mapped).
  // Room for the file's documents in the store's slot table; false when it cannot be had.
  static bool reserve(VectorStore& store, uint64_t documents) { return store.reserve_slots(documents); }
  static void adopt(VectorStore& store, std::shared_ptr<void> bytes, const snapshot::SnapshotLayout& layout, uint64_t resident);
};
