#include "simple_tokenizer.h"

#include <cstddef>
#include <functional>
#include <locale>
#include <set>
#include <utility>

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

// Calls emit(offset, length) for every token of the delimiter rewrites and the whitespace split,
// in text order, before the final abbreviation step.
template <typename Emit>
inline void scanTokens(std::string_view text, Emit&& emit) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  size_t start = 0;  // start of the word being built; i == start when there is none
  auto endWord = [&]() {
    if (i > start) emit(start, i - start);
  };
  while (i < n) {
    // The common case: word bytes.
    while (i < n && kClasses.of[p[i]] == kGlue) ++i;
    if (i == n) break;
    switch (kClasses.of[p[i]]) {
      case kSpace:
        endWord();
        ++i;
        while (i < n && kClasses.of[p[i]] == kSpace) ++i;
        start = i;
        break;
      case kSingle:
        endWord();
        emit(i, 1);
        start = ++i;
        break;
      case kComma:
        if (i + 1 < n && isBreak(classOf(p, i + 1))) {
          endWord();
          emit(i, 1);
          start = ++i;
        } else {
          ++i;
        }
        break;
      case kApostrophe:
        if (i + 1 < n && (isBreak(classOf(p, i + 1)) ||
                          (p[i + 1] == ',' && i + 2 < n && isBreak(classOf(p, i + 2))))) {
          endWord();
          emit(i, 1);
          start = ++i;
        } else {
          ++i;
        }
        break;
      default: {  // kFullStop
        const size_t run = i;
        size_t end = i;
        while (end < n && p[end] == '.') ++end;
        size_t after = end;
        while (after < n && p[after] == ' ') ++after;
        const bool lineEnd = after == n || p[after] == '\n';
        const size_t kept = end - run - (lineEnd ? 1 : 0);
        if (kept >= 3) {
          endWord();
          emit(run, kept);
          start = run + kept;
        }
        i = run + kept;
        if (lineEnd) {
          endWord();
          emit(i, 1);
          // The spaces (and the line feed) after it separate tokens anyway.
          i = after;
          start = i;
        }
        break;
      }
    }
  }
  endWord();
}

inline char lowerAscii(char c) {
  return static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26) ? 'a' - 'A' : 0));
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
  for (std::sregex_token_iterator it(s.begin(), s.end(), WHITESPACE, -1), last; it != last;
       ++it) {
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
  scanTokens(text, [&](size_t offset, size_t length) { tokens.emplace_back(text, offset, length); });
  if (tokens.size() >= 2 && tokens.back() == "." && isAbbreviation(tokens[tokens.size() - 2])) {
    tokens.pop_back();
    tokens.back().push_back('.');
  }
  return tokens;
}

std::vector<std::string> SimpleTokenizer::termList(std::string_view text) {
  TermBuffer buffer;
  termList(text, buffer);
  std::vector<std::string> terms;
  terms.reserve(buffer.size());
  for (size_t i = 0; i < buffer.size(); ++i) terms.emplace_back(buffer[i]);
  return terms;
}

// Offsets are 32-bit (TermBuffer::ends): the terms of a text take no more bytes than the text,
// so texts up to 4 GiB are covered.
void SimpleTokenizer::termList(std::string_view text, TermBuffer& terms) {
  terms.clear();
  // Room for every term byte up front, so that the scanner writes through a plain pointer.
  terms.bytes.resize(text.size());
  char* const out = terms.bytes.data();
  const char* const in = text.data();
  size_t used = 0;
  // Where the previous token lies in the text: the abbreviation test needs its original case.
  size_t prevOffset = 0, prevLength = 0, lastOffset = 0, lastLength = 0;
  scanTokens(text, [&](size_t offset, size_t length) {
    const char* src = in + offset;
    char* dst = out + used;
    for (size_t k = 0; k < length; ++k) dst[k] = lowerAscii(src[k]);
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
