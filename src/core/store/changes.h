#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "filter/filter.h"
#include "store/document_entry.h"
#include "platform/mutex.h"

// Documents that change after finalize: add, delete, upsert and get on a finalized store, every
// answer exactly what a store built afresh from the live documents, in their order of arrival,
// gives.
//
// Design: tombstones, with the statistics of the live documents kept exact.
// - A deleted document stays in its slot (its bytes, its postings) but is dead: the store's live
//   set (one bit a slot, kept only while some slot is dead) leaves it out of every ranking. The
//   scans, the keyword rankings, the vector ranking of a set and the synchronous searches already
//   rank only the documents of a set (the one a where keeps); the live set is that set when there
//   is no where, and every where's set is cut to it. Entry indexes keep the order of arrival, so
//   every order that ties break by entry index (documents sharing an id) is the fresh store's.
// - What a keyword score reads of the store is kept as the live documents have it: the document
//   count N (size()), the sum of their lengths (total_doc_length, from which the average length
//   comes) and each term's document frequency (its posting list's length less its dead
//   postings, counted per term id). So every score is the fresh store's bit for bit: the same
//   integers go into the same floating-point steps.
// - What the rankings derive from those numbers is forgotten when they change, and worked out
//   again on first use: a delete forgets every term's bound and blocks (TermBounds), which depend
//   on N, the average length and the term's frequency; an add forgets everything TermBounds
//   holds (posting lists and the slot table grew, so the counts by posting and the documents'
//   lengths are stale too). A bound worked out over a posting list that still names dead
//   documents is the largest contribution over more documents than the live ones: still a bound
//   on every live one, so a pruned ranking drops nothing it should keep. The 8-bit screen of
//   the vector passes copies the embeddings of every slot; dead slots are left out by the scan's
//   set, and an add codes the new slots onto the copy.
// - A new document's embedding is normalized as it enters a finalized store, by the same
//   function finalize scales with, so it holds the floats finalize would have given it.
// - Documents are found by id through an index of every slot's id (IdIndex), made on the first
//   delete, upsert or get, and kept up to date by later adds: each id's slots in order of
//   arrival, dead ones included until the store is compacted.
// - The writes run alone (the binding's queue: a write waits for the queries already running,
//   and later queries wait for it), so nothing here takes a lock against the searches; the one
//   lock guards the making of the id index, which a get, a read that runs beside queries and
//   other gets, may do.
//
// Capacity: the store's capacity counts live documents. A dead slot takes no room, so that a full store can
// still have documents replaced (upsert) or deleted and added; the slot table holds up to
// slot_ceiling(), the live and the dead, and the store compacts itself once a fifth are dead.

// Every slot's id, and each id's slots in order of arrival: SHARDS maps, an id's shard from the
// top bits of its hash, made side by side on the module's pool.
class IdIndex {
 public:
  static constexpr uint32_t NONE = UINT32_MAX;
  static constexpr size_t SHARDS = 64;

  bool built() const { return made.load(std::memory_order_acquire); }
  // Makes the index of slots [0, n) unless it is made; safe from several threads at once.
  void build(const DocumentEntry* entries, uint64_t n);
  // Appends slots [first, last), made since (their ids live as long as the store).
  void append(const DocumentEntry* entries, uint64_t first, uint64_t last);
  // The first slot of id, NONE when there is none; then next(slot) until NONE.
  uint32_t first(std::string_view id) const {
    const size_t hash = hash_of(id);
    const Map& map = chains[shard_of(hash)];
    auto it = map.find(id);
    return it == map.end() ? NONE : it->second.head;
  }
  uint32_t next(uint32_t slot) const { return following[slot]; }
  uint64_t memory_usage() const;
  void clear();

 private:
  struct Chain {
    uint32_t head, tail;
  };
  using Map = boost::unordered_flat_map<std::string_view, Chain>;
  static size_t hash_of(std::string_view id) { return boost::hash<std::string_view>{}(id); }
  static size_t shard_of(size_t hash) { return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> 58); }
  // Slots [first, last) of shard s, in order; slots of other shards are passed over.
  void insert(const DocumentEntry* entries, size_t s, const uint32_t* slots, size_t count);

  // Held while the index is built (build) or emptied (clear), so that one thread does it. No
  // GUARDED_BY: once made is set (release), chains and following are read without it by every
  // lookup, and written by append only while the store takes changes, which no lookup overlaps.
  Mutex making;
  std::atomic<bool> made{false};
  Map chains[SHARDS];
  std::vector<uint32_t> following;  // per slot: the next slot of its id, or NONE
};

// What a store keeps of its changes (VectorStore::changes).
struct StoreChanges {
  // Bit i set for every live slot i below the slot count; kept only while some slot is dead
  // (VectorStore::live_documents is then this).
  DocumentSet live;
  bool has_live_set = false;
  // Per term id: the dead documents of its posting list.
  std::vector<uint32_t> dead_postings;
  IdIndex ids;
  // A write on a finalized store is adding documents (begin_changes to end_changes).
  std::atomic<bool> accepting{false};
  uint64_t first_new = 0;  // the slot count when it began
  // The documents the write may add beyond the live ones (the capacity less those), the number
  // that took some of it, and whether it is an upsert, whose documents that replace one from
  // before the write take none.
  uint64_t room = 0;
  std::atomic<uint64_t> roomed{0};
  bool replacing = false;
  std::atomic<bool> compacting{false};
};
