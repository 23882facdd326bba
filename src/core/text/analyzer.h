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
//   ENGLISH  UNICODE, then on every term that is not a character or pair of a script cut by
//            character (Han, Kana, Hangul, and the four below): a
//            final "'s" dropped (the English possessive), the 33 stop words of Lucene's English
//            analyzer dropped, and the Snowball English (Porter2) stemmer of libstemmer.
//   ARABIC ... YIDDISH  One per language whose Snowball stemmer libstemmer ships (but English, which
//            is ENGLISH): UNICODE, then that stemmer on every term that is not a character or pair
//            of the scripts cut by character. No stop words: BM25's idf already weighs them down.
//            TURKISH also ends a word at an apostrophe followed by a letter and drops what follows
//            it up to the end of the word (the suffix of "NFL'de", "Türkiye'nin", "1990'larda"),
//            and lowercases with Turkish's dotted and dotless i (I gives ı, İ gives i).
//
// A Thai, Lao, Khmer or Myanmar letter or digit is cut like a Han character: these scripts too
// are written without spaces between words. Each such character, with the combining marks that
// follow it (vowel signs, tone marks), is a term, and so is each two of them side by side
// ("ภาษา" gives ภ, ภา, า, าษ, ษ, ษา, า). Stores saved before this rule keep their own: their
// snapshots record "unicode" or "english" and open with the rules they were built with
// (cutsSoutheastAsian() false); a snapshot of a store with the rule records "unicode.2" or
// "english.2" (recordedName), a name a reader that lacks the rule refuses.
//
// termList keeps terms in text order, duplicates included. Words of up to 24 bytes are
// remembered with their terms in a table per analyzer shared by all threads (131,072 direct-mapped
// slots, each a sequence lock; 8 MiB of address space, touched where words fall), since most
// words of a text have been seen before and a lookup costs far less than utf8proc or the stemmer.
class Analyzer {
 public:
  // The language kinds stand in the alphabetical order of their names, which knownNames keeps.
  enum Kind : uint8_t {
    SIMPLE, UNICODE, ENGLISH,
    ARABIC, ARMENIAN, BASQUE, CATALAN, DANISH, DUTCH, FINNISH, FRENCH, GERMAN, GREEK, HINDI, HUNGARIAN,
    INDONESIAN, IRISH, ITALIAN, LITHUANIAN, NEPALI, NORWEGIAN, PORTUGUESE, ROMANIAN, RUSSIAN, SERBIAN,
    SPANISH, SWEDISH, TAMIL, TURKISH, YIDDISH,
  };
  static constexpr int KIND_COUNT = YIDDISH + 1;

  constexpr Analyzer() = default;
  constexpr explicit Analyzer(Kind kind) : analyzer_kind(kind) {}

  // The analyzer called name ("simple", "unicode", "english", or a language's name in English,
  // lowercase: "german", "turkish"...); none for any other text.
  static std::optional<Analyzer> fromName(std::string_view name);
  // Every name fromName takes, quoted and listed for a message: "'simple', 'unicode', ... or 'yiddish'".
  static std::string knownNames();
  // The analyzer a snapshot records as name (recordedName, or a name written before the rules
  // changed: "unicode" and "english" then give the analyzer without the Thai, Lao, Khmer and
  // Myanmar rule); none for any other text.
  static std::optional<Analyzer> fromRecordedName(std::string_view name);
  // The name the analyzer goes by: "simple", "unicode", "english", "german"...
  const char* name() const;
  // The name a snapshot records: name(), but "unicode.2" and "english.2" for those two with the
  // Thai, Lao, Khmer and Myanmar rule. At most 15 bytes.
  const char* recordedName() const;
  Kind kind() const { return analyzer_kind; }
  // Whether Thai, Lao, Khmer and Myanmar characters are cut one by one (see above).
  bool cutsSoutheastAsian() const { return !without_southeast_asian; }

  // The term list of a text into reusable storage (ingestion's path): the old terms are replaced.
  void termList(std::string_view text, TermBuffer& terms) const;
  std::vector<std::string> termList(std::string_view text) const;

  // A term given whole by a caller (an element of a terms array): lowercased byte by byte (ASCII
  // A to Z only) for SIMPLE, as terms arrays always were; for the other kinds case-folded
  // and NFKC-normalized as their words are, so that it matches the terms of the same characters,
  // but neither cut, nor stemmed, nor dropped as a stop word. Bytes that are not well-formed
  // UTF-8 are kept as they are.
  std::string termFromWord(std::string_view word) const;

  friend bool operator==(Analyzer a, Analyzer b) {
    return a.analyzer_kind == b.analyzer_kind && a.without_southeast_asian == b.without_southeast_asian;
  }

 private:
  Kind analyzer_kind = SIMPLE;
  bool without_southeast_asian = false;  // a store of "unicode" or "english" opened from an older snapshot
};
