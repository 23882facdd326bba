#include "platform/system_calls.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#if defined(__linux__) && !VECFUSE_POSIX_ONLY
#define VECFUSE_LINUX_CALLS 1
#include <linux/futex.h>
#include <malloc.h>
#include <sched.h>
#include <sys/syscall.h>
#else
#define VECFUSE_LINUX_CALLS 0
#endif

#if defined(__aarch64__) && VECFUSE_LINUX_CALLS
#include <sys/auxv.h>
#elif defined(__aarch64__) && defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace platform {

namespace {

#if VECFUSE_LINUX_CALLS
// Linux 5.14; a kernel without them refuses them with EINVAL.
#ifndef MADV_POPULATE_READ
constexpr int MADV_POPULATE_READ = 22;
#endif
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif
// Cleared on the first refusal: the touch loop serves from then on.
std::atomic<bool> kernel_populates{true};

long futex(std::atomic<uint32_t>& word, int op, uint32_t value) noexcept {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}
#endif

void touch_pages(void* begin, size_t length, PageUse use) noexcept {
  const size_t page = page_size();
  char* const first = static_cast<char*>(begin);
  for (size_t offset = 0; offset < length; offset += page) {
    if (use == PageUse::WRITE) {
      std::atomic_ref<char>(first[offset]).fetch_add(0, std::memory_order_relaxed);
    } else {
      (void)*static_cast<volatile const char*>(first + offset);
    }
  }
}

}  // namespace

const char* calls() { return VECFUSE_LINUX_CALLS ? "linux" : "posix"; }

unsigned processor_count() noexcept {
#if VECFUSE_LINUX_CALLS
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // A mask wider than cpu_set_t (more than 1,024 processors) is refused: the count online serves.
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(std::min<long>(online, UINT_MAX)) : 1u;
}

void Doorbell::wait(uint32_t seen) noexcept {
#if VECFUSE_LINUX_CALLS
  // Returns at once when the value has moved already (EAGAIN), on a wake-up, or on a signal.
  (void)futex(count, FUTEX_WAIT_PRIVATE, seen);
#else
  MutexLock lock(mutex);
  rung.wait(lock, [&] { return count.load() != seen; });
#endif
}

void Doorbell::wake_one() noexcept {
#if VECFUSE_LINUX_CALLS
  (void)futex(count, FUTEX_WAKE_PRIVATE, 1);
#else
  { MutexLock lock(mutex); }
  rung.notify_one();
#endif
}

void Doorbell::wake_all() noexcept {
#if VECFUSE_LINUX_CALLS
  (void)futex(count, FUTEX_WAKE_PRIVATE, INT_MAX);
#else
  { MutexLock lock(mutex); }
  rung.notify_all();
#endif
}

bool arm64_dot_product() noexcept {
#if !defined(__aarch64__)
  return false;
#elif defined(__ARM_FEATURE_DOTPROD)
  return true;
#elif VECFUSE_LINUX_CALLS && defined(HWCAP_ASIMDDP)
  return (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0;
#elif defined(__APPLE__)
  int has = 0;
  size_t size = sizeof has;
  return sysctlbyname("hw.optional.arm.FEAT_DotProd", &has, &size, nullptr, 0) == 0 && has != 0;
#else
  return false;
#endif
}

size_t page_size() noexcept {
  static const size_t page = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : size_t{4096};
  }();
  return page;
}

void populate_pages(void* begin, size_t length, PageUse use) noexcept {
  if (length == 0) return;
#if VECFUSE_LINUX_CALLS
  if (kernel_populates.load(std::memory_order_relaxed)) {
    if (madvise(begin, length, use == PageUse::WRITE ? MADV_POPULATE_WRITE : MADV_POPULATE_READ) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) return;  // memory the kernel cannot populate (EFAULT, ENOMEM)
    kernel_populates.store(false, std::memory_order_relaxed);
  }
#endif
  touch_pages(begin, length, use);
}

