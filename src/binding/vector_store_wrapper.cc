#include "vector_store_wrapper.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "async_operation.h"
#include "change_log_operations.h"
#include "js_arguments.h"
#include "js_results.h"
#include "load/json_parser.h"
#include "simdjson.h"
#include "platform/thread_pool.h"
#include "load/vector_store_loader.h"
#include "operations.h"
#include "query_operation.h"

namespace {

constexpr const char* STORE_ALLOCATION_ERROR = "Cannot create store: ";

// "VectorStore is busy: <operation> in progress".
std::string BusyText(const char* operation) {
  return std::string("VectorStore is busy: ") + operation + " in progress";
}

// Memory a store holds from construction on besides what it reports as used: its slot table
// and arena mappings, the maps' shards and the wrapper. Reported so that a loop that drops
// stores gets them collected.
constexpr int64_t STORE_BASE_MEMORY = 4 << 20;
// addDocument reports its growth once it reaches this much.
constexpr int64_t ADD_DOCUMENT_REPORT_STEP = 1 << 20;

}  // namespace

// ---- Class ----------------------------------------------------------------------------------

Napi::Object VectorStoreWrapper::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function cls = DefineClass(env, "VectorStore",
                                   {
                                       InstanceMethod("loadDir", &VectorStoreWrapper::LoadDir),
                                       InstanceMethod("loadDirMMap", &VectorStoreWrapper::LoadDirMMap),
                                       InstanceMethod("loadDirAdaptive", &VectorStoreWrapper::LoadDirAdaptive),
                                       InstanceMethod("addDocument", &VectorStoreWrapper::AddDocument),
                                       InstanceMethod("search", &VectorStoreWrapper::Search),
                                       InstanceMethod("searchVector", &VectorStoreWrapper::SearchVector),
                                       InstanceMethod("searchBM25", &VectorStoreWrapper::SearchBM25),
                                       InstanceMethod("searchHybrid", &VectorStoreWrapper::SearchHybrid),
                                       InstanceMethod("normalize", &VectorStoreWrapper::Normalize),
                                       InstanceMethod("finalize", &VectorStoreWrapper::FinalizeStore),
                                       InstanceMethod("isFinalized", &VectorStoreWrapper::IsFinalized),
                                       InstanceMethod("size", &VectorStoreWrapper::Size),
                                       InstanceMethod("setBM25Parameters", &VectorStoreWrapper::SetBM25Parameters),
                                   });
  exports.Set("VectorStore", cls);
  return exports;
}

