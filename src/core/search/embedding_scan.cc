#include "search/scan_batcher.h"

#include <algorithm>
#include <cmath>

#include "search/scoring.h"
#include "platform/thread_pool.h"

// The exact pass over the embeddings that every query waiting together shares (scan_embeddings),
// and the keyword list of a hybrid query ranked as that pass ranks it (rank_keyword_scores); the
// batches that feed it are in scan_batcher.cc.

namespace {

// ---- The batch kernel -------------------------------------------------------------------------
// The dot products of several queries with a group of embeddings. A tile of QT queries by DT
// embeddings keeps its QT * DT sums in registers while it walks the dimension, so that each
// load of an embedding serves QT queries and each load of a query DT embeddings; the group
// (a few hundred kilobytes) and the queries stay in the core's L2 while every tile of the group
// is scored, so a batch of many queries costs arithmetic rather than one memory pass each.
//
// Every sum is formed exactly as dot_product forms it: thirty-two partial sums, lane l taking
// the products of the positions j with j % 32 == l in increasing j, each product rounded on its
// own and added to the lane (never fused), then the same tree of additions over the lanes and
// the same tail. The lanes are independent, so computing them W at a time in vector registers
// changes no bit: a score is the same whichever kernel or instruction set computed it.

constexpr uint64_t LANES = 32;  // as in dot_product; finish_sum is written for 32

typedef float v16 __attribute__((vector_size(64)));
typedef float v8 __attribute__((vector_size(32)));
typedef float v4 __attribute__((vector_size(16)));

#if defined(__x86_64__) && defined(__GNUC__)
#define KEEP_IN_REGISTER(v) __asm__("" : "+v"(v))
#else
#define KEEP_IN_REGISTER(v) (void)0
#endif

// An unaligned load of a whole vector: embeddings are 64-byte aligned, query vectors need not be.
template <typename V>
inline __attribute__((always_inline)) V load_vector(const float* p) {
  typedef V unaligned __attribute__((aligned(4)));
  return *reinterpret_cast<const unaligned*>(p);
}

// The thirty-two lane sums of QT queries by DT embeddings over positions [0, head), into
// partial[qi * DT + d][LANES]. Each step loads DT embedding and QT query vectors once into
// registers and forms the QT * DT products from them: with the query vectors taken from memory
// instead, each product would cost a load, and a processor that loads one wide vector per cycle
// (AVX-512 on Zen 4) would wait on its loads rather than on its arithmetic.
template <typename V, int QT, int DT>
SEPARATELY_ROUNDED inline __attribute__((always_inline)) void tile_lanes(const float* const* e, const float* const* q,
                                                                          uint64_t head, float (*partial)[LANES]) {
  constexpr uint64_t W = sizeof(V) / sizeof(float);
  for (uint64_t c = 0; c < LANES; c += W) {
    V acc[QT][DT];
    for (int qi = 0; qi < QT; ++qi) {
      for (int d = 0; d < DT; ++d) acc[qi][d] = V{};
    }
    for (uint64_t j = c; j < head; j += LANES) {
      V ev[DT], qv[QT];
      for (int d = 0; d < DT; ++d) {
        ev[d] = load_vector<V>(e[d] + j);
        KEEP_IN_REGISTER(ev[d]);
      }
      for (int qi = 0; qi < QT; ++qi) {
        qv[qi] = load_vector<V>(q[qi] + j);
        KEEP_IN_REGISTER(qv[qi]);
      }
      for (int qi = 0; qi < QT; ++qi) {
        for (int d = 0; d < DT; ++d) {
          const V product = ev[d] * qv[qi];
          acc[qi][d] = acc[qi][d] + product;
        }
      }
    }
    for (int qi = 0; qi < QT; ++qi) {
      for (int d = 0; d < DT; ++d) __builtin_memcpy(partial[qi * DT + d] + c, &acc[qi][d], sizeof(V));
    }
  }
}

// dot_product's reduction of the lanes (lane m takes lane m + l, for l = 16, 8, 4, 2, 1), written
// on vectors of the widths that halve, and its tail.
SEPARATELY_ROUNDED inline __attribute__((always_inline)) float finish_sum(const float* partial, const float* e,
                                                                           const float* q, uint64_t head,
                                                                           uint64_t dimension) {
  v16 low16, high16;
  __builtin_memcpy(&low16, partial, sizeof(v16));
  __builtin_memcpy(&high16, partial + 16, sizeof(v16));
  const v16 sum16 = low16 + high16;
  v8 low8, high8;
  __builtin_memcpy(&low8, &sum16, sizeof(v8));
  __builtin_memcpy(&high8, reinterpret_cast<const char*>(&sum16) + sizeof(v8), sizeof(v8));
  const v8 sum8 = low8 + high8;
  v4 low4, high4;
  __builtin_memcpy(&low4, &sum8, sizeof(v4));
  __builtin_memcpy(&high4, reinterpret_cast<const char*>(&sum8) + sizeof(v4), sizeof(v4));
  const v4 sum4 = low4 + high4;
  const float lane0 = sum4[0] + sum4[2];
  const float lane1 = sum4[1] + sum4[3];
  float sum = lane0 + lane1;
  for (uint64_t j = head; j < dimension; ++j) sum += e[j] * q[j];
  return sum;
}

#if defined(__clang__)
// clang has no __builtin_shuffle: finish_sum of the sixteen pairs one after another, the same
// additions in the same order.
SEPARATELY_ROUNDED inline __attribute__((always_inline)) void finish_sums16(const float (*partial)[LANES],
                                                                             float* sums) {
  for (int p = 0; p < 16; ++p) sums[p] = finish_sum(partial[p], nullptr, nullptr, 0, 0);
}
#else
// finish_sum of the sixteen pairs of a 4 x 4 tile at once, into sums[p] for pair p: the same
// additions of the same lanes, done for several pairs in one vector instruction (lanes of
// different pairs packed side by side by shuffles) instead of one pair after another. Every
// addition has the operands finish_sum gives it, so every sum is the same to the last bit.
typedef int v16i __attribute__((vector_size(64)));

SEPARATELY_ROUNDED inline __attribute__((always_inline)) void finish_sums16(const float (*partial)[LANES],
                                                                             float* sums) {
  v16 s16[16];
  for (int p = 0; p < 16; ++p) {
    v16 low, high;
    __builtin_memcpy(&low, partial[p], sizeof(v16));
    __builtin_memcpy(&high, partial[p] + 16, sizeof(v16));
    s16[p] = low + high;
  }
  // Lane m plus lane m + 8: two pairs per vector.
  const v16i low8 = {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23};
  const v16i high8 = low8 + 8;
  v16 t8[8];
  for (int i = 0; i < 8; ++i) {
    t8[i] = __builtin_shuffle(s16[2 * i], s16[2 * i + 1], low8) + __builtin_shuffle(s16[2 * i], s16[2 * i + 1], high8);
  }
  // Lane m plus lane m + 4: four pairs per vector, in pair order.
  const v16i low4 = {0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27};
  const v16i high4 = low4 + 4;
  v16 t4[4];
  for (int j = 0; j < 4; ++j) {
    t4[j] = __builtin_shuffle(t8[2 * j], t8[2 * j + 1], low4) + __builtin_shuffle(t8[2 * j], t8[2 * j + 1], high4);
  }
  // lane0 = lane 0 + lane 2, lane1 = lane 1 + lane 3: eight pairs per vector.
  const v16i even2 = {0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29};
  const v16i odd2 = even2 + 2;
  v16 t2[2];
  for (int k = 0; k < 2; ++k) {
    t2[k] = __builtin_shuffle(t4[2 * k], t4[2 * k + 1], even2) + __builtin_shuffle(t4[2 * k], t4[2 * k + 1], odd2);
  }
  // lane0 + lane1: the sixteen sums in pair order.
  const v16i even = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
  const v16i odd = even + 1;
  const v16 total = __builtin_shuffle(t2[0], t2[1], even) + __builtin_shuffle(t2[0], t2[1], odd);
  __builtin_memcpy(sums, &total, sizeof(v16));
}
#endif

// Scores of queries [0, count) with the embeddings of entries [begin, end) (at most SCAN_GROUP),
// into scores[q * SCAN_GROUP + i - begin]. A tile at the end of the queries or of the entries
// repeats its last query or entry; the repeated sums are not stored.
template <typename V, int QT, int DT>
SEPARATELY_ROUNDED inline __attribute__((always_inline)) void score_group_with(const DocumentEntry* entries,
                                                                                uint64_t begin, uint64_t end,
                                                                                const float* const* queries,
                                                                                size_t count, uint64_t dimension,
                                                                                float* scores) {
  const uint64_t head = dimension - dimension % LANES;
  alignas(64) float partial[QT * DT][LANES];
  for (uint64_t i = begin; i < end; i += DT) {
    const int docs = static_cast<int>(std::min<uint64_t>(DT, end - i));
    const float* e[DT];
    for (int d = 0; d < DT; ++d) e[d] = entries[i + static_cast<uint64_t>(std::min(d, docs - 1))].embedding;
    // The next tile's embeddings are on their way while this one is scored, fetched as data used
    // once (as dot_products fetches them).
    for (uint64_t next = i + DT; next < std::min(end, i + 2 * DT); ++next) {
      const char* ahead = reinterpret_cast<const char*>(entries[next].embedding);
      for (uint64_t byte = 0; byte < dimension * sizeof(float); byte += 64) __builtin_prefetch(ahead + byte, 0, 0);
    }
    for (size_t q0 = 0; q0 < count; q0 += QT) {
      const int qs = static_cast<int>(std::min<size_t>(QT, count - q0));
      const float* q[QT];
      for (int qi = 0; qi < QT; ++qi) q[qi] = queries[q0 + static_cast<size_t>(std::min(qi, qs - 1))];
      tile_lanes<V, QT, DT>(e, q, head, partial);
      if constexpr (QT * DT == 16 && sizeof(V) == sizeof(v16)) {
        alignas(64) float sums[16];
        finish_sums16(partial, sums);
        for (int qi = 0; qi < qs; ++qi) {
          for (int d = 0; d < docs; ++d) {
            float sum = sums[qi * DT + d];
            for (uint64_t j = head; j < dimension; ++j) sum += e[d][j] * q[qi][j];  // finish_sum's tail
            scores[(q0 + static_cast<size_t>(qi)) * SCAN_GROUP + (i - begin) + static_cast<uint64_t>(d)] = sum;
          }
        }
      } else {
        for (int qi = 0; qi < qs; ++qi) {
          for (int d = 0; d < docs; ++d) {
            scores[(q0 + static_cast<size_t>(qi)) * SCAN_GROUP + (i - begin) + static_cast<uint64_t>(d)] =
                finish_sum(partial[qi * DT + d], e[d], q[qi], head, dimension);
          }
        }
      }
    }
  }
}

using ScoreGroup = void (*)(const DocumentEntry*, uint64_t, uint64_t, const float* const*, size_t, uint64_t, float*);

// One version per instruction set, picked once at run time: the tile's shape follows the
// registers there are (thirty-two of sixteen floats with AVX-512, sixteen otherwise).
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target("avx512f"))) void score_group_avx512(const DocumentEntry* entries, uint64_t begin, uint64_t end,
                                                           const float* const* queries, size_t count,
                                                           uint64_t dimension, float* scores) {
  score_group_with<v16, 4, 4>(entries, begin, end, queries, count, dimension, scores);
}
__attribute__((target("avx2"))) void score_group_avx2(const DocumentEntry* entries, uint64_t begin, uint64_t end,
                                                      const float* const* queries, size_t count, uint64_t dimension,
                                                      float* scores) {
  score_group_with<v8, 3, 3>(entries, begin, end, queries, count, dimension, scores);
}
#endif
void score_group_default(const DocumentEntry* entries, uint64_t begin, uint64_t end, const float* const* queries,
                         size_t count, uint64_t dimension, float* scores) {
#if defined(__AVX512F__)
  score_group_with<v16, 4, 4>(entries, begin, end, queries, count, dimension, scores);
#elif defined(__AVX2__)
  score_group_with<v8, 3, 3>(entries, begin, end, queries, count, dimension, scores);
#else
  score_group_with<v4, 3, 3>(entries, begin, end, queries, count, dimension, scores);
#endif
}

