/*
 * Checks a bump allocator that hands out aligned blocks from fixed-size chunks, and a background
 * warmer that populates memory pages ahead of use. The allocator tests go from one thread's exact
 * addresses and byte counts, through refusals and the move to a new chunk, to eight threads
 * allocating from one arena. Most expectations are exact, so a change to how gaps, abandoned tails
 * or refused requests are counted shows up here. The warmer is tested on its own mapping, without
 * an arena.
 */
#include "store/arena_allocator.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

TEST(ArenaAllocatorTest, BumpsWithAlignmentGaps) {
  ArenaAllocator arena;
  ASSERT_TRUE(arena.ready());
  auto* a = static_cast<char*>(arena.allocate(100, 64));
  auto* b = static_cast<char*>(arena.allocate(100, 64));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
  // The first block ends at offset 100, and the next multiple of 64 is 128.
  EXPECT_EQ(b, a + 128);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a[i], 0);

  // A zero-size request still gets an aligned, non-null address: the offset moves from 228 to 256,
  // and that gap counts as used although the block itself adds nothing.
  auto* empty = static_cast<char*>(arena.allocate(0, 64));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(empty) % 64, 0u);
  EXPECT_EQ(empty, a + 256);
  EXPECT_EQ(arena.bytes_used(), 256u);
}

TEST(ArenaAllocatorTest, RefusesRequestsBeyondTheLimits) {
  ArenaAllocator arena;
  EXPECT_EQ(arena.allocate(ArenaAllocator::CHUNK_SIZE + 1, 1), nullptr);
  EXPECT_EQ(arena.allocate(8, 8192), nullptr);
  // Cannot fit a fresh chunk with its gap: refused instead of appending chunks forever.
  EXPECT_EQ(arena.allocate(ArenaAllocator::CHUNK_SIZE - 10, 4096), nullptr);
  // Refusals leave no trace: no bytes are counted and no chunk is appended.
  EXPECT_EQ(arena.bytes_used(), 0u);
  EXPECT_EQ(arena.chunk_count(), 1u);
}

TEST(ArenaAllocatorTest, AWholeChunkThenANewOne) {
  ArenaAllocator arena;
  void* whole = arena.allocate(ArenaAllocator::CHUNK_SIZE, 64);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(arena.chunk_count(), 1u);
  void* next = arena.allocate(1, 64);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(arena.chunk_count(), 2u);

  // 10 bytes left in a chunk: a request of 20 goes to the next chunk and the 10 stay behind.
  ArenaAllocator other;
  auto* first = static_cast<char*>(other.allocate(ArenaAllocator::CHUNK_SIZE - 10, 64));
  // Alignment 1 needs no gap, so size alone forces the move.
  auto* moved = static_cast<char*>(other.allocate(20, 1));
  EXPECT_EQ(other.chunk_count(), 2u);
  EXPECT_FALSE(moved >= first && moved < first + ArenaAllocator::CHUNK_SIZE);
  // The 10 abandoned bytes are not counted, unlike alignment gaps.
  EXPECT_EQ(other.bytes_used(), ArenaAllocator::CHUNK_SIZE - 10 + 20);
}

TEST(ArenaAllocatorTest, NamesEachFollowingLargePageOnce) {
  ArenaAllocator arena;
  auto* first = static_cast<std::byte*>(arena.allocate(64, 64));
  ASSERT_NE(first, nullptr);
  const uintptr_t page = ArenaAllocator::LARGE_PAGE;
  // Rounds down to the large page holding the block, then goes one page up.
  const uintptr_t next = (reinterpret_cast<uintptr_t>(first) / page + 1) * page;
  auto [begin, length] = arena.page_after(first + 64);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(begin), next);
  EXPECT_EQ(length, page);
  EXPECT_EQ(arena.page_after(first + 64).second, 0u);  // named already
  EXPECT_EQ(arena.page_after(first + 1).second, 0u);   // same page
  // Outside the current chunk, and in the chunk's last large page: nothing to name.
  int outside = 0;
  EXPECT_EQ(arena.page_after(&outside + 1).second, 0u);
  // With the first 64 bytes this fills the chunk up to 64 bytes before its end, so the address
  // asked about next is still inside the chunk but no large page follows it there.
  auto* rest = static_cast<std::byte*>(arena.allocate(ArenaAllocator::CHUNK_SIZE - 128, 64));
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(arena.page_after(rest + ArenaAllocator::CHUNK_SIZE - 128).second, 0u);
}

TEST(PageWarmerTest, PopulatesRequestedPagesWithoutChangingThem) {
  const size_t bytes = 8 << 20;
  void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* memory = static_cast<std::byte*>(mapping);
  {
    PageWarmer warmer;
    warmer.request(memory + (2 << 20), 2 << 20);
    // Population runs in the background, so the test polls for its byte count, giving up after
    // 2000 sleeps of at least 1 ms.
    for (int i = 0; i < 2000 && warmer.populated() < (2u << 20); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(warmer.populated(), 2u << 20);
    for (size_t i = 2 << 20; i < (4u << 20); i += 4096) ASSERT_EQ(memory[i], std::byte{0});
    // A request still pending or running when the warmer goes away: the destructor waits for it.
    warmer.request(memory + (4 << 20), 4 << 20);
  }
  // Unmapping has to come after the inner scope, because until the warmer is destroyed it may
  // still be touching these pages.
  munmap(mapping, bytes);
}

TEST(ArenaAllocatorTest, ConcurrentBlocksAreDisjointAndEachFullChunkGetsOneSuccessor) {
  ArenaAllocator arena;
  const int threads = 8;
  const int per_thread = 40'000;  // 8 x 40,000 x 1,000 bytes: about 4.8 chunks
  // Sized before the threads start, so each one touches just its own element and no lock is
  // needed.
  std::vector<std::vector<char*>> blocks(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      blocks[t].reserve(per_thread);
      for (int i = 0; i < per_thread; ++i) {
        char* p = static_cast<char*>(arena.allocate(1000, 8));
        // Null is recorded too, so that a failed allocation is reported after the join.
        blocks[t].push_back(p);
        // The fill values run from 1 to 8, which sets them apart from the zeros of fresh memory.
        if (p) std::memset(p, t + 1, 1000);
      }
    });
  }
  for (auto& th : pool) th.join();
  std::vector<char*> all;
  for (int t = 0; t < threads; ++t) {
    for (char* p : blocks[t]) {
      ASSERT_NE(p, nullptr);
      // Nobody else wrote into this thread's block.
      ASSERT_EQ(p[0], t + 1);
      ASSERT_EQ(p[999], t + 1);
      all.push_back(p);
    }
  }
  std::sort(all.begin(), all.end());
  // Once sorted, comparing neighbours is enough to rule out an overlap between any two blocks.
  for (size_t i = 1; i < all.size(); ++i) ASSERT_GE(all[i] - all[i - 1], 1000) << "overlap";
  // 1,000-byte blocks at alignment 8: 67,108 fit a chunk (the rest is abandoned).
  const uint64_t per_chunk = ArenaAllocator::CHUNK_SIZE / 1000;
  const uint64_t total = uint64_t(threads) * per_thread;
  // Rounds up: 320,000 blocks at 67,108 a chunk give 5. Threads that found the same chunk full and
  // each appended one would push the count higher.
  EXPECT_EQ(arena.chunk_count(), (total + per_chunk - 1) / per_chunk);
}
