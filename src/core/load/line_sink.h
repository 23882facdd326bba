#pragma once

#include <string_view>

// Where the store writes its own lines about a refused document (and about a failed index
// update): standard error, unless the caller has given the document's IndexBatch a sink (a
// directory load records each line with the file it came from). A line ends with '\n'. The sink
// is handed along, not kept per thread: see per_thread.h.
class LineSink {
 public:
  virtual void write_line(std::string_view line) noexcept = 0;

 protected:
  ~LineSink() = default;
};
// Writes one line of the store's own (printf format, '\n' included) to sink (null: standard
// error), whole by one call, so that lines of concurrent threads never interleave; cut at 255
// bytes.
__attribute__((format(printf, 2, 3))) void write_store_line(LineSink* sink, const char* format, ...) noexcept;