ScoreGroup pick_score_group() {
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return score_group_avx512;
  if (__builtin_cpu_supports("avx2")) return score_group_avx2;
#endif
  return score_group_default;
}

const ScoreGroup score_group = pick_score_group();

bool allowed(const uint64_t* allow, uint64_t i) { return !allow || ((allow[i >> 6] >> (i & 63)) & 1) != 0; }

// The lists of one query in a pass: per block, its pairs at offset (block * cap) of pairs.
struct QueryPass {
  uint64_t depth = 0, keyword_depth = 0;  // the lists' lengths at most: k and keyword_k, within n
  uint64_t cap = 0;  // pairs a block keeps: min(depth, SCAN_BLOCK)
  uint64_t keyword_cap = 0;
  std::vector<ScoredIndex> pairs, keyword_pairs;
  std::vector<uint32_t> sizes, keyword_sizes;
};

// Merges the blocks' pairs in block order into a list of at most depth pairs, sorted.
std::vector<ScoredIndex> merge_blocks(const std::vector<ScoredIndex>& pairs, const std::vector<uint32_t>& sizes,
                                      uint64_t cap, uint64_t depth, RankOrder order) {
  RankedTopK merged(depth, order);
  uint64_t total = 0;
  for (const uint32_t s : sizes) total += s;
  merged.heap.reserve(static_cast<size_t>(std::min(total, depth)) + 1);
  for (size_t b = 0; b < sizes.size(); ++b) {
    const ScoredIndex* first = pairs.data() + b * cap;
    for (uint32_t i = 0; i < sizes[b]; ++i) merged.push(first[i].first, first[i].second);
  }
  std::vector<ScoredIndex> list = std::move(merged.heap);
  std::sort(list.begin(), list.end(), order);
  return list;
}

}  // namespace

