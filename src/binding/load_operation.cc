#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "async_operation.h"
#include "js_arguments.h"
#include "js_results.h"
#include "load/vector_store_loader.h"
#include "operations.h"
#include "vector_store_wrapper.h"

namespace {

class LoadOperation : public AsyncOperation {
 public:
  enum Mode : uint32_t { ADAPTIVE = 0, MMAP = 1, STREAM = 2 };

  LoadOperation(Napi::Env env, VectorStoreWrapper* wrapper) : AsyncOperation(env, wrapper, "load", true) {}

  std::string directory;
  Mode mode = ADAPTIVE;

  void Run() noexcept override {
    report.cancel = cancel.get();
    LoadOptions options;
    options.report = &report;
    options.intoFinalized = true;  // a second load adds, as add() does
    const auto start = std::chrono::steady_clock::now();
    VectorStore* store = &wrapper->Store();
    store->begin_changes();  // a finalized store takes the documents too
    try {
      switch (mode) {
        case MMAP: status = VectorStoreLoader::loadDirectoryMMap(store, directory, options); break;
        case STREAM: status = VectorStoreLoader::loadDirectory(store, directory, options); break;
        default: status = VectorStoreLoader::loadDirectoryAdaptive(store, directory, options); break;
      }
    } catch (...) {
      // The loaders report their problems as lines; nothing else is expected to reach here, and
      // if it does the load is refused, never reported as done.
      status = Status::system(EIO, VectorStoreLoader::listingErrorText(directory, std::make_error_code(std::errc::io_error)));
    }
    store->end_changes();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Done();
  }

  void Settle(Napi::Env env) override {
    if (status.failed()) {
      deferred.Reject(Napi::Error::New(env, status.message()).Value());
      return;
    }
    deferred.Resolve(LoadReportObject(env, report, seconds));
  }

  // Progress as the load's counters stand, read on the JavaScript thread.
  Napi::Object Progress(Napi::Env env) const { return LoadProgressObject(env, report); }

  LoadReport report;

 private:
  Status status;
  double seconds = 0;
};

}  // namespace

// loadAsync(store, directory, mode, finalize, quiet) -> [Promise of the load's report, token].
// The report carries cancelled, from which the JavaScript layer makes its AbortError.
Napi::Value LoadAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  std::string directory = ReadString(info[1]);
  const uint32_t mode = ReadUint32(info[2]);
  const bool finalize = ReadBool(info[3]);
  const bool quiet = ReadBool(info[4]);
  auto* op = new LoadOperation(env, wrapper);
  op->directory = std::move(directory);
  op->mode = static_cast<LoadOperation::Mode>(mode);
  op->report.finalize = finalize;
  op->report.quiet = quiet;
  Napi::Array result = Napi::Array::New(env, 2);
  result.Set(uint32_t(0), op->deferred.Promise());
  result.Set(uint32_t(1), Napi::Number::New(env, static_cast<double>(op->token)));
  wrapper->Schedule(op);
  return result;
}

// loadProgress(store, token) -> { files, filesTotal, documents } of a load in flight, or null.
Napi::Value LoadProgress(const Napi::CallbackInfo& info) {
  VectorStoreWrapper* wrapper = VectorStoreWrapper::FromValue(info[0]);
  const uint64_t token = static_cast<uint64_t>(ReadDouble(info[1]));
  if (AsyncOperation* op = wrapper->Operation(token)) {
    if (auto* load = dynamic_cast<LoadOperation*>(op)) return load->Progress(info.Env());
  }
  return info.Env().Null();
}

// cancelLoad(store, token): the load stops at its next file (or starts none).
void CancelLoad(const Napi::CallbackInfo& info) {
  VectorStoreWrapper* wrapper = VectorStoreWrapper::FromValue(info[0]);
  const uint64_t token = static_cast<uint64_t>(ReadDouble(info[1]));
  if (AsyncOperation* op = wrapper->Operation(token)) op->cancel->store(true);
}
