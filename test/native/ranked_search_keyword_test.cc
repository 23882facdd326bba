#include "search/ranked_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ranked_search_test_support.h"
#include "snapshot/snapshot_reader.h"
#include "snapshot/snapshot_writer.h"

// The keyword top k, pruned by the terms' bounds or not, against the full ranking: parameter
// settings that give no bound, long lists walked on the pool in parts, the blocks of a list at
// their edges, the bounds of an opened snapshot, and many threads at once.

TEST(RankedSearchTest, KeywordTopKIsTheHeadOfTheFullRankingPrunedOrNot) {
  const auto store = store_of(seeded_docs(11, 3000, DIM), DIM);
  const RankedSearch search(*store);
  const DocumentSet sparse = every_nth(store->size(), 50, 3), half = every_nth(store->size(), 2, 1);
  const std::vector<std::string> queries = {
      "w0", "w250 w0", "w0 w1 w2", "w120 w0 w0", "w3 w299 w150 w1", "w7 w8", "w1 nothing", "nothing", "",
      "w40 w41 w42 w43 w44 w0 w1"};
  for (const std::string& q : queries) {
    const std::vector<std::string> terms = terms_of(q);
    for (const uint64_t k : {1, 2, 5, 10, 37, 100, 5000}) {
      SCOPED_TRACE(q + " k=" + std::to_string(k));
      for (const DocumentSet* allowed : {static_cast<const DocumentSet*>(nullptr), &sparse, &half}) {
        const std::vector<RankedHit> expected = keyword_oracle(*store, terms, k, allowed);
        expect_same(search.keyword(terms, k, allowed, true), expected);
        expect_same(search.keyword(terms, k, allowed, false), expected);
      }
    }
  }
}

TEST(RankedSearchTest, KeywordTopKFallsBackToEveryMatchWhenTheParametersGiveNoBound) {
  auto store = store_of(seeded_docs(12, 800, DIM), DIM);
  const RankedSearch search(*store);
  for (const auto& [k1, b, delta] : std::vector<std::tuple<double, double, double>>{{-0.5, 0.75, 1}, {1.2, 1.5, 0}, {1.2, 0.75, -2}}) {
    store->set_bm25_parameters(k1, b, delta);
    const std::vector<std::string> terms = terms_of("w0 w90 w5");
    for (const uint64_t k : {1, 10, 100}) expect_same(search.keyword(terms, k), keyword_oracle(*store, terms, k));
  }
}

TEST(RankedSearchTest, LongPostingListsGiveTheSameTopK) {
  // Lists long enough to be walked on the pool in parts.
  std::vector<Doc> docs;
  std::mt19937 rng(51);
  for (int i = 0; i < 40000; ++i) {
    Doc d{"id" + std::to_string((i * 7919) % 40009), "", "", {1.0f, 0.0f}};
    d.text = "common";
    for (int t = 0; t < 1 + static_cast<int>(rng() % 6); ++t) d.text += " t" + std::to_string(rng() % 40);
    if (i % 3 == 0) d.text += " common";
    docs.push_back(d);
  }
  const auto store = store_of(docs, 2);
  const RankedSearch search(*store);
  const DocumentSet half = every_nth(store->size(), 2, 0);
  for (const std::string& q : {"common", "common t3", "t1 t2 common t39"}) {
    const std::vector<std::string> terms = terms_of(q);
    for (const uint64_t k : {1, 10, 500, 5000}) {
      SCOPED_TRACE(q + " k=" + std::to_string(k));
      for (const DocumentSet* allowed : {static_cast<const DocumentSet*>(nullptr), &half}) {
        const std::vector<RankedHit> expected = keyword_oracle(*store, terms, k, allowed);
        expect_same(search.keyword(terms, k, allowed, true), expected);
        expect_same(search.keyword(terms, k, allowed, false), expected);
      }
    }
  }
}

