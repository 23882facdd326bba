// Documents that change after finalize (store/changes.cc, store/compaction.cc): after every add,
// upsert, delete and compaction, the store must answer exactly as a store built afresh from its
// live documents, in their order of arrival. These tests keep a mirror of the live documents and
// compare the two stores after each step: the live statistics (N, total length, each term's
// document frequency) and every ranking of the core (the vector scan, BM25, hybrid, the pruned
// keyword ranking whose term bounds were learned before the change), by ids, order and score bits.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "search/ranked_search.h"
#include "search/scan_batcher.h"
#include "simdjson.h"
#include "store_test_support.h"
#include "text/simple_tokenizer.h"

namespace {

constexpr uint64_t DIM = 8;

struct Doc {
  std::string id, text;
  std::vector<float> embedding;
};

std::string json_of(const Doc& d) {
  std::string e;
  for (size_t i = 0; i < d.embedding.size(); ++i) e += (i ? "," : "") + std::to_string(d.embedding[i]);
  return "{\"id\":\"" + d.id + "\",\"text\":\"" + d.text + "\",\"metadata\":{\"embedding\":[" + e + "]}}";
}

// Adds one document; the slot it took.
uint32_t add_one(VectorStore& store, const Doc& d) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json_of(d));
  simdjson::ondemand::document document;
  EXPECT_FALSE(parser.iterate(padded).get(document));
  EXPECT_EQ(store.add_document(document), SUCCESS) << d.id;
  return store.last_added_slot();
}

std::unique_ptr<VectorStore> fresh_store(const std::vector<Doc>& docs) {
  auto store = std::make_unique<VectorStore>(DIM);
  for (const Doc& d : docs) add_one(*store, d);
  store->finalize();
  return store;
}

// A store that changes, and the live documents a fresh store is to be made of, in order.
struct Changing {
  std::unique_ptr<VectorStore> store;
  std::vector<Doc> live;

  explicit Changing(std::vector<Doc> docs) : store(fresh_store(docs)), live(std::move(docs)) {}

  void add(const std::vector<Doc>& docs) {
    store->begin_changes();
    for (const Doc& d : docs) add_one(*store, d);
    store->end_changes();
    live.insert(live.end(), docs.begin(), docs.end());
  }
  // keep_latest's replaced flags, per document.
  std::vector<bool> upsert(const std::vector<Doc>& docs) {
    store->begin_changes();
    std::vector<uint32_t> kept;
    for (const Doc& d : docs) kept.push_back(add_one(*store, d));
    store->end_changes();
    for (const Doc& d : docs) {
      std::erase_if(live, [&](const Doc& l) { return l.id == d.id; });
      live.push_back(d);
    }
    return store->keep_latest(kept);
  }
  uint64_t delete_ids(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) std::erase_if(live, [&](const Doc& l) { return l.id == id; });
    return store->delete_ids(ids);
  }
  // Deletes the documents whose body holds text, by a set of every slot that does (dead ones
  // too, as a where's set may hold them).
  uint64_t delete_holding(const std::string& text) {
    DocumentSet set(store->slot_count());
    for (uint64_t s = 0; s < store->slot_count(); ++s) {
      if ((std::string(store->get_entry(s).text.view()) + " ").find(text) != std::string::npos) set.insert(s);
    }
    std::erase_if(live, [&](const Doc& l) { return (l.text + " ").find(text) != std::string::npos; });
    return store->delete_set(set);
  }
  void compact() {
    std::unique_ptr<VectorStore> out = store->compacted();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->slot_count(), out->size());
    EXPECT_EQ(out->dead_count(), 0u);
    EXPECT_EQ(out->live_documents(), nullptr);
    expect_invariants(*out);
    store = std::move(out);
  }
};

struct Hit {
  std::string id;
  double score;
  bool operator==(const Hit& o) const { return id == o.id && std::memcmp(&score, &o.score, sizeof score) == 0; }
};
std::ostream& operator<<(std::ostream& os, const Hit& h) { return os << h.id << ":" << h.score; }

