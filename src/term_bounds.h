#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>

// Per term of a finalized store, the largest BM25+ contribution that any one of its postings
// makes under the store's parameters (RankedSearch works it out on the term's first use): what
// lets the keyword ranking set aside documents that cannot reach the top k early. The table is
// allocated on the first use, one slot of 8 bytes per term of the store, in the process's own
// memory also for a store opened from a file.
//
// Threads: find and remember may run on any number of threads at once; a slot is filled by
// whichever thread first needs it (racing threads store the same value). forget must not overlap
// them: the store's parameters, which the bounds depend on, change only between searches.
class TermBounds {
 public:
  TermBounds() = default;
  TermBounds(const TermBounds&) = delete;
  TermBounds& operator=(const TermBounds&) = delete;
  ~TermBounds() { delete[] slots.load(); }

  // The bound of term_id, or a negative value while it is not known.
  double find(uint32_t term_id) const {
    const std::atomic<double>* table = slots.load(std::memory_order_acquire);
    return table && term_id < size.load(std::memory_order_relaxed) ? table[term_id].load(std::memory_order_relaxed)
                                                                   : UNKNOWN;
  }
  // Keeps the bound of term_id. term_count() gives the store's number of terms, the table's
  // size, when the table is made; an id past it (or a table that cannot be had) is not kept.
  template <class TermCount>
  void remember(uint32_t term_id, double bound, TermCount&& term_count) const {
    std::atomic<double>* table = slots.load(std::memory_order_acquire);
    if (!table) table = make(term_count());
    if (table && term_id < size.load(std::memory_order_relaxed)) table[term_id].store(bound, std::memory_order_relaxed);
  }
  // Keeps the bounds of terms 0 to count - 1 at once (a store opened from a file that holds
  // them), count being the store's number of terms; a value that is not a finite number of at
  // least 0 leaves its term unknown. Must not overlap the other calls.
  void fill(const double* values, uint64_t count) {
    std::atomic<double>* table = make(count);
    if (!table) return;
    for (uint64_t i = 0; i < count; ++i) {
      const double v = values[i];
      if (v >= 0 && v <= std::numeric_limits<double>::max()) table[i].store(v, std::memory_order_relaxed);
    }
  }
  // Every bound unknown again.
  void forget() {
    delete[] slots.exchange(nullptr);
    size.store(0);
  }
  uint64_t memory_bytes() const { return slots.load() ? size.load() * sizeof(double) : 0; }

 private:
  static constexpr double UNKNOWN = -1.0;

  std::atomic<double>* make(uint64_t term_count) const {
    if (term_count == 0) return nullptr;
    std::lock_guard<std::mutex> lock(making);
    std::atomic<double>* table = slots.load(std::memory_order_acquire);
    if (table) return table;
    table = new (std::nothrow) std::atomic<double>[term_count];
    if (!table) return nullptr;
    for (uint64_t i = 0; i < term_count; ++i) table[i].store(UNKNOWN, std::memory_order_relaxed);
    size.store(term_count, std::memory_order_relaxed);
    slots.store(table, std::memory_order_release);
    return table;
  }

  mutable std::atomic<std::atomic<double>*> slots{nullptr};
  mutable std::atomic<uint64_t> size{0};
  mutable std::mutex making;
};