TEST(RankedSearchTest, BlocksOfALaterListThatCannotReachTheTopKAddOnlyToDocumentsSeen) {
  // "a" first (its few short documents give it the larger bound), then "b", whose blocks
  // alternate, ten at a time, between four mentions in a four-word text (able to reach the top
  // k) and one in a long text (not able to): those blocks may only add to the documents of "a".
  // Stores of 40,000 documents (b's list long enough to be walked on the pool) and 12,000.
  for (const int n : {40000, 12000}) {
    std::vector<Doc> docs;
    for (int i = 0; i < n; ++i) {
      Doc d{"id" + std::to_string(i), "", "", {1.0f, 0.0f}};
      if (i % 7 != 0 && (i / 640) % 2 == 0) d.text = "b b b b";
      if (i % 7 != 0 && (i / 640) % 2 != 0) {
        d.text = "b";
        for (int w = 0; w < 30; ++w) d.text += " pad";
      }
      if (i % 200 == 3) {
        d.text += " a";
        if (i % 2000 != 3) {
          for (int w = 0; w < 1500; ++w) d.text += " long";
        }
      }
      if (d.text.empty()) d.text = "pad";
      docs.push_back(d);
    }
    auto store = store_of(docs, 2);
    store->set_bm25_parameters(1.2, 1.0, 0.0);
    const RankedSearch search(*store);
    const DocumentSet half = every_nth(store->size(), 2, 1);
    const std::vector<std::string> terms = {"a", "b"};
    for (const uint64_t k : {30, 100, 150}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " k=" + std::to_string(k));
      for (const DocumentSet* allowed : {static_cast<const DocumentSet*>(nullptr), &half}) {
        const std::vector<RankedHit> expected = keyword_oracle(*store, terms, k, allowed);
        expect_same(search.keyword(terms, k, allowed, true), expected);
      }
    }
  }
}

