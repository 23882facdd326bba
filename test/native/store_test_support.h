#pragma once

// Helpers of the store's native tests: documents added from JSON text the way the binding adds
// them, and the store's invariants.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "simdjson.h"
#include "store_test_access.h"
#include "store/vector_store.h"

// Adds one document given as JSON text, the way the binding does.
inline ErrorCode add_json(VectorStore& store, const std::string& json) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  simdjson::ondemand::document document;
  if (auto error = parser.iterate(padded).get(document)) return from_json_error(error);
  return store.add_document(document);
}

// Adds, capturing what the store wrote to standard error.
inline ErrorCode add_json_capture(VectorStore& store, const std::string& json, std::string& err) {
  testing::internal::CaptureStderr();
  ErrorCode code = add_json(store, json);
  err = testing::internal::GetCapturedStderr();
  return code;
}

inline std::string doc_json(const std::string& id, const std::string& text, const std::string& embedding) {
  return "{\"id\":\"" + id + "\",\"text\":\"" + text + "\",\"metadata\":{\"embedding\":[" + embedding + "]}}";
}

// Checks the store's invariants: slots below count filled and later ones empty, every
// document frequency equal to its posting list's length with each index below count once,
// and the length total.
inline void expect_invariants(const VectorStore& store) {
  const uint64_t n = store.size();
  uint64_t total = 0;
  std::set<std::string> terms;
  for (uint64_t i = 0; i < n; ++i) {
    const DocumentEntry& e = store.get_entry(i);
    ASSERT_NE(e.id.data, nullptr) << "slot " << i;
    ASSERT_TRUE(store.get_dimension() == 0 || e.embedding != nullptr) << "slot " << i;
    total += e.doc_length;
  }
  if (n < MAX_DOCUMENTS) {
    const DocumentEntry& next = store.get_entry(n);
    EXPECT_EQ(next.id.data, nullptr);
    EXPECT_EQ(next.embedding, nullptr);
  }
  EXPECT_EQ(store.get_total_doc_length(), total);
  // Every term of every document is indexed, and every posting names a document holding it.
  uint64_t postings_total = 0, distinct_total = 0;
  for (uint64_t i = 0; i < n; ++i) distinct_total += store.get_entry(i).term_freqs.size;
  VectorStoreTestAccess::for_each_term(store, [&](const std::string& term, const std::vector<uint64_t>& list,
                                                  int32_t df) {
    EXPECT_EQ(static_cast<size_t>(df), list.size()) << term;
    std::set<uint64_t> seen;
    for (uint64_t d : list) {
      EXPECT_LT(d, n) << term;
      EXPECT_TRUE(seen.insert(d).second) << term << " lists " << d << " twice";
      EXPECT_GT(store.term_frequency(d, term), 0) << term << " in " << d;
    }
    postings_total += list.size();
  });
  EXPECT_EQ(postings_total, distinct_total);
}
