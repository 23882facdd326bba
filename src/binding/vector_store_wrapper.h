#pragma once

#include <napi.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "document_text.h"
#include "dropped_stores.h"
#include "js_arguments.h"
#include "search/scan_batcher.h"
#include "log/change_log.h"
#include "store/vector_store.h"

class AsyncOperation;

// The prefixes of the messages of a refused document, in addDocument and add.
constexpr const char* DOCUMENT_ADD_ERROR = "Document add error: ";
constexpr const char* JSON_PARSE_ERROR_PREFIX = "JSON parse error: ";

// addDocument applies its keyword-index updates this many documents at a time (add's pieces
// flush theirs at the same count).
constexpr size_t PENDING_INDEX_DOCUMENTS = 256;

// The JavaScript class VectorStore: one wrapper per JavaScript object, owning one store for as
// long as the object lives. Every method runs on the JavaScript thread, reads all its arguments
// before it touches the store, and lets the first refused conversion's exception reach the
// caller (the addon is built with C++ exceptions for Node-API), so a failed call leaves the store
// as it was. Native memory that the store holds is reported to V8, so that dropped stores are
// collected like any other garbage.
//
// The asynchronous face (lib/async.js) calls the module functions queryAsync, loadAsync,
// addAsync, loadProgress and cancelLoad, which run their work on the module's thread pool as
// AsyncOperations and settle their promises on the JavaScript thread. One concurrency model per
// store, kept here on the JavaScript thread:
// - operations start in the order they were asked for; queries run together, a write (load,
//   add) runs alone: it waits for the queries already running, and later queries wait for it;
// - while a write is in flight (from its call until its promise settles) every synchronous method
//   but size and isFinalized throws "VectorStore is busy: <operation> in progress" and changes
//   nothing; setBM25Parameters also throws while a query is in flight (queries read the
//   parameters);
// - each operation holds a strong reference to the store's object until it settles.
class VectorStoreWrapper : public Napi::ObjectWrap<VectorStoreWrapper> {
 public:
  static Napi::Object Init(Napi::Env env, Napi::Object exports);

  explicit VectorStoreWrapper(const Napi::CallbackInfo& info);
  ~VectorStoreWrapper() override;

  // The store behind a VectorStore object, for the module functions; throws for another value.
  static VectorStoreWrapper* FromValue(const Napi::Value& value);

  VectorStore& Store() { return *store; }
  ScanBatcher& Scans() { return scans; }
  // What addDocument and add read their documents with (on the JavaScript thread).
  DocumentReader& Reader() { return reader; }
  // Queues op and starts whatever may start (Dispatch).
  void Schedule(AsyncOperation* op);
  // Queues op to be started by the next Dispatch: the queries of one turn of the JavaScript
  // thread are queued so, and started together when the turn ends (lib/async.js calls
  // dispatchQueries from a microtask).
  void Queue(AsyncOperation* op) { waiting.push_back(op); }
  void Dispatch();
  // op has finished its work; called on the JavaScript thread before op settles.
  void Finished(AsyncOperation* op);
  // The async write in flight first, or null.
  const char* WriteInFlight() const;
  bool QueryInFlight() const;
  // No asynchronous operation waits or runs: one scheduled now starts at once.
  bool Idle() const { return waiting.empty() && running.empty(); }
  // The operation in flight with this token, or null.
  AsyncOperation* Operation(uint64_t token) const;
  // An async write reading its arguments on the JavaScript thread (add reads its documents
  // before its operation is queued): in flight like a queued one.
  void SetReadingWrite(const char* name) { reading_write = name; }
  // A write that lib/ holds back until its documents are embedded (holdWrites): the synchronous
  // methods see it in flight meanwhile. name: the write's; empty lets go of one.
  void HoldWrite(const std::string& name);
  // Replaces the store by one opened from a snapshot (the store of a new object, before any
  // JavaScript holds it); the old store is freed.
  void AdoptStore(Napi::Env env, std::unique_ptr<VectorStore> opened);
  // close(): from its call on (MarkClosed) every method refuses the store ("VectorStore is
  // closed", CheckOpen), but for what a write asked for before it does while it is admitted
  // (Admit, lib/embed.js: a write held back until its documents were embedded). Release, once
  // what came before has settled, hands over the store's documents and its change log (to be
  // freed on the pool) and puts an empty store of the same dimension in their place.
  void MarkClosed() { closed = true; }
  bool Closing() const { return closed; }
  void Admit(bool on) { on ? ++admitted : --admitted; }
  void CheckOpen(Napi::Env env) const;
  void Release(Napi::Env env, std::unique_ptr<VectorStore>& documents, std::unique_ptr<ChangeLog>& log);
  // A store opened for writing: its change log (null for any other store), which the store's
  // object holds, and its lock with it, until it is collected; and what the open replayed.
  ChangeLog* Log() { return change_log.get(); }
  const OpenReport& LogOpenReport() const { return open_report; }
  void AdoptLog(std::unique_ptr<ChangeLog> log, const OpenReport& report) {
    change_log = std::move(log);
    open_report = report;
  }
  // After a logged write settles: queues the store's own checkpoint when its log has passed
  // the threshold and none is queued.
  void CheckpointIfDue(Napi::Env env);
  void CheckpointSettled() { checkpoint_queued = false; }
  // A move of the store into memory (ahead of its first add or upsert) is queued or running.
  bool ThawQueued() const { return thaw_queued; }
  void SetThawQueued(bool queued) { thaw_queued = queued; }
  // Applies the index updates staged by addDocument (see FlushPendingIndex).
  void FlushStagedIndex() { FlushPendingIndex(); }
  // An operation's work enters and leaves the module's pool. The destructor waits until none is
  // inside: when a worker environment is torn down its objects are finalized before its cleanup
  // hook waits for the jobs, and a scan that had just answered its last query still ran its
  // loop over the store's ScanBatcher.
  void OperationEntered();
  void OperationLeft();

