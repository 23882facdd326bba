#include "log/log_reader.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "snapshot/snapshot_format.h"

namespace changelog {

namespace {


// A record read at an offset of the file, once every check of its own has passed.
struct Record {
  RecordHeader header;
  const char* payload;
  uint64_t end;  // offset past its padding
};

// The walk over the records of a log: reads record after record, commit after commit, and
// stops at the first record that fails a check or at the end of the file.
class LogWalk {
 public:
  LogWalk(const char* data, uint64_t size, uint64_t log_id) : data(data), size(size), log_id(log_id) {}

  // The record at offset at, when it is whole and passes its own checks (its header's check,
  // its checksum, zero padding, a known type, a commit place that makes sense).
  bool record_at(uint64_t at, Record& out) const {
    if (size < at || size - at < sizeof(RecordHeader)) return false;
    std::memcpy(&out.header, data + at, sizeof(RecordHeader));
    const RecordHeader& h = out.header;
    if (h.header_check != record_header_check(h, log_id)) return false;
    if (h.length > MAX_PAYLOAD || h.reserved != 0 || h.commit_size == 0 || h.commit_index >= h.commit_size) return false;
    if (h.type != CHANGE && h.type != CHECKPOINT) return false;
    const uint64_t body = at + sizeof(RecordHeader);
    if (size - body < padded(h.length)) return false;
    out.payload = data + body;
    out.end = body + padded(h.length);
    for (uint64_t i = h.length; i < padded(h.length); ++i) {
      if (out.payload[i] != 0) return false;
    }
    return h.checksum == record_checksum(h, out.payload, log_id);
  }

  // Walks from the first record. Records of whole commits go to kept; the walk ends at the end
  // of the file or at the first record that cannot be read or does not follow its predecessor
  // (stop, within the commit that starts at commit_start with sequence commit_sequence).
  void walk(std::vector<Record>& kept) {
    uint64_t at = sizeof(LogHeader);
    std::vector<Record> commit;
    commit_start = at;
    commit_sequence = 1;
    while (at < size) {
      Record r;
      if (!record_at(at, r) || !follows(r, commit)) break;
      commit.push_back(r);
      at = r.end;
      if (r.header.commit_index + 1 == r.header.commit_size) {
        kept.insert(kept.end(), commit.begin(), commit.end());
        commit.clear();
        commit_start = at;
        commit_sequence = r.header.sequence + 1;
      }
    }
    stop = at;
  }

  // Whether a record of another commit than the one that starts at commit_sequence lies past
  // the stop: then the stop is damage before the tail. Records are 8-byte aligned, and a
  // damaged stretch may hide where they start, so every aligned offset is tried; the header's
  // check turns nearly all of them away at the cost of one short hash.
  bool later_commit_follows(uint64_t& found_at) const {
    for (uint64_t at = stop + RECORD_ALIGNMENT; at + sizeof(RecordHeader) <= size; at += RECORD_ALIGNMENT) {
      Record r;
      if (!record_at(at, r)) continue;
      if (r.header.sequence - r.header.commit_index != commit_sequence) {
        found_at = at;
        return true;
      }
      at = r.end - RECORD_ALIGNMENT;  // a record of the torn commit: on past it
    }
    return false;
  }

  uint64_t commit_start = 0;  // where the commit the walk stopped in starts
  uint64_t commit_sequence = 1;  // the sequence of its first record
  uint64_t stop = 0;  // where the walk stopped

 private:
  // Whether r may come next: the next sequence, and the next place in the commit open so far
  // (or the first place of a new commit).
  bool follows(const Record& r, const std::vector<Record>& commit) const {
    const uint64_t expected = commit.empty() ? commit_sequence : commit.back().header.sequence + 1;
    if (r.header.sequence != expected) return false;
    if (commit.empty()) return r.header.commit_index == 0;
    return r.header.commit_index == commit.back().header.commit_index + 1 &&
           r.header.commit_size == commit.back().header.commit_size;
  }

