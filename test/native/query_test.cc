#include "query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "simdjson.h"
#include "store_test_support.h"

namespace {

// A finalized store of docs (id, text, embedding, metadata members after the embedding).
struct Doc {
  std::string id, text;
  std::vector<float> embedding;
  std::string metadata;
};

std::unique_ptr<VectorStore> store_of(const std::vector<Doc>& docs, uint64_t dim, bool finalize = true) {
  auto store = std::make_unique<VectorStore>(dim);
  for (const Doc& d : docs) {
    std::string e;
    for (size_t i = 0; i < d.embedding.size(); ++i) e += (i ? "," : "") + std::to_string(d.embedding[i]);
    const std::string json = "{\"id\":\"" + d.id + "\",\"text\":\"" + d.text + "\",\"metadata\":{\"embedding\":[" +
                             e + "]" + (d.metadata.empty() ? "" : "," + d.metadata) + "}}";
    EXPECT_EQ(add_json(*store, json), SUCCESS) << json;
  }
  if (finalize) store->finalize();
  return store;
}

// A where keeping the documents whose metadata member n is below limit.
Filter below(double limit) {
  FilterValue bound;
  bound.type = FilterValue::NUMBER;
  bound.number = limit;
  FilterValue op;
  op.type = FilterValue::OBJECT;
  op.members.emplace_back("lt", bound);
  FilterValue where;
  where.type = FilterValue::OBJECT;
  where.members.emplace_back("n", op);
  Filter filter;
  EXPECT_TRUE(Filter::compile(where, filter).ok());
  return filter;
}

// 40 documents; document i has n = i, an embedding that turns with i, and "alpha" in every
// third text.
std::vector<Doc> forty() {
  std::vector<Doc> docs;
  for (int i = 0; i < 40; ++i) {
    const double a = 0.07 * i;
    docs.push_back({"d" + std::to_string(100 + i), i % 3 == 0 ? "alpha beta" : "beta gamma",
                    {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0.25f}, "\"n\":" + std::to_string(i)});
  }
  return docs;
}

Query vector_query(uint64_t k) {
  Query q;
  q.kind = QueryKind::VECTOR;
  q.vector = {1, 0, 0};
  q.k = k;
  return q;
}

Query hybrid_query(uint64_t k, uint64_t candidates, const VectorStore& store) {
  Query q = vector_query(k);
  q.kind = QueryKind::HYBRID;
  q.terms = store.query_terms("alpha");
  q.candidates = candidates;
  return q;
}

std::vector<std::string> ids_of(const VectorStore& store, const std::vector<PlacedHit>& hits) {
  std::vector<std::string> ids;
  for (const PlacedHit& h : hits) ids.emplace_back(store.get_entry(h.index).id.view());
  return ids;
}

// The documents [0, count) of a store of n.
DocumentSet first(uint64_t count, uint64_t n) {
  DocumentSet set(n);
  for (uint64_t i = 0; i < count; ++i) set.insert(i);
  return set;
}

TEST(QueryPlan, PathAndDepthOfEachKindOfQuery) {
  const auto store = store_of(forty(), 3);
  const auto open = store_of(forty(), 3, false);
  const VectorStore empty_store(3);
  const uint64_t n = 40;
  struct Case {
    const char* name;
    const VectorStore* store;
    Query query;
    uint64_t kept;  // documents the where keeps; n + 1: no where
    QueryPlan::Path path;
    uint64_t depth;
  };
  const VectorStore* s = store.get();
  const Case cases[] = {
      {"a store not finalized answers nothing", open.get(), vector_query(5), n + 1, QueryPlan::EMPTY, 0},
      {"k = 0 answers nothing", s, vector_query(0), n + 1, QueryPlan::EMPTY, 0},
      {"a keyword query ranks its top k", s, [] { Query q; q.kind = QueryKind::KEYWORD; q.k = 7; return q; }(), n + 1,
       QueryPlan::KEYWORD, 7},
      {"a keyword query with a where", s, [] { Query q; q.kind = QueryKind::KEYWORD; q.k = 7; return q; }(), 3,
       QueryPlan::KEYWORD, 7},
      {"a vector query scans k deep", s, vector_query(5), n + 1, QueryPlan::SCAN, 5},
      {"k beyond the store: the store's count", s, vector_query(500), n + 1, QueryPlan::SCAN, n},
      {"hybrid: candidates deeper than k", s, hybrid_query(5, 20, *s), n + 1, QueryPlan::SCAN, 20},
      {"hybrid: candidates below k are k", s, hybrid_query(5, 3, *s), n + 1, QueryPlan::SCAN, 5},
      {"hybrid: candidates beyond the store", s, hybrid_query(5, 1000, *s), n + 1, QueryPlan::SCAN, n},
      {"a vector query ignores candidates", s, [] { Query q = vector_query(5); q.candidates = 30; return q; }(), n + 1,
       QueryPlan::SCAN, 5},
      // At most one document in GATHER_SHARE (n / 4 = 10 here) is gathered; one more is scanned.
      {"a where keeping a quarter gathers", s, vector_query(5), n / GATHER_SHARE, QueryPlan::GATHER, 5},
      {"a where keeping more than a quarter scans", s, vector_query(5), n / GATHER_SHARE + 1, QueryPlan::SCAN, 5},
      {"a where keeping nothing gathers", s, vector_query(5), 0, QueryPlan::GATHER, 5},
      {"a hybrid where gathers at the fusion depth", s, hybrid_query(2, 8, *s), 10, QueryPlan::GATHER, 8},
  };
  for (const Case& c : cases) {
    const DocumentSet set = first(std::min(c.kept, n), n);
    const QueryPlan plan = plan_query(*c.store, c.query, c.kept > n ? nullptr : &set);
    EXPECT_EQ(plan.path, c.path) << c.name;
    EXPECT_EQ(plan.depth, c.depth) << c.name;
  }
  EXPECT_EQ(plan_query(empty_store, vector_query(5), nullptr).path, QueryPlan::EMPTY);
}

// The planner's answer takes the path it planned, and a where's answer, gathered or scanned, is
// the unfiltered ranking restricted to the where's documents.
TEST(QueryAnswer, AWhereRestrictsTheRankingOnEveryPath) {
  const auto store = store_of(forty(), 3);
  ScanBatcher batcher;
  for (QueryKind kind : {QueryKind::VECTOR, QueryKind::KEYWORD}) {
    Query all = vector_query(40);
    all.kind = kind;
    all.terms = store->query_terms("alpha");
    const std::vector<PlacedHit> everything = answer_query(*store, all, batcher);
    ASSERT_FALSE(everything.empty());
    for (double limit : {6.0, 10.0, 11.0, 30.0}) {
      Query q = all;
      q.k = 4;
      q.where = below(limit);
      QueryAnswer answer;
      const bool scans = answer.prepare(*store, q);
      const uint64_t kept = static_cast<uint64_t>(limit);
      if (kind == QueryKind::VECTOR) {
        EXPECT_TRUE(scans) << limit;  // to the batcher, which gathers a small set of a lone query
        EXPECT_EQ(answer.plan().path, kept * GATHER_SHARE > 40 ? QueryPlan::SCAN : QueryPlan::GATHER) << limit;
      } else {
        EXPECT_FALSE(scans);
        EXPECT_EQ(answer.plan().path, QueryPlan::KEYWORD);
      }
      std::vector<PlacedHit> want;
      for (const PlacedHit& h : everything) {
        if (h.index < kept && want.size() < 4) want.push_back(h);
      }
      const std::vector<PlacedHit> got = answer_query(*store, q, batcher);
      ASSERT_EQ(got.size(), want.size()) << limit;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].index, want[i].index) << limit << " hit " << i;
        EXPECT_EQ(got[i].score, want[i].score) << limit << " hit " << i;
      }
    }
  }
}

