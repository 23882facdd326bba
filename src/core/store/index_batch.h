#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "store/document_entry.h"
#include "store/sharded_term_map.h"

class LineSink;

// A document body's distinct terms with their counts; each term's hash is the one the keyword
// index places it by, so a term is hashed once per document.
using TermTally = boost::unordered_flat_map<HashedTerm, int32_t, TermHash, TermEqual>;

// Keyword-index updates staged by one thread and applied shard by shard (VectorStore::flush_index):
// one lock per shard per flush instead of one per distinct term of every document. Owned and used
// by one thread at a time; reused from flush to flush.
class IndexBatch {
 public:
  // one_by_one: the batch's documents come from one thread that adds them one at a time, which
  // has the pages its arena hands out next populated ahead (PageWarmer); a loader's parse
  // threads fault their own pages side by side instead.
  explicit IndexBatch(bool one_by_one = false);
  // Documents added through this batch since its last flush.
  size_t staged_documents() const { return documents.size(); }

  // Where the store writes its lines about the documents added through this batch and about
  // their index updates; null: standard error.
  LineSink* lines = nullptr;

 private:
  friend class VectorStore;
  struct StagedTerm {
    size_t offset;  // the term's bytes in term_bytes
    uint32_t length;
    uint32_t entry;
    size_t hash;
    TermCount* target;  // where the document's count of the term waits for the term's id
  };

  // Room for the updates of one more document with the terms of tally (std::bad_alloc when there
  // is none), taken before the document claims its slot: staging it then cannot fail.
  void reserve(const TermTally& tally);
  // Stages the terms of tally for the document at entry, its counts waiting in items (one per
  // distinct term, in the tally's order) for their term ids. Room must have been reserved.
  void stage(uint32_t entry, const TermTally& tally, TermCount* items);

  std::string term_bytes;
  std::vector<StagedTerm> shards[ShardedTermMap<PostingList>::SHARD_COUNT];
  std::vector<TermCounts> documents;  // their items are sorted by term id once the ids are known
  uint32_t rotation = 0;
  // The arena that documents added through this batch take their blocks from (modulo the
  // store's arena count). Batches made one after another get different arenas, so the parse
  // threads of a load each write pages of their own instead of sharing the first arena's.
  uint32_t arena_slot = 0;
  bool one_by_one = false;
};
