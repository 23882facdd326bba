#include "platform/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

namespace {

// Runs every task exactly once, whatever the number of workers, and hands out slots that are
// distinct among the threads running at once and below slots().
// The pool's size by default: a processor left to the caller, and never fewer than two workers
// (with one, the queries of one turn take the pool until their pass is done).
TEST(ThreadPoolTest, DefaultWorkersLeaveTheCallerAProcessorAndAreAtLeastTwo) {
  const std::pair<unsigned, unsigned> cases[] = {{1, 2}, {2, 2}, {3, 2}, {4, 3}, {15, 14}, {64, 63}};
  for (const auto& [processors, workers] : cases) EXPECT_EQ(ThreadPool::default_workers(processors), workers) << processors;
}

TEST(ThreadPoolTest, RunsEveryTaskOnceWithDistinctSlots) {
  for (unsigned workers : {0u, 1u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    ThreadPool pool(workers);
    EXPECT_EQ(pool.workers(), workers);
    for (size_t count : {size_t(0), size_t(1), size_t(7), size_t(1000)}) {
      SCOPED_TRACE(count);
      std::vector<std::atomic<int>> runs(count);
      std::vector<std::atomic<int>> busy(pool.slots());
      std::atomic<bool> clash{false}, out_of_range{false};
      pool.parallel_for(count, [&](size_t task, unsigned slot) {
        if (slot >= pool.slots()) {
          out_of_range = true;
          return;
        }
        if (busy[slot].fetch_add(1) != 0) clash = true;
        runs[task].fetch_add(1);
        busy[slot].fetch_sub(1);
      });
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
      EXPECT_FALSE(clash.load());
      EXPECT_FALSE(out_of_range.load());
    }
  }
}

// A limit of threads is kept: no more than max_threads slots take part at once.
TEST(ThreadPoolTest, KeepsTheThreadLimit) {
  ThreadPool pool(6);
  std::mutex mutex;
  std::set<unsigned> slots;
  pool.parallel_for(
      2000,
      [&](size_t, unsigned slot) {
        std::lock_guard<std::mutex> lock(mutex);
        slots.insert(slot);
      },
      3);
  EXPECT_LE(slots.size(), 3u);
  for (unsigned slot : slots) EXPECT_LT(slot, 3u);
}

// Work shared from a counter: when one thread is held up, the others take the tasks it would
// have had under a fixed split, so the blocked thread runs one task and the call still ends.
TEST(ThreadPoolTest, AHeldUpThreadHoldsUpOneTask) {
  ThreadPool pool(3);
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> held_slot{-1};
  std::vector<std::atomic<int>> per_slot(pool.slots());
  std::thread releaser([&] {
    // Releases the held task once every other task has run.
    while (std::accumulate(per_slot.begin(), per_slot.end(), 0,
                           [](int a, const std::atomic<int>& b) { return a + b.load(); }) < 99) {
      std::this_thread::yield();
    }
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    released_cv.notify_all();
  });
  pool.parallel_for(100, [&](size_t task, unsigned slot) {
    if (task == 0) {
      held_slot = static_cast<int>(slot);
      std::unique_lock<std::mutex> lock(mutex);
      released_cv.wait(lock, [&] { return released; });
    }
    per_slot[slot].fetch_add(1);
  });
  releaser.join();
  ASSERT_GE(held_slot.load(), 0);
  EXPECT_EQ(per_slot[static_cast<size_t>(held_slot.load())].load(), 1);
}

// Jobs run once each; a job may itself run a parallel_for on the same pool, even when every
// worker is busy with such a job, without deadlock.
TEST(ThreadPoolTest, JobsMayNestParallelWork) {
  ThreadPool pool(4);
  constexpr int JOBS = 32;
  std::atomic<int> done{0};
  std::atomic<long> total{0};
  for (int j = 0; j < JOBS; ++j) {
    ASSERT_TRUE(pool.submit([&] {
      std::atomic<long> sum{0};
      pool.parallel_for(100, [&](size_t task, unsigned) { sum += static_cast<long>(task); });
      total += sum.load();
      done.fetch_add(1);
    }));
  }
  while (done.load() < JOBS) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(total.load(), JOBS * 4950L);
}

// Jobs that wake every sleeping worker (a scan about to be posted), by the worker that takes
// them or by the caller (wake_now, every third round), run, and the workers woken for nothing
// go back to sleep and still join the parallel work that comes later: each round waits until a
// second thread has entered its tasks.
TEST(ThreadPoolTest, WorkersWokenForAJobStillJoinLaterWork) {
  ThreadPool pool(3);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.submit([&] { ran.fetch_add(1); }, true, round % 3 == 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 ? 1 : 0));
    std::mutex mutex;
    std::condition_variable entered;
    std::set<unsigned> slots;
    bool joined = false;
    pool.parallel_for(4, [&](size_t, unsigned slot) {
      std::unique_lock<std::mutex> lock(mutex);
      slots.insert(slot);
      entered.notify_all();
      if (entered.wait_for(lock, std::chrono::seconds(10), [&] { return slots.size() >= 2; })) joined = true;
    });
    EXPECT_TRUE(joined);
    while (ran.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Many callers at once, from threads of their own, each get their own results.
TEST(ThreadPoolTest, ConcurrentCallersAreKeptApart) {
  ThreadPool pool(4);
  std::vector<std::thread> callers;
  std::vector<long> sums(8, 0);
  for (size_t c = 0; c < sums.size(); ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        std::atomic<long> sum{0};
        pool.parallel_for(64, [&](size_t task, unsigned) { sum += static_cast<long>(task * (c + 1)); });
        sums[c] += sum.load();
      }
    });
  }
  for (auto& t : callers) t.join();
  for (size_t c = 0; c < sums.size(); ++c) EXPECT_EQ(sums[c], 50L * 2016 * static_cast<long>(c + 1));
}

