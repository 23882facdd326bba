#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "log/change_record.h"
#include "log/log_reader.h"
#include "log/log_writer.h"

namespace fs = std::filesystem;
using namespace changelog;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vecfuse-log-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const SnapshotIdentity SNAPSHOT{0x1234567890abcdefull, 4096};

// The payloads of each commit, as written: commits of 1, 3 and 2 records, payload lengths that
// need no padding and that do, and an empty payload.
const std::vector<std::vector<std::string>> COMMITS = {
    {"first"},
    {"second-8", "", "third record, longer than the others"},
    {"x", "last of the log"},
};

// Writes COMMITS to a new log at path; its bytes.
std::string written_log(const fs::path& path) {
  std::unique_ptr<LogWriter> writer;
  EXPECT_FALSE(LogWriter::create(path, SNAPSHOT, -1, writer).failed());
  for (const auto& commit : COMMITS) {
    std::vector<Entry> entries;
    for (const std::string& p : commit) entries.push_back({CHANGE, p});
    EXPECT_FALSE(writer->commit(entries).failed());
  }
  // The file holds the commits, then the zeros written ahead of them.
  const uint64_t logical = writer->size();
  writer.reset();
  const std::string bytes = read_file(path);
  EXPECT_GT(bytes.size(), logical);
  EXPECT_EQ(bytes.find_first_not_of('\0', logical), std::string::npos);
  return bytes.substr(0, logical);
}

// Reads the log at path beside snapshot; the changes read, or the reason it was refused.
struct Read {
  Status error;
  LogContents contents;
  std::vector<std::string> changes;
};
Read read_at(const fs::path& path, const SnapshotIdentity& snapshot = SNAPSHOT) {
  Read r;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  r.error = read_log(fd, path, snapshot, r.contents);
  close(fd);
  for (std::string_view c : r.contents.changes) r.changes.emplace_back(c);
  return r;
}

// The payloads of the first commits commits of COMMITS.
std::vector<std::string> first_commits(size_t commits) {
  std::vector<std::string> out;
  for (size_t c = 0; c < commits; ++c) out.insert(out.end(), COMMITS[c].begin(), COMMITS[c].end());
  return out;
}

// The offsets at which each commit of the log ends.
std::vector<uint64_t> commit_ends(const std::string& bytes) {
  std::vector<uint64_t> ends;
  uint64_t at = sizeof(LogHeader);
  while (at < bytes.size()) {
    RecordHeader h;
    std::memcpy(&h, bytes.data() + at, sizeof h);
    at += sizeof h + padded(h.length);
    if (h.commit_index + 1 == h.commit_size) ends.push_back(at);
  }
  return ends;
}

// What a reader reports dropped of bytes [end, cut) past the last whole commit: up to the last
// byte that is not zero.
uint64_t dropped_of(const std::string& bytes, uint64_t end, uint64_t cut) {
  uint64_t last = cut;
  while (last > end && bytes[last - 1] == 0) --last;
  return last - end;
}

}  // namespace