VectorStoreWrapper::VectorStoreWrapper(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<VectorStoreWrapper>(info) {
  const uint32_t dimension = ReadUint32(info[0]);  // a non-number throws; the base undoes the wrap
  CheckOptionKeys(info);
  const Analyzer analyzer = ReadAnalyzerOption(info);
  const BM25Option bm25 = ReadBM25Option(info);
  const uint64_t capacity = ReadCapacityOption(info);
  // Stores dropped since the last collection give their memory back before this one takes any.
  std::shared_ptr<DroppedStores> watch = EnvironmentDroppedStores(info.Env());
  watch->reclaim(info.Env());
  try {
    store = std::make_unique<VectorStore>(dimension, analyzer, capacity);
  } catch (const std::bad_alloc&) {
    store.reset();
  }
  if (!store || !store->ready()) {
    store.reset();
    throw Napi::Error::New(info.Env(), std::string(STORE_ALLOCATION_ERROR) + error_message(MEMORY_ALLOCATION_FAILED));
  }
  const BM25Parameters defaults = store->bm25_parameters();
  store->set_bm25_parameters(bm25.k1.value_or(defaults.k1), bm25.b.value_or(defaults.b),
                             bm25.delta.value_or(defaults.delta));
  ReportMemory(info.Env());
  try {
    watch->watch(this, static_cast<napi_ref>(*static_cast<Napi::Reference<Napi::Object>*>(this)));
    dropped = std::move(watch);
  } catch (const std::bad_alloc&) {
    // Not watched: its memory is freed when it is finalized.
  }
}

bool VectorStoreWrapper::ReleaseCollected(void* holder, napi_env env) {
  auto* wrapper = static_cast<VectorStoreWrapper*>(holder);
  {
    std::lock_guard<std::mutex> lock(wrapper->pool_ops_mutex);
    if (wrapper->pool_ops != 0) return false;
  }
  {
    std::lock_guard<std::mutex> lock(wrapper->index_mutex);
    if (wrapper->handed_index != nullptr) return false;
  }
  // Nothing can reach the store any more: its object is gone and no job of it is running. The
  // buffers addDocument kept for it go too.
  DestroyInBackground(wrapper->store.release());
  wrapper->change_log.reset();  // its lock goes: another writer may open the path
  for (IndexBatch& batch : wrapper->index_batches) batch = IndexBatch(true);
  for (auto& later : wrapper->later_metadata) std::vector<LaterMetadata>().swap(later);
  std::vector<float>().swap(wrapper->known_floats);
  int64_t total = 0;
  if (wrapper->reported_memory != 0) napi_adjust_external_memory(env, -wrapper->reported_memory, &total);
  wrapper->reported_memory = 0;
  return true;
}

VectorStoreWrapper::~VectorStoreWrapper() {
  if (dropped) dropped->forget(this);
  {
    std::unique_lock<std::mutex> lock(pool_ops_mutex);
    pool_ops_left.wait(lock, [this] { return pool_ops == 0; });
  }
  WaitForIndexJob();  // a pool job may still be applying a batch to the store
  // Freeing a large store (its term tables, posting lists and arena chunks) takes hundreds of
  // milliseconds, which the JavaScript thread, where collected objects are finalized, should not
  // wait for: a pool job frees it. Nothing else refers to it by now.
  DestroyInBackground(store.release());
  if (reported_memory != 0) Napi::MemoryManagement::AdjustExternalMemory(Env(), -reported_memory);
}

void VectorStoreWrapper::AdoptStore(Napi::Env env, std::unique_ptr<VectorStore> opened) {
  DestroyInBackground(store.release());
  store = std::move(opened);
  ReportMemory(env);
}

void VectorStoreWrapper::OperationEntered() {
  std::lock_guard<std::mutex> lock(pool_ops_mutex);
  ++pool_ops;
}

void VectorStoreWrapper::OperationLeft() {
  std::lock_guard<std::mutex> lock(pool_ops_mutex);
  --pool_ops;
  pool_ops_left.notify_all();  // under the lock: the destructor cannot run before it returns
}

void VectorStoreWrapper::ReportMemory(Napi::Env env, int64_t step) {
  const int64_t now = STORE_BASE_MEMORY + static_cast<int64_t>(store->memory_usage());
  if (now - reported_memory >= step || reported_memory - now >= step) {
    Napi::MemoryManagement::AdjustExternalMemory(env, now - reported_memory);
    reported_memory = now;
  }
}

Napi::Value VectorStoreWrapper::Size(const Napi::CallbackInfo& info) {
  CheckOpen(info.Env());
  return Napi::Number::New(info.Env(), static_cast<double>(store->size()));
}

Napi::Value VectorStoreWrapper::IsFinalized(const Napi::CallbackInfo& info) {
  CheckOpen(info.Env());
  return Napi::Boolean::New(info.Env(), store->is_finalized());
}

void VectorStoreWrapper::Normalize(const Napi::CallbackInfo& info) { FinalizeStore(info); }

void VectorStoreWrapper::FinalizeStore(const Napi::CallbackInfo& info) {
  CheckNotBusy(info.Env(), true);
  FlushPendingIndex();
  store->finalize();
}

void VectorStoreWrapper::FlushPendingIndex() {
  WaitForIndexJob();
  WriteLaterMetadata(LaterMetadataOf(pending_index));
  for (std::vector<LaterMetadata>& later : later_metadata) later.clear();
  if (pending_index->staged_documents() != 0) store->flush_index(*pending_index);
}

void VectorStoreWrapper::WriteLaterMetadata(std::vector<LaterMetadata>& later) noexcept {
  constexpr size_t PER_TASK = 16;
  auto write = [&](size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) store->complete_metadata(later[i].index, WriteMetadataTextAt(later[i].input, later[i].at));
  };
  try {
    ThreadPool::shared().parallel_for((later.size() + PER_TASK - 1) / PER_TASK, [&](size_t task, unsigned) {
      write(task * PER_TASK, std::min(later.size(), (task + 1) * PER_TASK));
    });
  } catch (...) {
    // The pool could not take the work (no memory for its queue, before any task ran): here.
    write(0, later.size());
  }
}

