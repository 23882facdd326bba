#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_format.h"
#include "log/log_reader.h"
#include "snapshot/snapshot.h"

// Appends commits to the change log of a store opened for writing (log_format.h), and holds the
// log's lock: an exclusive advisory lock (flock) on the log file, which one writer holds per path
// at a time, in any process or thread. flock locks belong to an open file, so a second store of
// the same process is refused as another process would be; the lock goes when the writer is
// destroyed or its process ends.
//
// A commit is the records of every write that waited together: one write of all their bytes
// (into zeros written ahead of it, so that its sync needs no change of the file's length),
// then one fdatasync, so that writes arriving while a sync runs share the next one (group
// commit). commit returns once they are durable. After a failed write or sync the log's tail is
// unknown, so the writer refuses every later commit with the same error: what was acknowledged
// stays as it was.
//
// Not thread-safe: one thread at a time (the store's writes run one at a time).
namespace changelog {

struct Entry {
  RecordType type;
  std::string_view payload;
};

class LogWriter {
 public:
  // The zeros written ahead of the commits: a quarter of the log's size, within these bounds.
  static constexpr uint64_t MIN_AHEAD = uint64_t{1} << 20;
  static constexpr uint64_t MAX_AHEAD = uint64_t{64} << 20;

  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Opens (creating it empty when missing) and locks the log at path: fd, open read-write and
  // locked. A log locked by another writer is refused ("the change log is locked by another
  // writer"). A log renamed over by its writer between the open and the lock is opened again.
  [[nodiscard]] static Status lock(const std::string& path, int& fd);

  // A new empty log for snapshot, written beside path and synced, locked, then renamed over
  // path and the directory synced; locked_fd (the lock on what was at path, or -1) is closed
  // once the new log has replaced it, so no other writer can lock either in between.
  [[nodiscard]] static Status create(const std::string& path, const SnapshotIdentity& snapshot, int locked_fd,
                                            std::unique_ptr<LogWriter>& out);
  // Goes on with the locked log on fd as read into contents: a torn last commit is cut off
  // (its bytes zeroed and synced) before anything is appended.
  [[nodiscard]] static Status resume(const std::string& path, int fd, const LogContents& contents,
                                            std::unique_ptr<LogWriter>& out);

  // Appends entries as one commit and makes it durable; nothing when entries is empty.
  [[nodiscard]] Status commit(const std::vector<Entry>& entries);

  // Refuses every later commit with error (when the log's tail is unknown, or the store lacks
  // what it holds).
  void fail(const Status& error) {
    if (!failure.failed()) failure = error;
  }

  // Replaces the log by a new empty one for snapshot (create, with this writer's lock handed
  // over); on failure this writer stays as it was.
  [[nodiscard]] Status restart(const SnapshotIdentity& snapshot);

  const Status& failed() const { return failure; }
  // The log's length up to the end of its last commit (the file may hold zeros past it).
  uint64_t size() const { return file_size; }
  const std::string& path() const { return log_path; }
  const SnapshotIdentity& snapshot() const { return continues; }

 private:
  LogWriter(std::string path, int fd, uint64_t log_id, uint64_t next_sequence, uint64_t size, uint64_t allocated,
            const SnapshotIdentity& snapshot);


  std::string log_path;
  int fd;
  uint64_t log_id;
  uint64_t next_sequence;
  uint64_t file_size;  // where the next commit goes: the end of the last one
  uint64_t allocated;  // the file's length: zeros from file_size on
  SnapshotIdentity continues;
  Status failure;  // the first failed write or sync; every later commit returns it
  std::string buffer;  // the bytes of the commit being written
};

// The directory of path and its file name.
std::pair<std::string, std::string> split_path(const std::string& path);

}  // namespace changelog