// Equal scores rank by document id, whatever the order the documents were added in, on every
// path: scanned, gathered, keyword and fused.
TEST(QueryAnswer, TiesRankByIdOnEveryPath) {
  std::vector<Doc> docs;
  // Five equal documents with ids out of order, among others that score lower.
  for (const char* id : {"t4", "t1", "t3", "t0", "t2"}) docs.push_back({id, "alpha", {1, 0, 0}, "\"n\":0"});
  for (int i = 0; i < 35; ++i) docs.push_back({"o" + std::to_string(i), "beta", {0, 1, static_cast<float>(i)}, "\"n\":1"});
  const auto store = store_of(docs, 3);
  const std::vector<std::string> want = {"t0", "t1", "t2"};
  ScanBatcher batcher;
  Query scanned = vector_query(3);
  Query gathered = vector_query(3);
  gathered.where = below(1);  // the five equal ones: at most a quarter
  Query keyword;
  keyword.kind = QueryKind::KEYWORD;
  keyword.terms = store->query_terms("alpha");
  keyword.k = 3;
  Query fused = hybrid_query(3, 10, *store);
  struct Case {
    const char* name;
    const Query* query;
    QueryPlan::Path path;
  };
  for (const Case& c : {Case{"scan", &scanned, QueryPlan::SCAN}, Case{"gather", &gathered, QueryPlan::GATHER},
                        Case{"keyword", &keyword, QueryPlan::KEYWORD}, Case{"hybrid", &fused, QueryPlan::SCAN}}) {
    QueryAnswer answer;
    (void)answer.prepare(*store, *c.query);
    EXPECT_EQ(answer.plan().path, c.path) << c.name;
    const std::vector<PlacedHit> hits = answer_query(*store, *c.query, batcher);
    EXPECT_EQ(ids_of(*store, hits), want) << c.name;
    // Tied in each list; the fused scores then follow the ranks the ties were given.
    for (const PlacedHit& h : hits) {
      if (c.query->kind == QueryKind::HYBRID) {
        EXPECT_EQ(h.vector_rank, h.keyword_rank) << c.name;
      } else {
        EXPECT_EQ(h.score, hits[0].score) << c.name;
      }
    }
  }
}

