#include "dropped_stores.h"

namespace {

// True when ref has been cleared: its object was collected.
bool cleared(napi_env env, napi_ref ref) noexcept {
  napi_value value = nullptr;
  return napi_get_reference_value(env, ref, &value) == napi_ok && value == nullptr;
}

}  // namespace

size_t DroppedStores::reclaim(napi_env env) noexcept {
  if (sentinel != nullptr) {
    if (!cleared(env, sentinel)) return 0;  // no collection since the last look
    napi_delete_reference(env, sentinel);
    sentinel = nullptr;
  }
  size_t released = 0;
  for (auto it = held.begin(); it != held.end();) {
    if (cleared(env, it->second) && release(it->first, env)) {
      it = held.erase(it);
      ++released;
    } else {
      ++it;
    }
  }
  napi_value fresh = nullptr;
  if (napi_create_object(env, &fresh) != napi_ok || napi_create_reference(env, fresh, 0, &sentinel) != napi_ok) {
    sentinel = nullptr;  // the next call looks at every store again
  }
  sentinel_env = env;
  return released;
}

void DroppedStores::close() noexcept {
  if (sentinel != nullptr) napi_delete_reference(sentinel_env, sentinel);
  sentinel = nullptr;
}
