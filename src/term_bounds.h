#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>

#include "document_entry.h"

// What the keyword ranking (RankedSearch) learns of a finalized store's terms as it uses them,
// kept for the store's life in the process's own memory (also for a store opened from a file):
//   - per term, its bound: the largest BM25+ contribution that any one of its postings makes
//     under the store's parameters, which lets the ranking set aside documents that cannot reach
//     the top k early; forgotten when the parameters change;
//   - per term, its count in each document of its posting list, in list order, a byte each (a
//     count of COUNT_LOOKED_UP or more is that value, and the document's own counts say the rest),
//     so that a walk of the list reads the counts in a row instead of searching each document's;
//   - the length of every document, 4 bytes each, read by those walks instead of the slots.
// The table of terms (16 bytes a term) and the lengths are allocated on the first use; a term's
// counts on the term's first use (a byte a posting).
//
// Threads: every const method may run on any number of threads at once; a term is filled in by
// whichever thread first needs it (racing threads work out the same values, and the first to
// store its counts wins). forget_bounds must not overlap them: the store's parameters, which the
// bounds depend on, change only between searches.
class TermBounds {
 public:
  static constexpr uint8_t COUNT_LOOKED_UP = 255;

  TermBounds() = default;
  TermBounds(const TermBounds&) = delete;
  TermBounds& operator=(const TermBounds&) = delete;
  ~TermBounds() {
    if (Slot* table = slots.load()) {
      for (uint64_t i = 0; i < size.load(); ++i) {
        const uint8_t* counts = table[i].counts.load();
        if (!(counts >= borrowed_first && counts < borrowed_last)) delete[] counts;
      }
      delete[] table;
    }
    delete[] doc_lengths.load();
  }

  // The bound of term_id, or a negative value while it is not known.
  double bound(uint32_t term_id) const {
    const Slot* slot = find(term_id);
    return slot ? slot->bound.load(std::memory_order_relaxed) : UNKNOWN;
  }
  // The counts of term_id's postings, or null while they are not known.
  const uint8_t* counts(uint32_t term_id) const {
    const Slot* slot = find(term_id);
    return slot ? slot->counts.load(std::memory_order_acquire) : nullptr;
  }
  // Keeps the bound of term_id, and its postings' counts unless known already (counts, of
  // postings bytes allocated with new[], is then owned here; otherwise deleted). term_count()
  // gives the store's number of terms, the table's size, when the table is made; an id past it
  // (or a table that cannot be had) keeps nothing. Returns the counts kept for the term (null if
  // none).
  template <class TermCount>
  const uint8_t* remember(uint32_t term_id, double bound, uint8_t* counts, uint64_t postings,
                          TermCount&& term_count) const {
    Slot* table = slots.load(std::memory_order_acquire);
    if (!table) table = make(term_count());
    if (!table || term_id >= size.load(std::memory_order_relaxed)) {
      delete[] counts;
      return nullptr;
    }
    Slot& slot = table[term_id];
    slot.bound.store(bound, std::memory_order_relaxed);
    if (!counts) return slot.counts.load(std::memory_order_acquire);
    const uint8_t* none = nullptr;
    if (slot.counts.compare_exchange_strong(none, counts, std::memory_order_acq_rel)) {
      count_bytes.fetch_add(postings, std::memory_order_relaxed);
      return counts;
    }
    delete[] counts;
    return none;
  }
  // For a store opened from a file that holds them: makes the table of term_count terms, whose
  // counts may then be lent from the file's bytes [first, last) (which outlive the table; they
  // are not freed here). False when the table cannot be had. Must not overlap the other calls.
  bool lend(uint64_t term_count, const uint8_t* first, const uint8_t* last) {
    if (!make(term_count)) return false;
    borrowed_first = first;
    borrowed_last = last;
    return true;
  }
  // After lend: term_id's bound (left unknown when it is no finite number of at least 0) and its
  // counts, lent (inside the range given to lend) or null (worked out on first use).
  void adopt(uint32_t term_id, double bound, const uint8_t* counts) {
    Slot* table = slots.load();
    if (!table || term_id >= size.load()) return;
    if (bound >= 0 && bound <= std::numeric_limits<double>::max()) table[term_id].bound.store(bound);
    if (counts >= borrowed_first && counts < borrowed_last) table[term_id].counts.store(counts);
  }

  // Every bound unknown again; the counts stay, as they do not depend on the parameters.
  void forget_bounds() {
    if (Slot* table = slots.load()) {
      for (uint64_t i = 0; i < size.load(); ++i) table[i].bound.store(UNKNOWN);
    }
  }

  // Every document's length, entries[i].doc_length for i < n, made on the first call; null when
  // it cannot be had or a length does not fit in 32 bits (then the slots are to be read).
  const uint32_t* lengths(const DocumentEntry* entries, uint64_t n) const {
    if (const uint32_t* made = doc_lengths.load(std::memory_order_acquire)) return made;
    if (n == 0 || lengths_refused.load(std::memory_order_relaxed)) return nullptr;
    std::lock_guard<std::mutex> lock(making);
    if (const uint32_t* made = doc_lengths.load(std::memory_order_acquire)) return made;
    uint32_t* made = new (std::nothrow) uint32_t[n];
    bool fits = made != nullptr;
    for (uint64_t i = 0; fits && i < n; ++i) {
      fits = entries[i].doc_length <= UINT32_MAX;
      made[i] = static_cast<uint32_t>(entries[i].doc_length);
    }
    if (!fits) {
      delete[] made;
      lengths_refused.store(true, std::memory_order_relaxed);
      return nullptr;
    }
    length_bytes.store(n * sizeof(uint32_t), std::memory_order_relaxed);
    doc_lengths.store(made, std::memory_order_release);
    return made;
  }

  uint64_t memory_bytes() const {
    return (slots.load() ? size.load() * sizeof(Slot) : 0) + count_bytes.load() + length_bytes.load();
  }

 private:
  static constexpr double UNKNOWN = -1.0;
  struct Slot {
    std::atomic<double> bound{UNKNOWN};
    std::atomic<const uint8_t*> counts{nullptr};
  };

  const Slot* find(uint32_t term_id) const {
    const Slot* table = slots.load(std::memory_order_acquire);
    return table && term_id < size.load(std::memory_order_relaxed) ? &table[term_id] : nullptr;
  }

  Slot* make(uint64_t term_count) const {
    if (term_count == 0) return nullptr;
    std::lock_guard<std::mutex> lock(making);
    Slot* table = slots.load(std::memory_order_acquire);
    if (table) return table;
    table = new (std::nothrow) Slot[term_count];
    if (!table) return nullptr;
    size.store(term_count, std::memory_order_relaxed);
    slots.store(table, std::memory_order_release);
    return table;
  }

  mutable std::atomic<Slot*> slots{nullptr};
  mutable std::atomic<uint64_t> size{0};
  mutable std::atomic<uint64_t> count_bytes{0};
  mutable std::atomic<const uint32_t*> doc_lengths{nullptr};
  mutable std::atomic<uint64_t> length_bytes{0};
  mutable std::atomic<bool> lengths_refused{false};
  mutable std::mutex making;
  const uint8_t* borrowed_first = nullptr;  // counts lent by a snapshot (lend)
  const uint8_t* borrowed_last = nullptr;
};
