#include "store/compact_metadata.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "store/metadata_text.h"

// The shortest digits come from {fmt}'s Dragonbox (compiled in header-only, as for
// write_shortest): its decimal significand and exponent, with no text to read back.
#include <fmt/format.h>

// The compact form, byte by byte (varint: unsigned LEB128; zigzag: a signed number as a varint,
// 0, -1, 1, -2... as 0, 1, 2, 3...):
//   0x01
//   varint p, p bytes   the text before the first number of the array (its "[" included)
//   varint s, s bytes   the text between two numbers (", " or ",", or any spacing)
//   varint x, x bytes   the text after the last number (its "]" included)
//   u8 form             the usual form of the document's numbers (Form)
//   u8 decimals         the decimals of FIXED
//   f32 factor          a recovered float is the scaled one times factor, then steps
//   ceil(d / 4) bytes   two bits a number, the first in the low bits: 0 the usual form and no step,
//                       1 one step down, 2 one step up, 3 a record of its own, in the list below
//   the records, in the order of their numbers: u8 form, then for KEPT varint n and the n bytes
//                       of its text, else the steps as a zigzag
namespace {

enum Form : uint8_t {
  KEPT = 0,        // its text is kept
  F32_JS = 1,      // the shortest digits that read back as the float32, JavaScript's layout
  F32_PYTHON = 2,  // the same, Python's repr layout
  F64_JS = 3,      // the shortest digits that read back as the float's value as a double
  F64_PYTHON = 4,  // the same, Python's repr (json.dumps of a float32 turned into a float)
  G9 = 5,          // nine significant digits, C's %.9g
  P9_JS = 6,       // nine significant digits without trailing zeros, JavaScript's layout
  FIXED = 7,       // C's %.Nf, N the document's decimals
  FORMS = 8,
};

// The longest text a form writes, with room to spare: a float in fixed form with 40 decimals
// (a sign, 39 digits, a point and the decimals) takes 81 bytes.
constexpr size_t NUMBER_CHARS = 96;
// More steps than there are floats: no compact form records them.
constexpr int64_t MAX_STEPS = int64_t{1} << 33;

// digits[0].digits[1..count) times 10^exponent, no trailing zero but for zero itself.
struct Decimal {
  char digits[24];
  int count;
  int exponent;
  bool negative;
};

// Reads to_chars's scientific text ([-]d[.ddd]e(+|-)XX); false for inf and nan.
bool from_scientific(const char* p, const char* last, Decimal& d) {
  d.negative = *p == '-';
  if (d.negative) ++p;
  if (p >= last || *p < '0' || *p > '9') return false;
  d.count = 0;
  d.digits[d.count++] = *p++;
  if (p < last && *p == '.') {
    ++p;
    while (p < last && *p != 'e' && d.count < 24) d.digits[d.count++] = *p++;
  }
  if (p >= last || *p != 'e') return false;
  ++p;
  const bool minus = *p == '-';
  ++p;
  int e = 0;
  while (p < last) e = e * 10 + (*p++ - '0');
  d.exponent = minus ? -e : e;
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return true;
}

// significand times 10^exponent, as digits.
template <class Significand>
void from_significand(Significand significand, int exponent, bool negative, Decimal& d) {
  while (significand != 0 && significand % 10 == 0) {  // one test, mostly: Dragonbox drops most
    significand /= 10;
    ++exponent;
  }
  // The digits, two at a time from the last.
  static constexpr char PAIRS[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  static constexpr uint64_t POWERS[] = {10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
                                        100000000ull, 1000000000ull, 10000000000ull, 100000000000ull,
                                        1000000000000ull, 10000000000000ull, 100000000000000ull,
                                        1000000000000000ull, 10000000000000000ull, 100000000000000000ull,
                                        1000000000000000000ull};
  int n = 1;
  while (n < 19 && static_cast<uint64_t>(significand) >= POWERS[n - 1]) ++n;
  char* p = d.digits + n;
  while (significand >= 100) {
    const unsigned pair = static_cast<unsigned>(significand % 100) * 2;
    significand /= 100;
    *--p = PAIRS[pair + 1];
    *--p = PAIRS[pair];
  }
  if (significand >= 10) {
    const unsigned pair = static_cast<unsigned>(significand) * 2;
    *--p = PAIRS[pair + 1];
    *--p = PAIRS[pair];
  } else {
    *--p = static_cast<char>('0' + significand);
  }
  d.count = n;
  d.exponent = exponent + n - 1;
  d.negative = negative;
}

template <class T>
bool shortest(T v, Decimal& d) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    from_significand(0u, 0, std::signbit(v), d);
    return true;
  }
  const auto decimal = fmt::detail::dragonbox::to_decimal(std::fabs(v));
  from_significand(decimal.significand, decimal.exponent, std::signbit(v), d);
  return true;
}