TEST(LogWriterTest, CommitsReadBackInOrderWithTheirLayout) {
  TempDir dir;
  const fs::path path = dir.path / "store.vfs.log";
  const std::string bytes = written_log(path);
  Read r = read_at(path);
  ASSERT_FALSE(r.error.failed()) << r.error.message();
  EXPECT_EQ(r.changes, first_commits(COMMITS.size()));
  EXPECT_EQ(r.contents.records, 6u);
  EXPECT_EQ(r.contents.next_sequence, 7u);
  EXPECT_EQ(r.contents.end, bytes.size());
  EXPECT_EQ(r.contents.bytes_dropped, 0u);
  EXPECT_FALSE(r.contents.superseded);
  // Every record starts at a multiple of 8; the header names the snapshot.
  EXPECT_EQ(bytes.size() % RECORD_ALIGNMENT, 0u);
  EXPECT_EQ(r.contents.header.snapshot_checksum, SNAPSHOT.header_checksum);
  EXPECT_EQ(r.contents.header.snapshot_size, SNAPSHOT.file_size);
  // Nothing but the log is left in the directory (its temporary was renamed).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(LogWriterTest, ResumedWriterAppendsAfterTheCutTail) {
  TempDir dir;
  const fs::path path = dir.path / "s.log";
  const std::string bytes = written_log(path);
  const std::vector<uint64_t> ends = commit_ends(bytes);
  write_file(path, bytes.substr(0, ends[1] + 13));  // the third commit cut short
  int fd = -1;
  ASSERT_FALSE(LogWriter::lock(path, fd).failed());
  LogContents contents;
  ASSERT_FALSE(read_log(fd, path, SNAPSHOT, contents).failed());
  EXPECT_EQ(contents.bytes_dropped, dropped_of(bytes, ends[1], ends[1] + 13));
  std::unique_ptr<LogWriter> writer;
  ASSERT_FALSE(LogWriter::resume(path, fd, contents, writer).failed());
  EXPECT_EQ(read_file(path), bytes.substr(0, ends[1]) + std::string(13, '\0'));  // the torn bytes zeroed
  ASSERT_FALSE(writer->commit({{CHANGE, "after the cut"}}).failed());
  writer.reset();
  Read r = read_at(path);
  ASSERT_FALSE(r.error.failed()) << r.error.message();
  std::vector<std::string> expected = first_commits(2);
  expected.push_back("after the cut");
  EXPECT_EQ(r.changes, expected);
  EXPECT_EQ(r.contents.next_sequence, 6u);
}

// The zeros a writer writes ahead of its commits are neither dropped nor damage; bytes that are
// not zero among them are a torn commit's, dropped up to the last of them.
TEST(LogReaderTest, ZerosAfterTheLastCommitAreNotDropped) {
  TempDir dir;
  const fs::path path = dir.path / "s.log";
  const std::string bytes = written_log(path);
  const std::vector<uint64_t> ends = commit_ends(bytes);
  for (const auto& [name, file, dropped, commits] : std::vector<std::tuple<const char*, std::string, uint64_t, size_t>>{
           {"zeros", bytes + std::string(5000, '\0'), 0, 3},
           {"a byte among the zeros", bytes + std::string(100, '\0') + "x" + std::string(900, '\0'), 101, 3},
           {"a torn commit, then zeros", bytes.substr(0, ends[1] + 30) + std::string(800, '\0'),
            dropped_of(bytes, ends[1], ends[1] + 30), 2},
       }) {
    SCOPED_TRACE(name);
    write_file(path, file);
    Read r = read_at(path);
    ASSERT_FALSE(r.error.failed()) << r.error.message();
    EXPECT_EQ(r.contents.bytes_dropped, dropped);
    EXPECT_EQ(r.changes, first_commits(commits));
  }
}

// Every length the file could have been cut to: the header alone refused, else the whole
// commits before the cut kept and the rest reported as dropped.
TEST(LogReaderTest, EveryCutKeepsTheWholeCommitsBeforeIt) {
  TempDir dir;
  const fs::path path = dir.path / "s.log";
  const std::string bytes = written_log(path);
  const std::vector<uint64_t> ends = commit_ends(bytes);
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_file(path, bytes.substr(0, cut));
    Read r = read_at(path);
    if (cut < sizeof(LogHeader)) {
      EXPECT_NE(r.error.message().find("file is truncated"), std::string::npos) << r.error.message();
      continue;
    }
    ASSERT_FALSE(r.error.failed()) << r.error.message();
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    EXPECT_EQ(r.changes, first_commits(whole));
    const uint64_t end = whole ? ends[whole - 1] : sizeof(LogHeader);
    EXPECT_EQ(r.contents.end, end);
    EXPECT_EQ(r.contents.bytes_dropped, dropped_of(bytes, end, cut));
  }
}

