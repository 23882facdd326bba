#include "shortest_number.h"

#include <charconv>
#include <cstdint>
#include <cstring>

// Ryu's shortest-digits step (Ulf Adams), as Boost.JSON ships it with its headers.
#include <boost/json/detail/ryu/impl/d2s.ipp>

namespace {

constexpr uint64_t POWERS_OF_TEN[20] = {1ull,
                                        10ull,
                                        100ull,
                                        1000ull,
                                        10000ull,
                                        100000ull,
                                        1000000ull,
                                        10000000ull,
                                        100000000ull,
                                        1000000000ull,
                                        10000000000ull,
                                        100000000000ull,
                                        1000000000000ull,
                                        10000000000000ull,
                                        100000000000000ull,
                                        1000000000000000ull,
                                        10000000000000000ull,
                                        100000000000000000ull,
                                        1000000000000000000ull,
                                        10000000000000000000ull};

// Number of decimal digits of v > 0: from its bit length (1233 / 4096 is just above log10 2),
// corrected by one comparison.
int decimal_length(uint64_t v) {
  const int estimate = ((64 - __builtin_clzll(v)) * 1233) >> 12;
  return estimate + (v >= POWERS_OF_TEN[estimate]);
}

// The eight decimal digits of v < 10^8, leading zeros included, as ASCII in memory order. Each
// step splits every field of the word in two at once: 4+4 digits in 32-bit halves, 2+2 in
// 16-bit quarters, 1+1 in bytes, dividing by 10^4, 10^2 and 10 with multiply-and-shift
// reciprocals that are exact below those bounds.
uint64_t eight_digits(uint32_t v) {
  const uint64_t x = v;
  const uint64_t halves = x + ((uint64_t{1} << 32) - 10000) * ((x * 109951163) >> 40);
  const uint64_t quarters =
      halves + ((uint64_t{1} << 16) - 100) * (((halves * 10486) >> 20) & ((uint64_t{0x7F} << 32) | 0x7F));
  const uint64_t bytes =
      quarters + ((uint64_t{1} << 8) - 10) * (((quarters * 103) >> 10) & 0x000F000F000F000Full);
  // The most significant digit is in the top byte: swapped so that it comes first in memory.
  return __builtin_bswap64(bytes) | 0x3030303030303030ull;
}

// The decimal digits of v < 10^24 right-aligned in out[0, 24), leading zeros included.
void twenty_four_digits(uint64_t v, char* out) {
  const uint64_t low = eight_digits(static_cast<uint32_t>(v % 100000000));
  const uint64_t middle = eight_digits(static_cast<uint32_t>((v / 100000000) % 100000000));
  const uint64_t high = eight_digits(static_cast<uint32_t>(v / 10000000000000000ull));
  std::memcpy(out, &high, 8);
  std::memcpy(out + 8, &middle, 8);
  std::memcpy(out + 16, &low, 8);
}

}  // namespace

char* write_shortest(double value, char* out) noexcept {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  const uint32_t exponent = static_cast<uint32_t>((bits >> 52) & 0x7FF);
  // Zero, infinities and NaN: the library writes their few forms.
  if (exponent == 0x7FF || (bits << 1) == 0) return std::to_chars(out, out + SHORTEST_NUMBER_CHARS, value).ptr;

  // The shortest digits that read back as value, nearest to it: value = digits * 10^e.
  const auto decimal = boost::json::detail::ryu::detail::d2d(mantissa, exponent);
  uint64_t digits = decimal.mantissa;
  int e = decimal.exponent;
  // Trailing zeros belong in the exponent for both forms below.
  while (digits % 10 == 0) {
    digits /= 10;
    ++e;
  }
  const int n = decimal_length(digits);
  const int sci_exponent = e + n - 1;
  const int sci_length = n + (n > 1) + 2 + (sci_exponent >= 100 || sci_exponent <= -100 ? 3 : 2);
  const int fixed_length = e >= 0 ? n + e : (-e < n ? n + 1 : 2 - e);
  // A large integer written in fixed form: the library writes its exact digits, not these.
  if (fixed_length <= sci_length && e > 0) return std::to_chars(out, out + SHORTEST_NUMBER_CHARS, value).ptr;

  char all[24];
  twenty_four_digits(digits, all);
  const char* const first = all + 24 - n;  // the n digits
  char* p = out;
  if (bits >> 63) *p++ = '-';
  if (fixed_length <= sci_length) {
    if (e == 0) {  // ddd
      std::memcpy(p, first, static_cast<size_t>(n));
      return p + n;
    }
    if (-e < n) {  // ddd.ddd
      const int whole = n + e;
      std::memcpy(p, first, static_cast<size_t>(whole));
      p[whole] = '.';
      std::memcpy(p + whole + 1, first + whole, static_cast<size_t>(-e));
      return p + n + 1;
    }
    // 0.000ddd
    const int zeros = -e - n;
    p[0] = '0';
    p[1] = '.';
    std::memset(p + 2, '0', static_cast<size_t>(zeros));
    std::memcpy(p + 2 + zeros, first, static_cast<size_t>(n));
    return p + 2 + zeros + n;
  }
  // d.ddde-XX
  *p++ = first[0];
  if (n > 1) {
    *p++ = '.';
    std::memcpy(p, first + 1, static_cast<size_t>(n - 1));
    p += n - 1;
  }
  *p++ = 'e';
  int x = sci_exponent;
  *p++ = x < 0 ? '-' : '+';
  if (x < 0) x = -x;
  if (x >= 100) {
    *p++ = static_cast<char>('0' + x / 100);
    x %= 100;
  }
  p[0] = static_cast<char>('0' + x / 10);
  p[1] = static_cast<char>('0' + x % 10);
  return p + 2;
}