bool shortest32(float v, Decimal& d) { return shortest(v, d); }
bool shortest64(double v, Decimal& d) { return shortest(v, d); }

bool nine_digits(double v, Decimal& d) {
  char buf[NUMBER_CHARS];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 8);
  return r.ec == std::errc() && from_scientific(buf, r.ptr, d);
}

bool is_zero(const Decimal& d) { return d.count == 1 && d.digits[0] == '0'; }

char* put(char* p, const char* s, int n) {
  std::memcpy(p, s, static_cast<size_t>(n));
  return p + n;
}

// n of a Decimal's digits from `from`.
char* put_digits(char* p, const Decimal& d, int from, int n) {
  for (int i = 0; i < n; ++i) p[i] = d.digits[from + i];
  return p + n;
}

char* zeros(char* p, int n) {
  std::memset(p, '0', static_cast<size_t>(n));
  return p + n;
}

// d.ddd, then e, its sign and at least min_digits digits of the exponent.
char* scientific(const Decimal& d, char* p, bool plus_sign, int min_digits) {
  *p++ = d.digits[0];
  if (d.count > 1) {
    *p++ = '.';
    p = put_digits(p, d, 1, d.count - 1);
  }
  *p++ = 'e';
  int e = d.exponent;
  if (e < 0) {
    *p++ = '-';
    e = -e;
  } else if (plus_sign) {
    *p++ = '+';
  }
  char buf[8];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + e % 10);
    e /= 10;
  } while (e > 0);
  while (n < min_digits) buf[n++] = '0';
  while (n > 0) *p++ = buf[--n];
  return p;
}

// The digits with the point after `point` of them (point may be <= 0 or past the digits).
char* positional(const Decimal& d, char* p, int point, bool point_zero) {
  if (point <= 0) {
    *p++ = '0';
    *p++ = '.';
    p = zeros(p, -point);
    return put_digits(p, d, 0, d.count);
  }
  if (point >= d.count) {
    p = put_digits(p, d, 0, d.count);
    p = zeros(p, point - d.count);
    if (point_zero) {
      *p++ = '.';
      *p++ = '0';
    }
    return p;
  }
  p = put_digits(p, d, 0, point);
  *p++ = '.';
  return put_digits(p, d, point, d.count - point);
}

// Number::prototype.toString (ECMAScript): -0 is written 0.
char* javascript_layout(const Decimal& d, char* p) {
  if (is_zero(d)) {
    *p++ = '0';
    return p;
  }
  if (d.negative) *p++ = '-';
  const int n = d.exponent + 1;
  if (n > 21 || n <= -6) return scientific(d, p, true, 1);
  return positional(d, p, n, false);
}

// repr of a Python float: positional from 1e-4 to below 1e16, with ".0" on a whole number.
char* python_layout(const Decimal& d, char* p) {
  if (d.negative) *p++ = '-';
  if (is_zero(d)) return put(p, "0.0", 3);
  const int point = d.exponent + 1;
  if (point <= -4 || point > 16) return scientific(d, p, true, 2);
  return positional(d, p, point, true);
}

// %g with trailing zeros dropped (P significant digits, here 9).
char* g_layout(const Decimal& d, char* p, int precision) {
  if (d.negative) *p++ = '-';
  if (is_zero(d)) {
    *p++ = '0';
    return p;
  }
  if (d.exponent < -4 || d.exponent >= precision) return scientific(d, p, true, 2);
  return positional(d, p, d.exponent + 1, false);
}

