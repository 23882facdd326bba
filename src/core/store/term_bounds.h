#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "store/document_entry.h"
#include "platform/mutex.h"

// What the keyword ranking (RankedSearch) learns of a finalized store's terms as it uses them,
// kept for the store's life in the process's own memory (also for a store opened from a file):
//   - per term, its bound: the largest BM25+ contribution that any one of its postings makes
//     under the store's parameters, which lets the ranking set aside documents that cannot reach
//     the top k early; forgotten when the parameters change;
//   - per term, its count in each document of its posting list, in list order, a byte each (a
//     count of COUNT_LOOKED_UP or more is that value, and the document's own counts say the rest),
//     so that a walk of the list reads the counts in a row instead of searching each document's;
//   - per term, its blocks: the largest contribution within each run of BLOCK postings of its
//     list, with the blocks in decreasing order of it, 8 bytes a block, so that a ranking can take
//     the blocks that may hold the best documents first and leave out those that cannot reach
//     the top k; forgotten with the bound;
//   - the length of every document, 4 bytes each, read by those walks instead of the slots.
// The table of terms (24 bytes a term) and the lengths are allocated on the first use; a term's
// counts and blocks on the term's first use (a byte a posting and 8 bytes a block).
//
// Threads: every const method may run on any number of threads at once; a term is filled in by
// whichever thread first needs it (racing threads work out the same values, and the first to
// store its counts wins). forget_bounds must not overlap them: the store's parameters, which the
// bounds depend on, change only between searches.
class TermBounds {
 public:
  static constexpr uint8_t COUNT_LOOKED_UP = 255;
  // Postings of a block: block b holds postings [b * BLOCK, (b + 1) * BLOCK) of the list.
  static constexpr uint32_t BLOCK = 64;

  // Entry b of a term's blocks: the largest contribution of the postings of block b, rounded up
  // to a float, and the block that is b-th in decreasing order of that (of equal ones, the
  // earlier in the list first).
  struct Block {
    float most;
    uint32_t by_most;
  };
  // The blocks of a list of n postings.
  static uint64_t blocks_of(uint64_t n) { return (n + BLOCK - 1) / BLOCK; }
  // x rounded up to a float (x finite, at least 0).
  static float float_above(double x) {
    float f = static_cast<float>(x);
    return static_cast<double>(f) < x ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
  }

  TermBounds() = default;
  TermBounds(const TermBounds&) = delete;
  TermBounds& operator=(const TermBounds&) = delete;
  ~TermBounds() { reset(); }

  // Everything forgotten, as when new: for a store whose posting lists or slots changed (counts
  // lent by a snapshot stay lent, but no term refers to them any more). Must not overlap the
  // other calls.
  void reset() {
    if (Slot* table = slots.exchange(nullptr)) {
      for (uint64_t i = 0; i < size.load(); ++i) {
        const uint8_t* counts = table[i].counts.load();
        if (!(counts >= borrowed_first && counts < borrowed_last)) delete[] counts;
        delete[] table[i].blocks.load();
      }
      delete[] table;
    }
    size.store(0);
    count_bytes.store(0);
    block_bytes.store(0);
    delete[] doc_lengths.exchange(nullptr);
    length_bytes.store(0);
    lengths_refused.store(false);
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
  // The blocks of term_id's list (blocks_of(postings) of them), or null while they are not known.
  const Block* blocks(uint32_t term_id) const {
    const Slot* slot = find(term_id);
    return slot ? slot->blocks.load(std::memory_order_acquire) : nullptr;
  }
  // Keeps the bound of term_id, and its postings' counts and its blocks unless known already
  // (counts, of postings bytes, and blocks, of blocks_of(postings) blocks, allocated with new[],
  // are then owned here; otherwise deleted). term_count() gives the store's number of terms, the
  // table's size, when the table is made; an id past it (or a table that cannot be had) keeps
  // nothing. Sets counts and blocks to those kept for the term (null if none).
  template <class TermCount>
  void remember(uint32_t term_id, double bound, const uint8_t*& counts, const Block*& blocks,
                uint64_t postings, TermCount&& term_count) const {
    Slot* table = slots.load(std::memory_order_acquire);
    if (!table) table = make(term_count());
    if (!table || term_id >= size.load(std::memory_order_relaxed)) {
      delete[] counts;
      delete[] blocks;
      counts = nullptr;
      blocks = nullptr;
      return;
    }
    Slot& slot = table[term_id];
    slot.bound.store(bound, std::memory_order_relaxed);
    counts = keep(slot.counts, counts, postings, count_bytes);
    blocks = keep(slot.blocks, blocks, blocks_of(postings) * sizeof(Block), block_bytes);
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

  // Every bound and every term's blocks unknown again; the counts stay, as they do not depend on
  // the parameters.
  void forget_bounds() {
    if (Slot* table = slots.load()) {
      for (uint64_t i = 0; i < size.load(); ++i) {
        table[i].bound.store(UNKNOWN);
        delete[] table[i].blocks.exchange(nullptr);
      }
    }
    block_bytes.store(0);
  }

  // Every document's length, entries[i].doc_length for i < n, made on the first call; null when
  // it cannot be had or a length does not fit in 32 bits (then the slots are to be read).
  const uint32_t* lengths(const DocumentEntry* entries, uint64_t n) const {
    if (const uint32_t* made = doc_lengths.load(std::memory_order_acquire)) return made;
    if (n == 0 || lengths_refused.load(std::memory_order_relaxed)) return nullptr;
    MutexLock lock(making);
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
    return (slots.load() ? size.load() * sizeof(Slot) : 0) + count_bytes.load() + block_bytes.load() +
           length_bytes.load();
  }

 private:
  static constexpr double UNKNOWN = -1.0;
  struct Slot {
    std::atomic<double> bound{UNKNOWN};
    std::atomic<const uint8_t*> counts{nullptr};
    std::atomic<const Block*> blocks{nullptr};
  };

  // made (bytes long, owned) kept in kept unless another is there (then deleted); made or the
  // other, or what kept holds when made is null.
  template <class T>
  static const T* keep(std::atomic<const T*>& kept, const T* made, uint64_t bytes, std::atomic<uint64_t>& total) {
    if (!made) return kept.load(std::memory_order_acquire);
    const T* none = nullptr;
    if (kept.compare_exchange_strong(none, made, std::memory_order_acq_rel)) {
      total.fetch_add(bytes, std::memory_order_relaxed);
      return made;
    }
    delete[] made;
    return none;
  }

  const Slot* find(uint32_t term_id) const {
    const Slot* table = slots.load(std::memory_order_acquire);
    return table && term_id < size.load(std::memory_order_relaxed) ? &table[term_id] : nullptr;
  }

  Slot* make(uint64_t term_count) const {
    if (term_count == 0) return nullptr;
    MutexLock lock(making);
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
  mutable std::atomic<uint64_t> block_bytes{0};
  mutable std::atomic<const uint32_t*> doc_lengths{nullptr};
  mutable std::atomic<uint64_t> length_bytes{0};
  mutable std::atomic<bool> lengths_refused{false};
  // Held while the table of slots (make) or the documents' lengths (lengths) are made, so that
  // one thread makes each. No GUARDED_BY: what they make is published through the atomics above
  // (release) and read without it.
  mutable Mutex making;
  const uint8_t* borrowed_first = nullptr;  // counts lent by a snapshot (lend)
  const uint8_t* borrowed_last = nullptr;
};
