#pragma once

// The core's locks, annotated for clang's thread-safety analysis (-Wthread-safety): a member
// marked GUARDED_BY(m) is read and written only with m held, a function marked REQUIRES(m) is
// called only with it held, and the compiler checks both (CI builds the core so, warnings as
// errors). Mutex, SharedMutex and their scoped locks are std::mutex, std::shared_mutex and their
// locks with the annotations; CondVar is std::condition_variable waiting on a MutexLock.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VECFUSE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VECFUSE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VECFUSE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VECFUSE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VECFUSE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VECFUSE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VECFUSE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VECFUSE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VECFUSE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VECFUSE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VECFUSE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VECFUSE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VECFUSE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VECFUSE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VECFUSE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VECFUSE_THREAD_ANNOTATION(no_thread_safety_analysis)

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m.lock(); }
  void unlock() RELEASE() { m.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex m;
};

// Holds a Mutex for its scope; may release it for a stretch (unlock, then lock) and wait on a
// CondVar with it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : held(mutex.m) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { held.unlock(); }
  void lock() ACQUIRE() { held.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> held;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { m.lock(); }
  void unlock() RELEASE() { m.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m.unlock_shared(); }

 private:
  std::shared_mutex m;
};

// Holds a SharedMutex for its scope, alone (WriterLock) or beside other readers (ReaderLock).
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex(mutex) { mutex.lock(); }
  ~WriterLock() RELEASE() { mutex.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex(mutex) { mutex.lock_shared(); }
  ~ReaderLock() RELEASE() { mutex.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex;
};

// std::condition_variable over a MutexLock. The predicate of a wait runs with the lock held,
// which the analysis cannot see through the call: a predicate that reads guarded members says
// so with REQUIRES on the lambda, or reads them through a function that does.
class CondVar {
 public:
  void notify_one() noexcept { cv.notify_one(); }
  void notify_all() noexcept { cv.notify_all(); }
  void wait(MutexLock& lock) { cv.wait(lock.held); }
  template <class Predicate>
  void wait(MutexLock& lock, Predicate ready) {
    cv.wait(lock.held, ready);
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& limit, Predicate ready) {
    return cv.wait_for(lock.held, limit, ready);
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& until, Predicate ready) {
    return cv.wait_until(lock.held, until, ready);
  }

 private:
  std::condition_variable cv;
};
