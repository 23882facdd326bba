/*
 * Runs the loader's parse step on bytes held in memory and checks two results: which documents
 * reach the store, and which lines go to standard error. A table pairs each content with its
 * expected ids and lines, and one loop runs every row against a new store and parser. A second
 * test instead shares a store and a parser across several calls, so its steps depend on their
 * order and finalizing comes last. The remaining test covers the lower bound of the parse thread
 * count.
 */
#include "load/vector_store_loader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_test_support.h"
#include "loader_test_fixtures.h"
#include "store_test_support.h"
#include "store/vector_store.h"

namespace fs = std::filesystem;

namespace {

// ---- Parse step -----------------------------------------------------------------------------

struct ParseCase {
  // Goes into the trace, so a failure names its row.
  const char* name;
  // A std::string with an explicit length, because one row begins with a zero byte that a C string
  // would end at.
  std::string content;
  // When true, a refused document is followed by advice that suits its error: the format hints for
  // a missing field, a single line for a wrong dimension.
  bool withHints;
  std::vector<std::string> ids;    // documents added, in order
  std::vector<std::string> lines;  // standard error, in order; "P" stands for the path
};

std::vector<ParseCase> parseCases() {
  const std::string P = "P";
  // One leading mark is skipped; a second one counts as content before the root and is an error.
  const std::string BOM = "\xEF\xBB\xBF";
  // Well-formed and of the right dimension, so the absent body is the only reason to refuse it.
  const std::string missingText = "{\"id\":\"m\",\"metadata\":{\"embedding\":[1,2,3]}}";
  // The loader's own line for a refused document. It follows the line that gives the detail, such
  // as the missing field or the two dimensions.
  const std::string addMissing = "Error adding document from P: " + std::string(error_message(JSON_NO_SUCH_FIELD));
  const std::string addDimension = "Error adding document from P: " + std::string(error_message(DIMENSION_MISMATCH));
  std::vector<std::string> withFormatHints = {"Missing required field 'text' or 'content'", addMissing};
  // The advice comes after both error lines, since the rows compare lines in order.
  withFormatHints.insert(withFormatHints.end(), FORMAT_HINTS.begin(), FORMAT_HINTS.end());
  // What is kept depends on when an error is noticed. Content whose last token does not close the
  // root, such as an array followed by " x", is refused before any document is added. Content that
  // ends in the matching bracket is walked first, so "[a][b]" stores a and then reports the
  // trailing content. A lone scalar at the root is valid JSON without documents, so it adds
  // nothing and prints nothing.
  return {
      {"empty array", "[]", true, {}, {}},
      {"array in order", " \n[" + doc("a") + "," + doc("b") + "]\n", false, {"a", "b"}, {}},
      {"array skips non-objects", "[" + doc("a") + ", 5, \"s\", [1], null, " + doc("b") + "]", false, {"a", "b"}, {}},
      {"one object", "\t" + doc("a") + "\n", false, {"a"}, {}},
      {"number", "42", false, {}, {}},
      {"string", "\"text\"", false, {}, {}},
      {"null", " null ", false, {}, {}},
      {"true", "true", false, {}, {}},
      {"empty", "", false, {}, {"Error parsing P: " + msg(simdjson::EMPTY)}},
      {"white space", " \r\n\t ", false, {}, {"Error parsing P: " + msg(simdjson::EMPTY)}},
      {"unclosed string", "[{\"id\":\"a}]", false, {}, {"Error parsing P: " + msg(simdjson::UNCLOSED_STRING)}},
      {"invalid utf-8", "[" + doc("a\xff") + "]", false, {}, {"Error parsing P: " + msg(simdjson::UTF8_ERROR)}},
      {"array not closed", "[" + doc("a"), false, {},
       {"Error getting array from P: " + msg(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)}},
      {"text after array", "[" + doc("a") + "] x", false, {},
       {"Error getting array from P: " + msg(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)}},
      {"byte-order mark before array", BOM + "[" + doc("a") + "," + doc("b") + "]", false, {"a", "b"}, {}},
      {"byte-order mark before object", BOM + doc("a"), false, {"a"}, {}},
      {"rejected document, no hints", "[" + doc("a") + "," + missingText + "," + doc("c") + "]", false, {"a", "c"},
       {"Missing required field 'text' or 'content'", addMissing}},
      {"bodies under either key", "[" + doc("a") + ",{\"id\":\"b\",\"content\":\"c\",\"metadata\":{\"embedding\":[1,2,3]}}," +
           doc("c") + "]", false, {"a", "b", "c"}, {}},
      {"rejected document, hints", "[" + doc("a") + "," + missingText + "," + doc("c") + "]", true, {"a", "c"},
       withFormatHints},
      {"wrong dimension, hints", "[" + doc("a", "x", "1,2") + "]", true, {},
       {"Wrong embedding dimension: expected 3, got 2", addDimension,
        "  Check that all embeddings have the same dimensions"}},
      {"wrong dimension, no hints", doc("a", "x", "1,2,3,4"), false, {},
       {"Too many embedding values: expected 3, got at least 4", addDimension}},
      // The walk stops on broken structure: what was added stays, and the file is reported.
      {"missing comma between elements", "[" + doc("a") + " " + doc("b") + "," + doc("c") + "]", false, {"a"},
       {"Error parsing P: " + msg(simdjson::TAPE_ERROR)}},
      {"trailing comma", "[" + doc("a") + "," + doc("b") + ",]", false, {"a", "b"},
       {"Error parsing P: " + msg(simdjson::TAPE_ERROR)}},
      {"two arrays", "[" + doc("a") + "][" + doc("b") + "]", false, {"a"},
       {"Error parsing P: " + msg(simdjson::TRAILING_CONTENT)}},
      // Broken inside a document: the document's own line reports it, the rest is skipped.
      {"broken inside a document", "[{\"x\":1 \"id\":\"a\"}," + doc("b") + "]", false, {},
       {"Error adding document from P: " + std::string(error_message(JSON_TAPE_ERROR))}},
      {"two objects", doc("a") + doc("b"), false, {"a"}, {"Error parsing P: " + msg(simdjson::TRAILING_CONTENT)}},
      {"object then text", doc("a") + " x", false, {},
       {"Error parsing P: " + msg(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)}},
      {"object not closed", doc("a").substr(0, 30), false, {},
       {"Error parsing P: " + msg(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)}},
      // Content before the root is no JSON value: reported, not taken for a bare scalar.
      {"comment before the root", "// c\n" + doc("a"), false, {}, {"Error parsing P: " + msg(simdjson::TAPE_ERROR)}},
      {"word before the root", "garbage " + doc("a"), false, {}, {"Error parsing P: " + msg(simdjson::TAPE_ERROR)}},
      {"script around the root", "var x = " + doc("a") + ";", false, {},
       {"Error parsing P: " + msg(simdjson::TAPE_ERROR)}},
      {"zero byte before the root", std::string(1, '\0') + doc("a"), false, {},
       {"Error parsing P: " + msg(simdjson::TAPE_ERROR)}},
      {"two byte-order marks", BOM + BOM + doc("a"), false, {}, {"Error parsing P: " + msg(simdjson::TAPE_ERROR)}},
      {"closing bracket as root", "]", false, {}, {"Error parsing P: " + msg(simdjson::TAPE_ERROR)}},
      {"scalar then a document", "42 " + doc("a"), false, {}, {"Error parsing P: " + msg(simdjson::TRAILING_CONTENT)}},
      {"two strings", "\"s\" \"t\"", false, {}, {"Error parsing P: " + msg(simdjson::TRAILING_CONTENT)}},
      {"broken atom", "nul", false, {}, {"Error parsing P: " + msg(simdjson::N_ATOM_ERROR)}},
      // Numbers beyond the float range are refused, not stored as infinities.
      {"embedding values beyond the float range",
       "[" + doc("a", "x", "1e39,0,0") + "," + doc("b", "x", "0,3.5e38,0") + "," + doc("c", "x", "0,0,-1.5e308") + "," +
           doc("d", "x", "3.4028234e38,-3.4028234e38,1e-50") + "]",
       false, {"d"}, std::vector<std::string>(3, "Error adding document from P: " + std::string(error_message(JSON_NUMBER_OUT_OF_RANGE)))},
      {"object broken after its fields", doc("a").substr(0, doc("a").size() - 1) + ",\"extra\":[1,2}", false, {"a"},
       {"Error parsing P: " + msg(simdjson::TAPE_ERROR)}},
  };
}

TEST(ParseAndAddDocuments, CasesOfTheFileFormat) {
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(c.name);
    // A new store for each row, so the ids found there come from this content alone.
    VectorStore store(3);
    ASSERT_TRUE(store.ready());
    // The full file capacity keeps the size limit out of these rows; the next test covers it.
    simdjson::ondemand::parser parser(VectorStoreLoader::MAX_FILE_CAPACITY);
    // The capture starts after ASSERT_TRUE, whose early return would otherwise leave standard
    // error redirected.
    testing::internal::CaptureStderr();
    // The path is only text for the messages here; the bytes come from the pointer and length.
    VectorStoreLoader::parseAndAddDocuments(&store, "P", c.content.data(), c.content.size(), parser, c.withHints);
    const std::string err = testing::internal::GetCapturedStderr();
    // Not sorted before comparing: documents must be stored in the order of the file.
    EXPECT_EQ(storedIds(store), c.ids);
    EXPECT_EQ(splitLines(err), c.lines);
    // A list of lines need not reveal a missing final newline, so the end of the output is checked
    // separately.
    EXPECT_TRUE(err.empty() || err.back() == '\n');
  }
}

