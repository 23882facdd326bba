/*
 * Decides whether a block of bytes can be used as a snapshot, and computes the checksums a
 * snapshot carries. validate_snapshot works from the outside in: header, section table, header
 * checksum, section lengths against the header's counts, optional section checksums, then the
 * offsets and values stored inside the sections. Later stages dereference what earlier ones have
 * bounded, so the checks cannot be reordered freely. The resulting layout only points into the
 * caller's bytes, which must outlive it. Long scans are split over the shared thread pool, whose
 * tasks combine their results through one atomic.
 */
#include "snapshot/snapshot_format.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "filter/metadata_columns.h"
#include "platform/thread_pool.h"
#include "store/compact_metadata.h"

// Header-only use of xxHash: the functions are compiled into this file, so the addon needs no
// shared library of it at run time.
// GCC 12 warns of uninitialized values inside its own AVX-512 intrinsics (their undefined
// operands), which xxHash's vector loop calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define XXH_INLINE_ALL
#include <xxhash.h>
#pragma GCC diagnostic pop

namespace snapshot {

namespace {

// Indexed by SectionKind, so the order must follow that enum. Kinds start at 1, which leaves entry
// 0 empty.
const char* const SECTION_NAMES[SECTION_KINDS + 1] = {
    "",         "embeddings",     "documents",   "strings",        "term_counts", "terms",
    "term_bytes", "postings",     "filter_columns", "term_bounds", "posting_counts",
    "screen",
};

// A NUL-padded name field as text (at most its width).
std::string_view padded_name(const char* field, size_t width) {
  // A field without a NUL gives its full width. validate_snapshot relies on that to notice an
  // unterminated analyzer name: 16 characters found in the 16-byte field.
  size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  return {field, n};
}

// Names a section for error messages. A kind this reader does not know falls back to the name
// recorded in its table entry, so damage to it can still be reported.
std::string section_label(const SectionEntry& entry) {
  const char* known = section_name(entry.kind);
  if (*known) return known;
  return std::string(padded_name(entry.name, sizeof entry.name));
}

// How many items of size bytes fit in length, when length is a whole multiple; else UINT64_MAX.
uint64_t whole_items(uint64_t length, uint64_t size) { return length % size == 0 ? length / size : UINT64_MAX; }

// Largest entry of a u32 array, on the pool for long arrays.
uint32_t max_entry(const uint32_t* values, uint64_t count) {
  // Tasks are rounded up so the tail gets one of its own: 2,500,000 entries make 3 tasks, the last
  // covering 402,848. An empty array makes none.
  constexpr uint64_t PER_TASK = 1 << 20;
  const size_t tasks = static_cast<size_t>((count + PER_TASK - 1) / PER_TASK);
  std::atomic<uint32_t> largest{0};
  ThreadPool::shared().parallel_for(tasks, [&](size_t task, unsigned) {
    const uint64_t first = task * PER_TASK, last = std::min(count, first + PER_TASK);
    uint32_t m = 0;
    for (uint64_t i = first; i < last; ++i) m = std::max(m, values[i]);
    uint32_t seen = largest.load();
    // A failed exchange reloads seen, so the loop ends once m is stored or another task has stored
    // something at least as large. A plain store could replace a larger maximum with a smaller
    // one.
    while (m > seen && !largest.compare_exchange_weak(seen, m)) {
    }
  });
  // An empty array also gives 0, which looks like a posting for document 0, so the caller tests
  // for emptiness first.
  return largest.load();
}

// Smallest count of a term-count array, on the pool for long arrays.
int32_t min_count(const TermCountRecord* items, uint64_t count) {
  constexpr uint64_t PER_TASK = 1 << 20;
  const size_t tasks = static_cast<size_t>((count + PER_TASK - 1) / PER_TASK);
  // Starts at the top of the range so that any real count can lower it; an empty array returns
  // INT32_MAX.
  std::atomic<int32_t> least{INT32_MAX};
  ThreadPool::shared().parallel_for(tasks, [&](size_t task, unsigned) {
    const uint64_t first = task * PER_TASK, last = std::min(count, first + PER_TASK);
    int32_t m = INT32_MAX;
    for (uint64_t i = first; i < last; ++i) m = std::min(m, items[i].count);
    int32_t seen = least.load();
    // The mirror of the loop in max_entry: retry only while this task's minimum is still below the
    // shared one.
    while (m < seen && !least.compare_exchange_weak(seen, m)) {
    }
  });
  return least.load();
}

// Whether [offset, offset + count * size) lies inside a section of length bytes.
bool inside(uint64_t offset, uint64_t count, uint64_t size, uint64_t length) {
  // Subtracts and divides instead of computing offset + count * size, which could wrap around for
  // hostile or damaged numbers. With length 100, offset 40 and size 8, (100 - 40) / 8 = 7 items
  // fit and an eighth is refused. An empty range at the very end passes. size must not be 0.
  return offset <= length && count <= (length - offset) / size;
}

// Why a value of a column (a document's, or an array element's when element) cannot be read, or
// null: a kind out of range, a string number past the dictionary, an array past the element
// table, a payload where the kind has none.
const char* bad_value(uint8_t kind, uint64_t payload, bool element, uint64_t strings, uint64_t elements) {
  // There is no default case: a kind byte that matches none of the cases drops out of the switch
  // to the last return.
  switch (static_cast<ValueKind>(kind)) {
    case ValueKind::MISSING:
      // A document's own value may be missing, an array's element may not. The accepted case falls
      // through because its payload must be zero too.
      if (element) return "an array element of kind missing";
      [[fallthrough]];
    case ValueKind::NULL_VALUE:
    case ValueKind::FALSE_VALUE:
    case ValueKind::TRUE_VALUE:
    case ValueKind::OTHER: return payload == 0 ? nullptr : "a payload for a value of a kind that has none";
    // Every 64-bit pattern is accepted as a number here, so NaN and infinity payloads pass as
    // well.
    case ValueKind::NUMBER: return nullptr;
    case ValueKind::STRING: return payload < strings ? nullptr : "a string past the end of its dictionary";
    case ValueKind::ARRAY: {
      // Arrays go one level deep, so following an array's elements never leads to another array.
      if (element) return "an array inside an array";
      // The low 32 bits are the first element and the high 32 bits the count. Payload
      // 0x0000000300000005 means elements 5, 6 and 7, so the table needs at least 8. An empty
      // array may start right at the table's end.
      const uint64_t first = payload & 0xffffffffu, count = payload >> 32;
      return first <= elements && count <= elements - first ? nullptr : "an array past the end of its element table";
    }
  }
  return "a value of an unknown kind";
}

// The filter columns: every column's arrays inside the section, its path once, and every value
// readable (bad_value); the documents' values on the pool for large stores.
Status validate_filter_columns(const SnapshotLayout& layout) {
  // Needs a layout whose FILTER_COLUMNS entry is set and whose section bounds and document count
  // are already checked; validate_snapshot calls it last, and only when the section is present.
  const SectionEntry& section = *layout.sections[FILTER_COLUMNS];
  const uint64_t length = section.length, columns = section.item_count, n = layout.header->document_count;
  const std::byte* base = layout.bytes(FILTER_COLUMNS);
  // The records must fit before one of them is read. Passing this also means that the product
  // columns * sizeof(ColumnRecord) below cannot overflow.
  if (!inside(0, columns, sizeof(ColumnRecord), length)) {
    return Status::damaged("section filter_columns is too short for its " + std::to_string(columns) + " columns");
  }
  const ColumnRecord* records = reinterpret_cast<const ColumnRecord*>(base);
  // Running total of the section bytes claimed so far. It never exceeds length, which keeps length
  // - occupied below from wrapping.
  uint64_t occupied = columns * sizeof(ColumnRecord);
  std::vector<std::string_view> paths;
  for (uint64_t c = 0; c < columns; ++c) {
    const ColumnRecord& r = records[c];
    const std::string column = "filter column " + std::to_string(c);
    if (!inside(r.path_offset, r.path_length, 1, length)) return Status::damaged(column + " has its path past the end of its section");
    const std::string_view path(reinterpret_cast<const char*>(base + r.path_offset), r.path_length);
    // The paths are views into the section, compared byte for byte, so nothing is copied.
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) return Status::damaged(column + " repeats the path of another");
    paths.push_back(path);
    // These three arrays hold 64-bit fields that are read in place. The section itself starts at a
    // multiple of 64 in the file, so a multiple of 8 within it keeps them aligned.
    if (r.payloads_offset % 8 != 0 || r.elements_offset % 8 != 0 || r.strings_offset % 8 != 0) {
      return Status::damaged(column + " has an array that is not 8-byte aligned");
    }
    // Kinds and payloads have exactly one item per document, hence n; the other arrays bring their
    // own counts. These tests also bound the byte sizes multiplied out in parts below.
    if (!inside(r.kinds_offset, n, 1, length) || !inside(r.payloads_offset, n, sizeof(uint64_t), length) ||
        !inside(r.elements_offset, r.element_count, sizeof(ColumnElementRecord), length) ||
        !inside(r.strings_offset, r.string_count, sizeof(ColumnStringRecord), length) ||
        !inside(r.string_bytes_offset, r.string_bytes_length, 1, length)) {
      return Status::damaged(column + " has an array past the end of its section");
    }
    // Array payloads address the element table with 32 bits; string numbers are 32-bit.
    if (r.element_count > 0xffffffffu || r.string_count > 0xffffffffu) return Status::damaged(column + " has too many elements or strings");
    // The columns' parts, added up, fit the section (as a writer lays them out, one after the
    // other): so parts shared by many records cannot make the checks below cost more than a
    // pass over the section.
    const uint64_t parts[] = {r.path_length, n, n * sizeof(uint64_t), r.element_count * sizeof(ColumnElementRecord),
                              r.string_count * sizeof(ColumnStringRecord), r.string_bytes_length};
    // With length 1000, one 96-byte record, a 4-byte path and 10 documents, occupied goes 96, 100,
    // 110, 190 before elements and strings are added. Alignment gaps are not counted, so a column
    // with padding between its arrays still passes.
    for (const uint64_t bytes : parts) {
      if (bytes > length - occupied) return Status::damaged("section filter_columns is too short for the arrays of its columns");
      occupied += bytes;
    }
    const ColumnStringRecord* strings = reinterpret_cast<const ColumnStringRecord*>(base + r.strings_offset);
    for (uint64_t s = 0; s < r.string_count; ++s) {
      // String offsets count from the column's string bytes, not from the section's start, so the
      // limit is string_bytes_length.
      if (!inside(strings[s].offset, strings[s].length, 1, r.string_bytes_length)) {
        return Status::damaged(column + " has a string past the end of its bytes");
      }
    }
    const ColumnElementRecord* elements = reinterpret_cast<const ColumnElementRecord*>(base + r.elements_offset);
    for (uint64_t e = 0; e < r.element_count; ++e) {
      const ColumnElementRecord& x = elements[e];
      uint8_t padding = 0;
      // Collects the seven padding bytes with OR, so one nonzero byte anywhere shows in the
      // result.
      for (const uint8_t b : x.zero) padding |= b;
      if (padding != 0) return Status::damaged(column + " has an array element whose padding is not zero");
      if (const char* why = bad_value(x.kind, x.payload, true, r.string_count, r.element_count)) return Status::damaged(column + " has " + why);
    }
    const uint8_t* kinds = reinterpret_cast<const uint8_t*>(base + r.kinds_offset);
    const uint64_t* payloads = reinterpret_cast<const uint64_t*>(base + r.payloads_offset);
    constexpr uint64_t PER_TASK = 1 << 16;
    std::atomic<const char*> failed{nullptr};
    // 200,000 documents make 4 tasks of up to 65,536 values. The pool's last argument is 1 below
    // 262,144 documents and 0 from there on.
    ThreadPool::shared().parallel_for(static_cast<size_t>((n + PER_TASK - 1) / PER_TASK), [&](size_t task, unsigned) {
      const uint64_t first = task * PER_TASK, last = std::min(n, first + PER_TASK);
      for (uint64_t i = first; i < last; ++i) {
        if (const char* why = bad_value(kinds[i], payloads[i], false, r.string_count, r.element_count)) {
          const char* none = nullptr;
          // Only the first task to fail records its reason, so which of several bad values is
          // reported can vary. The reasons are string literals, so the pointer stays valid after
          // the task ends. The return stops this task alone.
          failed.compare_exchange_strong(none, why);
          return;
        }
      }
    }, n < 4 * PER_TASK ? 1 : 0);
    if (const char* why = failed.load()) return Status::damaged(column + " has " + why);
  }
  return {};
}

}  // namespace