  const char* data;
  uint64_t size;
  uint64_t log_id;
};

SnapshotIdentity checkpoint_target(const Record& r) {
  SnapshotIdentity id;
  if (r.header.length == sizeof id) std::memcpy(&id, r.payload, sizeof id);
  return id;
}

}  // namespace

Status snapshot_identity(int fd, SnapshotIdentity& out) {
  snapshot::FileHeader h;
  ssize_t got;
  do {
    got = pread(fd, &h, sizeof h, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Status::system(errno);
  if (static_cast<size_t>(got) < sizeof h) return Status::damaged("file is truncated (" + std::to_string(got) + " bytes, the header alone is 128)");
  out = {h.checksum, h.file_size};
  return {};
}

Status read_log(int fd, const std::string& path, const SnapshotIdentity& snapshot, LogContents& out) {
  out = LogContents();
  struct stat st {};
  if (fstat(fd, &st) != 0) return Status::system(errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::string log = "change log " + path + ": ";
  if (size < sizeof(LogHeader)) {
    return Status::damaged(log + "file is truncated (" + std::to_string(size) + " bytes, the header alone is 64)");
  }
  void* mapped = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return Status::system(errno);
  out.bytes = std::shared_ptr<const void>(mapped, [size](const void* p) { munmap(const_cast<void*>(p), size); });
  const char* data = static_cast<const char*>(mapped);

  LogHeader& h = out.header;
  std::memcpy(&h, data, sizeof h);
  if (std::memcmp(h.magic, MAGIC, sizeof MAGIC) != 0) return Status::damaged(log + "not a vecfuse change log (bad magic)");
  if (h.endian_mark != ENDIAN_MARK) return Status::damaged(log + "bad endianness mark in the header");
  if (h.major_version != MAJOR_VERSION) {
    return Status::damaged(log + "format version " + std::to_string(h.major_version) + "." + std::to_string(h.minor_version) +
                   " is not supported by this reader (1.x)");
  }
  if (h.checksum != header_checksum(h)) return Status::damaged(log + "checksum mismatch in header");

  LogWalk walk(data, size, h.log_id);
  std::vector<Record> kept;
  walk.walk(kept);
  uint64_t later = 0;
  if (walk.stop < size && walk.later_commit_follows(later)) {
    return Status::damaged(log + "damaged at byte " + std::to_string(walk.stop) + ", before the record at byte " +
                   std::to_string(later));
  }
  // Past the last whole commit: what a torn commit left, then zeros (the space a writer writes
  // ahead of its commits, so that a commit's sync writes no file metadata). Only the bytes up to
  // the last one that is not zero were dropped.
  uint64_t last = size;
  while (last > walk.commit_start && data[last - 1] == 0) --last;
  out.end = walk.commit_start;
  out.file_size = size;
  out.torn_end = last;
  out.bytes_dropped = last - walk.commit_start;
  out.next_sequence = walk.commit_sequence;
  out.records = kept.size();

  // Which records continue the snapshot given: all of them beside the snapshot the log names;
  // beside a checkpoint's new snapshot, those after the checkpoint's record.
  size_t first = 0;
  if (!(SnapshotIdentity{h.snapshot_checksum, h.snapshot_size} == snapshot)) {
    size_t marker = kept.size();
    for (size_t i = kept.size(); i-- > 0;) {
      if (kept[i].header.type == CHECKPOINT && checkpoint_target(kept[i]) == snapshot) {
        marker = i;
        break;
      }
    }
    if (marker == kept.size()) return Status::damaged(log + "the log continues another snapshot");
    out.superseded = true;
    first = marker + 1;
  }
  for (size_t i = first; i < kept.size(); ++i) {
    if (kept[i].header.type == CHANGE) out.changes.emplace_back(kept[i].payload, kept[i].header.length);
  }
  return {};
}

}  // namespace changelog
