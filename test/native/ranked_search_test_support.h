#pragma once

// What the tests of the rankings share: seeded documents, stores made of them, the oracles the
// rankings are held to (the full rankings of the store's own search and search_bm25, cut to k,
// ties by id) and query()'s vector list and hybrid ranking as the query operation makes them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "search/ranked_search.h"
#include "search/scan_batcher.h"
#include "simdjson.h"
#include "text/simple_tokenizer.h"

struct Doc {
  std::string id, text, metadata;  // metadata: the members after the embedding, JSON text
  std::vector<float> embedding;
};

inline std::string json_of(const Doc& d) {
  std::string e;
  for (size_t i = 0; i < d.embedding.size(); ++i) e += (i ? "," : "") + std::to_string(d.embedding[i]);
  return "{\"id\":\"" + d.id + "\",\"text\":\"" + d.text + "\",\"metadata\":{\"embedding\":[" + e + "]" +
         (d.metadata.empty() ? "" : "," + d.metadata) + "}}";
}

inline std::unique_ptr<VectorStore> store_of(const std::vector<Doc>& docs, uint64_t dim) {
  auto store = std::make_unique<VectorStore>(dim);
  simdjson::ondemand::parser parser;
  for (const Doc& d : docs) {
    simdjson::padded_string padded(json_of(d));
    simdjson::ondemand::document document;
    EXPECT_FALSE(parser.iterate(padded).get(document));
    EXPECT_EQ(store->add_document(document), SUCCESS);
  }
  store->finalize();
  return store;
}

// Seeded documents: bodies from a vocabulary drawn with Zipf-like weights, so that a few terms
// are in most documents and most terms in few; many bodies repeat (equal keyword scores) and
// some embeddings repeat (equal vector scores). Ids are not in entry order.
inline std::vector<Doc> seeded_docs(uint32_t seed, size_t count, uint64_t dim) {
  std::mt19937 rng(seed);
  std::vector<std::string> vocabulary;
  for (int w = 0; w < 300; ++w) vocabulary.push_back("w" + std::to_string(w));
  std::vector<double> weights;
  for (int w = 0; w < 300; ++w) weights.push_back(1.0 / (w + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::normal_distribution<float> gauss;
  std::vector<Doc> docs(count);
  for (size_t i = 0; i < count; ++i) {
    Doc& d = docs[i];
    d.id = "doc" + std::to_string((i * 7919) % 100003);
    if (i % 5 == 4) {
      d.text = docs[i - 1].text;
    } else {
      const int length = 3 + static_cast<int>(rng() % 30);
      for (int t = 0; t < length; ++t) d.text += (t ? " " : "") + vocabulary[static_cast<size_t>(word(rng))];
    }
    if (i % 7 == 6) {
      d.embedding = docs[i - 2].embedding;
    } else {
      for (uint64_t j = 0; j < dim; ++j) d.embedding.push_back(gauss(rng));
    }
    d.metadata = "\"cat\":\"c" + std::to_string(i % 8) + "\",\"n\":" + std::to_string(i);
  }
  return docs;
}

inline std::vector<std::string> terms_of(const std::string& text) { return SimpleTokenizer::termList(text); }

inline std::vector<RankedHit> rank_all(const VectorStore& store, std::vector<RankedHit> hits, uint64_t k,
                                       const DocumentSet* allowed) {
  if (allowed) std::erase_if(hits, [&](const RankedHit& h) { return !allowed->contains(h.index); });
  std::sort(hits.begin(), hits.end(), [&](const RankedHit& a, const RankedHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return id_before(store.entry_table(), a.index, b.index);
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

inline std::vector<RankedHit> vector_oracle(const VectorStore& store, const float* query, uint64_t k,
                                            const DocumentSet* allowed = nullptr) {
  std::vector<RankedHit> all;
  for (const ScoredIndex& p : store.search(query, store.size())) all.push_back({static_cast<uint32_t>(p.second), p.first});
  return rank_all(store, all, k, allowed);
}

inline std::vector<RankedHit> keyword_oracle(const VectorStore& store, const std::vector<std::string>& terms,
                                             uint64_t k, const DocumentSet* allowed = nullptr) {
  std::vector<RankedHit> all;
  for (const ResultPair& p : store.search_bm25(terms)) all.push_back({static_cast<uint32_t>(p.first), p.second});
  return rank_all(store, all, k, allowed);
}

inline void expect_same(const std::vector<RankedHit>& actual, const std::vector<RankedHit>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].index, expected[i].index) << "at " << i;
    EXPECT_EQ(actual[i].score, expected[i].score) << "at " << i;  // bit for bit
  }
}

inline std::vector<float> unit(std::vector<float> v) {
  float s = 0;
  for (float x : v) s += x * x;
  for (float& x : v) x /= std::sqrt(s);
  return v;
}

// query()'s vector list: the scan of the embeddings, ties by id, restricted to allowed.
inline std::vector<RankedHit> vector_list(const VectorStore& store, const float* query, uint64_t depth,
                                          const DocumentSet* allowed = nullptr) {
  ScanQuery scan;
  scan.vector = query;
  scan.k = std::min(depth, store.size());
  scan.allow = allowed ? allowed->data() : nullptr;
  scan.tie_by_id = true;
  ScanQuery* queries[] = {&scan};
  scan_embeddings(store.entry_table(), store.size(), store.get_dimension(), queries, 1);
  std::vector<RankedHit> out;
  for (const ScoredIndex& p : scan.vector_list) out.push_back({static_cast<uint32_t>(p.second), p.first});
  return out;
}

// query()'s hybrid ranking: the two lists candidates deep, fused and cut to k.
inline std::vector<FusedHit> hybrid(const VectorStore& store, const float* query, const std::vector<std::string>& terms,
                                    double vector_weight, double keyword_weight, uint64_t k, uint64_t candidates,
                                    const DocumentSet* allowed = nullptr) {
  const RankedSearch search(store);
  return RankedSearch::fuse(vector_list(store, query, candidates, allowed),
                            search.keyword_candidates(terms, candidates, allowed), vector_weight, keyword_weight, k,
                            store.entry_table());
}

inline DocumentSet every_nth(uint64_t n, uint64_t step, uint64_t offset) {
  DocumentSet set(n);
  for (uint64_t i = offset; i < n; i += step) set.insert(i);
  return set;
}

inline constexpr uint64_t DIM = 24;
