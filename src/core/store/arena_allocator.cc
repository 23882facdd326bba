#include "store/arena_allocator.h"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <new>

#include "platform/system_calls.h"
#include "platform/thread_pool.h"
#include "platform/mutex.h"

ArenaChunk* ArenaChunk::create() {
  void* memory = platform::map_zeroed(sizeof(ArenaChunk));
  if (!memory) return nullptr;
  // Documents fill a chunk front to back: large pages cut the page faults of ingestion. Only
  // the bytes take them: the counters after the bytes keep a small page of their own, which the
  // system would otherwise fill as a whole large page when the mapping lies next to another.
  platform::advise_large_pages(memory, ArenaChunk::CHUNK_SIZE);
  // The mapping is zero already: used and next start at 0 and null without being written, so
  // a chunk costs no resident memory before its first allocation.
  return std::launder(reinterpret_cast<ArenaChunk*>(memory));
}

void ArenaChunk::destroy(ArenaChunk* chunk) {
  if (chunk) munmap(chunk, sizeof(ArenaChunk));
}

ArenaAllocator::ArenaAllocator() : first_chunk(ArenaChunk::create()), current_chunk(first_chunk) {}

ArenaAllocator::~ArenaAllocator() {
  if (!first_chunk) return;
  ArenaChunk* chunk = first_chunk->next.load();
  while (chunk) {
    ArenaChunk* next = chunk->next.load();
    ArenaChunk::destroy(chunk);
    chunk = next;
  }
  ArenaChunk::destroy(first_chunk);
}

void* ArenaAllocator::allocate(uint64_t size, uint64_t align) {
  assert(align > 0 && (align & (align - 1)) == 0);
  if (size > CHUNK_SIZE || align > MAX_ALIGNMENT || !first_chunk) return nullptr;
  // A fresh chunk starts 64-byte aligned; a larger alignment can need a gap of up to align - 64
  // bytes there, and a request that cannot fit even then would append chunks forever.
  if (align > 64 && size > CHUNK_SIZE - (align - 64)) return nullptr;

  ArenaChunk* chunk = current_chunk.load();
  for (;;) {
    uint64_t used = chunk->used.load();
    for (;;) {
      uintptr_t address = reinterpret_cast<uintptr_t>(chunk->bytes) + used;
      uint64_t gap = (address % align == 0) ? 0 : align - (address % align);
      if (used + gap + size > CHUNK_SIZE) break;
      if (chunk->used.compare_exchange_weak(used, used + gap + size)) {
        return chunk->bytes + used + gap;
      }
      // used now holds the value another thread wrote; measure the gap again.
    }
    ArenaChunk* next = chunk->next.load();
    if (!next) {
      MutexLock lock(grow_mutex);
      next = chunk->next.load();
      if (!next) {
        next = ArenaChunk::create();
        if (!next) return nullptr;
        chunk->next.store(next);
      }
    }
    current_chunk.store(next);
    chunk = next;
  }
}

std::pair<std::byte*, size_t> ArenaAllocator::page_after(const void* end) {
  ArenaChunk* chunk = current_chunk.load();
  if (!chunk) return {nullptr, 0};
  const uintptr_t first = reinterpret_cast<uintptr_t>(chunk->bytes);
  const uintptr_t limit = first + CHUNK_SIZE;
  const uintptr_t last = reinterpret_cast<uintptr_t>(end) - 1;
  if (last < first || last >= limit) return {nullptr, 0};
  const uintptr_t next = (last / LARGE_PAGE + 1) * LARGE_PAGE;
  if (next >= limit) return {nullptr, 0};
  if (named_page.exchange(next) == next) return {nullptr, 0};
  return {reinterpret_cast<std::byte*>(next), static_cast<size_t>(std::min<uintptr_t>(LARGE_PAGE, limit - next))};
}

PageWarmer::~PageWarmer() { wait(); }

void PageWarmer::wait() noexcept {
  MutexLock lock(mutex);
  unavailable = true;  // no further job
  idle.wait(lock, [this]() REQUIRES(mutex) { return !posted; });
}

void PageWarmer::request(std::byte* begin, size_t length) noexcept {
  if (!begin || length == 0) return;
  MutexLock lock(mutex);
  if (unavailable) return;
  pending_begin = begin;
  pending_length = length;
  if (posted) return;  // the job takes the newest range when it gets to it
  posted = ThreadPool::shared().submit([this] { run(); });
  // Without a worker, pages are zeroed on their first write, as without a warmer.
  if (!posted) unavailable = true;
}

void PageWarmer::run() noexcept {
  MutexLock lock(mutex);
  while (pending_length != 0) {
    std::byte* begin = pending_begin;
    const size_t length = pending_length;
    pending_length = 0;
    lock.unlock();
    platform::populate_pages(begin, length, platform::PageUse::WRITE);
    lock.lock();
    populated_bytes.fetch_add(length);
  }
  posted = false;
  idle.notify_all();
}

uint64_t ArenaAllocator::chunk_count() const {
  uint64_t n = 0;
  for (ArenaChunk* c = first_chunk; c; c = c->next.load()) ++n;
  return n;
}

uint64_t ArenaAllocator::bytes_used() const {
  uint64_t n = 0;
  for (ArenaChunk* c = first_chunk; c; c = c->next.load()) n += c->used.load();
  return n;
}
