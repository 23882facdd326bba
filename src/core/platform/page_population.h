#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "platform/thread_pool.h"

// Asks the kernel to map the pages of [start, end) (page-aligned) ahead of use, stretches of
// `stretch` bytes (a multiple of any page size) side by side on the pool: advice is
// MADV_POPULATE_READ or MADV_POPULATE_WRITE. Only a hint: a kernel without them refuses it and
// the pages fault in on use.
inline void populate_pages(uintptr_t start, uintptr_t end, int advice, uintptr_t stretch) {
  if (end <= start) return;
  const size_t tasks = static_cast<size_t>((end - start + stretch - 1) / stretch);
  ThreadPool::shared().parallel_for(tasks, [&](size_t task, unsigned) {
    const uintptr_t first = start + task * stretch;
    const uintptr_t last = std::min(end, first + stretch);
    madvise(reinterpret_cast<void*>(first), last - first, advice);
  });
}
