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
    EXPECT_TRUE(screen->distinct_ids());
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
// queries the screen refuses, with the fast kernel and the portable one. A store with shared
// ids is not screened (its tie order is not total) and answers alike.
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
    // ids, every query.
    std::vector<size_t> refused;
    for (size_t q = 0; q < QUERIES; ++q) {
      if (shared_id || q == 7 || q == 9 || depths[q % depths.size()] > n / 16) refused.push_back(q);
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
      EXPECT_EQ(rest_at, refused);
      scan_embeddings(store.entry_table(), n, dim, rest.data(), rest.size());
      scan_embeddings(store.entry_table(), n, dim, exact_pointers.data(), QUERIES);
      for (size_t q = 0; q < QUERIES; ++q) {
        SCOPED_TRACE(q);
        ASSERT_FALSE(exact[q].vector_list.empty());
        EXPECT_EQ(bits(screened[q].vector_list), bits(exact[q].vector_list));
      }
    }
    EmbeddingScreen::force_portable_kernel(false);
    // Through the store: the same lists, and the store holds and counts its copy from then on.
    const uint64_t before = store.memory_usage();
    std::vector<ScanQuery> through(QUERIES);
    std::vector<ScanQuery*> pointers;
    for (size_t q = 0; q < QUERIES; ++q) {
      through[q].vector = vectors[q].data();
      through[q].k = 10;
      through[q].tie_by_id = true;
      pointers.push_back(&through[q]);
    }
    store.scan(pointers.data(), QUERIES);
    EXPECT_GE(store.memory_usage(), before + n * dim);
    for (size_t q = 0; q < QUERIES; ++q) {
      ScanQuery alone = through[q];
      alone.vector_list.clear();
      ScanQuery* one[] = {&alone};
      store.scan(one, 1);
      EXPECT_EQ(bits(through[q].vector_list), bits(alone.vector_list)) << q;
    }
  }
}

}  // namespace
