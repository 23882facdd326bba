#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

// The snapshot file of a finalized store, version 1.2 (docs/format.md describes it byte by byte):
// a 128-byte header, a table of 64-byte section entries, then the sections, each starting at a
// multiple of 64 bytes. Everything is little-endian. The structs below are the on-disk records
// themselves: a reader takes them where they lie in a mapping of the file, once their bounds
// have been checked (validate_snapshot).
namespace snapshot {

inline constexpr char MAGIC[8] = {'V', 'E', 'C', 'F', 'U', 'S', 'E', '\0'};
inline constexpr uint16_t MAJOR_VERSION = 1;
inline constexpr uint16_t MINOR_VERSION = 2;
// Written as a native 32-bit integer: the bytes 04 03 02 01 on a little-endian machine.
inline constexpr uint32_t ENDIAN_MARK = 0x01020304;
inline constexpr uint32_t ENDIAN_MARK_SWAPPED = 0x04030201;
inline constexpr uint64_t SECTION_ALIGNMENT = 64;
// Bytes [0, HEADER_CHECKSUM_OFFSET) of the header, then the whole section table, are what the
// header's checksum covers.
inline constexpr size_t HEADER_CHECKSUM_OFFSET = 120;

struct FileHeader {
  char magic[8];
  uint16_t major_version;
  uint16_t minor_version;
  uint32_t endian_mark;
  uint64_t file_size;
  uint64_t dimension;
  uint64_t document_count;
  uint64_t term_count;
  uint64_t total_doc_length;
  double bm25_k1;
  double bm25_b;
  double bm25_delta;
  char analyzer[16];  // NUL-padded name
  uint32_t text_field;
  uint32_t section_count;
  uint32_t header_size;  // 128
  uint32_t section_entry_size;  // 64
  // Since 1.2: the store's capacity in documents. 0 in older files, whose stores took
  // 1,000,000.
  uint64_t capacity;
  uint64_t checksum;
};
static_assert(sizeof(FileHeader) == 128);
static_assert(offsetof(FileHeader, checksum) == HEADER_CHECKSUM_OFFSET);

struct SectionEntry {
  uint32_t kind;
  uint32_t flags;  // 0
  char name[24];   // NUL-padded
  uint64_t offset;
  uint64_t length;
  uint64_t item_count;
  uint64_t checksum;  // XXH3-64 (seed 0) of the section's bytes
};
static_assert(sizeof(SectionEntry) == 64);

enum SectionKind : uint32_t {
  EMBEDDINGS = 1,
  DOCUMENTS = 2,
  STRINGS = 3,
  TERM_COUNTS = 4,
  TERMS = 5,
  TERM_BYTES = 6,
  POSTINGS = 7,
  FILTER_COLUMNS = 8,  // since 1.1
  TERM_BOUNDS = 9,     // since 1.1
  POSTING_COUNTS = 10, // since 1.1
  SCREEN = 11,         // since 1.2
};
// Kinds 1 to 11 are known, each at most once; 1 to 7 must be there (a 1.0 file has none of 8 to
// 10, a 1.1 file none of 11). A writer of 1.2 writes all eleven, in this order.
inline constexpr uint32_t SECTION_KINDS = 11;
inline constexpr uint32_t REQUIRED_SECTION_KINDS = 7;
// The section's name, as the table records it; "" for a kind this reader does not know.
const char* section_name(uint32_t kind);

// One document: its strings lie in STRINGS from strings_offset, as id, NUL, text, NUL, metadata
// text, NUL; its term counts are term_count items of TERM_COUNTS from term_counts_start.
struct DocumentRecord {
  uint64_t strings_offset;
  uint64_t doc_length;
  uint64_t term_counts_start;
  uint32_t id_length;
  uint32_t text_length;
  uint32_t metadata_length;
  uint32_t term_count;
};
static_assert(sizeof(DocumentRecord) == 40);

// One term of the dictionary, sorted by the bytes of the terms (unsigned, a prefix first): the
// bytes at term_bytes_offset of TERM_BYTES, its posting list at postings_start of POSTINGS.
struct TermRecord {
  uint64_t term_bytes_offset;
  uint64_t postings_start;
  uint32_t term_length;
  uint32_t postings_count;
  uint32_t term_id;
  uint32_t reserved;
};
static_assert(sizeof(TermRecord) == 32);

// An item of TERM_COUNTS, as the store keeps it (TermCount).
struct TermCountRecord {
  uint32_t term_id;
  int32_t count;
};
static_assert(sizeof(TermCountRecord) == 8);

// One filter column in FILTER_COLUMNS: the section starts with one record per column, and every
// offset here counts from the section's start. The column holds the value of the field named by
// its path (a dotted name) in each of the header's n documents: n kinds (a byte each, ValueKind)
// and n 64-bit payloads, an element table of element_count ColumnElementRecord (the arrays'
// elements), and a dictionary of string_count ColumnStringRecord whose bytes lie at
// string_bytes_offset. Payloads, elements and dictionary entries start at multiples of 8.
struct ColumnRecord {
  uint64_t path_offset;
  uint64_t path_length;
  uint64_t kinds_offset;
  uint64_t payloads_offset;
  uint64_t elements_offset;
  uint64_t element_count;
  uint64_t strings_offset;
  uint64_t string_count;
  uint64_t string_bytes_offset;
  uint64_t string_bytes_length;
  uint64_t reserved[2];
};
static_assert(sizeof(ColumnRecord) == 96);
// An element of an array value: its kind (a ValueKind byte), 7 zero bytes, its payload. The
// layout of FieldColumn::Element, which a column opened from a file reads in place.
struct ColumnElementRecord {
  uint8_t kind;
  uint8_t zero[7];
  uint64_t payload;
};
static_assert(sizeof(ColumnElementRecord) == 16);
// A string of a column's dictionary: length bytes at offset of the column's string bytes. The
// layout of FieldColumn::StringEntry.
struct ColumnStringRecord {
  uint64_t offset;
  uint64_t length;
};
static_assert(sizeof(ColumnStringRecord) == 16);

// The SCREEN section of n documents of this dimension (docs/format.md): codes in groups of
// SCREEN_GROUP documents, ceil(dimension / 4) rows of 64 bytes a group, then n f64 residuals, n
// f64 code norms and n f32 scales. Its length; 0 when the dimension is not one the screen takes.
inline constexpr uint64_t SCREEN_GROUP = 16;
inline constexpr uint64_t SCREEN_MIN_DIMENSION = 16, SCREEN_MAX_DIMENSION = 1 << 16;
inline uint64_t screen_codes_length(uint64_t n, uint64_t dimension) {
  return (n + SCREEN_GROUP - 1) / SCREEN_GROUP * ((dimension + 3) / 4) * 64;
}
inline uint64_t screen_length(uint64_t n, uint64_t dimension) {
  if (dimension < SCREEN_MIN_DIMENSION || dimension > SCREEN_MAX_DIMENSION) return 0;
  return screen_codes_length(n, dimension) + n * (2 * sizeof(double) + sizeof(float));
}

// Bytes between two embeddings: 4 * dimension rounded up to SECTION_ALIGNMENT, so that every
// embedding starts 64-byte aligned, as in a store's arena.
inline uint64_t embedding_stride(uint64_t dimension) {
  return (dimension * 4 + SECTION_ALIGNMENT - 1) / SECTION_ALIGNMENT * SECTION_ALIGNMENT;
}
inline uint64_t align_up(uint64_t offset) {
  return (offset + SECTION_ALIGNMENT - 1) / SECTION_ALIGNMENT * SECTION_ALIGNMENT;
}

// XXH3-64 with seed 0, the checksum of the header and of every section.
uint64_t checksum(const void* data, size_t length);
// The header's checksum: bytes [0, HEADER_CHECKSUM_OFFSET) of header, then the table.
uint64_t header_checksum(const FileHeader& header, const SectionEntry* table, size_t section_count);

// A streaming checksum over pieces, equal to checksum() of their concatenation.
class Checksum {
 public:
  Checksum();
  ~Checksum();
  Checksum(const Checksum&) = delete;
  Checksum& operator=(const Checksum&) = delete;
  void update(const void* data, size_t length);
  uint64_t digest() const;

