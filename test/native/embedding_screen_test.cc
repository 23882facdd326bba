#include "search/embedding_screen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "search/scan_batcher.h"
#include "search/scoring.h"
#include "store_test_support.h"

namespace {

std::string number(float x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", x);
  return text;
}

// Lists compared bit for bit (a NaN score equals itself).
std::vector<std::pair<uint32_t, uint64_t>> bits(const std::vector<ScoredIndex>& list) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  for (const ScoredIndex& p : list) {
    uint32_t b;
    std::memcpy(&b, &p.first, sizeof b);
    out.emplace_back(b, p.second);
  }
  return out;
}

// A finalized store of the given embeddings, ids "id<n - i>" (against slot order) or, with
// shared_id, "same" for all.
void fill(VectorStore& store, const std::vector<std::vector<float>>& embeddings, bool shared_id = false) {
  const uint64_t n = embeddings.size();
  for (uint64_t i = 0; i < n; ++i) {
    std::string values;
    for (const float x : embeddings[i]) values += (values.empty() ? "" : ",") + number(x);
    const std::string id = shared_id ? "same" : "id" + std::to_string(n - i);
    ASSERT_EQ(add_json(store, doc_json(id, "w", values)), SUCCESS);
  }
  store.finalize();
  // finalize scales every non-zero embedding to unit length; the tiny ones are put back as they
  // were, stored embeddings far from unit length such as a damaged snapshot can hold.
  for (uint64_t i = 0; i < n; ++i) {
    double squares = 0;
    for (const float x : embeddings[i]) squares += double(x) * x;
    if (squares > 0 && squares < 1e-20) std::copy(embeddings[i].begin(), embeddings[i].end(), store.get_entry(i).embedding);
  }
}

// Random embeddings with the data that strains a bound: exact duplicates of a few hot ones,
// copies a few ulps away, zero vectors, one large component among small ones, and (every
// tiny_every-th, when not 0) vectors far too short to be unit length, which fill puts back after
// finalize has scaled them.
std::vector<std::vector<float>> embeddings(uint64_t n, uint64_t dim, unsigned seed, uint64_t tiny_every = 0) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (uint64_t i = 0; i < n; ++i) {
    std::vector<float>& e = out[i];
    if (tiny_every && i % tiny_every == 1) {
      for (uint64_t j = 0; j < dim; ++j) e[j] = (j % 2 ? 1e-30f : -3e-31f);
    } else if (i > 20 && i % 7 == 3) {
      e = out[12 + i % 5];
    } else if (i > 20 && i % 7 == 4) {
      e = out[12 + i % 5];
      e[i % dim] = std::nextafter(e[i % dim], 10.0f);
    } else if (i % 53 == 5) {
      continue;  // zero
    } else {
      for (float& x : e) x = normal(rng);
      if (i % 11 == 6) e[i % dim] = 40.0f;
    }
  }
  return out;
}

std::vector<float> random_query(uint64_t dim, unsigned seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> q(dim);
  for (float& x : q) x = normal(rng);
  return q;
}

// Every document's exact score lies within the bounds the screen gives it, for queries of many
// lengths and dimensions that are not multiples of the copy's rows; and the bounds are tight
// enough to screen with (no wider than a fifth of the query's norm, even for an embedding whose
// one large component leaves the others few codes).
TEST(EmbeddingScreenTest, TheBoundsHoldTheExactScore) {
  for (const uint64_t dim : {uint64_t(16), uint64_t(45), uint64_t(384), uint64_t(389)}) {
    SCOPED_TRACE(dim);
    const uint64_t n = 700;
    VectorStore store(dim);
    fill(store, embeddings(n, dim, static_cast<unsigned>(dim)));
    const auto screen = EmbeddingScreen::build(store.entry_table(), n, dim);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->unsound_documents(), 0u);
    for (const float scale : {1e-15f, 0.03f, 1.0f, 1e12f}) {
      for (unsigned s = 0; s < 6; ++s) {
        std::vector<float> q = random_query(dim, s + 17, scale);
        if (s == 5) q.assign(dim, scale);  // every component the same
        std::vector<float> exact(n);
        dot_products(store.entry_table(), 0, n, q.data(), dim, exact.data());
        double norm = 0;
        for (const float x : q) norm += static_cast<double>(x) * x;
        norm = std::sqrt(norm);
        for (uint64_t i = 0; i < n; ++i) {
          double lower = 0, upper = 0;
          ASSERT_TRUE(screen->bounds(i, q.data(), lower, upper)) << i;
          ASSERT_LE(lower, exact[i]) << "document " << i << ", scale " << scale;
          ASSERT_GE(upper, exact[i]) << "document " << i << ", scale " << scale;
          ASSERT_LT(upper - lower, 0.2 * norm) << "document " << i;
        }
      }
    }
  }
}

