#include "store/shortest_number.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

// write_shortest must write exactly what std::to_chars writes, byte for byte: the numbers of
// every magnitude and kind (subnormal, integral, float-exact, short decimals), so that a
// change of its digit or layout rules shows on the first value that differs.
TEST(WriteShortestTest, WritesWhatToCharsWrites) {
  const char* repeat = std::getenv("VECFUSE_SHORTEST_REPEAT");  // a longer run on request
  const uint64_t scale = repeat ? std::strtoull(repeat, nullptr, 10) : 1;
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 2.5, 9.5, 10.0, 100.0, 1e15, 1e16, 1e17,
                                1e21, 1e22, 1e23, 123456.0, 1234567.0, 0.001, 0.0001, 1e-5, 1e-6, 1e-7,
                                1.5e-7, 5e-324, 2.2250738585072014e-308, 2.2250738585072009e-308,
                                1.7976931348623157e308, 9007199254740992.0, 9007199254740993.0,
                                18446744073709551616.0, 0.30000000000000004, 123.456, 1e100, 1e-100,
                                1.25e-99, 9.999999999999999e99};
  for (int p = -1074; p <= 1023; ++p) {  // every power of two, and its neighbours
    const double d = std::ldexp(1.0, p);
    values.insert(values.end(), {d, std::nextafter(d, 0.0), std::nextafter(d, INFINITY)});
  }
  for (int k = -325; k <= 309; ++k) values.push_back(std::pow(10.0, k));
  std::mt19937_64 random(7);
  for (uint64_t i = 0; i < 400'000 * scale; ++i) {
    const uint64_t bits = random();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
    const uint32_t float_bits = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &float_bits, sizeof f);
    if (std::isfinite(f)) values.push_back(f);
    values.push_back(static_cast<double>(static_cast<float>(std::ldexp(static_cast<double>(bits >> 11), -53) - 0.5)));
    values.push_back(static_cast<double>(bits % 2'000'001) / 1e6 - 1.0);
    values.push_back(static_cast<double>(bits % 100'000'000));
  }
  size_t differing = 0;
  for (double value : values) {
    for (double signed_value : {value, -value}) {
      char ours[SHORTEST_NUMBER_CHARS + 8];
      char theirs[SHORTEST_NUMBER_CHARS + 8];
      std::memset(ours, 0x7f, sizeof ours);
      const std::string_view a(ours, write_shortest(signed_value, ours) - ours);
      const std::string_view b(theirs,
                               std::to_chars(theirs, theirs + SHORTEST_NUMBER_CHARS, signed_value).ptr - theirs);
      if (a != b && differing++ < 10) ADD_FAILURE() << "wrote " << a << " where to_chars writes " << b;
      // The room addDocument keeps for a number of its metadata text: nothing past the bound, and
      // nothing past the longest, written.
      const size_t bound = shortest_length_bound(signed_value);
      const bool beyond = std::any_of(ours + std::min(bound, SHORTEST_NUMBER_LENGTH), ours + sizeof ours,
                                      [](char c) { return c != 0x7f; });
      if ((beyond || bound > SHORTEST_NUMBER_LENGTH) && differing++ < 10) {
        ADD_FAILURE() << "wrote past the bound of " << bound << " bytes for " << b;
      }
    }
  }
  EXPECT_EQ(differing, 0u);
}
