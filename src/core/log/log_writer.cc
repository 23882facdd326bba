#include "log/log_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <random>

#include "platform/system_calls.h"

namespace changelog {

namespace {


uint64_t random_u64() {
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device();
}

// Writes length bytes of data at offset, whatever number of calls it takes; an errno or 0.
int write_all(int fd, const char* data, size_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t written = pwrite(fd, data, length, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    data += written;
    length -= static_cast<size_t>(written);
    offset += static_cast<uint64_t>(written);
  }
  return 0;
}

int data_sync(int fd) { return platform::sync_data(fd); }

}  // namespace

std::pair<std::string, std::string> split_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

LogWriter::LogWriter(std::string path, int fd, uint64_t log_id, uint64_t next_sequence, uint64_t size,
                     uint64_t allocated, const SnapshotIdentity& snapshot)
    : log_path(std::move(path)), fd(fd), log_id(log_id), next_sequence(next_sequence), file_size(size),
      allocated(allocated), continues(snapshot) {}

LogWriter::~LogWriter() { close(fd); }

Status LogWriter::lock(const std::string& path, int& fd) {
  for (;;) {
    const int opened = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (opened < 0) return Status::system(errno);
    if (flock(opened, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(opened);
      if (error == EWOULDBLOCK) return Status::refused("the change log " + path + " is locked by another writer");
      return Status::system(error);
    }
    // The writer that held it may have renamed a new log over the path meanwhile: then this
    // lock is on a file no one reads any more.
    struct stat held {}, named {};
    if (fstat(opened, &held) != 0) {
      const int error = errno;
      close(opened);
      return Status::system(error);
    }
    if (stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      fd = opened;
      return {};
    }
    close(opened);
  }
}

Status LogWriter::create(const std::string& path, const SnapshotIdentity& snapshot, int locked_fd,
                                std::unique_ptr<LogWriter>& out) {
  const auto [directory, name] = split_path(path);
  const uint64_t log_id = random_u64();
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(log_id));
  const std::string temporary = (directory == "/" ? "" : directory) + "/." + name + "." + suffix + ".tmp";
  const int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Status::system(errno);
  auto fail = [&](int error) {
    close(fd);
    unlink(temporary.c_str());
    return Status::system(error);
  };
  LogHeader h{};
  std::memcpy(h.magic, MAGIC, sizeof MAGIC);
  h.major_version = MAJOR_VERSION;
  h.minor_version = MINOR_VERSION;
  h.endian_mark = ENDIAN_MARK;
  h.log_id = log_id;
  h.snapshot_checksum = snapshot.header_checksum;
  h.snapshot_size = snapshot.file_size;
  h.checksum = header_checksum(h);
  if (const int error = write_all(fd, reinterpret_cast<const char*>(&h), sizeof h, 0)) return fail(error);
  if (const int error = data_sync(fd)) return fail(error);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno);  // a new file: no one else has it
  if (rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  const int synced = platform::sync_directory(directory.c_str());
  if (locked_fd >= 0) close(locked_fd);
  if (synced != 0) {
    // The new log is in place and locked; only its name may not be durable yet. Keep it: the
    // next sync of the directory (a later checkpoint) makes it so.
    out.reset(new LogWriter(path, fd, log_id, 1, sizeof h, sizeof h, snapshot));
    return Status::system(synced);
  }
  out.reset(new LogWriter(path, fd, log_id, 1, sizeof h, sizeof h, snapshot));
  return {};
}

Status LogWriter::resume(const std::string& path, int fd, const LogContents& contents,
                                std::unique_ptr<LogWriter>& out) {
  if (contents.bytes_dropped > 0) {
    // Zeros over the torn commit, so that none of its records is ever read after the commits
    // appended from here.
    const std::string zeros(static_cast<size_t>(contents.torn_end - contents.end), '\0');
    if (const int error = write_all(fd, zeros.data(), zeros.size(), contents.end)) return Status::system(error);
    if (const int error = data_sync(fd)) return Status::system(error);
  }
  const LogHeader& h = contents.header;
  out.reset(new LogWriter(path, fd, h.log_id, contents.next_sequence, contents.end, contents.file_size,
                          {h.snapshot_checksum, h.snapshot_size}));
  return {};
}

Status LogWriter::commit(const std::vector<Entry>& entries) {
  if (failure.failed()) return failure;
  if (entries.empty()) return {};
  buffer.clear();
  const uint32_t commit_size = static_cast<uint32_t>(entries.size());
  for (uint32_t i = 0; i < commit_size; ++i) {
    const Entry& e = entries[i];
    if (e.payload.size() > MAX_PAYLOAD) return Status::system(EFBIG);
    RecordHeader r{};
    r.sequence = next_sequence + i;
    r.length = static_cast<uint32_t>(e.payload.size());
    r.type = e.type;
    r.commit_size = commit_size;
    r.commit_index = i;
    r.header_check = record_header_check(r, log_id);
    r.checksum = record_checksum(r, e.payload.data(), log_id);
    buffer.append(reinterpret_cast<const char*>(&r), sizeof r);
    buffer.append(e.payload);
    buffer.append(padded(r.length) - r.length, '\0');
  }
  // Past the space written ahead: more zeros first, so that the syncs of the commits that follow
  // write the commits' bytes alone (an append that grows the file also commits the file
  // system's metadata, which costs a disk that has to journal it several times the data).
  int error = 0;
  if (file_size + buffer.size() > allocated) {
    const uint64_t ahead = std::clamp<uint64_t>(file_size / 4, MIN_AHEAD, MAX_AHEAD);
    const uint64_t target = file_size + buffer.size() + ahead;
    const std::string zeros(static_cast<size_t>(std::min<uint64_t>(target - allocated, MAX_AHEAD)), '\0');
    for (uint64_t at = allocated; at < target && error == 0; at += zeros.size()) {
      error = write_all(fd, zeros.data(), static_cast<size_t>(std::min<uint64_t>(zeros.size(), target - at)), at);
    }
    if (error == 0) allocated = target;
  }
  if (error == 0) error = write_all(fd, buffer.data(), buffer.size(), file_size);
  if (error == 0) error = data_sync(fd);
  if (error != 0) {
    failure = Status::system(error);
    return failure;
  }
  next_sequence += commit_size;
  file_size += buffer.size();
  if (buffer.capacity() > (size_t{4} << 20)) std::string().swap(buffer);
  return {};
}

Status LogWriter::restart(const SnapshotIdentity& snapshot) {
  std::unique_ptr<LogWriter> next;
  Status error = create(log_path, snapshot, -1, next);
  if (!next) return error;
  // The new log holds the lock; this one's descriptor (and lock) goes now.
  std::swap(fd, next->fd);
  log_id = next->log_id;
  next_sequence = next->next_sequence;
  file_size = next->file_size;
  allocated = next->allocated;
  continues = next->continues;
  failure = Status();
  return error;
}

}  // namespace changelog
