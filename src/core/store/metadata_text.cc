/*
 * Drops the top-level "embedding" member from the text of a JSON object, finds the position of one
 * member's value, and checks whether a text is JSON. Removal first tries a scan over the bytes
 * that only balances brackets and steps over strings. When the scan meets a shape it does not
 * follow, it puts the output back as it was and a simdjson pass starts again from the same text.
 * The simdjson routes share one scratch per thread, whose padded copy must stay unchanged while
 * values parsed from it are in use.
 */
#include "store/metadata_text.h"

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/per_thread.h"
#include "simdjson.h"

namespace {

constexpr size_t NOT_FOUND = static_cast<size_t>(-1);

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The first position at or after i of a quote, a bracket or a brace, or n. '[' and ']' differ
// from '{' and '}' by the bit 0x20 alone, so two comparisons find all four.
size_t next_quote_or_bracket(const char* s, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), bit = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i folded = _mm_or_si128(v, bit);
    // The quote is compared with the unfolded bytes: folding also turns the control byte 0x02 into
    // 0x22, which is the quote.
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                     _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
    const int mask = _mm_movemask_epi8(hit);
    // Bit k of the mask stands for byte i + k, so the lowest set bit is the earliest hit: mask
    // 0b1000 gives i + 3.
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    const char c = s[i];
    if (c == '"' || c == '[' || c == ']' || c == '{' || c == '}') return i;
  }
  return n;
}

// Past the closing quote of the string that opens at s[i], or NOT_FOUND.
size_t skip_string(const char* s, size_t i, size_t n) {
  for (++i; i < n; ++i) {
    // The byte after a backslash is skipped unseen, so an escaped quote does not end the string:
    // "a\"b" opening at 0 yields 6. A backslash as the last byte runs past n and ends in
    // NOT_FOUND.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return NOT_FOUND;
}

// Past the value that starts at s[i] (not a space), or NOT_FOUND. An array or object ends where
// its brackets balance (their kinds are the parse's business, done when the text was stored); a
// number, true, false or null at the next comma, closing bracket or space.
size_t skip_value(const char* s, size_t i, size_t n) {
  const char c = s[i];
  if (c == '"') return skip_string(s, i, n);
  if (c == '{' || c == '[') {
    // The first hit is the opening bracket at s[i] itself, so depth is at least 1 before any
    // closing one is counted. For [1,{"a":"]"}] it goes 1, 2, 1, 0: the bracket inside the string
    // is stepped over with its string.
    size_t depth = 0;
    for (;;) {
      i = next_quote_or_bracket(s, i, n);
      if (i >= n) return NOT_FOUND;
      const char b = s[i];
      if (b == '"') {
        i = skip_string(s, i, n);
        if (i == NOT_FOUND) return NOT_FOUND;
        continue;
      }
      if (b == '{' || b == '[') {
        ++depth;
      } else if (--depth == 0) {
        return i + 1;
      }
      ++i;
    }
  }
  const size_t begin = i;
  while (i < n && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_space(s[i])) ++i;
  // An empty token means the value is missing, as in {"a":,}.
  return i == begin ? NOT_FOUND : i;
}

struct MetadataScratch {
  simdjson::ondemand::parser parser;
  simdjson::dom::parser checker;  // is_json_text: a whole parse, every value checked
  std::string padded;
};
PerThread<MetadataScratch> metadata_scratches;  // not thread_local: see per_thread.h

}  // namespace

void append_metadata_without_embedding(std::string_view json, std::string& out) {
  if (!scan_metadata_without_embedding(json, out)) append_metadata_without_embedding_parsed(json, out);
}

