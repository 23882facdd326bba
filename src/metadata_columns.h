#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

// What one metadata field holds in one document.
enum class ValueKind : uint8_t { MISSING, NULL_VALUE, FALSE_VALUE, TRUE_VALUE, NUMBER, STRING, ARRAY, OTHER };

// The value of one field (a dotted name such as "source.year") in every document of a store,
// read from the documents' metadata JSON texts. Per document a kind and a 64-bit payload:
//   NUMBER  the double's bits (number)
//   STRING  the string's number in dictionary() (string_id), the same number for equal bytes
//   ARRAY   where its elements lie in the element table (elements): the array's scalar elements
//           with a kind and payload each; nested arrays and objects are elements of kind OTHER
//   others  0 (OTHER is an object, or a number the parser cannot read)
// Immutable once built, so any number of threads may read it.
class FieldColumn {
 public:
  struct Element {
    ValueKind kind;
    uint64_t payload;
  };

  const std::string& path() const { return field_path; }
  uint64_t size() const { return kinds.size(); }
  ValueKind kind(uint64_t doc) const { return kinds[doc]; }
  uint64_t payload(uint64_t doc) const { return payloads[doc]; }
  double number(uint64_t doc) const { return as_number(payloads[doc]); }
  // The elements of doc's array (kind ARRAY): [first, first + count) of element().
  uint32_t element_count(uint64_t doc) const { return static_cast<uint32_t>(payloads[doc] >> 32); }
  const Element* elements(uint64_t doc) const { return element_table.data() + static_cast<uint32_t>(payloads[doc]); }
  const std::vector<std::string>& dictionary() const { return strings; }

  static double as_number(uint64_t payload);
  // Bytes the column holds (kinds, payloads, elements, dictionary).
  uint64_t memory_usage() const;

 private:
  friend class MetadataColumns;
  std::string field_path;
  std::vector<ValueKind> kinds;
  std::vector<uint64_t> payloads;
  std::vector<Element> element_table;
  std::vector<std::string> strings;
};

// A document's metadata JSON text by entry index.
using MetadataSource = std::function<std::string_view(uint64_t)>;

// The columns of one store, kept from first use for every later query. A column is read from
// the documents' metadata texts once, on the first call that names its field, on the module's
// thread pool (each thread that takes part parses documents with its own parser), and shared
// from then on. The store's documents must not change once a column is read (a finalized store);
// a call with another document count reads its columns again.
//
// The top-level "embedding" is the store's vector, not a field: every document misses it.
//
// Threads: columns() may be called from any number of threads at once. Columns already kept
// are handed out under a short lock; reading new columns is serialised by a second lock, so a
// field named by two queries at once is read once.
class MetadataColumns {
 public:
  // The columns of paths (dotted names), in the order given.
  std::vector<std::shared_ptr<const FieldColumn>> columns(const std::vector<std::string>& paths, uint64_t count,
                                                          const MetadataSource& metadata_of);
  // Number of columns kept and the bytes they hold.
  size_t size() const;
  uint64_t memory_usage() const;

 private:
  mutable std::mutex kept_mutex;
  std::mutex read_mutex;
  boost::unordered_flat_map<std::string, std::shared_ptr<const FieldColumn>> kept;
};
