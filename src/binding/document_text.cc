#include "document_text.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string_view>

#include "store/shortest_number.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Writes values[first, last) separated by commas, each in its shortest form that reads back as
// the same double (a float widened to its double), so that the store keeps the float nearest to
// the caller's value, and returns the end of the text. A NaN or an infinity is written as a
// word, which is not a JSON number: the store refuses it with "JSON incorrect type". p must hold
// (SHORTEST_NUMBER_CHARS + 1) bytes per value.
template <class Number>
char* WriteNumbers(const Number* first, const Number* last, char* p) {
  for (const Number* v = first; v < last; ++v) {
    if (v != first) *p++ = ',';
    const double value = *v;
    if (std::isnan(value)) {
      std::memcpy(p, "nan", 3);
      p += 3;
    } else if (std::isinf(value)) {
      const std::string_view word = value > 0 ? "inf" : "-inf";
      std::memcpy(p, word.data(), word.size());
      p += word.size();
    } else {
      p = write_shortest(value, p);
    }
  }
  return p;
}

// The embedding's numbers of input, written as WriteNumbers writes them.
char* WriteEmbedding(const DocumentInput& input, char* p) {
  return input.typed ? WriteNumbers(input.floats.data(), input.floats.data() + input.floats.size(), p)
                     : WriteNumbers(input.numbers.data(), input.numbers.data() + input.numbers.size(), p);
}

size_t EmbeddingLength(const DocumentInput& input) { return input.typed ? input.floats.size() : input.numbers.size(); }

// The first position at or after i of a byte that a JSON string must escape (a quote, a
// backslash, a control character), or s.size(); sixteen bytes a step, as texts run to kilobytes.
size_t NextToEscape(std::string_view s, size_t i) {
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), below_space = _mm_set1_epi8(0x1f);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v);  // v <= 0x1f, unsigned
    const __m128i hit = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return n;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static const char HEX[] = "0123456789abcdef";
  size_t i = 0;
  for (;;) {
    const size_t stop = NextToEscape(s, i);
    out.append(s.data() + i, stop - i);
    if (stop == s.size()) return;
    const unsigned char c = static_cast<unsigned char>(s[stop]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    i = stop + 1;
  }
}

bool KnownFloats(const DocumentInput& input, uint64_t dimension, std::vector<float>& floats) {
  floats.clear();
  if (EmbeddingLength(input) != dimension) return false;
  if (input.typed) {
    for (const float f : input.floats) {
      if (!std::isfinite(f)) return false;
    }
    floats.assign(input.floats.begin(), input.floats.end());
    return true;
  }
  for (const double v : input.numbers) {
    if (!std::isfinite(v)) return false;
    floats.push_back(static_cast<float>(v));
  }
  return true;
}

size_t MetadataTextRoom(const DocumentInput& input) {
  size_t room = input.metadata_before.size() + 2 + input.metadata_after.size() + EmbeddingLength(input);  // [, ], commas
  if (input.typed) {
    for (const float f : input.floats) room += shortest_length_bound(f);
  } else {
    for (const double v : input.numbers) room += shortest_length_bound(v);
  }
  return room;
}

size_t WriteMetadataTextAt(const DocumentInput& input, char* start) {
  char* p = start;
  std::memcpy(p, input.metadata_before.data(), input.metadata_before.size());
  p += input.metadata_before.size();
  *p++ = '[';
  p = WriteEmbedding(input, p);
  *p++ = ']';
  std::memcpy(p, input.metadata_after.data(), input.metadata_after.size());
  p += input.metadata_after.size();
  return static_cast<size_t>(p - start);
}

std::string_view WriteMetadataText(const DocumentInput& input, std::string& out) {
  // A buffer reused from call to call: the most any numbers take, without looking at them.
  const size_t room = input.metadata_before.size() + 1 + EmbeddingLength(input) * (SHORTEST_NUMBER_LENGTH + 1) + 1 +
                      input.metadata_after.size();
  if (out.size() < room) out.resize(room);
  return std::string_view(out.data(), WriteMetadataTextAt(input, out.data()));
}

void DocumentText::build(const DocumentInput& input) {
  std::string head;
  head.reserve(input.id.size() + input.text.size() + input.metadata_before.size() + 32);
  head += "{\"id\":\"";
  AppendJsonString(head, input.id);
  head += "\",\"text\":\"";
  AppendJsonString(head, input.text);
  head += "\",\"metadata\":";
  head += input.metadata_before;
  head += '[';
  const size_t tail = 1 + input.metadata_after.size() + 1;
  const size_t room = head.size() + EmbeddingLength(input) * (SHORTEST_NUMBER_CHARS + 1) + tail;
  buffer.reset(new (std::nothrow) char[room + simdjson::SIMDJSON_PADDING]);
  length = 0;
  if (!buffer) return;
  std::memcpy(buffer.get(), head.data(), head.size());
  char* start = buffer.get() + head.size();
  char* end = WriteEmbedding(input, start);
  *end++ = ']';
  std::memcpy(end, input.metadata_after.data(), input.metadata_after.size());
  end += input.metadata_after.size();
  *end++ = '}';
  length = static_cast<size_t>(end - buffer.get());
  std::memset(buffer.get() + length, 0, simdjson::SIMDJSON_PADDING);
}

simdjson::padded_string_view DocumentText::padded() const {
  static const char EMPTY[simdjson::SIMDJSON_PADDING] = {};
  return buffer ? simdjson::padded_string_view(buffer.get(), length, length + simdjson::SIMDJSON_PADDING)
                : simdjson::padded_string_view(EMPTY, 0, simdjson::SIMDJSON_PADDING);
}
