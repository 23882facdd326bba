#include "search/ranked_search.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "platform/per_thread.h"
#include "platform/thread_pool.h"
#include "search/scoring.h"
#include "search/stable_top_k.h"
#include "search/top_k.h"

namespace {

PerThread<std::string> member_texts;  // not thread_local: see per_thread.h

// The documents of a set are scored GATHER_TASK per task of the pool; fewer floats than
// PARALLEL_FLOATS in all are scored on the calling thread alone.
constexpr size_t GATHER_TASK = 256;
constexpr uint64_t PARALLEL_FLOATS = 1 << 18;

}  // namespace

DocumentSet RankedSearch::matching(const Filter& where) const {
  // Also on a store that is not finalized, for a delete by where: its texts are complete
  // between writes.
  const uint64_t n = store.slot_count();
  const DocumentEntry* entries = store.entry_table();
  // The columns read the members beside the embedding, on the pool: each thread writes a compact
  // text out into its own scratch.
  const auto columns = store.metadata_columns().columns(where.fields(), n, [&source = store, entries](uint64_t i) {
    std::string* scratch = member_texts.find();
    if (!scratch) throw std::bad_alloc();
    return source.metadata_members(entries[i], *scratch);
  });
  DocumentSet kept = store.filter_sets().matching(where, columns, n);
  if (const DocumentSet* live = store.live_documents()) kept.intersect(*live);  // never a dead document
  return kept;
}

// ---- Vector ranking of a set ----

std::vector<RankedHit> RankedSearch::vector_among(const float* query, uint64_t k, const DocumentSet& allowed) const {
  const uint64_t n = store.slot_count();
  if (!store.is_finalized() || store.size() == 0 || k == 0 || allowed.size() != n) return {};
  const DocumentEntry* const entries = store.entry_table();
  const uint64_t dim = store.get_dimension();
  const std::vector<uint32_t> members = allowed.members();
  ThreadPool& pool = ThreadPool::shared();
  std::vector<StableTopK<float>> best(pool.slots(), StableTopK<float>(k, entries));
  const size_t tasks = (members.size() + GATHER_TASK - 1) / GATHER_TASK;
  pool.parallel_for(tasks, [&](size_t task, unsigned slot) {
    float scores[GATHER_TASK];
    const size_t first = task * GATHER_TASK, count = std::min<size_t>(GATHER_TASK, members.size() - first);
    dot_products_at(entries, members.data() + first, count, query, dim, scores);
    for (size_t j = 0; j < count; ++j) best[slot].push(scores[j], members[first + j]);
  }, members.size() * std::max<uint64_t>(dim, 1) < PARALLEL_FLOATS ? 1 : 0);
  for (size_t s = 1; s < best.size(); ++s) best[0].merge(best[s]);
  std::vector<RankedHit> out;
  for (const auto& e : std::move(best[0]).sorted()) out.push_back({e.index, static_cast<double>(e.score)});
  return out;
}

// ---- Fusion ----

std::vector<FusedHit> RankedSearch::fuse(const std::vector<RankedHit>& vector_list,
                                         const std::vector<RankedHit>& keyword_list, double vector_weight,
                                         double keyword_weight, uint64_t k, const DocumentEntry* entries) {
  // Fused as search_hybrid fuses: from 0, the vector list's gain first.
  boost::unordered_flat_map<uint32_t, FusedHit> fused;
  fused.reserve(vector_list.size() + keyword_list.size());
  for (size_t r = 0; r < vector_list.size(); ++r) {
    FusedHit& hit = fused.try_emplace(vector_list[r].index, FusedHit{vector_list[r].index, 0, 0, 0, 0, 0}).first->second;
    hit.score = rrf_gain(r, vector_weight) + hit.score;
    hit.vector_rank = static_cast<uint32_t>(r + 1);
    hit.vector_score = static_cast<float>(vector_list[r].score);
  }
  for (size_t r = 0; r < keyword_list.size(); ++r) {
    FusedHit& hit =
        fused.try_emplace(keyword_list[r].index, FusedHit{keyword_list[r].index, 0, 0, 0, 0, 0}).first->second;
    hit.score = rrf_gain(r, keyword_weight) + hit.score;
    hit.keyword_rank = static_cast<uint32_t>(r + 1);
    hit.keyword_score = keyword_list[r].score;
  }

  StableTopK<double> top(k, entries);
  for (const auto& [index, hit] : fused) top.push(hit.score, index);
  std::vector<FusedHit> out;
  for (const auto& e : std::move(top).sorted()) out.push_back(fused.find(e.index)->second);
  return out;
}