// Every bit of every byte flipped: in the header, refused; in the last commit, that commit is
// cut off; before it, refused as damage before the tail.
TEST(LogReaderTest, EveryFlipIsCutInTheLastCommitAndRefusedBeforeIt) {
  TempDir dir;
  const fs::path path = dir.path / "s.log";
  const std::string bytes = written_log(path);
  const std::vector<uint64_t> ends = commit_ends(bytes);
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE(std::to_string(at) + " bit " + std::to_string(bit));
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
      write_file(path, damaged);
      Read r = read_at(path);
      if (at < sizeof(LogHeader)) {
        EXPECT_TRUE(r.error.failed());
        EXPECT_EQ(r.error.system_error(), 0);
      } else if (at >= ends[ends.size() - 2]) {
        ASSERT_FALSE(r.error.failed()) << r.error.message();
        EXPECT_EQ(r.changes, first_commits(COMMITS.size() - 1));
        EXPECT_EQ(r.contents.bytes_dropped, dropped_of(damaged, ends[ends.size() - 2], damaged.size()));
      } else {
        EXPECT_NE(r.error.message().find("damaged at byte"), std::string::npos) << r.error.message();
      }
    }
  }
}

TEST(LogReaderTest, ALogBesideAnotherSnapshotIsRefused) {
  TempDir dir;
  const fs::path path = dir.path / "s.log";
  written_log(path);
  for (const SnapshotIdentity other : {SnapshotIdentity{SNAPSHOT.header_checksum + 1, SNAPSHOT.file_size},
                                       SnapshotIdentity{SNAPSHOT.header_checksum, SNAPSHOT.file_size + 64}}) {
    Read r = read_at(path, other);
    EXPECT_NE(r.error.message().find("continues another snapshot"), std::string::npos) << r.error.message();
  }
}

// A checkpoint's record names its new snapshot: beside that one, the log holds only what came
// after the record; beside the old one, everything but the record.
TEST(LogReaderTest, ACheckpointRecordSupersedesTheLogBesideItsSnapshot) {
  TempDir dir;
  const fs::path path = dir.path / "s.log";
  const SnapshotIdentity next{77, 8192};
  {
    std::unique_ptr<LogWriter> writer;
    ASSERT_FALSE(LogWriter::create(path, SNAPSHOT, -1, writer).failed());
    ASSERT_FALSE(writer->commit({{CHANGE, "before"}}).failed());
    const std::string_view marker(reinterpret_cast<const char*>(&next), sizeof next);
    ASSERT_FALSE(writer->commit({{CHECKPOINT, marker}}).failed());
    ASSERT_FALSE(writer->commit({{CHANGE, "after"}}).failed());
  }
  Read old_snapshot = read_at(path);
  ASSERT_FALSE(old_snapshot.error.failed());
  EXPECT_EQ(old_snapshot.changes, (std::vector<std::string>{"before", "after"}));
  EXPECT_FALSE(old_snapshot.contents.superseded);
  Read new_snapshot = read_at(path, next);
  ASSERT_FALSE(new_snapshot.error.failed()) << new_snapshot.error.message();
  EXPECT_EQ(new_snapshot.changes, (std::vector<std::string>{"after"}));
  EXPECT_TRUE(new_snapshot.contents.superseded);
}

