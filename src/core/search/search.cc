/*
 * Ranks the store's entries for vector, BM25 and hybrid queries. Vector and hybrid queries are
 * packed into a ScanQuery and go through scan, which tries the 8-bit embedding screen first and
 * hands what that leaves to the exact pass. BM25 never scans embeddings: it walks posting lists
 * and returns every match, with no limit k. Hybrid search works out one keyword score per slot
 * beforehand, has a single scan fill both lists, then fuses them by rank. The screen is shared
 * state under screen_mutex, built on first need and extended or rebuilt by update_screen.
 */
#include "store/vector_store.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <boost/unordered/unordered_flat_map.hpp>

#include "search/embedding_screen.h"
#include "search/scan_batcher.h"
#include "search/scoring.h"
#include "platform/mutex.h"

namespace {

// Descending score, NaN below every number: the order of BM25 and hybrid results.
bool result_before(const ResultPair& a, const ResultPair& b) {
  // Two NaNs give false both ways and so count as equivalent, which keeps this a strict weak order
  // for std::sort.
  return a.second > b.second || (std::isnan(b.second) && !std::isnan(a.second));
}


// The gain depends on position p and the weight alone; the list's own scores are not read, so
// lists on unlike scales can be summed.
SEPARATELY_ROUNDED void add_ranks(boost::unordered_flat_map<uint64_t, double>& fused,
                                  const std::vector<ScoredIndex>& list, double weight) {
  for (size_t p = 0; p < list.size(); ++p) {
    // An unseen document starts at 0.0, so one that is in a single list ends with that one gain.
    double& score = fused[list[p].second];
    score = rrf_gain(p, weight) + score;
  }
}

}  // namespace

// ---- Vector search ----

void VectorStore::scan(ScanQuery* const* queries, size_t count_of_queries) const {
  const uint64_t n = count.load();
  if (!finalized.load() || n == 0) return;
  // Dead slots take part in no ranking: a query without a set of its own ranks the live ones.
  if (const DocumentSet* live = live_documents()) {
    // This writes into the caller's queries. A query that brings its own set keeps it as it
    // stands; dead slots are not masked out of it here.
    for (size_t q = 0; q < count_of_queries; ++q) {
      if (!queries[q]->allow) queries[q]->allow = live->data();
    }
  }
  if (EmbeddingScreen::worth_it(n, dimension, count_of_queries)) {
    const EmbeddingScreen* const copy = embedding_screen();
    // A screen of another size does not match the slots being ranked: with 10000 screened and n at
    // 10005, the last five would be missed. All queries then take the exact pass below.
    if (copy && copy->size() == n) {
      std::vector<ScanQuery*> rest;
      copy->scan(entries, queries, count_of_queries, rest);
      // Only the queries the screen left unanswered are scanned again; the others already have
      // their lists.
      if (!rest.empty()) scan_embeddings(entries, n, dimension, rest.data(), rest.size());
      return;
    }
  }
  scan_embeddings(entries, n, dimension, queries, count_of_queries);
}

const EmbeddingScreen* VectorStore::embedding_screen() const {
  MutexLock lock(screen_mutex);
  // A failed build is remembered in screen_refused, so later queries do not repeat the cost of
  // trying. Building under the lock makes concurrent first callers wait and share one result.
  if (!screen && !screen_refused) {
    screen = EmbeddingScreen::build(entries, count.load(), dimension);
    screen_refused = !screen;
    screen_bytes.store(screen ? screen->bytes() : 0);
  }
  return screen.get();
}

// Reports what exists without triggering a build.
uint64_t VectorStore::screened_documents() const {
  MutexLock lock(screen_mutex);
  return screen ? screen->size() : 0;
}

void VectorStore::update_screen() {
  const uint64_t n = std::min(count.load(), slot_limit);
  if (!finalized.load() || n < EmbeddingScreen::MIN_DOCUMENTS || !EmbeddingScreen::screens(dimension)) return;
  MutexLock lock(screen_mutex);
  // The size test comes first, so append only ever sees a screen covering no more than n slots. A
  // larger screen or a failed append falls through to a full build.
  if (screen && screen->size() <= n && screen->append(entries, n)) {
    screen_bytes.store(screen->bytes());
    return;
  }
  screen = EmbeddingScreen::build(entries, n, dimension);
  // This also clears an earlier refusal when the new build succeeds.
  screen_refused = !screen;
  screen_bytes.store(screen ? screen->bytes() : 0);
}

std::vector<ScoredIndex> VectorStore::search(const float* query, uint64_t k) const {
  const uint64_t n = size();
  if (!finalized.load() || n == 0 || k == 0) return {};
  ScanQuery q;
  q.vector = query;
  q.k = std::min(k, n);
  ScanQuery* batch[] = {&q};
  scan(batch, 1);
  // The list is a member of q, not a local of its own, so without std::move it would be copied.
  return std::move(q.vector_list);
}

// ---- BM25 search ----

double VectorStore::avg_doc_length() const {
  const uint64_t n = size();
  // An empty store would otherwise divide 0 by 0 and spread NaN through the scores.
  if (n == 0) return 0.0;
  return static_cast<double>(total_doc_length.load()) / static_cast<double>(n);
}

