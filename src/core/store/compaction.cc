#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "platform/thread_pool.h"
#include "search/embedding_screen.h"
#include "store/vector_store.h"

// Compaction: the store its live documents would make, built from this one's without cutting or
// counting any text again. The live documents keep their order (slot i of the new store is the
// i-th live slot here); each one's block (floats, id, body, metadata text) is copied into the new
// store's arenas; the terms that some live document holds keep their order of numbering and are
// numbered anew without gaps, so every document's counts stay sorted by term id; each posting
// list keeps its live entries, renumbered, in the order it had. Everything worked out from the
// documents on first use (term bounds, the metadata columns, the id index) is made again by the
// new store when it is first used; the 8-bit screen of the embeddings is carried over.

namespace {

constexpr uint32_t NONE = UINT32_MAX;
constexpr size_t DOCUMENTS_PER_TASK = 512;

// A term of the store's keyword index, wherever the index lies.
struct IndexedTerm {
  std::string_view text;
  uint32_t term_id;
  PostingSpan postings;
};

}  // namespace

std::unique_ptr<VectorStore> VectorStore::compacted(const std::atomic<bool>* cancel) const {
  const uint64_t slots = count.load();
  auto out = std::make_unique<VectorStore>(dimension, analyzer, slot_limit);
  if (!out->ready()) throw std::bad_alloc();
  auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };

  // The live slots in order, and where each lands.
  std::vector<uint32_t> remap(static_cast<size_t>(slots), NONE);
  std::vector<uint32_t> kept;
  kept.reserve(static_cast<size_t>(size()));
  for (uint64_t i = 0; i < slots; ++i) {
    if (!is_live(i)) continue;
    remap[i] = static_cast<uint32_t>(kept.size());
    kept.push_back(static_cast<uint32_t>(i));
  }

  // The terms, numbered anew in the order of their old numbers, those no live document holds
  // left out.
  std::vector<IndexedTerm> terms;
  if (snapshot_bytes) {
    terms.reserve(static_cast<size_t>(frozen_terms.count));
    for (uint64_t r = 0; r < frozen_terms.count; ++r) {
      const snapshot::TermRecord& record = frozen_terms.records[r];
      terms.push_back({std::string_view(frozen_terms.bytes + record.term_bytes_offset, record.term_length),
                       record.term_id, PostingSpan{frozen_terms.postings + record.postings_start, record.postings_count}});
    }
  } else {
    inverted_index.for_each([&](const std::string& text, const PostingList& list) {
      terms.push_back({text, list.term_id, PostingSpan{list.entries.data(), list.entries.size()}});
    });
  }
  uint32_t id_space = 0;
  for (const IndexedTerm& t : terms) id_space = std::max(id_space, t.term_id + 1);
  std::vector<uint32_t> renumbered(id_space, NONE);
  for (const IndexedTerm& t : terms) {
    if (live_frequency(ResolvedTerm{t.term_id, t.postings}) > 0) renumbered[t.term_id] = 0;
  }
  uint32_t term_total = 0;
  for (uint32_t& id : renumbered) {
    if (id != NONE) id = term_total++;
  }
  if (cancelled()) return nullptr;

  // The documents, side by side on the pool, into a slot table made for them at once.
  if (!out->reserve_slots(kept.size())) throw std::bad_alloc();
  ThreadPool& pool = ThreadPool::shared();
  const size_t tasks = (kept.size() + DOCUMENTS_PER_TASK - 1) / DOCUMENTS_PER_TASK;
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> table_bytes{0};
  const uint64_t float_bytes = 4 * dimension;
  pool.parallel_for(tasks, [&](size_t task, unsigned slot) {
    if (failed.load(std::memory_order_relaxed) || cancelled()) return;
    ArenaAllocator* arena = out->arena_at(slot % out->arenas_wanted);
    if (!arena) {
      failed.store(true);
      return;
    }
    const size_t first = task * DOCUMENTS_PER_TASK, last = std::min(kept.size(), first + DOCUMENTS_PER_TASK);
    uint64_t bytes = 0;
    for (size_t i = first; i < last; ++i) {
      const DocumentEntry& e = entries[kept[i]];
      const uint64_t block_size = float_bytes + e.id.length + e.text.length + e.stored_metadata.length + 3;
      char* block = static_cast<char*>(arena->allocate(block_size, 64));
      TermCount* items = e.term_freqs.size ? new (std::nothrow) TermCount[e.term_freqs.size] : nullptr;
      if (!block || (e.term_freqs.size && !items)) {
        delete[] items;
        failed.store(true);
        return;
      }
      DocumentEntry& d = out->entries[i];
      if (float_bytes) std::memcpy(block, e.embedding, float_bytes);
      d.embedding = reinterpret_cast<float*>(block);
      char* cursor = block + float_bytes;
      auto place = [&cursor](const TextView& s) {
        TextView view{cursor, s.length};
        if (s.length) std::memcpy(cursor, s.data, s.length);
        cursor += s.length;
        *cursor++ = '\0';
        return view;
      };
      d.id = place(e.id);
      d.text = place(e.text);
      d.stored_metadata = place(e.stored_metadata);
      d.doc_length = e.doc_length;
      uint32_t n = 0;
      for (uint32_t t = 0; t < e.term_freqs.size; ++t) {
        const TermCount& c = e.term_freqs.items[t];
        if (c.term_id < renumbered.size() && renumbered[c.term_id] != NONE) items[n++] = {renumbered[c.term_id], c.count};
      }
      d.term_freqs = TermCounts{n ? items : nullptr, n};
      if (!n) delete[] items;
      bytes += n * (sizeof(TermCount) + 8) + 16;
    }
    table_bytes.fetch_add(bytes, std::memory_order_relaxed);
  });
  out->count.store(kept.size());  // so that the new store frees what was made, whatever follows
  if (failed.load()) throw std::bad_alloc();
  if (cancelled()) return nullptr;

  // The posting lists, shard by shard of the new index (a term's shard follows from its bytes).
  constexpr size_t SHARDS = ShardedTermMap<PostingList>::SHARD_COUNT;
  std::vector<std::vector<const IndexedTerm*>> by_shard(SHARDS);
  for (const IndexedTerm& t : terms) {
    if (renumbered[t.term_id] != NONE) by_shard[ShardedTermMap<PostingList>::shard_of(ShardedTermMap<PostingList>::hashed(t.text))].push_back(&t);
  }
  pool.parallel_for(SHARDS, [&](size_t s, unsigned) {
    if (failed.load(std::memory_order_relaxed) || cancelled()) return;
    try {
      out->inverted_index.with_shard(s, [&](ShardedTermMap<PostingList>::Map& map) {
        map.reserve(by_shard[s].size());
        for (const IndexedTerm* t : by_shard[s]) {
          PostingList& list = map.try_emplace(std::string(t->text)).first->second;
          list.term_id = renumbered[t->term_id];
          list.entries.reserve(static_cast<size_t>(live_frequency(ResolvedTerm{t->term_id, t->postings})));
          for (const uint32_t d : t->postings) {
            if (d < remap.size() && remap[d] != NONE) list.entries.push_back(remap[d]);
          }
        }
      });
    } catch (const std::bad_alloc&) {
      failed.store(true);
    }
  });
  if (failed.load()) throw std::bad_alloc();
  if (cancelled()) return nullptr;

  out->next_term_id.store(term_total);
  out->term_table_bytes.store(table_bytes.load());
  out->total_doc_length.store(total_doc_length.load());
  out->text_field.store(text_field.load());
  out->bm25_k1 = bm25_k1;
  out->bm25_b = bm25_b;
  out->bm25_delta = bm25_delta;
  out->finalized.store(finalized.load());
  // The 8-bit copy of the embeddings, carried over document by document, or made afresh when
  // this store has none.
  if (out->finalized.load() && kept.size() >= EmbeddingScreen::MIN_DOCUMENTS) {
    std::unique_ptr<EmbeddingScreen> carried;
    {
      MutexLock lock(screen_mutex);
      if (screen && screen->size() == slots) carried = screen->select(kept.data(), kept.size());
    }
    if (carried) {
      MutexLock lock(out->screen_mutex);
      out->screen_bytes.store(carried->bytes());
      out->screen = std::move(carried);
    } else {
      out->update_screen();
    }
  }
  return out;
}