// A stopped pool (or one that got no thread) refuses jobs and runs parallel work on its caller.
TEST(ThreadPoolTest, AStoppedPoolRunsOnItsCallers) {
  ThreadPool pool(2);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([&] { ran.fetch_add(1); }));
  while (ran.load() == 0) std::this_thread::yield();
  pool.stop();
  EXPECT_EQ(pool.workers(), 0u);
  EXPECT_FALSE(pool.submit([&] { ran.fetch_add(1); }));
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  pool.parallel_for(50, [&](size_t, unsigned) {
    if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
  });
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_EQ(ran.load(), 1);
}

// Stopping while jobs and parallel work are running lets them end and joins every worker.
TEST(ThreadPoolTest, StopsWhileBusy) {
  auto pool = std::make_unique<ThreadPool>(4);
  std::atomic<int> finished{0};
  std::thread caller([&] {
    for (int i = 0; i < 20; ++i) {
      pool->parallel_for(200, [&](size_t, unsigned) { std::this_thread::sleep_for(std::chrono::microseconds(20)); });
    }
    finished.fetch_add(1);
  });
  for (int j = 0; j < 8; ++j) {
    pool->submit([&] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pool->stop();
  caller.join();
  EXPECT_EQ(finished.load(), 1);
  pool.reset();
}

// A system that refuses threads leaves a smaller pool, which still runs everything.
TEST(ThreadPoolTest, MakesDoWithTheThreadsItGets) {
  for (unsigned granted : {0u, 1u, 3u}) {
    SCOPED_TRACE(granted);
    ThreadPool pool(8, granted);
    EXPECT_EQ(pool.workers(), granted);
    EXPECT_EQ(pool.slots(), granted + 1);
    std::atomic<long> sum{0};
    pool.parallel_for(500, [&](size_t task, unsigned slot) {
      EXPECT_LE(slot, granted);
      sum += static_cast<long>(task);
    });
    EXPECT_EQ(sum.load(), 124750L);
    std::atomic<bool> ran{false};
    EXPECT_EQ(pool.submit([&] { ran = true; }), granted > 0);
    if (granted > 0) {
      while (!ran.load()) std::this_thread::yield();
    }
  }
}

// The worker index names pool threads only.
TEST(ThreadPoolTest, WorkerIndexIsZeroOffThePool) {
  EXPECT_EQ(ThreadPool::worker_index(), 0u);
  ThreadPool pool(2);
  std::atomic<unsigned> seen{0};
  ASSERT_TRUE(pool.submit([&] { seen = ThreadPool::worker_index(); }));
  while (seen.load() == 0) std::this_thread::yield();
  EXPECT_GE(seen.load(), 1u);
  EXPECT_LE(seen.load(), 2u);
}

}  // namespace