 private:
  void* state;  // XXH3_state_t, kept out of this header
};

// A file's layout once validated: the header, the sections by kind, and the counts. Pointers
// point into the bytes given to validate_snapshot.
struct SnapshotLayout {
  const FileHeader* header = nullptr;
  const std::byte* base = nullptr;
  const SectionEntry* sections[SECTION_KINDS + 1] = {};  // by kind; [0] unused; 8 to 11 may be null

  template <class T>
  const T* items(SectionKind kind) const {
    return reinterpret_cast<const T*>(base + sections[kind]->offset);
  }
  const std::byte* bytes(SectionKind kind) const { return base + sections[kind]->offset; }
  uint64_t length(SectionKind kind) const { return sections[kind]->length; }
};

// Checks data[0, size) as a snapshot before anything reads past its header and table: magic,
// version, endianness, the size the header records, the header's checksum, every section's
// bounds, alignment and length against the header's counts; then every offset and length held
// inside the sections (document strings and term counts, term bytes and posting lists, posting
// entries below the document count, every filter column's arrays and values); with verify, every
// section's checksum. Returns OK and fills
// layout when the file can be used, else DAMAGED with the reason (the text after "Cannot open
// snapshot <path>: "). max_documents bounds the document count.
Status validate_snapshot(const std::byte* data, uint64_t size, bool verify, uint64_t max_documents,
                         SnapshotLayout& layout);

}  // namespace snapshot
