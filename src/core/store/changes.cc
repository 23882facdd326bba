/*
 * Changes a store in place by marking slots dead instead of removing them, while the counts that
 * scoring reads are adjusted as they die. A write runs begin_changes, then adds that ask
 * has_room_for, then end_changes, which extends the live set and a made id index to the new slots.
 * keep_latest comes after that, since it finds the write's own slots through the index. Deletes
 * and replacements go through kill, and their callers drop the derived bounds once at the end.
 * Lookups by id walk an IdIndex chain and skip dead slots.
 */
#include "store/changes.h"

#include <algorithm>

#include "platform/thread_pool.h"
#include "search/embedding_screen.h"
#include "store/vector_store.h"
#include "platform/mutex.h"

// ---- IdIndex ----

void IdIndex::insert(const DocumentEntry* entries, size_t s, const uint32_t* slots, size_t count) {
  // A chain keeps its head and moves its tail: slots 3, 7, 9 of one id leave head 3, tail 9,
  // following[3] = 7 and following[7] = 9. Shards can be filled in parallel because a slot has one
  // id, hence one shard, so no two tasks write the same element of following.
  Map& map = chains[s];
  for (size_t i = 0; i < count; ++i) {
    const uint32_t slot = slots[i];
    auto [it, inserted] = map.try_emplace(entries[slot].id.view(), Chain{slot, slot});
    if (!inserted) {
      following[it->second.tail] = slot;
      it->second.tail = slot;
    }
  }
}

void IdIndex::build(const DocumentEntry* entries, uint64_t n) {
  if (built()) return;
  MutexLock lock(making);
  // Another thread may have finished the index while this one waited for the lock.
  if (built()) return;
  // A build that ran out of memory may have left some maps filled; emptying them lets a later call
  // start again.
  for (Map& map : chains) map = {};
  following.assign(static_cast<size_t>(n), NONE);
  // The slots of each shard, in order (a counting sort by shard), then each shard's map.
  ThreadPool& pool = ThreadPool::shared();
  std::vector<uint8_t> shard(static_cast<size_t>(n));
  constexpr size_t HASH_TASK = 8192;
  pool.parallel_for(static_cast<size_t>((n + HASH_TASK - 1) / HASH_TASK), [&](size_t task, unsigned) {
    const uint64_t first = task * HASH_TASK, last = std::min<uint64_t>(n, first + HASH_TASK);
    for (uint64_t i = first; i < last; ++i) shard[i] = static_cast<uint8_t>(shard_of(hash_of(entries[i].id.view())));
  });
  // Counts go in one place to the right, so the running sum turns them into start offsets: shards
  // 1, 0, 1 give start 0, 1, 3 and by_shard 1, 0, 2. Going through the slots in ascending order
  // keeps arrival order within a shard.
  std::vector<size_t> start(SHARDS + 1, 0);
  for (uint64_t i = 0; i < n; ++i) ++start[shard[i] + 1];
  for (size_t s = 0; s < SHARDS; ++s) start[s + 1] += start[s];
  std::vector<uint32_t> by_shard(static_cast<size_t>(n));
  std::vector<size_t> at(start.begin(), start.end() - 1);
  for (uint64_t i = 0; i < n; ++i) by_shard[at[shard[i]]++] = static_cast<uint32_t>(i);
  pool.parallel_for(SHARDS, [&](size_t s, unsigned) {
    chains[s].reserve(start[s + 1] - start[s]);
    insert(entries, s, by_shard.data() + start[s], start[s + 1] - start[s]);
  });
  // Set last: the release pairs with the acquire in built(), so a thread that sees true also sees
  // the finished maps and chains.
  made.store(true, std::memory_order_release);
}

void IdIndex::append(const DocumentEntry* entries, uint64_t first, uint64_t last) {
  // Grown before insert, which writes following at a chain's tail; the new elements start as NONE
  // and so end their chains.
  if (following.size() < last) following.resize(static_cast<size_t>(last), NONE);
  for (uint64_t i = first; i < last; ++i) {
    const uint32_t slot = static_cast<uint32_t>(i);
    insert(entries, shard_of(hash_of(entries[i].id.view())), &slot, 1);
  }
}