TEST(ParseAndAddDocuments, NullBytesCapacityAndFinalizedStore) {
  VectorStore store(3);
  simdjson::ondemand::parser parser(VectorStoreLoader::MAX_FILE_CAPACITY);
  testing::internal::CaptureStderr();
  // A null pointer with length zero must be reported like an empty file.
  VectorStoreLoader::parseAndAddDocuments(&store, "P", nullptr, 0, parser, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error parsing P: " + msg(simdjson::EMPTY) + "\n");

  // Content beyond the parser's capacity.
  simdjson::ondemand::parser small(16);
  const std::string content = "[" + doc("a") + "]";
  testing::internal::CaptureStderr();
  VectorStoreLoader::parseAndAddDocuments(&store, "P", content.data(), content.size(), small, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error parsing P: " + msg(simdjson::CAPACITY) + "\n");
  // Also confirms that the null call above added nothing, since both used this store.
  EXPECT_EQ(store.size(), 0u);

  // The same parser serves a later, larger file.
  const std::string many = "[" + doc("a") + "," + doc("b", std::string(5000, 'w')) + "]";
  testing::internal::CaptureStderr();
  // An empty object is a document without an id: it is refused, but the parser must remain usable
  // for the next call.
  VectorStoreLoader::parseAndAddDocuments(&store, "P", "{}", 2, parser, false);
  // The 5000-character body makes this content far larger than the two bytes parsed just before
  // with the same parser.
  VectorStoreLoader::parseAndAddDocuments(&store, "P", many.data(), many.size(), parser, false);
  // One capture spans both calls, so this exact text also shows that the second call printed
  // nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Missing required field 'id'\nError adding document from P: " + std::string(error_message(JSON_NO_SUCH_FIELD)) +
                "\n");
  EXPECT_EQ(storedIds(store), (std::vector<std::string>{"a", "b"}));

  // Has to come after the additions above, because a finalized store refuses every new document.
  store.finalize();
  testing::internal::CaptureStderr();
  // The content is well formed, so the refusal comes from the store's state. With hints on, the
  // advice is the line about finalizing, not the format hints.
  VectorStoreLoader::parseAndAddDocuments(&store, "P", content.data(), content.size(), parser, true);
  EXPECT_EQ(splitLines(testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{"Error adding document from P: " + std::string(error_message(ALREADY_FINALIZED)),
                                      "  Store has been finalized and cannot accept new documents"}));
}

// Zero is raised to one, so there is always a thread to parse with; 1 and 15 pass through
// unchanged.
TEST(ParseThreadCount, AtLeastOne) {
  EXPECT_EQ(VectorStoreLoader::parseThreadCount(0), 1u);
  EXPECT_EQ(VectorStoreLoader::parseThreadCount(1), 1u);
  EXPECT_EQ(VectorStoreLoader::parseThreadCount(15), 15u);
}

}  // namespace
