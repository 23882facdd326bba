#include "filter/metadata_columns.h"

#include <algorithm>
#include <cstring>

#include "simdjson.h"
#include "platform/thread_pool.h"
#include "platform/mutex.h"

namespace {

// Documents read per task of the pool, and the fewest worth starting the pool's threads for.
constexpr uint64_t READ_TASK = 512;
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

// The members after a leading embedding, when text begins with one: {"embedding":[...], then
// the rest. The store's metadata texts usually do, and their embedding is kilobytes of numbers
// that no column reads; its array holds only numbers (ingestion refuses anything else), so it
// ends at the first ']' and is passed over with memchr instead of being parsed. The result is
// the text after the comma that follows it (up to the closing brace), "}" when the embedding is
// the only member, or empty when text does not begin so (it is then parsed whole).
std::string_view after_leading_embedding(std::string_view text) {
  constexpr std::string_view KEY = "\"embedding\"";
  size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  skip_space();
  if (i >= text.size() || text[i] != '{') return {};
  ++i;
  skip_space();
  if (text.compare(i, KEY.size(), KEY) != 0) return {};
  i += KEY.size();
  skip_space();
  if (i >= text.size() || text[i] != ':') return {};
  ++i;
  skip_space();
  if (i >= text.size() || text[i] != '[') return {};
  const void* close = std::memchr(text.data() + i, ']', text.size() - i);
  if (!close) return {};
  i = static_cast<size_t>(static_cast<const char*>(close) - text.data()) + 1;
  skip_space();
  if (i < text.size() && text[i] == ',') return text.substr(i + 1);
  if (i < text.size() && text[i] == '}') return text.substr(i);
  return {};
}

bool names_embedding(std::string_view dotted) {
  return dotted.substr(0, dotted.find('.')) == "embedding";
}

// One thread's share of a column while it is read: its strings are numbered in the order the
// thread met them and its array offsets count from its own element table; both are renumbered
// when the shares are joined.
struct ColumnShare {
  std::vector<FieldColumn::Element> elements;
  StringIds ids;
  std::vector<std::string> strings;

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
  return {ValueKind::ARRAY, (count << 32) | first};
}

// A thread's parser of metadata texts, and the padded copy of the text it parses.
struct MetadataReader {
  simdjson::ondemand::parser parser;
  std::vector<char> padded;

  // Parses what of stored a column reads: "{" and the members after a leading embedding, or the
  // whole text. False for an empty text or one that does not begin as JSON.
  bool parse(std::string_view stored, simdjson::ondemand::document& document) {
    if (stored.empty()) return false;
    const std::string_view rest = after_leading_embedding(stored);
    const std::string_view head = rest.empty() ? std::string_view() : std::string_view("{");
    const std::string_view tail = rest.empty() ? stored : rest;
    const size_t length = head.size() + tail.size();
    if (padded.size() < length + simdjson::SIMDJSON_PADDING) padded.resize(length + simdjson::SIMDJSON_PADDING);
    if (!head.empty()) std::memcpy(padded.data(), head.data(), head.size());
    std::memcpy(padded.data() + head.size(), tail.data(), tail.size());
    std::memset(padded.data() + length, 0, simdjson::SIMDJSON_PADDING);
    return !parser.iterate(simdjson::padded_string_view(padded.data(), length, padded.size())).get(document);
  }
};

// One column's shares joined (one share per slot of the pool, in slot order): its dictionary,
// numbered in slot order, its element table, slots in order, and per slot the number in the
// dictionary of each of the slot's strings and where the slot's elements begin in the table.
struct JoinedShares {
  std::vector<FieldColumn::StringEntry> string_entries;
  std::vector<char> string_bytes;
  std::vector<FieldColumn::Element> element_table;
  std::vector<std::vector<uint32_t>> renumber;
  std::vector<uint64_t> element_base;
};

// Joins the shares, each emptied once it is joined.
JoinedShares join_shares(const std::vector<ColumnShare*>& shares) {
  JoinedShares joined;
  joined.renumber.resize(shares.size());
  joined.element_base.resize(shares.size());
  StringIds ids;
  for (size_t slot = 0; slot < shares.size(); ++slot) {
    ColumnShare& share = *shares[slot];
    std::vector<uint32_t>& to_global = joined.renumber[slot];
    to_global.resize(share.strings.size());
    for (size_t s = 0; s < share.strings.size(); ++s) {
      auto [it, inserted] = ids.try_emplace(share.strings[s], static_cast<uint32_t>(joined.string_entries.size()));
      if (inserted) {
        joined.string_entries.push_back({joined.string_bytes.size(), share.strings[s].size()});
        joined.string_bytes.insert(joined.string_bytes.end(), share.strings[s].begin(), share.strings[s].end());
      }
      to_global[s] = it->second;
    }
    joined.element_base[slot] = joined.element_table.size();
    for (FieldColumn::Element e : share.elements) {
      if (e.kind == ValueKind::STRING) e.payload = to_global[e.payload];
      joined.element_table.push_back(e);
    }
    share = ColumnShare();
  }
  return joined;
}

}  // namespace

