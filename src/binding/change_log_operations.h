#pragma once

// The operations of a store opened for writing (VectorStore.open(path, { writable: true })),
// whose changes go through its change log (core: log/change_log.h): add, upsert and delete
// logged before they are applied, the writes waiting together committed as one group (group
// commit), and checkpoint.

#include <napi.h>

#include <string>
#include <vector>

#include "filter/filter.h"

class AsyncOperation;
class VectorStoreWrapper;

// Whether op is a logged add, upsert or delete: the wrapper's dispatch starts the ones that
// wait one after the other at the head of its queue as one group, with StartLogged.
bool IsLoggedChange(const AsyncOperation* op);
void StartLogged(VectorStoreWrapper* wrapper, std::vector<AsyncOperation*> group);

// add()/upsert() and delete() of a store with a log (what addAsync, upsertAsync and deleteAsync
// hand over to): the same arguments, reports and promises.
Napi::Value LoggedAddAsync(const Napi::CallbackInfo& info, VectorStoreWrapper* wrapper, bool upsert);
Napi::Value LoggedDeleteAsync(VectorStoreWrapper* wrapper, Napi::Env env, std::vector<std::string> ids,
                              FilterValue where, bool by_where);

// setBM25Parameters of a store with a log: the parameters' record committed (one write and one
// sync, on the JavaScript thread: no write of the store is in flight when it may be called);
// throws the Error of a failed commit, before anything is changed.
void LogBM25Parameters(Napi::Env env, VectorStoreWrapper* wrapper, double k1, double b, double delta);

// A checkpoint of the store's log; automatic: the one the store makes by itself.
AsyncOperation* NewCheckpoint(Napi::Env env, VectorStoreWrapper* wrapper, bool automatic);
Napi::Value CheckpointAsync(const Napi::CallbackInfo& info);
Napi::Value OpenReportOf(const Napi::CallbackInfo& info);
// Whether path names the snapshot a store's log continues (a save there is its checkpoint).
bool IsLogSnapshot(VectorStoreWrapper* wrapper, const std::string& path);
