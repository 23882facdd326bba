#include "text/analyzer.h"

#include <libstemmer.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <type_traits>
#include <memory>
#include <mutex>

#include "platform/per_thread.h"

namespace {

// Full case folding and NFKC in one pass of utf8proc (decompose with compatibility mappings and
// case folding, then compose), default-ignorable characters (variation selectors, joiners) removed.
constexpr utf8proc_option_t NORMALIZE =
    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD |
                                   UTF8PROC_IGNORE);

// The name of each kind, in the order of Analyzer::Kind.
constexpr const char* KIND_NAMES[Analyzer::KIND_COUNT] = {
    "simple",     "unicode",  "english",   "arabic",     "armenian", "basque",    "catalan",    "danish",
    "dutch",      "finnish",  "french",    "german",     "greek",    "hindi",     "hungarian",  "indonesian",
    "irish",      "italian",  "lithuanian", "nepali",    "norwegian", "portuguese", "romanian", "russian",
    "serbian",    "spanish",  "swedish",   "tamil",      "turkish",  "yiddish"};

// The English stop words of Lucene's EnglishAnalyzer (its ENGLISH_STOP_WORDS_SET).
constexpr std::array<std::string_view, 33> STOP_WORDS = {
    "a",    "an",   "and",   "are",  "as",    "at",   "be",    "but",  "by",   "for",  "if",
    "in",   "into", "is",    "it",   "no",    "not",  "of",    "on",   "or",   "such", "that",
    "the",  "their", "then", "there", "these", "they", "this", "to",   "was",  "will", "with"};

bool isStopWord(std::string_view term) {
  if (term.size() > 5) return false;
  return std::find(STOP_WORDS.begin(), STOP_WORDS.end(), term) != STOP_WORDS.end();
}

// What a character is to the word cutter.
enum CharKind : uint8_t { NOT_WORD, LETTER, MARK, DIGIT, APOSTROPHE };

CharKind kindOf(int32_t c) {
  if (c == 0x27 || c == 0x2019 || c == 0xFF07) return APOSTROPHE;
  const utf8proc_category_t category = utf8proc_category(c);
  if (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) return LETTER;
  if (category >= UTF8PROC_CATEGORY_MN && category <= UTF8PROC_CATEGORY_ME) return MARK;
  if (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO) return DIGIT;
  return NOT_WORD;
}

struct AsciiKinds {
  CharKind of[128];
  constexpr AsciiKinds() : of() {
    for (int c = 0; c < 128; ++c) of[c] = NOT_WORD;
    for (int c = 'a'; c <= 'z'; ++c) of[c] = LETTER;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = LETTER;
    for (int c = '0'; c <= '9'; ++c) of[c] = DIGIT;
    of[static_cast<int>('\'')] = APOSTROPHE;
  }
};
constexpr AsciiKinds ASCII_KINDS;

// Han (with radicals, iteration and numeral marks), Hiragana, Katakana (with the prolonged sound
// mark and half-width forms) and Hangul (syllables and jamo): scripts written without spaces
// between words, whose characters become terms one by one and two by two.
bool isCjk(int32_t c) {
  if (c < 0x1100) return false;
  return (c <= 0x11FF) || (c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3005 && c <= 0x3007) ||
         (c >= 0x3021 && c <= 0x3029) || (c >= 0x3031 && c <= 0x3035) || (c >= 0x3038 && c <= 0x303C) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0x31F0 && c <= 0x31FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA960 && c <= 0xA97F) ||
         (c >= 0xAC00 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFFDC) ||
         (c >= 0x1B000 && c <= 0x1B16F) || (c >= 0x20000 && c <= 0x323AF);
}

// Thai, Lao, Myanmar (with its extensions A and B) and Khmer (with its symbols): scripts written
// without spaces between words too, cut into characters that carry their combining marks.
bool isSoutheastAsian(int32_t c) {
  return (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF) ||
         (c >= 0x19E0 && c <= 0x19FF) || (c >= 0xA9E0 && c <= 0xA9FF) || (c >= 0xAA60 && c <= 0xAA7F);
}

