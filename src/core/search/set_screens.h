#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "filter/filter.h"
#include "platform/mutex.h"
#include "search/embedding_screen.h"
#include "store/document_entry.h"

struct ScanQuery;  // scan_batcher.h

// The 8-bit screen (EmbeddingScreen) of one set of documents alone: the set's members' entries,
// copied side by side, and their screen. Several queries whose wheres keep the same set are
// answered by one screened pass over the members (a set of an eighth of the store: an eighth of
// the codes read and an eighth of the bounds formed per query), instead of a pass over every
// document that skips the others' bits, or one gather per query. A member's 8-bit codes depend
// on its embedding alone, so its bounds are those of the store's own screen, and the lists are
// those of the exact pass over the set: the screen's rule (EmbeddingScreen) holds for the
// members as for a store.
class SetScreen {
 public:
  // The screen of set's members over entries (a finalized store's slots, set.size() of them),
  // built on the module's pool. Null when memory is short or the screen refuses them.
  static std::unique_ptr<SetScreen> build(const DocumentEntry* entries, uint64_t dimension, const DocumentSet& set,
                                          uint64_t set_hash);

  // Whether this is the screen of other: the same documents.
  bool of(const DocumentSet& other, uint64_t other_hash) const;
  uint64_t bytes() const;
  uint64_t size() const { return static_cast<uint64_t>(members.size()); }

  // Answers the queries it can take, as EmbeddingScreen::scan answers them over a store, with
  // every list's indexes those of the store's entries. Each query's set must be this one (its
  // allow bits are not read: every member takes part). The others are appended to rest,
  // unanswered and as they came.
  void scan(ScanQuery* const* queries, size_t count, std::vector<ScanQuery*>& rest) const;

 private:
  SetScreen() = default;
  DocumentSet set;
  uint64_t hash = 0;
  std::vector<uint32_t> members;        // the store's index of member p
  std::vector<DocumentEntry> entries;   // entries[p]: the store's entry of member p
  std::unique_ptr<EmbeddingScreen> screen;
};

// The screens of the sets that recent groups of queries shared, per store: at most KEPT of them
// and at most a budget of bytes (the least recently used goes first), so that a server whose
// wheres recur (a tenant, a category) builds each once. A screen is made only for a set that a
// pass finds shared by at least two queries waiting together.
//
// Threads: any number at once, under one short lock; a screen is built outside it (two threads
// asking for one new set at once may both build it, and one is kept).
class SetScreens {
 public:
  // The screen of set (of set_hash, SetScreens::hash_of), built when none is kept; null when it
  // cannot be made or would pass budget bytes by itself.
  std::shared_ptr<const SetScreen> screen_of(const DocumentEntry* entries, uint64_t dimension, const DocumentSet& set,
                                             uint64_t set_hash, uint64_t budget);
  uint64_t memory_usage() const;
  static uint64_t hash_of(const DocumentSet& set);

  static constexpr size_t KEPT = 16;

 private:
  struct Kept {
    std::shared_ptr<const SetScreen> screen;
    uint64_t used = 0;
  };
  mutable Mutex mutex;
  std::vector<Kept> kept GUARDED_BY(mutex);
  uint64_t clock GUARDED_BY(mutex) = 0;
};