// What the screen does not bound: non-finite or out-of-range queries, and documents too short
// for finalize to scale, which it leaves to exact scoring.
TEST(EmbeddingScreenTest, WhatItCannotBoundItLeavesToExactScoring) {
  const uint64_t dim = 24, n = 300;
  VectorStore store(dim);
  fill(store, embeddings(n, dim, 4, 10));
  const auto screen = EmbeddingScreen::build(store.entry_table(), n, dim);
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->unsound_documents(), 30u);
  double lower, upper;
  const std::vector<float> q = random_query(dim, 3);
  for (uint64_t i = 0; i < n; ++i) EXPECT_EQ(screen->bounds(i, q.data(), lower, upper), i % 10 != 1) << i;
  std::vector<float> bad = q;
  for (const float x : {NAN, INFINITY, 0.0f}) {
    bad.assign(dim, 0.0f);
    bad[3] = x;
    EXPECT_FALSE(screen->bounds(0, bad.data(), lower, upper)) << x;
  }
  bad.assign(dim, 1e30f);
  EXPECT_FALSE(screen->bounds(0, bad.data(), lower, upper));
}

// A pass of many queries through the store (screened) gives every query the lists of the exact
// pass, pair for pair: ties by id across the k-th place, filters, depths from 1 to past n,
// queries the screen refuses, with the fast kernel and the portable one. In a store whose ids are
// all the same the order does not separate equal scores: the queries whose lists hold such ties
// are left to the exact pass, and the others are screened.
TEST(EmbeddingScreenTest, AScreenedPassEqualsTheExactPass) {
  const uint64_t dim = 389, n = 5 * SCAN_BLOCK + 77;
  for (const bool shared_id : {false, true}) {
    SCOPED_TRACE(shared_id);
    VectorStore store(dim);
    const std::vector<std::vector<float>> docs = embeddings(n, dim, 21, 97);
    fill(store, docs, shared_id);
    std::vector<uint64_t> allow((n + 63) / 64, 0);
    for (uint64_t i = 0; i < n; i += 3) allow[i >> 6] |= uint64_t(1) << (i & 63);
    constexpr size_t QUERIES = 21;
    std::vector<std::vector<float>> vectors;
    for (size_t q = 0; q < QUERIES; ++q) {
      if (q % 4 == 0) {
        vectors.push_back(docs[12 + q % 5]);  // a hot spot: its duplicates tie
      } else {
        vectors.push_back(random_query(dim, static_cast<unsigned>(q)));
      }
    }
    vectors[7].assign(dim, 0.0f);
    vectors[9][2] = NAN;
    const std::vector<uint64_t> depths = {1, 3, 10, 64, n + 1};
    // Refused: a zero and a non-finite query, lists deeper than a sixteenth of n; with shared
    // ids, those and the hot spots' queries whose lists hold ties.
    std::vector<size_t> refused;
    for (size_t q = 0; q < QUERIES; ++q) {
      if (q == 7 || q == 9 || depths[q % depths.size()] > n / 16) refused.push_back(q);
    }
    const auto screen = EmbeddingScreen::build(store.entry_table(), n, dim);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->unsound_documents(), (n + 95) / 97);
    for (const bool portable : {false, true}) {
      SCOPED_TRACE(portable);
      EmbeddingScreen::force_portable_kernel(portable);
      if (!EmbeddingScreen::worth_it(n, dim, QUERIES)) {
        EmbeddingScreen::force_portable_kernel(false);
        GTEST_SKIP() << "no integer kernel on this processor";
      }
      std::vector<ScanQuery> screened(QUERIES), exact(QUERIES);
      std::vector<ScanQuery*> screened_pointers, exact_pointers;
      for (size_t q = 0; q < QUERIES; ++q) {
        for (ScanQuery* s : {&screened[q], &exact[q]}) {
          s->vector = vectors[q].data();
          s->k = depths[q % depths.size()];
          s->tie_by_id = true;
          s->allow = q % 3 == 1 ? allow.data() : nullptr;
        }
        screened_pointers.push_back(&screened[q]);
        exact_pointers.push_back(&exact[q]);
      }
      std::vector<ScanQuery*> rest;
      screen->scan(store.entry_table(), screened_pointers.data(), QUERIES, rest);
      std::vector<size_t> rest_at;
      for (ScanQuery* r : rest) rest_at.push_back(static_cast<size_t>(r - screened.data()));
      std::sort(rest_at.begin(), rest_at.end());
      if (shared_id) {
        EXPECT_TRUE(std::includes(rest_at.begin(), rest_at.end(), refused.begin(), refused.end()));
        EXPECT_GT(rest_at.size(), refused.size());   // ties the order leaves open
        EXPECT_LT(rest_at.size(), QUERIES);          // and lists it decides
      } else {
        EXPECT_EQ(rest_at, refused);
      }
      scan_embeddings(store.entry_table(), n, dim, rest.data(), rest.size());
      scan_embeddings(store.entry_table(), n, dim, exact_pointers.data(), QUERIES);
      for (size_t q = 0; q < QUERIES; ++q) {
        SCOPED_TRACE(q);
        ASSERT_FALSE(exact[q].vector_list.empty());
        EXPECT_EQ(bits(screened[q].vector_list), bits(exact[q].vector_list));
      }
    }
    EmbeddingScreen::force_portable_kernel(false);
    // Through the store, which made its copy when it was finalized: the same lists, alone or
    // together.
    EXPECT_EQ(store.screened_documents(), n);
    std::vector<ScanQuery> through(QUERIES);
    std::vector<ScanQuery*> pointers;
    for (size_t q = 0; q < QUERIES; ++q) {
      through[q].vector = vectors[q].data();
      through[q].k = 10;
      through[q].tie_by_id = true;
      pointers.push_back(&through[q]);
    }
    store.scan(pointers.data(), QUERIES);
    for (size_t q = 0; q < QUERIES; ++q) {
      for (const bool tie_by_id : {true, false}) {
        ScanQuery alone = through[q], exact_alone = through[q];
        alone.tie_by_id = exact_alone.tie_by_id = tie_by_id;
        alone.vector_list.clear();
        exact_alone.vector_list.clear();
        ScanQuery* one[] = {&alone};
        store.scan(one, 1);
        ScanQuery* exact_one[] = {&exact_alone};
        scan_embeddings(store.entry_table(), n, dim, exact_one, 1);
        EXPECT_EQ(bits(alone.vector_list), bits(exact_alone.vector_list)) << q << " " << tie_by_id;
        if (tie_by_id) EXPECT_EQ(bits(through[q].vector_list), bits(alone.vector_list)) << q;
      }
    }
  }
}

