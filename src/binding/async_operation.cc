#include "async_operation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "js_arguments.h"
#include "platform/system_calls.h"
#include "platform/thread_pool.h"
#include "vector_store_wrapper.h"

namespace {

// Native jobs that outlive the call that started them, counted per environment (a terminated
// worker waits for its own before its stores are destroyed) and for the whole process (exit
// waits for every one before the module's statics go). Each may carry a cancel flag, which
// teardown sets so that a long load stops at its next file.
class JobTracker {
 public:
  void begin(const std::shared_ptr<std::atomic<bool>>& cancel) {
    std::lock_guard<std::mutex> lock(mutex);
    ++jobs;
    if (cancel) cancels.push_back(cancel);
  }
  void end(const std::shared_ptr<std::atomic<bool>>& cancel) {
    std::lock_guard<std::mutex> lock(mutex);
    --jobs;
    if (cancel) {
      auto it = std::find(cancels.begin(), cancels.end(), cancel);
      if (it != cancels.end()) cancels.erase(it);
    }
    done.notify_all();
  }
  // Sets every cancel flag and waits until no job is left or limit has passed.
  void cancel_and_wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    for (const auto& cancel : cancels) cancel->store(true);
    done.wait_for(lock, limit, [this] { return jobs == 0; });
  }

 private:
  std::mutex mutex;
  std::condition_variable done;
  size_t jobs = 0;
  std::vector<std::shared_ptr<std::atomic<bool>>> cancels;
};

// Never destroyed: exit uses it after other statics may be gone.
JobTracker& ProcessJobs() {
  static JobTracker* jobs = new JobTracker;
  return *jobs;
}

// The native memory of a store destroyed in the background from which the heap it frees is
// given back to the system.
constexpr uint64_t HEAP_RELEASE_BYTES = uint64_t{64} << 20;

}  // namespace

void DestroyInBackground(VectorStore* store) {
  if (!store) return;
  ProcessJobs().begin(nullptr);  // exit waits for it
  // What a large store freed on the heap (its documents' term counts, the index's lists) goes
  // back to the system: a compacted store's old self is most of the store. A small one's is not
  // worth it: the trim walks the whole heap, madvising every free page under the heap's locks
  // (about 170 calls for an empty store: a trim after each makes a loop that makes and drops
  // empty stores 15 to 40 times slower).
  const bool release = store->memory_usage() >= HEAP_RELEASE_BYTES;
  const bool posted = ThreadPool::shared().submit([store, release] {
    delete store;
    if (release) platform::release_free_heap();
    ProcessJobs().end(nullptr);
  });
  if (!posted) {
    delete store;
    ProcessJobs().end(nullptr);
  }
}

namespace {

// How long teardown waits for running jobs: a cancelled load ends at its next file, a query or
// an add within their pass, so this bounds only a system that has stopped running our threads.
constexpr std::chrono::milliseconds TEARDOWN_LIMIT{30'000};

void SettleOperation(Napi::Env env, Napi::Function, void*, AsyncOperation* op);
using Completions = Napi::TypedThreadSafeFunction<void, AsyncOperation, SettleOperation>;

}  // namespace

// What the module keeps per environment (the main thread and each worker thread).
struct EnvironmentState {
  Completions completions;
  std::atomic<uint64_t> completions_posted{0};  // completions queued on the channel so far
  size_t unsettled = 0;  // operations not yet settled: the channel keeps the loop alive meanwhile
  JobTracker jobs;
  // Completions that the channel has handed over, settled in slices (see SettleNext).
  std::deque<AsyncOperation*> ready;
  Napi::FunctionReference settle_soon;  // lib/async.js's scheduler of slices; empty: settle at once
  bool slice_scheduled = false;
  bool closing = false;  // the environment is being torn down
  uint64_t next_token = 1;
  std::shared_ptr<DroppedStores> dropped = std::make_shared<DroppedStores>(&VectorStoreWrapper::ReleaseCollected);
  JsHelpers helpers;
};

// A job started on the JavaScript thread that the trackers count until it ends.
class TrackedJob {
 public:
  TrackedJob(EnvironmentState* state, std::shared_ptr<std::atomic<bool>> cancel)
      : state(state), cancel(std::move(cancel)) {
    state->jobs.begin(this->cancel);
    ProcessJobs().begin(this->cancel);
  }
  ~TrackedJob() {
    ProcessJobs().end(cancel);
    state->jobs.end(cancel);
  }
  TrackedJob(const TrackedJob&) = delete;
  TrackedJob& operator=(const TrackedJob&) = delete;

