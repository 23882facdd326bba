#pragma once

// The JSON text of a document given to addDocument or add: what the binding hands the store's
// parser. Plain data and functions, safe on any thread; a DocumentInput is read on the JavaScript
// thread (DocumentReader, js_arguments.h) and may be written out on another.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "simdjson.h"

// Appends s as JSON string content (without the quotes): quote, backslash and control
// characters escaped, every other byte as it is.
void AppendJsonString(std::string& out, std::string_view s);

// A document as read from JavaScript, before it is written as JSON text and parsed: its id and
// text, its metadata's JSON text before and after the embedding's value, and the embedding's
// numbers: those of an Array, or the floats of a Float32Array (typed), which stand for the
// doubles they widen to.
struct DocumentInput {
  bool has_id = false;  // the id was read (what a refused document is reported with)
  bool typed = false;
  std::string id;
  std::string text;
  std::string metadata_before;
  std::string metadata_after;
  std::vector<double> numbers;
  std::vector<float> floats;
};

// Whether the numbers can be handed to the store as floats with the text: as many as the
// dimension and all finite. Numbers written in shortest round-trip form parse back to exactly
// these values, so the store need not parse them again; otherwise it parses and judges them.
bool KnownFloats(const DocumentInput& input, uint64_t dimension, std::vector<float>& floats);

// The metadata object's JSON text of input, {...,"embedding":[...],...} with no whitespace, as
// DocumentText writes it inside the document, into out (its memory reused from call to call).
std::string_view WriteMetadataText(const DocumentInput& input, std::string& out);
// The most bytes that text can take, bounded number by number (a few bytes more than it takes,
// where SHORTEST_NUMBER_LENGTH for every number would hold a fifth more), and the text written at
// start, which has that room: its length.
size_t MetadataTextRoom(const DocumentInput& input);
size_t WriteMetadataTextAt(const DocumentInput& input, char* start);

// {"id":"...","text":"...","metadata":{...,"embedding":[...],...}} with no whitespace, written
// straight into the parser's padded buffer: the text, then the padding of zero bytes. Without
// the buffer (no memory) the parser is given an empty text, and refuses it.
class DocumentText {
 public:
  // Writes the text of input, the embedding's numbers in their shortest round-trip form.
  void build(const DocumentInput& input);

  // Whether the text could be written (memory for it was had).
  bool ready() const noexcept { return buffer != nullptr; }

  simdjson::padded_string_view padded() const;

 private:
  std::unique_ptr<char[]> buffer;
  size_t length = 0;
};