TEST(LogReaderTest, RefusesWhatIsNotALog) {
  TempDir dir;
  const fs::path path = dir.path / "s.log";
  const std::string bytes = written_log(path);
  const struct {
    const char* name;
    size_t offset;
    char value;
    const char* reason;
  } cases[] = {
      {"magic", 0, 'X', "bad magic"},
      {"version", 8, 2, "format version 2.0"},
      {"endianness", 12, 1, "bad endianness mark"},
      {"snapshot named", 24, 1, "checksum mismatch in header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = bytes;
    damaged[c.offset] = c.value;
    write_file(path, damaged);
    Read r = read_at(path);
    EXPECT_NE(r.error.message().find(c.reason), std::string::npos) << r.error.message();
    EXPECT_EQ(r.error.message().rfind("change log ", 0), 0u) << r.error.message();
  }
}

TEST(LogWriterTest, OneWriterHoldsTheLockInEveryProcess) {
  TempDir dir;
  const fs::path path = dir.path / "s.log";
  int first = -1, second = -1;
  ASSERT_FALSE(LogWriter::lock(path, first).failed());
  Status refused = LogWriter::lock(path, second);
  EXPECT_NE(refused.message().find("locked by another writer"), std::string::npos) << refused.message();
  // Another process is refused too.
  const pid_t child = fork();
  if (child == 0) {
    int fd = -1;
    _exit(LogWriter::lock(path, fd).message().find("locked by another writer") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A new log renamed over the path with the lock handed over keeps it held; the old lock goes.
  std::unique_ptr<LogWriter> writer;
  ASSERT_FALSE(LogWriter::create(path, SNAPSHOT, first, writer).failed());
  EXPECT_TRUE(LogWriter::lock(path, second).failed());
  ASSERT_FALSE(writer->restart({1, 2}).failed());
  EXPECT_TRUE(LogWriter::lock(path, second).failed());
  EXPECT_EQ(read_at(path, {1, 2}).contents.header.snapshot_checksum, 1u);
  writer.reset();
  ASSERT_FALSE(LogWriter::lock(path, second).failed());
  close(second);
}

TEST(ChangeRecordTest, ChangesRoundTripAndEveryTruncationIsRefused) {
  const float e1[3] = {1, -2.5f, 3e-8f}, e2[1] = {0.25f};
  Change add;
  add.kind = UPSERT;
  add.documents = {{"a", "some text", R"({"k":1})", e1, 3}, {"bb", "", "{}", e2, 1}, {"", "", "{}", nullptr, 0}};
  Change del;
  del.kind = DELETE_IDS;
  del.ids = {"a", "", "ccc"};
  Change where;
  where.kind = DELETE_WHERE;
  where.where.type = FilterValue::OBJECT;
  FilterValue range;
  range.type = FilterValue::OBJECT;
  FilterValue number;
  number.type = FilterValue::NUMBER;
  number.number = 2001.5;
  range.members.emplace_back("gte", number);
  FilterValue list;
  list.type = FilterValue::ARRAY;
  list.items.resize(3);
  list.items[1].type = FilterValue::BOOLEAN;
  list.items[1].boolean = true;
  list.items[2].type = FilterValue::STRING;
  list.items[2].text = "x";
  FilterValue in;
  in.type = FilterValue::OBJECT;
  in.members.emplace_back("in", list);
  where.where.members.emplace_back("year", range);
  where.where.members.emplace_back("tags", in);
  Change bm25;
  bm25.kind = BM25;
  bm25.bm25 = {1.7, 0.3, -0.0};
  for (const Change* change : {&add, &del, &where, &bm25}) {
    SCOPED_TRACE(change->kind);
    std::string payload;
    encode_change(*change, payload);
    // Held as the log holds a payload: at a multiple of 8.
    std::vector<uint64_t> aligned((payload.size() + 7) / 8);
    std::memcpy(aligned.data(), payload.data(), payload.size());
    const std::string_view view(reinterpret_cast<const char*>(aligned.data()), payload.size());
    Change back;
    ASSERT_TRUE(decode_change(view, back));
    EXPECT_EQ(back.kind, change->kind);
    ASSERT_EQ(back.documents.size(), change->documents.size());
    for (size_t i = 0; i < back.documents.size(); ++i) {
      const DocumentParts &a = change->documents[i], &b = back.documents[i];
      EXPECT_EQ(b.id, a.id);
      EXPECT_EQ(b.text, a.text);
      EXPECT_EQ(b.metadata_text, a.metadata_text);
      ASSERT_EQ(b.dimension, a.dimension);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.embedding) % alignof(float), 0u);
      if (a.dimension) EXPECT_EQ(std::memcmp(a.embedding, b.embedding, a.dimension * sizeof(float)), 0);
    }
    EXPECT_EQ(back.ids, change->ids);
    EXPECT_EQ(std::memcmp(&back.bm25, &change->bm25, sizeof back.bm25), 0);  // -0 too
    std::string again;
    encode_change(back, again);
    EXPECT_EQ(again, payload);  // the where too, member by member
    for (size_t cut = 0; cut < payload.size(); ++cut) {
      EXPECT_FALSE(decode_change(view.substr(0, cut), back)) << cut;
    }
  }
}
