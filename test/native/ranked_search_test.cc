#include "search/ranked_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "load/vector_store_loader.h"
#include "ranked_search_test_support.h"
#include "search/scoring.h"

// The oracles against a reference worked out from the documents; the vector list, the hybrid
// fusion and its explanation, and rankings that do not depend on the order documents arrived.
// (The pruned keyword top k: ranked_search_keyword_test.cc.)

namespace {

// ---- An independent reference -----------------------------------------------------------------
// The oracles (ranked_search_test_support.h) are the store's own search and search_bm25, which share scoring.cc with the
// rankings they check. These work the scores out from the documents as given, with the formulas
// written here: a document's vector score is the dot product of its embedding and the query, both
// scaled to unit length (in double precision); its BM25+ score the sum over the query's terms (a
// repeated term once per mention) of idf * (tf * (k1 + 1) / (tf + k1 * (1 - b + b * dl / avgdl))
// + delta), idf = ln((N - df + 0.5) / (df + 0.5) + 1), with tf the term's count in the document,
// dl its number of terms and avgdl their mean over the store.

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

std::vector<double> reference_bm25(const std::vector<Doc>& docs, const std::vector<std::string>& query, double k1,
                                   double b, double delta) {
  std::vector<std::vector<std::string>> bodies;
  double total = 0;
  for (const Doc& d : docs) {
    bodies.push_back(words_of(d.text));
    total += static_cast<double>(bodies.back().size());
  }
  const double n = static_cast<double>(docs.size()), avgdl = total / n;
  std::vector<double> scores(docs.size(), 0.0);
  for (const std::string& term : query) {
    double df = 0;
    for (const auto& body : bodies) df += std::find(body.begin(), body.end(), term) != body.end();
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    for (size_t i = 0; i < docs.size(); ++i) {
      const double tf = static_cast<double>(std::count(bodies[i].begin(), bodies[i].end(), term));
      if (tf == 0) continue;
      const double dl = static_cast<double>(bodies[i].size());
      scores[i] += idf * (tf * (k1 + 1) / (tf + k1 * (1 - b + b * dl / avgdl)) + delta);
    }
  }
  return scores;
}

double reference_dot(const std::vector<float>& embedding, const std::vector<float>& query) {
  double ee = 0, qq = 0, eq = 0;
  for (size_t j = 0; j < embedding.size(); ++j) {
    ee += static_cast<double>(embedding[j]) * embedding[j];
    qq += static_cast<double>(query[j]) * query[j];
    eq += static_cast<double>(embedding[j]) * query[j];
  }
  return eq / std::sqrt(ee * qq);
}

}  // namespace

// The oracles the other tests hold the rankings to agree, document by document, with the
// reference: every document's score within rounding, and the same documents matching.
TEST(RankedSearchTest, TheOraclesAgreeWithAReferenceWorkedOutFromTheDocuments) {
  const std::vector<Doc> docs = seeded_docs(21, 1500, DIM);
  auto store = store_of(docs, DIM);
  ASSERT_EQ(store->size(), docs.size());
  for (const auto& [k1, b, delta] : std::vector<std::tuple<double, double, double>>{{1.2, 0.75, 1.0}, {2.0, 0.3, 0.0}, {0.5, 1.0, 0.5}}) {
    store->set_bm25_parameters(k1, b, delta);
    for (const std::string q : {"w0", "w3 w250", "w1 w1 w7", "w40 w41 w42 w43 w0", "nothing"}) {
      SCOPED_TRACE(q + " k1=" + std::to_string(k1) + " b=" + std::to_string(b) + " delta=" + std::to_string(delta));
      const std::vector<double> want = reference_bm25(docs, words_of(q), k1, b, delta);
      std::vector<double> got(docs.size(), 0.0);
      for (const ResultPair& p : store->search_bm25(words_of(q))) got[static_cast<size_t>(p.first)] = p.second;
      for (size_t i = 0; i < docs.size(); ++i) {
        EXPECT_EQ(got[i] != 0, want[i] != 0) << docs[i].id;
        EXPECT_NEAR(got[i], want[i], 1e-12 * std::max(1.0, std::abs(want[i]))) << docs[i].id;
      }
    }
  }
  std::mt19937 rng(5);
  std::normal_distribution<float> gauss;
  for (int round = 0; round < 5; ++round) {
    std::vector<float> query(DIM);
    for (float& x : query) x = gauss(rng);
    const std::vector<float> scored = unit(query);
    std::vector<double> got(docs.size(), -2.0);
    for (const ScoredIndex& p : store->search(scored.data(), store->size())) got[static_cast<size_t>(p.second)] = p.first;
    for (size_t i = 0; i < docs.size(); ++i) {
      // Single-precision products and sums against the reference's double precision.
      EXPECT_NEAR(got[i], reference_dot(docs[i].embedding, query), 1e-5) << docs[i].id;
    }
  }
}

