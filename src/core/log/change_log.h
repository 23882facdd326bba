#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_writer.h"
#include "snapshot/snapshot.h"
#include "store/vector_store.h"
#include "text/analyzer.h"

// A store opened for writing: the snapshot at a path, and the change log beside it
// (<path>.log, log_format.h) that holds every change made since, locked for as long as this
// object lives (one writer per path).
//
// - open locks the log, opens the snapshot (making an empty one first for a path that has
//   none, when asked to), replays the log's changes over it, and cuts a torn last commit off.
// - commit makes the records of changes durable, as one commit; the caller applies the changes
//   to the store only once it has returned, so that the store never holds what the log lacks.
// - checkpoint writes the store's live documents as a new snapshot beside the old one and
//   starts a new log. Its steps, each durable before the next: the new snapshot written and
//   synced under a temporary name; a checkpoint record naming it appended to the log; the
//   rename over the path (and the directory synced); a new empty log for the new snapshot,
//   renamed over the old one. Opened after a crash between any two of them, the path gives the
//   store as it was before the checkpoint (the old snapshot and its whole log; the checkpoint
//   record names a file that is not there) or after it (the new snapshot, beside which the old
//   log, ending in the record that names it, holds nothing to replay).
//
// Not thread-safe: the store's writes run one at a time, and every call here is one of them.
struct WritableOptions {
  bool verify = true;
  SnapshotMode mode = SnapshotMode::MAP;
  // A path with no snapshot starts as an empty store of this dimension and analyzer (its
  // snapshot written first); without create, such a path is refused (ENOENT). With create, a
  // snapshot that is there must have that dimension and analyzer.
  bool create = false;
  uint64_t dimension = 0;
  Analyzer analyzer;
  // With create: the capacity of that empty store (0: the default), which a snapshot that is
  // there must have too.
  uint64_t capacity = 0;
  // The log size past which the store checkpoints by itself; 0: a quarter of the snapshot's
  // size, and at least MIN_CHECKPOINT_BYTES.
  uint64_t checkpoint_bytes = 0;
};

struct OpenReport {
  uint64_t records_replayed = 0;  // change records applied over the snapshot
  uint64_t bytes_dropped = 0;  // of a torn last commit, cut off
};

// Applies the change records' payloads to store in order (and may replace it: a store opened
// from a snapshot is moved into memory before it takes documents), or refuses a malformed
// record: DAMAGED with why, and its index in payloads in failed.
using ReplayChanges =
    std::function<Status(std::unique_ptr<VectorStore>& store, const std::vector<std::string_view>& payloads, size_t& failed)>;

class ChangeLog {
 public:
  static constexpr uint64_t MIN_CHECKPOINT_BYTES = uint64_t{1} << 20;

  // The store at path, opened for writing with its log replayed; on failure the reason (the
  // text after "Cannot open snapshot <path>: ") and nothing is changed on disk but a torn last
  // commit cut off.
  [[nodiscard]] static Status open(const std::string& path, const WritableOptions& options,
                                          const ReplayChanges& replay, std::unique_ptr<VectorStore>& store,
                                          std::unique_ptr<ChangeLog>& log, OpenReport& report);

  // Appends the payloads (change records, change_record.h) as one commit, durable on return.
  [[nodiscard]] Status commit(const std::vector<std::string_view>& changes);

  // Checkpoints store (the one open returned, with every change committed so far applied).
  [[nodiscard]] Status checkpoint(const VectorStore& store);

  // After a commit whose change could not then be applied: the store lacks what the log holds,
  // so every later commit and checkpoint is refused with error (reopening the path replays it).
  void poison(const Status& error) { writer->fail(error); }

  // Whether the log has grown past the checkpoint threshold.
  bool checkpoint_due() const { return writer->size() > threshold; }
  uint64_t checkpoint_threshold() const { return threshold; }
  uint64_t log_size() const { return writer->size(); }
  const std::string& snapshot_path() const { return path; }

 private:
  ChangeLog(std::string path, std::unique_ptr<changelog::LogWriter> writer, uint64_t configured, uint64_t snapshot_size);
  void set_threshold(uint64_t snapshot_size);

  std::string path;
  std::unique_ptr<changelog::LogWriter> writer;
  uint64_t configured;  // WritableOptions::checkpoint_bytes
  uint64_t threshold = 0;
};
