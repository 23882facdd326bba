#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/system_calls.h"
#include "platform/thread_pool.h"

// Maps the pages of [start, end) (page-aligned) ahead of use, stretches of `stretch` bytes (a
// multiple of any page size) side by side on the pool, with no change to any byte
// (platform::populate_pages: MADV_POPULATE_READ or MADV_POPULATE_WRITE where the kernel has them,
// else a loop that touches each page).
inline void populate_pages(uintptr_t start, uintptr_t end, platform::PageUse use, uintptr_t stretch) {
  if (end <= start) return;
  const size_t tasks = static_cast<size_t>((end - start + stretch - 1) / stretch);
  ThreadPool::shared().parallel_for(tasks, [&](size_t task, unsigned) {
    const uintptr_t first = start + task * stretch;
    const uintptr_t last = std::min(end, first + stretch);
    platform::populate_pages(reinterpret_cast<void*>(first), last - first, use);
  });
}
