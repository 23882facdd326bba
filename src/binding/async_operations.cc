#include "async_operations.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "filter/filter.h"
#include "js_arguments.h"
#include "js_results.h"
#include "store/metadata_text.h"
#include "load/json_parser.h"
#include "search/ranked_search.h"
#include "simdjson.h"
#include "snapshot/snapshot.h"
#include "platform/thread_pool.h"
#include "load/vector_store_loader.h"
#include "vector_store_wrapper.h"

// ---- Asynchronous operations ----------------------------------------------------------------
// An operation is created on the JavaScript thread with its promise and a strong reference to
// the store's object, waits in its store's queue until the concurrency model lets it start, runs
// on a worker of the module's pool, and is handed back to the JavaScript thread through the
// environment's completion channel (a thread-safe function), where it settles and is deleted.

namespace {

// Native jobs that outlive the call that started them, counted per environment (a terminated
// worker waits for its own before its stores are destroyed) and for the whole process (exit
// waits for every one before the module's statics go). Each may carry a cancel flag, which
// teardown sets so that a long load stops at its next file.
class JobTracker {
 public:
  void begin(const std::shared_ptr<std::atomic<bool>>& cancel) {
    std::lock_guard<std::mutex> lock(mutex);
    ++jobs;
    if (cancel) cancels.push_back(cancel);
  }
  void end(const std::shared_ptr<std::atomic<bool>>& cancel) {
    std::lock_guard<std::mutex> lock(mutex);
    --jobs;
    if (cancel) {
      auto it = std::find(cancels.begin(), cancels.end(), cancel);
      if (it != cancels.end()) cancels.erase(it);
    }
    done.notify_all();
  }
  // Sets every cancel flag and waits until no job is left or limit has passed.
  void cancel_and_wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    for (const auto& cancel : cancels) cancel->store(true);
    done.wait_for(lock, limit, [this] { return jobs == 0; });
  }

 private:
  std::mutex mutex;
  std::condition_variable done;
  size_t jobs = 0;
  std::vector<std::shared_ptr<std::atomic<bool>>> cancels;
};

// Never destroyed: exit uses it after other statics may be gone.
JobTracker& ProcessJobs() {
  static JobTracker* jobs = new JobTracker;
  return *jobs;
}

}  // namespace

void DestroyInBackground(VectorStore* store) {
  if (!store) return;
  ProcessJobs().begin(nullptr);  // exit waits for it
  const bool posted = ThreadPool::shared().submit([store] {
    delete store;
    ProcessJobs().end(nullptr);
  });
  if (!posted) {
    delete store;
    ProcessJobs().end(nullptr);
  }
}

namespace {

// How long teardown waits for running jobs: a cancelled load ends at its next file, a query or
// an add within their pass, so this bounds only a system that has stopped running our threads.
constexpr std::chrono::milliseconds TEARDOWN_LIMIT{30'000};

void SettleOperation(Napi::Env env, Napi::Function, void*, AsyncOperation* op);
using Completions = Napi::TypedThreadSafeFunction<void, AsyncOperation, SettleOperation>;

// What the module keeps per environment (the main thread and each worker thread).
struct EnvironmentState {
  Completions completions;
  std::atomic<uint64_t> completions_posted{0};  // completions queued on the channel so far
  size_t unsettled = 0;  // operations not yet settled: the channel keeps the loop alive meanwhile
  JobTracker jobs;
  // Completions that the channel has handed over, settled in slices (see SettleNext).
  std::deque<AsyncOperation*> ready;
  Napi::FunctionReference settle_soon;  // lib/async.js's scheduler of slices; empty: settle at once
  bool slice_scheduled = false;
  bool closing = false;  // the environment is being torn down
  uint64_t next_token = 1;
  std::shared_ptr<DroppedStores> dropped = std::make_shared<DroppedStores>(&VectorStoreWrapper::ReleaseCollected);
};

// A job started on the JavaScript thread that the trackers count until it ends.
class TrackedJob {
 public:
  TrackedJob(EnvironmentState* state, std::shared_ptr<std::atomic<bool>> cancel)
      : state(state), cancel(std::move(cancel)) {
    state->jobs.begin(this->cancel);
    ProcessJobs().begin(this->cancel);
  }
  ~TrackedJob() {
    ProcessJobs().end(cancel);
    state->jobs.end(cancel);
  }
  TrackedJob(const TrackedJob&) = delete;
  TrackedJob& operator=(const TrackedJob&) = delete;

 private:
  EnvironmentState* state;
  std::shared_ptr<std::atomic<bool>> cancel;
};

}  // namespace

std::shared_ptr<DroppedStores> EnvironmentDroppedStores(Napi::Env env) {
  return env.GetInstanceData<EnvironmentState>()->dropped;
}

class AsyncOperation {
 public:
  AsyncOperation(Napi::Env env, VectorStoreWrapper* wrapper, const char* name, bool write)
      : name(name),
        write(write),
        wrapper(wrapper),
        state(env.GetInstanceData<EnvironmentState>()),
        deferred(Napi::Promise::Deferred::New(env)),
        keep_alive(Napi::Persistent(wrapper->Value())),
        cancel(std::make_shared<std::atomic<bool>>(false)),
        token(state->next_token++) {
    if (state->unsettled++ == 0) state->completions.Ref(env);
  }
  virtual ~AsyncOperation() = default;
  AsyncOperation(const AsyncOperation&) = delete;
  AsyncOperation& operator=(const AsyncOperation&) = delete;

