#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "store/document_entry.h"

struct ScanQuery;  // scan_batcher.h

// An 8-bit copy of a finalized store's embeddings, for passes of many vector queries: every
// document is first scored against every query with integer dot products of the copy, which
// bound its exact score from below and above; only the documents whose upper bound reaches a
// query's k-th best lower bound are then scored exactly, by the same single-precision kernel as
// every other scan. The lists are therefore those of the exact pass, bit for bit.
//
// The bound. For an embedding e (floats) and its copy E' = s_e c (c integers in [-127, 127],
// s_e a float), a query q and its copy Q' = s_q c_q, the exact real dot product T = e.q and
// the approximate one A = E'.Q' = s_e s_q (c.c_q) differ by
//   T - A = (e - E').q + E'.(q - Q'),
// so by Cauchy-Schwarz |T - A| <= ||e - E'|| ||q|| + ||E'|| ||q - Q'||. The score S that the
// single-precision kernel computes (each product rounded, then summed in some order, d terms)
// is within gamma_d * sum |e_j q_j| <= gamma_d ||e|| ||q|| of T, gamma_d = d u / (1 - d u),
// u = 2^-24, as long as nothing overflows; underflow adds at most 2^-150 per product. Hence
//   |S - A| <= (||e - E'|| + gamma_d ||e||) ||q|| + ||E'|| ||q - Q'|| + d 2^-150.
// Per document the copy keeps s_e, residual = ||e - E'|| + gamma_d ||e|| and code_norm =
// ||E'||, each computed in double precision from the exact values (s_e c is exact in double)
// and rounded up with a wide relative margin, 2^-30: far above the relative error of those sums
// of d squares, (d + 8) 2^-53 <= 2^-36 for the dimensions screened (at most 2^16). Per query the
// same for ||q|| and ||q - Q'||. The integer dot product is exact (|c.c_q| <= 127 * 255 * d <
// 2^31), and the bounds are formed in double precision with the same relative margin plus an
// absolute 2^-100 (more than d 2^-150, and than any rounding of those few steps).
//
// Where the bound cannot be trusted the document is marked unsound (residual = +infinity): a
// non-finite component, a norm above 16 (a product with a query could overflow), or a nonzero
// embedding whose largest component is below 2^-60 (its scale would lose bits to underflow).
// Such a document is always a candidate, scored exactly. The all-zero
// embedding (finalize leaves it as it is) is sound: its copy is exact and its bound is the
// absolute margin. A query is screened only when it is finite with 2^-60 < ||q|| < 2^60 (so
// that no product or sum overflows).
//
// Why the lists are unchanged. Let tau be the k-th largest lower bound among the documents a
// query may rank (its filter). At least k of them score at least tau exactly, so the k-th best
// exact score is >= tau, and a document whose upper bound is below tau scores strictly below
// the k-th best: it cannot enter the top k, whatever the tie rule. The candidates (upper bound
// >= tau) are scored exactly and ranked under the query's order, one place past k. When that
// order separates each of those k + 1 from the next, the top k is a function of the scored set
// alone, the same whichever way a heap met the documents, and it is the exact pass's list. When
// it does not (equal scores under a score-only order, or documents that share an id, at the cut
// or inside the list), the exact pass, whose answer for them depends on the order it meets the
// documents in, answers the query.
//
// The copy is made when a store is finalized (or opened from a snapshot that lacks it), grows
// with the documents added after, and is carried over, document by document, into a compacted
// store; deleted documents stay in it and are left out by the scan's set.
class EmbeddingScreen {
 public:
  // The copy of entries [0, n), built on the module's pool. Null when memory is short.
  static std::unique_ptr<EmbeddingScreen> build(const DocumentEntry* entries, uint64_t n, uint64_t dimension);
  // Whether embeddings of this dimension are screened on this processor at all.
  static bool screens(uint64_t dimension);

  // Codes entries [size(), last) onto the end of the copy, on the pool; false when memory is
  // short (the copy is then as it was).
  bool append(const DocumentEntry* entries, uint64_t last);
  // A copy of the documents kept[0 .. count - 1] of this one, in that order: what building it
  // from their embeddings would give, without reading them. Null when memory is short.
  std::unique_ptr<EmbeddingScreen> select(const uint32_t* kept, uint64_t count) const;

