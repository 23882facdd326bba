#include <memory>
#include <new>
#include <string>
#include <utility>

#include "async_operation.h"
#include "js_arguments.h"
#include "js_results.h"
#include "operations.h"
#include "search/embedding_screen.h"
#include "vector_store_wrapper.h"

namespace {

// The second step of a compaction: the store replaced by its compacted self, on the JavaScript
// thread, as a write (so when no other operation runs: queries that started on the old store
// have finished, and those asked for later start on the new one). It settles the compaction's
// promise.
class SwapOperation : public AsyncOperation {
 public:
  SwapOperation(Napi::Env env, VectorStoreWrapper* wrapper, const VectorStore* source,
                std::unique_ptr<VectorStore> compacted, Napi::Promise::Deferred promised, uint64_t removed)
      : AsyncOperation(env, wrapper, "compact", true),
        source(source),
        compacted(std::move(compacted)),
        promised(promised),
        removed(removed) {}

  void Start(bool, bool) override {
    Begin();
    // Two compactions built side by side (one asked for while the other ran): the store the
    // first put in place holds what the second would, as no write can come between them.
    if (&wrapper->Store() == source) {
      wrapper->AdoptStore(wrapper->Env(), std::move(compacted));
    } else {
      DestroyInBackground(compacted.release());
      removed = 0;
    }
    Done();
    wrapper->OperationLeft();
  }
  void Run() noexcept override {}
  bool KeepsSynchronousMethodsBusy() const override { return false; }
  void Settle(Napi::Env env) override {
    deferred.Resolve(env.Undefined());
    // An automatic compaction's promise has no reader, but it is settled all the same: a
    // promise never settled keeps its native handle for the life of the environment.
    Napi::Object result = Napi::Object::New(env);
    result.Set("removed", Napi::Number::New(env, static_cast<double>(removed)));
    promised.Resolve(result);
  }

 private:
  const VectorStore* source;  // the store it was built from
  std::unique_ptr<VectorStore> compacted;
  Napi::Promise::Deferred promised;
  uint64_t removed;
};

// The first step: the compacted store built on the pool from the live documents, while queries
// run beside it (a write asked for meanwhile waits, so the store does not change under it).
class CompactOperation : public AsyncOperation {
 public:
  // thaw: a store opened from a snapshot is to take documents: its compacted self, in memory,
  // even with nothing dead (automatic too: no caller waits for it).
  CompactOperation(Napi::Env env, VectorStoreWrapper* wrapper, bool automatic, bool thaw = false)
      : AsyncOperation(env, wrapper, "compact", false), automatic(automatic || thaw), thaw(thaw) {}

  void Run() noexcept override {
    const VectorStore& store = wrapper->Store();
    removed = store.dead_count();
    // Nothing dead (an automatic one that another compaction has done already): nothing to do.
    if (thaw ? store.index_in_file() : removed != 0 && (!automatic || store.wants_compaction())) {
      try {
        built = store.compacted(cancel.get());
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    }
    Done();
  }

  AsyncOperation* TakeSuccessor(Napi::Env env) override {
    if (thaw) wrapper->SetThawQueued(false);
    if (!built) {
      wrapper->Store().compaction_pending().store(false);
      return nullptr;
    }
    handed = true;
    return new SwapOperation(env, wrapper, &wrapper->Store(), std::move(built), deferred, removed);
  }

  void Settle(Napi::Env env) override {
    if (handed) return;  // the swap settles the promise
    if (failed && !automatic) {
      deferred.Reject(Napi::Error::New(env, std::string("compact: ") + error_message(MEMORY_ALLOCATION_FAILED)).Value());
      return;
    }
    Napi::Object result = Napi::Object::New(env);
    result.Set("removed", Napi::Number::New(env, 0));
    deferred.Resolve(result);
  }

 private:
  bool automatic;
  bool thaw;
  std::unique_ptr<VectorStore> built;
  uint64_t removed = 0;
  bool failed = false;
  bool handed = false;
};

}  // namespace

// compactAsync(store) -> Promise of { removed }: the dead documents whose memory came back.
Napi::Value CompactAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  if (!wrapper->Store().is_finalized()) {
    Napi::Promise::Deferred refused = Napi::Promise::Deferred::New(env);
    refused.Reject(Napi::Error::New(env, error_message(NOT_FINALIZED)).Value());
    return refused.Promise();
  }
  wrapper->Store().compaction_pending().store(true);
  auto* op = new CompactOperation(env, wrapper, false);
  Napi::Promise promise = op->deferred.Promise();
  wrapper->Schedule(op);
  return promise;
}

void ThawBeforeAdding(VectorStoreWrapper* wrapper) {
  // One move is enough for the writes asked for before it is made: they wait behind it.
  if (!wrapper->Store().index_in_file() || wrapper->ThawQueued()) return;
  wrapper->SetThawQueued(true);
  wrapper->Store().compaction_pending().store(true);
  wrapper->Schedule(new CompactOperation(wrapper->Env(), wrapper, true, true));
}

void CompactWhenDue(VectorStoreWrapper* wrapper) {
  if (wrapper->Closing()) return;
  VectorStore& store = wrapper->Store();
  if (!store.wants_compaction() || store.compaction_pending().exchange(true)) return;
  wrapper->Schedule(new CompactOperation(wrapper->Env(), wrapper, true));
}

// storeStats(store) -> { documents, slots, dead, memory, screened }: the live documents, the slots
// they and the dead ones take until a compaction, the native memory the store reports to V8 (less
// the fixed part every store reports), and the slots the 8-bit copy of the embeddings holds (0:
// none). For tests and diagnostics; not part of the class.
// useScreen(on) -> { answered, returned }: whether vector passes screen with the 8-bit copy
// (true, the default) or are all answered by the float pass (false), for every store of the
// process; and the queries the screen has answered in the process so far, and those it took and
// left to the float pass. For tests and benchmarks that compare the two; not part of the class.
Napi::Value UseScreen(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() >= 1 && !info[0].IsUndefined()) {
    if (!info[0].IsBoolean()) throw Napi::TypeError::New(env, "useScreen(on): on must be true or false");
    EmbeddingScreen::use_screen(info[0].As<Napi::Boolean>().Value());
  }
  Napi::Object counts = Napi::Object::New(env);
  counts.Set("answered", Napi::Number::New(env, static_cast<double>(EmbeddingScreen::answered_queries())));
  counts.Set("returned", Napi::Number::New(env, static_cast<double>(EmbeddingScreen::returned_queries())));
  return counts;
}

Napi::Value StoreStats(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const VectorStore& store = VectorStoreWrapper::FromValue(info[0])->Store();
  Napi::Object stats = Napi::Object::New(env);
  stats.Set("documents", Napi::Number::New(env, static_cast<double>(store.size())));
  stats.Set("slots", Napi::Number::New(env, static_cast<double>(store.slot_count())));
  stats.Set("dead", Napi::Number::New(env, static_cast<double>(store.dead_count())));
  stats.Set("memory", Napi::Number::New(env, static_cast<double>(store.memory_usage())));
  stats.Set("screened", Napi::Number::New(env, static_cast<double>(store.screened_documents())));
  return stats;
}
