#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "search/keyword_scratch.h"
#include "search/ranked_search.h"
#include "search/scoring.h"
#include "search/stable_top_k.h"
#include "store/term_bounds.h"
#include "store/vector_store.h"

// A distinct query term: its postings, its IDF, how often the query names it and the most it
// can add to a document's score.
struct QueryTerm {
  ResolvedTerm term;
  double idf;
  uint32_t multiplicity;
  double bound;
  const uint8_t* counts = nullptr;            // the counts of its postings, in list order, when known
  const TermBounds::Block* blocks = nullptr;  // its list's blocks (TermBounds), when known
};

// The keyword ranking of RankedSearch::keyword and keyword_candidates: the depth best documents
// by their BM25+ score, without scoring the rest where the parameters bound what each term can
// add (term-at-a-time MaxScore, the terms of the largest bound first).
//
// The steps, in order (rank):
// - resolve_terms: each query position's term and IDF, as search_bm25 reads them, and the
//   distinct terms with their multiplicity;
// - bound_terms: whether the parameters bound a term's addition, each term's bound (learnt from
//   its postings, or the formula's own), and the terms in decreasing order of it;
// - walk_terms: each term's posting list added to the documents it names, while the ranking is
//   open (any matching document may still enter: walk_first_list, walk_long_list,
//   walk_open_list) and, once it has closed (no document not yet seen can reach the depth-th
//   score), only to the documents still in the running (walk_alive);
// - pick_candidates: of the documents met, those that come near the depth-th score;
// - exact_top: their scores summed again as search_bm25 sums them, the best depth kept;
// - hits_of: the ranking with its scores in double precision.
class KeywordRanking {
 public:
  // terms: the query's term list (duplicates count twice). allowed: the documents that may rank
  // (null: every live document). pruned = false scores every matching document.
  KeywordRanking(const VectorStore& store, const std::vector<std::string>& terms, uint64_t depth,
                 const DocumentSet* allowed, bool pruned);

  // The ranking, in the order of StableTopK over Score: the documents that hold a query term
  // only. Empty on an unfinalized store, a store of no live document, or depth 0. Once.
  template <class Score>
  std::vector<RankedHit> rank();

 private:
  void resolve_terms();
  void bound_terms();
  void walk_terms();
  // The first list to meet a document, walked by its blocks; true when a block was left out (the
  // ranking then closes).
  bool walk_first_list(const QueryTerm& t);
  // A list long enough to walk on the pool, from threshold (the depth-th score known) on.
  void walk_long_list(const QueryTerm& t, double threshold);
  // A list walked on the calling thread while the ranking is open; it may close it part way.
  void walk_open_list(const QueryTerm& t, double threshold);
  // A list once the ranking is closed: only the documents still in the running gain.
  void walk_alive(const QueryTerm& t);
  // Walks postings of t's list on the pool, tasks of them side by side (pieces_of(task, walk)
  // calls walk(first, last) for each piece of a task), adding to every document met.
  template <class Pieces>
  void walk_side_by_side(const QueryTerm& t, size_t tasks, double below, Pieces&& pieces_of);
  // No document not yet seen can reach the depth-th score any more.
  void close();

  std::vector<uint32_t> pick_candidates();
  template <class Score>
  std::vector<RankedEntry<Score>> exact_top(const std::vector<uint32_t>& picked);
  template <class Score>
  std::vector<RankedHit> hits_of(const std::vector<RankedEntry<Score>>& ranked);

  // What term t adds to document d, which holds it tf times.
  double contribution(const QueryTerm& t, uint32_t d, int32_t tf) const {
    const double dl = lengths ? static_cast<double>(lengths[d]) : static_cast<double>(entries[d].doc_length);
    return t.multiplicity * bm25_term_score(t.idf, static_cast<double>(tf), dl, avgdl, p.k1, p.b, p.delta);
  }
  // The most a document first met in block `position` of t's list can reach, with what the terms
  // after t can add (later).
  static double block_reach(const QueryTerm& t, size_t position, double later) {
    return t.multiplicity * t.blocks[position].most + later;
  }
  bool keeps(uint32_t d) const { return !allowed || allowed->contains(d); }
  void fetch(uint32_t d) const {
    __builtin_prefetch(&scratch->acc[d]);
    if (lengths) __builtin_prefetch(&lengths[d]);
  }

  const VectorStore& store;
  const std::vector<std::string>& terms;
  const uint64_t depth;
  const DocumentSet* allowed;
  const bool pruned;
  // n slots, of which live documents (the N of the scores).
  const uint64_t n, live;
  const DocumentEntry* const entries;
  const BM25Parameters p;
  const double avgdl;

  // Per query position, as search_bm25 reads them; then the distinct terms.
  std::vector<ResolvedTerm> resolved;
  std::vector<double> idf;
  std::vector<QueryTerm> distinct;
  bool bounded = false;
  double remaining = 0;               // what the terms after the one being walked can add
  const uint32_t* lengths = nullptr;  // the documents' lengths in a row, when bounded
  KeywordScratch* scratch = nullptr;
  // A lower bound on the depth-th best score: the depth-th largest partial score of distinct
  // documents at some point of the ranking (a score only grows), which kth_largest starts from.
  double known = 0;
  bool open = true;
};