double FieldColumn::as_number(uint64_t payload) {
  double value;
  std::memcpy(&value, &payload, sizeof value);
  return value;
}

uint64_t FieldColumn::memory_usage() const {
  return kinds.capacity() * sizeof(ValueKind) + payloads.capacity() * sizeof(uint64_t) +
         element_table.capacity() * sizeof(Element) + string_entries.capacity() * sizeof(StringEntry) +
         string_bytes.capacity();
}

void FieldColumn::point_at_storage() {
  view.size = kinds.size();
  view.kinds = kinds.data();
  view.payloads = payloads.data();
  view.elements = element_table.data();
  view.element_count = element_table.size();
  view.strings = string_entries.data();
  view.string_count = string_entries.size();
  view.string_bytes = string_bytes.data();
  view.string_bytes_length = string_bytes.size();
}

std::shared_ptr<const FieldColumn> FieldColumn::over(std::string path, const Arrays& arrays,
                                                     std::shared_ptr<void> owner) {
  auto column = std::make_shared<FieldColumn>();
  column->field_path = std::move(path);
  column->view = arrays;
  column->owner = std::move(owner);
  return column;
}

std::vector<size_t> MetadataColumns::find_kept(const std::vector<std::string>& paths, uint64_t count,
                                               std::vector<std::shared_ptr<const FieldColumn>>& found) const {
  std::vector<size_t> missing;
  MutexLock lock(kept_mutex);
  for (size_t p = 0; p < paths.size(); ++p) {
    auto it = kept.find(paths[p]);
    if (it != kept.end() && it->second->size() == count) {
      found[p] = it->second;
    } else {
      missing.push_back(p);
    }
  }
  return missing;
}

std::vector<std::shared_ptr<const FieldColumn>> MetadataColumns::columns(const std::vector<std::string>& paths,
                                                                         uint64_t count,
                                                                         const MetadataSource& metadata_of) {
  std::vector<std::shared_ptr<const FieldColumn>> found(paths.size());
  if (find_kept(paths, count, found).empty()) return found;

  MutexLock reading(read_mutex);
  // Another thread may have read some of them while this one waited.
  const std::vector<size_t> missing = find_kept(paths, count, found);
  if (missing.empty()) return found;

  // Distinct paths to read, each once.
  std::vector<std::string> to_read;
  for (const size_t p : missing) {
    if (std::find(to_read.begin(), to_read.end(), paths[p]) == to_read.end()) to_read.push_back(paths[p]);
  }
  const std::vector<std::shared_ptr<FieldColumn>> built = read_columns(to_read, count, metadata_of);

  MutexLock lock(kept_mutex);
  for (size_t f = 0; f < to_read.size(); ++f) kept[to_read[f]] = built[f];
  for (size_t p = 0; p < paths.size(); ++p) {
    if (!found[p]) found[p] = kept[paths[p]];
  }
  return found;
}

