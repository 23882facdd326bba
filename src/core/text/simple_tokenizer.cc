#include "text/simple_tokenizer.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <locale>
#include <set>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Every expression is compiled with the classic locale's traits, whatever the global locale is
// when the module loads: \w, \s and case folding then cover ASCII only.
std::regex compile(const char* pattern, std::regex::flag_type flags = std::regex::ECMAScript) {
  std::regex re;
  re.imbue(std::locale::classic());
  re.assign(pattern, flags);
  return re;
}

constexpr std::regex::flag_type kIcase = std::regex::ECMAScript | std::regex::icase;

}  // namespace

// Built in this order at static initialization; never changed afterwards.
const std::regex SimpleTokenizer::WONT_CONTRACTION = compile(R"(\b(w)(on't)\b)", kIcase);
const std::regex SimpleTokenizer::SHANT_CONTRACTION = compile(R"(\b(sha)(n't)\b)", kIcase);
const std::regex SimpleTokenizer::AINT_CONTRACTION = compile(R"(\b(a)(in't)\b)", kIcase);
const std::vector<std::regex> SimpleTokenizer::NOT_CONTRACTIONS = {
    compile(R"(\b(can)('t|not)\b)", kIcase),
    compile(R"((.)(n't)\b)", kIcase),
};
const std::vector<std::regex> SimpleTokenizer::CONTRACTIONS2 = {
    compile(R"((.)('ll|'re|'ve|'s|'m|'d)\b)", kIcase),
    compile(R"(\b(D)('ye)\b)", kIcase),
    compile(R"(\b(Gim)(me)\b)", kIcase),
    compile(R"(\b(Gon)(na)\b)", kIcase),
    compile(R"(\b(Got)(ta)\b)", kIcase),
    compile(R"(\b(Lem)(me)\b)", kIcase),
    compile(R"(\b(Mor)('n)\b)", kIcase),
    compile(R"(\b(T)(is)\b)", kIcase),
    compile(R"(\b(T)(was)\b)", kIcase),
    compile(R"(\b(Wan)(na)\b)", kIcase),
};
const std::vector<std::regex> SimpleTokenizer::CONTRACTIONS3 = {
    compile(R"(\b(Whad)(dd)(ya)\b)", kIcase),
    compile(R"(\b(Wha)(t)(cha)\b)", kIcase),
};
const std::vector<std::regex> SimpleTokenizer::DELIMITERS = {
    compile(R"(([^\w\.\'\-\/,&]))"),
    compile(R"((,\s))"),
    compile(R"(('\s))"),
    compile(R"(\. *(\n|$))"),
    compile(R"((\.{3,}))"),
};
const std::regex SimpleTokenizer::WHITESPACE = compile(R"(\s+)");

namespace {

// The one-time, thread-safe construction of a function-local static. Transparent comparison lets
// the scanner look a token up as a view, without building a string.
const std::set<std::string, std::less<>>& abbreviationSet() {
  static const std::set<std::string, std::less<>> set{"etc", "Mr", "Mrs", "Dr", "U.S.A"};
  return set;
}

// ---------------------------------------------------------------------------------------------
// The scanner.
//
// The five delimiter rewrites, applied one after the other, leave every token a run of input
// bytes, so the scanner reads the input once and reports each token as (offset, length):
//
//   - A whitespace byte (space, \t, \n, \v, \f, \r) separates tokens.
//   - A byte outside \w . ' - / , & (whitespace aside) is a token of its own: NUL, every byte of
//     0x80 or above, and all other ASCII punctuation.
//   - A comma is a token of its own when the next byte is one of those two kinds; the first
//     rewrite has then put a space after it, which the second one sees. Otherwise (last byte, or
//     followed by a word byte or . ' - / , &) it stays on its word.
//   - An apostrophe is a token of its own when the next byte is one of those kinds, or when the
//     next byte is a comma that is itself cut off (the second rewrite inserts the space that the
//     third one sees).
//   - A full stop followed by zero or more 0x20 bytes and then a line feed or the end of the text
//     is a token of its own. Only the last full stop of a run can be, and it is taken from the
//     run before the run-length rule below applies.
//   - What is left of a run of full stops is a token of its own when it is at least three long;
//     shorter, it stays on its word.
//   - Every other byte (\w, hyphen, slash, ampersand, and the commas, apostrophes and full stops
//     kept above) joins the token being built.
//
// Afterwards the caller joins a final "." to an abbreviation before it.

enum ByteClass : unsigned char {
  kSpace,   // \s: separates tokens
  kSingle,  // outside the kept set: a token of its own
  kGlue,    // \w - / &: always part of a word
  kComma,
  kApostrophe,
  kFullStop,
};

struct ByteClasses {
  unsigned char of[256];
  constexpr ByteClasses() : of() {
    for (int c = 0; c < 256; ++c) of[c] = kSingle;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = kGlue;
    for (int c = 'a'; c <= 'z'; ++c) of[c] = kGlue;
    for (int c = '0'; c <= '9'; ++c) of[c] = kGlue;
    of[static_cast<unsigned char>('_')] = kGlue;
    of[static_cast<unsigned char>('-')] = kGlue;
    of[static_cast<unsigned char>('/')] = kGlue;
    of[static_cast<unsigned char>('&')] = kGlue;
    of[static_cast<unsigned char>(',')] = kComma;
    of[static_cast<unsigned char>('\'')] = kApostrophe;
    of[static_cast<unsigned char>('.')] = kFullStop;
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) of[static_cast<unsigned char>(c)] = kSpace;
  }
};