 private:
  EnvironmentState* state;
  std::shared_ptr<std::atomic<bool>> cancel;
};

std::shared_ptr<DroppedStores> EnvironmentDroppedStores(Napi::Env env) {
  return env.GetInstanceData<EnvironmentState>()->dropped;
}

JsHelpers& EnvironmentHelpers(Napi::Env env) { return env.GetInstanceData<EnvironmentState>()->helpers; }


AsyncOperation::AsyncOperation(Napi::Env env, VectorStoreWrapper* wrapper, const char* name, bool write)
    : name(name),
      write(write),
      wrapper(wrapper),
      state(env.GetInstanceData<EnvironmentState>()),
      deferred(Napi::Promise::Deferred::New(env)),
      keep_alive(Napi::Persistent(wrapper->Value())),
      cancel(std::make_shared<std::atomic<bool>>(false)),
      token(state->next_token++) {
  if (state->unsettled++ == 0) state->completions.Ref(env);
}

AsyncOperation::~AsyncOperation() = default;

void AsyncOperation::Start(bool wake_all, bool wake_now) {
  Begin();
  VectorStoreWrapper* const owner = wrapper;  // the operation itself may be gone once Run returns
  if (!ThreadPool::shared().submit([this, owner] {
        Run();
        owner->OperationLeft();
      }, wake_all, wake_now)) {
    Run();
    owner->OperationLeft();
  }
}

void AsyncOperation::Begin() {
  job = std::make_unique<TrackedJob>(state, cancel);
  wrapper->OperationEntered();
}

void AsyncOperation::Done() noexcept {
  std::unique_ptr<TrackedJob> finished = std::move(job);
  // Once posted, the operation may be settled and freed on the JavaScript thread at once: only
  // the environment's state, which the job keeps alive until it ends, is touched after that.
  EnvironmentState* const environment = state;
  const napi_status status = environment->completions.NonBlockingCall(this);
  (void)status;  // the environment is closing: the operation is dropped with it
  environment->completions_posted.fetch_add(1, std::memory_order_release);
}

void AsyncOperation::NoticeCompletionSoon() noexcept {
  posted_at_notice = state->completions_posted.load(std::memory_order_acquire);
  const uintptr_t notice = reinterpret_cast<uintptr_t>(this) | NOTICE_TAG;
  (void)state->completions.NonBlockingCall(reinterpret_cast<AsyncOperation*>(notice));
}

bool AsyncOperation::AloneInEnvironment() const { return state->unsettled == 1; }

VectorStoreWrapper* StoreArgument(const Napi::CallbackInfo& info) {
  VectorStoreWrapper* wrapper = VectorStoreWrapper::FromValue(info[0]);
  wrapper->CheckOpen(info.Env());
  return wrapper;
}

namespace {

// A lone query's notice that its completion is a fraction of a millisecond away: the
// JavaScript thread, which would otherwise sleep until the completion wakes it (a wake-up of a
// tenth of a millisecond or more, more on a virtual machine), is awake already, and waits for
// it here, at most NOTICE_WAIT, yielding its core to any other thread that wants it. The
// completion is queued behind the notice, so the channel dispatches it next.
constexpr std::chrono::microseconds NOTICE_WAIT{1500};

void AwaitCompletion(EnvironmentState* state, uint64_t posted) {
  const auto until = std::chrono::steady_clock::now() + NOTICE_WAIT;
  while (state->completions_posted.load(std::memory_order_acquire) == posted) {
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::yield();
  }
}

// The environment is being torn down: no JavaScript can run, and the operation's references and
// promise go with it; only its own memory is freed.
void DropOperation(AsyncOperation* op) {
  op->keep_alive.SuppressDestruct();
  delete op;
}

void SettleNow(Napi::Env env, AsyncOperation* op) {
  EnvironmentState* state = op->state;
  try {
    op->wrapper->Finished(op);
    Napi::HandleScope scope(env);
    op->Settle(env);
  } catch (const Napi::Error&) {
    // Nothing can be thrown while the environment shuts down.
  }
  delete op;
  if (--state->unsettled == 0) state->completions.Unref(env);
}

// The channel hands completions over on the JavaScript thread. Once lib/async.js has given its
// scheduler, they wait in ready, in the order they completed, and it settles them a slice at a
// time (see there); else, or when it is the only operation not yet settled, each settles as it
// comes.
void SettleOperation(Napi::Env env, Napi::Function, void*, AsyncOperation* op) {
  const uintptr_t bits = reinterpret_cast<uintptr_t>(op);
  if (bits & AsyncOperation::NOTICE_TAG) {
    // The operation is alive (its completion is still to come on this channel) and counted.
    if (env != nullptr) {
      AsyncOperation* const notified = reinterpret_cast<AsyncOperation*>(bits & ~AsyncOperation::NOTICE_TAG);
      AwaitCompletion(notified->state, notified->posted_at_notice);
    }
    return;
  }
  EnvironmentState* const state = op->state;
  if (env == nullptr || state->closing) return DropOperation(op);
  // Alone (nothing else of the environment unsettled), it has nothing to wait behind: at once.
  if (state->settle_soon.IsEmpty() || (state->unsettled == 1 && state->ready.empty())) return SettleNow(env, op);
  state->ready.push_back(op);
  if (state->slice_scheduled) return;
  state->slice_scheduled = true;
  try {
    state->settle_soon.Call({});
  } catch (const Napi::Error&) {
    // The scheduler could not be called (an environment that shuts down): what is ready settles
    // now, as it would without one.
    state->slice_scheduled = false;
    while (!state->ready.empty()) {
      AsyncOperation* const first = state->ready.front();
      state->ready.pop_front();
      SettleNow(env, first);
    }
  }
}

}  // namespace

// settleWith(scheduler): from now on the environment's completions wait until scheduler() has
// arranged for settleNext to be called (once per call of it, which comes when the first of them
// arrives).
void SettleWith(const Napi::CallbackInfo& info) {
  EnvironmentState* state = info.Env().GetInstanceData<EnvironmentState>();
  state->settle_soon = Napi::Persistent(info[0].As<Napi::Function>());
}

// settleNext() -> whether a completion was settled: settles the first that waits; once none is
// left the scheduler is called again for the next one to come.
Napi::Value SettleNext(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  EnvironmentState* state = env.GetInstanceData<EnvironmentState>();
  if (state->ready.empty()) {
    state->slice_scheduled = false;
    return Napi::Boolean::New(env, false);
  }
  AsyncOperation* const op = state->ready.front();
  state->ready.pop_front();
  SettleNow(env, op);
  return Napi::Boolean::New(env, true);
}

namespace {

// Stops long native work of an environment that is being torn down (a worker terminated): sets
// the cancel flags of its jobs and waits for them, before its stores are destroyed.
void CleanupEnvironment(void* data) {
  auto* state = static_cast<EnvironmentState*>(data);
  state->jobs.cancel_and_wait(TEARDOWN_LIMIT);
  state->closing = true;
  for (AsyncOperation* op : state->ready) DropOperation(op);
  state->ready.clear();
  state->settle_soon.Reset();  // deleted while the environment can still delete it
  state->helpers.make_read_numbers.Reset();
  state->helpers.make_metadata_parts.Reset();
  state->dropped->close();
}

// At exit: every job of the process is cancelled and waited for, then the pool's threads end,
// before the statics that the jobs use are destroyed.
void CleanupProcess() {
  ProcessJobs().cancel_and_wait(TEARDOWN_LIMIT);
  ThreadPool::stop_shared();
}

}  // namespace

void InitAsyncOperations(Napi::Env env) {
  static std::once_flag process_hook;
  std::call_once(process_hook, [] { std::atexit(CleanupProcess); });
  auto* state = new EnvironmentState;
  state->completions = Completions::New(env, "vecfuse", 0, 1);
  state->completions.Unref(env);
  env.SetInstanceData<EnvironmentState>(state);  // deleted with the environment
  napi_add_env_cleanup_hook(env, CleanupEnvironment, state);
}