namespace {

// Bodies of skewed term frequencies and lengths, the shapes that decide how tight a term's bound
// is: lengths from 1 to about 400 words, drawn log-uniformly; words of a Zipf-like vocabulary,
// each now and then repeated in a burst of up to 25 (a term far above its usual count in a
// few documents), and in a few bodies one word 250 to 320 times (counts past what a byte holds);
// a few bodies repeated (equal scores).
std::vector<Doc> skewed_docs(uint32_t seed, size_t count) {
  std::mt19937 rng(seed);
  std::vector<double> weights;
  for (int w = 0; w < 80; ++w) weights.push_back(1.0 / (w + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::uniform_real_distribution<double> unit_interval(0.0, 1.0);
  std::vector<Doc> docs(count);
  for (size_t i = 0; i < count; ++i) {
    Doc& d = docs[i];
    d.id = "s" + std::to_string((i * 104729) % 1000003);
    d.embedding = {1.0f, static_cast<float>(i % 13)};
    if (i % 11 == 10) {
      d.text = docs[i - 3].text;
      continue;
    }
    const int length = static_cast<int>(std::exp(unit_interval(rng) * std::log(400.0)));
    for (int t = 0; t < length;) {
      const std::string w = "k" + std::to_string(word(rng));
      const int burst = unit_interval(rng) < 0.03 ? 2 + static_cast<int>(rng() % 24) : 1;
      for (int r = 0; r < burst && t < length; ++r, ++t) d.text += (d.text.empty() ? "" : " ") + w;
    }
    if (i % 97 == 13) {
      const std::string w = "k" + std::to_string(i % 7);
      for (int r = 250 + static_cast<int>(rng() % 71); r > 0; --r) d.text += " " + w;
    }
  }
  return docs;
}

// keyword_candidates' list by its definition: the depth best of the documents of allowed that
// hold a query term, by the keyword score in single precision, ties by id; each with its score in
// double precision.
std::vector<RankedHit> candidates_oracle(const VectorStore& store, const std::vector<std::string>& terms,
                                         uint64_t depth, const DocumentSet* allowed) {
  std::map<uint32_t, double> exact;
  for (const ResultPair& p : store.search_bm25(terms)) exact[static_cast<uint32_t>(p.first)] = p.second;
  std::vector<RankedHit> all;
  for (uint32_t d = 0; d < store.size(); ++d) {
    if ((!allowed || allowed->contains(d)) && exact.count(d)) all.push_back({d, exact[d]});
  }
  std::sort(all.begin(), all.end(), [&](const RankedHit& a, const RankedHit& b) {
    const float x = static_cast<float>(a.score), y = static_cast<float>(b.score);
    if (x != y) return x > y;
    return id_before(store.entry_table(), a.index, b.index);
  });
  if (all.size() > depth) all.resize(depth);
  return all;
}

}  // namespace

TEST(RankedSearchTest, TermBoundsKeepTheTopKExactForEveryParameterSetting) {
  // The bounds are worked out on a term's first use and kept; each setting is ranked twice (the
  // bounds being made, then known), and the settings follow one another on the same store, so
  // that a bound kept from an earlier setting (where every term adds less) would drop documents.
  auto store = store_of(skewed_docs(61, 3000), 2);
  const RankedSearch search(*store);
  const DocumentSet sparse = every_nth(store->size(), 23, 4), half = every_nth(store->size(), 2, 1);
  const std::vector<std::string> queries = {
      "k5", "k30 k2", "k0 k1 k2", "k40 k40 k3", "k70 k71 k72 k79", "k9 missing", "missing", "k1 k1 k1 k60",
      "k12 k0 k33 k7 k50 k2"};
  // k1, b, delta: the default, BM25 without the floor, no length normalisation, full length
  // normalisation, no saturation, both off at once, and a large k1 (contributions far above
  // those of the settings before it).
  const std::vector<std::tuple<double, double, double>> settings = {
      {1.2, 0.75, 1.0}, {1.2, 0.75, 0.0}, {1.5, 0.0, 1.0}, {0.9, 1.0, 0.5}, {0.0, 0.75, 1.0}, {0.0, 0.0, 0.0},
      {8.0, 1.0, 2.0}};
  for (const auto& [k1, b, delta] : settings) {
    store->set_bm25_parameters(k1, b, delta);
    for (const std::string& q : queries) {
      const std::vector<std::string> terms = terms_of(q);
      for (const DocumentSet* allowed : {static_cast<const DocumentSet*>(nullptr), &sparse, &half}) {
        for (const uint64_t k : {1, 3, 10, 64, 5000}) {
          SCOPED_TRACE(q + " k=" + std::to_string(k) + " k1=" + std::to_string(k1) + " b=" + std::to_string(b) +
                       " delta=" + std::to_string(delta) + (allowed ? " with a set" : ""));
          const std::vector<RankedHit> expected = keyword_oracle(*store, terms, k, allowed);
          expect_same(search.keyword(terms, k, allowed, true), expected);
          expect_same(search.keyword(terms, k, allowed, true), expected);
          expect_same(search.keyword(terms, k, allowed, false), expected);
          expect_same(search.keyword_candidates(terms, k, allowed), candidates_oracle(*store, terms, k, allowed));
        }
      }
    }
  }
}

TEST(RankedSearchTest, TermBoundsOfAnOpenedSnapshotAndOfManyThreadsAtOnce) {
  // A store opened from a file (its postings in the file, its terms found by binary search),
  // in both modes, ranked by eight threads at once while the bounds are being made.
  const auto saved = store_of(skewed_docs(62, 2500), 2);
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("ranked_search_bounds_" + std::to_string(getpid()));
  ASSERT_FALSE(save_snapshot(*saved, path.string()).failed());
  const std::vector<std::string> queries = {"k3 k17", "k0 k44 k44", "k8 k1 k2 k61", "k25", "k6 missing k70"};
  for (const SnapshotMode mode : {SnapshotMode::MAP, SnapshotMode::READ}) {
    Status error;
    const std::unique_ptr<VectorStore> opened = open_snapshot(path.string(), false, mode, error);
    ASSERT_TRUE(opened) << error.message();
    std::vector<std::vector<RankedHit>> expected;
    for (const std::string& q : queries) expected.push_back(keyword_oracle(*saved, terms_of(q), 10));
    std::vector<std::vector<std::vector<RankedHit>>> got(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] {
        const RankedSearch search(*opened);
        for (size_t j = 0; j < queries.size(); ++j) {
          got[t].push_back(search.keyword(terms_of(queries[(j + t) % queries.size()]), 10));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < got.size(); ++t) {
      for (size_t j = 0; j < queries.size(); ++j) {
        SCOPED_TRACE(queries[(j + t) % queries.size()]);
        expect_same(got[t][j], expected[(j + t) % queries.size()]);
      }
    }
  }
  std::filesystem::remove(path);
}

TEST(RankedSearchTest, RankingsOnManyThreadsOfStoresOfSeveralSizesShareScratchesSoundly) {
  // Rankings run at once on several threads, over stores of different sizes in turn, with
  // scratches made ready ahead for sizes above, between and below them: every ranking must find a
  // scratch of its own, large enough and with no scores left by another.
  const auto small = store_of(seeded_docs(21, 150, DIM), DIM);
  const auto large = store_of(seeded_docs(22, 2500, DIM), DIM);
  const std::vector<std::string> queries = {"w0", "w0 w1 w2", "w3 w299 w150 w1", "w120 w0 w0", "w7 w8"};
  struct Expected {
    const VectorStore* store;
    std::vector<std::string> terms;
    uint64_t k;
    std::vector<RankedHit> hits;
  };
  std::vector<Expected> expected;
  for (const VectorStore* store : {small.get(), large.get()}) {
    for (const std::string& q : queries) {
      for (const uint64_t k : {3, 40}) expected.push_back({store, terms_of(q), k, keyword_oracle(*store, terms_of(q), k)});
    }
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < 30; ++round) {
        if ((round + t) % 7 == 0) prepare_keyword_scratch(round % 2 ? 4000 : 500);
        const Expected& e = expected[(round * 5 + t * 3) % expected.size()];
        const std::vector<RankedHit> got = RankedSearch(*e.store).keyword(e.terms, e.k);
        bool same = got.size() == e.hits.size();
        for (size_t i = 0; same && i < got.size(); ++i) {
          same = got[i].index == e.hits[i].index && got[i].score == e.hits[i].score;
        }
        if (!same) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(RankedSearchTest, BlocksOfTheFirstListKeepTheTopKExactAtTheirEdges) {
  // The list of x is exactly one block, one block and one posting, two blocks, two blocks and
  // one, or a ragged length; its best postings lie on the edges of the blocks (the last of one,
  // the first of the next, the list's last), the rest vary in count and length, so that the
  // blocks' largest contributions differ and the walk, taking the largest first, leaves some
  // out. Between x's documents lie documents of y alone; a few bodies repeat (equal scores).
  constexpr uint32_t B = TermBounds::BLOCK;
  for (const uint32_t length : {B, B + 1, 2 * B, 2 * B + 1, 3 * B + 17}) {
    std::vector<Doc> docs;
    std::mt19937 rng(length);
    for (uint32_t j = 0; j < length; ++j) {
      const bool edge = j == B - 1 || j == B || j == length - 1 || j == 2 * B - 1;
      const int count = edge ? 5 + static_cast<int>(rng() % 4) : 1 + static_cast<int>(rng() % 3);
      const int filler = edge ? 1 + static_cast<int>(rng() % 3) : 2 + static_cast<int>(rng() % 60);
      std::string text;
      for (int c = 0; c < count; ++c) text += " x";
      for (int f = 0; f < filler; ++f) text += " f" + std::to_string(rng() % 20);
      if (j % 4 == 1) text += " y";
      if (j % 9 == 8) text = docs.back().text;
      docs.push_back({"e" + std::to_string((j * 7919) % 10007), text, "", {1.0f, static_cast<float>(j % 5)}});
      if (j % 3 == 0) docs.push_back({"g" + std::to_string(j), "y f1 f2", "", {0.0f, 1.0f}});
    }
    auto store = store_of(docs, 2);
    const RankedSearch search(*store);
    const DocumentSet sparse = every_nth(store->size(), 3, 1);
    for (const auto& [k1, b, delta] : std::vector<std::tuple<double, double, double>>{
             {1.2, 0.75, 1.0}, {1.2, 0.75, 0.0}, {1.2, 0.0, 1.0}, {1.2, 1.0, 1.0}, {0.0, 0.75, 1.0}, {50.0, 1.0, 0.0}}) {
      store->set_bm25_parameters(k1, b, delta);
      for (const std::string& q : {"x", "x x", "x y", "y x x", "x missing"}) {
        const std::vector<std::string> terms = terms_of(q);
        for (const uint64_t k : {uint64_t{1}, uint64_t{2}, uint64_t{5}, uint64_t{B}, uint64_t{length + 40}}) {
          for (const DocumentSet* allowed : {static_cast<const DocumentSet*>(nullptr), &sparse}) {
            SCOPED_TRACE("length " + std::to_string(length) + " " + q + " k=" + std::to_string(k) + " k1=" +
                         std::to_string(k1) + " b=" + std::to_string(b) + " delta=" + std::to_string(delta) +
                         (allowed ? " with a set" : ""));
            const std::vector<RankedHit> expected = keyword_oracle(*store, terms, k, allowed);
            expect_same(search.keyword(terms, k, allowed, true), expected);
            expect_same(search.keyword(terms, k, allowed, false), expected);
            expect_same(search.keyword_candidates(terms, k, allowed), candidates_oracle(*store, terms, k, allowed));
          }
        }
      }
    }
  }
}