  // The work, on a worker of the pool (on the JavaScript thread when the pool has none). Calls
  // Done exactly once, possibly from another thread (a scan that answers it).
  virtual void Run() noexcept = 0;
  // On the JavaScript thread, once Done has handed the operation back: resolve or reject.
  virtual void Settle(Napi::Env env) = 0;

  // On the JavaScript thread: counts the job (Begin) and posts Run to the pool (wake_all,
  // wake_now: as ThreadPool::submit).
  virtual void Start(bool wake_all = false, bool wake_now = false) {
    Begin();
    VectorStoreWrapper* const owner = wrapper;  // the operation itself may be gone once Run returns
    if (!ThreadPool::shared().submit([this, owner] {
          Run();
          owner->OperationLeft();
        }, wake_all, wake_now)) {
      Run();
      owner->OperationLeft();
    }
  }

  // On the JavaScript thread: counts the job, and its work as inside the pool until the caller
  // calls the wrapper's OperationLeft.
  void Begin() {
    job = std::make_unique<TrackedJob>(state, cancel);
    wrapper->OperationEntered();
  }

  // Hands the operation to the JavaScript thread. The job counts as running until the hand-over
  // is posted, so teardown never lets the environment go while a completion is being queued.
  void Done() noexcept {
    std::unique_ptr<TrackedJob> finished = std::move(job);
    // Once posted, the operation may be settled and freed on the JavaScript thread at once: only
    // the environment's state, which the job keeps alive until it ends, is touched after that.
    EnvironmentState* const environment = state;
    const napi_status status = environment->completions.NonBlockingCall(this);
    (void)status;  // the environment is closing: the operation is dropped with it
    environment->completions_posted.fetch_add(1, std::memory_order_release);
  }

  // From any thread while the job runs, shortly before Done: wakes the JavaScript thread ahead
  // of the completion (see AwaitCompletion), so that its wake-up overlaps the end of the work.
  void NoticeCompletionSoon() noexcept {
    posted_at_notice = state->completions_posted.load(std::memory_order_acquire);
    const uintptr_t notice = reinterpret_cast<uintptr_t>(this) | NOTICE_TAG;
    (void)state->completions.NonBlockingCall(reinterpret_cast<AsyncOperation*>(notice));
  }
  static constexpr uintptr_t NOTICE_TAG = 1;  // operations are aligned: the low bit is free
  uint64_t posted_at_notice = 0;  // completions_posted when the notice went out

  const char* const name;
  const bool write;
  VectorStoreWrapper* const wrapper;
  EnvironmentState* const state;
  Napi::Promise::Deferred deferred;
  Napi::ObjectReference keep_alive;
  const std::shared_ptr<std::atomic<bool>> cancel;
  const uint64_t token;

