/*
 * Turns JSON metadata texts into typed columns and keeps them by path. A request first looks among
 * the kept columns; what is missing is read in one parallel pass, where each thread parses a
 * contiguous block of documents and numbers strings and array elements in shares of its own. A
 * join then merges the shares in block order and rewrites the payloads from thread numbering to
 * column numbering. Finished columns are published under kept_mutex, while read_mutex is held from
 * the second look-up to the end, so the two are always taken in that order.
 */
#include "metadata_columns.h"

#include <omp.h>

#include <algorithm>
#include <cstring>

#include "simdjson.h"

namespace {

constexpr uint64_t PARALLEL_DOCUMENTS = 2048;

struct BytesHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct BytesEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
using StringIds = boost::unordered_flat_map<std::string, uint32_t, BytesHash, BytesEqual>;

// "source.year" as the JSON pointer "/source/year", with '~' and '/' escaped inside names.
std::string json_pointer(std::string_view dotted) {
  // For example, "a/b.c~d" becomes "/a~1b/c~0d". A dot always separates levels, so a key that
  // itself contains a dot cannot be named.
  std::string out;
  out.reserve(dotted.size() + 8);
  out += '/';
  for (const char c : dotted) {
    if (c == '.') {
      out += '/';
    } else if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

bool names_embedding(std::string_view dotted) {
  // Only the first component counts: "embedding" and "embedding.x" match, "source.embedding" does
  // not. Without a dot, find gives npos and substr keeps the whole name.
  return dotted.substr(0, dotted.find('.')) == "embedding";
}

// One thread's share of a column while it is read: its strings are numbered in the order the
// thread met them and its array offsets count from its own element table; both are renumbered
// when the shares are joined.
struct ColumnShare {
  std::vector<FieldColumn::Element> elements;
  StringIds ids;
  std::vector<std::string> strings;

  // Returns the string's number in this share, adding it when new. Numbers are dense from 0, so
  // they index strings here and the renumbering table in the join. The bytes are copied because
  // the view passed in may point into the parser's buffer, which is reused.
  uint32_t intern(std::string_view s) {
    auto it = ids.find(s);
    if (it != ids.end()) return it->second;
    const uint32_t id = static_cast<uint32_t>(strings.size());
    strings.emplace_back(s);
    ids.emplace(strings.back(), id);
    return id;
  }
};

uint64_t number_bits(double value) {
  // Copies the bits unchanged; as_number reverses it. Equal numbers can differ in payload (0.0 and
  // -0.0), so compare them as doubles.
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A scalar's kind and payload; arrays and objects are OTHER here.
FieldColumn::Element read_scalar(simdjson::ondemand::value& value, ColumnShare& share) {
  simdjson::ondemand::json_type type;
  if (value.type().get(type)) return {ValueKind::OTHER, 0};
  switch (type) {
    case simdjson::ondemand::json_type::number: {
      double number;
      if (value.get_double().get(number)) return {ValueKind::OTHER, 0};
      return {ValueKind::NUMBER, number_bits(number)};
    }
    case simdjson::ondemand::json_type::string: {
      std::string_view s;
      if (value.get_string().get(s)) return {ValueKind::OTHER, 0};
      return {ValueKind::STRING, share.intern(s)};
    }
    case simdjson::ondemand::json_type::boolean: {
      bool b;
      if (value.get_bool().get(b)) return {ValueKind::OTHER, 0};
      return {b ? ValueKind::TRUE_VALUE : ValueKind::FALSE_VALUE, 0};
    }
    case simdjson::ondemand::json_type::null: return {ValueKind::NULL_VALUE, 0};
    default: return {ValueKind::OTHER, 0};
  }
}

FieldColumn::Element read_value(simdjson::ondemand::value& value, ColumnShare& share) {
  simdjson::ondemand::json_type type;
  if (value.type().get(type)) return {ValueKind::OTHER, 0};
  if (type == simdjson::ondemand::json_type::object) return {ValueKind::OTHER, 0};
  if (type != simdjson::ondemand::json_type::array) return read_scalar(value, share);
  simdjson::ondemand::array array;
  if (value.get_array().get(array)) return {ValueKind::OTHER, 0};
  // Elements of this array start here; the mark also serves to drop the ones already added if a
  // later element fails, so that the array becomes OTHER as a whole.
  const size_t first = share.elements.size();
  for (auto element : array) {
    simdjson::ondemand::value item;
    if (element.get(item)) {
      share.elements.resize(first);
      return {ValueKind::OTHER, 0};
    }
    share.elements.push_back(read_scalar(item, share));
  }
  const uint64_t count = share.elements.size() - first;
  // The count sits in the high 32 bits and the first index in the low 32: three elements from
  // index 5 give (3 << 32) | 5. The index is relative to this share until the join adds the
  // thread's base.
  return {ValueKind::ARRAY, (count << 32) | first};
}

}  // namespace

double FieldColumn::as_number(uint64_t payload) {
  double value;
  std::memcpy(&value, &payload, sizeof value);
  return value;
}

uint64_t FieldColumn::memory_usage() const {
  uint64_t bytes = kinds.capacity() * sizeof(ValueKind) + payloads.capacity() * sizeof(uint64_t) +
                   element_table.capacity() * sizeof(Element);
  // In libstdc++ a string of up to 15 bytes lives inside the string object, so longer ones alone
  // add a heap buffer.
  for (const std::string& s : strings) bytes += sizeof(std::string) + (s.size() > 15 ? s.capacity() : 0);
  return bytes;
}

std::vector<std::shared_ptr<const FieldColumn>> MetadataColumns::columns(const std::vector<std::string>& paths,
                                                                         uint64_t count,
                                                                         const MetadataSource& metadata_of) {
  std::vector<std::shared_ptr<const FieldColumn>> found(paths.size());
  auto look_up = [&] {
    std::vector<size_t> missing;
    std::lock_guard<std::mutex> lock(kept_mutex);
    for (size_t p = 0; p < paths.size(); ++p) {
      auto it = kept.find(paths[p]);
      // A column built for another document count is treated as missing and is replaced in the map
      // after the new read; callers that hold the old one keep it through their shared_ptr.
      if (it != kept.end() && it->second->size() == count) {
        found[p] = it->second;
      } else {
        missing.push_back(p);
      }
    }
    return missing;
  };
  // This first look-up does not take read_mutex, so a request whose columns are all kept never
  // waits for a read in progress.
  if (look_up().empty()) return found;

  std::lock_guard<std::mutex> reading(read_mutex);
  // Another thread may have read some of them while this one waited.
  const std::vector<size_t> missing = look_up();
  if (missing.empty()) return found;

  // Distinct paths to read, each once.
  std::vector<std::string> to_read;
  for (const size_t p : missing) {
    if (std::find(to_read.begin(), to_read.end(), paths[p]) == to_read.end()) to_read.push_back(paths[p]);
  }
  const size_t fields = to_read.size();
  std::vector<std::string> pointers(fields);
  std::vector<bool> embedding(fields);
  std::vector<std::shared_ptr<FieldColumn>> built(fields);
  for (size_t f = 0; f < fields; ++f) {
    pointers[f] = json_pointer(to_read[f]);
    embedding[f] = names_embedding(to_read[f]);
    built[f] = std::make_shared<FieldColumn>();
    built[f]->field_path = to_read[f];
    // Documents with an empty text, a text that fails to parse or no such field are skipped below
    // and keep this MISSING with payload 0.
    built[f]->kinds.assign(count, ValueKind::MISSING);
    built[f]->payloads.assign(count, 0);
  }

  // A few documents are read on the calling thread: starting the team would cost more.
  const int threads = count >= PARALLEL_DOCUMENTS ? std::max(1, omp_get_max_threads()) : 1;
  // shares[t * fields + f]: thread t's share of field f.
  std::vector<ColumnShare> shares(static_cast<size_t>(threads) * fields);
  // Every entry starts as count, which closes the last block and leaves empty ranges for threads
  // the team did not get.
  std::vector<uint64_t> block_begin(static_cast<size_t>(threads) + 1, count);
#pragma omp parallel num_threads(threads)
  {
    const uint64_t team = static_cast<uint64_t>(omp_get_num_threads());
    const uint64_t t = static_cast<uint64_t>(omp_get_thread_num());
    // Contiguous blocks in thread order cover every document once: 5000 documents on 4 threads
    // begin at 0, 1250, 2500 and 3750. The join relies on this order.
    const uint64_t begin = count * t / team, end = count * (t + 1) / team;
    block_begin[t] = begin;
    simdjson::ondemand::parser parser;
    std::vector<char> padded;
    for (uint64_t i = begin; i < end; ++i) {
      // Called from several threads at once, so the source must allow that; the view has to stay
      // valid until its bytes are copied below.
      const std::string_view text = metadata_of(i);
      if (text.empty()) continue;
      // simdjson may read past the end of the text, so it needs this padding. The buffer grows but
      // never shrinks, and the padding is zeroed each time because a longer earlier text may have
      // left bytes there.
      if (padded.size() < text.size() + simdjson::SIMDJSON_PADDING) padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
      std::memcpy(padded.data(), text.data(), text.size());
      std::memset(padded.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
      simdjson::ondemand::document document;
      if (parser.iterate(simdjson::padded_string_view(padded.data(), text.size(), padded.size())).get(document)) continue;
      for (size_t f = 0; f < fields; ++f) {
        if (embedding[f]) continue;
        simdjson::ondemand::value value;
        // at_pointer rewinds the document, so the fields can be read in any order.
        if (document.at_pointer(pointers[f]).get(value)) continue;  // absent, or not reachable: MISSING
        const FieldColumn::Element read = read_value(value, shares[t * fields + f]);
        // No lock is needed: each thread writes the entries of its own documents and its own
        // shares.
        built[f]->kinds[i] = read.kind;
        built[f]->payloads[i] = read.payload;
      }
    }
  }

  // Join the shares: one dictionary per column, numbered in document order of first use, and
  // one element table, thread blocks in order.
  for (size_t f = 0; f < fields; ++f) {
    FieldColumn& column = *built[f];
    StringIds ids;
    std::vector<std::vector<uint32_t>> renumber(static_cast<size_t>(threads));
    std::vector<uint64_t> element_base(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
      ColumnShare& share = shares[static_cast<size_t>(t) * fields + f];
      std::vector<uint32_t>& to_global = renumber[static_cast<size_t>(t)];
      to_global.resize(share.strings.size());
      for (size_t s = 0; s < share.strings.size(); ++s) {
        // With thread 0 holding "b", "a" and thread 1 holding "a", "c", the dictionary becomes
        // "b", "a", "c" and thread 1's numbers 0, 1 map to 1, 2.
        auto [it, inserted] = ids.try_emplace(share.strings[s], static_cast<uint32_t>(column.strings.size()));
        if (inserted) column.strings.push_back(share.strings[s]);
        to_global[s] = it->second;
      }
      element_base[static_cast<size_t>(t)] = column.element_table.size();
      for (FieldColumn::Element e : share.elements) {
        if (e.kind == ValueKind::STRING) e.payload = to_global[e.payload];
        column.element_table.push_back(e);
      }
      // Frees the share's memory before the next field is joined.
      share = ColumnShare();
    }
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int t = 0; t < threads; ++t) {
      const std::vector<uint32_t>& to_global = renumber[static_cast<size_t>(t)];
      // Must use the same blocks as the read, since a payload has meaning only with the tables of
      // the thread that wrote it.
      for (uint64_t i = block_begin[static_cast<size_t>(t)]; i < block_begin[static_cast<size_t>(t) + 1]; ++i) {
        if (column.kinds[i] == ValueKind::STRING) {
          column.payloads[i] = to_global[column.payloads[i]];
        } else if (column.kinds[i] == ValueKind::ARRAY) {
          // Adding the base moves the first index and leaves the count: (3 << 32) | 5 with base 10
          // becomes (3 << 32) | 15.
          column.payloads[i] += element_base[static_cast<size_t>(t)];
        }
      }
    }
  }

  std::lock_guard<std::mutex> lock(kept_mutex);
  // Columns enter the map only when complete, and as pointers to const, so readers need no lock on
  // their contents.
  for (size_t f = 0; f < fields; ++f) kept[to_read[f]] = built[f];
  for (size_t p = 0; p < paths.size(); ++p) {
    // A path given twice was read once; both positions receive the same column.
    if (!found[p]) found[p] = kept[paths[p]];
  }
  return found;
}

size_t MetadataColumns::size() const {
  std::lock_guard<std::mutex> lock(kept_mutex);
  return kept.size();
}

uint64_t MetadataColumns::memory_usage() const {
  std::lock_guard<std::mutex> lock(kept_mutex);
  uint64_t bytes = 0;
  for (const auto& [path, column] : kept) bytes += column->memory_usage();
  return bytes;
}
