#include "document_text.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>

#include "per_thread.h"
#include "shortest_number.h"
#include "thread_pool.h"
#include "vector_store.h"

namespace {

// Embeddings at least this long have their numbers written by up to NUMBER_WRITERS threads, in
// parts of NUMBERS_PER_PART (WriteEmbedding); shorter ones cost less than waking the threads.
constexpr size_t PARALLEL_NUMBERS = 128;
constexpr unsigned NUMBER_WRITERS = 6;
constexpr size_t NUMBERS_PER_PART = 32;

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

// Where each part of an embedding's text ends (WriteEmbedding); reused from call to call.
PerThread<std::vector<char*>> part_ends;  // not thread_local: see per_thread.h

std::vector<char*>& PartEnds() { return part_ends.get(); }

// Writes values[first, last) separated by commas, each in its shortest form that reads back as
// the same double, so that the store keeps the float nearest to the caller's value, and returns
// the end of the text. A NaN or an infinity is written as a word, which is not a JSON number: the
// store refuses it with "JSON incorrect type". p must hold (SHORTEST_NUMBER_CHARS + 1) bytes per
// value.
char* WriteNumbers(const double* first, const double* last, char* p) {
  for (const double* v = first; v < last; ++v) {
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

// Writes the numbers separated by commas at out, which must hold (SHORTEST_NUMBER_CHARS + 1)
// bytes per value, and returns the end of the text. A long embedding is cut into parts of
// NUMBERS_PER_PART values, written at once by up to NUMBER_WRITERS threads of the module's pool
// (the caller among them), each part into room of its own, and the parts are then joined in
// order: writing the digits is the larger part of a document's cost. Parts go to whichever
// thread is free, so a thread that the system runs late holds up little. The text is the same as
// one thread writes.
char* WriteEmbedding(const std::vector<double>& values, char* const base) {
  constexpr size_t ROOM = SHORTEST_NUMBER_CHARS + 1;
  const size_t n = values.size();
  ThreadPool& pool = ThreadPool::shared();
  const unsigned writers = n >= PARALLEL_NUMBERS ? std::min<unsigned>(NUMBER_WRITERS, pool.slots()) : 1;
  if (writers <= 1) return WriteNumbers(values.data(), values.data() + n, base);
  const size_t parts = (n + NUMBERS_PER_PART - 1) / NUMBERS_PER_PART;
  std::vector<char*>& ends = PartEnds();
  ends.resize(parts);
  // Part w takes values [w * NUMBERS_PER_PART, ...) and writes them at their own offset in base,
  // after a comma unless it is the first.
  pool.parallel_for(
      parts,
      [&](size_t w, unsigned) {
        const size_t first = w * NUMBERS_PER_PART, last = std::min(n, first + NUMBERS_PER_PART);
        char* p = base + first * ROOM;
        if (first > 0) *p++ = ',';
        ends[w] = WriteNumbers(values.data() + first, values.data() + last, p);
      },
      writers);
  char* p = base;
  for (size_t w = 0; w < parts; ++w) {
    const char* start = base + w * NUMBERS_PER_PART * ROOM;
    const size_t length = static_cast<size_t>(ends[w] - start);
    if (p != start) std::memmove(p, start, length);
    p += length;
  }
  return p;
}

}  // namespace

bool KnownFloats(const std::vector<double>& values, uint64_t dimension, std::vector<float>& floats) {
  floats.clear();
  if (values.size() != dimension) return false;
  for (const double v : values) {
    if (!std::isfinite(v)) return false;
    floats.push_back(static_cast<float>(v));
  }
  return true;
}

void DocumentText::build(const DocumentInput& input, bool parallel_numbers) {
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
  const size_t room = head.size() + input.numbers.size() * (SHORTEST_NUMBER_CHARS + 1) + tail;
  buffer.reset(new (std::nothrow) char[room + simdjson::SIMDJSON_PADDING]);
  length = 0;
  if (!buffer) return;
  std::memcpy(buffer.get(), head.data(), head.size());
  char* start = buffer.get() + head.size();
  char* end = parallel_numbers ? WriteEmbedding(input.numbers, start)
                               : WriteNumbers(input.numbers.data(), input.numbers.data() + input.numbers.size(), start);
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
