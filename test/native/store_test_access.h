#pragma once

#include <string>
#include <vector>

#include "search/embedding_screen.h"
#include "store/vector_store.h"

// Reads a store's keyword index whole, for the invariant checks of the tests and fuzz targets
// (VectorStore names this class its friend).
class VectorStoreTestAccess {
 public:
  // Every indexed term.
  static std::vector<std::string> terms(const VectorStore& store) {
    std::vector<std::string> all;
    store.inverted_index.for_each([&](const std::string& term, const PostingList&) { all.push_back(term); });
    return all;
  }
  // fn(term, its posting list, its document frequency) for every indexed term.
  template <class Fn>
  static void for_each_term(const VectorStore& store, Fn&& fn) {
    for (const std::string& term : terms(store)) fn(term, store.postings(term), store.document_frequency(term));
  }
  // The arrays of the store's 8-bit copy of its embeddings (n 0 when it has none).
  static EmbeddingScreen::Parts screen_parts(const VectorStore& store) {
    MutexLock lock(store.screen_mutex);
    if (!store.screen) return {store.dimension, 0, nullptr, nullptr, nullptr, nullptr};
    return store.screen->parts();
  }
};