uint64_t IdIndex::memory_usage() const {
  if (!built()) return 0;
  uint64_t bytes = following.capacity() * sizeof(uint32_t);
  // An estimate by bucket: key, chain and one byte of table overhead, whether the bucket is filled
  // or not.
  for (const Map& map : chains) bytes += map.bucket_count() * (sizeof(std::string_view) + sizeof(Chain) + 1);
  return bytes;
}

void IdIndex::clear() {
  MutexLock lock(making);
  for (Map& map : chains) map = {};
  following = {};
  made.store(false, std::memory_order_release);
}

// ---- The store's changes ----

const IdIndex& VectorStore::id_index() const {
  IdIndex& ids = changes->ids;
  if (!ids.built()) ids.build(entries, count.load());
  return ids;
}

int32_t VectorStore::live_frequency(const ResolvedTerm& term) const {
  if (!term.postings) return 0;
  const int32_t listed = static_cast<int32_t>(term.postings->size());
  const std::vector<uint32_t>& dead_of = changes->dead_postings;
  // A term id past the end of dead_postings has lost no document, so its whole list counts; 10
  // postings with 3 dead give 7.
  return term.term_id < dead_of.size() ? listed - static_cast<int32_t>(dead_of[term.term_id]) : listed;
}

void VectorStore::kill(uint32_t index) {
  StoreChanges& c = *changes;
  if (!c.has_live_set) {
    c.live = DocumentSet(count.load(), true);
    c.has_live_set = true;
  }
  // Killing a dead slot again must do nothing, or its length and postings would be subtracted
  // twice.
  if (!c.live.contains(index)) return;
  c.live.erase(index);
  const DocumentEntry& entry = entries[index];
  total_doc_length.fetch_sub(entry.doc_length);
  const uint64_t terms = term_count();
  if (c.dead_postings.size() < terms) c.dead_postings.resize(static_cast<size_t>(terms), 0);
  for (uint32_t t = 0; t < entry.term_freqs.size; ++t) {
    const uint32_t id = entry.term_freqs.items[t].term_id;
    if (id < c.dead_postings.size()) ++c.dead_postings[id];  // UINT32_MAX: a term that could not be indexed
  }
  dead.fetch_add(1);
}

void VectorStore::begin_changes(bool replacing) {
  StoreChanges& c = *changes;
  c.first_new = count.load();
  // The min keeps the unsigned subtraction from wrapping: a limit of 100 leaves room 10 at size
  // 90, and 0 at size 120.
  c.room = slot_limit - std::min(size(), slot_limit);
  c.roomed.store(0);
  c.replacing = replacing;
  // A store opened from a snapshot keeps its keyword index in the file: it refuses documents.
  changes->accepting.store(!snapshot_bytes);
}

void VectorStore::end_changes() {
  StoreChanges& c = *changes;
  c.accepting.store(false);
  const uint64_t first = c.first_new, last = count.load();
  if (last == first) return;
  if (c.has_live_set) c.live.grow(last);
  // An index not made yet needs nothing here: its first use covers the new slots too.
  if (c.ids.built()) c.ids.append(entries, first, last);
  if (!finalized.load()) return;
  // The posting lists and the slot table grew: what the rankings learned of them is stale, and
  // the screen's copy lacks the new slots, which it codes now.
  bounds.reset();
  {
    MutexLock lock(screen_mutex);
    screen_refused = false;
  }
  update_screen();
}

bool VectorStore::has_room_for(std::string_view id) {
  StoreChanges& c = *changes;
  if (!c.accepting.load(std::memory_order_relaxed)) return count.load() < slot_limit;
  if (c.replacing && replaces_from_before(id)) return true;
  // Each caller claims a distinct number, so concurrent adds cannot share a place: with room 2,
  // the claims 0 and 1 pass and 2 is refused.
  return c.roomed.fetch_add(1, std::memory_order_relaxed) < c.room;
}

