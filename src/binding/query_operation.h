#pragma once

// query(): the operation of one query, and the start of the queries of one turn of the
// JavaScript thread together (see StartQueries).

#include <napi.h>

#include <vector>

class AsyncOperation;
class VectorStoreWrapper;

// Whether op is a query.
bool IsQuery(const AsyncOperation* op);

// Starts the queries (each one IsQuery) that the wrapper's dispatch let start at once.
void StartQueries(VectorStoreWrapper* wrapper, std::vector<AsyncOperation*> queries);

// The module functions: queryAsync and dispatchQueries.
Napi::Value QueryAsync(const Napi::CallbackInfo& info);
void DispatchQueries(const Napi::CallbackInfo& info);