  // The release of DroppedStores: frees the store of a wrapper whose object has been collected,
  // unless work of it is still in flight, and takes back the memory reported for it.
  static bool ReleaseCollected(void* wrapper, napi_env env);

 private:
  std::mutex pool_ops_mutex;
  std::condition_variable pool_ops_left;
  int pool_ops = 0;  // guarded by pool_ops_mutex

  // Throws the busy Error when an async write is in flight.
  void CheckNotBusy(Napi::Env env, bool write);

  void LoadDir(const Napi::CallbackInfo& info);
  void LoadDirMMap(const Napi::CallbackInfo& info);
  void LoadDirAdaptive(const Napi::CallbackInfo& info);
  // Reads the directory argument, runs load(store, directory, error) and reports its memory.
  template <class Loader>
  void Load(const Napi::CallbackInfo& info, Loader&& load);
  void AddDocument(const Napi::CallbackInfo& info);
  Napi::Value Search(const Napi::CallbackInfo& info);
  Napi::Value SearchVector(const Napi::CallbackInfo& info);
  Napi::Value SearchBM25(const Napi::CallbackInfo& info);
  Napi::Value SearchHybrid(const Napi::CallbackInfo& info);
  void Normalize(const Napi::CallbackInfo& info);
  void FinalizeStore(const Napi::CallbackInfo& info);
  void SetBM25Parameters(const Napi::CallbackInfo& info);
  Napi::Value IsFinalized(const Napi::CallbackInfo& info);
  Napi::Value Size(const Napi::CallbackInfo& info);

  // Tells the host's garbage collector how much native memory the store holds, when that has
  // changed by at least step bytes since the last report.
  void ReportMemory(Napi::Env env, int64_t step = 1);

  // Applies the keyword-index updates of the documents added since the last call, and waits
  // for those handed to the pool. addDocument stages them, and every PENDING_INDEX_DOCUMENTS
  // documents hands the batch to a job of the module's pool, which applies it while the next
  // batch fills; finalize, normalize and the loads call this first, and searches need a
  // finalized store, so they see every update.
  void FlushPendingIndex();
  // Hands the full pending batch to a pool job, after the one handed before has been applied,
  // and makes the other batch the pending one. Without a worker the batch is applied here.
  void HandOverPendingIndex();
  void WaitForIndexJob();

  // Writes, parses and adds one document read by ReadDocument, as addDocument does (its parts
  // may be moved out of input).
  void AddPrepared(Napi::Env env, DocumentInput& input);

  // A document addDocument added whose metadata text is still to be written, into the room the
  // store keeps for it: written, with the index updates of the batch it was staged in, by the job
  // that applies the batch (or by FlushPendingIndex), so that writing its embedding's numbers as
  // text, most of an addDocument's cost, is done off the JavaScript thread and on all cores.
  struct LaterMetadata {
    uint32_t index;
    char* at;
    DocumentInput input;
  };
  // The documents of batch whose texts are to come.
  std::vector<LaterMetadata>& LaterMetadataOf(const IndexBatch* batch) {
    return later_metadata[batch == &index_batches[0] ? 0 : 1];
  }
  void WriteLaterMetadata(std::vector<LaterMetadata>& later) noexcept;

  std::unique_ptr<VectorStore> store;
  std::unique_ptr<ChangeLog> change_log;
  OpenReport open_report;
  bool checkpoint_queued = false;
  bool closed = false;
  unsigned admitted = 0;
  bool thaw_queued = false;
  DocumentReader reader;
  std::vector<float> known_floats;  // the embedding's floats, handed to the store with its text
  // addDocument's staged keyword-index updates: two batches, one filling (pending) while the
  // index thread may be applying the other (handed). Batches are applied in the order they were
  // handed over, so posting lists keep the order of the documents.
  IndexBatch index_batches[2] = {IndexBatch(true), IndexBatch(true)};
  IndexBatch* pending_index = &index_batches[0];
  IndexBatch* handed_index = nullptr;  // applied by a job of the pool; guarded by index_mutex
  // Per batch, its documents whose metadata texts are to come; those written are cleared on this
  // thread, which allocated what they hold, when their batch becomes the pending one again.
  std::vector<LaterMetadata> later_metadata[2];
  std::mutex index_mutex;
  std::condition_variable index_done;  // the handed batch has been applied
  int64_t reported_memory = 0;
  // The environment's watch over dropped stores, while this wrapper is in it.
  std::shared_ptr<DroppedStores> dropped;

  // The asynchronous operations of this store, on the JavaScript thread: those waiting for
  // their turn in order, and those running.
  std::deque<AsyncOperation*> waiting;
  std::vector<AsyncOperation*> running;
  const char* reading_write = nullptr;
  unsigned held_writes = 0;
  std::string held_write;  // the name of the last write held
  ScanBatcher scans;
};