// Returns an empty string, never null, for an unknown kind; section_label tests its first
// character without a null check.
const char* section_name(uint32_t kind) { return kind >= 1 && kind <= SECTION_KINDS ? SECTION_NAMES[kind] : ""; }

uint64_t checksum(const void* data, size_t length) { return XXH3_64bits(data, length); }

// The checksum field sits at byte 120 and cannot cover itself, so the hash skips from there to the
// table. For two sections it runs over 120 + 128 = 248 bytes.
uint64_t header_checksum(const FileHeader& header, const SectionEntry* table, size_t section_count) {
  Checksum sum;
  sum.update(&header, HEADER_CHECKSUM_OFFSET);
  sum.update(table, section_count * sizeof(SectionEntry));
  return sum.digest();
}

// The state must be reset before the first update. If the allocation fails the constructor throws,
// and the destructor does not run.
Checksum::Checksum() : state(XXH3_createState()) {
  if (!state) throw std::bad_alloc();
  XXH3_64bits_reset(static_cast<XXH3_state_t*>(state));
}
Checksum::~Checksum() { XXH3_freeState(static_cast<XXH3_state_t*>(state)); }
void Checksum::update(const void* data, size_t length) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, length);
}
// Reading the digest leaves the state as it is, so more updates may follow.
uint64_t Checksum::digest() const { return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state)); }