void scan_embeddings(const DocumentEntry* entries, uint64_t n, uint64_t dimension, ScanQuery* const* queries,
                     size_t count) {
  if (n == 0 || count == 0) return;
  const uint64_t blocks = (n + SCAN_BLOCK - 1) / SCAN_BLOCK;
  std::vector<QueryPass> pass(count);
  std::vector<RankOrder> orders(count);
  for (size_t q = 0; q < count; ++q) {
    const ScanQuery& query = *queries[q];
    orders[q] = RankOrder{query.tie_by_id ? entries : nullptr};
    QueryPass& p = pass[q];
    p.depth = std::min(query.k, n);
    p.keyword_depth = std::min(query.keyword_k, n);
    p.cap = std::min<uint64_t>(p.depth, SCAN_BLOCK);
    p.pairs.resize(static_cast<size_t>(blocks * p.cap));
    p.sizes.assign(static_cast<size_t>(blocks), 0);
    if (query.keyword_scores) {
      p.keyword_cap = std::min<uint64_t>(p.keyword_depth, SCAN_BLOCK);
      p.keyword_pairs.resize(static_cast<size_t>(blocks * p.keyword_cap));
      p.keyword_sizes.assign(static_cast<size_t>(blocks), 0);
    }
  }

  ThreadPool& pool = ThreadPool::shared();
  // Per slot and query, the accumulators a thread fills for the block it is scanning.
  const unsigned slots = pool.slots();
  std::vector<RankedTopK> scratch;
  scratch.reserve(static_cast<size_t>(slots) * count * 2);
  for (unsigned s = 0; s < slots; ++s) {
    for (size_t q = 0; q < count; ++q) {
      scratch.emplace_back(pass[q].cap, orders[q]);
      scratch.back().reserve();
      scratch.emplace_back(pass[q].keyword_cap, orders[q]);
      if (queries[q]->keyword_scores) scratch.back().reserve();
    }
  }

  std::vector<const float*> vectors(count);
  for (size_t q = 0; q < count; ++q) vectors[q] = queries[q]->vector;
  std::vector<float> group_scores(static_cast<size_t>(slots) * count * SCAN_GROUP);

  const unsigned threads = n * dimension * count < SCAN_ALONE_BELOW ? 1 : 0;
  bool notices = false;
  for (size_t q = 0; q < count; ++q) notices = notices || static_cast<bool>(queries[q]->nearly_done);
  std::atomic<bool> noticed{false};
  pool.parallel_for(static_cast<size_t>(blocks), [&](size_t block, unsigned slot) {
    RankedTopK* mine = scratch.data() + static_cast<size_t>(slot) * count * 2;
    for (size_t q = 0; q < count; ++q) {
      mine[2 * q].clear();
      mine[2 * q + 1].clear();
    }
    const uint64_t begin = block * SCAN_BLOCK, end = std::min(n, begin + SCAN_BLOCK);
    float* scores = group_scores.data() + static_cast<size_t>(slot) * count * SCAN_GROUP;
    for (uint64_t g = begin; g < end; g += SCAN_GROUP) {
      const uint64_t stop = std::min(end, g + SCAN_GROUP);
      if (count == 1 && queries[0]->allow) {
        // Only the entries the query ranks (a where's, or the live ones of a store with deleted
        // documents): the others' embeddings are not read. The same bits as dot_products.
        uint32_t kept[SCAN_GROUP];
        float packed[SCAN_GROUP];
        uint64_t m = 0;
        for (uint64_t j = g; j < stop; ++j) {
          if (allowed(queries[0]->allow, j)) kept[m++] = static_cast<uint32_t>(j);
        }
        dot_products_at(entries, kept, m, vectors[0], dimension, packed);
        for (uint64_t i = 0; i < m; ++i) scores[kept[i] - g] = packed[i];
      } else if (count == 1) {
        dot_products(entries, g, stop, vectors[0], dimension, scores);
      } else {
        score_group(entries, g, stop, vectors.data(), count, dimension, scores);
      }
      for (size_t q = 0; q < count; ++q) {
        const ScanQuery& query = *queries[q];
        const float* mine_scores = scores + q * SCAN_GROUP;
        RankedTopK& vector_best = mine[2 * q];
        RankedTopK& keyword_best = mine[2 * q + 1];
        for (uint64_t j = g; j < stop; ++j) {
          if (!allowed(query.allow, j)) continue;
          const float score = mine_scores[j - g];
          if (!vector_best.rejects(score)) vector_best.push(score, j);
          if (query.keyword_scores) {
            const float keyword = static_cast<float>(query.keyword_scores[j]);
            if (!keyword_best.rejects(keyword)) keyword_best.push(keyword, j);
          }
        }
      }
    }
    for (size_t q = 0; q < count; ++q) {
      QueryPass& p = pass[q];
      const std::vector<ScoredIndex>& v = mine[2 * q].heap;
      std::copy(v.begin(), v.end(), p.pairs.begin() + static_cast<ptrdiff_t>(block * p.cap));
      p.sizes[block] = static_cast<uint32_t>(v.size());
      if (queries[q]->keyword_scores) {
        const std::vector<ScoredIndex>& w = mine[2 * q + 1].heap;
        std::copy(w.begin(), w.end(), p.keyword_pairs.begin() + static_cast<ptrdiff_t>(block * p.keyword_cap));
        p.keyword_sizes[block] = static_cast<uint32_t>(w.size());
      }
    }
    // The blocks still unclaimed are fewer than the threads: the pass ends within about a block.
    if (notices && block + slots >= blocks && !noticed.exchange(true)) {
      for (size_t q = 0; q < count; ++q) {
        if (queries[q]->nearly_done) queries[q]->nearly_done();
      }
    }
  }, threads);

  for (size_t q = 0; q < count; ++q) {
    ScanQuery& query = *queries[q];
    QueryPass& p = pass[q];
    query.vector_list = merge_blocks(p.pairs, p.sizes, p.cap, p.depth, orders[q]);
    if (query.keyword_scores) {
      query.keyword_list = merge_blocks(p.keyword_pairs, p.keyword_sizes, p.keyword_cap, p.keyword_depth, orders[q]);
    }
  }
}

