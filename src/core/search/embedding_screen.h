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
// >= tau) are scored exactly and ranked under the query's order. That order must be total
// (ties by id, every id distinct), so that the top k is a function of the scored set alone and
// does not depend on which other documents a heap saw; the screen is used only then.
class EmbeddingScreen {
 public:
  // The copy of entries [0, n), built on the module's pool. Null when memory is short.
  static std::unique_ptr<EmbeddingScreen> build(const DocumentEntry* entries, uint64_t n, uint64_t dimension);

  uint64_t size() const { return n; }
  uint64_t bytes() const;
  // Whether every document id is distinct (the tie order is then total).
  bool distinct_ids() const { return ids_distinct; }
  uint64_t unsound_documents() const { return unsound; }

  // The bounds of document i against a query vector, as the screen computes them; false when
  // the query or the document is not screened (non-finite or out-of-range norm, unsound
  // document). For tests.
  bool bounds(uint64_t i, const float* query, double& lower, double& upper) const;

  // Answers the queries of a pass that the screen can take (tie_by_id, no keyword scores, a
  // screenable vector, a depth well below n) from entries [0, n) of the store, filling their
  // vector lists exactly as scan_embeddings would. The others, and any whose candidates grew
  // past a fraction of n, are appended to rest, unanswered.
  void scan(const DocumentEntry* entries, ScanQuery* const* queries, size_t count,
            std::vector<ScanQuery*>& rest) const;

  // The integer kernel in use: "avx512-vnni" (x86-64), "arm64-sdot" (arm64 with the dot-product
  // instructions), or "portable" (plain C++), or "none" when this processor has no kernel faster
  // than the float pass (the screen is then not used).
  static const char* kernel_name();
  // Tests: run the portable kernel even where a faster one exists (true), or the one picked at
  // load time (false).
  static void force_portable_kernel(bool on);
  // Whether a pass of this many queries over this store is screened at all.
  static bool worth_it(uint64_t n, uint64_t dimension, size_t queries);

  // Queries a pass must hold at least for the screen to take them. bench/native/screen_bench at
  // 200k x 384 on 15 shared cores: 2 queries 10.3 ms exact against 2.2 ms screened, 8 queries
  // 12.0 against 3.2, 64 queries 84.3 against 20.9. A pass of one keeps the exact path, so that a
  // lone query never waits for the copy to be made.
  static constexpr size_t MIN_QUERIES = 2;
  // Documents scored together: the copy holds them interleaved, four components at a time.
  static constexpr uint64_t GROUP = 16;

  ~EmbeddingScreen();
  EmbeddingScreen(const EmbeddingScreen&) = delete;
  EmbeddingScreen& operator=(const EmbeddingScreen&) = delete;

 private:
  EmbeddingScreen() = default;
  uint64_t n = 0, dimension = 0;
  uint64_t rows = 0;         // ceil(dimension / 4): 4-byte rows of a group
  uint8_t* codes = nullptr;  // groups of GROUP documents: row r of document l at 64 r + 4 l, c + 128
  float* scales = nullptr;
  double* residuals = nullptr;   // rounded up; +infinity for an unsound document
  double* code_norms = nullptr;  // rounded up
  uint64_t unsound = 0;
  bool ids_distinct = false;
  size_t allocated = 0;
  void* memory = nullptr;
};
