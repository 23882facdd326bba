#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "text/analyzer.h"

namespace analysis {

// Words up to this many bytes are remembered with their terms; longer ones (a sentence of
// Japanese is one run of letters) are rarely seen twice.
inline constexpr size_t CACHED_WORD_BYTES = 24;
inline constexpr size_t CACHED_TERM_BYTES = 30;  // a remembered word's terms, packed (PackedSink)
// Slots of the table of one kind: 131,072 of 64 bytes, 8 MiB of address space, of which only the
// pages that words fall in are ever touched.
inline constexpr int WORD_SLOT_BITS = 17;

// A multiply-xorshift hash of a short word, eight bytes a step.
inline uint64_t hashWord(const char* p, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0x94D049BB133111EBull;
  }
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

// A remembered word as it lies in a slot: its length, its terms' length, its bytes and its terms.
struct CachedWord {
  uint8_t key_length;  // 0: no word
  uint8_t packed_length;
  char key[CACHED_WORD_BYTES];
  char packed[CACHED_TERM_BYTES];
};
static_assert(sizeof(CachedWord) == 56);

// The words remembered for one kind, shared by every thread: each word is stemmed and normalized
// about once per process, not once per thread (a load's parse threads all meet the same
// vocabulary). Direct-mapped: a word's slot follows from its hash, and a word that misses takes
// the slot over. Each slot is a sequence lock: a writer makes the version odd, writes, makes it
// even again; a reader copies the slot between two reads of the version and takes the copy only
// when both are the same even number. Readers never wait (a slot being written is a miss), and a
// writer gives up when another holds the slot. All bytes are atomics, so no access is a race.
class WordTable {
 public:
  static size_t indexOf(std::string_view word) { return hashWord(word.data(), word.size()) >> (64 - WORD_SLOT_BITS); }
  void prefetch(size_t index) const { __builtin_prefetch(&slots[index]); }

  // Copies the entry of word, whose slot is index, into found; true when the table holds it.
  bool find(size_t index, std::string_view word, CachedWord& found) {
    Slot& slot = slots[index];
    const uint64_t before = atomic(slot.version).load(std::memory_order_acquire);
    if (before & 1) return false;
    uint64_t words[SLOT_WORDS];
    for (size_t i = 0; i < SLOT_WORDS; ++i) words[i] = atomic(slot.data[i]).load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (atomic(slot.version).load(std::memory_order_relaxed) != before) return false;
    std::memcpy(&found, words, sizeof found);
    if (found.key_length != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {  // a few bytes: a loop beats a call of memcmp
      if (found.key[i] != word[i]) return false;
    }
    return true;
  }

  // Remembers word, whose slot is index, with its packed terms, when both fit a slot.
  void insert(size_t index, std::string_view word, std::string_view packed) {
    if (word.size() > CACHED_WORD_BYTES || packed.size() > CACHED_TERM_BYTES) return;
    Slot& slot = slots[index];
    uint64_t version = atomic(slot.version).load(std::memory_order_relaxed);
    if ((version & 1) || !atomic(slot.version).compare_exchange_strong(version, version + 1, std::memory_order_acquire,
                                                                        std::memory_order_relaxed)) {
      return;
    }
    std::atomic_thread_fence(std::memory_order_release);
    uint64_t words[SLOT_WORDS] = {};
    CachedWord cached{};
    cached.key_length = static_cast<uint8_t>(word.size());
    cached.packed_length = static_cast<uint8_t>(packed.size());
    std::memcpy(cached.key, word.data(), word.size());
    std::memcpy(cached.packed, packed.data(), packed.size());
    std::memcpy(words, &cached, sizeof cached);
    for (size_t i = 0; i < SLOT_WORDS; ++i) atomic(slot.data[i]).store(words[i], std::memory_order_relaxed);
    atomic(slot.version).store(version + 2, std::memory_order_release);
  }

  // The table of an analyzer other than SIMPLE, made on its first use; null when there was no
  // memory for it (words are then not remembered). A process that uses one analyzer pays for one.
  static WordTable* of(Analyzer analyzer) {
    constexpr int TABLES = 2 * Analyzer::KIND_COUNT;  // with and without the Southeast Asian rule
    static std::once_flag made[TABLES];
    static WordTable* tables[TABLES];
    const int index = analyzer.kind() + (analyzer.cutsSoutheastAsian() ? 0 : Analyzer::KIND_COUNT);
    std::call_once(made[index], [index] { tables[index] = make(); });
    return tables[index];
  }

 private:
  static constexpr size_t SLOT_WORDS = sizeof(CachedWord) / 8;
  // Plain words reached only through atomic_ref, so that zeroed memory from calloc is a table
  // of empty slots without constructing anything.
  struct alignas(64) Slot {
    uint64_t version;
    uint64_t data[SLOT_WORDS];
  };
  static_assert(sizeof(Slot) == 64);
  static std::atomic_ref<uint64_t> atomic(uint64_t& word) { return std::atomic_ref<uint64_t>(word); }

  // All-zero memory is a table of empty slots (version 0, no word); a table of plain words begins
  // its life there (an implicit-lifetime type). Its pages are faulted in here, on one thread,
  // rather than by a load's parse threads all at once, whose page-table locks and processor
  // interrupts cost more than the remembered words save. Lives as long as the module.
  static WordTable* make() {
    void* memory = std::calloc(1, sizeof(WordTable));
    // A write to every page (volatile, so that it is not taken for the zeroing calloc did). A
    // read first would map the system's shared zero page, whose replacement at the first write
    // then interrupts every processor the process runs on.
    auto* bytes = static_cast<volatile char*>(memory);
    for (size_t i = 0; memory && i < sizeof(WordTable); i += 4096) bytes[i] = 0;
    return static_cast<WordTable*>(memory);
  }

  Slot slots[size_t{1} << WORD_SLOT_BITS];
};
static_assert(std::is_trivial_v<WordTable>);

}  // namespace analysis
