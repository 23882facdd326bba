#pragma once

// query(): a Query, and the planner that answers it over a finalized store. The planner decides
// which documents take part (the where's set), whether the vector list comes from a pass over
// every embedding or from scoring the where's few documents on their own, how deep each list
// goes, and how ties rank; its answer is a list of placed hits. The binding converts a call's
// arguments into a Query and runs the planner's steps on the module's pool: prepare, then (when
// prepare says so) the pass, shared with other queries through the store's ScanBatcher, then
// scanned. answer_query runs the same steps on the calling thread.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "search/ranked_search.h"
#include "search/scan_batcher.h"
#include "store/vector_store.h"

enum class QueryKind : uint32_t { VECTOR = 0, KEYWORD = 1, HYBRID = 2 };

struct Query {
  QueryKind kind = QueryKind::VECTOR;
  // VECTOR and HYBRID: the store's dimension of floats, scored as given (the caller normalizes
  // it where the query asks for that; a hybrid query's always is).
  std::vector<float> vector;
  // KEYWORD and HYBRID: the analyzed terms of the text (VectorStore::query_terms).
  std::vector<std::string> terms;
  uint64_t k = 0;
  // HYBRID: the weights of the fusion.
  double vector_weight = 0.5, keyword_weight = 0.5;
  // Only the documents it keeps take part, in every list; none: every document.
  std::optional<Filter> where;
  // HYBRID: the depth of both lists that are fused; below k (0 included) they are k deep.
  uint64_t candidates = 0;
  // The caller's: the hits carry their places in the lists whether or not it is set.
  bool explain = false;
  // The page of the ranking that is answered: the ranking goes k deep (a caller that wants k
  // hits after offset asks for k + offset), its first offset hits are left out, and so are the
  // hits that score below min_score.
  uint64_t offset = 0;
  double min_score = -std::numeric_limits<double>::infinity();
};

// Where a hit stands: its entry, its score, and its places in the lists (rank 0: not in that
// list). A vector hit's score is its vector score; a keyword hit's its keyword score.
struct PlacedHit {
  uint64_t index;
  double score;
  uint32_t vector_rank, keyword_rank;
  double vector_score, keyword_score;
};

// The planner's decisions for a query.
struct QueryPlan {
  enum Path : uint8_t {
    EMPTY,    // no hits: an unfinalized or empty store, or k = 0
    KEYWORD,  // the keyword top k, nothing else
    GATHER,   // a where that keeps few documents: the vector list scored over them alone, unless
              // other queries waiting for a pass make sharing it cheaper (ScanBatcher decides)
    SCAN,     // the vector list from a pass over every embedding (skipping what the where drops)
  };
  Path path = EMPTY;
  // The depth of the vector list and, for a hybrid query, of its keyword list: k, or candidates
  // when that is deeper, at most the store's count. KEYWORD: k.
  uint64_t depth = 0;
};

// A pass over every embedding costs about as much whatever part of them a where keeps, so a set
// of at most one document in GATHER_SHARE is scored on its own when no other query shares the
// pass (ScanBatcher, which counts the queries waiting, decides at the pass).
inline constexpr uint64_t GATHER_SHARE = ScanBatcher::GATHER_SHARE;

// The plan of query over store; allowed: the documents its where keeps (null without a where).
QueryPlan plan_query(const VectorStore& store, const Query& query, const DocumentSet* allowed);

// The answering of one query, in the steps the pool runs. Every ranking breaks ties by document
// id (the order of StableTopK); a where keeps its documents out of every list (the pass skips by
// the set's bits); the keyword rankings are the top k of RankedSearch, not every match; a hybrid
// query fuses its two lists, each plan.depth deep, with RankedSearch::fuse.
class QueryAnswer {
 public:
  // The work before the pass over the embeddings: true when the pass is to answer the query
  // (scan() is set up, on the GATHER path with the where's set, which the batcher may score
  // alone; call scanned() once its lists are filled), false when it is answered (hits()). The store and query must stay as they are until the answer is complete.
  bool prepare(const VectorStore& store, const Query& query);
  ScanQuery& scan() { return scan_query; }
  // On the thread of the pass, once scan()'s lists are filled.
  void scanned(const VectorStore& store, const Query& query);

  const QueryPlan& plan() const { return query_plan; }
  const std::vector<PlacedHit>& hits() const { return placed; }
  // Frees what the answer was worked out with (the lists, the where's set), keeping the hits.
  void release_lists();
  // Frees the hits too.
  void release_hits() { placed = std::vector<PlacedHit>(); }

 private:
  // The hits of a vector query, or of a hybrid query once its vector list is known.
  void answer(const VectorStore& store, const Query& query, const std::vector<RankedHit>& vector_list);
  void place(uint64_t index, double score, uint64_t vector_rank, double vector_score, uint64_t keyword_rank,
             double keyword_score);
  // Leaves out the hits before query's page and those below its min_score.
  void page(const Query& query);

  QueryPlan query_plan;
  ScanQuery scan_query;
  DocumentSet allowed;
  std::vector<RankedHit> keyword_list;
  std::vector<PlacedHit> placed;
};

// The hits of query over store, worked out on the calling thread (the pass, when there is one,
// through batcher, alone or with other queries that wait there).
std::vector<PlacedHit> answer_query(const VectorStore& store, const Query& query, ScanBatcher& batcher);