std::vector<std::shared_ptr<FieldColumn>> MetadataColumns::read_columns(const std::vector<std::string>& paths,
                                                                        uint64_t count,
                                                                        const MetadataSource& metadata_of) {
  const size_t fields = paths.size();
  std::vector<std::string> pointers(fields);
  std::vector<bool> embedding(fields);
  std::vector<std::shared_ptr<FieldColumn>> built(fields);
  for (size_t f = 0; f < fields; ++f) {
    pointers[f] = json_pointer(paths[f]);
    embedding[f] = names_embedding(paths[f]);
    built[f] = std::make_shared<FieldColumn>();
    built[f]->field_path = paths[f];
    built[f]->kinds.assign(count, ValueKind::MISSING);
    built[f]->payloads.assign(count, 0);
  }

  // Tasks of READ_TASK documents go to the module's pool; each thread that runs tasks has a
  // slot, with its own parser and its own share of every column.
  ThreadPool& pool = ThreadPool::shared();
  const size_t tasks = static_cast<size_t>((count + READ_TASK - 1) / READ_TASK);
  const size_t slots = pool.slots();
  std::vector<ColumnShare> shares(slots * fields);  // shares[slot * fields + f]
  std::vector<unsigned> task_slot(tasks);
  std::vector<std::unique_ptr<MetadataReader>> readers(slots);
  pool.parallel_for(tasks, [&](size_t task, unsigned slot) {
    task_slot[task] = slot;
    if (!readers[slot]) readers[slot] = std::make_unique<MetadataReader>();
    MetadataReader& reader = *readers[slot];
    const uint64_t begin = task * READ_TASK, end = std::min(count, begin + READ_TASK);
    for (uint64_t i = begin; i < end; ++i) {
      simdjson::ondemand::document document;
      if (!reader.parse(metadata_of(i), document)) continue;
      for (size_t f = 0; f < fields; ++f) {
        if (embedding[f]) continue;
        // A text that is not JSON after all (loading checks only the embedding of a document's
        // metadata, and an unverified snapshot not even that) ends the parser's document at its
        // first error; the fields not read by then stay MISSING.
        if (!document.is_alive()) break;
        simdjson::ondemand::value value;
        if (document.at_pointer(pointers[f]).get(value)) continue;  // absent, or not reachable: MISSING
        const FieldColumn::Element read = read_value(value, shares[slot * fields + f]);
        built[f]->kinds[i] = read.kind;
        built[f]->payloads[i] = read.payload;
      }
    }
  }, count < PARALLEL_DOCUMENTS ? 1 : 0);  // a few documents are read on the calling thread

  // Join the shares: one dictionary per column, numbered in slot order, and one element table,
  // slots in order; then each document's string numbers and array offsets are renumbered by the
  // slot that read it.
  for (size_t f = 0; f < fields; ++f) {
    FieldColumn& column = *built[f];
    std::vector<ColumnShare*> column_shares(slots);
    for (size_t slot = 0; slot < slots; ++slot) column_shares[slot] = &shares[slot * fields + f];
    JoinedShares joined = join_shares(column_shares);
    column.string_entries = std::move(joined.string_entries);
    column.string_bytes = std::move(joined.string_bytes);
    column.element_table = std::move(joined.element_table);
    pool.parallel_for(tasks, [&](size_t task, unsigned) {
      const unsigned slot = task_slot[task];
      const std::vector<uint32_t>& to_global = joined.renumber[slot];
      const uint64_t begin = task * READ_TASK, end = std::min(count, begin + READ_TASK);
      for (uint64_t i = begin; i < end; ++i) {
        if (column.kinds[i] == ValueKind::STRING) {
          column.payloads[i] = to_global[column.payloads[i]];
        } else if (column.kinds[i] == ValueKind::ARRAY) {
          column.payloads[i] += joined.element_base[slot];
        }
      }
    }, count < PARALLEL_DOCUMENTS ? 1 : 0);
    column.point_at_storage();
  }
  return built;
}

void MetadataColumns::keep(const std::vector<std::shared_ptr<const FieldColumn>>& columns) {
  MutexLock lock(kept_mutex);
  for (const auto& column : columns) kept[column->path()] = column;
}

std::vector<std::shared_ptr<const FieldColumn>> MetadataColumns::kept_columns() const {
  MutexLock lock(kept_mutex);
  std::vector<std::shared_ptr<const FieldColumn>> out;
  out.reserve(kept.size());
  for (const auto& [path, column] : kept) out.push_back(column);
  return out;
}

size_t MetadataColumns::size() const {
  MutexLock lock(kept_mutex);
  return kept.size();
}

uint64_t MetadataColumns::memory_usage() const {
  MutexLock lock(kept_mutex);
  uint64_t bytes = 0;
  for (const auto& [path, column] : kept) bytes += column->memory_usage();
  return bytes;
}
