/*
 * Feeds scored indexes into a bounded best-k accumulator by push and merge, then checks what
 * survived. Because the layout inside a heap depends on the order of arrival, the helpers turn it
 * into forms that compare reliably: a multiset of indexes, a ranked copy, or a plain yes or no on
 * the heap rule. The cases run from zero capacity through ties and merging to seeded streams
 * checked against a full sort, and end with NaN scores, which must rank last without breaking the
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "store/vector_store.h"

namespace {

// NaN compares unequal even to itself, so the tests below detect it with std::isnan and never by
// equality of pairs.
const float NaN = std::numeric_limits<float>::quiet_NaN();

// A multiset rather than a set, so that an index kept twice would show up as a difference.
std::multiset<uint64_t> indexes(const TopK& top) {
  std::multiset<uint64_t> out;
  for (const ScoredIndex& pair : top.heap) out.insert(pair.second);
  return out;
}

// Sorts a copy best first. std::sort is not stable, so pairs with equal scores may come out in
// either order.
std::vector<ScoredIndex> sorted(const TopK& top) {
  std::vector<ScoredIndex> out = top.heap;
  std::sort(out.begin(), out.end(), TopK::cmp);
  return out;
}

// TopK::cmp puts the greater score first, so a heap built with it has the lowest kept score at the
// front, the one to evict next.
bool valid_heap(const TopK& top) {
  return top.heap.size() <= top.k && std::is_heap(top.heap.begin(), top.heap.end(), TopK::cmp);
}

// Pushes in list order, which decides ties: once the heap is full, an equal score that comes later
// is turned away.
TopK filled(uint64_t k, const std::vector<ScoredIndex>& pairs) {
  TopK top(k);
  for (const ScoredIndex& pair : pairs) top.push(pair.first, pair.second);
  return top;
}

}  // namespace

TEST(TopKTest, ZeroCapacityKeepsNothing) {
  TopK top(0);
  for (uint64_t i = 0; i < 5; ++i) top.push(static_cast<float>(i), i);
  EXPECT_TRUE(top.heap.empty());
  // Two pairs exceed a capacity of zero, so merging must drop them just as pushing does.
  top.merge(filled(3, {{0.5f, 7}, {0.9f, 8}}));
  EXPECT_TRUE(top.heap.empty());
}

TEST(TopKTest, KeepsTheBestK) {
  // The first three pairs fill the heap; 0.7 (index 3) then evicts 0.1, and 0.7 (index 4) evicts
  // 0.5, which leaves 1, 3 and 4.
  TopK top = filled(3, {{0.5f, 0}, {0.9f, 1}, {0.1f, 2}, {0.7f, 3}, {0.7f, 4}});
  EXPECT_EQ(indexes(top), (std::multiset<uint64_t>{1, 3, 4}));
  EXPECT_TRUE(valid_heap(top));
  EXPECT_EQ(top.heap.front().first, 0.7f);  // the front holds the minimum
  const std::vector<ScoredIndex> ranked = sorted(top);
  EXPECT_EQ(ranked[0], (ScoredIndex{0.9f, 1}));
  // Indexes 3 and 4 tie at 0.7, so only their scores have a fixed place.
  EXPECT_EQ(ranked[1].first, 0.7f);
  EXPECT_EQ(ranked[2].first, 0.7f);
}

TEST(TopKTest, FullHeapAdmitsOnlyStrictlyGreaterScores) {
  TopK top = filled(2, {{0.4f, 0}, {0.4f, 1}});
  top.push(0.4f, 2);  // a tie with the minimum keeps the earlier arrivals
  EXPECT_EQ(indexes(top), (std::multiset<uint64_t>{0, 1}));
  top.push(0.5f, 3);
  ASSERT_EQ(top.heap.size(), 2u);
  const std::multiset<uint64_t> kept = indexes(top);
  EXPECT_EQ(kept.count(3), 1u);
  // Either of the two tied minimums may be evicted, so the check asks only that one of them
  // remains.
  EXPECT_EQ(kept.count(0) + kept.count(1), 1u);
  EXPECT_TRUE(valid_heap(top));
}

TEST(TopKTest, MergesByAppendingOrByPushing) {
  const struct {
    const char* name;
    std::vector<ScoredIndex> mine, theirs;
    std::multiset<uint64_t> kept;
  } cases[] = {
      // 1 + 2 pairs fit into k = 5: appended and rebuilt.
      {"append", {{0.2f, 0}}, {{0.9f, 1}, {0.1f, 2}}, {0, 1, 2}},
      // 3 + 4 pairs exceed k = 5: pushed one by one, the two lowest are dropped.
      {"push",
       {{0.3f, 0}, {0.8f, 1}, {0.05f, 2}},
       {{0.6f, 3}, {0.01f, 4}, {0.7f, 5}, {0.9f, 6}},
       {0, 1, 3, 5, 6}},
      {"into empty", {}, {{0.5f, 1}, {0.4f, 2}}, {1, 2}},
      {"from empty", {{0.5f, 1}}, {}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TopK mine = filled(5, c.mine);
    const TopK theirs = filled(5, c.theirs);
    const std::vector<ScoredIndex> theirs_before = theirs.heap;
    mine.merge(theirs);
    EXPECT_EQ(indexes(mine), c.kept);
    EXPECT_TRUE(valid_heap(mine));
    EXPECT_EQ(theirs.heap, theirs_before);  // the other side is left as it was
  }
}

TEST(TopKTest, AgreesWithSortingOnSeededStreams) {
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 random(20240611);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  // No k exceeds the 125 pairs of a quarter, so each local accumulator fills up. With k = 7 the
  // first merge adds 7 pairs to none, and the later ones bring 7 more to a full heap.
  for (uint64_t k : {1u, 2u, 7u, 64u}) {
    SCOPED_TRACE(k);
    std::vector<ScoredIndex> stream;
    for (uint64_t i = 0; i < 500; ++i) stream.emplace_back(uniform(random), i);
    // Four accumulators over consecutive quarters, merged in order, as the searches do.
    TopK merged(k);
    for (int part = 0; part < 4; ++part) {
      TopK local(k);
      for (uint64_t i = part * 125; i < (part + 1) * 125u; ++i) local.push(stream[i].first, stream[i].second);
      merged.merge(local);
      EXPECT_TRUE(valid_heap(merged));
    }
    std::vector<ScoredIndex> expected = stream;
    // Orders by score without TopK::cmp, so the expected result does not depend on the comparator
    // under test.
    std::sort(expected.begin(), expected.end(), [](const ScoredIndex& a, const ScoredIndex& b) { return a.first > b.first; });
    expected.resize(k);
    EXPECT_EQ(sorted(merged), expected);
  }
}

// Equal scores, and two NaNs, must give false in both directions; std::sort and the heap functions
// need such a strict weak ordering.
TEST(TopKTest, CmpRanksNaNBelowEveryNumber) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float a, b;
    bool a_first;
  } cases[] = {
      {0.9f, 0.1f, true}, {0.1f, 0.9f, false}, {0.5f, 0.5f, false}, {-inf, NaN, true},
      {NaN, -inf, false}, {NaN, NaN, false},   {NaN, 0.0f, false},  {0.0f, NaN, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(TopK::cmp({c.a, 0}, {c.b, 1}), c.a_first);
  }
  std::vector<ScoredIndex> scores = {{NaN, 0}, {0.2f, 1}, {NaN, 2}, {-1.0f, 3}, {0.7f, 4}, {NaN, 5}};
  std::sort(scores.begin(), scores.end(), TopK::cmp);
  EXPECT_EQ(scores[0], (ScoredIndex{0.7f, 4}));
  EXPECT_EQ(scores[1], (ScoredIndex{0.2f, 1}));
  EXPECT_EQ(scores[2], (ScoredIndex{-1.0f, 3}));
  // The NaNs are equivalent under cmp, so which index comes first among them is open.
  for (size_t i = 3; i < scores.size(); ++i) EXPECT_TRUE(std::isnan(scores[i].first));
}

TEST(TopKTest, NaNIsTakenOnlyWhileTheHeapIsNotFull) {
  TopK top(2);
  top.push(NaN, 0);
  EXPECT_EQ(top.heap.size(), 1u);  // not full: taken
  top.push(0.3f, 1);
  top.push(NaN, 2);  // full: never taken
  EXPECT_EQ(indexes(top), (std::multiset<uint64_t>{0, 1}));
  EXPECT_TRUE(std::isnan(top.heap.front().first));  // the NaN is the minimum
  // A plain -5 > NaN is false, so this push succeeds only if admission treats a NaN minimum
  // specially.
  top.push(-5.0f, 3);  // any number outranks it
  EXPECT_EQ(indexes(top), (std::multiset<uint64_t>{1, 3}));
  EXPECT_TRUE(valid_heap(top));

  // Appending merge with NaNs on both sides still yields a heap whose numbers rank first.
  TopK mine = filled(6, {{NaN, 10}, {0.1f, 11}});
  // 2 + 3 pairs fit into k = 6, so nothing is dropped and both NaNs stay at the end of the
  // ranking.
  mine.merge(filled(6, {{NaN, 12}, {0.9f, 13}, {0.5f, 14}}));
  EXPECT_TRUE(valid_heap(mine));
  const std::vector<ScoredIndex> ranked = sorted(mine);
  ASSERT_EQ(ranked.size(), 5u);
  EXPECT_EQ(ranked[0].second, 13u);
  EXPECT_EQ(ranked[1].second, 14u);
  EXPECT_EQ(ranked[2].second, 11u);
  EXPECT_TRUE(std::isnan(ranked[3].first) && std::isnan(ranked[4].first));
}
