#pragma once

// Opening a listed entry of a load: a regular file only, never with a wait; and mapping it.

#include <sys/stat.h>

#include <cstdint>
#include <string>

// Owner of one read-only private mapping of a whole file and of the descriptor it was made
// from; both are released together when the object is destroyed or opens another file.
// A file of length 0 is open with nothing mapped (data null, size 0). Only regular files are
// opened, and never with a wait: the descriptor is opened non-blocking (a FIFO would otherwise
// wait for a writer) and its status checked before anything is mapped.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Opens and maps the file; true when it is open and, unless empty, mapped. Releases what the
  // object held before.
  bool open(std::string path);

  const char* data = nullptr;
  uint64_t size = 0;
  int fd = -1;
  // Why the last open failed: the kind of entry when it is no regular file ("directory", "FIFO",
  // "dangling link", "link loop", ...), otherwise null with error holding the system's errno.
  const char* notRegular = nullptr;
  int error = 0;

 private:
  void release() noexcept;
};

namespace loading {

// The system's text for errno value error, safe on any thread: reasonOf(e).text, which lasts
// until the end of the full expression that asked for it.
struct Reason {
  char buffer[128];
  const char* text;
};
Reason reasonOf(int error) noexcept;

// The kind of entry of mode when it is no regular file ("directory", "FIFO", ...); null for a
// regular file.
const char* kindOf(mode_t mode) noexcept;
// The kind of an entry that could not be opened or examined for reason error, when that is no
// regular file (a link that leads nowhere or to itself); null otherwise.
const char* kindOfFailure(const std::string& path, int error) noexcept;
// Opens path read-only and non-blocking and checks that it is a regular file: true with fd open
// and status filled; false with fd closed and either notRegular (the kind of entry) or error set.
bool openRegular(const std::string& path, int& fd, struct stat& status, const char*& notRegular, int& error) noexcept;

}  // namespace loading
