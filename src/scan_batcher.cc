#include "scan_batcher.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "thread_pool.h"

void RankedTopK::push(float score, uint64_t index) {
  const ScoredIndex candidate{score, index};
  if (heap.size() < k) {
    heap.push_back(candidate);
    std::push_heap(heap.begin(), heap.end(), order);
    return;
  }
  if (k == 0 || !order(candidate, heap.front())) return;
  std::pop_heap(heap.begin(), heap.end(), order);
  heap.back() = candidate;
  std::push_heap(heap.begin(), heap.end(), order);
}

#if defined(__GNUC__) && !defined(__clang__)
#define SEPARATELY_ROUNDED __attribute__((optimize("fp-contract=off")))
#else
#define SEPARATELY_ROUNDED
#endif

namespace {

constexpr size_t QUERIES_TOGETHER = 4;

// The dot products of four queries with the embeddings of entries [begin, end), into
// scores[q * SCAN_GROUP + i - begin]: each embedding is read once for the four. Every query's
// sum is formed exactly as dot_products forms it (thirty-two partial sums, the products rounded
// one by one, the same tree of additions and the same tail), so its scores are the same bits.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
SEPARATELY_ROUNDED void dot_products4(const DocumentEntry* entries, uint64_t begin, uint64_t end,
                                      const float* const* queries, uint64_t dimension, float* scores) {
  constexpr uint64_t LANES = 32;
  constexpr uint64_t PREFETCH_AHEAD = 4;
  const uint64_t head = dimension - dimension % LANES;
  const float* q0 = queries[0];
  const float* q1 = queries[1];
  const float* q2 = queries[2];
  const float* q3 = queries[3];
  for (uint64_t i = begin; i < end; ++i) {
    const float* e = entries[i].embedding;
    if (i + PREFETCH_AHEAD < end) {
      const char* ahead = reinterpret_cast<const char*>(entries[i + PREFETCH_AHEAD].embedding);
      for (uint64_t byte = 0; byte < dimension * sizeof(float); byte += 64) __builtin_prefetch(ahead + byte);
    }
    float p0[LANES] = {}, p1[LANES] = {}, p2[LANES] = {}, p3[LANES] = {};
    for (uint64_t j = 0; j < head; j += LANES) {
      for (uint64_t l = 0; l < LANES; ++l) {
        const float x = e[j + l];
        p0[l] += x * q0[j + l];
        p1[l] += x * q1[j + l];
        p2[l] += x * q2[j + l];
        p3[l] += x * q3[j + l];
      }
    }
    for (uint64_t l = LANES / 2; l > 0; l /= 2) {
      for (uint64_t m = 0; m < l; ++m) {
        p0[m] += p0[m + l];
        p1[m] += p1[m + l];
        p2[m] += p2[m + l];
        p3[m] += p3[m + l];
      }
    }
    float s0 = p0[0], s1 = p1[0], s2 = p2[0], s3 = p3[0];
    for (uint64_t j = head; j < dimension; ++j) {
      s0 += e[j] * q0[j];
      s1 += e[j] * q1[j];
      s2 += e[j] * q2[j];
      s3 += e[j] * q3[j];
    }
    const uint64_t at = i - begin;
    scores[at] = s0;
    scores[SCAN_GROUP + at] = s1;
    scores[2 * SCAN_GROUP + at] = s2;
    scores[3 * SCAN_GROUP + at] = s3;
  }
}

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

