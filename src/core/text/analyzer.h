#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/simple_tokenizer.h"

// How a store cuts text into terms, for its documents and its queries alike. A store holds one
// analyzer for its whole life; the analyzer is a plain value (its kind), so copies are free and
// any number of threads may use one at once.
//
//   SIMPLE   SimpleTokenizer's term list, byte for byte: the store's default.
//   UNICODE  Words are maximal runs of Unicode letters, marks and digits of the UTF-8 text (a byte
//            that is not well-formed UTF-8 ends a word and is dropped); an apostrophe (U+0027,
//            U+2019 or U+FF07) with a letter on each side stays inside its word as U+0027; every
//            other character separates words. Each word is case-folded (full Unicode case
//            folding) and NFKC-normalized, default-ignorable characters removed, by utf8proc;
//            a character that normalization turns into a separator (the fraction slash of "¼")
//            cuts the word there. A Han, Hiragana, Katakana or Hangul character is a term of its
//            own, and each two such characters side by side in a word are a term as well
//            ("東京" gives 東, 東京, 京), so that words of scripts written without spaces match
//            by their characters and rank by their pairs.
//   ENGLISH  UNICODE, then on every term that is not a Han, Kana or Hangul character or pair: a
//            final "'s" dropped (the English possessive), the 33 stop words of Lucene's English
//            analyzer dropped, and the Snowball English (Porter2) stemmer of libstemmer.
//
// termList keeps terms in text order, duplicates included. Words of up to 24 bytes are
// remembered with their terms in a table per kind shared by all threads (131,072 direct-mapped
// slots, each a sequence lock; 8 MiB of address space, touched where words fall), since most
// words of a text have been seen before and a lookup costs far less than utf8proc or the stemmer.
class Analyzer {
 public:
  enum Kind : uint8_t { SIMPLE, UNICODE, ENGLISH };

  constexpr Analyzer() = default;
  constexpr explicit Analyzer(Kind kind) : analyzer_kind(kind) {}

  // The analyzer called name ("simple", "unicode" or "english"); none for any other text.
  static std::optional<Analyzer> fromName(std::string_view name);
  // "simple", "unicode" or "english".
  const char* name() const;
  Kind kind() const { return analyzer_kind; }

  // The term list of a text into reusable storage (ingestion's path): the old terms are replaced.
  void termList(std::string_view text, TermBuffer& terms) const;
  std::vector<std::string> termList(std::string_view text) const;

  // A term given whole by a caller (an element of a terms array): lowercased byte by byte (ASCII
  // A to Z only) for SIMPLE, as terms arrays always were; for the other kinds case-folded
  // and NFKC-normalized as their words are, so that it matches the terms of the same characters,
  // but neither cut, nor stemmed, nor dropped as a stop word. Bytes that are not well-formed
  // UTF-8 are kept as they are.
  std::string termFromWord(std::string_view word) const;

  friend bool operator==(Analyzer a, Analyzer b) { return a.analyzer_kind == b.analyzer_kind; }

 private:
  Kind analyzer_kind = SIMPLE;
};