void VectorStoreWrapper::WaitForIndexJob() {
  std::unique_lock<std::mutex> lock(index_mutex);
  index_done.wait(lock, [this] { return handed_index == nullptr; });
}

void VectorStoreWrapper::HandOverPendingIndex() {
  IndexBatch* full = pending_index;
  WaitForIndexJob();
  {
    std::lock_guard<std::mutex> lock(index_mutex);
    handed_index = full;
  }
  // Safe beside the JavaScript thread's adds, which only stage; the destructor waits for it.
  std::vector<LaterMetadata>* const later = &LaterMetadataOf(full);
  const bool posted = ThreadPool::shared().submit([this, full, later] {
    WriteLaterMetadata(*later);
    store->flush_index(*full);
    std::lock_guard<std::mutex> lock(index_mutex);
    handed_index = nullptr;
    index_done.notify_all();
  });
  if (!posted) {
    WriteLaterMetadata(*later);  // no worker: written and applied here, as without one
    store->flush_index(*full);
    std::lock_guard<std::mutex> lock(index_mutex);
    handed_index = nullptr;
  }
  pending_index = full == &index_batches[0] ? &index_batches[1] : &index_batches[0];
  // Its job has ended (waited for above): what its documents were read into is freed here.
  LaterMetadataOf(pending_index).clear();
}

void VectorStoreWrapper::SetBM25Parameters(const Napi::CallbackInfo& info) {
  CheckNotBusy(info.Env(), true);
  // Queries in flight read the parameters.
  if (QueryInFlight()) throw Napi::Error::New(info.Env(), BusyText("query"));
  const double k1 = ReadDouble(info[0]);
  const double b = ReadDouble(info[1]);
  const double delta = info.Length() >= 3 ? ReadDouble(info[2]) : 1.0;
  // A store opened for writing logs them first, as its other changes: durable on return.
  if (change_log) LogBM25Parameters(info.Env(), this, k1, b, delta);
  store->set_bm25_parameters(k1, b, delta);
}

// ---- Directory loads ------------------------------------------------------------------------
// Each load finalizes the store; problems with files and documents are lines on standard error.
// A directory that cannot be listed throws an Error naming it and the system's reason, and the
// store is left as it was.

void VectorStoreWrapper::LoadDir(const Napi::CallbackInfo& info) { LoadDirAdaptive(info); }

void VectorStoreWrapper::LoadDirMMap(const Napi::CallbackInfo& info) {
  Load(info, [](VectorStore* store, const std::string& directory) {
    return VectorStoreLoader::loadDirectoryMMap(store, directory, LoadOptions{});
  });
}

void VectorStoreWrapper::LoadDirAdaptive(const Napi::CallbackInfo& info) {
  Load(info, [](VectorStore* store, const std::string& directory) {
    return VectorStoreLoader::loadDirectoryAdaptive(store, directory, LoadOptions{});
  });
}

template <class Loader>
void VectorStoreWrapper::Load(const Napi::CallbackInfo& info, Loader&& load) {
  CheckNotBusy(info.Env(), true);
  const std::string directory = ReadPath(info[0]);
  FlushPendingIndex();
  if (const Status status = load(store.get(), directory); status.failed()) {
    throw Napi::Error::New(info.Env(), status.message());
  }
  ReportMemory(info.Env());
}

void VectorStoreWrapper::AddDocument(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  CheckNotBusy(env, true);
  // The document is read into locals: a getter that adds another document to this store (a
  // nested call) cannot change what this call has read.
  // Memory that cannot be had for the document's copies is refused like the store refuses it.
  try {
    DocumentInput input;
    reader.Read(env, info[0], input, false, DocumentKeys(env));
    AddPrepared(env, input);
  } catch (const std::bad_alloc&) {
    throw Napi::Error::New(env, std::string(DOCUMENT_ADD_ERROR) + error_message(MEMORY_ALLOCATION_FAILED));
  }
}