 private:
  std::unique_ptr<TrackedJob> job;
};

namespace {

// A lone query's notice that its completion is a fraction of a millisecond away: the
// JavaScript thread, which would otherwise sleep until the completion wakes it (a wake-up of a
// tenth of a millisecond or more, more on a virtual machine), is awake already, and waits for
// it here, at most NOTICE_WAIT, yielding its core to any other thread that wants it. The
// completion is queued behind the notice, so the channel dispatches it next.
constexpr std::chrono::microseconds NOTICE_WAIT{1500};

void AwaitCompletion(EnvironmentState* state, uint64_t posted) {
  const auto until = std::chrono::steady_clock::now() + NOTICE_WAIT;
  while (state->completions_posted.load(std::memory_order_acquire) == posted) {
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::yield();
  }
}

// The environment is being torn down: no JavaScript can run, and the operation's references and
// promise go with it; only its own memory is freed.
void DropOperation(AsyncOperation* op) {
  op->keep_alive.SuppressDestruct();
  delete op;
}

void SettleNow(Napi::Env env, AsyncOperation* op) {
  EnvironmentState* state = op->state;
  try {
    op->wrapper->Finished(op);
    Napi::HandleScope scope(env);
    op->Settle(env);
  } catch (const Napi::Error&) {
    // Nothing can be thrown while the environment shuts down.
  }
  delete op;
  if (--state->unsettled == 0) state->completions.Unref(env);
}

// The channel hands completions over on the JavaScript thread. Once lib/async.js has given its
// scheduler, they wait in ready, in the order they completed, and it settles them a slice at a
// time (see there); else, or when it is the only operation not yet settled, each settles as it
// comes.
void SettleOperation(Napi::Env env, Napi::Function, void*, AsyncOperation* op) {
  const uintptr_t bits = reinterpret_cast<uintptr_t>(op);
  if (bits & AsyncOperation::NOTICE_TAG) {
    // The operation is alive (its completion is still to come on this channel) and counted.
    if (env != nullptr) {
      AsyncOperation* const notified = reinterpret_cast<AsyncOperation*>(bits & ~AsyncOperation::NOTICE_TAG);
      AwaitCompletion(notified->state, notified->posted_at_notice);
    }
    return;
  }
  EnvironmentState* const state = op->state;
  if (env == nullptr || state->closing) return DropOperation(op);
  // Alone (nothing else of the environment unsettled), it has nothing to wait behind: at once.
  if (state->settle_soon.IsEmpty() || (state->unsettled == 1 && state->ready.empty())) return SettleNow(env, op);
  state->ready.push_back(op);
  if (state->slice_scheduled) return;
  state->slice_scheduled = true;
  try {
    state->settle_soon.Call({});
  } catch (const Napi::Error&) {
    // The scheduler could not be called (an environment that shuts down): what is ready settles
    // now, as it would without one.
    state->slice_scheduled = false;
    while (!state->ready.empty()) {
      AsyncOperation* const first = state->ready.front();
      state->ready.pop_front();
      SettleNow(env, first);
    }
  }
}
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

VectorStoreWrapper* StoreArgument(const Napi::CallbackInfo& info) { return VectorStoreWrapper::FromValue(info[0]); }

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

// ---- load ----

namespace {

class LoadOperation : public AsyncOperation {
 public:
  enum Mode : uint32_t { ADAPTIVE = 0, MMAP = 1, STREAM = 2 };

  LoadOperation(Napi::Env env, VectorStoreWrapper* wrapper) : AsyncOperation(env, wrapper, "load", true) {}

  std::string directory;
  Mode mode = ADAPTIVE;

