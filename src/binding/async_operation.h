#pragma once

// The base of the asynchronous operations behind the module functions of lib/async.js (one file
// each: query_operation, load_operation, add_operation, save_operation, open_operation), with the
// module's per-environment state: its completion channel, the settling of completions, and the
// tracking of native jobs for teardown and exit. Operations are created and settled on the
// JavaScript thread and run on the module's pool.
//
// An operation is created on the JavaScript thread with its promise and a strong reference to
// the store's object, waits in its store's queue until the concurrency model lets it start, runs
// on a worker of the module's pool, and is handed back to the JavaScript thread through the
// environment's completion channel (a thread-safe function), where it settles and is deleted.

#include <napi.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "dropped_stores.h"
#include "store/vector_store.h"

class VectorStoreWrapper;
struct EnvironmentState;
class TrackedJob;

class AsyncOperation {
 public:
  AsyncOperation(Napi::Env env, VectorStoreWrapper* wrapper, const char* name, bool write);
  virtual ~AsyncOperation();
  AsyncOperation(const AsyncOperation&) = delete;
  AsyncOperation& operator=(const AsyncOperation&) = delete;

  // The work, on a worker of the pool (on the JavaScript thread when the pool has none). Calls
  // Done exactly once, possibly from another thread (a scan that answers it).
  virtual void Run() noexcept = 0;
  // On the JavaScript thread, once Done has handed the operation back: resolve or reject.
  virtual void Settle(Napi::Env env) = 0;
  // On the JavaScript thread, as the operation finishes (before it settles): an operation to
  // run next, ahead of every one waiting (a compaction's swap of the store), or null.
  virtual AsyncOperation* TakeSuccessor(Napi::Env) { return nullptr; }
  // Whether the synchronous methods are busy while it is in flight: a write's are, but for a
  // compaction's swap, which changes nothing they could see but on the JavaScript thread.
  virtual bool KeepsSynchronousMethodsBusy() const { return write; }

  // On the JavaScript thread: counts the job (Begin) and posts Run to the pool (wake_all,
  // wake_now: as ThreadPool::submit).
  virtual void Start(bool wake_all = false, bool wake_now = false);

  // On the JavaScript thread: counts the job, and its work as inside the pool until the caller
  // calls the wrapper's OperationLeft.
  void Begin();

  // Hands the operation to the JavaScript thread. The job counts as running until the hand-over
  // is posted, so teardown never lets the environment go while a completion is being queued.
  void Done() noexcept;

  // From any thread while the job runs, shortly before Done: wakes the JavaScript thread ahead
  // of the completion (see AwaitCompletion), so that its wake-up overlaps the end of the work.
  void NoticeCompletionSoon() noexcept;
  static constexpr uintptr_t NOTICE_TAG = 1;  // operations are aligned: the low bit is free
  uint64_t posted_at_notice = 0;  // completions_posted when the notice went out

  // On the JavaScript thread: no other operation of the environment is unsettled.
  bool AloneInEnvironment() const;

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

// Sets up the module's state for the environment (its completion channel and teardown hooks)
// and, once per process, the wait for every job at exit. Called once per environment, before
// any store is made.
void InitAsyncOperations(Napi::Env env);

// Deletes a store on a worker of the pool (on the calling thread when the pool has none).
void DestroyInBackground(VectorStore* store);
// The environment's watch over its dropped stores.
std::shared_ptr<DroppedStores> EnvironmentDroppedStores(Napi::Env env);

struct JsHelpers;
// The environment's JavaScript helpers (js_arguments.h).
JsHelpers& EnvironmentHelpers(Napi::Env env);

// The store of a module function's first argument (the store's object); throws for another value,
// and the closed Error for a closed store (VectorStoreWrapper::CheckOpen).
VectorStoreWrapper* StoreArgument(const Napi::CallbackInfo& info);

// The settling of completions in slices, driven by lib/async.js.
void SettleWith(const Napi::CallbackInfo& info);
Napi::Value SettleNext(const Napi::CallbackInfo& info);
