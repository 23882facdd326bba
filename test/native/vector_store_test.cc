#include "store/vector_store.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/thread_pool.h"
#include "store_test_support.h"

TEST(VectorStoreTest, ANewStoreIsEmpty) {
  VectorStore store(384);
  ASSERT_TRUE(store.ready());
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.is_finalized());
  EXPECT_EQ(store.arena_count(), static_cast<size_t>(ThreadPool::shared().slots()));
  // Nothing is reserved ahead: no slot table, no arena chunk.
  EXPECT_EQ(store.slot_capacity_now(), 0u);
  EXPECT_EQ(store.memory_usage(), 0u);
}

TEST(VectorStoreTest, TheSlotTableGrowsWithTheDocumentsAndKeepsThem) {
  // Past the heap-held sizes into a mapping that grows by mremap, each document where it was.
  VectorStore store(2);
  const uint64_t n = 20000;
  for (uint64_t i = 0; i < n; ++i) {
    ASSERT_EQ(add_json(store, doc_json("d" + std::to_string(i), "w" + std::to_string(i % 7), "1," + std::to_string(i))), SUCCESS);
    if (i == 0) EXPECT_EQ(store.slot_capacity_now(), 16u);
  }
  EXPECT_GE(store.slot_capacity_now(), n);
  EXPECT_LT(store.slot_capacity_now(), 2 * n);
  store.finalize();
  for (uint64_t i = 0; i < n; i += 997) {
    EXPECT_EQ(store.get_entry(i).id.view(), "d" + std::to_string(i));
    EXPECT_NEAR(store.get_entry(i).embedding[1] / store.get_entry(i).embedding[0], static_cast<float>(i), 1e-5 * (i + 1));
  }
  EXPECT_EQ(store.document_frequency("w3"), static_cast<int32_t>((n + 3) / 7));
}

TEST(VectorStoreTest, OneArenaPerThreadThatMayAdd) {
  // The pool's workers and one caller; VECFUSE_THREADS sizes the pool.
  VectorStore store(3);
  EXPECT_EQ(store.arena_count(), static_cast<size_t>(ThreadPool::shared().workers()) + 1);
  // With zero workers, the caller's arena still remains.
  EXPECT_GE(store.arena_count(), 1u);
}