  void Run() noexcept override {
    report.cancel = cancel.get();
    LoadOptions options;
    options.report = &report;
    const auto start = std::chrono::steady_clock::now();
    VectorStore* store = &wrapper->Store();
    try {
      switch (mode) {
        case MMAP: listed = VectorStoreLoader::loadDirectoryMMap(store, directory, error, options); break;
        case STREAM: listed = VectorStoreLoader::loadDirectory(store, directory, error, options); break;
        default: listed = VectorStoreLoader::loadDirectoryAdaptive(store, directory, error, options); break;
      }
    } catch (...) {
      // The loaders report their problems as lines; nothing else is expected to reach here.
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Done();
  }

  void Settle(Napi::Env env) override {
    if (!listed) {
      deferred.Reject(Napi::Error::New(env, VectorStoreLoader::listingErrorText(directory, error)).Value());
      return;
    }
    deferred.Resolve(LoadReportObject(env, report, seconds));
  }

  // Progress as the load's counters stand, read on the JavaScript thread.
  Napi::Object Progress(Napi::Env env) const { return LoadProgressObject(env, report); }

  LoadReport report;

 private:
  std::error_code error;
  bool listed = false;
  double seconds = 0;
};

}  // namespace

// loadAsync(store, directory, mode, finalize, quiet) -> [Promise of the load's report, token].
// The report carries cancelled, from which the JavaScript layer makes its AbortError.
Napi::Value LoadAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  std::string directory = ReadString(info[1]);
  const uint32_t mode = ReadUint32(info[2]);
  const bool finalize = ReadBool(info[3]);
  const bool quiet = ReadBool(info[4]);
  auto* op = new LoadOperation(env, wrapper);
  op->directory = std::move(directory);
  op->mode = static_cast<LoadOperation::Mode>(mode);
  op->report.finalize = finalize;
  op->report.quiet = quiet;
  Napi::Array result = Napi::Array::New(env, 2);
  result.Set(uint32_t(0), op->deferred.Promise());
  result.Set(uint32_t(1), Napi::Number::New(env, static_cast<double>(op->token)));
  wrapper->Schedule(op);
  return result;
}

// loadProgress(store, token) -> { files, filesTotal, documents } of a load in flight, or null.
Napi::Value LoadProgress(const Napi::CallbackInfo& info) {
  VectorStoreWrapper* wrapper = StoreArgument(info);
  const uint64_t token = static_cast<uint64_t>(ReadDouble(info[1]));
  if (AsyncOperation* op = wrapper->Operation(token)) {
    if (auto* load = dynamic_cast<LoadOperation*>(op)) return load->Progress(info.Env());
  }
  return info.Env().Null();
}

// cancelLoad(store, token): the load stops at its next file (or starts none).
void CancelLoad(const Napi::CallbackInfo& info) {
  VectorStoreWrapper* wrapper = StoreArgument(info);
  const uint64_t token = static_cast<uint64_t>(ReadDouble(info[1]));
  if (AsyncOperation* op = wrapper->Operation(token)) op->cancel->store(true);
}

// ---- add ----

namespace {

// Marks an async write as reading its arguments for the scope.
class ReadingWriteScope {
 public:
  ReadingWriteScope(VectorStoreWrapper& wrapper, const char* name) : wrapper(wrapper) { wrapper.SetReadingWrite(name); }
  ~ReadingWriteScope() { wrapper.SetReadingWrite(nullptr); }
  ReadingWriteScope(const ReadingWriteScope&) = delete;
  ReadingWriteScope& operator=(const ReadingWriteScope&) = delete;

 private:
  VectorStoreWrapper& wrapper;
};

// Documents in each task of an add: enough to spread a batch's cost of waking threads.
constexpr size_t ADD_DOCUMENTS_PER_TASK = 16;
// Documents an add reads before it hands them to the pool, when it may start at once.
constexpr size_t ADD_DOCUMENTS_PER_PIECE = 128;

// The documents of one add() call, documents[i] the caller's i-th (read[i]: it was read; the
// others are in refused, with the conversion's message). When the store has nothing in flight
// the add starts as its call begins and streams: the JavaScript thread hands the documents to
// the pool a piece at a time while it reads on, so reading and adding overlap. Otherwise the
// call reads them all, and the operation adds them across the pool when its turn comes.
class AddOperation : public AsyncOperation {
 public:
  explicit AddOperation(Napi::Env env, VectorStoreWrapper* wrapper) : AsyncOperation(env, wrapper, "add", true) {}

  std::vector<DocumentInput> documents;
  std::vector<uint8_t> read;
  std::vector<RefusedDocument> refused;  // documents refused while they were read
  bool streaming = false;

  void Start(bool wake_all = false, bool wake_now = false) override {
    if (!streaming) return AsyncOperation::Start(wake_all, wake_now);
    Begin();  // the pieces come from the reading call
  }

  // Not streaming: every document across the pool, then the report.
  void Run() noexcept override {
    VectorStore& store = wrapper->Store();
    ThreadPool& pool = ThreadPool::shared();
    const size_t n = documents.size();
    const size_t tasks = (n + ADD_DOCUMENTS_PER_TASK - 1) / ADD_DOCUMENTS_PER_TASK;
    std::vector<std::unique_ptr<Slot>> slots(pool.slots());
    messages.assign(n, std::string());
    pool.parallel_for(tasks, [&](size_t task, unsigned s) {
      if (cancel->load()) return;  // the environment is going away
      if (!slots[s]) slots[s] = std::make_unique<Slot>();
      const size_t first = task * ADD_DOCUMENTS_PER_TASK, last = std::min(n, first + ADD_DOCUMENTS_PER_TASK);
      AddRange(store, first, last, *slots[s]);
    });
    for (auto& slot : slots) {
      if (slot) kept_slots.push_back(std::move(slot));
    }
    Report();
    Done();
  }

  // Streaming, on the JavaScript thread: documents [first, last) have been read.
  void Hand(size_t first, size_t last) {
    ReleaseSpent();
    open_pieces.fetch_add(1);
    if (!ThreadPool::shared().submit([this, first, last] { Piece(first, last); })) Piece(first, last);
  }

