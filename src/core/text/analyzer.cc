#include "text/analyzer.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/per_thread.h"
#include "text/characters.h"
#include "text/snowball.h"
#include "text/turkish.h"
#include "text/word_table.h"

using namespace analysis;

namespace {

// A word of the text as the cutter found it, with the key it is remembered by (its bytes, ASCII
// lowercased) and its slot in the word table.
struct WordRef {
  uint32_t start;
  uint32_t length;
  bool ascii;  // every byte below 0x80
  const char* key;
  size_t slot;  // SIZE_MAX: not looked up in the table
};

// Per-thread working storage, reused from call to call.
struct Scratch {
  std::vector<utf8proc_int32_t> code_points;
  std::vector<WordRef> words;  // the words of the text being analyzed
  std::string keys;            // their lowercased forms, for the ASCII ones
  std::string word;    // a normalized word
  std::string packed;  // the terms of one word, as the word table keeps them
  std::string turkish;  // a word with Turkish's I and İ lowercased
  std::string cluster;  // a Thai, Lao, Khmer or Myanmar character with its marks
  Stemmers stemmers;
};

PerThread<Scratch> scratches;  // not thread_local: see per_thread.h

__attribute__((noinline)) Scratch& scratch() { return scratches.get(); }

// Case folding and NFKC of valid UTF-8 into s.code_points; false when utf8proc refuses the text.
bool normalize(std::string_view text, Scratch& s) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::vector<utf8proc_int32_t>& cps = s.code_points;
  if (cps.size() < text.size() + 8) cps.resize(text.size() + 8);
  utf8proc_ssize_t n = utf8proc_decompose(bytes, static_cast<utf8proc_ssize_t>(text.size()), cps.data(),
                                          static_cast<utf8proc_ssize_t>(cps.size()), NORMALIZE);
  if (n > static_cast<utf8proc_ssize_t>(cps.size())) {  // compatibility mappings can lengthen a text
    cps.resize(static_cast<size_t>(n));
    n = utf8proc_decompose(bytes, static_cast<utf8proc_ssize_t>(text.size()), cps.data(),
                           static_cast<utf8proc_ssize_t>(cps.size()), NORMALIZE);
  }
  if (n < 0) return false;
  n = utf8proc_normalize_utf32(cps.data(), n, NORMALIZE);
  if (n < 0) return false;
  cps.resize(static_cast<size_t>(n));
  return true;
}

// Where the terms of a word go: straight into the term list, or packed for the word table (each
// term a 16-bit length, then its bytes). A term is begun, appended to and ended.
struct ListSink {
  TermBuffer& terms;
  std::string& bytes() { return terms.bytes; }
  void begin() {}
  void end() { terms.ends.push_back(static_cast<uint32_t>(terms.bytes.size())); }
};

struct PackedSink {
  std::string& packed;
  size_t start = 0;
  std::string& bytes() { return packed; }
  void begin() {
    start = packed.size();
    packed.append(2, '\0');
  }
  void end() {
    const size_t length = packed.size() - start - 2;
    packed[start] = static_cast<char>(length & 0xFF);
    packed[start + 1] = static_cast<char>(length >> 8);
  }
};

// Appends the packed terms of a word table entry to terms.
inline void appendPacked(std::string_view packed, TermBuffer& terms) {
  const auto* p = reinterpret_cast<const unsigned char*>(packed.data());
  for (size_t i = 0; i < packed.size();) {
    const size_t length = static_cast<size_t>(p[i]) | (static_cast<size_t>(p[i + 1]) << 8);
    terms.bytes.append(packed.data() + i + 2, length);
    terms.ends.push_back(static_cast<uint32_t>(terms.bytes.size()));
    i += 2 + length;
  }
}

template <class Sink>
void finishWord(Analyzer::Kind kind, std::string_view word, Scratch& s, Sink& out) {
  if (word.empty()) return;
  if (kind == Analyzer::ENGLISH) return finishEnglish(word, s.stemmers, out);
  if (kind != Analyzer::UNICODE) return appendStem(kind, word, s.stemmers, out);
  out.begin();
  out.bytes().append(word);
  out.end();
}

