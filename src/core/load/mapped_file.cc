#include "load/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace loading {

// ---- Entries ---------------------------------------------------------------------------------
// A listed entry is read only when it is a regular file. Every loader opens it non-blocking (a
// FIFO then opens at once instead of waiting for a writer) and checks the descriptor's status;
// an entry of another kind gets one line, the same in every loader.

Reason reasonOf(int error) noexcept {
  Reason reason;
  reason.text = strerror_r(error, reason.buffer, sizeof reason.buffer);  // the GNU form: returns the text
  return reason;
}

const char* kindOf(mode_t mode) noexcept {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

const char* kindOfFailure(const std::string& path, int error) noexcept {
  if (error == ELOOP) return "link loop";
  struct stat link;
  if (error == ENOENT && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return "dangling link";
  return nullptr;
}

bool openRegular(const std::string& path, int& fd, struct stat& status, const char*& notRegular, int& error) noexcept {
  notRegular = nullptr;
  error = 0;
  fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    notRegular = kindOfFailure(path, error);
    return false;
  }
  if (fstat(fd, &status) != 0) {
    error = errno;
  } else if ((notRegular = kindOf(status.st_mode)) == nullptr) {
    return true;
  }
  close(fd);
  fd = -1;
  return false;
}

}  // namespace loading

using loading::openRegular;

// ---- MappedFile -------------------------------------------------------------------------------

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
  notRegular = nullptr;
  error = 0;
  if (data != nullptr) {
    munmap(const_cast<char*>(data), size);
    data = nullptr;
  }
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
  size = 0;
}

bool MappedFile::open(std::string path) {
  release();
  struct stat status;
  if (!openRegular(path, fd, status, notRegular, error)) return false;
  size = static_cast<uint64_t>(status.st_size);
  if (size == 0) return true;
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapping == MAP_FAILED) {
    error = errno;
    close(fd);
    fd = -1;
    data = nullptr;
    return false;
  }
  data = static_cast<const char*>(mapping);
  (void)madvise(mapping, size, MADV_SEQUENTIAL);
  return true;
}