std::string id_at(const VectorStore& s, uint64_t index) { return std::string(s.get_entry(index).id.view()); }

void sort_hits(std::vector<Hit>& hits) {
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score != b.score ? a.score > b.score : a.id < b.id; });
}

// Every ranking of the store for one query, as ids and scores in the order the store gives them
// (the synchronous searches, whose ties come out in no defined order, sorted by score and id).
struct Answers {
  std::vector<Hit> vector, bm25, hybrid, keyword_pruned, keyword_full, candidates;
};

Answers answers(const VectorStore& s, const std::vector<float>& query, const std::vector<std::string>& terms, uint64_t k) {
  Answers a;
  ScanQuery scan;
  scan.vector = query.data();
  scan.k = std::min(k, s.size());
  scan.tie_by_id = true;
  ScanQuery* batch[] = {&scan};
  s.scan(batch, 1);
  for (const ScoredIndex& p : scan.vector_list) a.vector.push_back({id_at(s, p.second), p.first});
  for (const ResultPair& p : s.search_bm25(terms)) a.bm25.push_back({id_at(s, p.first), p.second});
  sort_hits(a.bm25);
  for (const ResultPair& p : s.search_hybrid(query.data(), terms, 0.7, 0.3, s.size())) a.hybrid.push_back({id_at(s, p.first), p.second});
  sort_hits(a.hybrid);
  const RankedSearch ranked(s);
  for (const RankedHit& h : ranked.keyword(terms, k)) a.keyword_pruned.push_back({id_at(s, h.index), h.score});
  for (const RankedHit& h : ranked.keyword(terms, k, nullptr, false)) a.keyword_full.push_back({id_at(s, h.index), h.score});
  for (const RankedHit& h : ranked.keyword_candidates(terms, k)) a.candidates.push_back({id_at(s, h.index), h.score});
  return a;
}

const std::vector<std::string> QUERIES = {"w0", "w1 w7", "w3 w3 w20", "w45 w0 w2", "rare", "rare w1", "gone", "tie", "nothing"};

// The changing store answers as a fresh store of its live documents: statistics and rankings.
void expect_as_rebuilt(const Changing& c, const std::string& step) {
  SCOPED_TRACE(step);
  const auto fresh = fresh_store(c.live);
  const VectorStore& s = *c.store;
  ASSERT_EQ(s.size(), fresh->size());
  EXPECT_EQ(s.get_total_doc_length(), fresh->get_total_doc_length());
  const double avg = s.avg_doc_length(), fresh_avg = fresh->avg_doc_length();
  EXPECT_EQ(std::memcmp(&avg, &fresh_avg, sizeof avg), 0) << avg << " against " << fresh_avg;
  // Every term the store has indexed, those only dead documents hold too (0 then).
  for (const std::string& term : VectorStoreTestAccess::terms(s)) {
    EXPECT_EQ(s.live_frequency(s.resolve_term(term)), fresh->live_frequency(fresh->resolve_term(term))) << term;
  }
  std::mt19937 rng(17);
  std::normal_distribution<float> gauss;
  for (const std::string& text : QUERIES) {
    std::vector<float> q(DIM);
    for (float& x : q) x = gauss(rng);
    normalize_embedding(q.data(), DIM);
    const std::vector<std::string> terms = SimpleTokenizer::termList(text);
    for (const uint64_t k : {1ull, 3ull, 10ull}) {
      const Answers got = answers(s, q, terms, k), want = answers(*fresh, q, terms, k);
      EXPECT_EQ(got.vector, want.vector) << "vector, k " << k << ", " << text;
      EXPECT_EQ(got.keyword_pruned, want.keyword_pruned) << "pruned keyword, k " << k << ", " << text;
      EXPECT_EQ(got.keyword_full, want.keyword_full) << "keyword, k " << k << ", " << text;
      EXPECT_EQ(got.candidates, want.candidates) << "keyword candidates, k " << k << ", " << text;
      if (k == 1) {
        EXPECT_EQ(got.bm25, want.bm25) << "bm25, " << text;
        EXPECT_EQ(got.hybrid, want.hybrid) << "hybrid, " << text;
      }
    }
  }
}

