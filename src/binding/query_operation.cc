#include "query_operation.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "async_operation.h"
#include "filter/filter.h"
#include "js_arguments.h"
#include "js_results.h"
#include "platform/thread_pool.h"
#include "search/ranked_search.h"
#include "store/metadata_text.h"
#include "vector_store_wrapper.h"

namespace {

class QueryOperation : public AsyncOperation {
 public:
  enum Kind : uint32_t { VECTOR = 0, KEYWORD = 1, HYBRID = 2 };

  QueryOperation(Napi::Env env, VectorStoreWrapper* wrapper) : AsyncOperation(env, wrapper, "query", false) {}

  Kind kind = VECTOR;
  std::vector<float> vector;
  std::vector<std::string> terms;
  uint64_t k = 0;
  double vector_weight = 0.5, keyword_weight = 0.5;
  // Query controls: the compiled where (when given), the fusion depth (0: k), explain, fields.
  bool filtered = false;
  Filter where;
  uint64_t candidates = 0;
  bool explain = false;
  uint32_t fields = HIT_TEXT | HIT_METADATA;

  // Every ranking breaks ties by document id; a where keeps its documents out of every list
  // (the scan skips by the set's bits); the keyword rankings are the top k of RankedSearch,
  // not every match; a hybrid query fuses lists candidates deep with RankedSearch::fuse.
  void Run() noexcept override {
    if (Prepare()) {
      QueryOperation* const self = this;
      wrapper->Scans().enqueue(wrapper->Store(), &scan, [self] { self->Scanned(); });
    }
  }

  // The work before the pass over the embeddings. False when that has answered the query (Done
  // has been called: the operation may be gone); true when the scan it has set up is to answer
  // it, through Scanned.
  bool Prepare() noexcept {
    VectorStore& store = wrapper->Store();
    const uint64_t n = store.size();
    if (!store.is_finalized() || n == 0 || k == 0) return Finish(), false;
    const RankedSearch search(store);
    if (filtered) allowed = search.matching(where);
    const DocumentSet* const set = filtered ? &allowed : nullptr;
    if (kind == KEYWORD) {
      const std::vector<RankedHit> ranked = search.keyword(terms, k, set);
      for (size_t r = 0; r < ranked.size(); ++r) Place(ranked[r].index, ranked[r].score, 0, 0, r + 1, ranked[r].score);
      return Finish(), false;
    }
    const uint64_t depth = std::min(kind == HYBRID && candidates > k ? candidates : k, n);
    if (kind == HYBRID) keyword_list = search.keyword_candidates(terms, depth, set);
    // A pass over every embedding costs about as much whatever part of them a where keeps, so
    // a set of at most one document in GATHER_SHARE is scored on its own instead.
    if (set && set->count() * GATHER_SHARE <= n) {
      Answer(store, search.vector_among(vector.data(), depth, *set));
      return Finish(), false;
    }
    scan.vector = vector.data();
    scan.k = depth;
    scan.allow = set ? set->data() : nullptr;
    scan.tie_by_id = true;
    if (lone) scan.nearly_done = [this] { NoticeCompletionSoon(); };
    return true;
  }

  // Set on the JavaScript thread when it starts: the only operation of its environment not yet
  // settled, so that nothing else wakes the JavaScript thread for it (see AwaitCompletion).
  bool lone = false;

  // Whether the query will soon scan with every thread of the pool: a vector or hybrid query on
  // a store large enough to share the scan (the scan's own rule; a where may still end up
  // scoring its few documents alone).
  bool ScansWithThePool() {
    const VectorStore& store = wrapper->Store();
    return kind != KEYWORD && store.is_finalized() && store.size() * store.get_dimension() >= SCAN_ALONE_BELOW;
  }

  // Whether Prepare is quick: a vector query without a where only sets up its scan.
  bool QuickToPrepare() const { return kind == VECTOR && !filtered; }
  ScanQuery& Scan() { return scan; }

  // On the thread of the pass, once scan's lists are filled.
  void Scanned() noexcept {
    const VectorStore& store = wrapper->Store();
    std::vector<RankedHit> vector_list;
    vector_list.reserve(scan.vector_list.size());
    for (const ScoredIndex& p : scan.vector_list) vector_list.push_back({static_cast<uint32_t>(p.second), p.first});
    Answer(store, vector_list);
    Finish();
  }

