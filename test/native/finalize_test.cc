/*
 * Checks that finalize turns each non-zero embedding into a unit vector, leaves a zero one alone,
 * and closes the store to further documents. The inputs cover ordinary values, lengths that leave
 * a tail after blocks of eight, and magnitudes whose squares do not fit a float.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "store_test_support.h"
#include "store/vector_store.h"

TEST(VectorStoreTest, FinalizeScalesEmbeddingsToUnitLengthOnce) {
  VectorStore store(2);
  ASSERT_EQ(add_json(store, doc_json("a", "", "3,4")), SUCCESS);
  // A zero vector has no length to divide by, so it must stay 0 instead of becoming NaN.
  ASSERT_EQ(add_json(store, doc_json("b", "", "0,0")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("c", "", "0.00001,0")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("d", "", "0.0001,0")), SUCCESS);
  store.finalize();
  EXPECT_TRUE(store.is_finalized());
  EXPECT_FLOAT_EQ(store.get_entry(0).embedding[0], 0.6f);
  EXPECT_FLOAT_EQ(store.get_entry(0).embedding[1], 0.8f);
  EXPECT_EQ(store.get_entry(1).embedding[0], 0.0f);
  EXPECT_EQ(store.get_entry(2).embedding[0], 1.0f);  // squared length below 1e-10: taken in double
  EXPECT_EQ(store.get_entry(3).embedding[0], 1.0f);
  // Compared exactly below, so a second scaling that shifts even the last bit fails.
  const float once = store.get_entry(0).embedding[0];
  store.finalize();
  store.normalize_all();
  EXPECT_EQ(store.get_entry(0).embedding[0], once);
  EXPECT_EQ(add_json(store, doc_json("e", "", "1,0")), ALREADY_FINALIZED);
}

TEST(VectorStoreTest, FinalizeSumsLongEmbeddingsWithTheTail) {
  // 19 components: two blocks of eight and a tail of three.
  VectorStore store(19);
  std::string values;
  for (int i = 0; i < 19; ++i) values += (i ? "," : "") + std::to_string(i + 1);
  ASSERT_EQ(add_json(store, doc_json("a", "", values)), SUCCESS);
  store.finalize();
  double norm = 0;
  for (int i = 0; i < 19; ++i) norm += double(store.get_entry(0).embedding[i]) * store.get_entry(0).embedding[i];
  EXPECT_NEAR(norm, 1.0, 1e-6);
  // 1² + ... + 19² = 2470. Leaving out the tail would give 1496, and the squared norm above would
  // come out near 1.65.
  EXPECT_NEAR(store.get_entry(0).embedding[18], 19.0 / std::sqrt(2470.0), 1e-6);
}

TEST(VectorStoreTest, FinalizeScalesEmbeddingsWhoseSquaresSinglePrecisionCannotSum) {
  // Squares that overflow a float (components above about 1.8e19) or that are too small to
  // scale by: every non-zero embedding still comes out of unit length.
  VectorStore store(19);
  std::string large, tiny, huge_tail;
  for (int i = 0; i < 19; ++i) {
    large += (i ? "," : "") + std::string(i % 2 ? "8e19" : "-6e19");
    // 1e-30 squared is 1e-60, which is 0 in a float, so this vector could be mistaken for a zero
    // one.
    tiny += (i ? "," : "") + std::string(i == 18 ? "1e-30" : "0");
    huge_tail += (i ? "," : "") + std::string(i == 18 ? "3e38" : "1");
  }
  ASSERT_EQ(add_json(store, doc_json("a", "", large)), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("b", "", tiny)), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("c", "", huge_tail)), SUCCESS);
  store.finalize();
  for (uint64_t d = 0; d < 3; ++d) {
    double norm = 0;
    for (int i = 0; i < 19; ++i) norm += double(store.get_entry(d).embedding[i]) * store.get_entry(d).embedding[i];
    EXPECT_NEAR(norm, 1.0, 1e-6) << d;
  }
  EXPECT_EQ(store.get_entry(1).embedding[18], 1.0f);
  // The eighteen ones add only 18 to about 9e76, too little to move the result off exactly 1.
  EXPECT_EQ(store.get_entry(2).embedding[18], 1.0f);
  EXPECT_GT(store.get_entry(2).embedding[0], 0.0f);  // 1 / 3e38, a subnormal: not flushed
}
