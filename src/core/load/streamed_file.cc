/*
 * Fills the calling thread's reusable buffer with one file, trusting the byte count of an earlier
 * size query over the status of the descriptor opened here.
 */
#include "load/streamed_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "load/mapped_file.h"

namespace loading {

bool streamRead(LoadLog& log, const std::string& path, uint64_t size, PaddedBuffer& buffer) {
  int fd = -1;
  struct stat status;
  const char* notRegular = nullptr;
  int error = 0;
  if (!openRegular(path, fd, status, notRegular, error)) {
    reportUnopened(log, path, "Error opening", notRegular, error);
    return false;
  }
  // Closes the descriptor on every way out, including the throw below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // Compared by subtraction because size + PADDING could wrap; readStreamed's guardFile turns the
  // exception into a line.
  if (size > SIZE_MAX - PADDING || !buffer.reserve(static_cast<size_t>(size))) throw std::bad_alloc();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer.data() + done, static_cast<size_t>(size) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      printLine(log, path, "Error reading %s: %s\n", path.c_str(), reasonOf(errno).text);
      return false;
    }
    // End of file before size bytes, as after a truncation since the query; a file that grew is
    // read only up to size.
    if (n == 0) {
      printLine(log, path, "Error reading %s: the file ended after %zu of %zu bytes\n", path.c_str(), done,
                static_cast<size_t>(size));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  buffer.setSize(static_cast<size_t>(size));
  return true;
}

}  // namespace loading