// The copy a store holds is the one a build from its embeddings gives, byte for byte.
void expect_built_copy(const VectorStore& store) {
  const uint64_t n = store.slot_count(), dim = store.get_dimension();
  ASSERT_EQ(store.screened_documents(), n);
  const auto fresh = EmbeddingScreen::build(store.entry_table(), n, dim);
  ASSERT_NE(fresh, nullptr);
  // The store's own, through a copy of every document of it, in order.
  std::vector<uint32_t> all(n);
  for (uint64_t i = 0; i < n; ++i) all[i] = static_cast<uint32_t>(i);
  const EmbeddingScreen::Parts a = fresh->parts();
  const EmbeddingScreen::Parts b = VectorStoreTestAccess::screen_parts(store);
  ASSERT_EQ(b.n, n);
  EXPECT_EQ(std::memcmp(a.codes, b.codes, fresh->code_bytes(n)), 0);
  EXPECT_EQ(std::memcmp(a.scales, b.scales, n * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(a.residuals, b.residuals, n * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(a.code_norms, b.code_norms, n * sizeof(double)), 0);
}

// A lone query through the store gives the exact pass's list, ties by id or by score alone.
void expect_exact_lone_queries(const VectorStore& store, const std::vector<std::vector<float>>& vectors) {
  const uint64_t n = store.slot_count(), dim = store.get_dimension();
  for (size_t q = 0; q < vectors.size(); ++q) {
    for (const uint64_t k : {uint64_t(1), uint64_t(10), uint64_t(100)}) {
      for (const bool tie_by_id : {true, false}) {
        ScanQuery screened, exact;
        for (ScanQuery* s : {&screened, &exact}) {
          s->vector = vectors[q].data();
          s->k = k;
          s->tie_by_id = tie_by_id;
          if (const DocumentSet* live = store.live_documents()) s->allow = live->data();
        }
        ScanQuery* one[] = {&screened};
        store.scan(one, 1);
        ScanQuery* exact_one[] = {&exact};
        scan_embeddings(store.entry_table(), n, dim, exact_one, 1);
        ASSERT_FALSE(exact.vector_list.empty());
        EXPECT_EQ(bits(screened.vector_list), bits(exact.vector_list)) << q << " k " << k << " " << tie_by_id;
      }
    }
  }
}

// The copy is made when the store is finalized and counted in its memory; documents added after
// are coded onto it, deleted ones stay (the scan's set leaves them out), and a compacted store
// carries over the copies of its documents: each time the copy a build from the embeddings
// gives, and lone queries answer as the exact pass.
TEST(EmbeddingScreenTest, TheStoreKeepsItsCopyThroughChanges) {
  const uint64_t dim = 40, n = EmbeddingScreen::MIN_DOCUMENTS + 1500, added = 700;
  if (!EmbeddingScreen::screens(dim)) GTEST_SKIP() << "no integer kernel on this processor";
  const std::vector<std::vector<float>> docs = embeddings(n + added, dim, 5, 89);
  VectorStore store(dim);
  auto add = [&](uint64_t i, const std::string& id) {
    std::string values;
    for (const float x : docs[i]) values += (values.empty() ? "" : ",") + number(x);
    ASSERT_EQ(add_json(store, doc_json(id, "w", values)), SUCCESS);
  };
  for (uint64_t i = 0; i < n; ++i) add(i, "id" + std::to_string(i));
  EXPECT_EQ(store.screened_documents(), 0u);
  const uint64_t before = store.memory_usage();
  store.finalize();
  EXPECT_GE(store.memory_usage(), before + n * dim);
  expect_built_copy(store);
  std::vector<std::vector<float>> vectors;
  for (unsigned q = 0; q < 4; ++q) vectors.push_back(random_query(dim, 40 + q));
  vectors.push_back(docs[12]);  // a hot spot: its duplicates tie
  expect_exact_lone_queries(store, vectors);

  // Added after finalize, some under ids the store holds (the copy keeps every slot).
  store.begin_changes();
  for (uint64_t i = n; i < n + added; ++i) add(i, "id" + std::to_string(i % 3 == 0 ? i - n : i));
  store.end_changes();
  expect_built_copy(store);
  expect_exact_lone_queries(store, vectors);

  std::vector<std::string> gone;
  for (uint64_t i = 0; i < n; i += 5) gone.push_back("id" + std::to_string(i));
  EXPECT_GT(store.delete_ids(gone), 0u);
  EXPECT_EQ(store.screened_documents(), n + added);
  expect_exact_lone_queries(store, vectors);

  const std::unique_ptr<VectorStore> compact = store.compacted();
  ASSERT_NE(compact, nullptr);
  EXPECT_EQ(compact->slot_count(), store.size());
  expect_built_copy(*compact);
  expect_exact_lone_queries(*compact, vectors);
}

}  // namespace
