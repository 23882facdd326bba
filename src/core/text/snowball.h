#pragma once

#include <libstemmer.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "text/analyzer.h"

// The languages of the analyzers and their Snowball stemmers (libstemmer), and the English steps
// (possessive, stop words, Porter2).
namespace analysis {

// The name of each kind, in the order of Analyzer::Kind.
inline constexpr const char* KIND_NAMES[Analyzer::KIND_COUNT] = {
    "simple",     "unicode",  "english",   "arabic",     "armenian", "basque",    "catalan",    "danish",
    "dutch",      "finnish",  "french",    "german",     "greek",    "hindi",     "hungarian",  "indonesian",
    "irish",      "italian",  "lithuanian", "nepali",    "norwegian", "portuguese", "romanian", "russian",
    "serbian",    "spanish",  "swedish",   "tamil",      "turkish",  "yiddish"};

// The English stop words of Lucene's EnglishAnalyzer (its ENGLISH_STOP_WORDS_SET).
inline constexpr std::array<std::string_view, 33> STOP_WORDS = {
    "a",    "an",   "and",   "are",  "as",    "at",   "be",    "but",  "by",   "for",  "if",
    "in",   "into", "is",    "it",   "no",    "not",  "of",    "on",   "or",   "such", "that",
    "the",  "their", "then", "there", "these", "they", "this", "to",   "was",  "will", "with"};

inline bool isStopWord(std::string_view term) {
  if (term.size() > 5) return false;
  return std::find(STOP_WORDS.begin(), STOP_WORDS.end(), term) != STOP_WORDS.end();
}

// The libstemmer instances of one thread, one per language, made on first use: an instance keeps
// its state between calls and must not be shared.
class Stemmers {
 public:
  Stemmers() = default;
  Stemmers(const Stemmers&) = delete;
  Stemmers& operator=(const Stemmers&) = delete;
  ~Stemmers() {
    for (sb_stemmer* stemmer : stemmers) {
      if (stemmer) sb_stemmer_delete(stemmer);
    }
  }
  // Null when libstemmer could not make it (no memory): the words of the kind then stand unstemmed.
  sb_stemmer* of(Analyzer::Kind kind) {
    if (!tried[kind]) {
      tried[kind] = true;
      // Each kind from ENGLISH on is named after its Snowball algorithm.
      if (kind >= Analyzer::ENGLISH) stemmers[kind] = sb_stemmer_new(KIND_NAMES[kind], "UTF_8");
    }
    return stemmers[kind];
  }

 private:
  sb_stemmer* stemmers[Analyzer::KIND_COUNT] = {};
  bool tried[Analyzer::KIND_COUNT] = {};
};

// The stem of a lowercased, normalized word by the kind's Snowball stemmer, as its term to out.
// A stemmer that takes a prefix off may leave an apostrophe at the front (Indonesian makes
// "'x" of "di'x"): it goes, as apostrophes at the edge of a word do. Without a stem (the stemmer
// could not get memory, or it left nothing else) the word stands as it is.
template <class Sink>
__attribute__((noinline)) void appendStem(Analyzer::Kind kind, std::string_view word, Stemmers& stemmers, Sink& out) {
  sb_stemmer* stemmer = stemmers.of(kind);
  const sb_symbol* stem = nullptr;
  if (stemmer) stem = sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  std::string_view stemmed;
  if (stem) stemmed = std::string_view(reinterpret_cast<const char*>(stem), static_cast<size_t>(sb_stemmer_length(stemmer)));
  while (!stemmed.empty() && stemmed.front() == '\'') stemmed.remove_prefix(1);
  out.begin();
  if (!stemmed.empty()) {
    out.bytes().append(stemmed);
  } else {
    out.bytes().append(word);
  }
  out.end();
}

// The English steps on one lowercased, normalized word: its term to out unless it is a stop word.
template <class Sink>
void finishEnglish(std::string_view word, Stemmers& stemmers, Sink& out) {
  if (word.size() >= 3 && word.substr(word.size() - 2) == "'s") word.remove_suffix(2);
  if (word.empty() || isStopWord(word)) return;
  if (word.size() > 2) return appendStem(Analyzer::ENGLISH, word, stemmers, out);
  // Porter2 leaves a word of one or two letters as it is ("hop 3" in its Snowball source).
  out.begin();
  out.bytes().append(word);
  out.end();
}

}  // namespace analysis
