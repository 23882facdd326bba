#include "search/keyword_scratch.h"


#include "platform/page_population.h"
#include "platform/system_calls.h"
#include "search/ranked_search.h"
#include "platform/mutex.h"

namespace {

// The process's keyword scratches, each lent to one ranking at a time and kept for the next,
// whatever thread runs it. A scratch of a store of n documents holds 8n bytes of scores (8 MB at
// 1M): the first ranking to grow one writes all its fresh pages, which costs several times a warm
// ranking. Kept per thread, every thread of the pool paid that on its own first ranking, so a
// store's first keyword queries were slow whichever thread took them; lent from one shelf, a
// scratch grown once (by a ranking, or ahead of one by prepare_keyword_scratch) serves every
// later ranking, and there are only as many scratches as rankings ever ran at once.
class ScratchShelf {
 public:
  // A scratch for a store of n documents: the smallest free one that is large enough, else the
  // largest free one (grown by the caller), else a new one.
  std::unique_ptr<KeywordScratch> take(uint64_t n) {
    {
      MutexLock lock(mutex);
      // Large enough beats too small; of two large enough the smaller, of two too small the larger.
      auto better = [n](uint64_t have, uint64_t kept) {
        if ((have >= n) != (kept >= n)) return have >= n;
        return have >= n ? have < kept : have > kept;
      };
      size_t best = free.size();
      for (size_t i = 0; i < free.size(); ++i) {
        if (best == free.size() || better(free[i]->acc.size(), free[best]->acc.size())) best = i;
      }
      if (best != free.size()) {
        std::unique_ptr<KeywordScratch> s = std::move(free[best]);
        free.erase(free.begin() + static_cast<ptrdiff_t>(best));
        return s;
      }
    }
    return std::make_unique<KeywordScratch>();
  }
  // Back on the shelf (s cleared by its ranking); dropped when the shelf has no room for it.
  void put(std::unique_ptr<KeywordScratch> s) noexcept {
    MutexLock lock(mutex);
    try {
      free.push_back(std::move(s));
    } catch (...) {
    }
  }

 private:
  Mutex mutex;
  std::vector<std::unique_ptr<KeywordScratch>> free GUARDED_BY(mutex);
};

// Never destroyed: a ranking on a pool thread may still return its scratch while the process's
// static objects are destroyed at exit.
ScratchShelf& scratch_shelf() {
  static ScratchShelf* const shelf = new ScratchShelf();
  return *shelf;
}

// Documents a ranking's lists have room for in a scratch made ready ahead (1 MB).
constexpr uint64_t TOUCHED_ROOM = 1 << 16;

// Maps the pages of [data, data + bytes) for writing, stretches side by side on the pool (only
// the pages wholly inside it: the others may hold other allocations).
void populate_for_writing(void* data, uint64_t bytes) {
  const uintptr_t page = platform::page_size();
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
  populate_pages(start, end, platform::PageUse::WRITE, uintptr_t{1} << 20);
}

}  // namespace

std::unique_ptr<KeywordScratch> take_keyword_scratch(uint64_t n) { return scratch_shelf().take(n); }

void return_keyword_scratch(std::unique_ptr<KeywordScratch> scratch) noexcept { scratch_shelf().put(std::move(scratch)); }

void prepare_keyword_scratch(uint64_t n) noexcept {
  try {
    LentScratch lent(n);
    KeywordScratch& scratch = *lent;
    if (scratch.acc.size() < n) {
      // The scores' fresh pages are faulted in side by side on the pool before they are zeroed
      // (one thread faulting 8 MB in page by page takes several milliseconds).
      scratch.acc.reserve(n);
      populate_for_writing(scratch.acc.data(), n * sizeof(double));
    }
    // Room, its pages written, for the documents a query's ranking usually touches, so that its
    // lists do not fault in fresh pages as they grow (a page fault costs tens of microseconds on
    // some virtual machines).
    const size_t room = static_cast<size_t>(std::min<uint64_t>(n, TOUCHED_ROOM));
    if (scratch.touched.capacity() < room) {
      scratch.touched.reserve(room);
      scratch.alive.reserve(room);
      scratch.values.reserve(room);
      populate_for_writing(scratch.touched.data(), room * sizeof(uint32_t));
      populate_for_writing(scratch.alive.data(), room * sizeof(uint32_t));
      populate_for_writing(scratch.values.data(), room * sizeof(double));
    }
    scratch.prepare(n);
  } catch (...) {
    // No memory for it now: the first ranking grows a scratch itself, or reports the failure.
  }
}