bool scan_metadata_without_embedding(std::string_view json, std::string& out) {
  const char* const s = json.data();
  const size_t n = json.size();
  const size_t start = out.size();
  auto parsed = [&] {
    out.resize(start);
    return false;
  };
  size_t i = 0;
  auto spaces = [&] {
    while (i < n && is_space(s[i])) ++i;
  };
  spaces();
  if (i >= n || s[i] != '{') return parsed();
  ++i;
  spaces();
  out += '{';
  if (i < n && s[i] == '}') {
    out += '}';
    return true;
  }
  bool first = true;
  for (;;) {
    if (i >= n || s[i] != '"') return parsed();
    const size_t key_end = skip_string(s, i, n);
    if (key_end == NOT_FOUND) return parsed();
    // The key as written between its quotes, escapes not decoded: for "id" at i = 1, key_end is 5
    // and the length 5 - 1 - 2 = 2. The parser route compares escaped keys too, so both judge a
    // key alike.
    const std::string_view key(s + i + 1, key_end - i - 2);
    i = key_end;
    spaces();
    if (i >= n || s[i] != ':') return parsed();
    ++i;
    spaces();
    if (i >= n) return parsed();
    const size_t value_begin = i;
    const size_t value_end = skip_value(s, i, n);
    if (value_end == NOT_FOUND) return parsed();
    if (key != "embedding") {
      // The comma depends on members written, not members read, so {"embedding":[1],"a":2} becomes
      // {"a":2}.
      if (!first) out += ',';
      first = false;
      out += '"';
      out.append(key);
      out += "\":";
      out.append(s + value_begin, value_end - value_begin);
    }
    i = value_end;
    spaces();
    if (i >= n) return parsed();
    if (s[i] == '}') {
      out += '}';
      return true;
    }
    if (s[i] != ',') return parsed();
    ++i;
    spaces();
  }
}

// On success [begin, end) is the value's range in json: key a in {"a": 1} gives 6 and 7. The first
// of duplicate keys wins, yet the scan goes on to the end, so begin and end may have been set even
// when the result is false.
bool find_member_value(std::string_view json, std::string_view key, size_t& begin, size_t& end) {
  const char* const s = json.data();
  const size_t n = json.size();
  size_t i = 0;
  bool found = false;
  auto spaces = [&] {
    while (i < n && is_space(s[i])) ++i;
  };
  spaces();
  if (i >= n || s[i] != '{') return false;
  ++i;
  spaces();
  if (i < n && s[i] == '}') return false;
  for (;;) {
    if (i >= n || s[i] != '"') return false;
    const size_t key_end = skip_string(s, i, n);
    if (key_end == NOT_FOUND) return false;
    const std::string_view name(s + i + 1, key_end - i - 2);
    i = key_end;
    spaces();
    if (i >= n || s[i] != ':') return false;
    ++i;
    spaces();
    if (i >= n) return false;
    const size_t value_end = skip_value(s, i, n);
    if (value_end == NOT_FOUND) return false;
    if (!found && name == key) {
      found = true;
      begin = i;
      end = value_end;
    }
    i = value_end;
    spaces();
    if (i >= n) return false;
    if (s[i] == '}') {
      ++i;
      spaces();
      return found && i == n;
    }
    if (s[i] != ',') return false;
    ++i;
    spaces();
  }
}

void append_metadata_without_embedding_parsed(std::string_view json, std::string& out) {
  const size_t start = out.size();
  // Any failure discards the members written so far and appends the whole text, embedding
  // included, so no member is lost.
  auto as_it_is = [&] {
    out.resize(start);
    out.append(json);
  };
  MetadataScratch* scratch = metadata_scratches.find();
  if (!scratch) return as_it_is();
  simdjson::ondemand::parser& parser = scratch->parser;
  std::string& padded = scratch->padded;
  padded.assign(json);
  // simdjson may read past the end of the text, so the copy carries its padding; the length passed
  // on leaves the padding out.
  padded.append(simdjson::SIMDJSON_PADDING, '\0');
  simdjson::ondemand::document document;
  simdjson::ondemand::object object;
  if (parser.iterate(simdjson::padded_string_view(padded.data(), json.size(), padded.size())).get(document) ||
      document.get_object().get(object)) {
    return as_it_is();
  }
  out += '{';
  bool first = true;
  for (auto field : object) {
    std::string_view key, raw;
    simdjson::ondemand::value value;
    if (field.escaped_key().get(key) || field.value().get(value)) return as_it_is();
    if (key == "embedding") continue;  // left unread: the iteration steps over it
    if (value.raw_json().get(raw)) return as_it_is();
    while (!raw.empty() && is_space(raw.back())) raw.remove_suffix(1);
    if (!first) out += ',';
    first = false;
    out += '"';
    out.append(key);
    out += "\":";
    out.append(raw);
  }
  out += '}';
}

bool is_json_text(std::string_view json) {
  MetadataScratch* scratch = metadata_scratches.find();
  // Thrown rather than returned as false, which would call a valid text invalid for want of
  // memory.
  if (!scratch) throw std::bad_alloc();
  std::string& padded = scratch->padded;
  padded.assign(json);
  padded.append(simdjson::SIMDJSON_PADDING, '\0');
  simdjson::dom::element parsed;
  // The false tells the parser that the buffer is already padded, so it makes no copy of its own.
  return !scratch->checker.parse(padded.data(), json.size(), false).get(parsed);
}