// A hybrid query fuses lists plan.depth deep: with candidates at k each hit stands in the lists
// no deeper than k; deeper candidates bring documents that stand deeper in one list and so
// hold places in both.
TEST(QueryAnswer, HybridListsAreTheFusionDepthDeep) {
  const auto store = store_of(forty(), 3);
  ScanBatcher batcher;
  const uint64_t k = 3;
  bool deeper_in_both = false;
  for (uint64_t candidates : {uint64_t{0}, k, uint64_t{12}, uint64_t{40}}) {
    const Query q = hybrid_query(k, candidates, *store);
    const uint64_t depth = std::max(k, candidates);
    const std::vector<PlacedHit> hits = answer_query(*store, q, batcher);
    ASSERT_EQ(hits.size(), k) << candidates;
    for (const PlacedHit& h : hits) {
      EXPECT_LE(h.vector_rank, depth) << candidates;
      EXPECT_LE(h.keyword_rank, depth) << candidates;
      if (depth > k && h.vector_rank > 0 && h.keyword_rank > 0 && std::max(h.vector_rank, h.keyword_rank) > k) {
        deeper_in_both = true;
      }
      // A fused score is the weighted sum of the reciprocal-rank gains of the lists it is in.
      double want = 0;
      if (h.vector_rank) want += q.vector_weight / (60.0 + h.vector_rank);
      if (h.keyword_rank) want += q.keyword_weight / (60.0 + h.keyword_rank);
      EXPECT_NEAR(h.score, want, 1e-12) << candidates;
    }
  }
  EXPECT_TRUE(deeper_in_both);
}

// offset and min_score answer a page of the ranking as deep as k: its hits from rank offset + 1,
// those below min_score left out, on the keyword, gathered, scanned and fused paths alike.
TEST(QueryAnswer, APageIsASliceOfTheRanking) {
  const auto store = store_of(forty(), 3);
  ScanBatcher batcher;
  Query keyword;
  keyword.kind = QueryKind::KEYWORD;
  keyword.terms = store->query_terms("alpha");
  Query gathered = vector_query(0);
  gathered.where = below(8);
  for (const Query& base : {vector_query(0), gathered, keyword, hybrid_query(0, 0, *store)}) {
    for (const uint64_t depth : {uint64_t{6}, uint64_t{12}}) {
      Query whole = base;
      whole.k = depth;
      const std::vector<PlacedHit> ranking = answer_query(*store, whole, batcher);
      ASSERT_FALSE(ranking.empty());
      for (const uint64_t offset : {uint64_t{0}, uint64_t{2}, depth, depth + 5}) {
        Query q = whole;
        q.offset = offset;
        const std::vector<PlacedHit> page = answer_query(*store, q, batcher);
        ASSERT_EQ(page.size(), ranking.size() - std::min<size_t>(offset, ranking.size()));
        for (size_t i = 0; i < page.size(); ++i) EXPECT_EQ(page[i].index, ranking[i + offset].index);
      }
      Query least = whole;
      least.min_score = ranking[ranking.size() / 2].score;
      least.offset = 1;
      std::vector<uint64_t> want;
      for (size_t i = 1; i < ranking.size(); ++i) {
        if (ranking[i].score >= least.min_score) want.push_back(ranking[i].index);
      }
      std::vector<uint64_t> got;
      for (const PlacedHit& h : answer_query(*store, least, batcher)) got.push_back(h.index);
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
