#pragma once

#include <napi.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vector_store.h"

// The JavaScript class VectorStore: one wrapper per JavaScript object, owning one store for as
// long as the object lives. Every method runs on the JavaScript thread, reads all its arguments
// before it touches the store, and lets the first refused conversion's exception reach the
// caller (the addon is built with C++ exceptions for Node-API), so a failed call leaves the store
// as it was. Native memory that the store holds is reported to V8, so that dropped stores are
// collected like any other garbage.
class VectorStoreWrapper : public Napi::ObjectWrap<VectorStoreWrapper> {
 public:
  static Napi::Object Init(Napi::Env env, Napi::Object exports);

  explicit VectorStoreWrapper(const Napi::CallbackInfo& info);
  ~VectorStoreWrapper() override;

 private:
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
  // for those handed to the index thread. addDocument stages them, and every
  // PENDING_INDEX_DOCUMENTS documents hands the batch to the index thread, which applies it while
  // the next batch fills; finalize and the loads call this first, and searches need a finalized
  // store, so they see every update.
  void FlushPendingIndex();
  // Hands the full pending batch to the index thread (started on first use), after the one
  // handed before has been applied, and makes the other batch the pending one. Without a thread
  // the batch is applied here.
  void HandOverPendingIndex();
  void WaitForIndexThread();
  void RunIndexThread();

  // The numbers of an embedding Array, read in element order; the vector is reused.
  const std::vector<double>& ReadNumbers(Napi::Env env, const Napi::Array& array);

  std::unique_ptr<VectorStore> store;
  Napi::FunctionReference read_numbers;  // compiled on first use
  std::vector<double> numbers;
  std::vector<float> known_floats;  // the embedding's floats, handed to the store with its text
  // addDocument's staged keyword-index updates: two batches, one filling (pending) while the
  // index thread may be applying the other (handed). Batches are applied in the order they were
  // handed over, so posting lists keep the order of the documents.
  IndexBatch index_batches[2] = {IndexBatch(true), IndexBatch(true)};
  IndexBatch* pending_index = &index_batches[0];
  IndexBatch* handed_index = nullptr;  // guarded by index_mutex
  bool index_thread_stopping = false;  // guarded by index_mutex
  std::mutex index_mutex;
  std::condition_variable index_wake;  // the index thread has a batch, or must stop
  std::condition_variable index_done;  // the handed batch has been applied
  std::thread index_thread;
  int64_t reported_memory = 0;
};
