#pragma once

#include <pthread.h>

#include <cstdint>
#include <new>

// Per-thread objects without C++ thread_local storage.
//
// This module is loaded with dlopen, so the C library keeps any thread_local variable of it in
// dynamic thread-local storage: a thread's block is allocated when the thread first touches such
// a variable, and a thread_local object with a destructor registers it with another allocation.
// Under an address-space limit either allocation can fail, and the C library then ends the whole
// process ("cannot allocate memory for thread-local data", "failed to register TLS destructor")
// instead of reporting the failure. A POSIX thread-specific key fails softly: a value that cannot
// be stored is an error code, and a per-thread object that cannot be made is a null pointer (or a
// std::bad_alloc) that the caller handles like any other allocation that fails. The module
// therefore keeps no thread_local variable at all (a test reads the module's program headers for
// a thread-local segment); each per-thread object lives behind a key, is made on the thread's
// first use and is destroyed when the thread ends.
//
// Instances are static objects (their keys are made when the module is loaded). Neither class
// has a destructor: a key lasts as long as the process, so a thread that ends after the module's
// static objects are destroyed still finds its object and frees it.

template <class T>
class PerThread {
 public:
  PerThread() noexcept : usable(pthread_key_create(&key, destroy) == 0) {}
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // The calling thread's object, made (value-initialized) on its first use; null when it cannot
  // be made or kept.
  T* find() noexcept {
    if (!usable) return nullptr;
    if (void* object = pthread_getspecific(key)) return static_cast<T*>(object);
    T* made = nullptr;
    try {
      made = new T();
    } catch (...) {
      return nullptr;
    }
    if (pthread_setspecific(key, made) != 0) {
      delete made;
      return nullptr;
    }
    return made;
  }

  // The same object; std::bad_alloc when it cannot be had.
  T& get() {
    T* object = find();
    if (object == nullptr) throw std::bad_alloc();
    return *object;
  }

 private:
  static void destroy(void* object) noexcept { delete static_cast<T*>(object); }

  pthread_key_t key{};
  bool usable;
};

// One number per thread, 0 on a thread that has not set it (or could not).
class ThreadNumber {
 public:
  ThreadNumber() noexcept : usable(pthread_key_create(&key, nullptr) == 0) {}
  ThreadNumber(const ThreadNumber&) = delete;
  ThreadNumber& operator=(const ThreadNumber&) = delete;

  // False when the value cannot be stored; the thread then reads 0.
  bool set(uintptr_t value) noexcept {
    return usable && pthread_setspecific(key, reinterpret_cast<void*>(value)) == 0;
  }
  uintptr_t get() const noexcept { return usable ? reinterpret_cast<uintptr_t>(pthread_getspecific(key)) : 0; }

 private:
  pthread_key_t key{};
  bool usable;
};
