/*
 * Hashes the log's structs as they lie in memory, so writer and reader check the same bytes.
 */
#include "log/log_format.h"

#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace changelog {

uint64_t header_checksum(const LogHeader& header) { return XXH3_64bits(&header, offsetof(LogHeader, checksum)); }

uint32_t record_header_check(const RecordHeader& header, uint64_t log_id) {
  const char* bytes = reinterpret_cast<const char*>(&header);
  // 36 - 8 = 28 bytes: checksum is left out, as it is computed after this check.
  return static_cast<uint32_t>(XXH3_64bits_withSeed(bytes + 8, offsetof(RecordHeader, header_check) - 8, log_id));
}

uint64_t record_checksum(const RecordHeader& header, const void* payload, uint64_t log_id) {
  // Covers header_check too, so that field must be set first.
  const uint64_t of_header = XXH3_64bits_withSeed(reinterpret_cast<const char*>(&header) + 8, sizeof(RecordHeader) - 8, log_id);
  // Reads header.length bytes, so a reader bounds the length before calling.
  return XXH3_64bits_withSeed(payload, header.length, of_header);
}

}  // namespace changelog