// The normalized code points of a word (well-formed UTF-8) into s.code_points: character by
// character through the table when every character is simple, else by utf8proc.
bool normalizeWord(std::string_view word, Scratch& s, const uint32_t* table) {
  std::vector<utf8proc_int32_t>& cps = s.code_points;
  cps.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(word.data());
  for (size_t i = 0; i < word.size();) {
    const Decoded d = decodeAt(p + i, word.size() - i);
    if (d.code_point < 0 || d.code_point >= 0x10000 || !(table[d.code_point] & SIMPLE_BIT)) return normalize(word, s);
    cps.push_back(static_cast<utf8proc_int32_t>(table[d.code_point] & MAPPING_BITS));
    i += static_cast<size_t>(d.length);
  }
  return true;
}

// A piece of a word cut again (below): an apostrophe stays only inside a word, so one left at
// an edge of the piece, where a separator or a Han, Kana or Hangul character was, goes; with
// ENGLISH, a piece that is only "'s" is the possessive of the characters before it, and goes.
template <class Sink>
void finishPiece(Analyzer::Kind kind, std::string_view piece, Scratch& s, Sink& out) {
  if (kind == Analyzer::ENGLISH && piece == "'s") return;
  while (!piece.empty() && piece.front() == '\'') piece.remove_prefix(1);
  while (!piece.empty() && piece.back() == '\'') piece.remove_suffix(1);
  finishWord(kind, piece, s, out);
}

// The terms of one character of a script cut by character, given whole with its marks: the pair
// it makes with the character before it in the run, then itself. The character before it, when
// previous_length is not 0, is the last term written, the last previous_length bytes of the
// sink; the character becomes the previous one.
template <class Sink>
void emitCharacter(std::string_view character, size_t& previous_length, Sink& out) {
  std::string& bytes = out.bytes();
  if (previous_length) {
    // The pair put together aside and appended at once: one call into the string, not two, and
    // never a copy from the string into itself.
    char pair[64];
    std::string long_pair;  // a character with many marks: rare
    const size_t length = previous_length + character.size();
    char* into = pair;
    if (length > sizeof pair) {
      long_pair.resize(length);
      into = long_pair.data();
    }
    std::memcpy(into, bytes.data() + bytes.size() - previous_length, previous_length);
    std::memcpy(into + previous_length, character.data(), character.size());
    out.begin();
    bytes.append(into, length);
    out.end();
  }
  out.begin();
  bytes.append(character);
  out.end();
  previous_length = character.size();
}

// The terms of one word that holds a byte of 0x80 or above (or, with TURKISH, a capital I), into
// out. The word is normalized as a whole and cut again: normalization can yield separators, and
// the characters of the scripts cut by character give terms of one and of two characters. A
// Han, Kana or Hangul character is a term at once; a Thai, Lao, Khmer or Myanmar letter or digit
// waits in s.cluster for the marks that follow it.
template <class Sink>
void analyzeUnicodeWord(Analyzer analyzer, std::string_view word, Scratch& s, Sink& out) {
  const Analyzer::Kind kind = analyzer.kind();
  const uint32_t* table = bmpTable();
  if (kind == Analyzer::TURKISH) word = turkishLowercase(word, s.turkish);
  if (!normalizeWord(word, s, table)) return;  // the cutter passes only well-formed UTF-8
  const bool southeast_asian = analyzer.cutsSoutheastAsian();
  std::string& segment = s.word;
  std::string& cluster = s.cluster;
  size_t previous = 0;  // bytes of the character of a cut script just before; 0: none
  segment.clear();
  cluster.clear();
  auto flushCluster = [&] {
    if (cluster.empty()) return;
    emitCharacter(cluster, previous, out);
    cluster.clear();
  };
  for (int32_t c : s.code_points) {
    if (c == 0x2019) c = '\'';  // NFKC keeps the typographic apostrophe; the word form is U+0027
    CharKind k;
    bool cjk;
    bool cut_alone;  // a Thai, Lao, Khmer or Myanmar character that begins a character cut alone
    if (c < 0x10000) {
      k = static_cast<CharKind>((table[c] >> KIND_SHIFT) & 7);
      cjk = (table[c] & CJK_BIT) != 0;
      cut_alone = southeast_asian && (table[c] & SOUTHEAST_ASIAN_BIT) != 0;
    } else {
      k = kindOf(c);
      cjk = isCjk(c);
      cut_alone = false;
    }
    if (k == NOT_WORD) {
      finishPiece(kind, segment, s, out);
      segment.clear();
      flushCluster();
      previous = 0;
      continue;
    }
    if (k == MARK && !cluster.empty()) {  // a vowel sign or tone mark of the waiting character
      appendUtf8(cluster, c);
      continue;
    }
    if (cut_alone && k != MARK) {
      finishPiece(kind, segment, s, out);
      segment.clear();
      flushCluster();
      appendUtf8(cluster, c);
      continue;
    }
    if (cjk) {
      finishPiece(kind, segment, s, out);
      segment.clear();
      flushCluster();
      char one[4];
      emitCharacter(std::string_view(one, encodeUtf8(c, one)), previous, out);
      continue;
    }
    flushCluster();
    previous = 0;
    appendUtf8(segment, c);
  }
  flushCluster();
  finishPiece(kind, segment, s, out);
  segment.clear();
}

