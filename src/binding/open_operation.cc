#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "async_operation.h"
#include "js_arguments.h"
#include "js_results.h"
#include "operations.h"
#include "snapshot/snapshot_reader.h"
#include "vector_store_wrapper.h"

namespace {

// Opens a snapshot on the pool as the store of a new, still private object.
class OpenOperation : public AsyncOperation {
 public:
  OpenOperation(Napi::Env env, VectorStoreWrapper* wrapper) : AsyncOperation(env, wrapper, "open", true) {}
  std::string path;
  bool verify = true;
  SnapshotMode mode = SnapshotMode::MAP;

  void Run() noexcept override {
    try {
      opened = open_snapshot(path, verify, mode, error);
    } catch (const std::bad_alloc&) {
      opened.reset();
      error = {ENOMEM, std::strerror(ENOMEM)};
    }
    Done();
  }
  void Settle(Napi::Env env) override {
    if (!opened) {
      deferred.Reject(SnapshotFailure(env, "open", path, error).Value());
      return;
    }
    wrapper->AdoptStore(env, std::move(opened));
    deferred.Resolve(keep_alive.Value());
  }

 private:
  SnapshotError error;
  std::unique_ptr<VectorStore> opened;
};

}  // namespace

// openAsync(store, path, verify, mode) -> Promise of store, which a new VectorStore object
// passes in and which answers from the snapshot once the promise resolves. mode: 0 map, 1 read.
Napi::Value OpenAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  std::string path = ReadString(info[1]);
  const bool verify = ReadBool(info[2]);
  const uint32_t mode = ReadUint32(info[3]);
  auto* op = new OpenOperation(env, wrapper);
  op->path = std::move(path);
  op->verify = verify;
  op->mode = mode == 1 ? SnapshotMode::READ : SnapshotMode::MAP;
  Napi::Promise promise = op->deferred.Promise();
  wrapper->Schedule(op);
  return promise;
}
