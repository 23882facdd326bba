#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter.h"
#include "stable_top_k.h"
#include "vector_store.h"

// A document of a vector or keyword ranking: its entry index and score (a vector score is the
// single-precision dot product, widened).
struct RankedHit {
  uint32_t index;
  double score;
};

// A document of a fused ranking and where it stood in each list: ranks count from 1, and 0
// means the document is not in that list (its score there is then 0).
struct FusedHit {
  uint32_t index;
  double score;
  uint32_t vector_rank;
  float vector_score;
  uint32_t keyword_rank;
  double keyword_score;
};

// The rankings that query() answers with, over a finalized store (an unfinalized or empty one,
// or k = 0, gives an empty ranking), each restricted to a set of documents when one is given.
// Scores are those of the designed searches, bit for bit: a vector score is search's dot
// product, a keyword score search_bm25's sum, a fused score search_hybrid's. Unlike those, every
// ranking is in the total order of StableTopK (equal scores by document id), which decides also
// which of several tied documents enter a top k; so a ranking does not depend on the order in
// which the documents were added, and the top k is a prefix of the top k + 1.
//
// Threads: any number of threads may rank at once; vector ranking uses the OpenMP team.
class RankedSearch {
 public:
  explicit RankedSearch(const VectorStore& store) : store(store) {}

  // The documents where keeps, its fields' columns read on first use (MetadataColumns).
  DocumentSet matching(const Filter& where) const;

  // The k documents with the largest dot product of their embedding with query (dimension
  // floats, used as given).
  std::vector<RankedHit> vector(const float* query, uint64_t k, const DocumentSet* allowed = nullptr) const;

  // The k best documents of the BM25+ ranking of terms (a term list: duplicates count twice),
  // without ranking the rest: a document that cannot reach the k-th score is dropped as soon as
  // the bound on what the remaining terms can add shows it (term-at-a-time MaxScore, rarest
  // terms first). pruned = false scores every matching document; both give the same ranking.
  std::vector<RankedHit> keyword(const std::vector<std::string>& terms, uint64_t k,
                                 const DocumentSet* allowed = nullptr, bool pruned = true) const;

  // search_hybrid's fusion of the two lists, each candidates deep (candidates = k gives
  // search_hybrid's own): the vector list by dot product, the keyword list by the keyword score
  // in single precision, filled up with documents of keyword score 0 when fewer documents hold
  // a query term. Cut to the best k.
  std::vector<FusedHit> hybrid(const float* query, const std::vector<std::string>& terms, double vector_weight,
                               double keyword_weight, uint64_t k, uint64_t candidates,
                               const DocumentSet* allowed = nullptr) const;

 private:
  // The keyword ranking of keyword() and hybrid(), depth deep, ranked by the score as Score;
  // fill adds documents of score 0 up to depth.
  template <class Score>
  std::vector<RankedHit> keyword_list(const std::vector<std::string>& terms, uint64_t depth,
                                      const DocumentSet* allowed, bool pruned, bool fill) const;

  const VectorStore& store;
};
