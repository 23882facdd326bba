#pragma once

// The module functions of lib/async.js's writes, progress and snapshots, each defined in the file
// of its operation (load_operation, add_operation, save_operation, open_operation); each takes
// the store's object first. queryAsync and dispatchQueries are in query_operation.h.

#include <napi.h>

Napi::Value LoadAsync(const Napi::CallbackInfo& info);
Napi::Value LoadProgress(const Napi::CallbackInfo& info);
void CancelLoad(const Napi::CallbackInfo& info);
Napi::Value AddAsync(const Napi::CallbackInfo& info);
// Documents that change: upsert (add_operation: add's operation, with replacement), delete
// (delete_operation), get (get_operation).
Napi::Value UpsertAsync(const Napi::CallbackInfo& info);
Napi::Value DeleteAsync(const Napi::CallbackInfo& info);
Napi::Value GetAsync(const Napi::CallbackInfo& info);
Napi::Value CompactAsync(const Napi::CallbackInfo& info);
Napi::Value StoreStats(const Napi::CallbackInfo& info);
Napi::Value UseScreen(const Napi::CallbackInfo& info);
class VectorStoreWrapper;
// After a write that deleted documents (delete, upsert), on the JavaScript thread: a compaction
// in the background once more than a fifth of the store's documents are dead.
void CompactWhenDue(VectorStoreWrapper* wrapper);
// Before documents are added to a store opened from a snapshot, whose keyword index lies in the
// file, on the JavaScript thread: the store is replaced by its compacted self, in memory, first
// (a compaction queued ahead of the write).
void ThawBeforeAdding(VectorStoreWrapper* wrapper);
Napi::Value SaveAsync(const Napi::CallbackInfo& info);
Napi::Value OpenAsync(const Napi::CallbackInfo& info);
Napi::Value CloseAsync(const Napi::CallbackInfo& info);
void MarkClosed(const Napi::CallbackInfo& info);
Napi::Value Admitted(const Napi::CallbackInfo& info);
void CheckOpen(const Napi::CallbackInfo& info);
Napi::Value IsClosed(const Napi::CallbackInfo& info);