// The terms of one word of text into terms.
void analyzeWord(Analyzer analyzer, std::string_view text, const WordRef& w, WordTable* table, Scratch& s,
                 TermBuffer& terms) {
  const Analyzer::Kind kind = analyzer.kind();
  const std::string_view word = text.substr(w.start, w.length);
  if (w.ascii && kind == Analyzer::UNICODE) {  // lowercase is all that folding and NFKC do to ASCII
    const size_t begin = terms.bytes.size();
    terms.bytes.append(word);
    for (size_t i = begin; i < terms.bytes.size(); ++i) terms.bytes[i] = lowerAscii(terms.bytes[i]);
    terms.ends.push_back(static_cast<uint32_t>(terms.bytes.size()));
    return;
  }
  const std::string_view key(w.key, w.length);  // an ASCII word: "The" and "the" share their entry
  if (w.slot == SIZE_MAX) {
    ListSink sink{terms};
    if (w.ascii) {
      finishWord(kind, key, s, sink);
    } else {
      analyzeUnicodeWord(analyzer, word, s, sink);
    }
    return;
  }
  CachedWord found;
  if (table->find(w.slot, key, found)) return appendPacked(std::string_view(found.packed, found.packed_length), terms);
  s.packed.clear();
  PackedSink sink{s.packed};
  if (w.ascii) {
    finishWord(kind, key, s, sink);
  } else {
    analyzeUnicodeWord(analyzer, word, s, sink);
  }
  appendPacked(s.packed, terms);
  table->insert(w.slot, key, s.packed);
}

}  // namespace

std::optional<Analyzer> Analyzer::fromName(std::string_view name) {
  for (int kind = 0; kind < KIND_COUNT; ++kind) {
    if (name == KIND_NAMES[kind]) return Analyzer(static_cast<Kind>(kind));
  }
  return std::nullopt;
}

std::string Analyzer::knownNames() {
  std::string names;
  for (int kind = 0; kind < KIND_COUNT; ++kind) {
    if (kind > 0) names += kind + 1 == KIND_COUNT ? " or " : ", ";
    names += '\'';
    names += KIND_NAMES[kind];
    names += '\'';
  }
  return names;
}

std::optional<Analyzer> Analyzer::fromRecordedName(std::string_view name) {
  if (name == "unicode.2") return Analyzer(UNICODE);
  if (name == "english.2") return Analyzer(ENGLISH);
  std::optional<Analyzer> analyzer = fromName(name);
  if (analyzer && (analyzer->analyzer_kind == UNICODE || analyzer->analyzer_kind == ENGLISH)) {
    analyzer->without_southeast_asian = true;  // recorded before the rule
  }
  return analyzer;
}

const char* Analyzer::name() const { return KIND_NAMES[analyzer_kind]; }

const char* Analyzer::recordedName() const {
  if (!without_southeast_asian && analyzer_kind == UNICODE) return "unicode.2";
  if (!without_southeast_asian && analyzer_kind == ENGLISH) return "english.2";
  return name();
}