void* map_zeroed(size_t bytes) noexcept {
#ifdef MAP_NORESERVE
  constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
#else
  constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#endif
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Not a POSIX advice, but kept wherever the system defines it, the fallback build included: it
// changes no byte, only the size of the pages, and a Linux kernel whose transparent huge pages
// are in madvise mode (a common default) gives an arena 4 KiB pages without it, which cost a
// scan of the embeddings about a fifth of its speed (bench/portable_build.bench.mjs).
void advise_large_pages(void* begin, size_t length) noexcept {
#if defined(MADV_HUGEPAGE)
  (void)madvise(begin, length, MADV_HUGEPAGE);
#else
  // FreeBSD promotes anonymous memory to superpages on its own; macOS has no such advice.
  (void)begin;
  (void)length;
#endif
}

void release_file_pages(void* begin, size_t length) noexcept {
#if defined(MADV_DONTNEED)
  (void)madvise(begin, length, MADV_DONTNEED);
#else
  (void)begin;
  (void)length;
#endif
}

void* map_file_read_only(int fd, size_t size, bool populate, int& error) noexcept {
#if VECFUSE_LINUX_CALLS
  void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
  if (data == MAP_FAILED) {
    error = errno;
    return nullptr;
  }
#else
  void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    error = errno;
    return nullptr;
  }
  if (populate) {
    (void)posix_madvise(data, size, POSIX_MADV_WILLNEED);
    touch_pages(data, size, PageUse::READ);
  }
#endif
  return data;
}

ssize_t write_at(int fd, const iovec* pieces, int count, uint64_t offset) noexcept {
#if VECFUSE_LINUX_CALLS
  return pwritev(fd, pieces, count, static_cast<off_t>(offset));
#else
  ssize_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (pieces[i].iov_len == 0) continue;
    const ssize_t written = pwrite(fd, pieces[i].iov_base, pieces[i].iov_len, static_cast<off_t>(offset));
    if (written < 0) return total > 0 ? total : -1;  // the caller's next call sees the errno again
    total += written;
    offset += static_cast<uint64_t>(written);
    if (static_cast<size_t>(written) < pieces[i].iov_len) break;  // short: the caller continues
  }
  return total;
#endif
}

void start_writeback(int fd, uint64_t offset, uint64_t length) noexcept {
#if VECFUSE_LINUX_CALLS
  (void)sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

int reserve_file(int fd, uint64_t length) noexcept {
#if VECFUSE_LINUX_CALLS
  const int error = posix_fallocate(fd, 0, static_cast<off_t>(length));
  if (error == 0) return 0;
  // A file system without reservation: the length only, as below without the zeros.
  if (error != EOPNOTSUPP && error != ENOSYS && error != EINVAL) return error;
  return ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
#else
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  const uint64_t present = static_cast<uint64_t>(st.st_size);
  if (ftruncate(fd, static_cast<off_t>(length)) != 0) return errno;
  // Zeros over the new bytes make the file system allocate them now.
  static const char ZEROS[1 << 16] = {};
  for (uint64_t at = present; at < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof ZEROS, length - at));
    const ssize_t written = pwrite(fd, ZEROS, n, static_cast<off_t>(at));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    at += static_cast<uint64_t>(written);
  }
  return 0;
#endif
}

int sync_data(int fd) noexcept {
  for (;;) {
#if VECFUSE_LINUX_CALLS
    const int result = fdatasync(fd);
#else
#if defined(F_FULLFSYNC)
    if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
    // A file system without it (EINVAL, ENOTSUP): fsync is what there is.
#endif
    const int result = fsync(fd);
#endif
    if (result == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int sync_file(int fd) noexcept {
  for (;;) {
#if !VECFUSE_LINUX_CALLS && defined(F_FULLFSYNC)
    if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    if (fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int sync_directory(const char* directory) noexcept {
  int dir;
  do {
    dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir < 0 && errno == EINTR);
  if (dir < 0) return errno;
  const int synced = sync_file(dir);
  close(dir);
  return synced == EINVAL ? 0 : synced;
}

int64_t modified_ns(const struct stat& st) noexcept {
#if defined(__APPLE__)
  return int64_t{st.st_mtimespec.tv_sec} * 1'000'000'000 + st.st_mtimespec.tv_nsec;
#else
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
#endif
}

// Under AddressSanitizer or ThreadSanitizer the heap is the sanitizer's, and the C library's own
// is never used: malloc_trim would set it up on the calling thread without counting that thread
// as attached to it, and the C library then aborts in its arena bookkeeping when threads end.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VECFUSE_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VECFUSE_SANITIZER_HEAP 1
#endif
#endif

void release_free_heap() noexcept {
#if VECFUSE_LINUX_CALLS && defined(__GLIBC__) && !defined(VECFUSE_SANITIZER_HEAP)
  malloc_trim(0);
#endif
}

}  // namespace platform
