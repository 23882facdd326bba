#include "search/scoring.h"

#include <cmath>
#include <limits>

namespace {

// The single-precision dot product of e and query. Thirty-two partial sums let the loop run on
// full vector registers; the products are rounded one by one (never fused into multiply-adds).
SEPARATELY_ROUNDED inline __attribute__((always_inline)) float dot_product(const float* e, const float* query,
                                                                        uint64_t dimension) {
  constexpr uint64_t LANES = 32;
  const uint64_t head = dimension - dimension % LANES;
  float partial[LANES] = {};
  for (uint64_t j = 0; j < head; j += LANES) {
    for (uint64_t l = 0; l < LANES; ++l) partial[l] += e[j + l] * query[j + l];
  }
  for (uint64_t l = LANES / 2; l > 0; l /= 2) {
    for (uint64_t m = 0; m < l; ++m) partial[m] += partial[m + l];
  }
  float sum = partial[0];
  for (uint64_t j = head; j < dimension; ++j) sum += e[j] * query[j];
  return sum;
}

// The embedding a few documents ahead is fetched explicitly: each embedding lies in its
// document's arena block, kilobytes away from the next one, where the hardware prefetcher loses
// the stream (a third less time for one thread on 384 dimensions). It is fetched as data used
// once (non-temporal): a scan reads far more embeddings than the caches hold, and fetched the
// usual way they pushed out of the shared cache everything else, so that the thread that
// waited for the scan (the JavaScript thread, for a query()) found its own data gone.
inline void prefetch_embedding(const float* e, uint64_t dimension) {
  const char* ahead = reinterpret_cast<const char*>(e);
  for (uint64_t byte = 0; byte < dimension * sizeof(float); byte += 64) __builtin_prefetch(ahead + byte, 0, 0);
}

constexpr uint64_t PREFETCH_AHEAD = 4;

}  // namespace

// Cloned per instruction set and picked at load time, so that a portable build, which targets
// the baseline x86-64, still runs on wide vector registers. Not in a ThreadSanitizer build: the
// clones' resolver runs while the program is relocated, before the sanitizer has started.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
SEPARATELY_ROUNDED void dot_products(const DocumentEntry* entries, uint64_t begin, uint64_t end, const float* query,
                  uint64_t dimension, float* scores) {
  for (uint64_t i = begin; i < end; ++i) {
    if (i + PREFETCH_AHEAD < end) prefetch_embedding(entries[i + PREFETCH_AHEAD].embedding, dimension);
    scores[i - begin] = dot_product(entries[i].embedding, query, dimension);
  }
}

#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
SEPARATELY_ROUNDED void dot_products_at(const DocumentEntry* entries, const uint32_t* indexes, uint64_t count,
                                        const float* query, uint64_t dimension, float* scores) {
  for (uint64_t j = 0; j < count; ++j) {
    if (j + PREFETCH_AHEAD < count) prefetch_embedding(entries[indexes[j + PREFETCH_AHEAD]].embedding, dimension);
    scores[j] = dot_product(entries[indexes[j]].embedding, query, dimension);
  }
}

// BM25+ (Lv and Zhai, CIKM 2011): a term with document frequency df among n documents has
//   idf = ln(1 + (n - df + 0.5) / (df + 0.5)),
// positive even for a term in every document; n - df is taken as an unsigned difference.
double bm25_idf(uint64_t n, int32_t df) {
  const double rest = static_cast<double>(n - static_cast<uint64_t>(static_cast<int64_t>(df)));
  return std::log((rest + 0.5) / (static_cast<double>(df) + 0.5) + 1.0);
}

// One matching term contributes
//   idf * ((k1 + 1) * tf / (k1 * (1 - b + b * dl / avgdl) + tf) + delta).
// k1 saturates term frequency, b scales length normalisation, delta lower-bounds the gain of any
// match (delta = 0 gives BM25). The steps are in this order, so that every search sums the same
// bits.
SEPARATELY_ROUNDED double bm25_term_score(double idf, double tf, double dl, double avgdl, double k1, double b, double delta) {
  double r = dl / avgdl;
  r = r * b;
  r = r + (1 - b);
  r = r * k1;
  r = r + tf;
  double s = (k1 + 1) * tf;
  s = s / r;
  s = s + delta;
  return s * idf;
}

// Weighted reciprocal-rank fusion (Cormack et al., SIGIR 2009) with the constant 60: a document
// at 1-based rank r of a list gains weight / (60 + r) from it. Only the ranks count: the two
// kinds of score are never compared.
SEPARATELY_ROUNDED double rrf_gain(size_t position, double weight) {
  constexpr double RRF_K = 60.0;
  return (1.0 / ((static_cast<double>(position) + RRF_K) + 1.0)) * weight;
}

SEPARATELY_ROUNDED void scale_to_unit_length(float* v, uint64_t dimension, float sum) {
  if (sum > 1e-10f && sum <= std::numeric_limits<float>::max()) {
    const float r = 1.0f / std::sqrt(sum);
    for (uint64_t j = 0; j < dimension; ++j) v[j] *= r;
    return;
  }
  double squares = 0;
  for (uint64_t j = 0; j < dimension; ++j) squares += static_cast<double>(v[j]) * static_cast<double>(v[j]);
  const double length = std::sqrt(squares);
  if (!(length > 0) || !std::isfinite(length)) return;
  for (uint64_t j = 0; j < dimension; ++j) v[j] = static_cast<float>(static_cast<double>(v[j]) / length);
}
