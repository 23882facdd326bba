#include <memory>
#include <new>
#include <string>

#include "async_operation.h"
#include "js_arguments.h"
#include "operations.h"
#include "vector_store_wrapper.h"

namespace {

// close(): once every operation asked for before it has settled (it waits in the store's queue
// as a write, so it starts alone, after them), the store lets go of what it holds: on the
// JavaScript thread an empty store of its dimension takes the place of its documents, and on the
// pool its change log is closed (the log's lock with it) and its documents are freed (a mapped
// snapshot unmapped with them), before the promise resolves.
class CloseOperation : public AsyncOperation {
 public:
  CloseOperation(Napi::Env env, VectorStoreWrapper* wrapper) : AsyncOperation(env, wrapper, "close", true) {}

  void Start(bool wake_all, bool wake_now) override {
    try {
      wrapper->Release(wrapper->Env(), released_store, released_log);
    } catch (const std::bad_alloc&) {
      failed = true;  // the store stays, refused all the same
    }
    AsyncOperation::Start(wake_all, wake_now);
  }
  void Run() noexcept override {
    released_log.reset();
    released_store.reset();
    Done();
  }
  void Settle(Napi::Env env) override {
    if (failed) {
      deferred.Reject(Napi::Error::New(env, std::string("close: ") + error_message(MEMORY_ALLOCATION_FAILED)).Value());
    } else {
      deferred.Resolve(env.Undefined());
    }
  }

 private:
  std::unique_ptr<VectorStore> released_store;
  std::unique_ptr<ChangeLog> released_log;
  bool failed = false;
};

}  // namespace

// closeAsync(store) -> Promise of undefined: every later call of the store is refused from now
// on; the promise resolves once what was asked for before has settled and the store has let go
// of its memory, its files and its log's lock (at once for a store closed already).
Napi::Value CloseAsync(const Napi::CallbackInfo& info) {
  VectorStoreWrapper* wrapper = VectorStoreWrapper::FromValue(info[0]);
  wrapper->MarkClosed();
  auto* op = new CloseOperation(info.Env(), wrapper);
  Napi::Promise promise = op->deferred.Promise();
  wrapper->Schedule(op);
  return promise;
}

// markClosed(store): every later call of the store is refused, but those admitted (below).
void MarkClosed(const Napi::CallbackInfo& info) { VectorStoreWrapper::FromValue(info[0])->MarkClosed(); }

// checkOpen(store): throws the closed Error for a closed store (what lib/ asks before it holds a
// call back); isClosed(store) -> whether close() has been called.
void CheckOpen(const Napi::CallbackInfo& info) { (void)StoreArgument(info); }
Napi::Value IsClosed(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), VectorStoreWrapper::FromValue(info[0])->Closing());
}

// admitted(store, fn) -> fn(): calls fn with the store's calls admitted though it is closed: a
// write asked for before close() (held back until its documents were embedded) reaching the
// store now.
Napi::Value Admitted(const Napi::CallbackInfo& info) {
  VectorStoreWrapper* wrapper = VectorStoreWrapper::FromValue(info[0]);
  Napi::Function fn = info[1].As<Napi::Function>();
  wrapper->Admit(true);
  try {
    Napi::Value result = fn.Call({});
    wrapper->Admit(false);
    return result;
  } catch (...) {
    wrapper->Admit(false);
    throw;
  }
}