std::vector<float> embedding(std::mt19937& rng) {
  std::normal_distribution<float> gauss;
  std::vector<float> e(DIM);
  for (float& x : e) x = gauss(rng);
  return e;
}

Doc doc(const std::string& id, const std::string& text, uint32_t seed) {
  std::mt19937 rng(seed);
  return {id, text, embedding(rng)};
}

// Seeded documents d<first_id>, d<first_id + 1>, ...: bodies from a vocabulary of Zipf-like
// weights (a few terms in most bodies, most in few), some bodies and embeddings repeated (equal
// scores).
std::vector<Doc> seeded(uint32_t seed, size_t count, size_t first_id = 0) {
  std::mt19937 rng(seed);
  std::vector<double> weights;
  for (int w = 0; w < 60; ++w) weights.push_back(1.0 / (w + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::vector<Doc> docs(count);
  for (size_t i = 0; i < count; ++i) {
    Doc& d = docs[i];
    d.id = "d" + std::to_string(first_id + i);
    if (i % 6 == 5) {
      d.text = docs[i - 1].text;
      d.embedding = docs[i - 1].embedding;
      continue;
    }
    const int length = 1 + static_cast<int>(rng() % 12);
    for (int t = 0; t < length; ++t) d.text += (t ? " " : "") + ("w" + std::to_string(word(rng)));
    d.embedding = embedding(rng);
  }
  return docs;
}

// ---- The cases that break bounds, checked after every step and again after compacting ----------

struct Step {
  const char* name;
  void (*apply)(Changing&);
};
struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(ChangesTest, AnswersAsRebuiltAfterEachStep) {
  const std::vector<Case> cases = {
      {"the documents that hold a term's best score deleted",
       {{"delete the shortest holders of rare", [](Changing& c) { EXPECT_EQ(c.delete_ids({"best", "best2"}), 2u); }},
        {"delete the next best", [](Changing& c) { EXPECT_EQ(c.delete_ids({"mid"}), 1u); }}}},
      {"every holder of a term deleted",
       {{"delete the holders of gone by set", [](Changing& c) { EXPECT_EQ(c.delete_holding("gone "), 3u); }},
        {"add a holder again", [](Changing& c) { c.add({doc("back", "gone w1", 90)}); }}}},
      {"every document deleted, then the store filled again",
       {{"delete all",
         [](Changing& c) {
           std::vector<std::string> ids;
           for (const Doc& d : c.live) ids.push_back(d.id);
           c.delete_ids(ids);
           EXPECT_EQ(c.store->size(), 0u);
         }},
        {"add again", [](Changing& c) { c.add(seeded(5, 20, 500)); }}}},
      {"a deleted id added again",
       {{"delete d3 and d4", [](Changing& c) { EXPECT_EQ(c.delete_ids({"d3", "d4", "no such id"}), 2u); }},
        {"add d3 again", [](Changing& c) { c.add({doc("d3", "rare rare w0", 91)}); }},
        {"upsert d4 and d3",
         [](Changing& c) { EXPECT_EQ(c.upsert({doc("d4", "w1 w2", 92), doc("d3", "w9", 93)}), (std::vector<bool>{false, true})); }},
        {"delete d3 twice in one call", [](Changing& c) { EXPECT_EQ(c.delete_ids({"d3", "d3"}), 1u); }}}},
      {"documents of equal scores across the cut",
       {{"add copies of one document",
         [](Changing& c) {
           std::vector<Doc> twins;
           for (const char* id : {"t5", "t1", "t4", "t2", "t3"}) twins.push_back(doc(id, "tie w1 tie", 94));
           c.add(twins);
         }},
        {"delete the first and the last id among them", [](Changing& c) { EXPECT_EQ(c.delete_ids({"t1", "t5"}), 2u); }},
        {"upsert one of them unchanged", [](Changing& c) { c.upsert({doc("t3", "tie w1 tie", 94)}); }}}},
      {"one id upserted twice in one write, and a duplicate kept by add",
       {{"upsert d1 twice",
         [](Changing& c) {
           EXPECT_EQ(c.upsert({doc("d1", "rare", 95), doc("new", "w2", 96), doc("d1", "w2 w3", 97)}),
                     (std::vector<bool>{true, false, true}));
         }},
        {"add d2 a second time", [](Changing& c) { c.add({doc("d2", "rare w0 w0", 98)}); }},
        {"upsert d2: both copies go", [](Changing& c) { EXPECT_EQ(c.upsert({doc("d2", "w5", 99)}), (std::vector<bool>{true})); }}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<Doc> docs = seeded(1, 40);
    // Holders of rare from the best score (the shortest bodies) to the worst.
    docs.push_back(doc("best", "rare", 1));
    docs.push_back(doc("best2", "rare", 2));
    docs.push_back(doc("mid", "rare w0 w1", 3));
    docs.push_back(doc("low", "rare w0 w1 w2 w3 w4 w5 w6 w7 w8 w9", 4));
    for (int g = 0; g < 3; ++g) docs.push_back(doc("gone" + std::to_string(g), "gone w" + std::to_string(g), 10 + g));
    Changing c(docs);
    expect_as_rebuilt(c, "before");  // the rankings learn the term bounds here, before any change
    for (const Step& step : test.steps) {
      step.apply(c);
      expect_as_rebuilt(c, step.name);
    }
    c.compact();
    expect_as_rebuilt(c, "compacted");
    if (HasFailure()) return;
  }
}

// ---- Seeded sequences ---------------------------------------------------------------------------

TEST(ChangesTest, SeededSequencesAnswerAsRebuilt) {
  for (const uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Changing c(seeded(seed, 60));
    size_t next_id = 1000;
    for (int step = 0; step < 25; ++step) {
      std::string name;
      switch (rng() % 6) {
        case 0:
          name = "add";
          c.add(seeded(rng(), 1 + rng() % 8, next_id));
          next_id += 8;
          break;
        case 1: {
          name = "upsert";
          std::vector<Doc> docs = seeded(rng(), 1 + rng() % 6, next_id);
          next_id += 6;
          for (Doc& d : docs) {
            if (rng() % 2 && !c.live.empty()) d.id = c.live[rng() % c.live.size()].id;
          }
          c.upsert(docs);
          break;
        }
        case 2:
        case 3: {
          name = "delete ids";
          std::vector<std::string> ids;
          for (size_t i = rng() % 10; i > 0 && !c.live.empty(); --i) ids.push_back(c.live[rng() % c.live.size()].id);
          ids.push_back("d" + std::to_string(rng() % 80));  // gone already, or never there, or live
          c.delete_ids(ids);
          break;
        }
        case 4:
          name = "delete by set";
          c.delete_holding("w" + std::to_string(5 + rng() % 40) + " ");
          break;
        default:
          name = "compact";
          c.compact();
      }
      expect_as_rebuilt(c, "step " + std::to_string(step) + ": " + name);
      if (HasFailure()) return;
    }
  }
}

// ---- What the change code keeps -----------------------------------------------------------------

TEST(ChangesTest, LiveSetAndCountsFollowDeletesAndAdds) {
  Changing c(seeded(3, 100));
  EXPECT_EQ(c.store->live_documents(), nullptr);  // nothing dead: no live set
  EXPECT_EQ(c.delete_ids({"d10", "d70"}), 2u);
  ASSERT_NE(c.store->live_documents(), nullptr);
  EXPECT_EQ(c.store->live_documents()->size(), 100u);
  EXPECT_EQ(c.store->live_documents()->count(), 98u);
  EXPECT_FALSE(c.store->is_live(10));
  EXPECT_TRUE(c.store->is_live(11));
  EXPECT_EQ(c.store->slot_count(), 100u);
  EXPECT_EQ(c.store->dead_count(), 2u);
  c.add(seeded(4, 30, 200));  // the live set grows with the slots, the new ones live
  EXPECT_EQ(c.store->live_documents()->size(), 130u);
  EXPECT_EQ(c.store->live_documents()->count(), 128u);
  EXPECT_EQ(c.store->find_ids({"d10", "d11", "d229", "d230"}), (std::vector<int64_t>{-1, 11, 129, -1}));
  // A fifth of the slots dead: no compaction asked for; one more and it is.
  std::vector<std::string> ids;
  for (int i = 20; i < 44; ++i) ids.push_back("d" + std::to_string(i));
  c.delete_ids(ids);
  EXPECT_EQ(c.store->dead_count(), 26u);
  EXPECT_FALSE(c.store->wants_compaction());
  c.delete_ids({"d50"});
  EXPECT_TRUE(c.store->wants_compaction());
  c.compact();
  EXPECT_FALSE(c.store->wants_compaction());
  EXPECT_EQ(c.store->size(), 103u);
  expect_as_rebuilt(c, "compacted");
}

// A finalized store's new embeddings are scaled as they enter, as finalize would have scaled them.
TEST(ChangesTest, AddedEmbeddingsAreNormalizedAsFinalizeWould) {
  const std::vector<Doc> docs = seeded(6, 12);
  Changing c(std::vector<Doc>(docs.begin(), docs.begin() + 5));
  c.add(std::vector<Doc>(docs.begin() + 5, docs.end()));
  c.add({{"zero", "w1", std::vector<float>(DIM, 0.0f)}});  // the all-zero embedding stays as it is
  const auto fresh = fresh_store(c.live);
  ASSERT_EQ(fresh->size(), 13u);
  for (uint64_t i = 0; i < fresh->size(); ++i) {
    EXPECT_EQ(std::memcmp(c.store->get_entry(i).embedding, fresh->get_entry(i).embedding, DIM * sizeof(float)), 0) << i;
  }
}

// Compaction keeps the live documents in order, numbers the terms that a live document holds anew
// without gaps (in their old order), and keeps each posting list's live entries in order.
TEST(ChangesTest, CompactionRenumbersTermsAndPostings) {
  Changing c({doc("a", "x y", 1), doc("b", "y z w", 2), doc("c", "z x q", 3), doc("d", "q w", 4), doc("e", "y q", 5)});
  const char* const kept_terms[] = {"x", "y", "z", "q"};
  // Where each kept term stands in the old numbering, which the new one keeps.
  std::vector<uint32_t> old_ids, order;
  for (const char* t : kept_terms) old_ids.push_back(c.store->resolve_term(t).term_id);
  for (uint32_t id : old_ids) order.push_back(static_cast<uint32_t>(std::count_if(old_ids.begin(), old_ids.end(), [id](uint32_t o) { return o < id; })));
  c.delete_ids({"b", "d"});
  c.compact();
  const VectorStore& s = *c.store;
  EXPECT_EQ(id_at(s, 0), "a");
  EXPECT_EQ(id_at(s, 1), "c");
  EXPECT_EQ(id_at(s, 2), "e");
  EXPECT_EQ(s.term_count(), 4u);  // w is gone: only b and d held it
  EXPECT_FALSE(s.resolve_term("w").postings);
  std::vector<uint32_t> ids;
  for (const char* t : kept_terms) ids.push_back(s.resolve_term(t).term_id);
  EXPECT_EQ(ids, order);
  EXPECT_EQ(s.postings("y"), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(s.postings("q"), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(s.term_frequency(1, "x"), 1);
  EXPECT_EQ(s.get_total_doc_length(), 7u);
  c.delete_ids({"a", "c"});
  c.compact();
  EXPECT_EQ(c.store->term_count(), 2u);  // y and q, which e holds
  EXPECT_EQ(c.store->resolve_term("y").term_id, order[1] < order[3] ? 0u : 1u);
  EXPECT_EQ(c.store->resolve_term("q").term_id, order[1] < order[3] ? 1u : 0u);
  EXPECT_EQ(c.store->postings("q"), (std::vector<uint64_t>{0}));
}

TEST(ChangesTest, CompactionStopsWhenCancelled) {
  Changing c(seeded(7, 3000));
  c.delete_ids({"d1", "d2"});
  std::atomic<bool> cancel{true};
  EXPECT_EQ(c.store->compacted(&cancel), nullptr);
  cancel.store(false);
  const std::unique_ptr<VectorStore> out = c.store->compacted(&cancel);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 2998u);
}

}  // namespace

// ---- Capacity: live documents, not slots ----------------------------------------------------------

// A full store (d0, d1, ...; no embedding, no body) can still have
// documents replaced, and deleted ones make room for as many new ones; the live documents never
// pass the capacity, while the dead ones take slots beside them until compaction.
TEST(ChangesTest, AFullStoreTakesReplacementsAndReusesTheRoomOfDeletedDocuments) {
  constexpr uint64_t CAPACITY = 1000;
  VectorStore store(0, Analyzer(), CAPACITY);
  simdjson::ondemand::parser parser;
  const auto add = [&](const std::string& id) {
    simdjson::padded_string padded(doc_json(id, "", ""));
    simdjson::ondemand::document document;
    EXPECT_EQ(parser.iterate(padded).get(document), simdjson::SUCCESS);
    return store.add_document(document);
  };
  for (uint64_t i = 0; i < CAPACITY; ++i) ASSERT_EQ(add("d" + std::to_string(i)), SUCCESS) << i;
  store.finalize();
  const auto write = [&](bool upsert, const std::vector<std::string>& ids) {
    std::vector<ErrorCode> codes;
    std::vector<uint32_t> kept;
    store.begin_changes(upsert);
    for (const std::string& id : ids) {
      codes.push_back(add(id));
      if (codes.back() == SUCCESS) kept.push_back(store.last_added_slot());
    }
    store.end_changes();
    if (upsert) store.keep_latest(kept);
    return codes;
  };
  using Codes = std::vector<ErrorCode>;
  EXPECT_EQ(write(false, {"new"}), (Codes{CAPACITY_EXCEEDED}));
  EXPECT_EQ(write(false, {"d5"}), (Codes{CAPACITY_EXCEEDED}));  // add keeps duplicates: it needs room
  // An upsert: replacing takes no room, a new id does; one id twice in the write replaces too.
  EXPECT_EQ(write(true, {"d5", "new", "d9", "d9"}), (Codes{SUCCESS, CAPACITY_EXCEEDED, SUCCESS, SUCCESS}));
  EXPECT_EQ(store.size(), CAPACITY);
  EXPECT_EQ(store.slot_count(), CAPACITY + 3);
  EXPECT_EQ(store.dead_count(), 3u);
  EXPECT_EQ(store.find_ids({"d5", "d9", "new"}), (std::vector<int64_t>{static_cast<int64_t>(CAPACITY), static_cast<int64_t>(CAPACITY + 2), -1}));
  // Two deleted: room for two new documents, and no more.
  EXPECT_EQ(store.delete_ids({"d1", "d2"}), 2u);
  EXPECT_EQ(write(false, {"a", "b", "c"}), (Codes{SUCCESS, SUCCESS, CAPACITY_EXCEEDED}));
  EXPECT_EQ(store.size(), CAPACITY);
  // An upsert whose room is taken by new ids still replaces.
  EXPECT_EQ(store.delete_ids({"d3"}), 1u);
  EXPECT_EQ(write(true, {"e", "f", "d4"}), (Codes{SUCCESS, CAPACITY_EXCEEDED, SUCCESS}));
  EXPECT_EQ(store.size(), CAPACITY);
  const std::unique_ptr<VectorStore> compacted = store.compacted();
  ASSERT_TRUE(compacted);
  EXPECT_EQ(compacted->slot_count(), CAPACITY);
  EXPECT_EQ(compacted->find_ids({"d0", "d1", "d5", "a", "e"}),
            (std::vector<int64_t>{0, -1, static_cast<int64_t>(CAPACITY - 6), static_cast<int64_t>(CAPACITY - 4), static_cast<int64_t>(CAPACITY - 2)}));
}