  // Streaming, on the JavaScript thread: every document has been read and handed over.
  void ReadingDone() {
    ReleaseSpent();
    reading.store(false, std::memory_order_release);
    PieceDone();
  }

  void Settle(Napi::Env env) override { deferred.Resolve(AddReportObject(env, added, refused)); }

 private:
  // What one thread of the add keeps from document to document.
  struct Slot {
    simdjson::ondemand::parser parser;
    IndexBatch batch;
    std::vector<float> floats;
    std::string metadata;
  };

  // Adds one document; the text of its refusal, or empty when it was added.
  static std::string AddOne(VectorStore& store, const DocumentInput& input, Slot& slot) {
    if (KnownFloats(input, store.get_dimension(), slot.floats)) {
      const ErrorCode code = store.add_document_parts(input.id, input.text, WriteMetadataText(input, slot.metadata),
                                                      slot.floats.data(), slot.batch);
      if (code != SUCCESS) return std::string(DOCUMENT_ADD_ERROR) + error_message(code);
      return {};
    }
    DocumentText text;
    text.build(input);
    simdjson::ondemand::document parsed;
    if (auto error = slot.parser.iterate(text.padded()).get(parsed)) {
      return std::string(JSON_PARSE_ERROR_PREFIX) + simdjson::error_message(error);
    }
    const ErrorCode code = store.add_document(parsed);
    if (code != SUCCESS) return std::string(DOCUMENT_ADD_ERROR) + error_message(code);
    return {};
  }

  // Adds the documents [first, last) that were read; release: each leaves only its id behind.
  void AddRange(VectorStore& store, size_t first, size_t last, Slot& slot, bool release = true) {
    for (size_t i = first; i < last; ++i) {
      if (!read[i]) continue;
      messages[i] = AddOne(store, documents[i], slot);
      if (release) Release(documents[i]);
    }
    if (slot.batch.staged_documents() >= PENDING_INDEX_DOCUMENTS) store.flush_index(slot.batch);
  }

  static void Release(DocumentInput& input) {
    input.text = std::string();
    input.metadata_before = std::string();
    input.metadata_after = std::string();
    input.numbers = std::vector<double>();
    input.floats = std::vector<float>();
  }

  // Streaming, on the JavaScript thread: frees what the pieces added so far were read into. The
  // reading allocates that memory, and while it goes on it is freed on its own thread: freed
  // on a worker, each document's buffers went back to the JavaScript thread's malloc arena
  // under that arena's lock, and the reading's own allocations waited for it (more than half
  // of the reading's time at 384 dimensions).
  void ReleaseSpent() {
    std::vector<std::pair<size_t, size_t>> ranges;
    {
      std::lock_guard<std::mutex> lock(spent_mutex);
      ranges.swap(spent);
    }
    for (const auto& [first, last] : ranges) {
      for (size_t i = first; i < last; ++i) Release(documents[i]);
    }
  }

  // Streaming: one piece on a worker of the pool (or on the JavaScript thread without one).
  void Piece(size_t first, size_t last) noexcept {
    if (!cancel->load()) {  // else the environment is going away
      std::unique_ptr<Slot> slot;
      {
        std::lock_guard<std::mutex> lock(slots_mutex);
        if (!kept_slots.empty()) {
          slot = std::move(kept_slots.back());
          kept_slots.pop_back();
        }
      }
      try {
        if (!slot) slot = std::make_unique<Slot>();
        // While the JavaScript thread reads on, it frees what the piece was read into.
        const bool release = !reading.load(std::memory_order_acquire);
        AddRange(wrapper->Store(), first, last, *slot, release);
        if (!release) {
          std::lock_guard<std::mutex> lock(spent_mutex);
          spent.emplace_back(first, last);
        }
      } catch (const std::bad_alloc&) {
        for (size_t i = first; i < last; ++i) {
          if (read[i] && messages[i].empty()) {
            messages[i] = std::string(DOCUMENT_ADD_ERROR) + error_message(MEMORY_ALLOCATION_FAILED);
          }
        }
      }
      if (slot) {
        std::lock_guard<std::mutex> lock(slots_mutex);
        kept_slots.push_back(std::move(slot));
      }
    }
    PieceDone();
  }

