#include "store/shortest_number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

// The shortest digits come from {fmt} (Dragonbox, Jeon 2020), compiled in header-only, so the
// addon needs no shared library of it.
#include <fmt/compile.h>
#include <fmt/format.h>

namespace {

// Writes the n digits at first (no leading or trailing zero) times 10^e as to_chars does: fixed
// or scientific, whichever is shorter, fixed on a tie (e <= 0 in fixed form: the caller gives a
// large integer to to_chars). first must not overlap out.
char* lay_out(const char* first, int n, int e, bool negative, char* out) {
  char* p = out;
  if (negative) *p++ = '-';
  const int sci_exponent = e + n - 1;
  const int sci_length = n + (n > 1) + 2 + (sci_exponent >= 100 || sci_exponent <= -100 ? 3 : 2);
  const int fixed_length = e >= 0 ? n + e : (-e < n ? n + 1 : 2 - e);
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

}  // namespace

char* write_shortest(double value, char* out) noexcept {
  // Zero, infinities and NaN: the library writes their few forms.
  if (!std::isfinite(value) || value == 0) return std::to_chars(out, out + SHORTEST_NUMBER_CHARS, value).ptr;

  // {fmt} writes the same shortest digits in its own layout: fixed for decimal exponents from -5
  // to 15 (0.000ddd, ddd.ddd or ddd000), scientific otherwise (d.ddde-XX, as to_chars writes
  // it). Where its choice is the one to_chars makes, its text is already the answer; otherwise
  // the digits are laid out again. At most 24 bytes.
  char* const end = fmt::format_to(out, FMT_COMPILE("{}"), value);
  const bool negative = out[0] == '-';
  const char* const p = out + negative;
  if (p[0] == '0') {
    // 0.000ddd, the form of most embedding values: fixed stays the shorter (or as short) up to two
    // zeros after the point, and up to three before more than one digit.
    const char* q = p + 2;
    while (*q == '0') ++q;
    const long zeros = q - (p + 2);
    if (zeros <= 2 || (zeros == 3 && end - q > 1)) return end;
  }
  const char* const mark = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
  const char* const point = static_cast<const char*>(std::memchr(p, '.', static_cast<size_t>((mark ? mark : end) - p)));
  // value = (the n significant digits) * 10^e
  int n, e;
  if (mark) {
    int x = 0;
    for (const char* q = mark + 2; q < end; ++q) x = x * 10 + (*q - '0');
    n = static_cast<int>(mark - p) - (point != nullptr);
    e = (mark[1] == '-' ? -x : x) - (n - 1);
  } else if (p[0] == '0') {  // 0.000ddd
    const char* q = p + 2;
    while (*q == '0') ++q;
    n = static_cast<int>(end - q);
    e = -static_cast<int>(end - (p + 2));
  } else if (point) {  // ddd.ddd
    n = static_cast<int>(end - p) - 1;
    e = -static_cast<int>(end - point - 1);
  } else {  // ddd000
    const char* q = end;
    while (q[-1] == '0') --q;
    n = static_cast<int>(q - p);
    e = static_cast<int>(end - q);
  }
  const int sci_exponent = e + n - 1;
  const int sci_length = n + (n > 1) + 2 + (sci_exponent >= 100 || sci_exponent <= -100 ? 3 : 2);
  const int fixed_length = e >= 0 ? n + e : (-e < n ? n + 1 : 2 - e);
  const bool scientific = fixed_length > sci_length;
  if (!scientific && e > 0) {
    // An integer in fixed form: to_chars writes its exact digits. Below 2^53 they are these
    // (every integer there is a double, and the shortest digits of one are its own), as {fmt}
    // wrote them; above, the digits of the double's exact value may differ.
    if (!mark && std::fabs(value) < 0x1p53) return end;
    return std::to_chars(out, out + SHORTEST_NUMBER_CHARS, value).ptr;
  }
  if (scientific == (mark != nullptr)) return end;

  // The digits without point or leading zeros, out of the way of the text written again.
  char digits[24];
  int k = 0;
  for (const char* q = p; q < (mark ? mark : end); ++q) {
    if (*q != '.' && (k > 0 || *q != '0')) digits[k++] = *q;
  }
  return lay_out(digits, n, e, negative, out);
}

size_t shortest_length_bound(double value) noexcept {
  if (!std::isfinite(value)) return 4;  // nan, inf, -inf
  if (value == 0) return 2;            // 0, -0
  static constexpr int DIGITS = 17, SIGN = 1;  // shortest digits are at most 17
  // The text's lengths for decimal exponent d (value of the form d.ddd x 10^d): scientific,
  // d.dddde-XX, and fixed, 0.000ddd below 1 and ddd.ddd or ddd000 from 1 up.
  auto scientific = [](int d) { return SIGN + DIGITS + 1 + 2 + (d <= -100 || d >= 100 ? 3 : 2); };
  auto fixed = [](int d) { return d < 0 ? SIGN + 2 + (-d - 1) + DIGITS : SIGN + std::max(DIGITS, d + 1) + 1; };
  // What write_shortest writes: first {fmt}'s text (fixed for d from -4 to 15, scientific
  // otherwise; both on the edges, to be safe), then, where to_chars chooses otherwise, the
  // shorter of the two over it.
  auto written = [&](int d) {
    const int library = d >= -4 && d <= 15 ? fixed(d) : d == -5 || d == 16 ? std::max(fixed(d), scientific(d)) : scientific(d);
    return std::max(library, std::min(scientific(d), fixed(d)));
  };
  // |value| in [2^b, 2^(b+1)): d is one of the floors of b log10(2) and (b + 1) log10(2) (a
  // little widened against rounding); a value whose shortest digits round up to the next power
  // of ten lies below 2^(b+1) too.
  const int b = std::ilogb(value);
  const int d_low = static_cast<int>(std::floor(b * 0.30102999566398120 - 1e-9));
  const int d_high = static_cast<int>(std::floor((b + 1) * 0.30102999566398120 + 1e-9));
  int most = 0;
  for (int d = d_low; d <= d_high; ++d) most = std::max(most, written(d));
  return static_cast<size_t>(std::min<int>(most, static_cast<int>(SHORTEST_NUMBER_LENGTH)));
}
