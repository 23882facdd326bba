/*
 * Builds JSON document texts for a loader to read, and turns the resulting output and store
 * contents into plain string vectors that a test can compare whole.
 */
#pragma once

// What the tests of the directory loaders share: documents in the file format, and the lines
// and ids they are checked by.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "simdjson.h"
#include "store/vector_store.h"

// Arguments are pasted in unescaped, so a quote or backslash must arrive already escaped; an empty
// embedding gives [].
inline std::string doc(const std::string& id, const std::string& text = "alpha beta", const std::string& embedding = "1,2,3") {
  return "{\"id\":\"" + id + "\",\"text\":\"" + text + "\",\"metadata\":{\"embedding\":[" + embedding + "]}}";
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line, but blank lines inside stay: "a\n\nb\n" gives "a", "",
  // "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Ids come in entry order; pass them through sorted() where that order may vary.
inline std::vector<std::string> storedIds(const VectorStore& store) {
  std::vector<std::string> ids;
  for (uint64_t i = 0; i < store.size(); ++i) ids.emplace_back(store.get_entry(i).id.view());
  return ids;
}

inline std::string msg(simdjson::error_code e) { return simdjson::error_message(e); }

inline const std::vector<std::string> FORMAT_HINTS = {
    "  Expected JSON format: {\"id\": string, \"text\": string, \"metadata\": {\"embedding\": [numbers...]}}",
    "  Required fields: id, text (or content), metadata.embedding",
    "  Note: 'embedding' must be inside 'metadata' object",
    "  Note: 'text' and 'content' are interchangeable (Spring AI compatibility)",
};
