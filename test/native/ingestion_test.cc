/*
 * Checks how documents enter a VectorStore: what one add keeps, which code and stderr line a
 * refusal gives, and that a refused document leaves the store as it was. The store is filled one
 * document at a time, through an IndexBatch whose postings arrive at flush_index, from ready-made
 * parts and floats, by many threads, and by VectorStoreLoader from a whole file. Where two paths
 * should agree, both fill a store of their own and the entries are compared. A staged batch has to
 * be flushed before finalize, since a finalized store refuses further documents. Two tests make
 * allocations fail through the counter allocations_before_failure.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "allocation_failures.h"
#include "simdjson.h"
#include "store_test_support.h"
#include "platform/thread_pool.h"
#include "store/vector_store.h"
#include "load/vector_store_loader.h"

TEST(VectorStoreTest, StoresADocumentWhole) {
  VectorStore store(3);
  ASSERT_EQ(add_json(store, R"({"id":"a","text":"x","metadata":{"embedding":[1,2,3]}})"), SUCCESS);
  // The same document with its keys reversed, metadata first.
  ASSERT_EQ(add_json(store, R"({"metadata":{"embedding":[1,2,3]},"text":"x","id":"a"})"), SUCCESS);
  // Both documents carry the id "a" and both are kept: an add does not look for duplicates, and
  // each takes a slot of its own.
  EXPECT_EQ(store.size(), 2u);
  for (uint64_t i = 0; i < 2; ++i) {
    const DocumentEntry& e = store.get_entry(i);
    EXPECT_EQ(e.id.view(), "a");
    EXPECT_EQ(e.text.view(), "x");
    EXPECT_EQ(e.stored_metadata.view(), R"({"embedding":[1,2,3]})");
    // Embeddings start on a 64-byte boundary, whatever the lengths of the texts stored with them.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e.embedding) % 64, 0u);
    EXPECT_EQ(e.embedding[0], 1.0f);
    EXPECT_EQ(e.embedding[1], 2.0f);
    EXPECT_EQ(e.embedding[2], 3.0f);
    // Each text is followed by a zero byte in the block.
    EXPECT_EQ(e.id.data[e.id.length], '\0');
    EXPECT_EQ(e.text.data[e.text.length], '\0');
    EXPECT_EQ(e.stored_metadata.data[e.stored_metadata.length], '\0');
    // The texts share the embedding's block and follow it without padding: three floats of 4 bytes
    // put the id at byte 12.
    EXPECT_EQ(e.id.data, reinterpret_cast<const char*>(e.embedding) + 12);
  }
}

TEST(VectorStoreTest, KeepsTheMetadataTextAsWritten) {
  VectorStore store(1);
  // Escapes are treated in two ways here. The id is decoded, so a\"b becomes a"b, while the
  // metadata stays raw JSON with its backslashes and spacing.
  const std::string pretty = "{\n  \"id\": \"a\\\"b\",\n  \"text\": \"t\",\n  \"metadata\": {\"note\": \"q\\\"uote\", \"embedding\": [0.5]}\n  \n}";
  ASSERT_EQ(add_json(store, pretty), SUCCESS);
  const DocumentEntry& e = store.get_entry(0);
  EXPECT_EQ(e.id.view(), "a\"b");
  // Up to the next token after the closing brace: the white space before the document's end.
  EXPECT_EQ(e.stored_metadata.view(), "{\"note\": \"q\\\"uote\", \"embedding\": [0.5]}\n  \n");
}

TEST(VectorStoreTest, RefusesDocumentsWithTheirCodeAndLine) {
  // An empty line means that the refusal prints nothing and only the code tells. Some pairs fix
  // the order of the checks: a fourth value "4" is a type error, not a wrong dimension, so a
  // surplus value is read before it is counted, and five values report "at least 4" because
  // reading stops at the first surplus one. 1e400 does not fit a double and is a number error;
  // 1e39 fits a double but not a float and is out of range.
  const struct {
    const char* json;
    ErrorCode code;
    const char* line;
  } cases[] = {
      {R"({"text":"x","metadata":{"embedding":[1,2,3]}})", JSON_NO_SUCH_FIELD, "Missing required field 'id'\n"},
      {R"({"id":"a","metadata":{"embedding":[1,2,3]}})", JSON_NO_SUCH_FIELD, "Missing required field 'text' or 'content'\n"},
      {R"({"id":"a","text":"x"})", JSON_NO_SUCH_FIELD, "Missing required field 'metadata'\n"},
      {R"({"id":"a","text":"x","metadata":{}})", JSON_NO_SUCH_FIELD, "Missing required field 'embedding' inside 'metadata'\n"},
      {R"({"id":"a","text":"x","metadata":null})", JSON_INCORRECT_TYPE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":{}}})", JSON_INCORRECT_TYPE, ""},
      {R"({"id":7,"text":"x","metadata":{"embedding":[1,2,3]}})", JSON_INCORRECT_TYPE, ""},
      {R"({"id":"a","text":7,"content":"c","metadata":{"embedding":[1,2,3]}})", JSON_INCORRECT_TYPE, ""},
      {R"({"id":"a\x","text":"x","metadata":{"embedding":[1,2,3]}})", JSON_STRING_ERROR, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2]}})", DIMENSION_MISMATCH, "Wrong embedding dimension: expected 3, got 2\n"},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,3,4,5]}})", DIMENSION_MISMATCH, "Too many embedding values: expected 3, got at least 4\n"},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,3,"4"]}})", JSON_INCORRECT_TYPE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,1e400]}})", JSON_NUMBER_ERROR, ""},
      // Beyond the float range: an infinity once stored, refused instead.
      {R"({"id":"a","text":"x","metadata":{"embedding":[1e39,2,3]}})", JSON_NUMBER_OUT_OF_RANGE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,3.5e38,3]}})", JSON_NUMBER_OUT_OF_RANGE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,-1.5e308]}})", JSON_NUMBER_OUT_OF_RANGE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,-]}})", JSON_INCORRECT_TYPE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,1.]}})", JSON_NUMBER_ERROR, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,nan]}})", JSON_INCORRECT_TYPE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,inf]}})", JSON_INCORRECT_TYPE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,-inf]}})", JSON_INCORRECT_TYPE, ""},
      {R"([{"id":"a","text":"x","metadata":{"embedding":[1,2,3]}}])", JSON_INCORRECT_TYPE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,3])", JSON_INCOMPLETE_ARRAY_OR_OBJECT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A new store for each case, so that the zero counts below speak of this document alone.
    VectorStore store(3);
    std::string err;
    EXPECT_EQ(add_json_capture(store, c.json, err), c.code);
    EXPECT_EQ(err, c.line);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.term_count(), 0u);
    EXPECT_EQ(store.get_total_doc_length(), 0u);
  }
}

// An allocation that fails anywhere inside an add, whichever it is: the document is refused with
// "Memory allocation failed" and leaves no trace (no slot, no count, no posting), or it is stored
// whole. Searches afterwards see only whole documents. Both the one-by-one path and the staged
// path of loaders and the binding, each failure point in turn until an add meets none.
TEST(VectorStoreTest, AFailedAllocationLeavesNoTrace) {
  // None of these words occurs in documents a and b, so any trace of "gamma" after a refusal must
  // come from this body.
  const std::string body = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi";
  for (const bool staged : {false, true}) {
    bool reached_the_end = false;
    // fail_at is how many allocations succeed before one is refused. It grows by one each round
    // until an add ends with the counter above zero; the bound of 10000 only keeps a broken run
    // from looping forever, and the check after the loop then fails.
    for (long fail_at = 0; fail_at < 10000 && !reached_the_end; ++fail_at) {
      SCOPED_TRACE((staged ? "staged, failure at allocation " : "one by one, failure at allocation ") +
                   std::to_string(fail_at));
      VectorStore store(3);
      ASSERT_EQ(add_json(store, doc_json("a", "alpha words", "1,0,0")), SUCCESS);
      ASSERT_EQ(add_json(store, doc_json("b", "beta words", "0,1,0")), SUCCESS);
      // A new thread: its scratch buffers start empty, so they must grow during the add.
      ErrorCode code = SUCCESS;
      bool injected = false;
      std::string err;
      std::thread adder([&] {
        simdjson::ondemand::parser parser;
        const std::string json = doc_json("c", body, "0,0,1");
        simdjson::padded_string padded(json);
        simdjson::ondemand::document document;
        ASSERT_EQ(parser.iterate(padded).get(document), simdjson::SUCCESS);
        IndexBatch batch;
        testing::internal::CaptureStderr();
        // Armed only now, after the parse and the stderr capture, so that the refusals fall on the
        // add and not on the test's own preparations.
        allocations_before_failure = fail_at;
        code = staged ? store.add_document(document, nullptr, batch) : store.add_document(document);
        // Read before the counter is reset. A counter that stands at 0 is taken as a failure met;
        // any other value ends the search for failure points.
        injected = allocations_before_failure == 0;
        allocations_before_failure = -1;
        // The flush runs with failures switched off: on the staged path only the add itself is
        // under test, and its postings reach the index here.
        if (staged) store.flush_index(batch);
        err = testing::internal::GetCapturedStderr();
      });
      adder.join();
      reached_the_end = !injected;
      if (code == SUCCESS) {
        ASSERT_EQ(store.size(), 3u);
        EXPECT_EQ(store.get_entry(2).id.view(), "c");
        EXPECT_EQ(store.get_entry(2).text.view(), body);
      } else {
        EXPECT_EQ(code, MEMORY_ALLOCATION_FAILED);
        // Only a and b remain. Their bodies have two words each, which gives the total length of
        // 4.
        EXPECT_EQ(store.size(), 2u);
        EXPECT_EQ(store.document_frequency("gamma"), 0);
        EXPECT_EQ(store.get_total_doc_length(), 4u);
      }
      if (err.empty()) {
        expect_invariants(store);
      } else {
        // A failure while the keyword index itself grew (the one-by-one path applies its updates
        // within the add): the document is stored and said to be indexed only in part; no
        // posting names a document that does not count the term.
        const std::string line = "Error indexing a document: Memory allocation failed\n";
        // The line may come more than once, so err is compared in steps of its length; a different
        // or cut-off line fails the comparison.
        for (size_t at = 0; at < err.size(); at += line.size()) EXPECT_EQ(err.substr(at, line.size()), line);
        // A refused add reports by its code alone. A printed line therefore has to go with a
        // document that was stored.
        EXPECT_EQ(code, SUCCESS);
        VectorStoreTestAccess::for_each_term(store, [&](const std::string& term, const std::vector<uint64_t>& list,
                                                        int32_t) {
          for (uint64_t d : list) EXPECT_GT(store.term_frequency(d, term), 0) << term;
        });
      }
      store.finalize();
      const float query[3] = {0, 0, 1};
      // Asking for 5 of at most 3 documents returns them all. The query is c's own embedding, so
      // c, in slot 2, comes first whenever it was stored, even if its words were indexed only in
      // part.
      const auto nearest = store.search(query, 5);
      ASSERT_EQ(nearest.size(), store.size());
      if (code == SUCCESS) EXPECT_EQ(nearest[0].second, 2u);
      // Only a and b hold "words", so the count is 2 whether or not c was stored.
      EXPECT_EQ(store.search_bm25({"words"}).size(), 2u);
    }
    EXPECT_TRUE(reached_the_end);
  }
}

// A file's parse step with one allocation refused, each in turn (the padded copy, the parser's
// string buffer and indexes, the store's own): the file is refused with "Memory allocation
// failed" or its documents are added whole, and the parser serves the next file. The parser's
// string buffer once went unchecked, and the parse wrote through a null pointer.
TEST(VectorStoreTest, AFileParseWithAnAllocationRefused) {
  const std::string file = "[" + doc_json("a", "alpha beta", "1,0,0") + "," + doc_json("b", std::string(3000, 'w'), "0,1,0") + "]";
  bool reached_the_end = false;
  for (long fail_at = 0; fail_at < 10000 && !reached_the_end; ++fail_at) {
    SCOPED_TRACE("failure at allocation " + std::to_string(fail_at));
    VectorStore store(3);
    // The parser outlives the failing thread on purpose of the second parse below: it is reused in
    // whatever state the refused allocation left it.
    simdjson::ondemand::parser parser(1 << 20);
    std::string err;
    std::thread parse([&] {
      testing::internal::CaptureStderr();
      // One refusal only, after which allocations succeed again. This is what lets the other
      // document of the file be stored after one was refused; with lasting failures the count of
      // at least 1 below could not be expected.
      fail_only_once = true;
      allocations_before_failure = fail_at;
      VectorStoreLoader::parseAndAddDocuments(&store, "P", file.data(), file.size(), parser, false);
      // With a single refusal the counter goes to -1 once it has struck, so any other value means
      // the file was parsed without one. It has to be read before the next line sets -1 itself.
      reached_the_end = allocations_before_failure != -1;  // the parse met no failure
      allocations_before_failure = -1;
      fail_only_once = false;
      err = testing::internal::GetCapturedStderr();
    });
    parse.join();
    if (err.empty()) {
      // Silence has to mean that both documents are in the store, even if a refusal was met on the
      // way.
      EXPECT_EQ(store.size(), 2u);
    } else if (err.rfind("Error parsing P: ", 0) == 0) {
      EXPECT_EQ(err, "Error parsing P: Memory allocation failed\n");
      // An error of the parse as a whole comes before any document is added, so the store stays
      // empty.
      EXPECT_EQ(store.size(), 0u);
    } else {
      // Refused inside a document: that document's line, the other one stored whole.
      EXPECT_TRUE(err == "Error adding document from P: Memory allocation failed\n" ||
                  err == "Error indexing a document: Memory allocation failed\n")
          << err;
      EXPECT_GE(store.size(), 1u);
    }
    for (uint64_t i = 0; i < store.size(); ++i) {
      const DocumentEntry& e = store.get_entry(i);
      // Slot 0 may hold b when a was refused, so the expected text and floats are chosen by id,
      // not by slot.
      const bool a = e.id.view() == "a";
      ASSERT_TRUE(a || e.id.view() == "b");
      EXPECT_EQ(e.text.view(), a ? "alpha beta" : std::string(3000, 'w'));
      EXPECT_EQ(e.embedding[0], a ? 1.0f : 0.0f);
      EXPECT_EQ(e.embedding[1], a ? 0.0f : 1.0f);
    }
    // The same parser reads the next file.
    testing::internal::CaptureStderr();
    // The file goes into the same store again under another name. Ids may repeat, so the store now
    // holds between 2 and 4 documents, fewer than the 10 the search below asks for.
    VectorStoreLoader::parseAndAddDocuments(&store, "Q", file.data(), file.size(), parser, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    store.finalize();
    const float query[3] = {1, 0, 0};
    EXPECT_EQ(store.search(query, 10).size(), store.size());
  }
  EXPECT_TRUE(reached_the_end);
}


TEST(VectorStoreTest, DimensionZeroTakesOnlyEmptyEmbeddings) {
  VectorStore store(0);
  EXPECT_EQ(add_json(store, doc_json("a", "x", "")), SUCCESS);
  std::string err;
  // With dimension 0 the first value is already one too many, hence "at least 1" in the line.
  EXPECT_EQ(add_json_capture(store, doc_json("b", "x", "1"), err), DIMENSION_MISMATCH);
  EXPECT_EQ(err, "Too many embedding values: expected 0, got at least 1\n");
  store.finalize();
  EXPECT_TRUE(store.is_finalized());
  EXPECT_EQ(store.size(), 1u);
}

// Each document's body is its "text", or its "content" when it has no "text": documents using
// either key may follow one another in any order, and none is refused for the key it uses.
TEST(VectorStoreTest, EachBodyIsItsTextOrElseItsContent) {
  const struct {
    const char* json;
    ErrorCode code;
    // A null body marks a document that must be refused; the others give the text that must be
    // stored.
    const char* body;
    const char* line;
  } cases[] = {
      {R"({"id":"a","content":"c","metadata":{"embedding":[1]}})", SUCCESS, "c", ""},
      {R"({"id":"b","text":"t","metadata":{"embedding":[1]}})", SUCCESS, "t", ""},
      {R"({"id":"c","content":"c2","metadata":{"embedding":[1]}})", SUCCESS, "c2", ""},
      {R"({"id":"d","content":"ignored","text":"t2","metadata":{"embedding":[1]}})", SUCCESS, "t2", ""},
      {R"({"id":"e","text":"t3","content":"ignored","metadata":{"embedding":[1]}})", SUCCESS, "t3", ""},
      // A "text" that is no string is refused; "content" is not tried instead.
      {R"({"id":"f","text":7,"content":"c","metadata":{"embedding":[1]}})", JSON_INCORRECT_TYPE, nullptr, ""},
      {R"({"id":"g","metadata":{"embedding":[1]}})", JSON_NO_SUCH_FIELD, nullptr,
       "Missing required field 'text' or 'content'\n"},
  };
  // One store takes all the cases in turn, so that a document using one key follows documents
  // using the other. A fresh store for each case would not show whether the choice carries over.
  VectorStore store(1);
  std::vector<std::string> bodies;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string err;
    EXPECT_EQ(add_json_capture(store, c.json, err), c.code);
    EXPECT_EQ(err, c.line);
    if (c.body) bodies.emplace_back(c.body);
  }
  ASSERT_EQ(store.size(), bodies.size());
  // Refused documents use up no slot, so the i-th accepted case is in slot i.
  for (uint64_t i = 0; i < store.size(); ++i) EXPECT_EQ(store.get_entry(i).text.view(), bodies[i]);
  expect_invariants(store);
}

TEST(VectorStoreTest, CountsTermsIntoTheIndex) {
  VectorStore store(1);
  ASSERT_EQ(add_json(store, doc_json("a", "Hello hello HELLO world", "1")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("b", "", "1")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("c", "world, again.", "1")), SUCCESS);
  const DocumentEntry& a = store.get_entry(0);
  // The length counts tokens and term_freqs counts distinct terms: four tokens, but only "hello"
  // three times and "world" once.
  EXPECT_EQ(a.doc_length, 4u);
  EXPECT_EQ(a.term_freqs.size, 2u);
  EXPECT_EQ(store.term_frequency(0, "hello"), 3);
  EXPECT_EQ(store.term_frequency(0, "world"), 1);
  // Terms are indexed in lower case and term_frequency looks up exactly what it is given, so the
  // capitalised form is not found.
  EXPECT_EQ(store.term_frequency(0, "Hello"), 0);
  EXPECT_EQ(store.get_entry(1).doc_length, 0u);
  EXPECT_EQ(store.get_entry(2).doc_length, 4u);  // world , again .
  EXPECT_EQ(store.document_frequency("world"), 2);
  // Slot 1 has an empty body: it keeps its place in the numbering but appears in no posting list.
  EXPECT_EQ(store.postings("world"), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(store.postings("hello"), (std::vector<uint64_t>{0}));
  EXPECT_EQ(store.document_frequency("."), 1);
  // 4 tokens, 0 and 4.
  EXPECT_EQ(store.get_total_doc_length(), 8u);
  expect_invariants(store);
}

TEST(VectorStoreTest, RefusesAfterFinalizeAndBeyondCapacity) {
  // Dimension 0 and empty texts keep each entry small, since the store is filled to MAX_DOCUMENTS.
  VectorStore store(0);
  const std::string json = doc_json("d", "", "");
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  for (uint64_t i = 0; i < MAX_DOCUMENTS; ++i) {
    simdjson::ondemand::document document;
    // An on-demand document is read forward and used up by the add, so each round iterates over
    // the same padded text anew.
    ASSERT_EQ(parser.iterate(padded).get(document), simdjson::SUCCESS);
    ASSERT_EQ(store.add_document(document), SUCCESS) << i;
  }
  EXPECT_EQ(store.size(), MAX_DOCUMENTS);
  EXPECT_EQ(add_json(store, json), CAPACITY_EXCEEDED);
  EXPECT_EQ(store.size(), MAX_DOCUMENTS);
  store.finalize();
  std::string err;
  // The store is full and the document has no id, yet the answer is ALREADY_FINALIZED with nothing
  // printed: that check comes before the capacity and before any field is read.
  EXPECT_EQ(add_json_capture(store, R"({"no":"id"})", err), ALREADY_FINALIZED);
  EXPECT_EQ(err, "");
}

TEST(VectorStoreTest, ConcurrentAdditionsKeepTheInvariants) {
  VectorStore store(8);
  // hardware_concurrency may return 0 when the number is unknown; at least four threads run in any
  // case.
  const int threads = std::max(4u, std::thread::hardware_concurrency());
  const int per_thread = 3000;
  const char* words[] = {"alpha", "beta", "gamma", "delta", "Alpha", "eps", "zeta", "eta", "theta", "iota"};
  std::vector<std::thread> pool;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      simdjson::ondemand::parser parser;
      for (int i = 0; i < per_thread; ++i) {
        std::string text;
        // Five to eleven words, chosen by arithmetic so that each run adds the same texts. For t =
        // 0 and i = 1 the indexes are 3, 4, 7, 2, 9 and 8, which gives "delta Alpha eta gamma iota
        // theta t0 d1.". "Alpha" and "alpha" count as one term, so threads meet on the same
        // posting lists.
        for (int w = 0; w < 5 + (i % 7); ++w) text += std::string(words[(t * 7 + i * 3 + w * w) % 10]) + " ";
        text += "t" + std::to_string(t) + " d" + std::to_string(i % 50) + ".";
        std::string json = doc_json(std::to_string(t) + "-" + std::to_string(i), text, "1,2,3,4,5,6,7,8");
        simdjson::padded_string padded(json);
        simdjson::ondemand::document document;
        if (parser.iterate(padded).get(document) || store.add_document(document) != SUCCESS) failures++;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(store.size(), uint64_t(threads) * per_thread);
  expect_invariants(store);
  // The term "t0" is in the documents of thread 0 only, once in each, and the closing full stop is
  // in every document. A lost posting update shows in one of these two counts.
  EXPECT_EQ(store.document_frequency("t0"), per_thread);
  EXPECT_EQ(static_cast<uint64_t>(store.document_frequency(".")), store.size());
}

TEST(VectorStoreTest, StagedIndexUpdatesGiveTheSameIndex) {
  // The same documents through immediate and through staged index updates, on many threads with
  // flushes at odd points: the same postings (as sets), counts and term tables.
  const int threads = 6, per_thread = 700;
  // The text depends on t and i alone, so both stores can be given the same documents at different
  // times. There are 3 to 13 words: t = 1 and i = 2 give seven, from w13 in steps of two to w25.
  // With i = 0 all words are the same, which exercises repeated terms.
  auto text_of = [](int t, int i) {
    std::string text;
    for (int w = 0; w < 3 + (i * 7 + t) % 11; ++w) text += "w" + std::to_string((t * 13 + i * w) % 97) + " ";
    return text + "end.";
  };
  VectorStore immediate(2), staged(2);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      simdjson::ondemand::parser parser;
      // Each thread stages into its own batch; only the store is shared.
      IndexBatch batch;
      for (int i = 0; i < per_thread; ++i) {
        std::string json = doc_json(std::to_string(t) + ":" + std::to_string(i), text_of(t, i), "1,0");
        simdjson::padded_string padded(json);
        simdjson::ondemand::document document;
        simdjson::ondemand::object object;
        ASSERT_EQ(parser.iterate(padded).get(document), simdjson::SUCCESS);
        ASSERT_EQ(document.get_object().get(object), simdjson::SUCCESS);
        ASSERT_EQ(staged.add_document(object, batch), SUCCESS);
        if (i % 97 == 0) staged.flush_index(batch);
      }
      // The last flush in the loop falls at i = 679, so the 20 documents from 680 to 699 are still
      // staged. Another per_thread whose last i is a multiple of 97, such as 680, would leave
      // nothing here and fail this check.
      EXPECT_GT(batch.staged_documents(), 0u);
      // Without this flush those last documents would be stored but missing from the posting
      // lists.
      staged.flush_index(batch);
      EXPECT_EQ(batch.staged_documents(), 0u);
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < per_thread; ++i) {
      ASSERT_EQ(add_json(immediate, doc_json(std::to_string(t) + ":" + std::to_string(i), text_of(t, i), "1,0")), SUCCESS);
    }
  }
  ASSERT_EQ(staged.size(), immediate.size());
  expect_invariants(staged);
  // Together with the walk over immediate's terms below, equal counts show that staged has no term
  // of its own: each of immediate's terms must be found there with the same document frequency.
  EXPECT_EQ(staged.term_count(), immediate.term_count());
  EXPECT_EQ(staged.get_total_doc_length(), immediate.get_total_doc_length());
  // Slots differ in order; match documents by id.
  std::map<std::string, uint64_t> slot_of;
  for (uint64_t i = 0; i < staged.size(); ++i) slot_of[std::string(staged.get_entry(i).id.view())] = i;
  VectorStoreTestAccess::for_each_term(immediate, [&](const std::string& term, const std::vector<uint64_t>& list,
                                                      int32_t df) {
    EXPECT_EQ(staged.document_frequency(term), df) << term;
    for (uint64_t d : list) {
      const uint64_t s = slot_of[std::string(immediate.get_entry(d).id.view())];
      EXPECT_EQ(staged.term_frequency(s, term), immediate.term_frequency(d, term)) << term;
    }
  });
}

TEST(VectorStoreTest, KnownFloatsStoreWhatParsingStores) {
  // Embeddings written in shortest round-trip form, added once parsed by the store and once with
  // their floats handed over: the same floats bit for bit, the same metadata text and fields.
  const uint64_t dim = 24;
  VectorStore parsed(dim), handed(dim);
  // A generator with a fixed seed, so that a failing document comes up again in the next run.
  uint64_t seed = 99;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed;
  };
  for (int d = 0; d < 300; ++d) {
    std::vector<double> values(dim);
    std::vector<float> floats(dim);
    std::string numbers;
    for (uint64_t j = 0; j < dim; ++j) {
      double v;
      do {
        // Any bit pattern is tried as a double, which reaches extreme exponents; NaN, infinities
        // and values too large for a float are drawn again.
        const uint64_t bits = next();
        std::memcpy(&v, &bits, sizeof v);
      } while (!std::isfinite(static_cast<float>(v)));  // within the float range, as the store takes
      // Every third document holds values that are exactly floats: 53 random bits scaled by 2^-60,
      // at most 1/128, rounded to float and widened again.
      if (d % 3 == 1) v = static_cast<double>(static_cast<float>(std::ldexp(static_cast<double>(next() >> 11), -60)));
      // Another third holds full-precision doubles from -0.5 up to but not including 0.5, for
      // which the narrowing to float really rounds.
      if (d % 3 == 2) v = std::ldexp(static_cast<double>(next() >> 11), -53) - 0.5;
      values[j] = v;
      floats[j] = static_cast<float>(v);
      char text[32];
      // to_chars writes no terminating zero, hence the append by range. The shortest form of a
      // double takes at most 24 characters, so 32 are enough.
      const auto end = std::to_chars(text, text + sizeof text, v).ptr;
      if (j) numbers += ",";
      numbers.append(text, end);
    }
    const std::string json = doc_json("d" + std::to_string(d), "some words " + std::to_string(d), numbers);
    ASSERT_EQ(add_json(parsed, json), SUCCESS);
    simdjson::ondemand::parser parser;
    simdjson::padded_string padded(json);
    simdjson::ondemand::document document;
    ASSERT_EQ(parser.iterate(padded).get(document), simdjson::SUCCESS);
    ASSERT_EQ(handed.add_document(document, floats.data()), SUCCESS);
  }
  ASSERT_EQ(handed.size(), parsed.size());
  for (uint64_t i = 0; i < parsed.size(); ++i) {
    const DocumentEntry& a = parsed.get_entry(i);
    const DocumentEntry& b = handed.get_entry(i);
    // Bytes are compared rather than values, so that 0 and -0 count as different.
    ASSERT_EQ(std::memcmp(a.embedding, b.embedding, dim * sizeof(float)), 0) << "document " << i;
    EXPECT_EQ(a.stored_metadata.view(), b.stored_metadata.view());
    EXPECT_EQ(a.id.view(), b.id.view());
    EXPECT_EQ(a.text.view(), b.text.view());
    EXPECT_EQ(a.doc_length, b.doc_length);
  }
  // A value whose float is an infinity (1e39 written, its float handed over) is refused.
  const uint64_t before = handed.size();
  std::string numbers = "1e39";
  for (uint64_t j = 1; j < dim; ++j) numbers += ",0";
  std::vector<float> floats(dim, 0.0f);
  // The narrowed value is an infinity. Floats that are handed over must pass the same range check
  // as parsed ones.
  floats[0] = static_cast<float>(1e39);
  const std::string json = doc_json("inf", "x", numbers);
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  simdjson::ondemand::document document;
  ASSERT_EQ(parser.iterate(padded).get(document), simdjson::SUCCESS);
  EXPECT_EQ(handed.add_document(document, floats.data()), JSON_NUMBER_OUT_OF_RANGE);
  EXPECT_EQ(handed.size(), before);
  expect_invariants(handed);
}

TEST(VectorStoreTest, PartsStoreWhatTheirDocumentStores) {
  // Each document once as JSON text (its id and body escaped, as the binding wrote them before)
  // and once as parts: the same bytes, floats, term counts and index.
  const struct {
    std::string id, text, metadata;
  } cases[] = {
      {"a", "red apple", R"({"embedding":[0.5,-1,2]})"},
      {"q\"uote\\slash", "tab\there\nnew line, \"quoted\"", R"({"year":2024,"embedding":[1,2,3],"tags":["x","y\"z"]})"},
      {std::string("nul\0inside", 10), std::string("a\0b apple", 9), R"({"nested":{"a":[1,{"b":null}]},"embedding":[0,0,0]})"},
      {"\xc3\xa9t\xc3\xa9", "caf\xc3\xa9 apple pie", R"({"embedding":[3.5,1e-7,-2]})"},
      {"", "", R"({"embedding":[1,1,1]})"},
  };
  auto escaped = [](const std::string& s) {
    std::string out;
    for (const char c : s) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 0x20) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", u);
        out += hex;
      } else {
        out += c;
      }
    }
    return out;
  };
  VectorStore parsed(3), parts(3);
  IndexBatch batch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string json = "{\"id\":\"" + escaped(c.id) + "\",\"text\":\"" + escaped(c.text) + "\",\"metadata\":" + c.metadata + "}";
    ASSERT_EQ(add_json(parsed, json), SUCCESS);
    std::vector<float> floats;
    {
      simdjson::ondemand::parser parser;
      simdjson::padded_string padded(c.metadata);
      simdjson::ondemand::document document;
      ASSERT_EQ(parser.iterate(padded).get(document), simdjson::SUCCESS);
      // The numbers are read as doubles and then narrowed. add_document_parts takes the floats
      // beside the metadata text, so the two have to describe the same embedding.
      for (auto number : document["embedding"].get_array()) floats.push_back(static_cast<float>(double(number)));
    }
    ASSERT_EQ(parts.add_document_parts(c.id, c.text, c.metadata, floats.data(), batch), SUCCESS);
  }
  // Stored entries can be read without the flush, but the searches below need the postings it
  // adds.
  parts.flush_index(batch);
  ASSERT_EQ(parts.size(), parsed.size());
  for (uint64_t i = 0; i < parsed.size(); ++i) {
    const DocumentEntry& a = parsed.get_entry(i);
    const DocumentEntry& b = parts.get_entry(i);
    EXPECT_EQ(std::memcmp(a.embedding, b.embedding, 3 * sizeof(float)), 0) << "document " << i;
    EXPECT_EQ(a.id.view(), b.id.view());
    EXPECT_EQ(a.text.view(), b.text.view());
    EXPECT_EQ(a.stored_metadata.view(), b.stored_metadata.view());
    EXPECT_EQ(a.doc_length, b.doc_length);
    EXPECT_EQ(a.term_freqs.size, b.term_freqs.size);
  }
  expect_invariants(parts);
  parsed.finalize();
  parts.finalize();
  for (const char* query : {"apple", "red apple pie", "quoted", "b"}) {
    SCOPED_TRACE(query);
    // Both stores were filled in the same order by one thread, so slots agree and the results can
    // be compared directly, scores included.
    EXPECT_EQ(parts.search_bm25(parts.query_terms(query)), parsed.search_bm25(parsed.query_terms(query)));
  }

  // Refused as the parsed document would be, leaving nothing behind.
  VectorStore store(3);
  const float out_of_range[] = {1, std::numeric_limits<float>::infinity(), 3};
  EXPECT_EQ(store.add_document_parts("x", "y", R"({"embedding":[1,1e39,3]})", out_of_range, batch), JSON_NUMBER_OUT_OF_RANGE);
  const float fine[] = {1, 2, 3};
  store.finalize();
  EXPECT_EQ(store.add_document_parts("x", "y", R"({"embedding":[1,2,3]})", fine, batch), ALREADY_FINALIZED);
  EXPECT_EQ(store.size(), 0u);
  // Neither refusal staged anything: the batch, emptied by the flush above, is still empty.
  EXPECT_EQ(batch.staged_documents(), 0u);
}