TEST(RankedSearchTest, VectorListIsTheHeadOfTheFullRankingWithOrWithoutASet) {
  // The scan of every embedding and the scoring of a set's documents alone rank alike.
  const auto store = store_of(seeded_docs(13, 2500, DIM), DIM);
  const RankedSearch search(*store);
  const DocumentSet sparse = every_nth(store->size(), 97, 5), dense = every_nth(store->size(), 3, 0);
  const DocumentSet none(store->size());
  std::mt19937 rng(5);
  std::normal_distribution<float> gauss;
  for (int q = 0; q < 4; ++q) {
    std::vector<float> query(DIM);
    for (float& x : query) x = gauss(rng);
    // A query equal to a repeated embedding puts the tied documents at the top.
    if (q == 3) query = unit(std::vector<float>(store->get_entry(6).embedding, store->get_entry(6).embedding + DIM));
    for (const DocumentSet* allowed : {static_cast<const DocumentSet*>(nullptr), &sparse, &dense, &none}) {
      const std::vector<RankedHit> all = vector_oracle(*store, query.data(), store->size(), allowed);
      for (const uint64_t k : {1, 3, 10, 100, 3000}) {
        SCOPED_TRACE(std::to_string(q) + " k=" + std::to_string(k));
        const std::vector<RankedHit> head(all.begin(), all.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(k, all.size())));
        expect_same(vector_list(*store, query.data(), k, allowed), head);
        if (allowed) expect_same(search.vector_among(query.data(), k, *allowed), head);
      }
    }
  }
}

