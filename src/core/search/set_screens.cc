/*
 * Builds 8-bit screens over single document sets and keeps the recently used ones for reuse. A
 * SetScreen works in member positions: it scans its own copy of the entries and translates the
 * hits back to store indexes. SetScreens finds a kept screen by hash and then by bits, builds
 * outside the lock on a miss, and evicts until both the count and the byte budget hold.
 */
#include "search/set_screens.h"

#include <algorithm>
#include <cstring>
#include <new>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "search/scan_batcher.h"

// ---- One set's screen -------------------------------------------------------------------------

std::unique_ptr<SetScreen> SetScreen::build(const DocumentEntry* entries, uint64_t dimension, const DocumentSet& set,
                                            uint64_t set_hash) {
  std::unique_ptr<SetScreen> screened(new (std::nothrow) SetScreen());
  if (!screened) return nullptr;
  try {
    screened->set = set;
    screened->members = set.members();
    screened->entries.reserve(screened->members.size());
    // Position p means the same document in members and entries; scan relies on that to translate
    // hits.
    for (const uint32_t i : screened->members) screened->entries.push_back(entries[i]);
  } catch (const std::bad_alloc&) {
    // Running out of memory while copying yields null like the other failures, and the partly
    // filled object is freed.
    return nullptr;
  }
  screened->hash = set_hash;
  screened->screen = EmbeddingScreen::build(screened->entries.data(), screened->size(), dimension);
  if (!screened->screen) return nullptr;
  return screened;
}

// The hash turns away most other sets cheaply, but equal hashes prove nothing, so the bits decide.
// Sizes are compared first because memcmp reads set's word count from both.
bool SetScreen::of(const DocumentSet& other, uint64_t other_hash) const {
  return hash == other_hash && set.size() == other.size() &&
         std::memcmp(set.data(), other.data(), set.word_count() * sizeof(uint64_t)) == 0;
}

uint64_t SetScreen::bytes() const {
  return screen->bytes() + members.capacity() * sizeof(uint32_t) + entries.capacity() * sizeof(DocumentEntry) +
         set.word_count() * sizeof(uint64_t);
}

void SetScreen::scan(ScanQuery* const* queries, size_t count, std::vector<ScanQuery*>& rest) const {
  // The screen ranks members by their place among the members; every one of them is allowed.
  std::vector<const uint64_t*> allows(count);
  for (size_t q = 0; q < count; ++q) {
    allows[q] = queries[q]->allow;
    // The allow bits are indexed by store slot, while the screen counts member positions, so
    // leaving them set would test the wrong bits.
    queries[q]->allow = nullptr;
  }
  std::vector<ScanQuery*> refused;
  screen->scan(entries.data(), queries, count, refused);
  for (size_t q = 0; q < count; ++q) {
    ScanQuery& query = *queries[q];
    // Restored for refused queries too, since a later pass still needs their set.
    query.allow = allows[q];
    if (std::find(refused.begin(), refused.end(), &query) != refused.end()) continue;
    // With members 3, 7 and 12, a hit at position 1 becomes store index 7.
    for (ScoredIndex& hit : query.vector_list) hit.second = members[static_cast<size_t>(hit.second)];
  }
  rest.insert(rest.end(), refused.begin(), refused.end());
}

// ---- The kept screens -------------------------------------------------------------------------

uint64_t SetScreens::hash_of(const DocumentSet& set) {
  return XXH3_64bits(set.data(), static_cast<size_t>(set.word_count() * sizeof(uint64_t)));
}

std::shared_ptr<const SetScreen> SetScreens::screen_of(const DocumentEntry* entries, uint64_t dimension,
                                                       const DocumentSet& set, uint64_t set_hash, uint64_t budget) {
  {
    MutexLock lock(mutex);
    for (Kept& k : kept) {
      if (!k.screen->of(set, set_hash)) continue;
      k.used = ++clock;
      return k.screen;
    }
  }
  std::shared_ptr<const SetScreen> made = SetScreen::build(entries, dimension, set, set_hash);
  // A screen over the budget by itself is turned away before anything kept is evicted for it.
  if (!made || made->bytes() > budget) return nullptr;
  MutexLock lock(mutex);
  for (Kept& k : kept) {
    if (k.screen->of(set, set_hash)) return k.screen;  // another thread's, made meanwhile
  }
  // Room for the new one: the least recently used go first.
  uint64_t total = made->bytes();
  for (const Kept& k : kept) total += k.screen->bytes();
  // With a budget of 100, kept screens of 40 (oldest) and 50 and a new one of 30 total 120;
  // dropping the oldest leaves 80. Holders of an evicted screen keep it alive through their
  // shared_ptr.
  while (!kept.empty() && (kept.size() >= KEPT || total > budget)) {
    auto oldest = std::min_element(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.used < b.used; });
    total -= oldest->screen->bytes();
    kept.erase(oldest);
  }
  kept.push_back({made, ++clock});
  return made;
}

uint64_t SetScreens::memory_usage() const {
  MutexLock lock(mutex);
  uint64_t bytes = 0;
  for (const Kept& k : kept) bytes += k.screen->bytes();
  return bytes;
}