  // The last piece (or the end of reading) applies what the slots staged and reports.
  void PieceDone() noexcept {
    if (open_pieces.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    VectorStoreWrapper* const owner = wrapper;  // the operation may be gone once Done returns
    Report();
    Done();
    owner->OperationLeft();
  }

  // Applies the slots' staged index updates and makes the report.
  void Report() {
    VectorStore& store = wrapper->Store();
    for (auto& slot : kept_slots) store.flush_index(slot->batch);
    kept_slots.clear();
    for (size_t i = 0; i < documents.size(); ++i) {
      if (!read[i]) continue;
      if (messages[i].empty()) {
        ++added;
      } else {
        refused.push_back({static_cast<uint32_t>(i), true, std::move(documents[i].id), std::move(messages[i])});
      }
    }
    documents = std::vector<DocumentInput>();
    messages = std::vector<std::string>();
    std::sort(refused.begin(), refused.end(), [](const RefusedDocument& a, const RefusedDocument& b) { return a.index < b.index; });
  }

  std::vector<std::string> messages;  // per document: why it was refused, empty when added
  std::atomic<size_t> open_pieces{1};  // streaming: the pieces not done, and the reading
  std::mutex slots_mutex;
  std::vector<std::unique_ptr<Slot>> kept_slots;  // guarded by slots_mutex while streaming
  std::atomic<bool> reading{true};  // streaming: the JavaScript thread still reads documents
  std::mutex spent_mutex;
  std::vector<std::pair<size_t, size_t>> spent;  // pieces added, their buffers not yet freed
  size_t added = 0;

 public:
  // Streaming: room for the messages, made before the first piece is handed over.
  void PrepareMessages() { messages.assign(documents.size(), std::string()); }
};

}  // namespace

// addAsync(store, docs) -> Promise of { added, rejected, errors: [{ index, id, message }] }.
// The documents are read here, on the JavaScript thread; a document whose values are refused
// is reported with the conversion's message, and the others go on to the pool, a piece at a
// time while the reading goes on when the store has nothing else in flight.
Napi::Value AddAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  Napi::Array docs = info[1].As<Napi::Array>();
  const uint32_t length = docs.Length();  // not an Array: throws here
  // Streaming, the operation exists (and runs) from here on; otherwise it is made once the
  // documents have been read, so that nothing is in flight when reading fails.
  AddOperation* const streaming = wrapper->Idle() ? new AddOperation(env, wrapper) : nullptr;
  std::vector<DocumentInput> later_documents;  // what is read when not streaming
  std::vector<uint8_t> later_read;
  std::vector<RefusedDocument> later_refused;
  std::vector<DocumentInput>& documents = streaming ? streaming->documents : later_documents;
  std::vector<uint8_t>& read = streaming ? streaming->read : later_read;
  std::vector<RefusedDocument>& refused = streaming ? streaming->refused : later_refused;
  documents.resize(length);
  read.assign(length, 0);
  if (streaming) {
    streaming->streaming = true;
    streaming->PrepareMessages();
  }
  const Napi::Value promise = streaming ? Napi::Value(streaming->deferred.Promise()) : Napi::Value();
  if (streaming) wrapper->Schedule(streaming);  // starts now: the store has nothing else in flight
  size_t handed = 0;
  // Whatever ends the reading, the documents read so far go on and the operation settles.
  auto finish_reading = [&] {
    if (!streaming) return;
    if (handed < length) streaming->Hand(handed, length);
    handed = length;
    streaming->ReadingDone();
  };
  try {
    // A getter that calls a synchronous method on this store meets the busy Error meanwhile.
    ReadingWriteScope reading(*wrapper, "add");
    const DocumentKeys keys(env);
    for (uint32_t i = 0; i < length; ++i) {
      DocumentInput& input = documents[i];
      try {
        wrapper->Reader().Read(env, docs.Get(i), input, true, keys);
        read[i] = 1;
      } catch (const Napi::Error& e) {
        refused.push_back({i, input.has_id, input.id, e.Message()});
      } catch (const std::bad_alloc&) {
        refused.push_back({i, input.has_id, input.id, std::string(DOCUMENT_ADD_ERROR) + error_message(MEMORY_ALLOCATION_FAILED)});
      }
      if (streaming && i + 1 - handed == ADD_DOCUMENTS_PER_PIECE) {
        streaming->Hand(handed, i + 1);
        handed = i + 1;
      }
    }
  } catch (...) {
    finish_reading();
    throw;
  }
  finish_reading();
  if (streaming) return promise;
  auto* op = new AddOperation(env, wrapper);
  op->documents = std::move(later_documents);
  op->read = std::move(later_read);
  op->refused = std::move(later_refused);
  Napi::Promise later = op->deferred.Promise();
  wrapper->Schedule(op);
  return later;
}

// ---- save and open ----

namespace {

// The rejection of a failed save or open: "Cannot <verb> snapshot <path>: <reason>", with the
// system's errno (negated, as Node's own errors carry it; the JavaScript layer names its code)
// or, for a refused file, the code ERR_VECFUSE_SNAPSHOT.
Napi::Error SnapshotFailure(Napi::Env env, const char* verb, const std::string& path, const SnapshotError& error) {
  Napi::Error e = Napi::Error::New(env, std::string("Cannot ") + verb + " snapshot " + path + ": " + error.reason);
  if (error.system_error != 0) {
    e.Set("errno", Napi::Number::New(env, -error.system_error));
  } else {
    e.Set("code", Napi::String::New(env, "ERR_VECFUSE_SNAPSHOT"));
  }
  return e;
}

// Reads the store while queries may run beside it; a load or an add waits for it.
class SaveOperation : public AsyncOperation {
 public:
  SaveOperation(Napi::Env env, VectorStoreWrapper* wrapper) : AsyncOperation(env, wrapper, "save", false) {}
  std::string path;

