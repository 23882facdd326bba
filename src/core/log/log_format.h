#pragma once

#include <cstddef>
#include <cstdint>

// The change log beside a snapshot, version 1.0 (docs/format.md, "Change log file"): a 64-byte
// header naming the snapshot the log continues, then records one after the other, each a
// 40-byte record header, its payload, and zero padding to the next multiple of 8. Every
// integer is little-endian. The structs below are the on-disk layouts themselves.
//
// A record belongs to one commit: the records written by one write and made durable by one
// fdatasync (the writes that waited together). A commit is applied whole or not at all: a reader
// cuts a damaged or partly written last commit off whole.
namespace changelog {

inline constexpr char MAGIC[8] = {'V', 'E', 'C', 'F', 'L', 'O', 'G', '\0'};
inline constexpr uint16_t MAJOR_VERSION = 1;
inline constexpr uint16_t MINOR_VERSION = 0;
inline constexpr uint32_t ENDIAN_MARK = 0x01020304;
inline constexpr uint64_t RECORD_ALIGNMENT = 8;
// The largest payload a record may hold: what one change may carry (its documents' texts and
// embeddings), well past any one call, and small enough that a length read from a damaged
// header cannot make a reader allocate without bound.
inline constexpr uint32_t MAX_PAYLOAD = uint32_t{1} << 30;

// What a log continues: the snapshot file it was started beside, by the checksum its header
// records (which covers every section's checksum, so it names the file's content) and its size.
struct SnapshotIdentity {
  uint64_t header_checksum = 0;
  uint64_t file_size = 0;
  bool operator==(const SnapshotIdentity&) const = default;
};

struct LogHeader {
  char magic[8];
  uint16_t major_version;
  uint16_t minor_version;
  uint32_t endian_mark;
  uint64_t log_id;  // random, the seed of every record's checksums
  uint64_t snapshot_checksum;  // SnapshotIdentity of the snapshot the log continues
  uint64_t snapshot_size;
  uint64_t reserved[2];  // 0
  uint64_t checksum;  // XXH3-64, seed 0, of bytes 0 to 55
};
static_assert(sizeof(LogHeader) == 64);

enum RecordType : uint32_t {
  // A change of the store's documents (change_record.h).
  CHANGE = 1,
  // A checkpoint's new snapshot is about to replace the one the log continues: its payload is
  // that snapshot's identity (two u64). Beside that snapshot, the log is superseded (empty).
  CHECKPOINT = 2,
};

struct RecordHeader {
  uint64_t checksum;  // of bytes 8 to 39 and the payload (record_checksum)
  uint64_t sequence;  // 1 for the first record of a log, then one more per record
  uint32_t length;  // payload bytes, padding excluded; at most MAX_PAYLOAD
  uint32_t type;  // RecordType
  uint32_t commit_size;  // records in its commit, at least 1
  uint32_t commit_index;  // its place in the commit, below commit_size
  uint32_t reserved;  // 0
  // Low 32 bits of XXH3-64, seeded with the log id, of bytes 8 to 35: a damaged length is
  // known as damage rather than followed.
  uint32_t header_check;
};
static_assert(sizeof(RecordHeader) == 40);

inline uint64_t padded(uint64_t length) { return (length + RECORD_ALIGNMENT - 1) / RECORD_ALIGNMENT * RECORD_ALIGNMENT; }

uint64_t header_checksum(const LogHeader& header);
uint32_t record_header_check(const RecordHeader& header, uint64_t log_id);
// The record's checksum: XXH3-64 of its length bytes of payload, seeded with the XXH3-64 (seeded
// with the log id) of its header's bytes 8 to 39. The padding after the payload is zero, and a
// reader checks it is.
uint64_t record_checksum(const RecordHeader& header, const void* payload, uint64_t log_id);

}  // namespace changelog