TEST(RankedSearchTest, HybridWithCandidatesKFusesAsSearchHybridAndExplainsEachList) {
  // Bodies of distinct lengths and distinct embeddings: no ties, so search_hybrid's lists are
  // defined and the fusion can be compared document by document.
  std::mt19937 rng(21);
  std::normal_distribution<float> gauss;
  std::vector<Doc> docs;
  for (int i = 0; i < 400; ++i) {
    Doc d{"d" + std::to_string(i), "", "", {}};
    for (int t = 0; t < 4 + i; ++t) d.text += (t ? " " : "") + std::string(t % 3 ? "alpha" : "beta") + std::to_string(rng() % 3);
    for (uint64_t j = 0; j < DIM; ++j) d.embedding.push_back(gauss(rng));
    docs.push_back(d);
  }
  const auto store = store_of(docs, DIM);
  const RankedSearch search(*store);
  std::vector<float> query(DIM);
  for (float& x : query) x = gauss(rng);
  query = unit(query);
  for (const auto& [text, k, vw, kw] :
       std::vector<std::tuple<std::string, uint64_t, double, double>>{{"alpha1 beta2", 10, 0.5, 0.5},
                                                                      {"beta0", 25, 0.7, 0.3},
                                                                      {"alpha2 beta1", 60, 0.5, 0.5}}) {
    SCOPED_TRACE(text);
    const std::vector<std::string> terms = terms_of(text);
    const std::vector<FusedHit> fused = hybrid(*store, query.data(), terms, vw, kw, k, k);
    const std::vector<ResultPair> sync = store->search_hybrid(query.data(), terms, vw, kw, k);
    ASSERT_EQ(fused.size(), sync.size());
    const std::vector<RankedHit> vectors = vector_oracle(*store, query.data(), k);
    const std::vector<RankedHit> keywords = keyword_oracle(*store, terms, k);
    std::map<uint32_t, size_t> vector_rank, keyword_rank;
    for (size_t r = 0; r < vectors.size(); ++r) vector_rank[vectors[r].index] = r + 1;
    for (size_t r = 0; r < keywords.size(); ++r) keyword_rank[keywords[r].index] = r + 1;
    // Equal weights give equal fused scores (rank r in one list only, either list), which
    // search_hybrid leaves in no defined order: same scores in the same order, and the same
    // documents for each score but the last (where the cut may take either).
    std::map<double, std::multiset<uint32_t>> fused_by_score, sync_by_score;
    for (size_t i = 0; i < fused.size(); ++i) {
      EXPECT_EQ(fused[i].score, sync[i].second) << i;
      fused_by_score[fused[i].score].insert(fused[i].index);
      sync_by_score[sync[i].second].insert(static_cast<uint32_t>(sync[i].first));
    }
    if (!fused.empty()) {
      fused_by_score.erase(fused.back().score);
      sync_by_score.erase(fused.back().score);
    }
    EXPECT_EQ(fused_by_score, sync_by_score);
    for (size_t i = 0; i < fused.size(); ++i) {
      if (i > 0) EXPECT_TRUE(fused[i - 1].score > fused[i].score || id_before(store->entry_table(), fused[i - 1].index, fused[i].index));
      const FusedHit& h = fused[i];
      EXPECT_EQ(h.vector_rank, vector_rank.count(h.index) ? vector_rank[h.index] : 0);
      EXPECT_EQ(h.keyword_rank, keyword_rank.count(h.index) ? keyword_rank[h.index] : 0);
      if (h.vector_rank) EXPECT_EQ(h.vector_score, vectors[h.vector_rank - 1].score);
      if (h.keyword_rank) EXPECT_EQ(h.keyword_score, keywords[h.keyword_rank - 1].score);
    }
  }
}

TEST(RankedSearchTest, HybridKeywordListHoldsOnlyDocumentsWithAQueryTerm) {
  // One document of thirty holds "rare": the keyword list is that one (search_hybrid would fill
  // its list with documents of score 0, which then gain keyword rank for a word they lack), and a
  // word no document holds gives no keyword list at all.
  std::vector<Doc> docs;
  for (int i = 0; i < 30; ++i) {
    Doc d{"id" + std::to_string(100 - i), i == 17 ? "rare word" : "common", "", {static_cast<float>(i), 1.0f}};
    docs.push_back(d);
  }
  const auto store = store_of(docs, 2);
  const float query[2] = {0.0f, 1.0f};
  const DocumentSet allowed = every_nth(30, 2, 1);
  for (const DocumentSet* set : {static_cast<const DocumentSet*>(nullptr), &allowed}) {
    for (const char* text : {"rare", "nowhere"}) {
      SCOPED_TRACE(std::string(text) + (set ? " with a set" : ""));
      const std::vector<FusedHit> hits = hybrid(*store, query, terms_of(text), 0.5, 0.5, 5, 5, set);
      EXPECT_EQ(hits.size(), 5u);
      for (const FusedHit& h : hits) {
        const bool match = std::string(text) == "rare" && h.index == 17;
        EXPECT_EQ(h.keyword_rank, match ? 1u : 0u) << h.index;
        EXPECT_EQ(h.score, (h.vector_rank ? rrf_gain(h.vector_rank - 1, 0.5) : 0.0) + (match ? rrf_gain(0, 0.5) : 0.0)) << h.index;
        EXPECT_TRUE(!set || set->contains(h.index));
      }
    }
  }
}