  void Run() noexcept override {
    try {
      error = save_snapshot(wrapper->Store(), path);
    } catch (const std::bad_alloc&) {
      error = {ENOMEM, std::strerror(ENOMEM)};
    }
    Done();
  }
  void Settle(Napi::Env env) override {
    if (error.failed()) {
      deferred.Reject(SnapshotFailure(env, "save", path, error).Value());
    } else {
      deferred.Resolve(env.Undefined());
    }
  }

 private:
  SnapshotError error;
};

// Opens a snapshot on the pool as the store of a new, still private object.
class OpenOperation : public AsyncOperation {
 public:
  OpenOperation(Napi::Env env, VectorStoreWrapper* wrapper) : AsyncOperation(env, wrapper, "open", true) {}
  std::string path;
  bool verify = true;
  SnapshotMode mode = SnapshotMode::MAP;

  void Run() noexcept override {
    try {
      opened = open_snapshot(path, verify, mode, error);
    } catch (const std::bad_alloc&) {
      opened.reset();
      error = {ENOMEM, std::strerror(ENOMEM)};
    }
    Done();
  }
  void Settle(Napi::Env env) override {
    if (!opened) {
      deferred.Reject(SnapshotFailure(env, "open", path, error).Value());
      return;
    }
    wrapper->AdoptStore(env, std::move(opened));
    deferred.Resolve(keep_alive.Value());
  }

 private:
  SnapshotError error;
  std::unique_ptr<VectorStore> opened;
};

}  // namespace

// saveAsync(store, path) -> Promise of undefined. A store that is not finalized is refused at
// once, with the store's own message.
Napi::Value SaveAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  std::string path = ReadString(info[1]);
  if (!wrapper->Store().is_finalized()) {
    Napi::Promise::Deferred refused = Napi::Promise::Deferred::New(env);
    refused.Reject(Napi::Error::New(env, error_message(NOT_FINALIZED)).Value());
    return refused.Promise();
  }
  auto* op = new SaveOperation(env, wrapper);
  op->path = std::move(path);
  Napi::Promise promise = op->deferred.Promise();
  wrapper->Schedule(op);
  return promise;
}

// openAsync(store, path, verify, mode) -> Promise of store, which a new VectorStore object
// passes in and which answers from the snapshot once the promise resolves. mode: 0 map, 1 read.
Napi::Value OpenAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  std::string path = ReadString(info[1]);
  const bool verify = ReadBool(info[2]);
  const uint32_t mode = ReadUint32(info[3]);
  auto* op = new OpenOperation(env, wrapper);
  op->path = std::move(path);
  op->verify = verify;
  op->mode = mode == 1 ? SnapshotMode::READ : SnapshotMode::MAP;
  Napi::Promise promise = op->deferred.Promise();
  wrapper->Schedule(op);
  return promise;
}

// settleWith(scheduler): from now on the environment's completions wait until scheduler() has
// arranged for settleNext to be called (once per call of it, which comes when the first of them
// arrives).
void SettleWith(const Napi::CallbackInfo& info) {
  EnvironmentState* state = info.Env().GetInstanceData<EnvironmentState>();
  state->settle_soon = Napi::Persistent(info[0].As<Napi::Function>());
}