void VectorStoreWrapper::AddPrepared(Napi::Env env, DocumentInput& input) {
  ErrorCode code;
  if (KnownFloats(input, store->get_dimension(), known_floats)) {
    // A document whose parts are all known is handed over as parts: its JSON text would parse
    // back to exactly these. The keyword-index updates wait in a batch and are applied many
    // documents at a time: one lock per shard for all of them, and lookups that follow one
    // another under it; the metadata texts are written with them.
    std::vector<LaterMetadata>& later = LaterMetadataOf(pending_index);
    // Room for the record before the document is added, so that keeping it cannot fail after.
    later.reserve(std::max<size_t>(PENDING_INDEX_DOCUMENTS, later.size() + 1));
    VectorStore::MetadataRoom room;
    room.room = MetadataTextRoom(input);
    code = store->add_document_parts(input.id, input.text, room, known_floats.data(), *pending_index);
    if (code == SUCCESS) {
      input.id = std::string();
      input.text = std::string();
      later.push_back({room.index, room.at, std::move(input)});  // within capacity: cannot throw
    }
    if (pending_index->staged_documents() >= PENDING_INDEX_DOCUMENTS) HandOverPendingIndex();
  } else {
    // The store judges the numbers (and writes its line), as it does those of a file.
    DocumentText text;
    text.build(input);
    simdjson::ondemand::parser parser;
    if (!text.ready() || reserve_parser(parser, text.padded().length()) != simdjson::SUCCESS) {
      throw Napi::Error::New(env, std::string(DOCUMENT_ADD_ERROR) + error_message(MEMORY_ALLOCATION_FAILED));
    }
    simdjson::ondemand::document parsed;
    if (auto error = parser.iterate(text.padded()).get(parsed)) {
      throw Napi::Error::New(env, std::string(JSON_PARSE_ERROR_PREFIX) + simdjson::error_message(error));
    }
    FlushPendingIndex();  // postings stay in the order of the documents
    code = store->add_document(parsed);
  }
  if (code != SUCCESS) throw Napi::Error::New(env, std::string(DOCUMENT_ADD_ERROR) + error_message(code));
  // Reported in steps: the host's collector sees the same growth, from far fewer calls.
  ReportMemory(env, ADD_DOCUMENT_REPORT_STEP);
}

// ---- Queries --------------------------------------------------------------------------------

Napi::Value VectorStoreWrapper::Search(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  CheckNotBusy(env, false);
  FloatVector query = ReadFloatVector(info[0]);
  const uint32_t k = ReadUint32(info[1]);
  std::string text;
  if (info.Length() >= 3 && info[2].IsString()) text = ReadString(info[2]);
  // Without a query text this is searchVector, which reads the arguments again and takes
  // argument 2, when passed, as its normalize flag.
  if (text.empty()) return SearchVector(info);
  std::vector<float> values = CheckQuery(env, std::move(query), store->get_dimension());
  NormalizeQuery(values);
  const std::vector<std::string> terms = store->query_terms(text);
  return Results(env, *store, store->search_hybrid(values.data(), terms, 0.5, 0.5, k));
}

Napi::Value VectorStoreWrapper::SearchVector(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  CheckNotBusy(env, false);
  FloatVector query = ReadFloatVector(info[0]);
  const uint32_t k = ReadUint32(info[1]);
  const bool normalize = info.Length() >= 3 ? ReadBool(info[2]) : true;
  std::vector<float> values = CheckQuery(env, std::move(query), store->get_dimension());
  if (normalize && !values.empty()) NormalizeQuery(values);
  return Results(env, *store, store->search(values.data(), k));
}

Napi::Value VectorStoreWrapper::SearchBM25(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  CheckNotBusy(env, false);
  std::vector<std::string> terms;
  const Napi::Value query = info[0];
  if (query.IsString()) {
    terms = store->query_terms(ReadString(query));
  } else if (query.IsArray()) {
    const Napi::Array array = query.As<Napi::Array>();
    for (uint32_t i = 0; i < array.Length(); ++i) {  // the length is read again before each element
      // Taken whole: lowercased (simple) or folded as the store's analyzer folds, not cut.
      std::string term = store->term_from_word(ReadString(array.Get(i)));
      if (!term.empty()) terms.push_back(std::move(term));
    }
  }
  // Anything else searches no term at all, which matches nothing.
  return Results(env, *store, store->search_bm25(terms));
}

