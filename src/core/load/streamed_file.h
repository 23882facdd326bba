#pragma once

// Reading a streamed file of a load, and the guard that turns an exception of a file's reading
// into its line.

#include <cstdint>
#include <exception>
#include <string>

#include "load/file_parsing.h"
#include "load/load_log.h"

namespace loading {

// Opens path (non-blocking, a regular file only) and reads size bytes into buffer, which the
// calling thread keeps from file to file (std::bad_alloc when it cannot grow). Prints the
// loader's line, with the reason, and returns false when the file cannot be opened or the read
// fails or stops short.
bool streamRead(LoadLog& log, const std::string& path, uint64_t size, PaddedBuffer& buffer);

// Runs fn; an exception it throws becomes path's "Error reading" line.
template <class Fn>
void guardFile(LoadLog& log, const std::string& path, Fn&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    reportReaderException(log, path, &e);
  } catch (...) {
    reportReaderException(log, path, nullptr);
  }
}


}  // namespace loading
