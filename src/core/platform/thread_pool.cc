#include "platform/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/per_thread.h"
#include "platform/system_calls.h"
#include "platform/mutex.h"

namespace {

// 1 + a worker's index, on the worker threads of every pool. A worker that cannot store it reads
// 0 like any other thread: the index only spreads the workers over per-thread resources (a
// store's arenas), which every thread may share.
ThreadNumber this_worker;

Mutex shared_pool_mutex;
// The module's pool, made on first use and never deleted: stop_shared ends its threads at exit.
ThreadPool* shared_pool GUARDED_BY(shared_pool_mutex) = nullptr;
bool shared_stopped GUARDED_BY(shared_pool_mutex) = false;

}  // namespace

ThreadPool& ThreadPool::shared() {
  MutexLock lock(shared_pool_mutex);
  if (!shared_pool) {
    unsigned workers = default_workers(platform::processor_count());
    // VECFUSE_THREADS=n sizes the pool (0: everything runs on its callers), for tests and
    // machines shared with other work.
    if (const char* wanted = std::getenv("VECFUSE_THREADS")) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(wanted, &end, 10);
      if (end != wanted && *end == '\0' && n <= 4096) workers = static_cast<unsigned>(n);
    }
    shared_pool = new ThreadPool(shared_stopped ? 0 : workers);
  }
  return *shared_pool;
}

unsigned ThreadPool::default_workers(unsigned processors) { return processors > 2 ? processors - 1 : 2; }

void ThreadPool::stop_shared() noexcept {
  MutexLock lock(shared_pool_mutex);
  shared_stopped = true;
  if (shared_pool) shared_pool->stop();
}

unsigned ThreadPool::worker_index() { return static_cast<unsigned>(this_worker.get()); }

