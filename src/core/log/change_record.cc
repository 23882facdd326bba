/*
 * Turns a Change into the bytes of one record payload and back. Every payload starts with a kind
 * byte, three zero bytes and a 32-bit count, followed by a body laid out by kind. encode_change
 * appends the fields through the put_ helpers, and decode_change reads them with one
 * PayloadReader, returning false at the first field that does not fit, so a layout change must be
 * made on both sides. Decoded documents and ids point into the payload, which must therefore
 * outlive the Change.
 */
#include "log/change_record.h"

#include <cstring>

namespace changelog {

namespace {

// Copies the integer as it lies in memory, so a payload reads back only on a machine of the same
// byte order.
void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

void put_bytes(std::string& out, std::string_view bytes) {
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  out.append(bytes);
}

// Writes a type byte, then the content that type needs; arrays and objects recurse, with their
// element count first. PayloadReader::value reads the same layout.
void put_value(std::string& out, const FilterValue& v) {
  out.push_back(static_cast<char>(v.type));
  switch (v.type) {
    case FilterValue::NULL_VALUE:
      break;
    case FilterValue::BOOLEAN:
      out.push_back(v.boolean ? 1 : 0);
      break;
    case FilterValue::NUMBER:
      out.append(reinterpret_cast<const char*>(&v.number), sizeof v.number);
      break;
    case FilterValue::STRING:
    case FilterValue::UNSUPPORTED:
      put_bytes(out, v.text);
      break;
    case FilterValue::ARRAY:
      put_u32(out, static_cast<uint32_t>(v.items.size()));
      for (const FilterValue& item : v.items) put_value(out, item);
      break;
    case FilterValue::OBJECT:
      put_u32(out, static_cast<uint32_t>(v.members.size()));
      for (const FilterMember& m : v.members) {
        put_bytes(out, m.first);
        put_value(out, m.second);
      }
      break;
  }
}

// Reads a payload front to back; every read checks that the bytes are there.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view payload) : at(payload.data()), end(payload.data() + payload.size()), start(at) {}

  bool u8(uint8_t& v) { return take(&v, 1); }
  bool u32(uint32_t& v) { return take(&v, sizeof v); }
  bool f64(double& v) { return take(&v, sizeof v); }
  bool bytes(uint32_t length, std::string_view& v) {
    // Compares lengths instead of computing at + length, which could point past the buffer when
    // the length is damaged.
    if (static_cast<size_t>(end - at) < length) return false;
    v = {at, length};
    at += length;
    return true;
  }
  bool align(size_t alignment) {
    const size_t offset = static_cast<size_t>(at - start);
    // The outer modulo turns a full step into none: at offset 30 with alignment 4 the skip is 2,
    // at offset 32 it is 0. Offsets count from the payload's start, so floats are aligned in
    // memory only if the payload itself is.
    const size_t skip = (alignment - offset % alignment) % alignment;
    if (static_cast<size_t>(end - at) < skip) return false;
    at += skip;
    return true;
  }
  bool floats(uint32_t count, const float*& v) {
    // Dividing the bytes left avoids a product that could overflow a 32-bit size_t.
    if (static_cast<size_t>(end - at) / sizeof(float) < count) return false;
    v = reinterpret_cast<const float*>(at);
    at += size_t{count} * sizeof(float);
    return true;
  }
  bool value(FilterValue& v, int depth) {
    uint8_t type;
    // The outermost value has depth 0, so nesting is accepted down to depth 256 and refused at
    // 257. The type is range-checked before it is cast to the enum.
    if (depth > MAX_DEPTH || !u8(type) || type > FilterValue::UNSUPPORTED) return false;
    v.type = static_cast<FilterValue::Type>(type);
    uint32_t n;
    std::string_view text;
    switch (v.type) {
      case FilterValue::NULL_VALUE:
        return true;
      case FilterValue::BOOLEAN: {
        uint8_t b;
        if (!u8(b) || b > 1) return false;
        v.boolean = b == 1;
        return true;
      }
      case FilterValue::NUMBER:
        return f64(v.number);
      case FilterValue::STRING:
      case FilterValue::UNSUPPORTED:
        if (!u32(n) || !bytes(n, text)) return false;
        v.text = text;
        return true;
      case FilterValue::ARRAY:
        // Checked before the resize, so a damaged count cannot ask for a huge allocation: 4
        // billion items claimed with 20 bytes left is refused here.
        if (!u32(n) || n > remaining()) return false;  // every item takes a byte at least
        v.items.resize(n);
        for (FilterValue& item : v.items) {
          if (!value(item, depth + 1)) return false;
        }
        return true;
      case FilterValue::OBJECT:
        if (!u32(n) || n > remaining()) return false;
        v.members.resize(n);
        for (FilterMember& m : v.members) {
          // n now holds the key's length; its use as member count ended with the resize.
          if (!u32(n) || !bytes(n, text) || !value(m.second, depth + 1)) return false;
          m.first = text;
        }
        return true;
    }
    return false;
  }
  size_t remaining() const { return static_cast<size_t>(end - at); }

