#include <new>
#include <string>
#include <utility>
#include <vector>

#include "async_operation.h"
#include "js_arguments.h"
#include "js_results.h"
#include "operations.h"
#include "vector_store_wrapper.h"

namespace {

// get(): reads the store beside the queries (a write waits for it). Everything the answer holds
// is copied out of the store on the worker, as a query's hits are.
class GetOperation : public AsyncOperation {
 public:
  GetOperation(Napi::Env env, VectorStoreWrapper* wrapper) : AsyncOperation(env, wrapper, "get", false) {}

  std::vector<std::string> ids;
  uint32_t fields = HIT_TEXT | HIT_METADATA;

  void Run() noexcept override {
    try {
      Collect(wrapper->Store());
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    Done();
  }

  // The documents as the text of a JSON array (null for an id not found), or, with embeddings,
  // as an Array of objects (undefined for an id not found) whose metadata is JSON text.
  void Settle(Napi::Env env) override {
    if (failed) {
      deferred.Reject(Napi::Error::New(env, std::string("get: ") + error_message(MEMORY_ALLOCATION_FAILED)).Value());
      return;
    }
    if (!(fields & HIT_EMBEDDING)) {
      deferred.Resolve(MakeString(env, json));
      return;
    }
    const Napi::Array objects = Hits(env, hits, fields, false);
    Napi::Array out = Napi::Array::New(env, found.size());
    uint32_t next = 0;
    for (size_t i = 0; i < found.size(); ++i) {
      out.Set(static_cast<uint32_t>(i), found[i] < 0 ? env.Undefined() : objects.Get(next++));
    }
    deferred.Resolve(out);
  }

 private:
  void Collect(const VectorStore& store) {
    found = store.find_ids(ids);
    ids = std::vector<std::string>();
    if (!(fields & HIT_EMBEDDING)) {
      json = "[";
      for (size_t i = 0; i < found.size(); ++i) {
        if (i) json += ',';
        if (found[i] < 0) {
          json += "null";
          continue;
        }
        const PlacedHit placed{static_cast<uint64_t>(found[i]), 0, 0, 0, 0, 0};
        AppendHitJson(json, store, placed, fields, false);
      }
      json += ']';
      return;
    }
    for (const int64_t slot : found) {
      if (slot >= 0) hits.add(store, PlacedHit{static_cast<uint64_t>(slot), 0, 0, 0, 0, 0}, fields);
    }
  }

  std::vector<int64_t> found;
  std::string json;
  HitList hits;
  bool failed = false;
};

}  // namespace

// getAsync(store, ids, fields) -> Promise of the documents (see GetOperation::Settle), in the
// order of ids; lib/async.js has checked ids (an array of strings) and fields (query's bits).
Napi::Value GetAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  const Napi::Array list = info[1].As<Napi::Array>();
  const uint32_t length = list.Length();
  std::vector<std::string> ids;
  ids.reserve(length);
  for (uint32_t i = 0; i < length; ++i) ids.push_back(ReadString(list.Get(i)));
  const uint32_t fields = ReadUint32(info[2]);
  wrapper->FlushStagedIndex();  // documents addDocument has added are found whole
  auto* const op = new GetOperation(env, wrapper);
  op->ids = std::move(ids);
  op->fields = fields;
  Napi::Promise promise = op->deferred.Promise();
  wrapper->Schedule(op);
  return promise;
}