  // The hits as JSON text when the worker could write them so (see AppendHitJson), else as
  // objects.
  void Settle(Napi::Env env) override {
    deferred.Resolve(written ? MakeString(env, json) : Napi::Value(Hits(env, hits, fields, explain)));
  }

 private:
  static constexpr uint64_t GATHER_SHARE = 4;

  // What the worker made for the answer it frees itself, in its own heap, and hands the rest over.
  void Finish() noexcept {
    keyword_list = std::vector<RankedHit>();
    scan.vector_list = std::vector<ScoredIndex>();
    allowed = DocumentSet();
    const VectorStore& store = wrapper->Store();
    try {
      written = !(fields & HIT_EMBEDDING) && WriteJson(store);
    } catch (const std::bad_alloc&) {
      written = false;
    }
    if (!written) {
      json = std::string();
      for (const PlacedHit& hit : placed) Collect(store, hit);
    }
    placed = std::vector<PlacedHit>();
    Done();
  }

  // The hits as one JSON text, written straight from their entries.
  bool WriteJson(const VectorStore& store) {
    json.clear();
    json += '[';
    for (size_t i = 0; i < placed.size(); ++i) {
      if (i) json += ',';
      if (!AppendHitJson(json, store.get_entry(placed[i].index), placed[i], fields, explain)) return false;
      if (json.size() > HITS_JSON_LIMIT) return false;
    }
    json += ']';
    return true;
  }

  // The hits of a vector query, or of a hybrid query once its vector list is known.
  void Answer(const VectorStore& store, const std::vector<RankedHit>& vector_list) {
    if (kind == HYBRID) {
      for (const FusedHit& h :
           RankedSearch::fuse(vector_list, keyword_list, vector_weight, keyword_weight, k, store.entry_table())) {
        Place(h.index, h.score, h.vector_rank, h.vector_score, h.keyword_rank, h.keyword_score);
      }
      return;
    }
    for (size_t r = 0; r < vector_list.size(); ++r) {
      Place(vector_list[r].index, vector_list[r].score, r + 1, vector_list[r].score, 0, 0);
    }
  }

  void Place(uint64_t index, double score, uint64_t vector_rank, double vector_score, uint64_t keyword_rank,
             double keyword_score) {
    placed.push_back({index, score, static_cast<uint32_t>(vector_rank), static_cast<uint32_t>(keyword_rank),
                      vector_score, keyword_score});
  }

  // A hit as the fields of an object (Hits).
  void Collect(const VectorStore& store, const PlacedHit& placed_hit) {
    const DocumentEntry& entry = store.get_entry(placed_hit.index);
    HitText hit{placed_hit.score, hits.append(entry.id.view()), {}, {}, {}, 0, placed_hit.vector_rank,
                placed_hit.keyword_rank, placed_hit.vector_score, placed_hit.keyword_score};
    if (fields & HIT_TEXT) hit.text = hits.append(entry.text.view());
    if (fields & HIT_METADATA) {
      const size_t at = hits.text.size();
      append_metadata_without_embedding(entry.metadata_json.view(), hits.text);
      hit.metadata = {at, hits.text.size() - at};
    }
    if (fields & HIT_METADATA_JSON) hit.metadata_json = hits.append(entry.metadata_json.view());
    if (fields & HIT_EMBEDDING) {
      hits.dimension = store.get_dimension();
      hit.embedding = hits.embeddings.size();
      hits.embeddings.insert(hits.embeddings.end(), entry.embedding, entry.embedding + store.get_dimension());
    }
    hits.hits.push_back(hit);
  }

  ScanQuery scan;
  DocumentSet allowed;
  std::vector<RankedHit> keyword_list;
  std::vector<PlacedHit> placed;
  HitList hits;
  bool written = false;  // the hits are in json
  std::string json;
};

}  // namespace

