#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "search/top_k.h"
#include "store/vector_store.h"
#include "platform/mutex.h"

class DocumentSet;  // filter/filter.h

// One query of a pass over the embeddings. The caller fills the inputs; the scan fills the
// lists, each sorted by the query's order, of at most k (keyword_k) pairs.
struct ScanQuery {
  const float* vector = nullptr;           // dimension floats, as the query is to be scored
  uint64_t k = 0;                          // depth of the vector list
  // A hybrid query: the keyword score of every entry below the store's count, and the depth of
  // the keyword list that is ranked from them (the fusion depth; each list may go deeper than
  // the k of the fused result). Null for a vector query.
  const double* keyword_scores = nullptr;
  uint64_t keyword_k = 0;
  // Filter: entry i takes part only when bit i % 64 of word i / 64 is set; null lets every
  // entry take part. The words cover the store's count.
  const uint64_t* allow = nullptr;
  // The set allow's words come from, when the caller has one: a query whose set holds a small
  // part of the store may then be answered by scoring the set's members alone instead of by a
  // pass (ScanBatcher decides, counting the queries that wait with it). Its lists are the same
  // either way when tie_by_id is set.
  const DocumentSet* set = nullptr;
  // SetScreens::hash_of(*set) when the caller has it at hand (0: the batcher hashes the set
  // itself): queries whose sets are equal are grouped by it.
  uint64_t set_hash = 0;
  // Equal scores rank by document id (RankOrder with the store's entries).
  bool tie_by_id = false;
  // Called once, on a thread of the pass, when its last blocks are being scored (a thread has
  // finished a block and few or none are left to claim): the caller's notice to get ready for the
  // lists, a fraction of a millisecond ahead. May be empty.
  std::function<void()> nearly_done;

  std::vector<ScoredIndex> vector_list;
  std::vector<ScoredIndex> keyword_list;
};

// Scores entries [0, n) against every query in one pass on the module's thread pool (embedding_scan.cc). The
// entries are cut into blocks of SCAN_BLOCK; threads claim blocks one at a time, and within a
// block each group of SCAN_GROUP embeddings is scored for every query before the next group is
// read, so each embedding comes from memory once for the whole batch. Every block keeps its
// own best pairs per query, and the blocks are merged in block order: a query's lists do not
// depend on the other queries of the batch, on the threads that ran, or on their timing.
// Dot products are in single precision, the products rounded one by one, as vector search
// defines them.
void scan_embeddings(const DocumentEntry* entries, uint64_t n, uint64_t dimension, ScanQuery* const* queries,
                     size_t count);

// The keyword list of a hybrid query (keyword_scores set) as scan_embeddings ranks it, pair for
// pair (the same blocks, the same admission, merged in block order), without reading an
// embedding: what a pass that answers the vector list otherwise (the screen) gives it.
void rank_keyword_scores(const DocumentEntry* entries, uint64_t n, ScanQuery& query);

inline constexpr uint64_t SCAN_BLOCK = 1024;
// A scan of fewer floats (entries x dimension x queries) runs on its caller alone: it costs less
// than waking other threads.
inline constexpr uint64_t SCAN_ALONE_BELOW = 1 << 19;
inline constexpr uint64_t SCAN_GROUP = 64;

// The queries of one store that wait for a scan. The first thread to enqueue while no scan runs
// becomes the scanner: it takes every waiting query (up to a memory budget per pass), runs one
// pass for all of them, calls each one's done, and goes on while queries wait; a thread that
// enqueues during a pass leaves its query to the next pass and returns at once. done runs on
// the scanning thread after the query's lists are filled. The store must stay finalized and
// alive until idle() holds.
//
// Filtered queries share the passes: each skips the entries its set leaves out (allow). A
// query whose set is small is scored alone instead, by gathering the set's members, when that
// costs less than its share of the pass: alone, a pass reads every embedding, so a set of at
// most 1 / GATHER_SHARE of the store is gathered; with other queries in the pass, a query adds
// only its arithmetic there (and that on the 8-bit copy when the pass is screened), while a
// gather reads each member's floats from memory, so only a set of at most 1 / SHARED_GATHER_SHARE
// is gathered. The pass is shared when at least two queries of the batch take part.
//
// Queries whose sets are the same (equal bits; a set of at most 1 / GATHER_SHARE of the store)
// and that wait together are answered first, by one screened pass over that set's members alone
// (SetScreen, kept per store in SetScreens): with a server's wheres that recur (a category, a
// tenant), each query of a batch then costs the members of its own set rather than the store.
class ScanBatcher {
 public:
  using Done = std::function<void()>;
  struct Request {
    ScanQuery* query;
    Done done;
  };
  void enqueue(const VectorStore& store, ScanQuery* query, Done done);
  // Several queries at once: they wait together, so one pass can take all of them.
  void enqueue(const VectorStore& store, std::vector<Request> requests);
  bool idle();
  // Queries answered by the last passes, for tests: the size of each pass, newest last (the
  // queries a batch answered by gathering their sets count in it, and gathered() counts them).
  std::vector<size_t> pass_sizes();
  uint64_t gathered();
  // Queries answered by the screen of the set they shared with others of their batch, for tests.
  uint64_t answered_by_set_screens();

  // Sets of at most 1 / GATHER_SHARE of the store are gathered when no other query shares the
  // pass, of at most 1 / SHARED_GATHER_SHARE when others do. bench/async.bench.mjs's server at
  // 100k x 384 (hybrid queries, a where keeping 12.5%): see README, the asynchronous face.
  static constexpr uint64_t GATHER_SHARE = 4;
  static constexpr uint64_t SHARED_GATHER_SHARE = 32;

 private:
  // Runs passes while queries wait; called with the lock held and scanning false, which it
  // releases for each pass.
  void scan_while_waiting(const VectorStore& store) REQUIRES(mutex);
  // Answers the queries of batch that share a set with others through the set's screen (and
  // calls their done); returns the others.
  std::vector<Request*> answer_shared_sets(const VectorStore& store, std::vector<Request>& batch, uint64_t n)
      EXCLUDES(mutex);
  Mutex mutex;
  std::vector<Request> waiting GUARDED_BY(mutex);
  bool scanning GUARDED_BY(mutex) = false;
  std::vector<size_t> passes GUARDED_BY(mutex);
  uint64_t gathers GUARDED_BY(mutex) = 0;
  uint64_t grouped GUARDED_BY(mutex) = 0;
};
