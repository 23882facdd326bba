#pragma once

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <string>

// What a character is to the analyzers' word cutter: its kind (letter, mark, digit, apostrophe or
// none), whether it belongs to a script cut character by character (Han, Kana, Hangul; Thai, Lao,
// Khmer, Myanmar), its normalized form when that is one code point, and the strict UTF-8 decoding
// and encoding the cutter reads and writes text with. Plain functions and constants, free for any
// number of threads at once; the table of the Basic Multilingual Plane is made on its first use.
namespace analysis {

// Full case folding and NFKC in one pass of utf8proc (decompose with compatibility mappings and
// case folding, then compose), default-ignorable characters (variation selectors, joiners) removed.
inline constexpr utf8proc_option_t NORMALIZE =
    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD |
                                   UTF8PROC_IGNORE);

// What a character is to the word cutter.
enum CharKind : uint8_t { NOT_WORD, LETTER, MARK, DIGIT, APOSTROPHE };

inline CharKind kindOf(int32_t c) {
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
inline constexpr AsciiKinds ASCII_KINDS;

// Han (with radicals, iteration and numeral marks), Hiragana, Katakana (with the prolonged sound
// mark and half-width forms) and Hangul (syllables and jamo): scripts written without spaces
// between words, whose characters become terms one by one and two by two.
inline bool isCjk(int32_t c) {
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
inline bool isSoutheastAsian(int32_t c) {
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
inline constexpr uint32_t MAPPING_BITS = 0x1FFFFF;
inline constexpr int KIND_SHIFT = 21;
inline constexpr uint32_t SIMPLE_BIT = 1u << 24;
inline constexpr uint32_t CJK_BIT = 1u << 25;
inline constexpr uint32_t SOUTHEAST_ASIAN_BIT = 1u << 26;

// The table of the Basic Multilingual Plane, one entry per code point as described above, made by
// the first call of bmpTable (whose later calls are a load, inline): it lives as long as the module.
const uint32_t* makeBmpTable();
inline const uint32_t* bmpTable() {
  static const uint32_t* const table = makeBmpTable();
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

}  // namespace analysis