 private:
  // Deeper than any where the binding reads (its own limit is lower), and shallow enough for the
  // recursion.
  static constexpr int MAX_DEPTH = 256;

  bool take(void* v, size_t n) {
    if (static_cast<size_t>(end - at) < n) return false;
    std::memcpy(v, at, n);
    at += n;
    return true;
  }
  // at must stay declared before start, whose initializer reads it.
  const char* at;
  const char* end;
  const char* start;
};

}  // namespace

void encode_change(const Change& change, std::string& out) {
  // out may already hold other bytes, so the padding below is measured from here.
  const size_t start = out.size();
  out.push_back(static_cast<char>(change.kind));
  out.append(3, '\0');
  switch (change.kind) {
    case ADD:
    case UPSERT:
      put_u32(out, static_cast<uint32_t>(change.documents.size()));
      for (const DocumentParts& d : change.documents) {
        if (!d.json.empty()) {
          put_u32(out, JSON_DOCUMENT);
          put_bytes(out, d.json);
          continue;
        }
        put_u32(out, static_cast<uint32_t>(d.id.size()));
        put_u32(out, static_cast<uint32_t>(d.text.size()));
        put_u32(out, static_cast<uint32_t>(d.metadata_text.size()));
        put_u32(out, d.dimension);
        out.append(d.id).append(d.text).append(d.metadata_text);
        // Pads to a multiple of 4 for the floats. A first document with id, text and metadata of
        // 3, 5 and 2 bytes ends at 8 + 16 + 10 = 34, so 2 zero bytes follow.
        out.append((4 - (out.size() - start) % 4) % 4, '\0');
        out.append(reinterpret_cast<const char*>(d.embedding), size_t{d.dimension} * sizeof(float));
      }
      break;
    case DELETE_IDS:
      put_u32(out, static_cast<uint32_t>(change.ids.size()));
      for (std::string_view id : change.ids) put_bytes(out, id);
      break;
    case DELETE_WHERE:
      put_u32(out, 1);
      put_value(out, change.where);
      break;
    case BM25:
      put_u32(out, 1);
      for (const double v : {change.bm25.k1, change.bm25.b, change.bm25.delta}) out.append(reinterpret_cast<const char*>(&v), sizeof v);
      break;
  }
}

// On false, out may be partly filled and must not be used.
bool decode_change(std::string_view payload, Change& out) {
  out = Change();
  PayloadReader r(payload);
  uint8_t kind, zero[3];
  uint32_t count;
  if (!r.u8(kind) || !r.u8(zero[0]) || !r.u8(zero[1]) || !r.u8(zero[2]) || !r.u32(count)) return false;
  if (zero[0] || zero[1] || zero[2]) return false;
  out.kind = static_cast<ChangeKind>(kind);
  switch (kind) {
    case ADD:
    case UPSERT:
      if (count > r.remaining() / 16) return false;
      out.documents.resize(count);
      for (DocumentParts& d : out.documents) {
        uint32_t id_length, text_length, metadata_length;
        if (!r.u32(id_length)) return false;
        if (id_length == JSON_DOCUMENT) {
          uint32_t length;
          // An empty JSON text is refused because an empty json field marks a document given in
          // parts.
          if (!r.u32(length) || length == 0 || !r.bytes(length, d.json)) return false;
          continue;
        }
        if (!r.u32(text_length) || !r.u32(metadata_length) || !r.u32(d.dimension)) return false;
        if (!r.bytes(id_length, d.id) || !r.bytes(text_length, d.text) || !r.bytes(metadata_length, d.metadata_text)) {
          return false;
        }
        if (!r.align(sizeof(float)) || !r.floats(d.dimension, d.embedding)) return false;
      }
      break;
    case DELETE_IDS:
      // Each id takes at least its 4-byte length, so 12 bytes left allow at most 3 ids.
      if (count > r.remaining() / 4) return false;
      out.ids.resize(count);
      for (std::string_view& id : out.ids) {
        uint32_t length;
        if (!r.u32(length) || !r.bytes(length, id)) return false;
      }
      break;
    case DELETE_WHERE:
      if (count != 1 || !r.value(out.where, 0)) return false;
      break;
    case BM25:
      if (count != 1 || !r.f64(out.bm25.k1) || !r.f64(out.bm25.b) || !r.f64(out.bm25.delta)) return false;
      break;
    default:
      return false;
  }
  // Leftover bytes mean the payload is malformed, even if every field was read.
  return r.remaining() == 0;
}

}  // namespace changelog
