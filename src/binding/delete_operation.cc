#include <new>
#include <string>
#include <utility>
#include <vector>

#include "async_operation.h"
#include "change_log_operations.h"
#include "filter/filter.h"
#include "js_arguments.h"
#include "js_results.h"
#include "operations.h"
#include "search/ranked_search.h"
#include "vector_store_wrapper.h"

namespace {

// delete(): a write, so it runs alone, after the operations asked for before it; the queries
// asked for after it see the store without the documents.
class DeleteOperation : public AsyncOperation {
 public:
  DeleteOperation(Napi::Env env, VectorStoreWrapper* wrapper) : AsyncOperation(env, wrapper, "delete", true) {}

  std::vector<std::string> ids;
  bool by_where = false;
  Filter where;

  void Run() noexcept override {
    VectorStore& store = wrapper->Store();
    try {
      deleted = by_where ? store.delete_set(RankedSearch(store).matching(where)) : store.delete_ids(ids);
    } catch (const std::bad_alloc&) {
      failed = true;  // nothing is deleted: the set or the id index could not be made
    }
    Done();
  }

  void Settle(Napi::Env env) override {
    if (failed) {
      deferred.Reject(Napi::Error::New(env, std::string("delete: ") + error_message(MEMORY_ALLOCATION_FAILED)).Value());
      return;
    }
    Napi::Object result = Napi::Object::New(env);
    result.Set("deleted", Napi::Number::New(env, static_cast<double>(deleted)));
    deferred.Resolve(result);
    CompactWhenDue(wrapper);
  }

 private:
  uint64_t deleted = 0;
  bool failed = false;
};

}  // namespace

// deleteAsync(store, ids, where) -> Promise of { deleted }. lib/async.js has checked ids (an
// array of strings) or passes null with a where, which is compiled here: a malformed one is a
// TypeError naming the place, and nothing is queued.
Napi::Value DeleteAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  std::vector<std::string> ids;
  Filter where;
  FilterValue where_value;
  const bool by_where = !info[1].IsArray();
  if (by_where) {
    where_value = ReadFilterValue(info[2]);
    const Status refused = Filter::compile(where_value, where);
    if (refused.failed()) throw Napi::TypeError::New(env, refused.message());
  } else {
    const Napi::Array list = info[1].As<Napi::Array>();
    const uint32_t length = list.Length();
    ids.reserve(length);
    for (uint32_t i = 0; i < length; ++i) ids.push_back(ReadString(list.Get(i)));
  }
  // A store opened for writing logs the delete before it makes it.
  if (wrapper->Log()) return LoggedDeleteAsync(wrapper, env, std::move(ids), std::move(where_value), by_where);
  auto* const op = new DeleteOperation(env, wrapper);
  op->ids = std::move(ids);
  op->by_where = by_where;
  op->where = std::move(where);
  Napi::Promise promise = op->deferred.Promise();
  wrapper->Schedule(op);
  return promise;
}
