#include "load/file_parsing.h"

#include "load/json_parser.h"
#include "load/vector_store_loader.h"
#include "store/vector_store.h"

static_assert(simdjson::DEFAULT_MAX_DEPTH == VectorStoreLoader::MAX_DEPTH,
              "the unprepared parsers of the mmap loader rely on the default depth");
static_assert(simdjson::SIMDJSON_PADDING <= loading::PADDING, "the padded copy has 64 bytes of padding");

namespace loading {

namespace {

// Documents a parse thread stages for the keyword index before it applies them, within a file;
// every file ends with a flush as well.
constexpr size_t MAX_STAGED_DOCUMENTS = 1024;

ErrorCode addDocument(LoadLog& log, VectorStore* store, const std::string& path, simdjson::ondemand::object& object,
                      IndexBatch& batch, bool withHints) noexcept {
  const ErrorCode code = store->add_document(object, batch);
  countDocument(log, code);
  if (batch.staged_documents() >= MAX_STAGED_DOCUMENTS) store->flush_index(batch);
  if (code != SUCCESS) {
    printLine(log, path, "Error adding document from %s: %s\n", path.c_str(), error_message(code));
    if (withHints) printHints(log, path, code);
  }
  return code;
}

bool isSpace(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Array mode: every object element is a document; other elements are skipped. Whatever stops
// the walk before the array's end, or content after the array, is reported with one line unless
// the document just rejected has reported that very error already.
void addArray(LoadLog& log, VectorStore* store, const std::string& path, simdjson::ondemand::document& doc, IndexBatch& batch,
              bool withHints) {
  simdjson::ondemand::array array;
  if (auto error = doc.get_array().get(array)) {
    printLine(log, path, "Error getting array from %s: %s\n", path.c_str(), simdjson::error_message(error));
    return;
  }
  ErrorCode last = SUCCESS;  // result of the last document handed to the store
  for (auto element : array) {
    simdjson::ondemand::value value;
    if (auto error = element.get(value)) {
      if (last == SUCCESS || last != from_json_error(error)) reportParseError(log, path, error);
      return;
    }
    simdjson::ondemand::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
      last = SUCCESS;
      continue;  // not an object: skipped without a word
    }
    last = addDocument(log, store, path, object, batch, withHints);
  }
  if (!doc.is_alive()) {
    // The parser gave up inside an element without handing an error to the walk; when that
    // element was a rejected document, its line has said so.
    if (last == SUCCESS) reportParseError(log, path, simdjson::TAPE_ERROR);
    return;
  }
  if (!doc.at_end()) reportParseError(log, path, simdjson::TRAILING_CONTENT);
}

// Why a root that is no object is not a bare scalar: the error of reading it as the scalar it
// begins like, trailing content after a scalar, or a structure error for a root that begins like
// no JSON value at all (a comment, a word, a zero byte, a second byte-order mark). SUCCESS for a
// whole number, string, true, false or null.
simdjson::error_code scalarRootError(simdjson::ondemand::document& doc) noexcept {
  doc.rewind();
  simdjson::ondemand::json_type type;
  simdjson::error_code error = doc.type().get(type);
  if (error) return error;
  switch (type) {
    case simdjson::ondemand::json_type::number: {
      double number;
      error = doc.get_double().get(number);
      break;
    }
    case simdjson::ondemand::json_type::string: {
      std::string_view text;
      error = doc.get_string().get(text);
      break;
    }
    case simdjson::ondemand::json_type::boolean: {
      bool value;
      error = doc.get_bool().get(value);
      break;
    }
    case simdjson::ondemand::json_type::null: {
      bool null = false;
      error = doc.is_null().get(null);
      if (!error && !null) error = simdjson::N_ATOM_ERROR;
      break;
    }
    default:
      return simdjson::TAPE_ERROR;
  }
  if (error) return error;
  if (!doc.at_end()) return simdjson::TRAILING_CONTENT;
  return simdjson::SUCCESS;
}

// Object mode: a root object is one document. A bare scalar root (a number, a string, true,
// false or null) is skipped silently; any other root, an incomplete root, a structure that breaks
// inside the object, and content after it are reported, after the document has been added.
void addObject(LoadLog& log, VectorStore* store, const std::string& path, simdjson::ondemand::document& doc, IndexBatch& batch,
               bool withHints) {
  simdjson::ondemand::object object;
  if (auto error = doc.get_object().get(object)) {
    if (error == simdjson::INCORRECT_TYPE) error = scalarRootError(doc);
    if (error) reportParseError(log, path, error);
    return;
  }
  const ErrorCode code = addDocument(log, store, path, object, batch, withHints);
  if (!doc.is_alive()) {
    if (code == SUCCESS) reportParseError(log, path, simdjson::TAPE_ERROR);
    return;
  }
  // Walk the whole root again to find where it ends.
  doc.rewind();
  std::string_view raw;
  auto error = doc.get_object().get(object);
  if (!error) error = object.raw_json().get(raw);
  if (error) {
    if (code == SUCCESS || code != from_json_error(error)) reportParseError(log, path, error);
    return;
  }
  if (!doc.is_alive()) return;
  if (!doc.at_end()) reportParseError(log, path, simdjson::TRAILING_CONTENT);
}


// Parses length bytes at padded, which are followed by PADDING readable zero bytes.
void parsePadded(LoadLog& log, VectorStore* store, const std::string& path, const char* padded, size_t length,
                 simdjson::ondemand::parser& parser, IndexBatch& batch, bool withHints) noexcept {
  try {
    // Mode: the first byte that is not white space, looked for after a UTF-8 byte-order mark
    // (which the parser skips too) and not past the first zero byte.
    size_t i = 0;
    if (length >= 3 && std::memcmp(padded, "\xEF\xBB\xBF", 3) == 0) i = 3;
    while (padded[i] != '\0' && isSpace(static_cast<unsigned char>(padded[i]))) ++i;
    const bool arrayMode = padded[i] == '[';

    if (auto error = reserve_parser(parser, length)) {
      reportParseError(log, path, error);
      return;
    }
    simdjson::ondemand::document doc;
    if (auto error = parser.iterate(padded, length, length + PADDING).get(doc)) {
      reportParseError(log, path, error);
      return;
    }
    if (arrayMode) {
      addArray(log, store, path, doc, batch, withHints);
    } else {
      addObject(log, store, path, doc, batch, withHints);
    }
  } catch (const std::exception& e) {
    printLine(log, path, "Error parsing %s: %s\n", path.c_str(), exceptionText(e));
  } catch (...) {
    printLine(log, path, "Error parsing %s: %s\n", path.c_str(), "unknown exception");
  }
}

const char EMPTY_PADDED[PADDING] = {};

// Parses a copy of length bytes at bytes (null allowed when length is 0), made in buffer.
void parseContent(LoadLog& log, VectorStore* store, const std::string& path, const char* bytes, size_t length,
                  simdjson::ondemand::parser& parser, PaddedBuffer& buffer, IndexBatch& batch,
                  bool withHints) noexcept {
  const char* padded = EMPTY_PADDED;
  if (length != 0 && bytes != nullptr) {
    if (!buffer.reserve(length)) {
      reportParseError(log, path, simdjson::MEMALLOC);
      return;
    }
    std::memcpy(buffer.data(), bytes, length);
    buffer.setSize(length);
    padded = buffer.data();
  } else {
    length = 0;
  }
  parsePadded(log, store, path, padded, length, parser, batch, withHints);
}

}  // namespace

// The parse step of one file (see VectorStoreLoader::parseAndAddDocuments). The documents'
// keyword-index updates are staged in batch and applied before it returns.
void parseFile(LoadLog& log, VectorStore* store, const std::string& path, const char* bytes, size_t length,
               simdjson::ondemand::parser& parser, PaddedBuffer& buffer, IndexBatch& batch, bool withHints) noexcept {
  const FileLines lines(log, path, batch);
  parseContent(log, store, path, bytes, length, parser, buffer, batch, withHints);
  store->flush_index(batch);
}

// The parse step of a file read into a padded buffer: parsed in place.
void parseBuffer(LoadLog& log, VectorStore* store, const std::string& path, const PaddedBuffer& content,
                 simdjson::ondemand::parser& parser, IndexBatch& batch, bool withHints) noexcept {
  const FileLines lines(log, path, batch);
  const char* padded = content.size() != 0 ? content.data() : EMPTY_PADDED;
  parsePadded(log, store, path, padded, content.size(), parser, batch, withHints);
  store->flush_index(batch);
}


}  // namespace loading

using namespace loading;

// ---- Parse step -------------------------------------------------------------------------------

void VectorStoreLoader::parseAndAddDocuments(VectorStore* store, const std::string& path, const char* bytes,
                                             size_t length, simdjson::ondemand::parser& parser,
                                             bool withHints) noexcept {
  LoadLog log;
  PaddedBuffer buffer;
  IndexBatch batch;
  parseFile(log, store, path, bytes, length, parser, buffer, batch, withHints);
}

void VectorStoreLoader::parseAndAddDocuments(VectorStore* store, const std::string& path, const char* bytes,
                                             size_t length, simdjson::ondemand::parser& parser, bool withHints,
                                             LoadReport& report) noexcept {
  LoadLog log{&report, {}};
  PaddedBuffer buffer;
  IndexBatch batch;
  parseFile(log, store, path, bytes, length, parser, buffer, batch, withHints);
}
