/*
 * Checks that StableTopK keeps the best k entries in one fixed order, whatever the order of the
 * pushes or the split over merged parts: higher score first, then id by bytes, then entry index,
 * with NaN last. Entries supplies the slots whose ids break ties, and indexes reduces a result to
 * entry indexes. One test pins the order on chosen ids, the other compares random streams with a
 * full sort.
 */
#include "search/stable_top_k.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Slots whose ids are the given strings; everything else empty.
struct Entries {
  // The slots hold views into the strings of ids, so ids must not change afterwards, and a copy's
  // slots would still point into the first object. ids is declared first because slots takes its
  // size from it.
  explicit Entries(std::vector<std::string> ids_) : ids(std::move(ids_)), slots(ids.size()) {
    for (size_t i = 0; i < ids.size(); ++i) slots[i].id = TextView{ids[i].data(), ids[i].size()};
  }
  std::vector<std::string> ids;
  std::vector<DocumentEntry> slots;
};

std::vector<uint32_t> indexes(std::vector<RankedEntry<float>> entries) {
  std::vector<uint32_t> out;
  for (const auto& e : entries) out.push_back(e.index);
  return out;
}

}  // namespace

TEST(StableTopKTest, TiesRankByIdBytewiseAndNaNLast) {
  // Entry order is not id order; "b" sorts before "b\x80" and "ba", and 0x80 after every ASCII byte.
  const Entries e({"b\x80", "ba", "b", "a", "c", "d"});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  StableTopK<float> top(6, e.slots.data());
  // Entry 5 leads with 0.9; the ties at 0.5 follow as "b" (2), "ba" (1), "b\x80" (0); the NaN pair
  // ends as "a" (3), "c" (4).
  const std::vector<std::pair<float, uint32_t>> pushes = {{0.5f, 0}, {0.5f, 1}, {nan, 4}, {0.5f, 2}, {0.9f, 5}, {nan, 3}};
  for (const auto& [score, index] : pushes) top.push(score, index);
  EXPECT_EQ(indexes(std::move(top).sorted()), (std::vector<uint32_t>{5, 2, 1, 0, 3, 4}));
}

TEST(StableTopKTest, KeepsTheSameBestKHoweverTheStreamIsOrderedOrSplit) {
  std::mt19937 rng(7);
  std::vector<std::string> ids;
  for (int i = 0; i < 400; ++i) ids.push_back("id" + std::to_string(rng() % 100000));
  ids.push_back(ids[3]);  // two documents share an id: the entry index decides
  const Entries e(ids);
  std::vector<std::pair<float, uint32_t>> stream;
  for (uint32_t i = 0; i < ids.size(); ++i) stream.emplace_back(static_cast<float>(rng() % 5), i);  // many ties
  // The stream has 401 entries, so the values of k include none, exactly as many and more than
  // there are.
  for (const uint64_t k : {0, 1, 7, 40, 200, 401, 1000}) {
    SCOPED_TRACE(k);
    // The oracle: every pair sorted by score, then id, then index.
    std::vector<std::pair<float, uint32_t>> sorted = stream;
    std::sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      if (ids[a.second] != ids[b.second]) return ids[a.second] < ids[b.second];
      return a.second < b.second;
    });
    std::vector<uint32_t> expected;
    for (size_t i = 0; i < std::min<uint64_t>(k, sorted.size()); ++i) expected.push_back(sorted[i].second);
    for (const int parts : {1, 3, 8}) {
      std::shuffle(stream.begin(), stream.end(), rng);
      std::vector<StableTopK<float>> local(static_cast<size_t>(parts), StableTopK<float>(k, e.slots.data()));
      for (size_t i = 0; i < stream.size(); ++i) local[i % static_cast<size_t>(parts)].push(stream[i].first, stream[i].second);
      for (int p = 1; p < parts; ++p) local[0].merge(local[static_cast<size_t>(p)]);
      EXPECT_EQ(indexes(std::move(local[0]).sorted()), expected) << parts << " parts";
    }
  }
}
