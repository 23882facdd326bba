#pragma once

#include <cstddef>
#include <cstdint>

#include "store/document_entry.h"

// Scoring shared by the searches, so that every ranking of a store computes the same bits.

// Every floating-point step of the scoring is rounded on its own, as written, whatever the
// target: a build for a processor with fused multiply-add (-march=native) would otherwise fuse
// a product with the addition after it and change the last bits of scores.
#if defined(__GNUC__) && !defined(__clang__)
#define SEPARATELY_ROUNDED __attribute__((optimize("fp-contract=off")))
#else
#define SEPARATELY_ROUNDED  // Clang fuses only within one expression, and the steps are statements
#endif

// The BM25+ inverse document frequency of a term held by df of n documents.
double bm25_idf(uint64_t n, int32_t df);
// The BM25+ contribution of one matching term to a document's score.
double bm25_term_score(double idf, double tf, double dl, double avgdl, double k1, double b, double delta);
// What the list at 0-based position p gives a document in weighted reciprocal-rank fusion.
double rrf_gain(size_t position, double weight);

// Scales v (dimension floats) to unit length, given sum, its squared length as the caller summed
// it in single precision. A sum above the float nearest to 1e-10 that did not overflow scales by
// 1 / sqrt(sum) in single precision (every embedding and query of ordinary size, to the bit as
// ever). Otherwise, when the single-precision sum overflowed (components above about 1.8e19) or
// is too small to scale by, the length is taken in double precision, where the square of any
// float is exact enough and neither overflows nor underflows, and each component is divided by
// it: every non-zero finite vector comes out of unit length. A zero vector, or one holding NaN or
// an infinity, stays as it is.
void scale_to_unit_length(float* v, uint64_t dimension, float sum);

// Single-precision dot products of query with the embeddings of entries [begin, end), into
// scores[0, end - begin); and of the entries named by indexes[0, count), into scores[0, count).
// Both sum every product in the same order, so a document scores the same bits either way.
void dot_products(const DocumentEntry* entries, uint64_t begin, uint64_t end, const float* query,
                  uint64_t dimension, float* scores);
void dot_products_at(const DocumentEntry* entries, const uint32_t* indexes, uint64_t count, const float* query,
                     uint64_t dimension, float* scores);
