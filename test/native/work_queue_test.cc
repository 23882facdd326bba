/*
 * Exercises the ticket-based queue in two ways: directly, through its ticket-to-slot mapping and
 * layout, and by moving counted items through it on one thread and on several. Items carry their
 * push number, so order, loss and duplication show up in the values popped. A shared live count
 * returning to zero shows that each item was destroyed. Starting tickets just below 2^32 make the
 * 32-bit counters wrap during a run.
 */
#include "load/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

// ---- WorkQueue ------------------------------------------------------------------------------

struct Item {
  explicit Item(uint64_t v) : value(v) { live.fetch_add(1); }
  ~Item() { live.fetch_sub(1); }
  uint64_t value;
  // Constructions minus destructions; atomic because consumer threads destroy items while the
  // producer is still creating them.
  static std::atomic<int64_t> live;
};
std::atomic<int64_t> Item::live{0};

TEST(WorkQueue, SlotIndexExchangesTheLowBitGroups) {
  struct Case {
    uint32_t ticket, slot;
  };
  // The low three bits swap with the next three, and bits 6 to 9 stay: 0x2B is 5 * 8 + 3, so its
  // slot is 3 * 8 + 5 = 0x1D.
  const Case cases[] = {
      {0, 0}, {1, 8}, {8, 1}, {9, 9}, {7, 56}, {56, 7}, {63, 63}, {0x2Bu, 0x1Du}, {64, 64}, {65, 72}, {1023, 1023}, {1024, 0},
      {0xFFFFFFFFu, 1023}, {0xFFFFFC01u, 8},
  };
  for (const Case& c : cases) EXPECT_EQ(WorkQueue<Item>::slotIndex(c.ticket), c.slot) << c.ticket;

  // A permutation of the 1024 slots, repeating every 1024 tickets, across the wrap too; eight
  // consecutive tickets from a multiple of 8 land on eight different 64-byte lines.
  std::set<uint32_t> slots;
  for (uint32_t t = 0; t < 1024; ++t) {
    slots.insert(WorkQueue<Item>::slotIndex(t));
    // For t below 1024 the unsigned subtraction wraps, so t = 0 compares ticket 0 with 0xFFFFFC00.
    EXPECT_EQ(WorkQueue<Item>::slotIndex(t), WorkQueue<Item>::slotIndex(t - 1024u)) << t;
  }
  EXPECT_EQ(slots.size(), 1024u);
  for (uint32_t base = 0; base < 1024; base += 8) {
    std::set<uint32_t> lines;
    for (uint32_t t = base; t < base + 8; ++t) lines.insert(WorkQueue<Item>::slotIndex(t) / 8);
    EXPECT_EQ(lines.size(), 8u) << base;
  }
}

TEST(WorkQueue, CountersAndSlotsOnTheirOwnCacheLines) {
  EXPECT_GE(alignof(WorkQueue<Item>), 64u);
  EXPECT_GE(sizeof(WorkQueue<Item>), 64u * 2 + 1024 * sizeof(void*));
}

TEST(WorkQueue, OneThreadGetsItemsInOrderAcrossTheWrap) {
  // The second start wraps after 256 pushes, the third after one.
  for (uint32_t first : {0u, 0xFFFFFF00u, 0xFFFFFFFFu}) {
    WorkQueue<Item> queue(first);
    std::unique_ptr<Item> out;
    EXPECT_FALSE(queue.tryPop(out));
    for (uint64_t round = 0; round < 3; ++round) {
      for (uint64_t i = 0; i < 1024; ++i) queue.push(std::make_unique<Item>(round * 1024 + i));
      for (uint64_t i = 0; i < 1024; ++i) {
        ASSERT_TRUE(queue.tryPop(out));
        EXPECT_EQ(out->value, round * 1024 + i);
      }
      EXPECT_FALSE(queue.tryPop(out));
    }
    EXPECT_EQ(queue.headTicket(), first + 3u * 1024u);
    EXPECT_EQ(queue.tailTicket(), queue.headTicket());
  }
  EXPECT_EQ(Item::live.load(), 0);
}

TEST(WorkQueue, DestroysItemsLeftInIt) {
  {
    WorkQueue<Item> queue;
    for (int i = 0; i < 10; ++i) queue.push(std::make_unique<Item>(i));
    EXPECT_EQ(Item::live.load(), 10);
  }
  EXPECT_EQ(Item::live.load(), 0);
}

// One producer, several consumers, many more items than slots, with the ticket counters passing
// 2^32 on the way: every item is taken exactly once.
TEST(WorkQueue, ManyConsumersLoseAndDuplicateNothingAcrossTheWrap) {
  struct Case {
    uint32_t first;
    int consumers;
  };
  const Case cases[] = {{0xFFFFFFFFu - 20'000u, 4}, {0xFFFFF000u, 1}, {0, 7}};
  constexpr uint64_t ITEMS = 60'000;
  for (const Case& c : cases) {
    WorkQueue<Item> queue(c.first);
    std::atomic<bool> done{false};
    std::vector<std::vector<uint64_t>> taken(c.consumers);
    std::vector<std::thread> consumers;
    for (int k = 0; k < c.consumers; ++k) {
      consumers.emplace_back([&, k] {
        std::unique_ptr<Item> item;
        for (;;) {
          // Read before tryPop: done is set after the last push, so an empty queue seen after a
          // true value is final. Read afterwards, it could miss items pushed between the failed
          // pop and the load.
          const bool finished = done.load();
          if (queue.tryPop(item)) {
            // Each consumer appends only to its own vector, which is read after the joins, so no
            // lock is needed.
            taken[k].push_back(item->value);
            continue;
          }
          if (finished) return;
          std::this_thread::yield();
        }
      });
    }
    for (uint64_t i = 0; i < ITEMS; ++i) queue.push(std::make_unique<Item>(i));
    done.store(true);
    for (std::thread& t : consumers) t.join();

    std::vector<uint64_t> all;
    for (const auto& v : taken) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), ITEMS) << "first ticket " << c.first;
    for (uint64_t i = 0; i < ITEMS; ++i) ASSERT_EQ(all[i], i) << "first ticket " << c.first;
    // ITEMS makes the sum 64-bit, and the cast brings it back to ticket range: the first case ends
    // at 39999.
    EXPECT_EQ(queue.headTicket(), static_cast<uint32_t>(c.first + ITEMS));
    EXPECT_EQ(queue.tailTicket(), queue.headTicket());
    // One consumer sees the items in push order.
    if (c.consumers == 1) EXPECT_TRUE(std::is_sorted(taken[0].begin(), taken[0].end()));
  }
  EXPECT_EQ(Item::live.load(), 0);
}

}  // namespace