// The cutter reads the text once, a code point at a time (ASCII without decoding), and hands
// each word to analyzeWord with whether it is all ASCII.
void Analyzer::termList(std::string_view text, TermBuffer& terms) const {
  if (analyzer_kind == SIMPLE) return SimpleTokenizer::termList(text, terms);
  terms.clear();
  Scratch& s = scratch();
  s.words.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  const uint32_t* kinds = bmpTable();
  const bool turkish = analyzer_kind == TURKISH;
  while (i < n) {
    const Decoded first = decodeAt(p + i, n - i);
    const CharKind first_kind = kindAt(first, kinds);
    if (first_kind == NOT_WORD || first_kind == APOSTROPHE) {
      i += static_cast<size_t>(first.length);
      continue;
    }
    const size_t start = i;
    bool ascii = first.code_point < 0x80;
    // Whether the last letter-or-digit was a letter: a mark continues the character before it.
    bool after_letter = first_kind == LETTER;
    bool before_suffix = false;  // TURKISH: the word ends at an apostrophe that a suffix follows
    i += static_cast<size_t>(first.length);
    while (i < n) {
      if (p[i] < 0x80) {  // the common case, without a decode
        const CharKind k = ASCII_KINDS.of[p[i]];
        if (k == LETTER || k == DIGIT) {
          after_letter = k == LETTER;
          ++i;
          continue;
        }
        if (k != APOSTROPHE) break;
      }
      const Decoded d = decodeAt(p + i, n - i);
      const CharKind k = kindAt(d, kinds);
      if (k == LETTER || k == DIGIT) {
        after_letter = k == LETTER;
      } else if (k == MARK) {
        // continues the letter or digit before it
      } else if (k == APOSTROPHE && (after_letter || turkish) && i + static_cast<size_t>(d.length) < n) {
        const Decoded next = decodeAt(p + i + d.length, n - i - static_cast<size_t>(d.length));
        if (kindAt(next, kinds) != LETTER) break;
        before_suffix = turkish;
        if (turkish) break;
        ascii = ascii && d.code_point < 0x80 && next.code_point < 0x80;
        i += static_cast<size_t>(d.length + next.length);
        continue;
      } else {
        break;
      }
      ascii = ascii && d.code_point < 0x80;
      i += static_cast<size_t>(d.length);
    }
    // Turkish lowercases I as ı: such a word takes the path of the words beyond ASCII.
    if (turkish && ascii && std::memchr(p + start, 'I', i - start)) ascii = false;
    s.words.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(i - start), ascii, nullptr, SIZE_MAX});
    if (before_suffix) i = pastSuffix(p, i, n, kinds);
  }
  // Keys and slots of all the words first, each slot fetched ahead: a slot is a random place in a
  // table larger than the processor's caches, and the fetches of a text's words then overlap
  // instead of each word waiting for its own.
  WordTable* table = WordTable::of(*this);
  s.keys.resize(text.size());  // the lowercased keys take no more bytes than the text
  char* key_bytes = s.keys.data();
  for (WordRef& w : s.words) {
    if (w.ascii && analyzer_kind == UNICODE) continue;
    if (w.ascii) {
      for (uint32_t k = 0; k < w.length; ++k) key_bytes[w.start + k] = lowerAscii(text[w.start + k]);
      w.key = key_bytes + w.start;
    } else {
      w.key = text.data() + w.start;
    }
    // With ENGLISH, table and stemmer skip a word of one or two ASCII letters: its term is the
    // word itself.
    if (table && w.length <= CACHED_WORD_BYTES && !(w.ascii && w.length <= 2 && analyzer_kind == ENGLISH)) {
      w.slot = WordTable::indexOf(std::string_view(w.key, w.length));
      table->prefetch(w.slot);
    }
  }
  for (const WordRef& w : s.words) analyzeWord(*this, text, w, table, s, terms);
}

std::vector<std::string> Analyzer::termList(std::string_view text) const {
  if (analyzer_kind == SIMPLE) return SimpleTokenizer::termList(text);
  TermBuffer buffer;
  termList(text, buffer);
  return buffer.strings();
}

std::string Analyzer::termFromWord(std::string_view word) const {
  Scratch& s = scratch();
  if (analyzer_kind == TURKISH) word = turkishLowercase(word, s.turkish);
  std::string term(word);
  for (char& c : term) c = lowerAscii(c);
  if (analyzer_kind == SIMPLE) return term;
  const bool ascii = std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii || !normalize(word, s)) return term;
  term.clear();
  for (const int32_t c : s.code_points) appendUtf8(term, c == 0x2019 ? '\'' : c);  // as inside words
  return term;
}