// queryAsync(store, kind, vector, text, k, vectorWeight, keywordWeight, normalize, where,
// candidates, explain, fields) -> Promise of hits { id, score, text, metadata (JSON text) } by
// default. The JavaScript layer has checked the query but for where, which is compiled (and
// refused with a TypeError) here; undefined means no where. The query is queued; dispatchQueries
// starts it.
Napi::Value QueryAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  const uint32_t kind = ReadUint32(info[1]);
  std::vector<float> vector;
  if (kind != QueryOperation::KEYWORD) {
    vector = CheckQuery(env, ReadFloatVector(info[2]), wrapper->Store().get_dimension());
  }
  std::vector<std::string> terms;
  if (kind != QueryOperation::VECTOR) terms = wrapper->Store().query_terms(ReadString(info[3]));
  const double k = ReadDouble(info[4]);
  const double vector_weight = ReadDouble(info[5]);
  const double keyword_weight = ReadDouble(info[6]);
  const bool normalize = ReadBool(info[7]);
  Filter where;
  const bool filtered = info.Length() > 8 && !info[8].IsUndefined();
  if (filtered) {
    const std::string refused = Filter::compile(ReadFilterValue(info[8]), where);
    if (!refused.empty()) throw Napi::TypeError::New(env, refused);
  }
  const double candidates = info.Length() > 9 ? ReadDouble(info[9]) : 0;
  const bool explain = info.Length() > 10 && ReadBool(info[10]);
  const uint32_t fields = info.Length() > 11 ? ReadUint32(info[11]) : (HIT_TEXT | HIT_METADATA);
  if ((normalize || kind == QueryOperation::HYBRID) && !vector.empty()) NormalizeQuery(vector);

  auto* op = new QueryOperation(env, wrapper);
  op->filtered = filtered;
  op->where = std::move(where);
  op->candidates = candidates >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(candidates);
  op->explain = explain;
  op->fields = fields;
  op->kind = static_cast<QueryOperation::Kind>(kind);
  op->vector = std::move(vector);
  op->terms = std::move(terms);
  op->k = k >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(k);
  op->vector_weight = vector_weight;
  op->keyword_weight = keyword_weight;
  Napi::Promise promise = op->deferred.Promise();
  wrapper->Queue(op);
  return promise;
}

// dispatchQueries(store): starts the queries queryAsync has queued, with whatever else may start.
void DispatchQueries(const Napi::CallbackInfo& info) { StoreArgument(info)->Dispatch(); }

bool IsQuery(const AsyncOperation* op) { return dynamic_cast<const QueryOperation*>(op) != nullptr; }

// Queries that start together run as one job of the pool: their work before the scan (keyword
// lists, where sets) side by side, then their scans handed to the store's batcher at once, so
// that queries asked for in one turn of the JavaScript thread share one pass over the
// embeddings instead of the first one scanning alone while the others queue behind it.
void StartQueries(VectorStoreWrapper* wrapper, std::vector<AsyncOperation*> started) {
  if (started.empty()) return;
  std::vector<QueryOperation*> queries;
  queries.reserve(started.size());
  for (AsyncOperation* op : started) queries.push_back(static_cast<QueryOperation*>(op));
  if (queries.size() == 1) {
    QueryOperation* const op = queries.front();
    op->lone = op->AloneInEnvironment();
    return op->Start(op->ScansWithThePool(), op->lone);
  }
  bool wake_all = false;
  for (QueryOperation* op : queries) {
    wake_all = wake_all || op->ScansWithThePool();
    op->Begin();
  }
  auto run = [wrapper, queries] {
    const size_t count = queries.size();
    std::vector<char> scans(count, 0);
    std::vector<size_t> slow;
    for (size_t i = 0; i < count; ++i) {
      if (queries[i]->QuickToPrepare()) {
        scans[i] = queries[i]->Prepare();
      } else {
        slow.push_back(i);
      }
    }
    ThreadPool::shared().parallel_for(slow.size(), [&](size_t t, unsigned) { scans[slow[t]] = queries[slow[t]]->Prepare(); });
    std::vector<ScanBatcher::Request> requests;
    requests.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      if (!scans[i]) continue;  // answered already, perhaps settled and gone
      QueryOperation* const op = queries[i];
      requests.push_back({&op->Scan(), [op] { op->Scanned(); }});
    }
    wrapper->Scans().enqueue(wrapper->Store(), std::move(requests));
    for (size_t i = 0; i < count; ++i) wrapper->OperationLeft();
  };
  try {
    if (ThreadPool::shared().submit(run, wake_all)) return;
  } catch (...) {
    // no room for the job: run it here
  }
  run();
}