Napi::Value VectorStoreWrapper::SearchHybrid(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  CheckNotBusy(env, false);
  FloatVector query = ReadFloatVector(info[0]);
  const std::string text = ReadString(info[1]);
  const uint32_t k = ReadUint32(info[2]);
  const double vector_weight = info.Length() >= 4 ? ReadWeight(info[3], "vectorWeight") : 0.5;
  const double keyword_weight = info.Length() >= 5 ? ReadWeight(info[4], "keywordWeight") : 0.5;
  std::vector<float> values = CheckQuery(env, std::move(query), store->get_dimension());
  NormalizeQuery(values);
  // An empty term list still runs the hybrid search; only search falls back to the vector path.
  const std::vector<std::string> terms = store->query_terms(text);
  return Results(env, *store, store->search_hybrid(values.data(), terms, vector_weight, keyword_weight, k));
}

VectorStoreWrapper* VectorStoreWrapper::FromValue(const Napi::Value& value) {
  return Napi::ObjectWrap<VectorStoreWrapper>::Unwrap(value.As<Napi::Object>());
}

void VectorStoreWrapper::CheckOpen(Napi::Env env) const {
  if (closed && admitted == 0) throw Napi::Error::New(env, "VectorStore is closed");
}

void VectorStoreWrapper::Release(Napi::Env env, std::unique_ptr<VectorStore>& documents, std::unique_ptr<ChangeLog>& log) {
  // Of the same dimension: the calls of lib/ that check their arguments against it (a query's
  // vector) then reach the refusal.
  auto empty = std::make_unique<VectorStore>(store->get_dimension(), Analyzer());
  documents = std::move(store);
  store = std::move(empty);
  log = std::move(change_log);
  ReportMemory(env);
}

void VectorStoreWrapper::CheckNotBusy(Napi::Env env, bool) {
  CheckOpen(env);
  if (const char* operation = WriteInFlight()) throw Napi::Error::New(env, BusyText(operation));
  if (held_writes != 0) throw Napi::Error::New(env, BusyText(held_write.c_str()));
}

void VectorStoreWrapper::HoldWrite(const std::string& name) {
  if (!name.empty()) {
    ++held_writes;
    held_write = name;
  } else if (held_writes != 0) {
    --held_writes;
  }
}

// holdWrites(store, name): one more write held back, under that name; holdWrites(store, null):
// one fewer.
static void HoldWrites(const Napi::CallbackInfo& info) {
  VectorStoreWrapper* wrapper = VectorStoreWrapper::FromValue(info[0]);
  wrapper->HoldWrite(info[1].IsNull() ? std::string() : ReadString(info[1]));
}

// ---- Asynchronous operations: the store's queue ----------------------------------------------

