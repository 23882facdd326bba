#include "platform/system_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// Built with VECFUSE_POSIX_ONLY=1 (or off Linux) the fallbacks run; the suite is the same.
TEST(SystemCallsTest, UsesTheCallsTheBuildAskedFor) {
#if defined(__linux__) && !VECFUSE_POSIX_ONLY
  EXPECT_STREQ(platform::calls(), "linux");
#else
  EXPECT_STREQ(platform::calls(), "posix");
#endif
}

TEST(SystemCallsTest, ProcessorCountIsWithinTheProcessorsOfTheSystem) {
  const unsigned n = platform::processor_count();
  EXPECT_GE(n, 1u);
  EXPECT_LE(static_cast<long>(n), std::max(1L, sysconf(_SC_NPROCESSORS_CONF)));
}

// Sleepers that saw the old value wake when it moves; one that looks after the move does not sleep.
TEST(DoorbellTest, WakesSleepersThatSawAnOlderValue) {
  platform::Doorbell bell;
  bell.wait(bell.value() + 1);  // moved already: returns at once
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "wake_all" : "wake_one");
    constexpr int SLEEPERS = 4;
    std::atomic<int> awake{0};
    std::mutex mutex;  // the caller's lock, under which values are read and moves made
    std::vector<std::thread> sleepers;
    // The value every sleeper saw, read before the move: a sleeper that starts only after the
    // move must find it moved, not wait for a move that never comes.
    uint32_t seen;
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen = bell.value();
    }
    for (int i = 0; i < SLEEPERS; ++i) {
      sleepers.emplace_back([&, seen] {
        while (bell.value() == seen) bell.wait(seen);
        awake.fetch_add(1);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      std::lock_guard<std::mutex> lock(mutex);
      bell.move();
    }
    if (all) {
      bell.wake_all();
    } else {
      for (int i = 0; i < SLEEPERS; ++i) bell.wake_one();
    }
    for (std::thread& t : sleepers) t.join();
    EXPECT_EQ(awake.load(), SLEEPERS);
  }
}

// A temporary file that goes with the test.
struct TempFile {
  std::string path;
  int fd = -1;
  TempFile() {
    std::string name = (std::filesystem::temp_directory_path() / "vecfuse-system-calls-XXXXXX").string();
    fd = mkstemp(name.data());
    path = name;
  }
  ~TempFile() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
  std::string contents() const {
    struct stat st;
    fstat(fd, &st);
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    if (!bytes.empty()) EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return bytes;
  }
};

bool resident(const void* page) {
#if defined(__linux__)
  unsigned char in = 0;
#else
  char in = 0;
#endif
  return mincore(const_cast<void*>(page), platform::page_size(), &in) == 0 && (in & 1);
}

