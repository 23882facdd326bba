#include "store/index_batch.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "load/error_code.h"
#include "load/line_sink.h"
#include "store/vector_store.h"

namespace {

// Room for extra more elements (std::bad_alloc when there is none), grown by half again at
// least, so that making room before every document costs amortised constant time.
template <class Container>
void reserve_more(Container& container, size_t extra) {
  const size_t needed = container.size() + extra;
  if (needed > container.capacity()) container.reserve(std::max(needed, container.capacity() + container.capacity() / 2));
}

}  // namespace

IndexBatch::IndexBatch(bool one_by_one) : one_by_one(one_by_one) {
  static std::atomic<uint32_t> batches{0};
  const uint32_t number = batches.fetch_add(1);
  rotation = number * 7;
  arena_slot = number;
}

void IndexBatch::reserve(const TermTally& tally) {
  size_t per_shard[ShardedTermMap<PostingList>::SHARD_COUNT] = {};
  size_t bytes = 0;
  for (const auto& [term, term_count] : tally) {
    ++per_shard[ShardedTermMap<PostingList>::shard_of(term)];
    bytes += term.text.size();
  }
  for (size_t s = 0; s < ShardedTermMap<PostingList>::SHARD_COUNT; ++s) reserve_more(shards[s], per_shard[s]);
  reserve_more(term_bytes, bytes);
  reserve_more(documents, 1);
}

void IndexBatch::stage(uint32_t entry, const TermTally& tally, TermCount* items) {
  uint32_t k = 0;
  for (const auto& [term, term_count] : tally) {
    items[k] = {0, term_count};
    shards[ShardedTermMap<PostingList>::shard_of(term)].push_back(
        {term_bytes.size(), static_cast<uint32_t>(term.text.size()), entry, term.hash, &items[k]});
    term_bytes.append(term.text);
    ++k;
  }
  if (k) documents.push_back({items, k});
}

void VectorStore::flush_index(IndexBatch& batch) noexcept {
  constexpr size_t SHARDS = ShardedTermMap<PostingList>::SHARD_COUNT;
  // Threads flushing at once start at different shards, so they rarely queue on one lock.
  const size_t first = batch.rotation++ % SHARDS;
  for (size_t r = 0; r < SHARDS; ++r) {
    const size_t s = (first + r) % SHARDS;
    std::vector<IndexBatch::StagedTerm>& staged = batch.shards[s];
    if (staged.empty()) continue;
    inverted_index.with_shard(s, [&](ShardedTermMap<PostingList>::Map& map) {
      for (const IndexBatch::StagedTerm& t : staged) {
        const std::string_view text(batch.term_bytes.data() + t.offset, t.length);
        try {
          auto it = map.find(HashedTerm{text, t.hash});
          if (it == map.end()) {
            it = map.try_emplace(std::string(text)).first;
            it->second.term_id = next_term_id.fetch_add(1);
          }
          it->second.entries.push_back(t.entry);
          t.target->term_id = it->second.term_id;
        } catch (const std::bad_alloc&) {
          // The document keeps its count of the term under an id that no term has, so that no
          // other term's count is taken for it; the term is not found in it.
          t.target->term_id = UINT32_MAX;
          write_store_line(batch.lines, "Error indexing a document: %s\n", error_message(MEMORY_ALLOCATION_FAILED));
        }
      }
    });
    staged.clear();
  }
  for (const TermCounts& counts : batch.documents) {
    std::sort(counts.items, counts.items + counts.size,
              [](const TermCount& a, const TermCount& b) { return a.term_id < b.term_id; });
  }
  batch.documents.clear();
  batch.term_bytes.clear();
}
