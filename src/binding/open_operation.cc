#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "async_operation.h"
#include "js_arguments.h"
#include "js_results.h"
#include "operations.h"
#include "log/change_apply.h"
#include "log/change_log.h"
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
  // For writing: the snapshot with its change log replayed (log/change_log.h).
  bool writable = false;
  WritableOptions options;

  void Run() noexcept override {
    try {
      if (writable) {
        options.verify = verify;
        options.mode = mode;
        error = ChangeLog::open(path, options, replay_changes, opened, log, report);
        if (error.failed()) opened.reset();
      } else {
        opened = open_snapshot(path, verify, mode, error);
      }
    } catch (const std::bad_alloc&) {
      opened.reset();
      log.reset();
      error = Status::system(ENOMEM);
    }
    Done();
  }
  void Settle(Napi::Env env) override {
    if (!opened) {
      deferred.Reject(SnapshotFailure(env, "open", path, error).Value());
      return;
    }
    wrapper->AdoptStore(env, std::move(opened));
    if (log) wrapper->AdoptLog(std::move(log), report);
    deferred.Resolve(keep_alive.Value());
  }

 private:
  Status error;
  std::unique_ptr<VectorStore> opened;
  std::unique_ptr<ChangeLog> log;
  OpenReport report;
};

}  // namespace

// openAsync(store, path, verify, mode[, writable, dimension, analyzer, checkpointBytes, capacity]) ->
// Promise of store, which a new VectorStore object passes in and which answers from the
// snapshot once the promise resolves. mode: 0 map, 1 read, 2 map keeping only the screen of the
// embeddings resident. writable: with its change log; a
// dimension (a number, or null) and an analyzer's name make a path with no snapshot an empty
// store (of capacity documents, a number, or null for the default); checkpointBytes 0 takes the
// default threshold.
Napi::Value OpenAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  std::string path = ReadString(info[1]);
  const bool verify = ReadBool(info[2]);
  const uint32_t mode = ReadUint32(info[3]);
  bool writable = false;
  WritableOptions options;
  if (info.Length() > 4 && ReadBool(info[4])) {
    writable = true;
    if (!info[5].IsNull()) {
      options.create = true;
      options.dimension = ReadUint32(info[5]);
      const std::optional<Analyzer> analyzer = Analyzer::fromName(ReadString(info[6]));
      if (!analyzer) throw Napi::TypeError::New(env, "options.analyzer must be 'simple', 'unicode' or 'english'");
      options.analyzer = *analyzer;
      if (info.Length() > 8 && !info[8].IsNull()) options.capacity = static_cast<uint64_t>(info[8].As<Napi::Number>().DoubleValue());
    }
    options.checkpoint_bytes = static_cast<uint64_t>(info[7].As<Napi::Number>().DoubleValue());
  }
  auto* op = new OpenOperation(env, wrapper);
  op->writable = writable;
  op->options = options;
  op->path = std::move(path);
  op->verify = verify;
  op->mode = mode == 1 ? SnapshotMode::READ : mode == 2 ? SnapshotMode::SCREEN : SnapshotMode::MAP;
  Napi::Promise promise = op->deferred.Promise();
  wrapper->Schedule(op);
  return promise;
}
