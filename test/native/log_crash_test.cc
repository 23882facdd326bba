// Crash trials of the change log alone: a child process appends commits and reports each one
// acknowledged (commit returned) on a pipe; the parent kills it with SIGKILL at a random moment,
// then reads the log as a writable open would. Every acknowledged record must be there, and
// what is there must be what the child wrote, a prefix of it in order. The power-cut trials
// preload test/power_cut/power_cut.c into the child and, after the kill, put the directory back
// to what a disk would hold had the power gone off at that moment: every file as of its last
// completed sync, and in half the trials some of what was written after it (a torn tail).
//
// VECFUSE_CRASH_TRIALS sets the number of trials of each kind (default 20).
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log/log_reader.h"
#include "log/log_writer.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace changelog;

namespace {

const SnapshotIdentity SNAPSHOT{42, 4096};

// The payload of the record of sequence s: its length and bytes follow from s alone.
std::string payload_of(uint64_t s) {
  std::mt19937_64 random(s);
  std::string p(random() % 3000, '\0');
  for (char& c : p) c = static_cast<char>(random());
  return p;
}

int trials() {
  const char* n = std::getenv("VECFUSE_CRASH_TRIALS");
  return n ? std::atoi(n) : 20;
}

// Opens the log as a writable store does: lock, read, cut the torn tail, or a new log.
std::unique_ptr<LogWriter> open_writer(const fs::path& path, LogContents& contents) {
  int fd = -1;
  Status error = LogWriter::lock(path, fd);
  if (error.failed()) return nullptr;
  std::unique_ptr<LogWriter> writer;
  if (fs::file_size(path) == 0) {
    error = LogWriter::create(path, SNAPSHOT, fd, writer);
  } else {
    error = read_log(fd, path, SNAPSHOT, contents);
    if (!error.failed()) error = LogWriter::resume(path, fd, contents, writer);
  }
  return error.failed() ? nullptr : std::move(writer);
}

// The child: commits of 1 to 8 records, each reported on fd out once commit returns, until
// killed.
[[noreturn]] void child_loop(const fs::path& path, int out, uint64_t seed) {
  LogContents contents;
  std::unique_ptr<LogWriter> writer = open_writer(path, contents);
  if (!writer) _exit(3);
  uint64_t next = contents.next_sequence;
  std::mt19937_64 random(seed);
  for (;;) {
    const size_t count = 1 + random() % 8;
    std::vector<std::string> payloads;
    for (size_t i = 0; i < count; ++i) payloads.push_back(payload_of(next + i));
    std::vector<Entry> entries;
    for (const std::string& p : payloads) entries.push_back({CHANGE, p});
    if (writer->commit(entries).failed()) _exit(4);
    next += count;
    const uint64_t acknowledged = next - 1;
    if (write(out, &acknowledged, sizeof acknowledged) != sizeof acknowledged) _exit(5);
  }
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vecfuse-crash-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Puts directory back to the durable state the power-cut shim kept in state. A disk may also
// have written some of what came after a file's last sync, in order: with torn, a file whose
// bytes changed since keeps a random part of the stretch that changed, from its start.
void restore(const fs::path& directory, const fs::path& state, bool torn, std::mt19937_64& random) {
  std::vector<std::pair<ino_t, std::string>> current;
  for (const auto& e : fs::directory_iterator(directory)) {
    struct stat st {};
    if (stat(e.path().c_str(), &st) == 0) current.emplace_back(st.st_ino, read_bytes(e.path()));
    fs::remove(e.path());
  }
  std::ifstream names(state / "names");
  unsigned long long inode;
  std::string name;
  while (names >> inode >> name) {
    std::string bytes = read_bytes(state / "data" / std::to_string(inode));
    for (const auto& [i, now] : current) {
      if (!torn || i != inode || now == bytes) continue;
      // The stretch that changed: from the first byte that differs to the last.
      size_t first = 0, last = now.size();
      while (first < now.size() && first < bytes.size() && now[first] == bytes[first]) ++first;
      while (last > first && last <= bytes.size() && now[last - 1] == bytes[last - 1]) --last;
      const size_t keep = random() % (last - first + 1);
      if (bytes.size() < first + keep) bytes.resize(first + keep);
      bytes.replace(first, keep, now, first, keep);
    }
    std::ofstream(directory / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

// The sanitizer's options for a child with the shim preloaded: a build with AddressSanitizer's
// runtime linked as a shared library would refuse a preloaded library listed before it.
std::string sanitizer_options() {
  const char* given = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (given ? std::string(given) + ":" : "") + "verify_asan_link_order=0";
}

// What the trials of one kind saw, added up: commits acknowledged, records found past the
// acknowledged ones (in flight when killed), bytes of torn commits cut off.
struct Seen {
  uint64_t acknowledged = 0, in_flight = 0, dropped = 0;
};

// One trial: the child started (by fork, or by spawn with the shim preloaded), killed after
// a random time, then the log checked.
void trial(const fs::path& directory, const fs::path& state, bool power_cut, std::mt19937_64& random, Seen& seen) {
  const fs::path path = directory / "store.vfs.log";
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const uint64_t seed = random();
  pid_t child;
  if (!power_cut) {
    child = fork();
    if (child == 0) {
      close(pipe_fds[0]);
      child_loop(path, pipe_fds[1], seed);
    }
  } else {
    fs::remove_all(state);
    fs::create_directories(state);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env_strings.emplace_back(*e);
    }
    const char* preload = std::getenv("LD_PRELOAD");  // a sanitizer's runtime stays first
    env_strings.push_back(std::string("LD_PRELOAD=") + (preload ? std::string(preload) + " " : "") +
                          VECFUSE_POWER_CUT_SHIM);
    env_strings.push_back("VECFUSE_POWER_CUT_DIR=" + directory.string());
    env_strings.push_back("VECFUSE_POWER_CUT_STATE=" + state.string());
    env_strings.push_back(sanitizer_options());
    env_strings.push_back("VECFUSE_LOG_CRASH_CHILD=" + path.string() + ":" + std::to_string(pipe_fds[1]) + ":" +
                          std::to_string(seed));
    std::vector<char*> env;
    for (std::string& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
  }
  close(pipe_fds[1]);
  // The kill's moment counts from the child's first acknowledged commit: a child that starts
  // slowly (a sanitizer build, a loaded machine) would otherwise be killed before it writes.
  uint64_t acknowledged = 0, value;
  pollfd first = {pipe_fds[0], POLLIN, 0};
  if (poll(&first, 1, 60000) == 1 && (first.revents & POLLIN) &&
      read(pipe_fds[0], &value, sizeof value) == sizeof value) {
    acknowledged = value;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(random() % (power_cut ? 60000 : 20000)));
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
  while (read(pipe_fds[0], &value, sizeof value) == sizeof value) acknowledged = value;
  close(pipe_fds[0]);
  if (power_cut) restore(directory, state, random() % 2 == 0, random);

  if (!fs::exists(path) || fs::file_size(path) == 0) {
    ASSERT_EQ(acknowledged, 0u) << "the log is gone";
    return;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LogContents contents;
  Status error = read_log(fd, path, SNAPSHOT, contents);
  close(fd);
  ASSERT_FALSE(error.failed()) << error.message();
  ASSERT_GE(contents.changes.size(), acknowledged);
  seen.acknowledged += acknowledged;
  seen.in_flight += contents.changes.size() - acknowledged;
  seen.dropped += contents.bytes_dropped;
  for (size_t i = 0; i < contents.changes.size(); ++i) {
    ASSERT_EQ(contents.changes[i], payload_of(i + 1)) << "record " << i + 1;
  }
}

void trials_of(bool power_cut) {
  TempDir directory, state;
  std::mt19937_64 random(power_cut ? 2 : 1);
  const int n = trials();
  Seen seen;
  for (int t = 0; t < n; ++t) {
    SCOPED_TRACE("trial " + std::to_string(t));
    trial(directory.path, state.path / "state", power_cut, random, seen);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::printf("%d trials: %llu records acknowledged, %llu more found, %llu bytes of torn commits cut\n", n,
              static_cast<unsigned long long>(seen.acknowledged), static_cast<unsigned long long>(seen.in_flight),
              static_cast<unsigned long long>(seen.dropped));
  EXPECT_GT(seen.acknowledged, 0u);  // the children got to write before they were killed
}

}  // namespace

TEST(LogCrashTest, KilledWriterKeepsEveryAcknowledgedCommit) { trials_of(false); }

TEST(LogCrashTest, PowerCutKeepsEveryAcknowledgedCommit) { trials_of(true); }

// The child of the power-cut trials: this test binary started again with the shim preloaded and
// VECFUSE_LOG_CRASH_CHILD set ("<log path>:<pipe fd>:<seed>") runs child_loop before main.
__attribute__((constructor)) static void run_as_child() {
  const char* spec = std::getenv("VECFUSE_LOG_CRASH_CHILD");
  if (!spec) return;
  const std::string s(spec);
  const size_t b = s.rfind(':'), a = s.rfind(':', b - 1);
  child_loop(s.substr(0, a), std::atoi(s.substr(a + 1, b - a - 1).c_str()), std::stoull(s.substr(b + 1)));
}

// ---- A checkpoint interrupted at each of its steps ------------------------------------------
//
// The store's change here is its BM25 k1 (a change the snapshot records in its header, so that
// each checkpoint writes a snapshot of its own): a record holds a k1, and replaying it sets it.
// The child opens the store for writing, commits COMMITTED records (reporting each one
// acknowledged), then checkpoints; the power-cut shim kills it as its n-th sync or rename starts,
// for every n, and the directory is put back to what the disk held. The store must open, with
// the k1 of the last record acknowledged or of one in flight, and after the last commit was
// acknowledged, exactly the final one, whether the checkpoint got anywhere or not.
#include "log/change_log.h"
#include "snapshot/snapshot_writer.h"

namespace {

constexpr int COMMITTED = 3;

double k1_of(int record) { return 1.0 + 0.125 * record; }

Status replay_k1(std::unique_ptr<VectorStore>& store, const std::vector<std::string_view>& payloads, size_t& failed) {
  for (failed = 0; failed < payloads.size(); ++failed) {
    double k1;
    if (payloads[failed].size() != sizeof k1) return Status::damaged("not a k1");
    std::memcpy(&k1, payloads[failed].data(), sizeof k1);
    const BM25Parameters p = store->bm25_parameters();
    store->set_bm25_parameters(k1, p.b, p.delta);
  }
  return {};
}

[[noreturn]] void checkpoint_child(const std::string& path, int out) {
  std::unique_ptr<VectorStore> store;
  std::unique_ptr<ChangeLog> log;
  OpenReport report;
  if (const Status error = ChangeLog::open(path, WritableOptions(), replay_k1, store, log, report); error.failed()) {
    std::fprintf(stderr, "open: %s\n", error.message().c_str());
    _exit(3);
  }
  for (int r = 1; r <= COMMITTED; ++r) {
    const double k1 = k1_of(r);
    if (log->commit({std::string_view(reinterpret_cast<const char*>(&k1), sizeof k1)}).failed()) _exit(4);
    size_t failed;
    if (replay_k1(store, {std::string_view(reinterpret_cast<const char*>(&k1), sizeof k1)}, failed).failed()) _exit(4);
    if (write(out, &r, sizeof r) != sizeof r) _exit(5);
  }
  if (log->checkpoint(*store).failed()) _exit(6);
  _exit(0);
}

__attribute__((constructor)) static void run_as_checkpoint_child() {
  const char* spec = std::getenv("VECFUSE_CHECKPOINT_CHILD");
  if (!spec) return;
  const std::string s(spec);
  const size_t colon = s.rfind(':');
  checkpoint_child(s.substr(0, colon), std::atoi(s.substr(colon + 1).c_str()));
}

// Runs the checkpoint child with the shim, killed at step kill_at (0: never); the records it
// saw acknowledged, and whether it was killed.
std::pair<int, bool> run_checkpoint_child(const fs::path& directory, const fs::path& state, const fs::path& path,
                                          long kill_at) {
  fs::remove_all(state);
  fs::create_directories(state);
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env_strings.emplace_back(*e);
  }
  const char* preload = std::getenv("LD_PRELOAD");
  env_strings.push_back(std::string("LD_PRELOAD=") + (preload ? std::string(preload) + " " : "") +
                        VECFUSE_POWER_CUT_SHIM);
  env_strings.push_back("VECFUSE_POWER_CUT_DIR=" + directory.string());
  env_strings.push_back("VECFUSE_POWER_CUT_STATE=" + state.string());
  env_strings.push_back(sanitizer_options());
  if (kill_at > 0) env_strings.push_back("VECFUSE_POWER_CUT_KILL_AT=" + std::to_string(kill_at));
  env_strings.push_back("VECFUSE_CHECKPOINT_CHILD=" + path.string() + ":" + std::to_string(pipe_fds[1]));
  std::vector<char*> env;
  for (std::string& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
  pid_t child;
  EXPECT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
  close(pipe_fds[1]);
  int status = 0;
  waitpid(child, &status, 0);
  int acknowledged = 0, value;
  while (read(pipe_fds[0], &value, sizeof value) == sizeof value) acknowledged = value;
  close(pipe_fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
  return {acknowledged, WIFSIGNALED(status)};
}

}  // namespace

TEST(LogCrashTest, CheckpointInterruptedAtEachStepOpensAsBeforeOrAfter) {
  TempDir directory, state;
  const fs::path path = directory.path / "store.vfs";
  std::mt19937_64 random(3);
  // The steps of one whole run: the snapshot of the path made first, its log, the commits and
  // the checkpoint.
  // The store the child opens: a snapshot of two documents, with k1 at its default.
  auto seed_directory = [&] {
    for (const auto& e : fs::directory_iterator(directory.path)) fs::remove_all(e.path());
    VectorStore seed(2);
    for (const char* id : {"a", "b"}) {
      IndexBatch batch;
      const float e[2] = {1, 0};
      ASSERT_EQ(seed.add_document_parts(id, "some text", R"({"embedding":[1,0]})", e, batch), SUCCESS);
      seed.flush_index(batch);
    }
    seed.finalize();
    ASSERT_FALSE(save_snapshot(seed, path).failed());
  };
  // The steps of one whole run: the log made, the commits and the checkpoint.
  seed_directory();
  run_checkpoint_child(directory.path, state.path, path, 0);
  long steps = 0;
  {
    std::ifstream in(state.path / "steps");
    for (std::string line; std::getline(in, line);) ++steps;
  }
  ASSERT_GT(steps, COMMITTED + 4);
  for (long n = 1; n <= steps + 1; ++n) {
    SCOPED_TRACE("killed at step " + std::to_string(n));
    seed_directory();
    const auto [acknowledged, killed] = run_checkpoint_child(directory.path, state.path, path, n);
    EXPECT_EQ(killed, n <= steps);
    restore(directory.path, state.path, random() % 2 == 0, random);
    std::unique_ptr<VectorStore> store;
    std::unique_ptr<ChangeLog> log;
    OpenReport report;
    const Status error = ChangeLog::open(path, WritableOptions(), replay_k1, store, log, report);
    ASSERT_FALSE(error.failed()) << error.message();
    EXPECT_EQ(store->size(), 2u);
    const double k1 = store->bm25_parameters().k1;
    bool expected = false;
    for (int r = acknowledged; r <= COMMITTED; ++r) expected = expected || k1 == (r ? k1_of(r) : 1.2);
    EXPECT_TRUE(expected) << "k1 " << k1 << " with " << acknowledged << " acknowledged";
    if (acknowledged == COMMITTED) EXPECT_EQ(k1, k1_of(COMMITTED));
    // Nothing is left but the snapshot and its log.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(directory.path)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"store.vfs", "store.vfs.log"}));
  }
}
