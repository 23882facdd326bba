#include "document_text.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string_view>

#include "shortest_number.h"

namespace {

// Appends s as JSON string content: quote, backslash and control characters escaped, every
// other byte as it is.
void AppendJsonString(std::string& out, const std::string& s) {
  static const char HEX[] = "0123456789abcdef";
  const char* run = s.data();  // bytes copied as they are, appended a run at a time
  const char* const end = s.data() + s.size();
  for (const char* p = run; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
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
  }
  out.append(run, end);
}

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

}  // namespace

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

std::string_view WriteMetadataText(const DocumentInput& input, std::string& out) {
  const size_t room = input.metadata_before.size() + 1 + EmbeddingLength(input) * (SHORTEST_NUMBER_CHARS + 1) + 1 +
                      input.metadata_after.size();
  if (out.size() < room) out.resize(room);
  char* const start = out.data();
  char* p = start;
  std::memcpy(p, input.metadata_before.data(), input.metadata_before.size());
  p += input.metadata_before.size();
  *p++ = '[';
  p = WriteEmbedding(input, p);
  *p++ = ']';
  std::memcpy(p, input.metadata_after.data(), input.metadata_after.size());
  p += input.metadata_after.size();
  return std::string_view(start, static_cast<size_t>(p - start));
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