// Populated pages are mapped in and keep every byte, including those another thread writes
// while the pages are populated for writing.
TEST(SystemCallsTest, PopulatePagesMapsThemInAndChangesNoByte) {
  const size_t page = platform::page_size();
  const size_t pages = 256;
  auto* memory = static_cast<unsigned char*>(platform::map_zeroed(pages * page));
  ASSERT_NE(memory, nullptr);
  std::atomic<bool> go{false};
  std::thread writer([&] {
    while (!go.load()) {
    }
    for (size_t p = 0; p < pages; ++p) std::atomic_ref<unsigned char>(memory[p * page]).store(static_cast<unsigned char>(p | 1));
  });
  go = true;
  platform::populate_pages(memory, pages * page, platform::PageUse::WRITE);
  writer.join();
  for (size_t p = 0; p < pages; ++p) {
    ASSERT_EQ(memory[p * page], static_cast<unsigned char>(p | 1)) << "page " << p;
    ASSERT_EQ(memory[p * page + 1], 0) << "page " << p;
    ASSERT_TRUE(resident(memory + p * page)) << "page " << p;
  }
  munmap(memory, pages * page);

  // Pages of a file, populated for reading through a read-only mapping.
  TempFile file;
  std::string bytes(pages * page, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  ASSERT_EQ(write(file.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  for (bool populate : {false, true}) {
    SCOPED_TRACE(populate ? "mapped with populate" : "populated after mapping");
    int error = 0;
    void* mapped = platform::map_file_read_only(file.fd, bytes.size(), populate, error);
    ASSERT_NE(mapped, nullptr) << std::strerror(error);
    if (!populate) platform::populate_pages(mapped, bytes.size(), platform::PageUse::READ);
    for (size_t p = 0; p < pages; ++p) ASSERT_TRUE(resident(static_cast<char*>(mapped) + p * page)) << "page " << p;
    EXPECT_EQ(std::memcmp(mapped, bytes.data(), bytes.size()), 0);
    munmap(mapped, bytes.size());
  }
}

TEST(SystemCallsTest, MappingAFileThatCannotBeMappedGivesItsErrno) {
  int error = 0;
  EXPECT_EQ(platform::map_file_read_only(-1, 4096, true, error), nullptr);
  EXPECT_EQ(error, EBADF);
}

// Pieces land in order at the offset, empty ones skipped; a failure is -1 with errno.
TEST(SystemCallsTest, WriteAtWritesThePiecesInOrder) {
  TempFile file;
  std::vector<std::string> texts = {"alpha", "", "beta", std::string(100000, 'x'), "", "gamma"};
  std::vector<iovec> pieces;
  std::string expected(7, '\0');
  for (std::string& t : texts) {
    pieces.push_back({t.data(), t.size()});
    expected += t;
  }
  uint64_t offset = 7;
  size_t first = 0;
  while (first < pieces.size()) {  // continued as a caller continues a short write
    const ssize_t written = platform::write_at(file.fd, pieces.data() + first, static_cast<int>(pieces.size() - first), offset);
    ASSERT_GT(written, 0) << std::strerror(errno);
    offset += static_cast<uint64_t>(written);
    size_t left = static_cast<size_t>(written);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  EXPECT_EQ(file.contents(), expected);
  EXPECT_EQ(platform::sync_data(file.fd), 0);
  EXPECT_EQ(platform::sync_data(-1), EBADF);
  EXPECT_EQ(platform::sync_file(file.fd), 0);
  EXPECT_EQ(platform::sync_file(-1), EBADF);
  EXPECT_EQ(platform::sync_directory(::testing::TempDir().c_str()), 0);
  EXPECT_EQ(platform::sync_directory("/nonexistent-directory-of-no-one"), ENOENT);
  iovec one{texts[0].data(), texts[0].size()};
  errno = 0;
  EXPECT_EQ(platform::write_at(-1, &one, 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

// The file takes the length, with the disk space for it; what was written before stays.
TEST(SystemCallsTest, ReserveFileKeepsTheBytesAndAllocatesTheRest) {
  TempFile file;
  ASSERT_EQ(write(file.fd, "kept", 4), 4);
  const uint64_t length = uint64_t{3} << 20;
  ASSERT_EQ(platform::reserve_file(file.fd, length), 0);
  struct stat st;
  ASSERT_EQ(fstat(file.fd, &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), length);
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, length - 4096) << "the bytes were not allocated";
  const std::string bytes = file.contents();
  EXPECT_EQ(bytes.substr(0, 4), "kept");
  EXPECT_EQ(bytes.find_first_not_of('\0', 4), std::string::npos);
  platform::start_writeback(file.fd, 0, length);  // a hint: nothing to see but no harm
  EXPECT_EQ(fsync(file.fd), 0);
  EXPECT_EQ(platform::reserve_file(-1, 10), EBADF);
}

TEST(SystemCallsTest, ModifiedTimeInNanoseconds) {
  TempFile file;
  const timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'001, 987'654'321}};
  ASSERT_EQ(futimens(file.fd, times), 0);
  struct stat st;
  ASSERT_EQ(fstat(file.fd, &st), 0);
  // File systems keep at least microseconds.
  const int64_t off_by = platform::modified_ns(st) - int64_t{1'700'000'001'987'654'321};
  EXPECT_LT(off_by < 0 ? -off_by : off_by, 1000);
}

}  // namespace
