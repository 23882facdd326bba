#include "search/ranked_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "search/scan_batcher.h"
#include "search/scoring.h"
#include "simdjson.h"
#include "text/simple_tokenizer.h"
#include "snapshot/snapshot_reader.h"
#include "snapshot/snapshot_writer.h"
#include "load/vector_store_loader.h"

namespace {

struct Doc {
  std::string id, text, metadata;  // metadata: the members after the embedding, JSON text
  std::vector<float> embedding;
};

std::string json_of(const Doc& d) {
  std::string e;
  for (size_t i = 0; i < d.embedding.size(); ++i) e += (i ? "," : "") + std::to_string(d.embedding[i]);
  return "{\"id\":\"" + d.id + "\",\"text\":\"" + d.text + "\",\"metadata\":{\"embedding\":[" + e + "]" +
         (d.metadata.empty() ? "" : "," + d.metadata) + "}}";
}

std::unique_ptr<VectorStore> store_of(const std::vector<Doc>& docs, uint64_t dim) {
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
std::vector<Doc> seeded_docs(uint32_t seed, size_t count, uint64_t dim) {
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

std::vector<std::string> terms_of(const std::string& text) { return SimpleTokenizer::termList(text); }


std::vector<RankedHit> rank_all(const VectorStore& store, std::vector<RankedHit> hits, uint64_t k,
                                const DocumentSet* allowed) {
  if (allowed) std::erase_if(hits, [&](const RankedHit& h) { return !allowed->contains(h.index); });
  std::sort(hits.begin(), hits.end(), [&](const RankedHit& a, const RankedHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return id_before(store.entry_table(), a.index, b.index);
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

std::vector<RankedHit> vector_oracle(const VectorStore& store, const float* query, uint64_t k,
                                     const DocumentSet* allowed = nullptr) {
  std::vector<RankedHit> all;
  for (const ScoredIndex& p : store.search(query, store.size())) all.push_back({static_cast<uint32_t>(p.second), p.first});
  return rank_all(store, all, k, allowed);
}

std::vector<RankedHit> keyword_oracle(const VectorStore& store, const std::vector<std::string>& terms, uint64_t k,
                                      const DocumentSet* allowed = nullptr) {
  std::vector<RankedHit> all;
  for (const ResultPair& p : store.search_bm25(terms)) all.push_back({static_cast<uint32_t>(p.first), p.second});
  return rank_all(store, all, k, allowed);
}

void expect_same(const std::vector<RankedHit>& actual, const std::vector<RankedHit>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].index, expected[i].index) << "at " << i;
    EXPECT_EQ(actual[i].score, expected[i].score) << "at " << i;  // bit for bit
  }
}

std::vector<float> unit(std::vector<float> v) {
  float s = 0;
  for (float x : v) s += x * x;
  for (float& x : v) x /= std::sqrt(s);
  return v;
}

// query()'s vector list: the scan of the embeddings, ties by id, restricted to allowed.
std::vector<RankedHit> vector_list(const VectorStore& store, const float* query, uint64_t depth,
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
std::vector<FusedHit> hybrid(const VectorStore& store, const float* query, const std::vector<std::string>& terms,
                             double vector_weight, double keyword_weight, uint64_t k, uint64_t candidates,
                             const DocumentSet* allowed = nullptr) {
  const RankedSearch search(store);
  return RankedSearch::fuse(vector_list(store, query, candidates, allowed),
                            search.keyword_candidates(terms, candidates, allowed), vector_weight, keyword_weight, k,
                            store.entry_table());
}

DocumentSet every_nth(uint64_t n, uint64_t step, uint64_t offset) {
  DocumentSet set(n);
  for (uint64_t i = offset; i < n; i += step) set.insert(i);
  return set;
}

constexpr uint64_t DIM = 24;

// ---- An independent reference -----------------------------------------------------------------
// The oracles above are the store's own search and search_bm25, which share scoring.cc with the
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
    std::error_code error;
    ASSERT_TRUE(VectorStoreLoader::loadDirectoryMMap(store.get(), dir.string(), error, options));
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
