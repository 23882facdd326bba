#pragma once

// The asynchronous operations behind the module functions of lib/async.js: the per-environment
// state with its completion channel, the tracking of native jobs for teardown and exit, the
// operation base and its query, load, add, save and open operations, and the dispatch of a
// store's queue (VectorStoreWrapper's Schedule, Dispatch and Finished live here). Operations are
// created and settled on the JavaScript thread and run on the module's pool.

#include <napi.h>

#include <memory>

#include "dropped_stores.h"
#include "store/vector_store.h"

// Sets up the module's state for the environment (its completion channel and teardown hooks)
// and, once per process, the wait for every job at exit. Called once per environment, before
// any store is made.
void InitAsyncOperations(Napi::Env env);

// Deletes a store on a worker of the pool (on the calling thread when the pool has none).
void DestroyInBackground(VectorStore* store);
// The environment's watch over its dropped stores.
std::shared_ptr<DroppedStores> EnvironmentDroppedStores(Napi::Env env);

// The module functions of the asynchronous face; each takes the store's object first.
Napi::Value QueryAsync(const Napi::CallbackInfo& info);
void DispatchQueries(const Napi::CallbackInfo& info);
Napi::Value LoadAsync(const Napi::CallbackInfo& info);
Napi::Value LoadProgress(const Napi::CallbackInfo& info);
void CancelLoad(const Napi::CallbackInfo& info);
Napi::Value AddAsync(const Napi::CallbackInfo& info);
Napi::Value SaveAsync(const Napi::CallbackInfo& info);
Napi::Value OpenAsync(const Napi::CallbackInfo& info);
Napi::Value StoreDimension(const Napi::CallbackInfo& info);
// The settling of completions in slices, driven by lib/async.js.
void SettleWith(const Napi::CallbackInfo& info);
Napi::Value SettleNext(const Napi::CallbackInfo& info);