// settleNext() -> whether a completion was settled: settles the first that waits; once none is
// left the scheduler is called again for the next one to come.
Napi::Value SettleNext(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  EnvironmentState* state = env.GetInstanceData<EnvironmentState>();
  if (state->ready.empty()) {
    state->slice_scheduled = false;
    return Napi::Boolean::New(env, false);
  }
  AsyncOperation* const op = state->ready.front();
  state->ready.pop_front();
  SettleNow(env, op);
  return Napi::Boolean::New(env, true);
}

// storeDimension(store) -> the store's dimension.
Napi::Value StoreDimension(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(StoreArgument(info)->Store().get_dimension()));
}

namespace {

// Stops long native work of an environment that is being torn down (a worker terminated): sets
// the cancel flags of its jobs and waits for them, before its stores are destroyed.
void CleanupEnvironment(void* data) {
  auto* state = static_cast<EnvironmentState*>(data);
  state->jobs.cancel_and_wait(TEARDOWN_LIMIT);
  state->closing = true;
  for (AsyncOperation* op : state->ready) DropOperation(op);
  state->ready.clear();
  state->settle_soon.Reset();  // deleted while the environment can still delete it
  state->dropped->close();
}

// At exit: every job of the process is cancelled and waited for, then the pool's threads end,
// before the statics that the jobs use are destroyed.
void CleanupProcess() {
  ProcessJobs().cancel_and_wait(TEARDOWN_LIMIT);
  ThreadPool::stop_shared();
}

}  // namespace

const char* VectorStoreWrapper::WriteInFlight() const {
  if (reading_write) return reading_write;
  for (const AsyncOperation* op : running) {
    if (op->write) return op->name;
  }
  for (const AsyncOperation* op : waiting) {
    if (op->write) return op->name;
  }
  return nullptr;
}

bool VectorStoreWrapper::QueryInFlight() const {
  for (const AsyncOperation* op : running) {
    if (!op->write) return true;
  }
  for (const AsyncOperation* op : waiting) {
    if (!op->write) return true;
  }
  return false;
}

AsyncOperation* VectorStoreWrapper::Operation(uint64_t token) const {
  for (AsyncOperation* op : running) {
    if (op->token == token) return op;
  }
  for (AsyncOperation* op : waiting) {
    if (op->token == token) return op;
  }
  return nullptr;
}

void VectorStoreWrapper::Schedule(AsyncOperation* op) {
  waiting.push_back(op);
  Dispatch();
}

namespace {

// Queries that start together run as one job of the pool: their work before the scan (keyword
// lists, where sets) side by side, then their scans handed to the store's batcher at once, so
// that queries asked for in one turn of the JavaScript thread share one pass over the
// embeddings instead of the first one scanning alone while the others queue behind it.
void StartQueries(VectorStoreWrapper* wrapper, std::vector<QueryOperation*> queries) {
  if (queries.empty()) return;
  if (queries.size() == 1) {
    QueryOperation* const op = queries.front();
    op->lone = op->state->unsettled == 1;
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

}  // namespace

void VectorStoreWrapper::Dispatch() {
  std::vector<QueryOperation*> queries;
  while (!waiting.empty()) {
    AsyncOperation* op = waiting.front();
    const bool write_running = std::any_of(running.begin(), running.end(), [](AsyncOperation* r) { return r->write; });
    if (op->write ? !running.empty() : write_running) break;
    waiting.pop_front();
    running.push_back(op);
    if (!op->write) {
      // Queries start together; a save, which also only reads the store, starts on its own.
      if (auto* query = dynamic_cast<QueryOperation*>(op)) {
        queries.push_back(query);
      } else {
        op->Start();
      }
      continue;
    }
    FlushPendingIndex();  // addDocument's staged updates come first
    op->Start();
  }
  StartQueries(this, std::move(queries));
}

void VectorStoreWrapper::Finished(AsyncOperation* op) {
  running.erase(std::find(running.begin(), running.end(), op));
  // A write changes what the store holds; so may a batch of queries (the first one large enough
  // makes the store's 8-bit copy of its embeddings).
  ReportMemory(Env());
  Dispatch();
}

void InitAsyncOperations(Napi::Env env) {
  static std::once_flag process_hook;
  std::call_once(process_hook, [] { std::atexit(CleanupProcess); });
  auto* state = new EnvironmentState;
  state->completions = Completions::New(env, "vecfuse", 0, 1);
  state->completions.Unref(env);
  env.SetInstanceData<EnvironmentState>(state);  // deleted with the environment
  napi_add_env_cleanup_hook(env, CleanupEnvironment, state);
}
