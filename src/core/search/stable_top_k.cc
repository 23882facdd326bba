/*
 * Orders entries by the bytes of their ids, then by index, so two different entries never tie.
 */
#include "search/stable_top_k.h"

#include <cstring>

bool id_before(const DocumentEntry* entries, uint32_t a, uint32_t b) {
  const TextView& x = entries[a].id;
  const TextView& y = entries[b].id;
  const uint64_t common = std::min(x.length, y.length);
  // Zero common bytes skip memcmp, which requires valid pointers even for length 0.
  const int order = common ? std::memcmp(x.data, y.data, common) : 0;
  if (order != 0) return order < 0;
  if (x.length != y.length) return x.length < y.length;
  return a < b;
}
