#include "load/load_log.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>

#include "load/mapped_file.h"
#include "platform/mutex.h"

namespace loading {

// One line about file; text ends with a line feed.
void emitLine(LoadLog& log, const std::string& file, std::string_view text) noexcept {
  LoadReport* report = log.report;
  if (report == nullptr) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    return;
  }
  MutexLock lock(log.mutex);
  try {
    const std::string_view message = !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
    report->errors.push_back(LoadError{file, std::string(message)});
  } catch (...) {
    // No memory for the record: the line still reaches standard error unless quiet.
  }
  if (!report->quiet) std::fwrite(text.data(), 1, text.size(), stderr);
}

void printLine(LoadLog& log, const std::string& file, const char* format, ...) noexcept {
  char line[1024];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0) return;
  if (static_cast<size_t>(length) < sizeof line) {
    emitLine(log, file, std::string_view(line, static_cast<size_t>(length)));
    return;
  }
  // A long path: formatted again into memory of its size.
  std::unique_ptr<char[]> longer(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
  if (!longer) {
    emitLine(log, file, std::string_view(line, sizeof line - 1));
    return;
  }
  va_start(args, format);
  std::vsnprintf(longer.get(), static_cast<size_t>(length) + 1, format, args);
  va_end(args);
  emitLine(log, file, std::string_view(longer.get(), static_cast<size_t>(length)));
}

void printFixed(LoadLog& log, const std::string& file, const char* line) noexcept { emitLine(log, file, line); }

// The adaptive loader's summary: a line on standard error (unless the load is quiet) that reports
// no problem, so a load's report does not count it among its errors.
void printSummary(LoadLog& log, uint64_t mapped, uint64_t streamed) noexcept {
  const LoadReport* report = log.report;
  if (report != nullptr && report->quiet) return;
  std::fprintf(stderr, "Adaptive loader: %zu files via mmap, %zu files via standard\n", static_cast<size_t>(mapped),
               static_cast<size_t>(streamed));
}

void countDocument(LoadLog& log, ErrorCode code) noexcept {
  if (LoadReport* report = log.report) (code == SUCCESS ? report->documents : report->rejected).fetch_add(1);
}

void countFileDone(LoadLog& log) noexcept {
  if (LoadReport* report = log.report) report->filesDone.fetch_add(1);
}

// True once the caller has asked the load to stop.
bool cancelRequested(LoadLog& log) noexcept {
  LoadReport* report = log.report;
  return report != nullptr && report->cancel != nullptr && report->cancel->load();
}

const char* exceptionText(const std::exception& e) noexcept {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return error_message(MEMORY_ALLOCATION_FAILED);
  return e.what();
}

void printHints(LoadLog& log, const std::string& path, ErrorCode code) noexcept {
  switch (code) {
    case DIMENSION_MISMATCH:
      printFixed(log, path, "  Check that all embeddings have the same dimensions\n");
      break;
    case MISSING_FIELD:
    case JSON_NO_SUCH_FIELD:
      printFixed(log, path, "  Expected JSON format: {\"id\": string, \"text\": string, \"metadata\": {\"embedding\": [numbers...]}}\n");
      printFixed(log, path, "  Required fields: id, text (or content), metadata.embedding\n");
      printFixed(log, path, "  Note: 'embedding' must be inside 'metadata' object\n");
      printFixed(log, path, "  Note: 'text' and 'content' are interchangeable (Spring AI compatibility)\n");
      break;
    case ALREADY_FINALIZED:
      printFixed(log, path, "  Store has been finalized and cannot accept new documents\n");
      break;
    default:
      break;
  }
}

// A parse error of a file; memory that could not be had is said as the store says it.
void reportParseError(LoadLog& log, const std::string& path, simdjson::error_code error) noexcept {
  const char* text = error == simdjson::MEMALLOC ? error_message(MEMORY_ALLOCATION_FAILED) : simdjson::error_message(error);
  printLine(log, path, "Error parsing %s: %s\n", path.c_str(), text);
}

void reportNotRegular(LoadLog& log, const std::string& path, const char* kind) noexcept {
  printLine(log, path, "Error opening %s: not a regular file (%s)\n", path.c_str(), kind);
}

// The line of an entry that could not be opened: its kind, or the loader's line with the reason.
void reportUnopened(LoadLog& log, const std::string& path, const char* what, const char* notRegular, int error) noexcept {
  if (notRegular != nullptr) {
    reportNotRegular(log, path, notRegular);
  } else {
    printLine(log, path, "%s %s: %s\n", what, path.c_str(), reasonOf(error).text);
  }
}


void reportReaderException(LoadLog& log, const std::string& path, const std::exception* e) noexcept {
  printLine(log, path, "Error reading %s: %s\n", path.c_str(), e ? exceptionText(*e) : "unknown exception");
}

bool reportListing(LoadLog& log, const std::string& directory, bool ok, const std::error_code& error) noexcept {
  if (!ok) {
    try {
      printLine(log, directory, "Error listing directory %s: %s\n", directory.c_str(), error.message().c_str());
    } catch (...) {
      printLine(log, directory, "Error listing directory %s\n", directory.c_str());
    }
  }
  return ok;
}

}  // namespace loading
