// libFuzzer target: every analyzer but 'simple' ('unicode', 'english', each language's, and
// 'unicode' with the rules of snapshots written before Thai, Lao, Khmer and Myanmar were cut by
// character) on any bytes, checking what every cut promises whatever the text:
//   - both term-list forms (into a TermBuffer, reused, and as strings) give the same terms;
//   - a second cut of the same text gives the same terms (its words then come from the table of
//     words seen, the first time mostly from utf8proc and the stemmer);
//   - every term is non-empty, well-formed UTF-8, and holds no ASCII space, control character or
//     punctuation mark but an apostrophe, and that one only between two other characters (or,
//     left by a stemmer, at the end), and never with 'turkish', which ends words at apostrophes;
//   - a term given whole (termFromWord) is cut from any bytes without fault.
// Built by `npm run fuzz` (scripts/fuzz.js).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "text/analyzer.h"
#include "simdjson.h"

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

// An ASCII byte a term may hold: a digit, a lowercase letter (ASCII letters are case-folded; with
// 'turkish' no I becomes i, but the I stays out of the term all the same), or an apostrophe
// inside the term; with a stemmer also at its end, where the stemmer may leave one of the word
// (Porter2 makes "seee'" of "seee'es"). No apostrophe at all with 'turkish'.
bool ascii_allowed(Analyzer analyzer, std::string_view term, size_t i) {
  const char c = term[i];
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) return true;
  if (c != '\'' || analyzer.kind() == Analyzer::TURKISH) return false;
  return i > 0 && (i + 1 < term.size() || analyzer.kind() != Analyzer::UNICODE);
}

std::vector<Analyzer> analyzers() {
  std::vector<Analyzer> all;
  for (int kind = Analyzer::UNICODE; kind < Analyzer::KIND_COUNT; ++kind) all.emplace_back(static_cast<Analyzer::Kind>(kind));
  all.push_back(*Analyzer::fromRecordedName("unicode"));
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > LONGEST_INPUT) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static TermBuffer reused;  // holds the terms of the previous input, replaced by each cut
  static const std::vector<Analyzer> all = analyzers();
  for (const Analyzer analyzer : all) {
    const std::vector<std::string> first = analyzer.termList(text);
    analyzer.termList(text, reused);
    if (reused.strings() != first) fail("the two term-list forms differ", analyzer.name(), text, "");
    if (analyzer.termList(text) != first) fail("a second cut differs from the first", analyzer.name(), text, "");
    for (const std::string& term : first) {
      if (term.empty()) fail("an empty term", analyzer.name(), text, term);
      if (!simdjson::validate_utf8(term.data(), term.size())) {
        fail("a term that is not well-formed UTF-8", analyzer.name(), text, term);
      }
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