// On failure layout may be untouched or partly filled, so a caller must look at the status before
// using it.
Status validate_snapshot(const std::byte* data, uint64_t size, bool verify, uint64_t max_documents,
                              SnapshotLayout& layout) {
  // The magic comes before the header's size, so a short foreign file is reported as not a
  // snapshot, and a cut-off snapshot as truncated.
  if (size < sizeof MAGIC || std::memcmp(data, MAGIC, sizeof MAGIC) != 0) return Status::damaged("not a vecfuse snapshot (bad magic)");
  if (size < sizeof(FileHeader)) {
    return Status::damaged("file is truncated (" + std::to_string(size) + " bytes, the header alone is " +
           std::to_string(sizeof(FileHeader)) + ")");
  }
  const FileHeader& h = *reinterpret_cast<const FileHeader*>(data);
  // Tested before the other multi-byte fields, which would be swapped too: major version 1 would
  // read as 256 and give a misleading message.
  if (h.endian_mark == ENDIAN_MARK_SWAPPED) return Status::damaged("written on a big-endian machine");
  if (h.endian_mark != ENDIAN_MARK) return Status::damaged("bad endianness mark in the header");
  // Only the major version must match; a higher minor version is accepted.
  if (h.major_version != MAJOR_VERSION) {
    const std::string version = std::to_string(h.major_version) + "." + std::to_string(h.minor_version);
    if (h.major_version > MAJOR_VERSION) {
      return Status::damaged("format version " + version + " is newer than this reader (" + std::to_string(MAJOR_VERSION) + ".x)");
    }
    return Status::damaged("format version " + version + " is not supported by this reader (" + std::to_string(MAJOR_VERSION) +
           ".x)");
  }
  // The recorded size must equal the real one, so both missing and surplus bytes are refused, with
  // different messages.
  if (h.file_size > size) {
    return Status::damaged("file is truncated (" + std::to_string(size) + " bytes, header says " + std::to_string(h.file_size) + ")");
  }
  if (h.file_size < size) {
    return Status::damaged("file has " + std::to_string(size) + " bytes, header says " + std::to_string(h.file_size));
  }
  // The code steps through the table with its own struct sizes, so the file must have been laid
  // out with the same ones.
  if (h.header_size != sizeof(FileHeader) || h.section_entry_size != sizeof(SectionEntry)) {
    return Status::damaged("header and section entry sizes are not 128 and 64");
  }
  // A reader of 1.x reads the sections it knows and passes over the others, so a minor version
  // may add kinds; the table itself must fit the file.
  if (h.section_count > (size - sizeof(FileHeader)) / sizeof(SectionEntry)) {
    return Status::damaged("section table runs past the end of the file");
  }
  const SectionEntry* table = reinterpret_cast<const SectionEntry*>(data + sizeof(FileHeader));
  // With 11 sections the table ends at 128 + 11 * 64 = 832.
  const uint64_t table_end = sizeof(FileHeader) + uint64_t{h.section_count} * sizeof(SectionEntry);

  // Clears a reused layout: the duplicate test below takes a non-null section pointer to mean that
  // the kind was already seen.
  layout = SnapshotLayout();
  layout.header = &h;
  layout.base = data;
  for (uint32_t s = 0; s < h.section_count; ++s) {
    const SectionEntry& e = table[s];
    const std::string name = section_label(e);
    if (e.offset > size || e.length > size - e.offset) return Status::damaged("section " + name + " runs past the end of the file");
    if (e.offset % SECTION_ALIGNMENT != 0) return Status::damaged("section " + name + " is not 64-byte aligned");
    // An empty section has no bytes to read, so its offset may lie anywhere aligned, even inside
    // the header.
    if (e.offset < table_end && e.length != 0) return Status::damaged("section " + name + " overlaps the header");
    // Unknown kinds have passed the same bounds and alignment checks but are not recorded in
    // layout.
    if (e.kind >= 1 && e.kind <= SECTION_KINDS) {
      if (layout.sections[e.kind]) return Status::damaged("section " + name + " appears twice");
      layout.sections[e.kind] = &e;
    }
  }
  // Done whether or not verify is set. The table's bounds were tested first, so a damaged entry
  // usually gets the more specific message.
  if (header_checksum(h, table, h.section_count) != h.checksum) return Status::damaged("checksum mismatch in header");
  // From here on the layout accessors may be used for kinds 1 to 7 without a null test; kinds 8 to
  // 11 still need one.
  for (uint32_t kind = 1; kind <= REQUIRED_SECTION_KINDS; ++kind) {
    if (!layout.sections[kind]) return Status::damaged(std::string("section ") + section_name(kind) + " is missing");
  }

  // The header's counts against the sections' lengths.
  const uint64_t n = h.document_count;
  if (n > max_documents) {
    return Status::damaged("holds " + std::to_string(n) + " documents, more than a store's " + std::to_string(max_documents));
  }
  // The limit keeps dimension * 4 in embedding_stride far from overflow. A dimension of 100 takes
  // 400 bytes and gives a stride of 448.
  if (h.dimension > (uint64_t{1} << 40)) return Status::damaged("dimension " + std::to_string(h.dimension) + " is out of range");
  const uint64_t stride = embedding_stride(h.dimension);
  // Requires the length and the entry's item_count to agree with the expected number. Dividing the
  // length avoids overflow in expected * item_size, but item_size must not be 0. Three documents
  // need a DOCUMENTS length of exactly 120.
  auto check_items = [&](SectionKind kind, uint64_t item_size, uint64_t expected) -> Status {
    const SectionEntry& e = *layout.sections[kind];
    if (whole_items(e.length, item_size) != expected || e.item_count != expected) {
      return Status::damaged(std::string("section ") + section_name(kind) + " has " + std::to_string(e.length) +
             " bytes, which does not fit " + std::to_string(expected) + " items of " + std::to_string(item_size));
    }
    return {};
  };
  // Dimension 0 gives stride 0, which whole_items would divide by, so that case is handled apart
  // and must have no bytes.
  if (stride != 0) {
    if (Status error = check_items(EMBEDDINGS, stride, n); error.failed()) return error;
  } else if (layout.length(EMBEDDINGS) != 0) {
    return Status::damaged("section embeddings has bytes for a store of dimension 0");
  }
  if (Status error = check_items(DOCUMENTS, sizeof(DocumentRecord), n); error.failed()) return error;
  if (Status error = check_items(TERMS, sizeof(TermRecord), h.term_count); error.failed()) return error;
  const uint64_t term_counts = whole_items(layout.length(TERM_COUNTS), sizeof(TermCountRecord));
  const uint64_t postings = whole_items(layout.length(POSTINGS), sizeof(uint32_t));
  // The header holds no count for this section, so the number comes from its length. UINT64_MAX is
  // tested by itself, since an item_count of the same value would otherwise match.
  if (term_counts == UINT64_MAX || term_counts != layout.sections[TERM_COUNTS]->item_count) {
    return Status::damaged("section term_counts is not a whole number of items");
  }
  if (postings == UINT64_MAX || postings != layout.sections[POSTINGS]->item_count) {
    return Status::damaged("section postings is not a whole number of items");
  }
  if (layout.sections[TERM_BOUNDS]) {
    if (Status error = check_items(TERM_BOUNDS, sizeof(double), h.term_count); error.failed()) return error;
  }
  if (layout.sections[POSTING_COUNTS]) {
    // One byte per posting, so the expected count is the number of postings just derived.
    if (Status error = check_items(POSTING_COUNTS, 1, postings); error.failed()) return error;
  }
  if (const SectionEntry* screen = layout.sections[SCREEN]; screen && screen->item_count != 0) {
    // 20 documents of dimension 100 need 2 groups * 25 rows * 64 = 3200 bytes of codes plus 20 *
    // 20 bytes of bounds, 3600 in all. A dimension outside 16 to 65,536 gives 0, so a screen that
    // claims documents is refused there.
    const uint64_t wanted = screen_length(n, h.dimension);
    if (screen->item_count != n || wanted == 0 || screen->length != wanted) {
      return Status::damaged("section screen has " + std::to_string(screen->length) + " bytes for " +
                             std::to_string(screen->item_count) + " documents, which does not fit " + std::to_string(n) +
                             " documents of dimension " + std::to_string(h.dimension));
    }
  } else if (screen && screen->length != 0) {
    return Status::damaged("section screen has bytes for no documents");
  }
  if (padded_name(h.analyzer, sizeof h.analyzer).size() == sizeof h.analyzer) return Status::damaged("analyzer name is not terminated");
  // Every keyword score is computed from these: a NaN or an infinity would make every score NaN.
  if (!std::isfinite(h.bm25_k1) || !std::isfinite(h.bm25_b) || !std::isfinite(h.bm25_delta)) {
    return Status::damaged("BM25 parameters are not finite numbers (k1 " + std::to_string(h.bm25_k1) + ", b " +
           std::to_string(h.bm25_b) + ", delta " + std::to_string(h.bm25_delta) + ")");
  }
  if (h.text_field > 2) return Status::damaged("unknown text field " + std::to_string(h.text_field));

  // Reads every section in full. Without verify only the checks below look at section contents,
  // and they do not read the embeddings.
  if (verify) {
    // The sections' checksums, several sections at once.
    std::atomic<uint32_t> failed{0};
    ThreadPool::shared().parallel_for(h.section_count, [&](size_t s, unsigned) {
      const SectionEntry& e = table[s];
      if (checksum(data + e.offset, static_cast<size_t>(e.length)) != e.checksum) {
        uint32_t none = 0;
        // Stores the index plus one because 0 means that no section failed; section 0 is recorded
        // as 1 and turned back below.
        failed.compare_exchange_strong(none, static_cast<uint32_t>(s) + 1);
      }
    });
    if (const uint32_t s = failed.load()) return Status::damaged("checksum mismatch in section " + section_label(table[s - 1]));
  }

  // Offsets and lengths inside the sections: nothing a reader follows may leave its section.
  const uint64_t strings_length = layout.length(STRINGS);
  const DocumentRecord* docs = layout.items<DocumentRecord>(DOCUMENTS);
  const std::byte* strings_base = layout.bytes(STRINGS);
  uint64_t doc_length_total = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const DocumentRecord& d = docs[i];
    // The 3 stands for the NULs after id, text and metadata. Starting from a 64-bit value keeps
    // the sum of the 32-bit lengths from wrapping. Lengths 2, 10 and 5 need 20 bytes.
    const uint64_t bytes = uint64_t{d.id_length} + d.text_length + d.metadata_length + 3;
    if (d.strings_offset > strings_length || bytes > strings_length - d.strings_offset) {
      return Status::damaged("document " + std::to_string(i) + " has strings past the end of section strings");
    }
    if (h.minor_version >= 2 && d.metadata_length != 0) {
      // Since 1.2 a metadata text may be kept in its compact form, which a reader follows.
      const char* metadata = reinterpret_cast<const char*>(strings_base) + d.strings_offset + d.id_length + d.text_length + 2;
      // The metadata starts after the id, the text and their two NULs: with lengths 2 and 10, at
      // byte 14 of the document's strings. The range check above has to come first, since these
      // bytes are read here.
      const std::string_view stored(metadata, d.metadata_length);
      if (is_compact_metadata(stored) && !compact_metadata_valid(stored, h.dimension)) {
        return Status::damaged("document " + std::to_string(i) + " has a compact metadata text that does not read");
      }
    }
    if (d.term_counts_start > term_counts || d.term_count > term_counts - d.term_counts_start) {
      return Status::damaged("document " + std::to_string(i) + " has term counts past the end of section term_counts");
    }

    doc_length_total += d.doc_length;
  }
  if (doc_length_total != h.total_doc_length) return Status::damaged("document lengths do not add up to the header's total");
  const uint64_t term_bytes_length = layout.length(TERM_BYTES);
  const TermRecord* terms = layout.items<TermRecord>(TERMS);
  const std::byte* term_bytes = layout.bytes(TERM_BYTES);
  for (uint64_t t = 0; t < h.term_count; ++t) {
    const TermRecord& r = terms[t];
    if (r.term_bytes_offset > term_bytes_length || r.term_length > term_bytes_length - r.term_bytes_offset) {
      return Status::damaged("term " + std::to_string(t) + " has bytes past the end of section term_bytes");
    }
    if (r.postings_start > postings || r.postings_count > postings - r.postings_start) {
      return Status::damaged("term " + std::to_string(t) + " has postings past the end of section postings");
    }
    if (t > 0) {
      const TermRecord& p = terms[t - 1];
      const std::string_view a(reinterpret_cast<const char*>(term_bytes + p.term_bytes_offset), p.term_length);
      const std::string_view b(reinterpret_cast<const char*>(term_bytes + r.term_bytes_offset), r.term_length);
      // Strictly less, so a repeated term is refused as well as a misplaced one. The comparison is
      // by unsigned bytes with a prefix first, as in "car" before "card". The previous term's
      // range was checked in the previous round, so both views lie inside the section.
      if (!(a < b)) return Status::damaged("terms are not in order at term " + std::to_string(t));
    }
  }
  // Documents are numbered from 0 to n - 1. Without the emptiness test a store with no documents
  // and no postings would fail, since max_entry would return 0 and 0 >= 0 holds.
  if (postings != 0 && max_entry(layout.items<uint32_t>(POSTINGS), postings) >= n) {
    return Status::damaged("section postings names a document past the document count");
  }
  // A term that a document holds is there once at least; a count below that would rank the
  // document below those without the term, or make its score NaN.
  if (term_counts != 0) {
    const int32_t least = min_count(layout.items<TermCountRecord>(TERM_COUNTS), term_counts);
    if (least < 1) return Status::damaged("section term_counts holds a count of " + std::to_string(least) + ", below 1");
  }
  // The screen's bounds are read as numbers: every scale and code norm finite and not negative,
  // every residual not negative (+infinity marks a document the screen leaves to exact scoring).
  if (const SectionEntry* screen = layout.sections[SCREEN]; screen && screen->item_count != 0) {
    // The bounds follow the codes as three arrays. For 20 documents of dimension 100 the residuals
    // start at 3200, the code norms at 3360 and the scales at 3520, ending at 3600, the length
    // required earlier.
    const std::byte* base = layout.bytes(SCREEN) + screen_codes_length(n, h.dimension);
    const double* residuals = reinterpret_cast<const double*>(base);
    const double* code_norms = residuals + n;
    const float* scales = reinterpret_cast<const float*>(code_norms + n);
    for (uint64_t i = 0; i < n; ++i) {
      // Written as negated comparisons because a comparison with NaN is false, so NaN is refused;
      // testing residuals[i] < 0 would let it pass.
      if (!(residuals[i] >= 0) || !(code_norms[i] >= 0 && code_norms[i] < INFINITY) ||
          !(scales[i] >= 0 && scales[i] < INFINITY)) {
        return Status::damaged("section screen holds a bound that is not a number of at least 0 at document " +
                               std::to_string(i));
      }
    }
  }
  if (layout.sections[FILTER_COLUMNS]) return validate_filter_columns(layout);
  return {};
}

}  // namespace snapshot
