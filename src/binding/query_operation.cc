#include "query_operation.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "async_operation.h"
#include "filter/filter.h"
#include "js_arguments.h"
#include "js_results.h"
#include "platform/thread_pool.h"
#include "query.h"
#include "vector_store_wrapper.h"

namespace {

class QueryOperation : public AsyncOperation {
 public:
  QueryOperation(Napi::Env env, VectorStoreWrapper* wrapper) : AsyncOperation(env, wrapper, "query", false) {}

  Query query;
  uint32_t fields = HIT_TEXT | HIT_METADATA;

  void Run() noexcept override {
    if (Prepare()) {
      QueryOperation* const self = this;
      wrapper->Scans().enqueue(wrapper->Store(), &answer.scan(), [self] { self->Scanned(); });
    }
  }

  // The planner's work before the pass over the embeddings. False when that has answered the
  // query (Done has been called: the operation may be gone); true when the scan it has set up is
  // to answer it, through Scanned.
  bool Prepare() noexcept {
    if (!answer.prepare(wrapper->Store(), query)) return Finish(), false;
    if (lone) answer.scan().nearly_done = [this] { NoticeCompletionSoon(); };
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
    return query.kind != QueryKind::KEYWORD && store.is_finalized() &&
           store.size() * store.get_dimension() >= SCAN_ALONE_BELOW;
  }

  // Whether Prepare is quick: a vector query without a where only sets up its scan.
  bool QuickToPrepare() const { return query.kind == QueryKind::VECTOR && !query.where; }
  ScanQuery& Scan() { return answer.scan(); }

  // On the thread of the pass, once the scan's lists are filled.
  void Scanned() noexcept {
    answer.scanned(wrapper->Store(), query);
    Finish();
  }

  // The hits as JSON text when the worker could write them so (see AppendHitJson), else as
  // objects.
  void Settle(Napi::Env env) override {
    deferred.Resolve(written ? MakeString(env, json) : Napi::Value(Hits(env, hits, fields, query.explain)));
  }

 private:
  // What the worker made for the answer it frees itself, in its own heap, and hands the rest over.
  void Finish() noexcept {
    answer.release_lists();
    const VectorStore& store = wrapper->Store();
    try {
      written = !(fields & HIT_EMBEDDING) && WriteJson(store);
    } catch (const std::bad_alloc&) {
      written = false;
    }
    if (!written) {
      json = std::string();
      for (const PlacedHit& hit : answer.hits()) hits.add(store, hit, fields);
    }
    answer.release_hits();
    Done();
  }

  // The hits as one JSON text, written straight from their entries.
  bool WriteJson(const VectorStore& store) {
    const std::vector<PlacedHit>& placed = answer.hits();
    json.clear();
    json += '[';
    for (size_t i = 0; i < placed.size(); ++i) {
      if (i) json += ',';
      if (!AppendHitJson(json, store, placed[i], fields, query.explain)) return false;
      if (json.size() > HITS_JSON_LIMIT) return false;
    }
    json += ']';
    return true;
  }


  QueryAnswer answer;
  HitList hits;
  bool written = false;  // the hits are in json
  std::string json;
};

}  // namespace

// queryAsync(store, kind, vector, text, k, vectorWeight, keywordWeight, normalize, where,
// candidates, explain, fields, offset, minScore) -> Promise of hits { id, score, text, metadata
// (JSON text) } by default: ranks 1 + offset to k of the ranking k deep, those of at least
// minScore. The JavaScript layer has checked the query but for where, which is compiled (and
// refused with a TypeError) here; undefined means no where. The query is queued; dispatchQueries
// starts it.
Napi::Value QueryAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  const uint32_t kind = ReadUint32(info[1]);
  std::vector<float> vector;
  if (kind != static_cast<uint32_t>(QueryKind::KEYWORD)) {
    vector = CheckQuery(env, ReadFloatVector(info[2]), wrapper->Store().get_dimension());
  }
  std::vector<std::string> terms;
  if (kind != static_cast<uint32_t>(QueryKind::VECTOR)) terms = wrapper->Store().query_terms(ReadString(info[3]));
  const double k = ReadDouble(info[4]);
  const double vector_weight = ReadDouble(info[5]);
  const double keyword_weight = ReadDouble(info[6]);
  const bool normalize = ReadBool(info[7]);
  Filter where;
  const bool filtered = info.Length() > 8 && !info[8].IsUndefined();
  if (filtered) {
    const Status refused = Filter::compile(ReadFilterValue(info[8]), where);
    if (refused.failed()) throw Napi::TypeError::New(env, refused.message());
  }
  const double candidates = info.Length() > 9 ? ReadDouble(info[9]) : 0;
  const bool explain = info.Length() > 10 && ReadBool(info[10]);
  const uint32_t fields = info.Length() > 11 ? ReadUint32(info[11]) : (HIT_TEXT | HIT_METADATA);
  const double offset = info.Length() > 12 ? ReadDouble(info[12]) : 0;
  const double min_score = info.Length() > 13 ? ReadDouble(info[13]) : -std::numeric_limits<double>::infinity();
  if ((normalize || kind == static_cast<uint32_t>(QueryKind::HYBRID)) && !vector.empty()) NormalizeQuery(vector);

  auto* op = new QueryOperation(env, wrapper);
  Query& query = op->query;
  query.kind = static_cast<QueryKind>(kind);
  query.vector = std::move(vector);
  query.terms = std::move(terms);
  query.k = k >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(k);
  query.vector_weight = vector_weight;
  query.keyword_weight = keyword_weight;
  if (filtered) query.where = std::move(where);
  query.candidates = candidates >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(candidates);
  query.explain = explain;
  op->fields = fields;
  query.offset = offset >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(offset);
  query.min_score = min_score;
  Napi::Promise promise = op->deferred.Promise();
  wrapper->Queue(op);
  return promise;
}

// dispatchQueries(store): starts the queries queryAsync has queued, with whatever else may start.
void DispatchQueries(const Napi::CallbackInfo& info) { VectorStoreWrapper::FromValue(info[0])->Dispatch(); }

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
