#include "store/vector_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "search/embedding_screen.h"
#include "platform/system_calls.h"
#include "platform/thread_pool.h"

namespace {

constexpr size_t SLOT_TABLE_BYTES = MAX_DOCUMENTS * sizeof(DocumentEntry);

}  // namespace

VectorStore::VectorStore(uint64_t dimension, Analyzer analyzer) : dimension(dimension), analyzer(analyzer) {
  entries = static_cast<DocumentEntry*>(platform::map_zeroed(SLOT_TABLE_BYTES));
  // One arena per thread that may add documents at once: the pool's workers and a caller. Only
  // the first is made now; the others when a thread first adds through them, so that a store
  // that takes documents from one thread (or none) holds one chunk mapping, not one per core.
  arenas_wanted = static_cast<size_t>(ThreadPool::shared().slots());
  thread_arenas = std::make_unique<std::atomic<ArenaAllocator*>[]>(arenas_wanted);
  for (size_t t = 0; t < arenas_wanted; ++t) thread_arenas[t].store(nullptr);
  ArenaAllocator* first = new (std::nothrow) ArenaAllocator();
  if (first && !first->ready()) {
    delete first;
    first = nullptr;
  }
  thread_arenas[0].store(first);
}

bool VectorStore::ready() const { return entries && thread_arenas[0].load() != nullptr; }

ArenaAllocator* VectorStore::arena_at(size_t index) {
  ArenaAllocator* arena = thread_arenas[index].load(std::memory_order_acquire);
  if (arena) return arena;
  ArenaAllocator* made = new (std::nothrow) ArenaAllocator();
  if (!made || !made->ready()) {
    delete made;
    return thread_arenas[0].load();  // no memory for another chunk: share the first arena
  }
  if (thread_arenas[index].compare_exchange_strong(arena, made, std::memory_order_acq_rel)) return made;
  delete made;  // another thread made it first
  return arena;
}

VectorStore::~VectorStore() {
  page_warmer.wait();  // its job may be populating arena pages
  for (size_t t = 0; t < arenas_wanted; ++t) delete thread_arenas[t].load();
  if (entries) {
    const uint64_t n = std::min(count.load(), MAX_DOCUMENTS);
    // An opened store's term counts lie in its snapshot's bytes.
    if (!snapshot_bytes) {
      for (uint64_t i = 0; i < n; ++i) delete[] entries[i].term_freqs.items;
    }
    munmap(entries, SLOT_TABLE_BYTES);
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
    return change_bytes + snapshot_resident + std::min(count.load(), MAX_DOCUMENTS) * sizeof(DocumentEntry) + bounds.memory_bytes() +
           screen_bytes.load();
  }
  uint64_t bytes = change_bytes + term_table_bytes.load() + bounds.memory_bytes() + screen_bytes.load();
  for (size_t t = 0; t < arenas_wanted; ++t) {
    if (const ArenaAllocator* arena = thread_arenas[t].load()) bytes += arena->bytes_used();
  }
  // Slots written so far: the slot table is mapped lazily, page by page.
  bytes += std::min(count.load(), MAX_DOCUMENTS) * sizeof(DocumentEntry);
  return bytes;
}

void VectorStore::set_bm25_parameters(double k1, double b, double delta) {
  bm25_k1 = k1;
  bm25_b = b;
  bm25_delta = delta;
  bounds.forget_bounds();
}
