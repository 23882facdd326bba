#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/mutex.h"

// One 64 MiB chunk. Its memory comes from an anonymous mapping (platform::map_zeroed), so it reads
// as zero and costs resident memory only where it is written.
struct ArenaChunk {
  static constexpr uint64_t CHUNK_SIZE = 67'108'864;
  alignas(64) std::byte bytes[CHUNK_SIZE];
  std::atomic<uint64_t> used{0};
  std::atomic<ArenaChunk*> next{nullptr};

  // A new zero-filled chunk, or null when the system has no memory for it.
  static ArenaChunk* create();
  static void destroy(ArenaChunk* chunk);
};

// Bump allocator over a chain of chunks; blocks are never freed one by one, only all together
// when the arena is destroyed. allocate is lock-free except when it appends a chunk, which
// happens under grow_mutex with the next link read again, so exactly one chunk follows each
// full chunk however many threads find it full at once. current_chunk is a hint: a stale value
// costs a walk along the chain, nothing else.
class ArenaAllocator {
 public:
  static constexpr uint64_t CHUNK_SIZE = ArenaChunk::CHUNK_SIZE;
  static constexpr uint64_t MAX_ALIGNMENT = 4096;

  ArenaAllocator();
  ~ArenaAllocator();
  ArenaAllocator(const ArenaAllocator&) = delete;
  ArenaAllocator& operator=(const ArenaAllocator&) = delete;

  // False when the first chunk could not be had; such an arena hands out nothing.
  bool ready() const { return first_chunk != nullptr; }

  // size bytes aligned to align (a non-zero power of two), zero-filled; null when the request
  // is beyond the limits (size above CHUNK_SIZE, align above MAX_ALIGNMENT, or a size that
  // cannot fit a fresh chunk with its gap) or when a new chunk cannot be had.
  void* allocate(uint64_t size, uint64_t align);

  // Number of chunks in the chain and bytes handed out (gaps included); for tests and
  // memory accounting. Not synchronised with concurrent allocate beyond atomic reads.
  uint64_t chunk_count() const;
  uint64_t bytes_used() const;

  // The large page of the current chunk that follows the one holding the byte before end, once
  // per such page: the range that a writer whose last block ends at end writes next. Empty when
  // that page was named already, or when end is not in the current chunk or its page is the
  // chunk's last.
  std::pair<std::byte*, size_t> page_after(const void* end);

  static constexpr uint64_t LARGE_PAGE = 2 << 20;

 private:
  ArenaChunk* first_chunk;
  std::atomic<ArenaChunk*> current_chunk;
  // Held by the one thread that appends a chunk when the last is full, so that no two append
  // one each. The chain itself (each chunk's next, current_chunk) is atomic and read without it
  // by every allocation: no GUARDED_BY.
  Mutex grow_mutex;
  std::atomic<uintptr_t> named_page{0};
};

// Maps in, ahead of their first write, pages an arena hands out next, so that a thread adding
// documents one by one does not wait while the system zeroes each fresh page. request only
// records the range (a newer request replaces one not yet begun) and, unless one is queued or
// running already, posts a job to the module's thread pool that asks the system to populate it
// (platform::populate_pages): no byte changes, the pages read as zero either way. A pool without
// workers leaves every page to its first write. The
// destructor waits for a running job, so it must run before the arenas unmap their chunks.
class PageWarmer {
 public:
  PageWarmer() = default;
  ~PageWarmer();
  PageWarmer(const PageWarmer&) = delete;
  PageWarmer& operator=(const PageWarmer&) = delete;

  void request(std::byte* begin, size_t length) noexcept;
  // Bytes populated so far, for tests.
  uint64_t populated() const { return populated_bytes.load(); }
  // Waits until no job of this warmer is queued or running.
  void wait() noexcept;

 private:
  void run() noexcept;

  Mutex mutex;
  CondVar idle;
  std::byte* pending_begin GUARDED_BY(mutex) = nullptr;
  size_t pending_length GUARDED_BY(mutex) = 0;
  bool posted GUARDED_BY(mutex) = false;  // a job is queued or running
  bool unavailable GUARDED_BY(mutex) = false;
  std::atomic<uint64_t> populated_bytes{0};
};
