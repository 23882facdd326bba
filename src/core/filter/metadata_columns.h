#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "platform/mutex.h"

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
//
// Its arrays are fixed-width records (a snapshot file holds them as they are): the column reads
// them through views, which point into the column's own storage when it was read from the texts,
// or into a snapshot's bytes (kept alive by the column) when it was opened from a file.
class FieldColumn {
 public:
  struct Element {
    ValueKind kind;
    uint64_t payload;
  };
  // A string of the dictionary: bytes [offset, offset + length) of the dictionary's bytes.
  struct StringEntry {
    uint64_t offset;
    uint64_t length;
  };
  // The column's distinct strings, numbered from 0.
  class Dictionary {
   public:
    size_t size() const { return count; }
    std::string_view operator[](size_t i) const { return {bytes + entries[i].offset, entries[i].length}; }

   private:
    friend class FieldColumn;
    const char* bytes = nullptr;
    const StringEntry* entries = nullptr;
    size_t count = 0;
  };
  // Where the arrays of a column lie, for a column made over bytes it does not own.
  struct Arrays {
    uint64_t size = 0;  // documents
    const ValueKind* kinds = nullptr;
    const uint64_t* payloads = nullptr;
    const Element* elements = nullptr;
    uint64_t element_count = 0;
    const StringEntry* strings = nullptr;
    uint64_t string_count = 0;
    const char* string_bytes = nullptr;
    uint64_t string_bytes_length = 0;
  };

  const std::string& path() const { return field_path; }
  uint64_t size() const { return view.size; }
  ValueKind kind(uint64_t doc) const { return view.kinds[doc]; }
  uint64_t payload(uint64_t doc) const { return view.payloads[doc]; }
  double number(uint64_t doc) const { return as_number(view.payloads[doc]); }
  // The elements of doc's array (kind ARRAY): [first, first + count) of element().
  uint32_t element_count(uint64_t doc) const { return static_cast<uint32_t>(view.payloads[doc] >> 32); }
  const Element* elements(uint64_t doc) const { return view.elements + static_cast<uint32_t>(view.payloads[doc]); }
  Dictionary dictionary() const {
    Dictionary d;
    d.bytes = view.string_bytes;
    d.entries = view.strings;
    d.count = static_cast<size_t>(view.string_count);
    return d;
  }
  // Every array of the column, as a snapshot writes them.
  const Arrays& arrays() const { return view; }

  // A column of path over arrays that lie in owner's bytes and have been checked: every kind in
  // range, every string number below the dictionary's size, every array inside the element table
  // and every dictionary entry inside the dictionary's bytes.
  static std::shared_ptr<const FieldColumn> over(std::string path, const Arrays& arrays, std::shared_ptr<void> owner);

  static double as_number(uint64_t payload);
  // Bytes the column holds of its own (kinds, payloads, elements, dictionary); none for a column
  // over a snapshot's bytes.
  uint64_t memory_usage() const;

 private:
  friend class MetadataColumns;
  // The views of the storage below, once it is complete.
  void point_at_storage();

  std::string field_path;
  Arrays view;
  std::vector<ValueKind> kinds;
  std::vector<uint64_t> payloads;
  std::vector<Element> element_table;
  std::vector<StringEntry> string_entries;
  std::vector<char> string_bytes;
  std::shared_ptr<void> owner;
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
  // Keeps columns (read elsewhere: a snapshot's), each for every later call that names its path
  // with its document count.
  void keep(const std::vector<std::shared_ptr<const FieldColumn>>& columns);
  // Every column kept, in no particular order.
  std::vector<std::shared_ptr<const FieldColumn>> kept_columns() const;
  // Number of columns kept and the bytes they hold.
  size_t size() const;
  uint64_t memory_usage() const;

 private:
  // The columns of paths kept for count documents, put in found at their place; the places of
  // the others.
  std::vector<size_t> find_kept(const std::vector<std::string>& paths, uint64_t count,
                                std::vector<std::shared_ptr<const FieldColumn>>& found) const EXCLUDES(kept_mutex);
  // The columns of paths (distinct) read from the metadata texts of count documents, on the pool.
  static std::vector<std::shared_ptr<FieldColumn>> read_columns(const std::vector<std::string>& paths, uint64_t count,
                                                                const MetadataSource& metadata_of);

  mutable Mutex kept_mutex;
  // Held while missing columns are read from the documents, so that one thread reads them and
  // the others waiting find them kept. It guards no data of its own (kept is kept_mutex's).
  Mutex read_mutex;
  boost::unordered_flat_map<std::string, std::shared_ptr<const FieldColumn>> kept GUARDED_BY(kept_mutex);
};