constexpr ByteClasses kClasses;

inline unsigned char classOf(const unsigned char* p, size_t i) { return kClasses.of[p[i]]; }

// True for a byte that the first rewrite surrounds with spaces (or that is whitespace already).
inline bool isBreak(unsigned char cls) { return cls <= kSingle; }

inline char lowerAscii(unsigned char c) {
  return static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26) ? 'a' - 'A' : 0));
}

#if defined(__SSE2__)
// Bytes a <= c <= b, unsigned.
inline __m128i inRange(__m128i v, unsigned char a, unsigned char b) {
  const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(a)));
  return _mm_cmpeq_epi8(_mm_subs_epu8(shifted, _mm_set1_epi8(static_cast<char>(b - a))),
                        _mm_setzero_si128());
}

inline __m128i lowercased(__m128i v) {
  return _mm_add_epi8(v, _mm_and_si128(inRange(v, 'A', 'Z'), _mm_set1_epi8(0x20)));
}

// The common case of prose, sixteen bytes at a time: from a token boundary i, every word that is
// a run of \w - / & bytes with whitespace after it, up to the first byte of any other kind.
// Returns where the scan stopped (again a token boundary), i itself when it made no progress.
// Needs i + 32 <= size: a word's sixteen bytes are read from its start.
template <bool kLowercase, typename Emit>
inline size_t scanPlainWords(const unsigned char* p, size_t i, char*& out, Emit& emit) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
  const __m128i space = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), inRange(v, 9, 13));
  const __m128i glue = _mm_or_si128(
      _mm_or_si128(inRange(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z'), inRange(v, '/', '9')),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('-')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
  const unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(space));
  const unsigned words = static_cast<unsigned>(_mm_movemask_epi8(glue));
  const unsigned other = ~(spaces | words) & 0xFFFFu;
  // Only bytes before the first byte of another kind count.
  const unsigned valid = other ? (other & -other) - 1 : 0xFFFFu;
  const unsigned g = words & valid;
  unsigned starts = g & ~(g << 1);
  // A run ends where a whitespace byte of the valid part follows it.
  unsigned ends = g & ~(g >> 1) & (valid >> 1);
  while (ends) {
    const unsigned s = static_cast<unsigned>(__builtin_ctz(starts));
    const unsigned e = static_cast<unsigned>(__builtin_ctz(ends));
    const size_t length = e - s + 1;
    if constexpr (kLowercase) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + s));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lowercased(w));
      out += length;
    }
    emit(i + s, length);
    starts &= starts - 1;
    ends &= ends - 1;
  }
  // A word left open continues past the valid part: the scalar scan takes it from its start.
  if (starts) return i + static_cast<unsigned>(__builtin_ctz(starts));
  return i + static_cast<unsigned>(__builtin_popcount(valid));
}
#endif

// Calls emit(offset, length) for every token of the delimiter rewrites and the whitespace split,
// in text order, before the final abbreviation step. With kLowercase, the bytes of the tokens
// are also written to out as the scan goes, lowercased and back to back, so that a term list is
// formed in the same pass (out must have room for text.size() bytes).
//
// Each round of the outer loop yields one token. A token that must stand alone (a single byte,
// a run of full stops, a line-end full stop) ends the word before it; the next round starts at
// it again, so this part reads no byte more than three times. Before each round the block path
// takes whatever plain words it can; when it cannot move on, one round of the byte loop does.
// The scan is linear either way, and nothing recurses.
template <bool kLowercase, typename Emit>
inline void scanTokens(std::string_view text, char* out, Emit&& emit) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  for (;;) {
#if defined(__SSE2__)
    while (i + 32 <= n) {
      const size_t next = scanPlainWords<kLowercase>(p, i, out, emit);
      if (next == i) break;
      i = next;
    }
#endif
    while (i < n && kClasses.of[p[i]] == kSpace) ++i;
    if (i == n) return;
    const size_t start = i;
    for (;;) {
      if constexpr (kLowercase) {
        while (i < n && kClasses.of[p[i]] == kGlue) *out++ = lowerAscii(p[i++]);
      } else {
        while (i < n && kClasses.of[p[i]] == kGlue) ++i;
      }
      if (i == n) break;
      const unsigned char cls = kClasses.of[p[i]];
      if (cls == kSpace) break;
      bool alone;
      if (cls == kSingle) {
        alone = true;
      } else if (cls == kComma) {
        alone = i + 1 < n && isBreak(classOf(p, i + 1));
      } else if (cls == kApostrophe) {
        alone = i + 1 < n && (isBreak(classOf(p, i + 1)) ||
                              (p[i + 1] == ',' && i + 2 < n && isBreak(classOf(p, i + 2))));
      } else {  // kFullStop
        size_t end = i;
        while (end < n && p[end] == '.') ++end;
        size_t after = end;
        while (after < n && p[after] == ' ') ++after;
        const bool lineEnd = after == n || p[after] == '\n';
        const size_t kept = end - i - (lineEnd ? 1 : 0);
        if (kept >= 3 && i > start) break;  // the run stands alone: end the word first
        if constexpr (kLowercase) out = std::fill_n(out, kept, '.');
        i += kept;
        if (kept >= 3) break;
        if (!lineEnd) continue;  // one or two full stops inside a word
        if (i == start) {        // the line-end full stop
          if constexpr (kLowercase) *out++ = '.';
          ++i;
        }
        break;
      }
      if (!alone) {  // a comma or an apostrophe inside a word
        if constexpr (kLowercase) *out++ = static_cast<char>(p[i]);
        ++i;
        continue;
      }
      if (i == start) {
        if constexpr (kLowercase) *out++ = static_cast<char>(p[i]);
        ++i;
      }
      break;
    }
    emit(start, i - start);
  }
}

}  // namespace

