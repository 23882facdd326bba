#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "search/stable_top_k.h"
#include "store/vector_store.h"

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

// The parts of query()'s rankings besides the scan of the embeddings (ScanBatcher), over a
// finalized store (an unfinalized or empty one, or k = 0, gives an empty ranking), each
// restricted to a set of documents when one is given: the documents a filter keeps, the keyword
// rankings and the fusion. Scores are those of the synchronous searches, bit for bit: a keyword
// score is search_bm25's sum, a fused score search_hybrid's. Unlike those, every ranking is in
// the total order of StableTopK (equal scores by document id), which decides also which of
// several tied documents enter a top k; so a ranking does not depend on the order in which the
// documents were added, and the top k is a prefix of the top k + 1.
//
// Threads: any number of threads may rank at once.
class RankedSearch {
 public:
  explicit RankedSearch(const VectorStore& store) : store(store) {}

  // The documents where keeps, its fields' columns read on first use (MetadataColumns), the set
  // of a where asked for lately taken as it was kept (FilterSets).
  DocumentSet matching(const Filter& where) const;

  // The k documents of allowed with the largest dot product of their embedding with query
  // (dimension floats, used as given), scoring only those documents: for a set that holds a
  // small part of the store, where a pass over every embedding would cost far more.
  std::vector<RankedHit> vector_among(const float* query, uint64_t k, const DocumentSet& allowed) const;

  // The k best documents of the BM25+ ranking of terms (a term list: duplicates count twice),
  // without ranking the rest: a document that cannot reach the k-th score is dropped as soon as
  // the bound on what the remaining terms can add shows it (term-at-a-time MaxScore, rarest
  // terms first: KeywordRanking, keyword_ranking.h). pruned = false scores every matching document; both give the same ranking.
  std::vector<RankedHit> keyword(const std::vector<std::string>& terms, uint64_t k,
                                 const DocumentSet* allowed = nullptr, bool pruned = true) const;

  // The keyword list of a hybrid ranking: the depth best by the keyword score in single
  // precision, as search_hybrid ranks them, among the documents that hold a query term only, so
  // that the list is shorter when fewer hold one (search_hybrid fills its list up with documents
  // of score 0, which then gain keyword rank for a word they lack); each hit holds its score in
  // double precision.
  std::vector<RankedHit> keyword_candidates(const std::vector<std::string>& terms, uint64_t depth,
                                            const DocumentSet* allowed = nullptr) const;

  // search_hybrid's weighted reciprocal-rank fusion of two ranked lists, cut to the best k in
  // the rank order of StableTopK, with each hit's rank and score in each list.
  static std::vector<FusedHit> fuse(const std::vector<RankedHit>& vector_list,
                                    const std::vector<RankedHit>& keyword_list, double vector_weight,
                                    double keyword_weight, uint64_t k, const DocumentEntry* entries);

 private:
  const VectorStore& store;
};

// Makes a keyword scratch (keyword_scratch.h) for a store of n documents ready ahead of the
// store's first keyword ranking (8n bytes of scores and n bits, their pages written), for a store
// that is to answer queries at once (one just opened): that ranking, on whatever thread, then
// finds it grown. Free scratches of the process serve every store; nothing is made when one of n
// is free already.
void prepare_keyword_scratch(uint64_t n) noexcept;
