#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_format.h"
#include "snapshot/snapshot.h"

// Reads a change log (log_format.h) beside the snapshot it continues, for a store opened for
// writing: what to replay over the snapshot, and where a writer goes on appending.
//
// The last commit may be torn (a crash while it was written: cut short, or damaged where its
// bytes were not yet on disk): it is cut off whole, at the end of the last whole commit, and
// bytes_dropped says how much. Damage anywhere else is refused: a record that fails its checks
// while a record of a later commit still follows it means bytes that had been made durable
// were lost, and replaying around them would give a store that never was.
namespace changelog {

struct LogContents {
  std::shared_ptr<const void> bytes;  // the file's bytes, mapped read-only; the payloads point here
  LogHeader header{};
  // The payloads of the CHANGE records to replay over the snapshot, in log order.
  std::vector<std::string_view> changes;
  uint64_t records = 0;  // whole records kept, of every type
  uint64_t next_sequence = 1;  // the sequence of the next record appended
  uint64_t end = 0;  // where the last whole commit ends: a writer appends there
  // Past end: bytes_dropped bytes of a torn last commit (the bytes up to torn_end, the last one
  // that is not zero), then zeros to file_size (space written ahead of the commits). A writer
  // zeroes the torn bytes before it appends.
  uint64_t bytes_dropped = 0;
  uint64_t torn_end = 0;
  uint64_t file_size = 0;
  // The log continues an earlier snapshot, and the snapshot given is the one a checkpoint's
  // record in it names: the checkpoint replaced the snapshot and stopped before it started a
  // new log. changes then holds only what came after that record, and a writer starts a new log.
  bool superseded = false;
};

// Reads the log open on fd, beside the snapshot of identity snapshot. On failure, the reason
// (what follows "Cannot open snapshot <path>: ") or the system's errno.
Status read_log(int fd, const std::string& path, const SnapshotIdentity& snapshot, LogContents& out);

// The identity of the snapshot file open on fd, from its header (the file's own checks are the
// snapshot reader's); a reason when it is too short to have one.
Status snapshot_identity(int fd, SnapshotIdentity& out);

}  // namespace changelog
