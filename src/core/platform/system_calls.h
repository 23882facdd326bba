#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/mutex.h"

// The calls of the operating system that not every POSIX system has, each behind one function
// of this header with a POSIX fallback. On Linux the Linux calls are used (futex, MADV_POPULATE_*,
// MAP_POPULATE, posix_fallocate, pwritev, sync_file_range, fdatasync, sched_getaffinity,
// malloc_trim, getauxval); VECFUSE_POSIX_ONLY=1 at build time, and every system other than Linux, compiles
// the fallbacks instead. The one advice that changes nothing but the size of pages, MADV_HUGEPAGE,
// is used wherever the system defines it, the fallback build included. Nothing else in the core
// calls the system other than through POSIX calls every Unix has (open, pread, mmap, madvise's
// MADV_SEQUENTIAL, fsync, rename).
//
// Every function here may be called from any thread and reports failure by returning an errno
// (0 for success) or false; none throws.

// The snapshot format, the embeddings' byte images and the checksums are little-endian: the code
// reads and writes them as native integers and floats.
static_assert(std::endian::native == std::endian::little,
              "vecfuse supports little-endian processors only: its snapshot files are little-endian and "
              "read in place");

namespace platform {

// "linux" when the Linux calls are compiled in, "posix" for the fallbacks.
const char* calls();

// Logical processors this process may run on: the affinity mask where the system has one (a
// container or taskset limits it), else the processors online. At least 1.
unsigned processor_count() noexcept;

// A 32-bit counter that threads sleep on until it moves: what the thread pool's idle workers wait
// on. move() advances it (callers move it under a lock of their own, so that a sleeper that read
// the value under that lock cannot miss the move); wake_one and wake_all wake sleepers that saw
// an older value. On Linux a futex on the counter itself: waking takes no lock, so a poster never
// waits for a woken thread to release one. The fallback is a mutex and a condition variable,
// which wake_* take briefly so that no wake-up falls between a sleeper's look and its sleep.
class Doorbell {
 public:
  uint32_t value() const noexcept { return count.load(); }
  void move() noexcept { count.fetch_add(1); }
  // Returns once the value differs from seen (or spuriously: callers look again).
  void wait(uint32_t seen) noexcept;
  void wake_one() noexcept;
  void wake_all() noexcept;

 private:
  std::atomic<uint32_t> count{0};
  // The fallback's only. mutex guards no data (count is atomic and read without it): a sleeper
  // holds it from its look at count to its sleep, and a waker takes it before ringing, so that no
  // move of count falls between the two.
  Mutex mutex;
  CondVar rung;
};

// What the pages of a range are populated for.
enum class PageUse { READ, WRITE };

// Maps the pages of [begin, begin + length) (page-aligned) into the process ahead of use, with
// no change to any byte: MADV_POPULATE_READ or MADV_POPULATE_WRITE on Linux 5.14 and newer, else
// a loop that touches each page (a read of a byte, or an atomic add of 0, which no concurrent
// write of the same byte can lose). Only for memory that is mapped readable (READ) or writable
// (WRITE) for the whole range.
void populate_pages(void* begin, size_t length, PageUse use) noexcept;

// Whether this processor is an arm64 one with the dot-product instructions (FEAT_DotProd: SDOT,
// UDOT; Cortex-A55 and A76 on, Neoverse N1 on, Apple M1 on): true when the build targets them
// already, else what the system says (the hardware capabilities of getauxval on Linux, sysctl on
// macOS); false on other processors and where the system cannot say.
bool arm64_dot_product() noexcept;

// The system's page size.
size_t page_size() noexcept;

// Anonymous, zero-filled, readable and writable memory of bytes, reserved without commitment of
// swap where the system allows; nullptr on failure. Unmap with munmap.
void* map_zeroed(size_t bytes) noexcept;

// A hint that [begin, begin + length) is filled front to back and gains from large pages:
// MADV_HUGEPAGE where the system defines it (on Linux, and in the fallback build on Linux), else
// nothing.
void advise_large_pages(void* begin, size_t length) noexcept;

// A hint that the pages of [begin, begin + length) (page-aligned, a read-only mapping of a file)
// are not needed for a while: they leave the process's resident pages (MADV_DONTNEED, which every
// Unix with madvise has; the file's bytes are unchanged and come back from the file on the next
// read), and stay in the system's page cache while it has room.
void release_file_pages(void* begin, size_t length) noexcept;

// Maps size bytes of fd shared and read-only; with populate, its pages are read in and mapped
// ahead (MAP_POPULATE on Linux, else the advice that they will be needed and a read of each
// page). nullptr and error on failure. Unmap with munmap.
void* map_file_read_only(int fd, size_t size, bool populate, int& error) noexcept;

// Writes count pieces, in order, at offset: pwritev on Linux, a pwrite per piece elsewhere.
// Returns the bytes written (fewer than all on a short write, which the caller continues), or -1
// with errno.
ssize_t write_at(int fd, const iovec* pieces, int count, uint64_t offset) noexcept;

// Starts the writeback of [offset, offset + length) of fd, without waiting for it: a hint; a
// system without it writes everything at the next fsync.
void start_writeback(int fd, uint64_t offset, uint64_t length) noexcept;

// Reserves length bytes of disk for fd, so that a full disk fails here rather than in a later
// write; 0 or an errno. posix_fallocate where the system and file system have it, else the
// length set and the bytes from the file's present end written with zeros. The bytes below the
// present end are kept.
int reserve_file(int fd, uint64_t length) noexcept;

// Makes the data of fd durable (what a read after a crash needs; not the metadata of a time stamp);
// 0 or an errno, EINTR retried. fdatasync on Linux; elsewhere fsync, and on macOS fcntl's
// F_FULLFSYNC, without which its fsync leaves the data in the drive's cache.
int sync_data(int fd) noexcept;

// Makes the data and the metadata of fd durable (a file about to be renamed into place); 0 or an
// errno, EINTR retried. fsync; on macOS fcntl's F_FULLFSYNC first, as for sync_data.
int sync_file(int fd) noexcept;

// Makes the entries of a directory durable (the files created and renamed in it): an fsync of
// the directory opened read-only; 0 or an errno, EINTR retried. A file system that cannot sync a
// directory (EINVAL) counts as done: it has nothing of the kind to make durable.
int sync_directory(const char* directory) noexcept;

// The modification time of st in nanoseconds.
int64_t modified_ns(const struct stat& st) noexcept;

// Returns the free memory of the C library's heap to the system where it can (malloc_trim of
// glibc); nothing elsewhere.
void release_free_heap() noexcept;

}  // namespace platform