TEST(RankedSearchTest, TopKIsAPrefixOfTopKPlusOneForFixedCandidates) {
  const auto store = store_of(seeded_docs(31, 1200, DIM), DIM);
  const RankedSearch search(*store);
  std::vector<float> query = unit(std::vector<float>(store->get_entry(13).embedding, store->get_entry(13).embedding + DIM));
  const std::vector<std::string> terms = terms_of("w0 w17 w4");
  const uint64_t candidates = 40;
  const std::vector<FusedHit> longest = hybrid(*store, query.data(), terms, 0.5, 0.5, candidates, candidates);
  for (uint64_t k = 1; k < candidates; ++k) {
    const std::vector<FusedHit> top = hybrid(*store, query.data(), terms, 0.5, 0.5, k, candidates);
    ASSERT_EQ(top.size(), k);
    for (size_t i = 0; i < k; ++i) EXPECT_EQ(top[i].index, longest[i].index) << "k=" << k << " at " << i;
  }
}

TEST(RankedSearchTest, RankingsDoNotDependOnTheOrderDocumentsArrived) {
  const std::vector<Doc> docs = seeded_docs(41, 3000, DIM);
  // One store in document order, one in a shuffled order, two loaded from one directory on one
  // and on eight parse threads.
  std::vector<Doc> shuffled = docs;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ranked_search_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (size_t f = 0; f < 30; ++f) {
    std::ofstream out(dir / ("part" + std::to_string(f) + ".json"));
    out << "[";
    for (size_t i = f * 100; i < (f + 1) * 100; ++i) out << (i > f * 100 ? "," : "") << json_of(docs[i]);
    out << "]";
  }
  std::vector<std::unique_ptr<VectorStore>> stores;
  stores.push_back(store_of(docs, DIM));
  stores.push_back(store_of(shuffled, DIM));
  for (const unsigned threads : {1u, 8u}) {
    auto store = std::make_unique<VectorStore>(DIM);
    LoadOptions options;
    options.parseThreads = threads;
    ASSERT_TRUE(VectorStoreLoader::loadDirectoryMMap(store.get(), dir.string(), options).ok());
    ASSERT_EQ(store->size(), docs.size());
    stores.push_back(std::move(store));
  }
  std::filesystem::remove_all(dir);

  // What each store answers, by id.
  using Answer = std::vector<std::pair<std::string, double>>;
  auto answers = [&](const VectorStore& store) {
    const RankedSearch search(store);
    std::vector<Answer> out;
    auto by_id = [&](const auto& hits) {
      Answer a;
      for (const auto& h : hits) a.emplace_back(std::string(store.get_entry(h.index).id.view()), h.score);
      return a;
    };
    Filter where;
    EXPECT_TRUE(Filter::compile(FilterValue{FilterValue::OBJECT, false, 0, "", {},
                                            {{"cat", FilterValue{FilterValue::STRING, false, 0, "c3", {}, {}}}}},
                                where)
                    .ok());
    const DocumentSet allowed = search.matching(where);
    const std::vector<float> query = unit(std::vector<float>(docs[6].embedding));
    for (const DocumentSet* set : {static_cast<const DocumentSet*>(nullptr), &allowed}) {
      for (const std::string& q : {"w0", "w1 w2", "w5 w0 w77"}) {
        out.push_back(by_id(search.keyword(terms_of(q), 25, set)));
        out.push_back(by_id(hybrid(store, query.data(), terms_of(q), 0.5, 0.5, 10, 30, set)));
      }
      out.push_back(by_id(vector_list(store, query.data(), 25, set)));
    }
    return out;
  };
  const std::vector<Answer> first = answers(*stores[0]);
  for (const Answer& a : first) EXPECT_FALSE(a.empty());
  for (size_t s = 1; s < stores.size(); ++s) EXPECT_EQ(answers(*stores[s]), first) << "store " << s;
}
