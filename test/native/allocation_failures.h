#pragma once

// Allocation failures for a test binary: its operator new fails, on the thread that arms it, once
// a given number of allocations have succeeded, and from then on (memory that has run out stays
// out): every allocation of a call can be made the first to fail in turn. The replacements are
// definitions, so exactly one source file of a binary includes this header.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
thread_local long allocations_before_failure = -1;  // -1: no failure armed
thread_local bool fail_only_once = false;           // the armed failure, then success again

void* allocate_or_fail(size_t size) noexcept {
  if (allocations_before_failure == 0) {
    if (fail_only_once) allocations_before_failure = -1;
    return nullptr;
  }
  if (allocations_before_failure > 0) --allocations_before_failure;
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(size_t size) {
  if (void* p = allocate_or_fail(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  if (void* p = allocate_or_fail(size)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate_or_fail(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate_or_fail(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
