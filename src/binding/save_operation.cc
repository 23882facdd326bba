#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "async_operation.h"
#include "change_log_operations.h"
#include "js_arguments.h"
#include "js_results.h"
#include "operations.h"
#include "snapshot/snapshot_writer.h"
#include "vector_store_wrapper.h"

namespace {

// Reads the store while queries may run beside it; a load or an add waits for it.
class SaveOperation : public AsyncOperation {
 public:
  SaveOperation(Napi::Env env, VectorStoreWrapper* wrapper) : AsyncOperation(env, wrapper, "save", false) {}
  std::string path;

  void Run() noexcept override {
    try {
      error = save_snapshot(wrapper->Store(), path);
    } catch (const std::bad_alloc&) {
      error = Status::system(ENOMEM);
    }
    Done();
  }
  void Settle(Napi::Env env) override {
    if (error.failed()) {
      deferred.Reject(SnapshotFailure(env, "save", path, error).Value());
    } else {
      deferred.Resolve(env.Undefined());
    }
  }

 private:
  Status error;
};

}  // namespace

// saveAsync(store, path) -> Promise of undefined. A store that is not finalized is refused at
// once, with the store's own message.
Napi::Value SaveAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  std::string path = ReadString(info[1]);
  if (!wrapper->Store().is_finalized()) {
    Napi::Promise::Deferred refused = Napi::Promise::Deferred::New(env);
    refused.Reject(Napi::Error::New(env, error_message(NOT_FINALIZED)).Value());
    return refused.Promise();
  }
  // A store opened for writing saved to its own path: that is its checkpoint (a plain save
  // there would leave its log beside a snapshot it does not continue).
  if (IsLogSnapshot(wrapper, path)) {
    AsyncOperation* const checkpoint = NewCheckpoint(env, wrapper, false);
    Napi::Promise promise = checkpoint->deferred.Promise();
    wrapper->Schedule(checkpoint);
    return promise;
  }
  auto* op = new SaveOperation(env, wrapper);
  op->path = std::move(path);
  Napi::Promise promise = op->deferred.Promise();
  wrapper->Schedule(op);
  return promise;
}
