#include "log/change_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "log/log_reader.h"
#include "snapshot/snapshot_reader.h"
#include "snapshot/snapshot_writer.h"

using namespace changelog;

namespace {

// The identity of the snapshot file at path.
Status identity_of(const std::string& path, SnapshotIdentity& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Status::system(errno);
  Status error = snapshot_identity(fd, out);
  close(fd);
  return error;
}

// Removes what a writer of path stopped by a crash left in its directory: the temporary files of
// a snapshot (".<name>.<12 characters>.tmp") or of a log (".<name>.log.<16 hex digits>.tmp")
// that were never renamed into place. Only the lock holder writes either, and it holds the lock.
void remove_temporaries(const std::string& path) {
  const auto [directory, name] = split_path(path);
  DIR* dir = opendir(directory.c_str());
  if (!dir) return;
  const std::string snapshot_prefix = "." + name + ".", log_prefix = "." + name + ".log.";
  auto temporary_of = [](std::string_view entry, const std::string& prefix, size_t random_length) {
    return entry.size() == prefix.size() + random_length + 4 && entry.substr(0, prefix.size()) == prefix &&
           entry.substr(entry.size() - 4) == ".tmp" &&
           std::all_of(entry.begin() + prefix.size(), entry.end() - 4, [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
  };
  std::vector<std::string> stale;
  while (const dirent* e = readdir(dir)) {
    const std::string_view entry(e->d_name);
    if (temporary_of(entry, snapshot_prefix, 12) || temporary_of(entry, log_prefix, 16)) stale.emplace_back(entry);
  }
  closedir(dir);
  for (const std::string& entry : stale) unlink(((directory == "/" ? "" : directory) + "/" + entry).c_str());
}

// An empty store of the options' dimension and analyzer, saved at path.
Status save_empty(const std::string& path, const WritableOptions& options) {
  VectorStore empty(options.dimension, options.analyzer, options.capacity ? options.capacity : MAX_DOCUMENTS);
  if (!empty.ready()) return Status::system(ENOMEM);
  empty.finalize();
  return save_snapshot(empty, path);
}

}  // namespace

ChangeLog::ChangeLog(std::string path, std::unique_ptr<LogWriter> writer, uint64_t configured, uint64_t snapshot_size)
    : path(std::move(path)), writer(std::move(writer)), configured(configured) {
  set_threshold(snapshot_size);
}

void ChangeLog::set_threshold(uint64_t snapshot_size) {
  threshold = configured ? configured : std::max(snapshot_size / 4, MIN_CHECKPOINT_BYTES);
}

Status ChangeLog::open(const std::string& path, const WritableOptions& options, const ReplayChanges& replay,
                              std::unique_ptr<VectorStore>& store, std::unique_ptr<ChangeLog>& log,
                              OpenReport& report) {
  store.reset();
  log.reset();
  report = OpenReport();
  const std::string log_path = path + ".log";
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 && (errno != ENOENT || !options.create)) return Status::system(errno);
  int fd = -1;
  if (Status error = LogWriter::lock(log_path, fd); error.failed()) return error;
  auto fail = [&](Status error) {
    close(fd);
    store.reset();
    return error;
  };
  // Under the lock: no other writer makes the snapshot, or renames one over it, meanwhile.
  remove_temporaries(path);
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(Status::system(errno));
    if (Status error = save_empty(path, options); error.failed()) return fail(error);
  }
  Status error;
  store = open_snapshot(path, options.verify, options.mode, error);
  if (!store) return fail(error);
  if (options.create && store->get_dimension() != options.dimension) {
    return fail(Status::refused("the snapshot has dimension " + std::to_string(store->get_dimension()) + ", not " +
                        std::to_string(options.dimension)));
  }
  if (options.create && std::strcmp(store->analyzer_name(), options.analyzer.name()) != 0) {
    return fail(Status::refused(std::string("the snapshot's analyzer is '") + store->analyzer_name() + "', not '" +
                        options.analyzer.name() + "'"));
  }
  if (options.create && options.capacity && store->capacity() != options.capacity) {
    return fail(Status::refused("the snapshot has capacity " + std::to_string(store->capacity()) + ", not " +
                                std::to_string(options.capacity)));
  }
  SnapshotIdentity identity;
  if (error = identity_of(path, identity); error.failed()) return fail(error);

  std::unique_ptr<LogWriter> writer;
  struct stat log_stat {};
  if (fstat(fd, &log_stat) != 0) return fail(Status::system(errno));
  if (log_stat.st_size == 0) {
    // No log yet (or only the empty file a writer's lock made before its first log was in place).
    error = LogWriter::create(log_path, identity, fd, writer);
    if (!writer) return fail(error);
  } else {
    LogContents contents;
    if (error = read_log(fd, log_path, identity, contents); error.failed()) return fail(error);
    size_t failed = 0;
    if (const Status refused = replay(store, contents.changes, failed); refused.failed()) {
      return fail(Status::damaged("change log " + log_path + ": change record " + std::to_string(failed + 1) + " is malformed (" +
                                  refused.message() + ")"));
    }
    report.records_replayed = contents.changes.size();
    report.bytes_dropped = contents.bytes_dropped;
    if (contents.superseded) {
      // A checkpoint stopped between its rename and its new log: the new log starts now, with
      // whatever the old one holds after the checkpoint's record.
      error = LogWriter::create(log_path, identity, fd, writer);
      if (!writer) return fail(error);
      if (error.failed()) {
        store.reset();
        return error;
      }
      std::vector<Entry> entries;
      for (std::string_view c : contents.changes) entries.push_back({CHANGE, c});
      if (error = writer->commit(entries); error.failed()) {
        store.reset();
        return error;
      }
    } else if (error = LogWriter::resume(log_path, fd, contents, writer); error.failed()) {
      return fail(error);
    }
  }
  log.reset(new ChangeLog(path, std::move(writer), options.checkpoint_bytes, identity.file_size));
  return {};
}

Status ChangeLog::commit(const std::vector<std::string_view>& changes) {
  std::vector<Entry> entries;
  entries.reserve(changes.size());
  for (std::string_view c : changes) entries.push_back({CHANGE, c});
  return writer->commit(entries);
}

Status ChangeLog::checkpoint(const VectorStore& store) {
  if (Status refused = writer->failed(); refused.failed()) return refused;
  SnapshotIdentity next;
  Status error = save_snapshot(store, path, [&](uint64_t header_checksum, uint64_t file_size) {
    next = {header_checksum, file_size};
    const std::string_view marker(reinterpret_cast<const char*>(&next), sizeof next);
    return writer->commit({{CHECKPOINT, marker}});
  });
  if (error.failed()) return error;
  // The new snapshot is in place; until the new log replaces the old one, the old one ends in
  // the record that names it, so what is appended to it meanwhile is replayed over it.
  error = writer->restart(next);
  set_threshold(next.file_size);
  return error;
}