void rank_keyword_scores(const DocumentEntry* entries, uint64_t n, ScanQuery& query) {
  if (n == 0 || !query.keyword_scores) return;
  const uint64_t blocks = (n + SCAN_BLOCK - 1) / SCAN_BLOCK;
  const RankOrder order{query.tie_by_id ? entries : nullptr};
  const uint64_t depth = std::min(query.keyword_k, n);
  const uint64_t cap = std::min<uint64_t>(depth, SCAN_BLOCK);
  std::vector<ScoredIndex> pairs(static_cast<size_t>(blocks * cap));
  std::vector<uint32_t> sizes(static_cast<size_t>(blocks), 0);
  ThreadPool& pool = ThreadPool::shared();
  std::vector<RankedTopK> scratch(pool.slots(), RankedTopK(cap, order));
  // Reading a double a document, a pass costs about what scoring 2 floats of each would.
  const unsigned threads = n * 2 < SCAN_ALONE_BELOW ? 1 : 0;
  pool.parallel_for(static_cast<size_t>(blocks), [&](size_t block, unsigned slot) {
    RankedTopK& best = scratch[slot];
    best.clear();
    const uint64_t begin = block * SCAN_BLOCK, end = std::min(n, begin + SCAN_BLOCK);
    for (uint64_t j = begin; j < end; ++j) {
      if (!allowed(query.allow, j)) continue;
      const float keyword = static_cast<float>(query.keyword_scores[j]);
      if (!best.rejects(keyword)) best.push(keyword, j);
    }
    std::copy(best.heap.begin(), best.heap.end(), pairs.begin() + static_cast<ptrdiff_t>(block * cap));
    sizes[block] = static_cast<uint32_t>(best.heap.size());
  }, threads);
  query.keyword_list = merge_blocks(pairs, sizes, cap, depth, order);
}
