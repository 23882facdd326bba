#include "store/vector_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "search/embedding_screen.h"
#include "store/compact_metadata.h"
#include "platform/system_calls.h"
#include "platform/thread_pool.h"
#include "platform/mutex.h"

namespace {

// The slot table grows by doubling from FIRST_SLOTS; up to HEAP_SLOTS it lives on the heap,
// beyond in a mapping of its own, whose pages cost memory only once written.
constexpr uint64_t FIRST_SLOTS = 16;
constexpr uint64_t HEAP_SLOTS = 4096;

// Zeroed room for slots DocumentEntry records.
DocumentEntry* new_slot_table(uint64_t slots) {
  if (slots <= HEAP_SLOTS) return static_cast<DocumentEntry*>(std::calloc(slots, sizeof(DocumentEntry)));
  return static_cast<DocumentEntry*>(platform::map_zeroed(slots * sizeof(DocumentEntry)));
}

void free_slot_table(DocumentEntry* table, uint64_t slots) {
  if (!table) return;
  if (slots <= HEAP_SLOTS) {
    std::free(table);
  } else {
    munmap(table, slots * sizeof(DocumentEntry));
  }
}

}  // namespace

VectorStore::VectorStore(uint64_t dimension, Analyzer analyzer, uint64_t capacity)
    : dimension(dimension), analyzer(analyzer), slot_limit(std::clamp<uint64_t>(capacity, 1, MAX_CAPACITY)) {
  // One arena per thread that may add documents at once: the pool's workers and a caller, each
  // made when a thread first adds through it, so that an empty store holds no chunk mapping and
  // one that takes documents from one thread holds one, not one per core. The slot table grows
  // with the documents (reserve_slots): an empty store costs a few kilobytes and no mapping.
  arenas_wanted = static_cast<size_t>(ThreadPool::shared().slots());
  thread_arenas.reset(new (std::nothrow) std::atomic<ArenaAllocator*>[arenas_wanted]);
  if (thread_arenas) {
    for (size_t t = 0; t < arenas_wanted; ++t) thread_arenas[t].store(nullptr);
  }
}

bool VectorStore::ready() const { return thread_arenas != nullptr; }

ArenaAllocator* VectorStore::arena_at(size_t index) {
  ArenaAllocator* arena = thread_arenas[index].load(std::memory_order_acquire);
  if (arena) return arena;
  ArenaAllocator* made = new (std::nothrow) ArenaAllocator();
  if (!made || !made->ready()) {
    delete made;
    // No memory for another chunk: share the first arena (null when it has none either).
    return index == 0 ? nullptr : arena_at(0);
  }
  if (thread_arenas[index].compare_exchange_strong(arena, made, std::memory_order_acq_rel)) return made;
  delete made;  // another thread made it first
  return arena;
}

bool VectorStore::reserve_slots(uint64_t slots) {
  if (slots <= slot_capacity.load(std::memory_order_acquire)) return true;
  if (slots > slot_ceiling()) return false;
  WriterLock lock(slots_mutex);
  const uint64_t old_capacity = slot_capacity.load(std::memory_order_relaxed);
  if (slots <= old_capacity) return true;
  uint64_t capacity = std::max(old_capacity, FIRST_SLOTS);
  while (capacity < slots) capacity *= 2;
  capacity = std::min(capacity, slots <= slot_limit ? slot_limit : slot_ceiling());
  // Copied into the larger table (the copies come to the size of the last table at most).
  DocumentEntry* const table = new_slot_table(capacity);
  if (!table) return false;
  if (old_capacity) std::memcpy(static_cast<void*>(table), entries, old_capacity * sizeof(DocumentEntry));
  free_slot_table(entries, old_capacity);
  entries = table;
  slot_capacity.store(capacity, std::memory_order_release);
  return true;
}

VectorStore::~VectorStore() {
  page_warmer.wait();  // its job may be populating arena pages
  if (thread_arenas) {
    for (size_t t = 0; t < arenas_wanted; ++t) delete thread_arenas[t].load();
  }
  if (entries) {
    const uint64_t n = count.load();
    // An opened store's term counts lie in its snapshot's bytes.
    if (!snapshot_bytes) {
      for (uint64_t i = 0; i < n; ++i) delete[] entries[i].term_freqs.items;
    }
    free_slot_table(entries, slot_capacity.load());
  }
}

int32_t VectorStore::document_frequency(std::string_view term) const {
  return live_frequency(resolve_term(term));
}

std::vector<uint64_t> VectorStore::postings(std::string_view term) const {
  const ResolvedTerm r = resolve_term(term);
  if (!r.postings) return {};
  return std::vector<uint64_t>(r.postings->begin(), r.postings->end());
}

ResolvedTerm VectorStore::resolve_term(std::string_view term) const {
  ResolvedTerm r;
  if (snapshot_bytes) {
    if (const snapshot::TermRecord* found = frozen_terms.find(term)) {
      r.term_id = found->term_id;
      r.postings = PostingSpan{frozen_terms.postings + found->postings_start, found->postings_count};
    }
    return r;
  }
  inverted_index.find(term, [&](const PostingList& p) {
    r.term_id = p.term_id;
    r.postings = PostingSpan{p.entries.data(), p.entries.size()};
  });
  return r;
}

int32_t VectorStore::term_frequency(uint64_t index, std::string_view term) const {
  const ResolvedTerm r = resolve_term(term);
  if (!r.postings) return 0;
  return entries[index].term_freqs.count_of(r.term_id);
}

uint64_t VectorStore::memory_usage() const {
  // An opened store holds its slots, and the file's bytes when it read them; mapped pages belong
  // to the system's page cache, shared by every store that maps the file.
  // The screen's copy of the embeddings is private memory either way.
  const uint64_t change_bytes = changes->live.word_count() * sizeof(uint64_t) +
                                changes->dead_postings.capacity() * sizeof(uint32_t) + changes->ids.memory_usage();
  if (snapshot_bytes) {
    return change_bytes + snapshot_resident + count.load() * sizeof(DocumentEntry) + bounds.memory_bytes() +
           screen_bytes.load() + kept_sets.memory_usage() + screened_sets.memory_usage();
  }
  uint64_t bytes = change_bytes + term_table_bytes.load() + bounds.memory_bytes() + screen_bytes.load() + kept_sets.memory_usage() +
                   screened_sets.memory_usage();
  for (size_t t = 0; t < arenas_wanted; ++t) {
    if (const ArenaAllocator* arena = thread_arenas[t].load()) bytes += arena->bytes_used();
  }
  // Slots written so far: the slot table is mapped lazily, page by page.
  bytes += count.load() * sizeof(DocumentEntry);
  return bytes;
}

void VectorStore::set_bm25_parameters(double k1, double b, double delta) {
  bm25_k1 = k1;
  bm25_b = b;
  bm25_delta = delta;
  bounds.forget_bounds();
}

std::string_view VectorStore::metadata_json(const DocumentEntry& entry, std::string& scratch) const {
  const std::string_view stored = entry.stored_metadata.view();
  if (!is_compact_metadata(stored)) return stored;
  scratch.clear();
  // Until finalize the floats are the ones the numbers were read as; after it, scaled.
  if (!expand_metadata(stored, entry.embedding, dimension, finalized.load(), scratch)) return stored;
  return scratch;
}

std::string_view VectorStore::metadata_members(const DocumentEntry& entry, std::string& scratch) const {
  const std::string_view stored = entry.stored_metadata.view();
  if (!is_compact_metadata(stored)) return stored;
  scratch.clear();
  if (!expand_metadata_members(stored, scratch)) return stored;
  return scratch;
}