// ---- Characters of the Basic Multilingual Plane, looked up in one table -----------------------
//
// Per code point: its CharKind, whether it is a Han, Kana or Hangul character, whether it is a
// Thai, Lao, Khmer or Myanmar one, and whether it is
// "simple": its full decomposition (compatibility and case folding) starts with a character of
// combining class 0 that composes with nothing before it, and composes back into one code point,
// its mapping. A word of simple characters normalizes character by character (nothing reorders
// and nothing composes across two characters), which spares utf8proc's passes over the word.
// Combining marks, Hangul jamo and the characters whose folding or NFKC gives more than one code
// point (ß, ½, ﬁ) are not simple; a word that holds one is normalized by utf8proc as a whole.
constexpr uint32_t MAPPING_BITS = 0x1FFFFF;
constexpr int KIND_SHIFT = 21;
constexpr uint32_t SIMPLE_BIT = 1u << 24;
constexpr uint32_t CJK_BIT = 1u << 25;
constexpr uint32_t SOUTHEAST_ASIAN_BIT = 1u << 26;

// Whether c is a character that composes with the starter before it: utf8proc marks those with
// a composition index of 0x8000 and above; the Hangul vowel and trailing jamo compose by rule.
bool composesWithPrevious(int32_t c) {
  if ((c >= 0x1161 && c <= 0x1175) || (c >= 0x11A8 && c <= 0x11C2)) return true;
  const uint16_t index = utf8proc_get_property(c)->comb_index;
  return index != UINT16_MAX && index >= 0x8000;
}

uint32_t describe(int32_t c) {
  const CharKind kind = kindOf(c);
  uint32_t entry = static_cast<uint32_t>(kind) << KIND_SHIFT;
  if (isCjk(c)) entry |= CJK_BIT;
  if (isSoutheastAsian(c)) entry |= SOUTHEAST_ASIAN_BIT;
  if (kind == NOT_WORD) return entry;
  if (c == 0x2019) return entry | SIMPLE_BIT | 0x27;  // the word form of the typographic apostrophe
  utf8proc_uint8_t bytes[4];
  const utf8proc_ssize_t length = utf8proc_encode_char(c, bytes);
  utf8proc_int32_t cps[32];
  utf8proc_ssize_t n = utf8proc_decompose(bytes, length, cps, 32, NORMALIZE);
  if (n < 1 || n > 32) return entry;
  if (utf8proc_get_property(cps[0])->combining_class != 0 || composesWithPrevious(cps[0])) return entry;
  n = utf8proc_normalize_utf32(cps, n, NORMALIZE);
  if (n != 1) return entry;
  return entry | SIMPLE_BIT | static_cast<uint32_t>(cps[0]);
}

const uint32_t* bmpTable() {
  static const uint32_t* const table = [] {
    auto* t = new uint32_t[0x10000];  // lives as long as the module
    for (int32_t c = 0; c < 0x10000; ++c) t[c] = describe(c);
    return t;
  }();
  return table;
}

