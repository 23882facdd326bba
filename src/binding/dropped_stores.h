#pragma once

#include <node_api.h>

#include <cstddef>
#include <memory>
#include <unordered_map>

// Frees the native memory of stores that garbage collection has found unreachable, before the
// event loop turns.
//
// Node-API 8 runs an object's finalizer only when the loop turns: the garbage collector queues
// it, and the queue is drained by an immediate callback. A synchronous loop that makes and drops
// stores would keep every dropped store's memory until it ends. (Running finalizers inside the
// collection needs the experimental Node-API version, a different module version for the same
// binary on every Node.js release.) What a weak reference gives at once is the fact itself: the
// collector clears it when it finds the object unreachable. So every environment keeps the weak
// references of its stores that still hold native memory; when a store is made, and a collection
// has happened since the last look (a weak reference to a fresh object made at that look has
// been cleared), each cleared store is asked to release its memory. The finalizer still runs
// later and destroys what is left of the wrapper.
//
// One per environment, used on its JavaScript thread only; shared by the environment's state and
// its wrappers, so that neither outlives it, whichever the environment finalizes first.
class DroppedStores {
 public:
  // Releases the holder's native memory if it can now (nothing in flight); true when released.
  using Release = bool (*)(void* holder, napi_env env);

  explicit DroppedStores(Release release) noexcept : release(release) {}
  DroppedStores(const DroppedStores&) = delete;
  DroppedStores& operator=(const DroppedStores&) = delete;

  // Watches holder, whose object the weak reference ref names (the wrapper's own reference; not
  // owned here). Throws std::bad_alloc when it cannot be listed.
  void watch(void* holder, napi_ref ref) { held.emplace(holder, ref); }
  // Stops watching holder (its memory is released, or it is being destroyed).
  void forget(void* holder) noexcept { held.erase(holder); }

  // When a collection has happened since the last call, releases the memory of every watched
  // holder whose object it found unreachable; returns how many were released. Nothing is thrown.
  size_t reclaim(napi_env env) noexcept;

  size_t watched() const noexcept { return held.size(); }

  // Deletes the reference of the last look; for the environment's teardown, after which reclaim
  // is not called.
  void close() noexcept;

 private:
  Release release;
  std::unordered_map<void*, napi_ref> held;
  napi_env sentinel_env = nullptr;
  napi_ref sentinel = nullptr;  // weak reference to an object made at the last look
};
