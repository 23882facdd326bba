/*
 * Answers one query over a store in two stages around a pass over the embeddings. prepare settles
 * empty and keyword queries by itself; for the others it fills a ScanQuery, and once its vector
 * list is ready, scanned turns that list into placed hits, fused with the keyword list for a
 * hybrid query. Both routes end in page, which trims the ranking. answer_query drives these steps
 * and blocks its thread until the pass has called back.
 */
#include "query.h"

#include <algorithm>
#include <cassert>

#include "platform/mutex.h"

namespace {

// An unfinalized or empty store, or k = 0: no hits, and nothing to work out.
bool answers_nothing(const VectorStore& store, const Query& query) {
  return !store.is_finalized() || store.size() == 0 || query.k == 0;
}

}  // namespace

QueryPlan plan_query(const VectorStore& store, const Query& query, const DocumentSet* allowed) {
  if (answers_nothing(store, query)) return {QueryPlan::EMPTY, 0};
  const uint64_t n = store.size();
  if (query.kind == QueryKind::KEYWORD) return {QueryPlan::KEYWORD, query.k};
  const bool hybrid = query.kind == QueryKind::HYBRID;
  // With k = 10, candidates = 50 and 30 documents, a hybrid query goes 30 deep and a vector query
  // 10.
  const uint64_t depth = std::min(hybrid && query.candidates > query.k ? query.candidates : query.k, n);
  assert(depth >= 1 && depth <= n);
  // A where that keeps nothing still has a set, with count 0, so it lands here and not on SCAN.
  if (allowed && allowed->count() * GATHER_SHARE <= n) return {QueryPlan::GATHER, depth};
  return {QueryPlan::SCAN, depth};
}

bool QueryAnswer::prepare(const VectorStore& store, const Query& query) {
  if (answers_nothing(store, query)) {
    query_plan = {QueryPlan::EMPTY, 0};
    return false;
  }
  const RankedSearch search(store);
  if (query.where) allowed = search.matching(*query.where);
  // Null means no where, which differs from an empty set. The pointer is into this object, so the
  // object must stay in place until the pass ends.
  const DocumentSet* const set = query.where ? &allowed : nullptr;
  query_plan = plan_query(store, query, set);
  switch (query_plan.path) {
    case QueryPlan::EMPTY:
      return false;
    case QueryPlan::KEYWORD: {
      const std::vector<RankedHit> ranked = search.keyword(query.terms, query.k, set);
      for (size_t r = 0; r < ranked.size(); ++r) place(ranked[r].index, ranked[r].score, 0, 0, r + 1, ranked[r].score);
      page(query);
      return false;
    }
    case QueryPlan::GATHER:
    case QueryPlan::SCAN:
      break;
  }
  if (query.kind == QueryKind::HYBRID) keyword_list = search.keyword_candidates(query.terms, query_plan.depth, set);
  // Both paths go to the batcher: a filtered query shares the pass, skipping by its set's bits,
  // and the batcher scores a small set on its own instead when that costs less, counting the
  // queries that wait with it. The lists are the same either way.
  scan_query.vector = query.vector.data();
  // The plan's depth, not query.k: a hybrid query may need more candidates than it returns.
  scan_query.k = query_plan.depth;
  scan_query.allow = set ? set->data() : nullptr;
  scan_query.set = set;
  scan_query.set_hash = set ? SetScreens::hash_of(*set) : 0;
  scan_query.tie_by_id = true;
  return true;
}

void QueryAnswer::scanned(const VectorStore& store, const Query& query) {
  assert(query_plan.path == QueryPlan::SCAN || query_plan.path == QueryPlan::GATHER);  // prepare set up the pass
  std::vector<RankedHit> vector_list;
  vector_list.reserve(scan_query.vector_list.size());
  for (const ScoredIndex& p : scan_query.vector_list) vector_list.push_back({static_cast<uint32_t>(p.second), p.first});
  answer(store, query, vector_list);
}

void QueryAnswer::release_lists() {
  // Assigning a fresh vector gives up the storage, which clear() would keep. Call this only after
  // the pass, since scan_query.allow points into the set.
  keyword_list = std::vector<RankedHit>();
  scan_query.vector_list = std::vector<ScoredIndex>();
  allowed = DocumentSet();
}

void QueryAnswer::answer(const VectorStore& store, const Query& query, const std::vector<RankedHit>& vector_list) {
  if (query.kind == QueryKind::HYBRID) {
    for (const FusedHit& h : RankedSearch::fuse(vector_list, keyword_list, query.vector_weight, query.keyword_weight,
                                                query.k, store.entry_table())) {
      place(h.index, h.score, h.vector_rank, h.vector_score, h.keyword_rank, h.keyword_score);
    }
  } else {
    for (size_t r = 0; r < vector_list.size(); ++r) {
      // Ranks count from 1, because 0 marks a hit absent from that list.
      place(vector_list[r].index, vector_list[r].score, r + 1, vector_list[r].score, 0, 0);
    }
  }
  page(query);
}

void QueryAnswer::page(const Query& query) {
  // The offset is capped at the list's length, so a page past the end comes out empty.
  placed.erase(placed.begin(), placed.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(query.offset, placed.size())));
  const double least = query.min_score;
  placed.erase(std::remove_if(placed.begin(), placed.end(), [least](const PlacedHit& h) { return h.score < least; }),
               placed.end());
}

void QueryAnswer::place(uint64_t index, double score, uint64_t vector_rank, double vector_score, uint64_t keyword_rank,
                        double keyword_score) {
  placed.push_back({index, score, static_cast<uint32_t>(vector_rank), static_cast<uint32_t>(keyword_rank),
                    vector_score, keyword_score});
}

std::vector<PlacedHit> answer_query(const VectorStore& store, const Query& query, ScanBatcher& batcher) {
  QueryAnswer answer;
  if (answer.prepare(store, query)) {
    // The pass may be run by another thread that scans for the batcher: wait for its done.
    Mutex mutex;
    CondVar scanned;
    bool done = false;
    // The callback refers to locals of this frame, which the wait below keeps alive. Notifying
    // under the lock stops the waiter from returning, and destroying the condition variable,
    // midway through the call.
    batcher.enqueue(store, &answer.scan(), [&] {
      answer.scanned(store, query);
      MutexLock lock(mutex);
      done = true;
      scanned.notify_all();
    });
    MutexLock lock(mutex);
    // If the pass finished first, done is already true and the wait returns at once.
    scanned.wait(lock, [&] { return done; });
  }
  answer.release_lists();
  return answer.hits();
}
