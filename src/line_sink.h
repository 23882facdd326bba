#pragma once

#include <string_view>

// Where the store writes its own lines about a refused document (and about a failed index
// update) on the calling thread: standard error, unless the caller has given the thread a sink
// (a directory load records each line with the file it came from). A line ends with '\n'.
class LineSink {
 public:
  virtual void write_line(std::string_view line) noexcept = 0;

 protected:
  ~LineSink() = default;
};
// The calling thread's sink; null means standard error.
LineSink*& thread_line_sink() noexcept;

// Writes one line of the store's own (printf format, '\n' included) to the calling thread's sink,
// whole by one call, so that lines of concurrent threads never interleave; cut at 255 bytes.
__attribute__((format(printf, 1, 2))) void write_store_line(const char* format, ...) noexcept;
