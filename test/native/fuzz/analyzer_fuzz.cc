// libFuzzer target: the 'unicode' and 'english' analyzers on any bytes, checking what every cut
// promises whatever the text:
//   - both term-list forms (into a TermBuffer, reused, and as strings) give the same terms;
//   - a second cut of the same text gives the same terms (its words then come from the table of
//     words seen, the first time mostly from utf8proc and the stemmer);
//   - every term is non-empty, well-formed UTF-8, and holds no ASCII space, control character or
//     punctuation mark but an apostrophe, and that one only between two other characters (or,
//     left by the English stemmer, at the end);
//   - a term given whole (termFromWord) is cut from any bytes without fault.
// Built by `npm run fuzz` (scripts/fuzz.js).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer.h"

namespace {

constexpr size_t LONGEST_INPUT = 4096;

[[noreturn]] void fail(const char* what, const char* analyzer, std::string_view text, std::string_view term) {
  std::fprintf(stderr, "analyzer fuzz (%s): %s; term:", analyzer, what);
  for (unsigned char c : term) std::fprintf(stderr, " %02X", c);
  std::fprintf(stderr, "\ninput (%zu bytes):", text.size());
  for (size_t i = 0; i < text.size() && i < 512; ++i) std::fprintf(stderr, " %02X", static_cast<unsigned char>(text[i]));
  std::fprintf(stderr, "\n");
  std::abort();
}

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool well_formed(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t length;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + length > s.size()) return false;
    for (size_t j = 1; j < length; ++j) {
      const unsigned char t = static_cast<unsigned char>(s[i + j]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// An ASCII byte a term may hold: a digit, a lowercase letter (ASCII letters are case-folded), or an
// apostrophe inside the term; with 'english' also at its end, where the stemmer may leave one of
// the word (Porter2 makes "seee'" of "seee'es").
bool ascii_allowed(Analyzer analyzer, std::string_view term, size_t i) {
  const char c = term[i];
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) return true;
  return c == '\'' && i > 0 && (i + 1 < term.size() || analyzer.kind() == Analyzer::ENGLISH);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > LONGEST_INPUT) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static TermBuffer reused;  // holds the terms of the previous input, replaced by each cut
  for (const Analyzer analyzer : {Analyzer(Analyzer::UNICODE), Analyzer(Analyzer::ENGLISH)}) {
    const std::vector<std::string> first = analyzer.termList(text);
    analyzer.termList(text, reused);
    if (reused.strings() != first) fail("the two term-list forms differ", analyzer.name(), text, "");
    if (analyzer.termList(text) != first) fail("a second cut differs from the first", analyzer.name(), text, "");
    for (const std::string& term : first) {
      if (term.empty()) fail("an empty term", analyzer.name(), text, term);
      if (!well_formed(term)) fail("a term that is not well-formed UTF-8", analyzer.name(), text, term);
      for (size_t i = 0; i < term.size(); ++i) {
        if (static_cast<unsigned char>(term[i]) < 0x80 && !ascii_allowed(analyzer, term, i)) {
          fail("a term with an ASCII separator", analyzer.name(), text, term);
        }
      }
    }
    (void)analyzer.termFromWord(text);
  }
  return 0;
}
