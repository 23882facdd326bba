#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "snapshot/snapshot_format.h"
#include "platform/mutex.h"

// A term with its hash, computed once for the shard and the shard's map.
struct HashedTerm {
  std::string_view text;
  size_t hash;
};

// Hashing of byte strings shared by the maps; transparent so that lookups take string_view or a
// HashedTerm without building a string.
struct TermHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  size_t operator()(const HashedTerm& t) const noexcept { return t.hash; }
};
struct TermEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  bool operator()(const HashedTerm& a, std::string_view b) const noexcept { return a.text == b; }
  bool operator()(std::string_view a, const HashedTerm& b) const noexcept { return a == b.text; }
  bool operator()(const HashedTerm& a, const HashedTerm& b) const noexcept {
    return a.hash == b.hash && a.text == b.text;
  }
};

// A hash map split into 16 shards, each a mutex and a flat map. The shard comes from the top
// bits of a multiplicative remix of the key's hash, so it does not reuse the bits that the
// shard's own map uses to place the key. Every access holds exactly one shard's mutex, and
// never two at once.
template <class Value>
class ShardedTermMap {
 public:
  static constexpr size_t SHARD_COUNT = 16;
  using Map = boost::unordered_flat_map<std::string, Value, TermHash, TermEqual>;

  static HashedTerm hashed(std::string_view key) { return {key, TermHash{}(key)}; }
  static size_t shard_of(const HashedTerm& key) {
    return static_cast<size_t>((static_cast<uint64_t>(key.hash) * 0x9E3779B97F4A7C15ull) >> 60);
  }

  // Runs fn(value, inserted) on the value of key under its shard's lock, inserting a
  // default value first when the key is new.
  template <class Fn>
  void update(std::string_view key, Fn&& fn) {
    update(hashed(key), std::forward<Fn>(fn));
  }
  template <class Fn>
  void update(const HashedTerm& term, Fn&& fn) {
    Shard& shard = shards[shard_of(term)];
    MutexLock lock(shard.mutex);
    auto it = shard.map.find(term);
    const bool inserted = it == shard.map.end();
    if (inserted) it = shard.map.try_emplace(std::string(term.text)).first;
    fn(it->second, inserted);
  }

// Runs fn(value) on the value of key under its shard's lock when the key is present;
  // returns whether it was.
  template <class Fn>
  bool find(std::string_view key, Fn&& fn) const {
    const HashedTerm term = hashed(key);
    const Shard& shard = shards[shard_of(term)];
    MutexLock lock(shard.mutex);
    auto it = shard.map.find(term);
    if (it == shard.map.end()) return false;
    fn(it->second);
    return true;
  }

  // Runs fn(map) on shard i's map under its lock: batched updates of one shard.
  template <class Fn>
  void with_shard(size_t i, Fn&& fn) {
    Shard& shard = shards[i];
    MutexLock lock(shard.mutex);
    fn(shard.map);
  }

  // Visits every key and value, one shard at a time under its lock.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const Shard& shard : shards) {
      MutexLock lock(shard.mutex);
      for (const auto& [key, value] : shard.map) fn(key, value);
    }
  }

  size_t size() const {
    size_t n = 0;
    for (const Shard& shard : shards) {
      MutexLock lock(shard.mutex);
      n += shard.map.size();
    }
    return n;
  }

 private:
  struct alignas(64) Shard {
    mutable Mutex mutex;
    Map map GUARDED_BY(mutex);
  };
  Shard shards[SHARD_COUNT];
};

// A term's posting list: the entry index of every document whose body holds the term, once per
// document, in the order the documents were indexed. term_id is the term's number inside the
// store, given when the term is first indexed; documents count their terms by it.
struct PostingList {
  uint32_t term_id = 0;
  std::vector<uint32_t> entries;
};

// A posting list where it lies: a PostingList's entries, or the postings of an opened snapshot.
struct PostingSpan {
  const uint32_t* entries = nullptr;
  size_t count = 0;
  const uint32_t* begin() const { return entries; }
  const uint32_t* end() const { return entries + count; }
  size_t size() const { return count; }
  uint32_t operator[](size_t i) const { return entries[i]; }
};

// The keyword index of a store opened from a snapshot, read where it lies in the file: the term
// records sorted by the terms' bytes (found by binary search), their bytes and the postings.
// Immutable, so any number of threads may read it without a lock.
struct TermDictionary {
  const snapshot::TermRecord* records = nullptr;
  uint64_t count = 0;
  const char* bytes = nullptr;
  const uint32_t* postings = nullptr;

  // The record of term, or null.
  const snapshot::TermRecord* find(std::string_view term) const {
    uint64_t lo = 0, hi = count;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      const snapshot::TermRecord& r = records[mid];
      const int order = std::string_view(bytes + r.term_bytes_offset, r.term_length).compare(term);
      if (order == 0) return &r;
      if (order < 0) lo = mid + 1; else hi = mid;
    }
    return nullptr;
  }
};