// The text of v in form f, or null.
char* write_form(Form f, float v, int decimals, char* p) {
  Decimal d;
  switch (f) {
    case F32_JS:
      return shortest32(v, d) ? javascript_layout(d, p) : nullptr;
    case F32_PYTHON:
      return shortest32(v, d) ? python_layout(d, p) : nullptr;
    case F64_JS:
      return shortest64(v, d) ? javascript_layout(d, p) : nullptr;
    case F64_PYTHON:
      return shortest64(v, d) ? python_layout(d, p) : nullptr;
    case G9:
      return nine_digits(v, d) ? g_layout(d, p, 9) : nullptr;
    case P9_JS:
      return nine_digits(v, d) ? javascript_layout(d, p) : nullptr;
    case FIXED: {
      if (!std::isfinite(v)) return nullptr;
      const auto r = std::to_chars(p, p + NUMBER_CHARS, static_cast<double>(v), std::chars_format::fixed, decimals);
      return r.ec == std::errc() ? r.ptr : nullptr;
    }
    default:
      return nullptr;
  }
}

// Whether buf[0, end) is text: up to 16 bytes by two words that may overlap.
bool same_text(const char* buf, const char* end, std::string_view text) {
  const size_t n = text.size();
  if (!end || static_cast<size_t>(end - buf) != n) return false;
  const char* t = text.data();
  auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  if (n >= 8 && n <= 16) return word(buf) == word(t) && word(buf + n - 8) == word(t + n - 8);
  for (size_t i = 0; i < n; ++i) {
    if (buf[i] != t[i]) return false;
  }
  return true;
}

// Whether text is v written in form f.
bool matches(Form f, float v, int decimals, std::string_view text) {
  char buf[NUMBER_CHARS];
  return same_text(buf, write_form(f, v, decimals, buf), text);
}

// Floats in an order of their own: adjacent floats one apart, -0 just below +0.
int64_t ordered(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return (b & 0x80000000u) ? -static_cast<int64_t>(b & 0x7fffffffu) - 1 : static_cast<int64_t>(b);
}

float from_ordered(int64_t o) {
  const uint32_t b = o < 0 ? (static_cast<uint32_t>(-(o + 1)) | 0x80000000u) : static_cast<uint32_t>(o);
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void put_bytes(std::string& out, std::string_view s) {
  put_varint(out, s.size());
  out.append(s);
}

uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

struct Reader {
  const char* p;
  const char* end;
  bool ok = true;

  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p >= end) break;
      const uint8_t b = static_cast<uint8_t>(*p++);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  std::string_view bytes(uint64_t n) {
    if (!ok || n > static_cast<uint64_t>(end - p)) {
      ok = false;
      return {};
    }
    const std::string_view s(p, static_cast<size_t>(n));
    p += n;
    return s;
  }
  std::string_view counted() { return bytes(varint()); }
  uint8_t byte() {
    const std::string_view s = bytes(1);
    return ok ? static_cast<uint8_t>(s[0]) : 0;
  }
};

// The parts of a compact form that come before its records.
struct Head {
  std::string_view before, between, after, codes;
  Form form = KEPT;
  int decimals = 0;
  float factor = 1;
};

bool read_head(Reader& r, uint64_t dimension, Head& h) {
  if (r.byte() != static_cast<uint8_t>(COMPACT_METADATA_TAG)) return false;
  h.before = r.counted();
  h.between = r.counted();
  h.after = r.counted();
  const uint8_t form = r.byte();
  h.decimals = r.byte();
  const std::string_view factor = r.bytes(4);
  h.codes = r.bytes((dimension + 3) / 4);
  if (!r.ok || form == KEPT || form >= FORMS || dimension == 0) return false;
  h.form = static_cast<Form>(form);
  std::memcpy(&h.factor, factor.data(), 4);
  return true;
}

unsigned code_of(const Head& h, uint64_t i) {
  return (static_cast<uint8_t>(h.codes[i >> 2]) >> ((i & 3) * 2)) & 3;
}

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

