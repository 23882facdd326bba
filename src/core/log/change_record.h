#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filter/filter.h"

// The payload of a CHANGE record of the change log (docs/format.md, "Change records"): one call
// of add, upsert or delete as the store was given it, so that replaying the records over the
// snapshot in order repeats every call and gives the store they gave, bit for bit.
//
//   u8 kind, 3 zero bytes, u32 count, then count items of the kind:
//   ADD, UPSERT    u32 id length, u32 text length, u32 metadata length, u32 dimension, the id,
//                  text and metadata JSON bytes, zeros to a multiple of 4, dimension f32; or, for
//                  a document the store is to parse as JSON text (one whose embedding could not
//                  be handed over as floats), u32 0xFFFFFFFF, u32 length, the text
//   DELETE_IDS     u32 length, the id's bytes
//   DELETE_WHERE   count is 1: the where as a value (below)
//   BM25           count is 1: f64 k1, f64 b, f64 delta (setBM25Parameters)
//
// A value is a u8 type (FilterValue::Type) then: a u8 for a boolean, an f64 for a number, a
// u32 length and the bytes for a string (and for the text of an unsupported value), a u32
// count and the items for an array, a u32 count and per member a u32 length, the key's bytes
// and the value for an object. Every payload starts at a multiple of 8 of the file, so the
// floats of a document are 4-byte aligned where they lie.
namespace changelog {

enum ChangeKind : uint8_t { ADD = 1, UPSERT = 2, DELETE_IDS = 3, DELETE_WHERE = 4, BM25 = 5 };

// The keyword scoring's parameters, as setBM25Parameters takes them.
struct BM25Change {
  double k1 = 0, b = 0, delta = 0;
};

// A document as add and upsert take it: what VectorStore::add_document_parts takes, or, when
// json is not empty, the document's JSON text, which the store parses (add_document).
struct DocumentParts {
  std::string_view id;
  std::string_view text;
  std::string_view metadata_text;
  const float* embedding = nullptr;
  uint32_t dimension = 0;
  std::string_view json;
};
inline constexpr uint32_t JSON_DOCUMENT = 0xFFFFFFFF;

// A change, its strings and floats pointing into the payload it was decoded from (or, to encode
// one, wherever the caller holds them).
struct Change {
  ChangeKind kind = ADD;
  std::vector<DocumentParts> documents;  // ADD, UPSERT
  std::vector<std::string_view> ids;  // DELETE_IDS
  FilterValue where;  // DELETE_WHERE
  BM25Change bm25;  // BM25
};

// Appends the payload of change to out.
void encode_change(const Change& change, std::string& out);
// Decodes payload (which must stay alive while out is used), false when it is not a change this
// reader knows or does not hold what its counts say.
[[nodiscard]] bool decode_change(std::string_view payload, Change& out);

}  // namespace changelog
