/*
 * Rewrites words byte by byte and measures suffixes character by character, in two functions that
 * share no state.
 */
#include "text/turkish.h"

#include "text/characters.h"

namespace analysis {

std::string_view turkishLowercase(std::string_view word, std::string& out) {
  if (word.find('I') == std::string_view::npos && word.find("\xC4\xB0") == std::string_view::npos) return word;
  // The word must not view out's own bytes, which are cleared here before it is read.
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

size_t pastSuffix(const unsigned char* p, size_t i, size_t n, const uint32_t* kinds) {
  i += static_cast<size_t>(decodeAt(p + i, n - i).length);
  while (i < n) {
    const Decoded d = decodeAt(p + i, n - i);
    const CharKind k = kindAt(d, kinds);
    // An apostrophe ending the text fails the length test and breaks below, so it is not passed.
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

}  // namespace analysis