namespace {

// The numbers of text's top-level "embedding" array, found by a scan of its structure, and what
// lies between them (the same between every two, or false); dimension of them.
bool find_numbers(std::string_view text, uint64_t dimension, std::vector<std::string_view>& numbers) {
  size_t begin = 0, end = 0;
  if (!find_member_value(text, "embedding", begin, end) || text[begin] != '[') return false;
  size_t i = begin + 1;
  while (i < end && is_space(text[i])) ++i;
  for (;;) {
    const size_t start = i;
    // A number ends at a comma, a "]" or a space (the spaces and control bytes are below "!").
    while (i < end && static_cast<unsigned char>(text[i]) > ' ' && text[i] != ',' && text[i] != ']') ++i;
    if (i == start || numbers.size() == dimension) return false;
    numbers.emplace_back(text.substr(start, i - start));
    while (i < end && is_space(text[i])) ++i;
    if (i < end && text[i] == ']') break;
    if (i >= end || text[i] != ',') return false;
    ++i;
    while (i < end && is_space(text[i])) ++i;
  }
  return numbers.size() == dimension && i + 1 == end;
}

}  // namespace

bool compact_metadata(std::string_view text, const float* raw, const float* scaled, uint64_t dimension,
                      std::string& out, const std::string_view* tokens) {
  if (dimension == 0 || !raw || !scaled) return false;
  std::vector<std::string_view> found;
  std::string_view const* numbers = tokens;
  if (!numbers) {
    found.reserve(static_cast<size_t>(dimension));
    if (!find_numbers(text, dimension, found)) return false;
    numbers = found.data();
  }
  // The text is the part before the first number, the numbers with the same bytes between every
  // two, and the part after the last.
  const char* const text_end = text.data() + text.size();
  if (numbers[0].data() < text.data() || numbers[dimension - 1].data() + numbers[dimension - 1].size() > text_end) {
    return false;
  }
  const size_t first = static_cast<size_t>(numbers[0].data() - text.data());
  const size_t last_end = static_cast<size_t>(numbers[dimension - 1].data() + numbers[dimension - 1].size() - text.data());
  std::string_view between;
  for (uint64_t j = 1; j < dimension; ++j) {
    const char* gap_begin = numbers[j - 1].data() + numbers[j - 1].size();
    const char* gap_end = numbers[j].data();
    if (gap_end < gap_begin) return false;
    const std::string_view gap(gap_begin, static_cast<size_t>(gap_end - gap_begin));
    if (j == 1) {
      between = gap;
    } else if (gap.size() != between.size() || (gap.size() == 1 ? gap[0] != between[0] : gap != between)) {
      return false;
    }
  }

  // The decimals of a fixed form: those of the first number written with a point and no exponent.
  int decimals = 0;
  for (uint64_t j = 0; j < dimension; ++j) {
    const std::string_view t = numbers[j];
    const size_t point = t.find('.');
    if (point != std::string_view::npos && t.find_first_of("eE") == std::string_view::npos) {
      decimals = static_cast<int>(t.size() - point - 1);
      break;
    }
  }
  if (decimals > 40) decimals = 0;
  // The usual form: the first that all of the first numbers have, else the one most of them have.
  int votes[FORMS] = {};
  const size_t sample = static_cast<size_t>(std::min<uint64_t>(dimension, 6));
  int form = 0;
  for (int f = 1; f < FORMS && form == 0; ++f) {
    for (size_t j = 0; j < sample; ++j) votes[f] += matches(static_cast<Form>(f), raw[j], decimals, numbers[j]);
    if (votes[f] == static_cast<int>(sample)) form = f;
  }
  if (form == 0) {
    form = 1;
    for (int f = 2; f < FORMS; ++f) {
      if (votes[f] > votes[form]) form = f;
    }
    if (votes[form] == 0) return false;
  }

  // The factor that brings a scaled float back near its raw one: that of the largest.
  uint64_t largest = 0;
  for (uint64_t j = 1; j < dimension; ++j) {
    if (std::fabs(scaled[j]) > std::fabs(scaled[largest])) largest = j;
  }
  float factor = 1;
  if (scaled[largest] != 0 && std::isfinite(raw[largest] / scaled[largest])) factor = raw[largest] / scaled[largest];

  const size_t start = out.size();
  out += COMPACT_METADATA_TAG;
  put_bytes(out, text.substr(0, first));
  put_bytes(out, between);
  put_bytes(out, text.substr(last_end));
  out += static_cast<char>(form);
  out += static_cast<char>(decimals);
  out.append(reinterpret_cast<const char*>(&factor), 4);
  const size_t codes_at = out.size();
  out.append(static_cast<size_t>((dimension + 3) / 4), '\0');
  std::string records;
  for (uint64_t j = 0; j < dimension; ++j) {
    const int64_t steps = ordered(raw[j]) - ordered(scaled[j] * factor);
    Form f = static_cast<Form>(form);
    if (!matches(f, raw[j], decimals, numbers[j])) {
      f = KEPT;
      for (int g = 1; g < FORMS; ++g) {
        if (g != form && matches(static_cast<Form>(g), raw[j], decimals, numbers[j])) {
          f = static_cast<Form>(g);
          break;
        }
      }
    }
    unsigned code = 3;
    if (f == form && steps >= -1 && steps <= 1) code = steps == 0 ? 0 : steps < 0 ? 1 : 2;
    out[codes_at + (j >> 2)] = static_cast<char>(static_cast<uint8_t>(out[codes_at + (j >> 2)]) | (code << ((j & 3) * 2)));
    if (code != 3) continue;
    records += static_cast<char>(f);
    if (f == KEPT) {
      put_bytes(records, numbers[j]);
    } else {
      put_varint(records, zigzag(steps));
    }
    if (out.size() - start + records.size() >= text.size()) break;
  }
  out += records;
  if (out.size() - start >= text.size()) {
    out.resize(start);
    return false;
  }
  return true;
}

