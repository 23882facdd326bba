#include "text/characters.h"

namespace analysis {

namespace {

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

}  // namespace

const uint32_t* makeBmpTable() {
  auto* table = new uint32_t[0x10000];  // lives as long as the module
  for (int32_t c = 0; c < 0x10000; ++c) table[c] = describe(c);
  return table;
}

}  // namespace analysis
