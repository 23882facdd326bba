/*
 * Formats a store line into a stack buffer and passes it on in one call.
 */
#include "load/line_sink.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

__attribute__((format(printf, 2, 3))) void write_store_line(LineSink* sink, const char* format, ...) noexcept {
  char line[256];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0) return;
  // vsnprintf returns the uncut length, so 300 becomes 255 here, leaving out the terminator.
  const size_t size = std::min(static_cast<size_t>(length), sizeof line - 1);
  if (sink != nullptr) {
    sink->write_line(std::string_view(line, size));
  } else {
    std::fwrite(line, 1, size, stderr);
  }
}