bool SimpleTokenizer::isAbbreviation(const std::string& token) {
  return abbreviationSet().contains(token);
}

std::vector<std::string> SimpleTokenizer::splitWithRegex(const std::string& text) const {
  std::string s = text;
  if (splitContractions) {
    s = std::regex_replace(s, WONT_CONTRACTION, "$1ill not");
    s = std::regex_replace(s, SHANT_CONTRACTION, "$1ll not");
    s = std::regex_replace(s, AINT_CONTRACTION, "$1m not");
    for (const auto& re : NOT_CONTRACTIONS) s = std::regex_replace(s, re, "$1 not");
    for (const auto& re : CONTRACTIONS2) s = std::regex_replace(s, re, "$1 $2");
    for (const auto& re : CONTRACTIONS3) s = std::regex_replace(s, re, "$1 $2 $3");
  }
  static const char* const kDelimiterFormats[] = {" $1 ", " $1", " $1", " . ", " $1 "};
  for (size_t k = 0; k < DELIMITERS.size(); ++k) {
    s = std::regex_replace(s, DELIMITERS[k], kDelimiterFormats[k]);
  }

  std::vector<std::string> tokens;
  for (std::sregex_token_iterator it(s.begin(), s.end(), WHITESPACE, -1), last; it != last; ++it) {
    if (it->length() > 0) tokens.push_back(it->str());
  }
  if (tokens.size() >= 2 && tokens.back() == "." && isAbbreviation(tokens[tokens.size() - 2])) {
    tokens.pop_back();
    tokens.back().push_back('.');
  }
  return tokens;
}

std::vector<std::string> SimpleTokenizer::split(const std::string& text) const {
  if (splitContractions) return splitWithRegex(text);
  std::vector<std::string> tokens;
  scanTokens<false>(text, nullptr, [&](size_t offset, size_t length) {
    tokens.emplace_back(text, offset, length);
  });
  if (tokens.size() >= 2 && tokens.back() == "." && isAbbreviation(tokens[tokens.size() - 2])) {
    tokens.pop_back();
    tokens.back().push_back('.');
  }
  return tokens;
}

std::vector<std::string> SimpleTokenizer::termList(std::string_view text) {
  TermBuffer buffer;
  termList(text, buffer);
  return buffer.strings();
}

// Offsets are 32-bit (TermBuffer::ends): the terms of a text take no more bytes than the text,
// so texts up to 4 GiB are covered.
void SimpleTokenizer::termList(std::string_view text, TermBuffer& terms) {
  terms.clear();
  // Room for every term byte up front: the scanner writes the terms through a plain pointer
  // while it reads the text.
  terms.bytes.resize(text.size());
  const char* const in = text.data();
  size_t used = 0;
  // Where the last two tokens lie in the text: the abbreviation test needs the original case.
  size_t prevOffset = 0, prevLength = 0, lastOffset = 0, lastLength = 0;
  scanTokens<true>(text, terms.bytes.data(), [&](size_t offset, size_t length) {
    used += length;
    terms.ends.push_back(static_cast<uint32_t>(used));
    prevOffset = lastOffset;
    prevLength = lastLength;
    lastOffset = offset;
    lastLength = length;
  });
  const size_t count = terms.ends.size();
  if (count >= 2 && lastLength == 1 && in[lastOffset] == '.' &&
      abbreviationSet().contains(text.substr(prevOffset, prevLength))) {
    // The two terms lie back to back: dropping the boundary between them joins the full stop.
    terms.ends.pop_back();
    terms.ends.back() = static_cast<uint32_t>(used);
  }
  terms.bytes.resize(used);
}