// The code point at p and its length in bytes.
struct Decoded {
  int32_t code_point;
  int length;  // bytes; 1 and code_point -1 for a byte that starts no well-formed sequence
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline Decoded decodeAt(const unsigned char* p, size_t available) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  auto continuation = [&](size_t i) { return i < available && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!continuation(1)) return {-1, 1};
    return {((b0 & 0x1F) << 6) | (p[1] & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return {-1, 1};
    const int32_t c = ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return {-1, 1};
    return {c, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return {-1, 1};
    const int32_t c = ((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF) return {-1, 1};
    return {c, 4};
  }
  return {-1, 1};
}

inline CharKind kindAt(const Decoded& d, const uint32_t* table) {
  if (d.code_point < 0) return NOT_WORD;
  if (d.code_point < 0x80) return ASCII_KINDS.of[d.code_point];
  if (d.code_point < 0x10000) return static_cast<CharKind>((table[d.code_point] >> KIND_SHIFT) & 7);
  return kindOf(d.code_point);
}

inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Words up to this many bytes are remembered with their terms; longer ones (a sentence of
// Japanese is one run of letters) are rarely seen twice.
constexpr size_t CACHED_WORD_BYTES = 24;
constexpr size_t CACHED_TERM_BYTES = 30;  // a remembered word's terms, packed (PackedSink)
// Slots of the table of one kind: 131,072 of 64 bytes, 8 MiB of address space, of which only the
// pages that words fall in are ever touched.
constexpr int WORD_SLOT_BITS = 17;

// A multiply-xorshift hash of a short word, eight bytes a step.
inline uint64_t hashWord(const char* p, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0x94D049BB133111EBull;
  }
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

// A remembered word as it lies in a slot: its length, its terms' length, its bytes and its terms.
struct CachedWord {
  uint8_t key_length;  // 0: no word
  uint8_t packed_length;
  char key[CACHED_WORD_BYTES];
  char packed[CACHED_TERM_BYTES];
};
static_assert(sizeof(CachedWord) == 56);

// The words remembered for one kind, shared by every thread: each word is stemmed and normalized
// about once per process, not once per thread (a load's parse threads all meet the same
// vocabulary). Direct-mapped: a word's slot follows from its hash, and a word that misses takes
// the slot over. Each slot is a sequence lock: a writer makes the version odd, writes, makes it
// even again; a reader copies the slot between two reads of the version and takes the copy only
// when both are the same even number. Readers never wait (a slot being written is a miss), and a
// writer gives up when another holds the slot. All bytes are atomics, so no access is a race.
class WordTable {
 public:
  static size_t indexOf(std::string_view word) { return hashWord(word.data(), word.size()) >> (64 - WORD_SLOT_BITS); }
  void prefetch(size_t index) const { __builtin_prefetch(&slots[index]); }

  // Copies the entry of word, whose slot is index, into found; true when the table holds it.
  bool find(size_t index, std::string_view word, CachedWord& found) {
    Slot& slot = slots[index];
    const uint64_t before = atomic(slot.version).load(std::memory_order_acquire);
    if (before & 1) return false;
    uint64_t words[SLOT_WORDS];
    for (size_t i = 0; i < SLOT_WORDS; ++i) words[i] = atomic(slot.data[i]).load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (atomic(slot.version).load(std::memory_order_relaxed) != before) return false;
    std::memcpy(&found, words, sizeof found);
    if (found.key_length != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {  // a few bytes: a loop beats a call of memcmp
      if (found.key[i] != word[i]) return false;
    }
    return true;
  }

  // Remembers word, whose slot is index, with its packed terms, when both fit a slot.
  void insert(size_t index, std::string_view word, std::string_view packed) {
    if (word.size() > CACHED_WORD_BYTES || packed.size() > CACHED_TERM_BYTES) return;
    Slot& slot = slots[index];
    uint64_t version = atomic(slot.version).load(std::memory_order_relaxed);
    if ((version & 1) || !atomic(slot.version).compare_exchange_strong(version, version + 1, std::memory_order_acquire,
                                                                        std::memory_order_relaxed)) {
      return;
    }
    std::atomic_thread_fence(std::memory_order_release);
    uint64_t words[SLOT_WORDS] = {};
    CachedWord cached{};
    cached.key_length = static_cast<uint8_t>(word.size());
    cached.packed_length = static_cast<uint8_t>(packed.size());
    std::memcpy(cached.key, word.data(), word.size());
    std::memcpy(cached.packed, packed.data(), packed.size());
    std::memcpy(words, &cached, sizeof cached);
    for (size_t i = 0; i < SLOT_WORDS; ++i) atomic(slot.data[i]).store(words[i], std::memory_order_relaxed);
    atomic(slot.version).store(version + 2, std::memory_order_release);
  }

  // The table of an analyzer other than SIMPLE, made on its first use; null when there was no
  // memory for it (words are then not remembered). A process that uses one analyzer pays for one.
  static WordTable* of(Analyzer analyzer) {
    constexpr int TABLES = 2 * Analyzer::KIND_COUNT;  // with and without the Southeast Asian rule
    static std::once_flag made[TABLES];
    static WordTable* tables[TABLES];
    const int index = analyzer.kind() + (analyzer.cutsSoutheastAsian() ? 0 : Analyzer::KIND_COUNT);
    std::call_once(made[index], [index] { tables[index] = make(); });
    return tables[index];
  }

 private:
  static constexpr size_t SLOT_WORDS = sizeof(CachedWord) / 8;
  // Plain words reached only through atomic_ref, so that zeroed memory from calloc is a table
  // of empty slots without constructing anything.
  struct alignas(64) Slot {
    uint64_t version;
    uint64_t data[SLOT_WORDS];
  };
  static_assert(sizeof(Slot) == 64);
  static std::atomic_ref<uint64_t> atomic(uint64_t& word) { return std::atomic_ref<uint64_t>(word); }

  // All-zero memory is a table of empty slots (version 0, no word); a table of plain words begins
  // its life there (an implicit-lifetime type). Its pages are faulted in here, on one thread,
  // rather than by a load's parse threads all at once, whose page-table locks and processor
  // interrupts cost more than the remembered words save. Lives as long as the module.
  static WordTable* make() {
    void* memory = std::calloc(1, sizeof(WordTable));
    // A write to every page (volatile, so that it is not taken for the zeroing calloc did). A
    // read first would map the system's shared zero page, whose replacement at the first write
    // then interrupts every processor the process runs on.
    auto* bytes = static_cast<volatile char*>(memory);
    for (size_t i = 0; memory && i < sizeof(WordTable); i += 4096) bytes[i] = 0;
    return static_cast<WordTable*>(memory);
  }

  Slot slots[size_t{1} << WORD_SLOT_BITS];
};
static_assert(std::is_trivial_v<WordTable>);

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

// The UTF-8 bytes of c into b; their count.
inline size_t encodeUtf8(int32_t c, char* b) {
  size_t n;
  if (c < 0x80) {
    b[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    b[0] = static_cast<char>(0xC0 | (c >> 6));
    b[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (c >> 12));
    b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (c >> 18));
    b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  return n;
}

inline void appendUtf8(std::string& out, int32_t c) {
  char b[4];
  out.append(b, encodeUtf8(c, b));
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

// The stem of a lowercased, normalized word by the kind's Snowball stemmer, as its term to out.
// A stemmer that takes a prefix off may leave an apostrophe at the front (Indonesian makes
// "'x" of "di'x"): it goes, as apostrophes at the edge of a word do. Without a stem (the stemmer
// could not get memory, or it left nothing else) the word stands as it is.
template <class Sink>
__attribute__((noinline)) void appendStem(Analyzer::Kind kind, std::string_view word, Scratch& s, Sink& out) {
  sb_stemmer* stemmer = s.stemmers.of(kind);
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
void finishEnglish(std::string_view word, Scratch& s, Sink& out) {
  if (word.size() >= 3 && word.substr(word.size() - 2) == "'s") word.remove_suffix(2);
  if (word.empty() || isStopWord(word)) return;
  if (word.size() > 2) return appendStem(Analyzer::ENGLISH, word, s, out);
  // Porter2 leaves a word of one or two letters as it is ("hop 3" in its Snowball source).
  out.begin();
  out.bytes().append(word);
  out.end();
}

template <class Sink>
void finishWord(Analyzer::Kind kind, std::string_view word, Scratch& s, Sink& out) {
  if (word.empty()) return;
  if (kind == Analyzer::ENGLISH) return finishEnglish(word, s, out);
  if (kind != Analyzer::UNICODE) return appendStem(kind, word, s, out);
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

// Turkish's lowercase of I and İ, which case folding would make i and i̇: I gives ı, and İ, or
// I with a combining dot above (İ decomposed), gives i. The word itself when it holds neither.
std::string_view turkishLowercase(std::string_view word, std::string& out) {
  if (word.find('I') == std::string_view::npos && word.find("\xC4\xB0") == std::string_view::npos) return word;
  out.clear();
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == 'I') {
      if (word.substr(i + 1, 2) == "\xCC\x87") {
        out += 'i';
        i += 2;
      } else {
        out += "\xC4\xB1";
      }
    } else if (word.substr(i, 2) == "\xC4\xB0") {
      out += 'i';
      ++i;
    } else {
      out += word[i];
    }
  }
  return out;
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

// Where the text goes on after the suffix that follows the apostrophe at i (TURKISH): past the
// apostrophe and the letters, marks and digits after it, and past any further apostrophe with a
// letter after it ("ABD'nin'ki").
size_t pastSuffix(const unsigned char* p, size_t i, size_t n, const uint32_t* kinds) {
  i += static_cast<size_t>(decodeAt(p + i, n - i).length);
  while (i < n) {
    const Decoded d = decodeAt(p + i, n - i);
    const CharKind k = kindAt(d, kinds);
    if (k == APOSTROPHE && i + static_cast<size_t>(d.length) < n) {
      const Decoded next = decodeAt(p + i + d.length, n - i - static_cast<size_t>(d.length));
      if (kindAt(next, kinds) != LETTER) break;
    } else if (k != LETTER && k != MARK && k != DIGIT) {
      break;
    }
    i += static_cast<size_t>(d.length);
  }
  return i;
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