bool expand_metadata(std::string_view compact, const float* floats, uint64_t dimension, bool scaled,
                     std::string& out) {
  Reader r{compact.data(), compact.data() + compact.size()};
  Head h;
  if (!read_head(r, dimension, h) || !floats) return false;
  const size_t start = out.size();
  auto fail = [&] {
    out.resize(start);
    return false;
  };
  out.reserve(start + h.before.size() + h.after.size() + static_cast<size_t>(dimension) * (h.between.size() + 12));
  out.append(h.before);
  char buf[NUMBER_CHARS];
  for (uint64_t i = 0; i < dimension; ++i) {
    if (i) out.append(h.between);
    const unsigned code = code_of(h, i);
    Form f = h.form;
    int64_t steps = code == 0 ? 0 : code == 1 ? -1 : 1;
    if (code == 3) {
      const uint8_t form = r.byte();
      if (!r.ok || form >= FORMS) return fail();
      f = static_cast<Form>(form);
      if (f == KEPT) {
        const std::string_view kept = r.counted();
        if (!r.ok) return fail();
        out.append(kept);
        continue;
      }
      steps = unzigzag(r.varint());
      if (!r.ok || steps < -MAX_STEPS || steps > MAX_STEPS) return fail();
    }
    const float v = scaled ? from_ordered(ordered(floats[i] * h.factor) + steps) : floats[i];
    const char* end = write_form(f, v, h.decimals, buf);
    if (!end) return fail();
    out.append(buf, static_cast<size_t>(end - buf));
  }
  if (r.p != r.end) return fail();
  out.append(h.after);
  return true;
}

bool expand_metadata_members(std::string_view compact, std::string& out) {
  Reader r{compact.data(), compact.data() + compact.size()};
  Head h;
  // The dimension is not needed for the parts before the codes: any positive one reads them.
  if (r.byte() != static_cast<uint8_t>(COMPACT_METADATA_TAG)) return false;
  h.before = r.counted();
  h.between = r.counted();
  h.after = r.counted();
  if (!r.ok) return false;
  out.append(h.before);
  out.append(h.after);
  return true;
}

bool compact_metadata_valid(std::string_view compact, uint64_t dimension) {
  Reader r{compact.data(), compact.data() + compact.size()};
  Head h;
  if (!read_head(r, dimension, h) || h.decimals > 40) return false;
  for (uint64_t i = 0; i < dimension; ++i) {
    if (code_of(h, i) != 3) continue;
    const uint8_t form = r.byte();
    if (!r.ok || form >= FORMS) return false;
    if (form == KEPT) {
      (void)r.counted();
    } else {
      const int64_t steps = unzigzag(r.varint());
      if (steps < -MAX_STEPS || steps > MAX_STEPS) return false;
    }
    if (!r.ok) return false;
  }
  return r.p == r.end;
}
