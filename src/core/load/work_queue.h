#pragma once

// The queue between a load's reader thread and its parse threads.

#include <atomic>
#include <cstdint>
#include <memory>

// Spin-wait hint to the processor (pause on x86).
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

// Bounded lock-free queue of owning pointers between one producer (the reader thread) and any
// number of consumers (the parse threads). Tickets are 32-bit counters that wrap modulo 2^32;
// ticket t uses slot slotIndex(t). A slot is null when empty. push never fails: when the
// producer's slot is still taken from the previous round it spins until a consumer empties it.
// tryPop claims a ticket with one compare-and-exchange on tail and then takes the slot, waiting
// for the producer if it has taken the ticket but not yet stored its item.
//
// Only one thread may push. Items still queued when the queue is destroyed are destroyed with
// it.
template <class Item>
class WorkQueue {
 public:
  static constexpr uint32_t QUEUE_CAPACITY = 1024;

  // firstTicket is where both counters start; other values than 0 serve tests of the wrap.
  explicit WorkQueue(uint32_t firstTicket = 0) noexcept : head(firstTicket), tail(firstTicket) {
    for (auto& slot : slots) slot.store(nullptr, std::memory_order_relaxed);
  }
  ~WorkQueue() {
    for (auto& slot : slots) delete slot.exchange(nullptr);
  }
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // The slot of a ticket: the ticket modulo 1024 with its bits 0-2 and 3-5 exchanged, so that
  // eight consecutive tickets fall on eight different 64-byte lines of the slot array.
  static constexpr uint32_t slotIndex(uint32_t ticket) noexcept {
    const uint32_t mix = (ticket ^ (ticket >> 3)) & 7u;
    return (ticket & (QUEUE_CAPACITY - 1)) ^ mix ^ (mix << 3);
  }

  void push(std::unique_ptr<Item> item) noexcept {
    Item* raw = item.release();
    const uint32_t ticket = head.fetch_add(1);
    std::atomic<Item*>& slot = slots[slotIndex(ticket)];
    Item* expected = nullptr;
    while (!slot.compare_exchange_strong(expected, raw)) {
      do {
        cpuRelax();
      } while (slot.load() != nullptr);
      expected = nullptr;
    }
  }

  bool tryPop(std::unique_ptr<Item>& item) noexcept {
    uint32_t ticket = tail.load();
    for (;;) {
      if (static_cast<int32_t>(head.load() - ticket) <= 0) return false;
      if (tail.compare_exchange_strong(ticket, ticket + 1)) break;
    }
    std::atomic<Item*>& slot = slots[slotIndex(ticket)];
    Item* raw = slot.exchange(nullptr);
    while (raw == nullptr) {
      cpuRelax();
      raw = slot.exchange(nullptr);
    }
    item.reset(raw);
    return true;
  }

  // Counters as they stand; for tests.
  uint32_t headTicket() const noexcept { return head.load(); }
  uint32_t tailTicket() const noexcept { return tail.load(); }

 private:
  alignas(64) std::atomic<uint32_t> head;
  alignas(64) std::atomic<uint32_t> tail;
  alignas(64) std::atomic<Item*> slots[QUEUE_CAPACITY];
};