  // The copy's arrays, as a snapshot stores them: codes in groups of GROUP documents (row r of
  // document l of a group at 64 r + 4 l, each code + 128, rows = ceil(dimension / 4), every lane
  // past n at code 128), then per document its scale (f32), residual and code norm (f64; an
  // unsound document's residual is +infinity).
  struct Parts {
    uint64_t dimension, n;
    const uint8_t* codes;
    const float* scales;
    const double* residuals;
    const double* code_norms;
  };
  Parts parts() const;
  // Bytes of codes for this many documents.
  uint64_t code_bytes(uint64_t documents) const;
  static uint64_t code_bytes(uint64_t documents, uint64_t dimension) {
    return (documents + GROUP - 1) / GROUP * ((dimension + 3) / 4) * 64;
  }
  // A copy over arrays that bytes keeps alive (a snapshot's), used where they lie until the
  // copy grows. Null for a dimension or count the screen does not take.
  static std::unique_ptr<EmbeddingScreen> adopt(std::shared_ptr<const void> bytes, const Parts& parts);

  uint64_t size() const { return n; }
  // The copy's bytes: its own memory, or the bytes it reads where they lie.
  uint64_t bytes() const;
  uint64_t unsound_documents() const { return unsound; }

  // The bounds of document i against a query vector, as the screen computes them; false when
  // the query or the document is not screened (non-finite or out-of-range norm, unsound
  // document). For tests.
  bool bounds(uint64_t i, const float* query, double& lower, double& upper) const;

  // Answers the queries of a pass that the screen can take (a screenable vector, a depth well
  // below n) from entries [0, n) of the store, filling their vector lists, and the keyword lists
  // of hybrid ones (rank_keyword_scores), exactly as scan_embeddings would. The others, those whose candidates grew past a fraction of
  // n, and those whose order leaves ties at the cut, are appended to rest, unanswered.
  void scan(const DocumentEntry* entries, ScanQuery* const* queries, size_t count,
            std::vector<ScanQuery*>& rest) const;

  // The integer kernel in use: "avx512-vnni" (x86-64), "arm64-sdot" (arm64 with the dot-product
  // instructions), or "portable" (plain C++), or "none" when this processor has no kernel faster
  // than the float pass (the screen is then not used).
  static const char* kernel_name();
  // Tests: run the portable kernel even where a faster one exists (true), or the one picked at
  // load time (false).
  static void force_portable_kernel(bool on);
  // Tests and benchmarks: false answers every pass by the float pass alone (the copies are still
  // made and kept); true, the default, screens where worth_it says so.
  static void use_screen(bool on);
  // Queries of the process's passes that the screen answered, and those it took but left to the
  // exact pass (too many candidates, or ties its order leaves open). For tests.
  static uint64_t answered_queries();
  static uint64_t returned_queries();
  // Whether a pass of this many queries over this store is screened at all.
  static bool worth_it(uint64_t n, uint64_t dimension, size_t queries);

  // A lone query is screened too: it reads a quarter of the bytes of the float pass.
  static constexpr size_t MIN_QUERIES = 1;
  // Stores below this many documents are not screened (nor is a copy made for them): the float
  // pass over them is short.
  static constexpr uint64_t MIN_DOCUMENTS = 4096;
  // Documents scored together: the copy holds them interleaved, four components at a time.
  static constexpr uint64_t GROUP = 16;

  ~EmbeddingScreen();
  EmbeddingScreen(const EmbeddingScreen&) = delete;
  EmbeddingScreen& operator=(const EmbeddingScreen&) = delete;

 private:
  EmbeddingScreen() = default;
  // Room for this many documents in memory of the copy's own (copying borrowed arrays there).
  bool reserve(uint64_t documents);
  uint64_t n = 0, dimension = 0;
  uint64_t capacity = 0;     // documents the arrays have room for
  uint64_t rows = 0;         // ceil(dimension / 4): 4-byte rows of a group
  uint8_t* codes = nullptr;  // groups of GROUP documents: row r of document l at 64 r + 4 l, c + 128
  float* scales = nullptr;
  double* residuals = nullptr;   // rounded up; +infinity for an unsound document
  double* code_norms = nullptr;  // rounded up
  uint64_t unsound = 0;
  size_t allocated = 0;
  std::shared_ptr<void> owned;           // the arrays, when they are the copy's own
  std::shared_ptr<const void> borrowed;  // what keeps arrays that lie elsewhere alive
};