ThreadPool::ThreadPool(unsigned workers, unsigned refuse_after) {
  try {
    threads.reserve(workers);
  } catch (...) {
    return;  // no room for the list: a pool of no workers
  }
  for (unsigned i = 0; i < workers; ++i) {
    if (i >= refuse_after) break;  // as when std::thread throws below
    try {
      threads.emplace_back([this, i] {
        (void)this_worker.set(i + 1);
        worker_loop();
      });
    } catch (...) {
      break;  // the system refuses further threads: the pool makes do with those it has
    }
  }
  worker_count.store(static_cast<unsigned>(threads.size()));
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::stop() noexcept {
  {
    MutexLock lock(mutex);
    if (stopping) return;
    stopping = true;
    stopping_flag.store(true);
    doorbell.move();
  }
  doorbell.wake_all();
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  worker_count.store(0);
  MutexLock lock(mutex);
  // Parallel work still listed belongs to callers that run it themselves; jobs are dropped.
  for (Work* work : queue) {
    if (work->job) delete work;
  }
  queue.clear();
}

bool ThreadPool::open(const Work& work) {
  if (work.job) return true;
  if (work.next.load() >= work.count) return false;
  return work.max_threads == 0 || work.joined.load() + 1 < work.max_threads;
}

size_t ThreadPool::run_tasks(Work& work, unsigned slot) noexcept {
  size_t ran = 0;
  for (;;) {
    const size_t task = work.next.fetch_add(1);
    if (task >= work.count) return ran;
    work.call(work.context, task, slot);
    ++ran;
  }
}

void ThreadPool::worker_loop() noexcept {
  MutexLock lock(mutex);
  for (;;) {
    Work* work = nullptr;
    auto find = [&]() REQUIRES(mutex) {
      if (stopping) return true;
      for (Work* w : queue) {
        if (open(*w)) {
          work = w;
          return true;
        }
      }
      return false;
    };
    if (!find()) {
      // Work often comes back within microseconds (the next scan of a batch, the next document's
      // numbers, the next query of a caller that awaits each in turn): a short watch of the
      // posting counter takes it without the cost of a wake-up, which on a virtual machine is
      // tens of microseconds for the poster and as many again before the worker runs. The
      // worker yields its core between looks, so that a thread that wants the core (the
      // JavaScript thread settling what the work answered, another process) gets it at once.
      const uint64_t seen = posted.load();
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + SPIN;
      while (posted.load() == seen && !stopping_flag.load()) {
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::yield();
      }
      lock.lock();
      if (!find()) {
        // Whoever posts after this moves the doorbell under the lock, so the wait ends at once.
        ++sleepers;
        const uint32_t rung = doorbell.value();
        lock.unlock();
        doorbell.wait(rung);
        lock.lock();
        --sleepers;
        continue;  // look again; woken to watch for work about to come, spin again
      }
    }
    if (stopping) return;
    if (work->job) {
      queue.erase(std::find(queue.begin(), queue.end(), work));
      // The poster of a job that asked to wake every worker woke this one only: the broadcast
      // (a wake-up per sleeping thread, tens of microseconds in all) is made here, off the
      // poster's thread, which is often the JavaScript thread.
      const bool wake_others = work->wake_all && sleepers > 0;
      if (wake_others) doorbell.move();
      lock.unlock();
      if (wake_others) doorbell.wake_all();
      work->job();
      delete work;
      lock.lock();
      continue;
    }
    const unsigned slot = work->joined.fetch_add(1) + 1;
    ++work->active;
    if (!open(*work)) queue.erase(std::find(queue.begin(), queue.end(), work));
    lock.unlock();
    const size_t ran = run_tasks(*work, slot);
    lock.lock();
    work->finished += ran;
    --work->active;
    finished.notify_all();
  }
}

void ThreadPool::run(size_t count, TaskFn call, void* context, unsigned max_threads) {
  if (count == 0) return;
  if (count == 1 || max_threads == 1 || worker_count.load() == 0) {
    for (size_t task = 0; task < count; ++task) call(context, task, 0);
    return;
  }
  Work work;
  work.call = call;
  work.context = context;
  work.count = count;
  work.max_threads = max_threads;
  size_t helpers = std::min<size_t>(count - 1, worker_count.load());
  if (max_threads != 0) helpers = std::min<size_t>(helpers, max_threads - 1);
  size_t asleep = 0;
  bool all = false;
  {
    MutexLock lock(mutex);
    if (stopping) helpers = 0;
    if (helpers) {
      queue.push_back(&work);
      posted.fetch_add(1);
    }
    asleep = std::min(helpers, sleepers);
    all = asleep == sleepers;
    if (asleep) doorbell.move();
  }
  // Spinning workers see the posting counter move; only sleeping ones need a wake-up.
  if (all && asleep) {
    doorbell.wake_all();
  } else {
    for (size_t i = 0; i < asleep; ++i) doorbell.wake_one();
  }
  const size_t ran = run_tasks(work, 0);
  MutexLock lock(mutex);
  auto listed = std::find(queue.begin(), queue.end(), &work);
  if (listed != queue.end()) queue.erase(listed);
  work.finished += ran;
  finished.wait(lock, [&] { return work.finished == work.count && work.active == 0; });
}

bool ThreadPool::submit(std::function<void()> job, bool wake_all, bool wake_now) noexcept {
  Work* work = nullptr;
  try {
    work = new Work;
    work->count = 1;
    work->job = std::move(job);
  } catch (...) {
    delete work;
    return false;
  }
  {
    MutexLock lock(mutex);
    if (stopping || threads.empty()) {
      delete work;
      return false;
    }
    work->wake_all = wake_all && !wake_now;
    queue.push_back(work);
    posted.fetch_add(1);
    if (sleepers == 0) return true;
    doorbell.move();
  }
  if (wake_all && wake_now) {
    doorbell.wake_all();
  } else {
    doorbell.wake_one();  // the worker that takes a wake_all job wakes the others
  }
  return true;
}