  // A scan of a few hundred thousand floats costs less than waking other threads.
  constexpr uint64_t ALONE_BELOW = 1 << 19;
  const unsigned threads = n * dimension * count < ALONE_BELOW ? 1 : 0;
  pool.parallel_for(static_cast<size_t>(blocks), [&](size_t block, unsigned slot) {
    RankedTopK* mine = scratch.data() + static_cast<size_t>(slot) * count * 2;
    for (size_t q = 0; q < count; ++q) {
      mine[2 * q].clear();
      mine[2 * q + 1].clear();
    }
    const uint64_t begin = block * SCAN_BLOCK, end = std::min(n, begin + SCAN_BLOCK);
    float together[QUERIES_TOGETHER * SCAN_GROUP];
    for (uint64_t g = begin; g < end; g += SCAN_GROUP) {
      const uint64_t stop = std::min(end, g + SCAN_GROUP);
      for (size_t q = 0; q < count; ++q) {
        const ScanQuery& query = *queries[q];
        // Four queries at a time share each read of an embedding; the rest one by one.
        const size_t in_four = q % QUERIES_TOGETHER;
        if (in_four == 0 && q + QUERIES_TOGETHER <= count) {
          const float* four[QUERIES_TOGETHER] = {queries[q]->vector, queries[q + 1]->vector, queries[q + 2]->vector,
                                                 queries[q + 3]->vector};
          dot_products4(entries, g, stop, four, dimension, together);
        } else if (q + QUERIES_TOGETHER - in_four > count) {
          dot_products(entries, g, stop, query.vector, dimension, together + in_four * SCAN_GROUP);
        }
        const float* scores = together + in_four * SCAN_GROUP;
        RankedTopK& vector_best = mine[2 * q];
        RankedTopK& keyword_best = mine[2 * q + 1];
        for (uint64_t j = g; j < stop; ++j) {
          if (!allowed(query.allow, j)) continue;
          vector_best.push(scores[j - g], j);
          if (query.keyword_scores) keyword_best.push(static_cast<float>(query.keyword_scores[j]), j);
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

// ---- Batches ----------------------------------------------------------------------------------

namespace {

// Bytes of block lists one query takes in a pass over n entries.
uint64_t pass_bytes(const ScanQuery& query, uint64_t n) {
  const uint64_t blocks = (n + SCAN_BLOCK - 1) / SCAN_BLOCK;
  uint64_t pairs = blocks * std::min<uint64_t>(query.k, SCAN_BLOCK);
  if (query.keyword_scores) pairs += blocks * std::min<uint64_t>(query.keyword_k, SCAN_BLOCK);
  return pairs * sizeof(ScoredIndex);
}

// A pass takes waiting queries until their block lists would pass this many bytes (always at
// least one query) or it holds MAX_PASS_QUERIES.
constexpr uint64_t PASS_BUDGET = 64ull << 20;
constexpr size_t MAX_PASS_QUERIES = 64;
constexpr size_t KEPT_PASS_SIZES = 64;

}  // namespace

void ScanBatcher::enqueue(const VectorStore& store, ScanQuery* query, Done done) {
  std::unique_lock<std::mutex> lock(mutex);
  waiting.push_back({query, std::move(done)});
  if (scanning) return;
  scanning = true;
  const uint64_t n = store.size();
  while (!waiting.empty()) {
    std::vector<Waiting> batch;
    uint64_t bytes = 0;
    size_t taken = 0;
    while (taken < waiting.size() && batch.size() < MAX_PASS_QUERIES) {
      const uint64_t more = pass_bytes(*waiting[taken].query, n);
      if (!batch.empty() && bytes + more > PASS_BUDGET) break;
      bytes += more;
      batch.push_back(std::move(waiting[taken]));
      ++taken;
    }
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<ptrdiff_t>(taken));
    passes.push_back(batch.size());
    if (passes.size() > KEPT_PASS_SIZES) passes.erase(passes.begin());
    lock.unlock();
    std::vector<ScanQuery*> queries;
    queries.reserve(batch.size());
    for (Waiting& w : batch) queries.push_back(w.query);
    store.scan(queries.data(), queries.size());
    for (Waiting& w : batch) w.done();
    lock.lock();
  }
  scanning = false;
}

bool ScanBatcher::idle() {
  std::lock_guard<std::mutex> lock(mutex);
  return !scanning && waiting.empty();
}

std::vector<size_t> ScanBatcher::pass_sizes() {
  std::lock_guard<std::mutex> lock(mutex);
  return passes;
}
