/*
 * Formats a message into a stack buffer and hands it, in one call, to the calling thread's sink or
 * to standard error.
 */
#include "line_sink.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

LineSink*& thread_line_sink() noexcept {
  thread_local LineSink* sink = nullptr;
  return sink;
}

__attribute__((format(printf, 1, 2))) void write_store_line(const char* format, ...) noexcept {
  char line[256];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0) return;
  // vsnprintf returns the uncut length: 300 becomes the 255 bytes the buffer really holds.
  const size_t size = std::min(static_cast<size_t>(length), sizeof line - 1);
  if (LineSink* sink = thread_line_sink()) {
    sink->write_line(std::string_view(line, size));
  } else {
    std::fwrite(line, 1, size, stderr);
  }
}
