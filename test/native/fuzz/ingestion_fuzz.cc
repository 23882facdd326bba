// libFuzzer target: one file's bytes through the loaders' parse step into a store of dimension
// 3, then finalize and one search of each kind, checking what a load promises:
//   - every line names the file (the loader's own lines begin with "Error "), or is one of the
//     store's lines about a refused document, or a hint line;
//   - the documents counted are the documents stored, the refused ones are the "Error adding
//     document" lines;
//   - a file that adds nothing and says nothing is a bare scalar or an array (of no objects);
//   - every stored document is whole, its embedding finite and of unit length (or tiny) after
//     finalize, its term counts add up to its length, and the keyword index lists each stored
//     document once under each of its terms and nothing else;
//   - the searches return stored documents only, with finite scores, best first.
// Built by `npm run fuzz` (scripts/fuzz.js) with the dictionary ingestion.dict beside this file.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../store_test_access.h"
#include "store/vector_store.h"
#include "load/vector_store_loader.h"

namespace {

constexpr size_t LONGEST_INPUT = 1 << 16;
const std::string PATH = "dir/fuzz.json";

[[noreturn]] void fail(const char* what, const std::string& detail, const uint8_t* data, size_t size) {
  std::fprintf(stderr, "ingestion fuzz: %s: %s\ninput (%zu bytes):", what, detail.c_str(), size);
  for (size_t i = 0; i < size && i < 512; ++i) std::fprintf(stderr, " %02X", data[i]);
  std::fprintf(stderr, "\n");
  std::abort();
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The store's own lines about a refused document or a failed index update.
bool isStoreLine(std::string_view line) {
  return startsWith(line, "Missing required field ") || startsWith(line, "Too many embedding values: expected 3") ||
         startsWith(line, "Wrong embedding dimension: expected 3") || startsWith(line, "Error indexing a document: ");
}

// The first byte after an optional byte-order mark and white space, or 0.
unsigned char firstSignificant(const uint8_t* data, size_t size) {
  size_t i = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF ? 3 : 0;
  while (i < size && (data[i] == ' ' || (data[i] >= '\t' && data[i] <= '\r'))) ++i;
  return i < size ? data[i] : 0;
}

bool finiteSorted(const std::vector<ResultPair>& results, uint64_t n) {
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].first >= n || !std::isfinite(results[i].second)) return false;
    if (i > 0 && results[i].second > results[i - 1].second) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > LONGEST_INPUT) return 0;
  static simdjson::ondemand::parser parser(VectorStoreLoader::MAX_FILE_CAPACITY);  // reused, as a parse thread does
  VectorStore store(3);
  if (!store.ready()) return 0;
  LoadReport report;
  report.quiet = true;
  const bool withHints = size % 2 == 1;
  VectorStoreLoader::parseAndAddDocuments(&store, PATH, reinterpret_cast<const char*>(data), size, parser, withHints,
                                          report);

  uint64_t refusals = 0;
  for (const LoadError& line : report.errors) {
    if (line.file != PATH) fail("line names another file", line.file, data, size);
    const std::string_view text = line.message;
    if (text.empty() || text.find('\n') != std::string_view::npos) fail("line not one line", line.message, data, size);
    if (isStoreLine(text)) continue;
    if (startsWith(text, "  ")) {
      if (!withHints) fail("hint line without hints", line.message, data, size);
      continue;
    }
    if (!startsWith(text, "Error ") || text.find(PATH) == std::string_view::npos) {
      fail("loader line not an error naming the file", line.message, data, size);
    }
    if (startsWith(text, "Error adding document from ")) ++refusals;
  }
  const uint64_t n = store.size();
  if (report.documents.load() != n) fail("documents counted", std::to_string(report.documents.load()), data, size);
  if (report.rejected.load() != refusals) fail("refusals counted", std::to_string(report.rejected.load()), data, size);
  if (report.errors.empty() && n == 0) {
    const unsigned char c = firstSignificant(data, size);
    const bool scalarOrArray = c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
                               c == 'n';
    if (!scalarOrArray) fail("silent file that is neither a scalar nor an array", "", data, size);
  }

  store.finalize();
  uint64_t total = 0, distinct = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const DocumentEntry& e = store.get_entry(i);
    if (e.id.data == nullptr || e.text.data == nullptr || e.stored_metadata.data == nullptr || e.embedding == nullptr) {
      fail("half-written slot", std::to_string(i), data, size);
    }
    double norm = 0;
    for (int j = 0; j < 3; ++j) {
      if (!std::isfinite(e.embedding[j])) fail("embedding not finite", std::to_string(i), data, size);
      norm += static_cast<double>(e.embedding[j]) * e.embedding[j];
    }
    // finalize scales every non-zero vector to unit length, however small or large its numbers.
    if (norm != 0 && std::fabs(norm - 1) > 1e-5) fail("embedding not of unit length", std::to_string(norm), data, size);
    total += e.doc_length;
    uint64_t counted = 0;
    for (uint32_t t = 0; t < e.term_freqs.size; ++t) {
      if (e.term_freqs.items[t].count <= 0) fail("term count", std::to_string(i), data, size);
      if (t > 0 && e.term_freqs.items[t].term_id <= e.term_freqs.items[t - 1].term_id) {
        fail("term counts not sorted by id", std::to_string(i), data, size);
      }
      counted += static_cast<uint64_t>(e.term_freqs.items[t].count);
      ++distinct;
    }
    if (counted != e.doc_length) fail("doc_length", std::to_string(i), data, size);
  }
  uint64_t postings = 0;
  for (const std::string& term : VectorStoreTestAccess::terms(store)) {
    const std::vector<uint64_t> list = store.postings(term);
    std::vector<bool> seen(n, false);
    for (uint64_t d : list) {
      if (d >= n || seen[d]) fail("posting list", term, data, size);
      seen[d] = true;
      if (store.term_frequency(d, term) <= 0) fail("posting of a document without the term", term, data, size);
    }
    postings += list.size();
  }
  if (postings != distinct) fail("postings", std::to_string(postings), data, size);
  if (store.get_total_doc_length() != total) fail("total_doc_length", std::to_string(total), data, size);

  const float query[3] = {0.6f, -0.8f, 0.0f};
  const std::vector<ScoredIndex> nearest = store.search(query, 5);
  if (nearest.size() != std::min<uint64_t>(5, n)) fail("vector results", std::to_string(nearest.size()), data, size);
  for (size_t i = 0; i < nearest.size(); ++i) {
    if (nearest[i].second >= n || !std::isfinite(nearest[i].first) || std::fabs(nearest[i].first) > 1.0001f) {
      fail("vector result", std::to_string(nearest[i].first), data, size);
    }
    if (i > 0 && nearest[i].first > nearest[i - 1].first) fail("vector order", "", data, size);
  }
  std::vector<std::string> terms = VectorStoreTestAccess::terms(store);
  if (terms.size() > 4) terms.resize(4);
  terms.push_back("alpha");
  if (!finiteSorted(store.search_bm25(terms), n)) fail("keyword results", "", data, size);
  const std::vector<ResultPair> hybrid = store.search_hybrid(query, terms, 0.5, 0.5, 5);
  if (hybrid.size() > std::min<uint64_t>(5, n) || !finiteSorted(hybrid, n)) fail("hybrid results", "", data, size);
  return 0;
}
