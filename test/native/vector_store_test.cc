#include "store/vector_store.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/thread_pool.h"

TEST(VectorStoreTest, ANewStoreIsEmpty) {
  VectorStore store(384);
  ASSERT_TRUE(store.ready());
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.is_finalized());
  EXPECT_EQ(store.arena_count(), static_cast<size_t>(ThreadPool::shared().slots()));
  for (uint64_t i : {uint64_t(0), MAX_DOCUMENTS - 1}) {
    const DocumentEntry& e = store.get_entry(i);
    EXPECT_EQ(e.embedding, nullptr);
    EXPECT_EQ(e.id.length, 0u);
    EXPECT_EQ(e.text.data, nullptr);
    EXPECT_EQ(e.doc_length, 0u);
    EXPECT_EQ(e.term_freqs.size, 0u);
  }
}

TEST(VectorStoreTest, OneArenaPerThreadThatMayAdd) {
  // The pool's workers and one caller; VECFUSE_THREADS sizes the pool.
  VectorStore store(3);
  EXPECT_EQ(store.arena_count(), static_cast<size_t>(ThreadPool::shared().workers()) + 1);
  EXPECT_GE(store.arena_count(), 1u);
}