const char* VectorStoreWrapper::WriteInFlight() const {
  if (reading_write) return reading_write;
  for (const AsyncOperation* op : running) {
    if (op->KeepsSynchronousMethodsBusy()) return op->name;
  }
  for (const AsyncOperation* op : waiting) {
    if (op->KeepsSynchronousMethodsBusy()) return op->name;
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

void VectorStoreWrapper::Dispatch() {
  std::vector<AsyncOperation*> queries;
  while (!waiting.empty()) {
    AsyncOperation* op = waiting.front();
    const bool write_running = std::any_of(running.begin(), running.end(), [](AsyncOperation* r) { return r->write; });
    if (op->write ? !running.empty() : write_running) break;
    waiting.pop_front();
    running.push_back(op);
    if (!op->write) {
      // Queries start together; a save, which also only reads the store, starts on its own.
      if (IsQuery(op)) {
        queries.push_back(op);
      } else {
        op->Start();
      }
      continue;
    }
    FlushPendingIndex();  // addDocument's staged updates come first
    if (IsLoggedChange(op)) {
      // The logged writes waiting behind it go with it: one commit of the log for all of them.
      std::vector<AsyncOperation*> group{op};
      while (!waiting.empty() && IsLoggedChange(waiting.front())) {
        group.push_back(waiting.front());
        running.push_back(waiting.front());
        waiting.pop_front();
      }
      StartLogged(this, std::move(group));
      continue;
    }
    op->Start();
  }
  StartQueries(this, std::move(queries));
}

void VectorStoreWrapper::CheckpointIfDue(Napi::Env env) {
  if (!change_log || closed || checkpoint_queued || !change_log->checkpoint_due()) return;
  checkpoint_queued = true;
  Schedule(NewCheckpoint(env, this, true));
}

void VectorStoreWrapper::Finished(AsyncOperation* op) {
  running.erase(std::find(running.begin(), running.end(), op));
  if (AsyncOperation* next = op->TakeSuccessor(Env())) waiting.push_front(next);
  // A write changes what the store holds; so may a batch of queries (the first one large enough
  // makes the store's 8-bit copy of its embeddings).
  ReportMemory(Env());
  Dispatch();
}

// ---- Module ---------------------------------------------------------------------------------

namespace {

// storeDimension(store) -> the store's dimension.
Napi::Value StoreDimension(const Napi::CallbackInfo& info) {
  // A receiver check of every method: it answers for a closed store too (whose calls then reject).
  return Napi::Number::New(info.Env(), static_cast<double>(VectorStoreWrapper::FromValue(info[0])->Store().get_dimension()));
}

}  // namespace

static Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  InitAsyncOperations(env);
  exports.Set("queryAsync", Napi::Function::New(env, QueryAsync, "queryAsync"));
  exports.Set("dispatchQueries", Napi::Function::New(env, DispatchQueries, "dispatchQueries"));
  exports.Set("useHelpers", Napi::Function::New(env, UseHelpers, "useHelpers"));
  exports.Set("storeDimension", Napi::Function::New(env, StoreDimension, "storeDimension"));
  exports.Set("settleWith", Napi::Function::New(env, SettleWith, "settleWith"));
  exports.Set("settleNext", Napi::Function::New(env, SettleNext, "settleNext"));
  exports.Set("loadAsync", Napi::Function::New(env, LoadAsync, "loadAsync"));
  exports.Set("loadProgress", Napi::Function::New(env, LoadProgress, "loadProgress"));
  exports.Set("cancelLoad", Napi::Function::New(env, CancelLoad, "cancelLoad"));
  exports.Set("addAsync", Napi::Function::New(env, AddAsync, "addAsync"));
  exports.Set("holdWrites", Napi::Function::New(env, HoldWrites, "holdWrites"));
  exports.Set("upsertAsync", Napi::Function::New(env, UpsertAsync, "upsertAsync"));
  exports.Set("deleteAsync", Napi::Function::New(env, DeleteAsync, "deleteAsync"));
  exports.Set("getAsync", Napi::Function::New(env, GetAsync, "getAsync"));
  exports.Set("compactAsync", Napi::Function::New(env, CompactAsync, "compactAsync"));
  exports.Set("storeStats", Napi::Function::New(env, StoreStats, "storeStats"));
  exports.Set("useScreen", Napi::Function::New(env, UseScreen, "useScreen"));
  exports.Set("saveAsync", Napi::Function::New(env, SaveAsync, "saveAsync"));
  exports.Set("openAsync", Napi::Function::New(env, OpenAsync, "openAsync"));
  exports.Set("checkpointAsync", Napi::Function::New(env, CheckpointAsync, "checkpointAsync"));
  exports.Set("openReport", Napi::Function::New(env, OpenReportOf, "openReport"));
  exports.Set("closeAsync", Napi::Function::New(env, CloseAsync, "closeAsync"));
  exports.Set("markClosed", Napi::Function::New(env, MarkClosed, "markClosed"));
  exports.Set("admitted", Napi::Function::New(env, Admitted, "admitted"));
  exports.Set("checkOpen", Napi::Function::New(env, CheckOpen, "checkOpen"));
  exports.Set("isClosed", Napi::Function::New(env, IsClosed, "isClosed"));
  return VectorStoreWrapper::Init(env, exports);
}

NODE_API_MODULE(vecfuse, InitModule)