std::vector<ResultPair> VectorStore::search_bm25(const std::vector<std::string>& terms) const {
  if (!finalized.load()) return {};
  const uint64_t n = size();
  const double avgdl = avg_doc_length();
  const double k1 = bm25_k1, b = bm25_b, delta = bm25_delta;
  const DocumentSet* const live = live_documents();

  boost::unordered_flat_map<std::string_view, double> idf_cache;
  for (const std::string& term : terms) {
    // The keys are views into the strings of terms, which outlive the map. A repeated term finds
    // its IDF already there.
    if (!idf_cache.contains(term)) idf_cache.emplace(term, bm25_idf(n, live_frequency(resolve_term(term))));
  }

  // Terms in query order, duplicates included: a term given twice counts twice.
  std::vector<ResolvedTerm> resolved;
  resolved.reserve(terms.size());
  size_t postings_total = 0;
  for (const std::string& term : terms) {
    resolved.push_back(resolve_term(term));
    // An upper bound on the documents scored: lists of 300 and 200 postings reserve 500, even if
    // they share documents, so the map need not rehash while it fills.
    if (resolved.back().postings) postings_total += resolved.back().postings->size();
  }

  boost::unordered_flat_map<uint32_t, double> scores;
  scores.reserve(postings_total);
  for (size_t t = 0; t < terms.size(); ++t) {
    const ResolvedTerm& r = resolved[t];
    if (!r.postings) continue;
    const double idf = idf_cache.find(std::string_view(terms[t]))->second;
    for (const uint32_t d : *r.postings) {
      if (live && !live->contains(d)) continue;
      const DocumentEntry& entry = entries[d];
      const int32_t tf = entry.term_freqs.count_of(r.term_id);
      // Skipping before scores[d] is touched also keeps a document with no contribution out of the
      // results.
      if (tf == 0) continue;
      const double s = bm25_term_score(idf, static_cast<double>(tf), static_cast<double>(entry.doc_length), avgdl,
                                       k1, b, delta);
      double& total = scores[d];
      total = s + total;
    }
  }

  std::vector<ResultPair> result;
  result.reserve(scores.size());
  for (const auto& [d, score] : scores) result.emplace_back(d, score);
  std::sort(result.begin(), result.end(), result_before);
  return result;
}

// ---- Hybrid search ----

std::vector<double> VectorStore::keyword_scores(const std::vector<std::string>& terms) const {
  const uint64_t n = size();
  const double avgdl = avg_doc_length();
  const double k1 = bm25_k1, b = bm25_b, delta = bm25_delta;
  // Dead slots score too (the scan leaves them out).
  // Each document's keyword score is the sum, from 0 and in query-term order, of the
  // contributions of the terms it holds. Walking the posting lists term by term adds the same
  // contributions to each document in the same order, so the sums are bit for bit those of a
  // lookup of every term in every document, while documents without any query term cost nothing.
  std::vector<double> scores(static_cast<size_t>(count.load()), 0.0);
  // A repeated term is walked again and adds its contribution again, as in search_bm25.
  for (const std::string& term : terms) {
    const ResolvedTerm r = resolve_term(term);
    if (!r.postings) continue;
    const double idf = bm25_idf(n, live_frequency(r));
    for (const uint32_t d : *r.postings) {
      const DocumentEntry& entry = entries[d];
      const int32_t tf = entry.term_freqs.count_of(r.term_id);
      if (tf == 0) continue;
      scores[d] += bm25_term_score(idf, static_cast<double>(tf), static_cast<double>(entry.doc_length), avgdl, k1,
                                   b, delta);
    }
  }
  // Indexed by slot like entries, with 0.0 for a document that holds none of the terms.
  return scores;
}

// A document in both lists is one result with both gains: two lists of 3 that share one document
// fuse to 5 results, which k = 3 then cuts to 3.
std::vector<ResultPair> VectorStore::fuse(const std::vector<ScoredIndex>& vector_list,
                                          const std::vector<ScoredIndex>& keyword_list, double vector_weight,
                                          double keyword_weight, uint64_t k) {
  boost::unordered_flat_map<uint64_t, double> fused;
  fused.reserve(vector_list.size() + keyword_list.size());
  add_ranks(fused, vector_list, vector_weight);
  add_ranks(fused, keyword_list, keyword_weight);
  std::vector<ResultPair> result;
  result.reserve(fused.size());
  for (const auto& [d, score] : fused) result.emplace_back(d, score);
  std::sort(result.begin(), result.end(), result_before);
  // The cut must follow the sort, since the map yields documents in no useful order.
  if (result.size() > k) result.resize(static_cast<size_t>(k));
  return result;
}

std::vector<ResultPair> VectorStore::search_hybrid(const float* query, const std::vector<std::string>& terms,
                                                   double vector_weight, double keyword_weight,
                                                   uint64_t k) const {
  const uint64_t n = size();
  if (!finalized.load() || k == 0 || n == 0) return {};
  const uint64_t top = std::min(k, n);
  const std::vector<double> keyword = keyword_scores(terms);
  ScanQuery q;
  q.vector = query;
  q.k = top;
  // The query holds a bare pointer, so keyword has to stay alive until scan returns.
  q.keyword_scores = keyword.data();
  // Both lists are cut at top, so a document ranked below that in both cannot appear in the fused
  // result.
  q.keyword_k = top;
  ScanQuery* batch[] = {&q};
  scan(batch, 1);
  return fuse(q.vector_list, q.keyword_list, vector_weight, keyword_weight, top);
}
