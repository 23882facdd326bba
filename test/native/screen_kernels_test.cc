#include "search/screen_kernels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "platform/system_calls.h"
#include "search/embedding_screen.h"

namespace {

constexpr uint64_t GROUP = EmbeddingScreen::GROUP;

// A group of GROUP documents' codes over rows (the screen's layout: row r of document l at
// 64 r + 4 l, each code offset by 128), random with the extremes 1 and 255 (codes -127 and 127)
// and the zero code 128 mixed in.
std::vector<uint8_t> random_group(uint64_t rows, std::mt19937& rng) {
  std::uniform_int_distribution<int> code(1, 255);
  std::vector<uint8_t> group(rows * 64);
  for (size_t i = 0; i < group.size(); ++i) {
    const int pick = code(rng);
    group[i] = static_cast<uint8_t>(i % 7 == 0 ? 255 : i % 11 == 0 ? 1 : i % 13 == 0 ? 128 : pick);
  }
  return group;
}

ScreenQuery random_query(uint64_t rows, std::mt19937& rng) {
  std::uniform_int_distribution<int> code(-127, 127);
  std::vector<int8_t> codes(rows * 4);
  int64_t sum = 0;
  for (size_t j = 0; j < codes.size(); ++j) {
    codes[j] = static_cast<int8_t>(j % 5 == 0 ? 127 : j % 9 == 0 ? -127 : code(rng));
    sum += codes[j];
  }
  ScreenQuery q;
  q.words.resize(rows);
  std::memcpy(q.words.data(), codes.data(), codes.size());
  q.offset = static_cast<int32_t>(128 * sum);
  return q;
}

// What every kernel must give: sum over the rows of (document l's code + 128) . (query's codes).
int32_t reference_dot(const std::vector<uint8_t>& group, uint64_t rows, const ScreenQuery& q, uint64_t l) {
  const int8_t* codes = reinterpret_cast<const int8_t*>(q.words.data());
  int64_t sum = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    for (int b = 0; b < 4; ++b) sum += int64_t{group[64 * r + 4 * l + b]} * codes[4 * r + b];
  }
  return static_cast<int32_t>(sum);
}

}  // namespace

// The arm64 dot-product kernel gives the integer dot products exactly, for every row count (the
// four-row steps and the rows left after them), every number of queries (the sets of four and
// a last, shorter one), and the extreme codes; and writes nothing past the queries it was given.
TEST(ScreenKernelsTest, TheArm64DotProductKernelEqualsTheDefinition) {
#if defined(__aarch64__)
  if (!platform::arm64_dot_product()) GTEST_SKIP() << "this arm64 processor has no dot-product instructions";
  std::mt19937 rng(29);
  for (const uint64_t rows : {1, 3, 4, 5, 8, 25, 96, 97, 1024}) {
    for (const size_t count : {1, 2, 3, 4, 5, 7, 8, 9, 16}) {
      SCOPED_TRACE(testing::Message() << rows << " rows, " << count << " queries");
      const std::vector<uint8_t> group = random_group(rows, rng);
      std::vector<ScreenQuery> queries;
      for (size_t q = 0; q < count; ++q) queries.push_back(random_query(rows, rng));
      constexpr int32_t UNTOUCHED = 0x5a5a5a5a;
      std::vector<int32_t> dots((count + 1) * GROUP, UNTOUCHED);
      group_dots_arm64_sdot(group.data(), rows, queries.data(), count, dots.data());
      for (size_t q = 0; q < count; ++q) {
        for (uint64_t l = 0; l < GROUP; ++l) {
          ASSERT_EQ(dots[q * GROUP + l], reference_dot(group, rows, queries[q], l)) << "query " << q << ", document " << l;
        }
      }
      for (uint64_t l = 0; l < GROUP; ++l) EXPECT_EQ(dots[count * GROUP + l], UNTOUCHED);
    }
  }
  EXPECT_STREQ(EmbeddingScreen::kernel_name(), "arm64-sdot");
#else
  GTEST_SKIP() << "not an arm64 build";
#endif
}

// Which kernel the screen picks follows the processor: on arm64 the dot-product kernel where the
// processor has the instructions, else none (the screen is then not used and every pass is
// exact). A run on a processor known to have them or not (an emulated one) says which in
// VECFUSE_EXPECT_DOT_PRODUCT (1 or 0), and the detection must agree.
TEST(ScreenKernelsTest, TheScreenPicksTheKernelOfTheProcessor) {
#if defined(__aarch64__)
  const char* expected = std::getenv("VECFUSE_EXPECT_DOT_PRODUCT");
  if (expected) EXPECT_EQ(platform::arm64_dot_product(), std::strcmp(expected, "1") == 0);
  EXPECT_STREQ(EmbeddingScreen::kernel_name(), platform::arm64_dot_product() ? "arm64-sdot" : "none");
  EXPECT_EQ(EmbeddingScreen::worth_it(100000, 384, 8), platform::arm64_dot_product());
#else
  GTEST_SKIP() << "not an arm64 build";
#endif
}
