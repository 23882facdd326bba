#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/system_calls.h"
#include "platform/mutex.h"

// The worker threads that every store of the process shares: the scans of vector and hybrid
// search, finalization, and the background jobs of the asynchronous methods and of addDocument
// (a load, a batch of additions, a batch of queries, an index flush, a page warm-up) all run
// here. There is no thread per store.
//
// Work comes in two forms:
// - parallel_for(count, fn): fn(task, slot) for every task in [0, count). The caller takes part,
//   and idle workers join it; every thread claims the next task from one counter, so a thread
//   that the system runs late (a core busy with another process) holds up one task, not a fixed
//   share. Returns when every task has run. slot is below slots() and distinct among the threads
//   that run tasks of one call, for per-thread scratch. Nested calls (from inside a task or a job)
//   cannot deadlock: their caller runs whatever no worker takes.
// - submit(job): job() once on a worker. False when the pool has no worker (threads refused or
//   the pool stopped); the caller then does the work itself.
//
// Jobs and tasks are taken in the order they were posted. An idle worker watches for new work
// for SPIN, then sleeps until work is posted (see doorbell). The pool starts as many workers as the system lets it (up to the
// number asked for): a refused thread leaves a smaller pool, and a pool of no workers still runs
// every parallel_for on its caller. stop() lets running tasks end, joins the workers, and leaves
// a pool that runs everything on its callers; the destructor stops.
class ThreadPool {
 public:
  // The module's pool, started on first use with default_workers of the processors the process
  // may run on, or VECFUSE_THREADS workers when that is set.
  static ThreadPool& shared();
  // One worker fewer than the processors, and at least two: the thread that calls into the
  // module (Node's JavaScript thread) keeps a processor of its own while the pool works for it,
  // and takes part in its own parallel work, so that work still runs on every processor. A
  // server's event loop then answers while queries run, instead of waiting for a core behind the
  // workers (bench/async.bench.mjs --threads; README, Concurrency). A pool of one worker runs
  // each turn's queries (their preparation and their pass, one job) before it can prepare the
  // next turn's, so the queries that arrive during a pass never wait together for the next one:
  // on 2 processors one worker answered 50 callers' hybrid queries at 171/s, two at 4,760/s.
  static unsigned default_workers(unsigned processors);
  // Stops the module's pool if it was started (the process is exiting); later uses run on their
  // callers.
  static void stop_shared() noexcept;

  // refuse_after: a test of a system that refuses threads; starts beyond it fail.
  explicit ThreadPool(unsigned workers, unsigned refuse_after = ~0u);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Worker threads running (0 once stopped).
  unsigned workers() const { return worker_count.load(); }
  // Upper bound of the slots parallel_for hands out: workers + 1 (the caller), as started.
  unsigned slots() const { return static_cast<unsigned>(threads.size()) + 1; }

  // At most max_threads threads (caller included) take part; 0 means no limit.
  template <class Fn>
  void parallel_for(size_t count, Fn&& fn, unsigned max_threads = 0) {
    auto call = [](void* context, size_t task, unsigned slot) { (*static_cast<Fn*>(context))(task, slot); };
    run(count, call, &fn, max_threads);
  }

  // wake_all: the job will soon post parallel work for every thread (a scan), so every sleeping
  // worker is woken as the job starts, to watch for it, rather than one by one once it is
  // posted; a worker that finds nothing goes back to sleep after SPIN. The caller wakes one
  // worker only: the one that takes the job wakes the rest, so that the cost of the wake-ups
  // stays off the caller's thread. wake_now: the caller makes the broadcast itself, for a caller
  // with nothing else to do meanwhile (the JavaScript thread waiting for one query): the workers
  // then wake together with the one that takes the job, a wake-up sooner.
  bool submit(std::function<void()> job, bool wake_all = false, bool wake_now = false) noexcept;

  // Stops the workers after their running tasks; jobs still waiting are dropped unrun (the
  // module waits for its own jobs before it stops the pool at exit).
  void stop() noexcept;

  // 1 + the worker's index on a worker thread of any pool, 0 on every other thread.
  static unsigned worker_index();

 private:
  using TaskFn = void (*)(void* context, size_t task, unsigned slot);
  struct Work {
    TaskFn call = nullptr;
    void* context = nullptr;
    size_t count = 0;
    unsigned max_threads = 0;
    std::atomic<size_t> next{0};        // next task to claim
    std::atomic<unsigned> joined{0};    // threads that took a slot
    size_t finished = 0;                // tasks run; guarded by mutex
    unsigned active = 0;                // workers inside the work; guarded by mutex
    std::function<void()> job;          // a submitted job (count 1), owned by the queue
    bool wake_all = false;              // the job's taker wakes every sleeping worker
  };

  void run(size_t count, TaskFn call, void* context, unsigned max_threads);
  void worker_loop() noexcept;
  // Claims and runs tasks of work with the given slot; returns how many it ran.
  static size_t run_tasks(Work& work, unsigned slot) noexcept;
  // Whether a worker may still join work: tasks left and room under its thread limit.
  static bool open(const Work& work);

  Mutex mutex;
  CondVar finished;  // a part of some work has ended
  std::deque<Work*> queue GUARDED_BY(mutex);
  bool stopping GUARDED_BY(mutex) = false;
  size_t sleepers GUARDED_BY(mutex) = 0;  // workers waiting on the doorbell
  // Sleeping workers wait for the doorbell to move; it moves, under the mutex, whenever they are
  // to look again: work posted, a wake-all, stopping. On Linux ringing it takes no lock of its
  // own (a futex): a condition variable's signal may wait until the workers that an earlier call
  // woke have got a core, which on a busy machine held the JavaScript thread for milliseconds
  // when it posted a query.
  platform::Doorbell doorbell;
  std::atomic<uint64_t> posted{0};         // moves whenever work is queued
  std::atomic<bool> stopping_flag{false};  // stopping, for the spin outside the lock
  // How long an idle worker watches for new work, yielding between looks, before it sleeps.
  static constexpr std::chrono::microseconds SPIN{300};
  std::vector<std::thread> threads;
  std::atomic<unsigned> worker_count{0};
};
