#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

// Terms back to back in one buffer: term i is bytes[begin(i), ends[i]). Reused across calls so
// that forming a term list does not allocate once the buffer has grown.
struct TermBuffer {
  std::string bytes;
  std::vector<uint32_t> ends;

  void clear() { bytes.clear(); ends.clear(); }
  size_t size() const { return ends.size(); }
  std::string_view operator[](size_t i) const {
    uint32_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(begin, ends[i] - begin);
  }
  // The terms as strings of their own, in order.
  std::vector<std::string> strings() const {
    std::vector<std::string> terms;
    terms.reserve(size());
    for (size_t i = 0; i < size(); ++i) terms.emplace_back((*this)[i]);
    return terms;
  }
};

// Cuts text into word and punctuation tokens. Text is bytes: character classes are those of the
// classic locale, and every byte of 0x80 or above is a token of its own.
//
// split runs the reference pipeline of regular-expression rewrites (an optional contraction
// phase, then five delimiter rewrites), splits on whitespace and joins a final "." to a known
// abbreviation. With splitContractions false, which is how ingestion and every query use it,
// split runs a hand-written byte scanner instead whose output equals the pipeline's for every
// input: the standard library's regex executor recurses once per byte of a repeated match and
// overflows the stack on long runs of whitespace or full stops (some thousand bytes), and it
// reads a few MB/s. The scanner is linear, non-recursive and two orders of magnitude faster.
// splitWithRegex keeps the pipeline callable for comparison.
//
// The class constants are compiled once while the module loads and are never changed, so split
// and isAbbreviation may run on any number of threads at once.
class SimpleTokenizer {
 public:
  bool splitContractions = false;

  static const std::regex WONT_CONTRACTION;
  static const std::regex SHANT_CONTRACTION;
  static const std::regex AINT_CONTRACTION;
  static const std::vector<std::regex> NOT_CONTRACTIONS;
  static const std::vector<std::regex> CONTRACTIONS2;
  static const std::vector<std::regex> CONTRACTIONS3;
  static const std::vector<std::regex> DELIMITERS;
  static const std::regex WHITESPACE;

  std::vector<std::string> split(const std::string& text) const;
  // The regular-expression pipeline, whatever splitContractions says for the scanner.
  std::vector<std::string> splitWithRegex(const std::string& text) const;
  static bool isAbbreviation(const std::string& token);

  // The term list of a text: the tokens of split with splitContractions false, each lowercased
  // byte by byte (ASCII A to Z only), in text order, duplicates included.
  static std::vector<std::string> termList(std::string_view text);

  // The same term list into reusable storage, without a string per term (ingestion's path).
  static void termList(std::string_view text, TermBuffer& terms);
};