bool VectorStore::replaces_from_before(std::string_view id) {
  StoreChanges& c = *changes;
  if (!c.ids.built()) {
    // The index of the slots before the write (end_changes appends the write's), made by the
    // first add that asks, while the others wait; the table must not grow under it.
    try {
      ReaderLock lock(slots_mutex);
      // Stops at first_new even if the write has already added slots; end_changes appends those,
      // and indexing them here would chain them twice.
      c.ids.build(entries, c.first_new);
    } catch (const std::bad_alloc&) {
      // Without an index the document counts as new and has to take room like any other.
      return false;
    }
  }
  // No document is killed before keep_latest: the live ones found are those before the write.
  for (uint32_t s = c.ids.first(id); s != IdIndex::NONE; s = c.ids.next(s)) {
    if (s < c.first_new && is_live(s)) return true;
  }
  return false;
}

std::vector<bool> VectorStore::keep_latest(const std::vector<uint32_t>& kept) {
  std::vector<bool> replaced(kept.size(), false);
  if (kept.empty()) return replaced;
  const IdIndex& ids = id_index();
  // The last slot of kept for each id, and whether an earlier one (or a document from before
  // the write) was there when each came.
  boost::unordered_flat_map<std::string_view, uint32_t> winner;
  winner.reserve(kept.size());
  const uint64_t first_new = changes->first_new;
  for (size_t i = 0; i < kept.size(); ++i) {
    const uint32_t slot = kept[i];
    // A slot already dead neither wins its id nor gets a flag.
    if (!is_live(slot)) continue;
    const std::string_view id = entries[slot].id.view();
    auto [it, inserted] = winner.try_emplace(id, slot);
    // Say slot 2 holds id a from before, and kept is 5, 6, 7 with ids a, b, a. The flags become
    // true, false, true, slot 7 wins a, and slots 2 and 5 are killed below.
    if (!inserted) {
      it->second = slot;
      replaced[i] = true;
      continue;
    }
    for (uint32_t s = ids.first(id); s != IdIndex::NONE; s = ids.next(s)) {
      if (s < first_new && is_live(s)) {
        replaced[i] = true;
        break;
      }
    }
  }
  bool any = false;
  // Killing waits until all flags are set, because the loop above tests is_live to find documents
  // from before the write.
  for (const auto& [id, keep] : winner) {
    for (uint32_t s = ids.first(id); s != IdIndex::NONE; s = ids.next(s)) {
      if (s != keep && is_live(s)) {
        kill(s);
        any = true;
      }
    }
  }
  if (any) bounds.forget_bounds();
  return replaced;
}

uint64_t VectorStore::delete_ids(const std::vector<std::string>& ids_to_delete) {
  const IdIndex& ids = id_index();
  uint64_t deleted = 0;
  for (const std::string& id : ids_to_delete) {
    for (uint32_t s = ids.first(id); s != IdIndex::NONE; s = ids.next(s)) {
      // An id listed twice is counted once: its slots are dead by the second pass. Several live
      // documents sharing an id all go.
      if (is_live(s)) {
        kill(s);
        ++deleted;
      }
    }
  }
  if (deleted) bounds.forget_bounds();
  return deleted;
}

uint64_t VectorStore::delete_set(const DocumentSet& set) {
  uint64_t deleted = 0;
  const uint64_t n = std::min<uint64_t>(set.size(), count.load());
  for (uint64_t w = 0; w * 64 < n; ++w) {
    // Visits the set bits from the lowest up, clearing one a turn: word 1 with bits 0 and 2 set
    // gives slots 64 and 66.
    for (uint64_t bits = set.word(w); bits; bits &= bits - 1) {
      const uint64_t s = w * 64 + static_cast<uint64_t>(__builtin_ctzll(bits));
      // The last word can carry bits at or past n, which name no slot to delete.
      if (s < n && is_live(s)) {
        kill(static_cast<uint32_t>(s));
        ++deleted;
      }
    }
  }
  if (deleted) bounds.forget_bounds();
  return deleted;
}

std::vector<int64_t> VectorStore::find_ids(const std::vector<std::string>& wanted) const {
  const IdIndex& ids = id_index();
  // Results line up with wanted, and -1 marks an id without a live document; the signed 64-bit
  // type holds it beside any slot number.
  std::vector<int64_t> found(wanted.size(), -1);
  for (size_t i = 0; i < wanted.size(); ++i) {
    for (uint32_t s = ids.first(wanted[i]); s != IdIndex::NONE; s = ids.next(s)) {
      // The earliest live slot wins when several documents share the id.
      if (is_live(s)) {
        found[i] = s;
        break;
      }
    }
  }
  return found;
}
