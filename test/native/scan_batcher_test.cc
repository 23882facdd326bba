#include "search/scan_batcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filter/filter.h"
#include "search/embedding_screen.h"
#include "search/scoring.h"
#include "search/set_screens.h"
#include "simdjson.h"
#include "store_test_support.h"

namespace {

// A finalized store of n documents with random embeddings; every duplicate_every-th document
// repeats the embedding of the one before it (equal scores), when duplicate_every is not 0.
void fill(VectorStore& store, uint64_t n, uint64_t dim, unsigned seed, uint64_t duplicate_every = 0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::string previous;
  for (uint64_t i = 0; i < n; ++i) {
    std::string embedding;
    if (duplicate_every && i % duplicate_every == 1) {
      embedding = previous;
    } else {
      for (uint64_t j = 0; j < dim; ++j) embedding += (j ? "," : "") + std::to_string(value(rng));
    }
    previous = embedding;
    // Ids run against slot order, so that ordering ties by id is visible.
    const std::string id = "id" + std::to_string(1'000'000 - i);
    ASSERT_EQ(add_json(store, "{\"id\":\"" + id + "\",\"text\":\"w" + std::to_string(i % 7) +
                                  "\",\"metadata\":{\"embedding\":[" + embedding + "]}}"),
              SUCCESS);
  }
  store.finalize();
}

std::vector<float> random_query(uint64_t dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> q(dim);
  for (float& x : q) x = value(rng);
  return q;
}

// The ranking by brute force: every entry scored alone, sorted under the order.
std::vector<ScoredIndex> brute_force(const VectorStore& store, const std::vector<float>& q, uint64_t k,
                                     const uint64_t* allow, RankOrder order) {
  std::vector<ScoredIndex> all;
  const uint64_t n = store.size();
  std::vector<float> scores(n);
  dot_products(&store.get_entry(0), 0, n, q.data(), store.get_dimension(), scores.data());
  for (uint64_t i = 0; i < n; ++i) {
    if (!allow || ((allow[i >> 6] >> (i & 63)) & 1)) all.emplace_back(scores[i], i);
  }
  std::sort(all.begin(), all.end(), order);
  if (all.size() > k) all.resize(k);
  return all;
}

std::vector<float> scores_of(const std::vector<ScoredIndex>& list) {
  std::vector<float> s;
  for (const auto& p : list) s.push_back(p.first);
  return s;
}

// A batch gives every query the lists it gets alone, pair for pair, and the scores a brute-force
// ranking gives, for depths below, at and beyond a block and counts that end inside a block.
// The batch sizes end inside and on the kernel's tiles of queries and go past the largest pass;
// the dimensions are below, at and between multiples of the vector width.
TEST(ScanBatcherTest, ABatchEqualsOneQueryAtATime) {
  const std::vector<size_t> batch_sizes = {2, 3, 5, 12, 64, 67};
  const size_t most = *std::max_element(batch_sizes.begin(), batch_sizes.end());
  for (const uint64_t dim : {uint64_t(7), uint64_t(32), uint64_t(40), uint64_t(389)}) {
    for (const uint64_t n : {uint64_t(1), uint64_t(700), uint64_t(3 * SCAN_BLOCK + 17)}) {
      SCOPED_TRACE("dim " + std::to_string(dim) + ", n " + std::to_string(n));
      VectorStore store(dim);
      fill(store, n, dim, static_cast<unsigned>(n + dim));
      const std::vector<uint64_t> depths = {1, 10, SCAN_BLOCK + 5, 100'000};
      std::vector<std::vector<float>> vectors;
      std::vector<ScanQuery> alone;
      for (size_t q = 0; q < most; ++q) {
        vectors.push_back(random_query(dim, static_cast<unsigned>(q + 1)));
        ScanQuery s;
        s.vector = vectors[q].data();
        s.k = depths[q % depths.size()];
        alone.push_back(s);
        ScanQuery* one[] = {&alone[q]};
        store.scan(one, 1);
        ASSERT_EQ(scores_of(alone[q].vector_list),
                  scores_of(brute_force(store, vectors[q], std::min(alone[q].k, n), nullptr, RankOrder{})));
      }
      for (const size_t size : batch_sizes) {
        SCOPED_TRACE("batch of " + std::to_string(size));
        std::vector<ScanQuery> batch(alone.begin(), alone.begin() + static_cast<ptrdiff_t>(size));
        std::vector<ScanQuery*> pointers;
        for (auto& s : batch) {
          s.vector_list.clear();
          pointers.push_back(&s);
        }
        store.scan(pointers.data(), pointers.size());
        for (size_t q = 0; q < size; ++q) {
          SCOPED_TRACE(q);
          EXPECT_EQ(batch[q].vector_list, alone[q].vector_list);
        }
      }
    }
  }
}

// With tie_by_id, equal scores rank by id, including which tied documents enter the top k; the
// filter lets only allowed entries take part, the top k among them.
TEST(ScanBatcherTest, TiesByIdAndTheFilter) {
  const uint64_t dim = 8, n = 2 * SCAN_BLOCK + 300;
  VectorStore store(dim);
  fill(store, n, dim, 3, 2);  // documents 2m and 2m + 1 share an embedding
  const std::vector<float> q = random_query(dim, 9);
  std::vector<uint64_t> allow((n + 63) / 64, 0);
  for (uint64_t i = 0; i < n; i += 3) allow[i >> 6] |= uint64_t(1) << (i & 63);
  const RankOrder by_id{&store.get_entry(0)};
  for (const bool filtered : {false, true}) {
    SCOPED_TRACE(filtered);
    for (const uint64_t k : {uint64_t(1), uint64_t(7), uint64_t(50)}) {
      SCOPED_TRACE(k);
      ScanQuery s;
      s.vector = q.data();
      s.k = k;
      s.tie_by_id = true;
      s.allow = filtered ? allow.data() : nullptr;
      ScanQuery* one[] = {&s};
      store.scan(one, 1);
      EXPECT_EQ(s.vector_list, brute_force(store, q, k, s.allow, by_id));
    }
  }
}

// The keyword list of a hybrid query is ranked from the given scores, to its own depth.
TEST(ScanBatcherTest, KeywordListHasItsOwnDepth) {
  const uint64_t dim = 4, n = 1500;
  VectorStore store(dim);
  fill(store, n, dim, 5);
  std::vector<double> keyword(n);
  for (uint64_t i = 0; i < n; ++i) keyword[i] = static_cast<double>((i * 7919) % 1000) + 0.5;
  const std::vector<float> q = random_query(dim, 2);
  ScanQuery s;
  s.vector = q.data();
  s.k = 3;
  s.keyword_scores = keyword.data();
  s.keyword_k = 40;
  ScanQuery* one[] = {&s};
  store.scan(one, 1);
  ASSERT_EQ(s.vector_list.size(), 3u);
  ASSERT_EQ(s.keyword_list.size(), 40u);
  std::vector<double> sorted = keyword;
  std::sort(sorted.rbegin(), sorted.rend());
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(s.keyword_list[i].first, static_cast<float>(sorted[i]));
}

// Queries enqueued from many threads at once are all answered, each with its own lists, and the
// queries that arrive during a pass share the next one.
TEST(ScanBatcherTest, ConcurrentQueriesShareOnePassEach) {
  const uint64_t dim = 32, n = 5000;
  VectorStore store(dim);
  fill(store, n, dim, 11);
  ScanBatcher batcher;
  constexpr size_t QUERIES = 48;
  std::vector<std::vector<float>> vectors;
  for (size_t q = 0; q < QUERIES; ++q) vectors.push_back(random_query(dim, static_cast<unsigned>(100 + q)));
  std::vector<ScanQuery> queries(QUERIES);
  std::atomic<size_t> done{0};
  std::vector<std::thread> threads;
  for (size_t q = 0; q < QUERIES; ++q) {
    queries[q].vector = vectors[q].data();
    queries[q].k = 5 + q % 3;
    threads.emplace_back([&, q] { batcher.enqueue(store, &queries[q], [&] { done.fetch_add(1); }); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), QUERIES);
  EXPECT_TRUE(batcher.idle());
  const std::vector<size_t> passes = batcher.pass_sizes();
  size_t answered = 0;
  for (size_t p : passes) answered += p;
  EXPECT_EQ(answered, QUERIES);
  for (size_t q = 0; q < QUERIES; ++q) {
    SCOPED_TRACE(q);
    ScanQuery alone;
    alone.vector = vectors[q].data();
    alone.k = queries[q].k;
    ScanQuery* one[] = {&alone};
    store.scan(one, 1);
    EXPECT_EQ(queries[q].vector_list, alone.vector_list);
  }
}

// Queries enqueued together wait together: a pass takes them all (up to its limit of 64) and
// their lists equal those of one query at a time.
TEST(ScanBatcherTest, QueriesEnqueuedTogetherShareTheFirstPass) {
  const uint64_t dim = 40, n = 3 * SCAN_BLOCK + 5;
  VectorStore store(dim);
  fill(store, n, dim, 13);
  for (const size_t count : {size_t(1), size_t(2), size_t(64), size_t(67)}) {
    SCOPED_TRACE(count);
    ScanBatcher batcher;
    std::vector<std::vector<float>> vectors;
    std::vector<ScanQuery> queries(count);
    std::vector<ScanBatcher::Request> requests;
    size_t done = 0;
    for (size_t q = 0; q < count; ++q) {
      vectors.push_back(random_query(dim, static_cast<unsigned>(300 + q)));
      queries[q].vector = vectors[q].data();
      queries[q].k = 1 + q % 9;
      requests.push_back({&queries[q], [&done] { ++done; }});
    }
    batcher.enqueue(store, std::move(requests));
    EXPECT_EQ(done, count);
    const std::vector<size_t> expected =
        count <= 64 ? std::vector<size_t>{count} : std::vector<size_t>{64, count - 64};
    EXPECT_EQ(batcher.pass_sizes(), expected);
    for (size_t q = 0; q < count; ++q) {
      ScanQuery alone;
      alone.vector = vectors[q].data();
      alone.k = queries[q].k;
      ScanQuery* one[] = {&alone};
      store.scan(one, 1);
      EXPECT_EQ(queries[q].vector_list, alone.vector_list) << q;
    }
  }
}

// Filtered queries share a pass with the queries that wait beside them, each skipping by its own
// set, while a query whose set is small enough is scored alone by gathering its members: alone,
// a set of at most a quarter of the store is gathered; beside other queries, only one of at most
// 1 / SHARED_GATHER_SHARE. Either way every list is the brute-force ranking of the query's set,
// the one it gets alone. The store is large enough for the screened pass (when the processor has
// its kernel), and its ids run against slot order, so that a tie order by slot would show.
TEST(ScanBatcherTest, FilteredQueriesShareThePassOrGatherTheirSets) {
  const uint64_t dim = 64, n = 8 * SCAN_BLOCK + 100;
  VectorStore store(dim);
  fill(store, n, dim, 17, 5);
  const RankOrder by_id{&store.get_entry(0)};
  // Sets keeping every document, half of them, a tenth, a fortieth and none; the last query has
  // no set at all.
  const std::vector<uint64_t> every = {1, 2, 10, 40, 0};
  std::vector<DocumentSet> sets;
  for (const uint64_t m : every) {
    DocumentSet set(n);
    if (m) {
      for (uint64_t i = m / 2; i < n; i += m) set.insert(i);
    }
    sets.push_back(std::move(set));
  }
  const size_t count = sets.size() + 1;
  std::vector<std::vector<float>> vectors;
  for (size_t q = 0; q < count; ++q) vectors.push_back(random_query(dim, static_cast<unsigned>(700 + q)));
  auto query = [&](size_t q) {
    ScanQuery s;
    s.vector = vectors[q].data();
    s.k = q == 1 ? 30 : 10;
    s.tie_by_id = true;
    if (q < sets.size()) {
      s.set = &sets[q];
      s.allow = sets[q].data();
    }
    return s;
  };
  auto expected = [&](size_t q) {
    return brute_force(store, vectors[q], q == 1 ? 30 : 10, q < sets.size() ? sets[q].data() : nullptr, by_id);
  };

  // One at a time: the sets of a tenth and a fortieth (and the empty one) are gathered.
  {
    ScanBatcher batcher;
    for (size_t q = 0; q < count; ++q) {
      SCOPED_TRACE(q);
      ScanQuery s = query(q);
      batcher.enqueue(store, &s, [] {});
      EXPECT_EQ(s.vector_list, expected(q));
    }
    EXPECT_EQ(batcher.gathered(), 3u);
  }
  // Together, in subsets that show the rule: a list of (queries, how many of them are gathered).
  const struct {
    std::vector<size_t> queries;
    uint64_t gathered;
  } cases[] = {
      {{0, 1, 2, 3, 4, 5}, 2},  // the tenth shares the pass; the fortieth and the empty set are gathered
      {{2, 5}, 0},              // a tenth beside an unfiltered query shares its pass
      {{2, 2}, 0},              // two queries of a tenth share a pass of their own
      {{2, 3}, 2},              // a tenth beside a gathered query would scan alone: both are gathered
      {{3, 3, 3}, 3},           // a fortieth is gathered whatever waits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.queries));
    ScanBatcher batcher;
    std::vector<ScanQuery> queries;
    for (const size_t q : c.queries) queries.push_back(query(q));
    std::vector<ScanBatcher::Request> requests;
    size_t done = 0;
    for (ScanQuery& s : queries) requests.push_back({&s, [&done] { ++done; }});
    batcher.enqueue(store, std::move(requests));
    EXPECT_EQ(done, c.queries.size());
    EXPECT_EQ(batcher.gathered(), c.gathered);
    EXPECT_EQ(batcher.pass_sizes(), std::vector<size_t>{c.queries.size()});
    for (size_t i = 0; i < c.queries.size(); ++i) {
      SCOPED_TRACE(c.queries[i]);
      EXPECT_EQ(queries[i].vector_list, expected(c.queries[i]));
    }
  }
}

}  // namespace

// Queries that wait together and share a set (equal bits, whether or not the same object) are
// answered by one screened pass over the set's members, kept for the next batch: every list is
// the brute-force ranking of the query's set, ties by id included (every fifth document repeats
// the one before it). A query the set's screen refuses (a depth past a sixteenth of the members)
// and one that shares its set with no other take the ordinary pass. Run with the processor's
// integer kernel and with the portable one.
TEST(ScanBatcherTest, QueriesSharingASetAreAnsweredOverItsMembers) {
  const uint64_t dim = 32, n = 40 * SCAN_BLOCK + 77;
  VectorStore store(dim);
  fill(store, n, dim, 23, 5);
  const RankOrder by_id{&store.get_entry(0)};
  // An eighth of the store in three shapes (every eighth document, a run, and every eighth again
  // as a second object), and a seventh kept by one query only.
  std::vector<DocumentSet> sets(4, DocumentSet(n));
  for (uint64_t i = 3; i < n; i += 8) sets[0].insert(i);
  for (uint64_t i = n / 3; i < n / 3 + n / 8; ++i) sets[1].insert(i);
  sets[2] = sets[0];
  for (uint64_t i = 1; i < n; i += 7) sets[3].insert(i);
  // (set, k) per query: four of set 0 (two of them through the copy), three of set 1, one of
  // set 1 too deep for its screen, one alone with set 3, one without a set.
  const std::vector<std::pair<int, uint64_t>> asked = {{0, 10}, {2, 1}, {0, 25}, {2, 10}, {1, 10},
                                                       {1, 3},  {1, 7}, {1, 400}, {3, 10}, {-1, 10}};
  std::vector<std::vector<float>> vectors;
  for (size_t q = 0; q < asked.size(); ++q) vectors.push_back(random_query(dim, static_cast<unsigned>(900 + q)));
  for (const bool portable : {false, true}) {
    SCOPED_TRACE(portable);
    EmbeddingScreen::force_portable_kernel(portable);
    const bool screened = std::string(EmbeddingScreen::kernel_name()) != "none";
    ScanBatcher batcher;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      std::vector<ScanQuery> queries(asked.size());
      std::vector<ScanBatcher::Request> requests;
      std::atomic<size_t> done{0};  // the groups' passes run side by side: done comes on several threads
      for (size_t q = 0; q < asked.size(); ++q) {
        ScanQuery& s = queries[q];
        s.vector = vectors[q].data();
        s.k = asked[q].second;
        s.tie_by_id = true;
        if (asked[q].first >= 0) {
          s.set = &sets[static_cast<size_t>(asked[q].first)];
          s.allow = s.set->data();
        }
        requests.push_back({&s, [&done] { ++done; }});
      }
      batcher.enqueue(store, std::move(requests));
      EXPECT_EQ(done.load(), asked.size());
      EXPECT_EQ(batcher.answered_by_set_screens(), screened ? 7u * (round + 1) : 0u);
      for (size_t q = 0; q < asked.size(); ++q) {
        SCOPED_TRACE(q);
        const uint64_t* allow = asked[q].first >= 0 ? sets[static_cast<size_t>(asked[q].first)].data() : nullptr;
        EXPECT_EQ(queries[q].vector_list, brute_force(store, vectors[q], asked[q].second, allow, by_id));
      }
    }
    // The two sets' screens are kept, the second round found them.
    EXPECT_EQ(store.set_screens().memory_usage() > 0, screened);
  }
  EmbeddingScreen::force_portable_kernel(false);
}

// The kept screens: one per set, found again by equal bits, the least recently used dropped
// past KEPT or the budget, and none made that would pass the budget by itself.
TEST(ScanBatcherTest, SetScreensKeepTheRecentSetsWithinTheirBudget) {
  const uint64_t dim = 16, n = 6 * SCAN_BLOCK;
  VectorStore store(dim);
  fill(store, n, dim, 29);
  const DocumentEntry* entries = &store.get_entry(0);
  auto set_of = [&](uint64_t first) {
    DocumentSet set(n);
    for (uint64_t i = first; i < first + SCAN_BLOCK; ++i) set.insert(i);
    return set;
  };
  SetScreens screens;
  const DocumentSet a = set_of(0), b = set_of(SCAN_BLOCK), c = set_of(2 * SCAN_BLOCK);
  EXPECT_EQ(screens.screen_of(entries, dim, a, SetScreens::hash_of(a), 1), nullptr);  // past the budget alone
  EXPECT_EQ(screens.memory_usage(), 0u);
  const auto first = screens.screen_of(entries, dim, a, SetScreens::hash_of(a), UINT64_MAX);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size(), SCAN_BLOCK);
  const DocumentSet a_again = set_of(0);
  EXPECT_EQ(screens.screen_of(entries, dim, a_again, SetScreens::hash_of(a_again), UINT64_MAX), first);
  const uint64_t one = screens.memory_usage();
  EXPECT_EQ(one, first->bytes());
  // Room for two: b is made beside a; c makes room by dropping the least recently used, b after
  // a was asked for again.
  ASSERT_NE(screens.screen_of(entries, dim, b, SetScreens::hash_of(b), 2 * one), nullptr);
  EXPECT_EQ(screens.screen_of(entries, dim, a, SetScreens::hash_of(a), 2 * one), first);
  ASSERT_NE(screens.screen_of(entries, dim, c, SetScreens::hash_of(c), 2 * one), nullptr);
  EXPECT_EQ(screens.memory_usage(), 2 * one);
  EXPECT_EQ(screens.screen_of(entries, dim, a, SetScreens::hash_of(a), 2 * one), first);
}
