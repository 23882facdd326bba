#pragma once

// The lines and counts of one load. Every line is written by one call, so that the lines of
// different threads never interleave inside a line (stdio locks the stream for the length of a
// call). A load with a report records each line with the file it names, under the log's lock,
// and writes it unless told to be quiet.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "load/error_code.h"
#include "load/line_sink.h"
#include "load/vector_store_loader.h"
#include "simdjson.h"
#include "store/index_batch.h"
#include "platform/mutex.h"

namespace loading {

// The lines and counts of one load, handed to every step of every thread of the load (never kept
// in thread-local storage: see per_thread.h).
struct LoadLog {
  LoadReport* report = nullptr;
  // Held while a line is recorded in report->errors and written to standard error, so that the
  // lines of the parse threads neither interleave nor race on the list. Not a GUARDED_BY of
  // report: its counters are atomics and its other fields are set before the load, read by every
  // thread without the lock.
  Mutex mutex;
};

// One line about file; text ends with a line feed.
void emitLine(LoadLog& log, const std::string& file, std::string_view text) noexcept;
// One line about file, formatted as printf formats it.
__attribute__((format(printf, 3, 4))) void printLine(LoadLog& log, const std::string& file, const char* format,
                                                     ...) noexcept;
void printFixed(LoadLog& log, const std::string& file, const char* line) noexcept;

// The adaptive loader's summary: a line on standard error (unless the load is quiet) that reports
// no problem, so a load's report does not count it among its errors.
void printSummary(LoadLog& log, uint64_t mapped, uint64_t streamed) noexcept;

// The store's own lines about the documents of one file, handed to the store through the batch
// the file's documents are added with, while a parse thread reads it.
class FileLines final : public LineSink {
 public:
  FileLines(LoadLog& log, const std::string& file, IndexBatch& batch) noexcept
      : log(log), file(file), batch(batch), saved(batch.lines) {
    if (log.report != nullptr) batch.lines = this;
  }
  ~FileLines() { batch.lines = saved; }
  FileLines(const FileLines&) = delete;
  FileLines& operator=(const FileLines&) = delete;
  void write_line(std::string_view line) noexcept override { emitLine(log, file, line); }

 private:
  LoadLog& log;
  const std::string& file;
  IndexBatch& batch;
  LineSink* saved;
};

void countDocument(LoadLog& log, ErrorCode code) noexcept;
void countFileDone(LoadLog& log) noexcept;
// True once the caller has asked the load to stop.
bool cancelRequested(LoadLog& log) noexcept;

// The text of an exception, memory that could not be had said as the store says it.
const char* exceptionText(const std::exception& e) noexcept;
// The hint lines after a rejected document.
void printHints(LoadLog& log, const std::string& path, ErrorCode code) noexcept;
// A parse error of a file; memory that could not be had is said as the store says it.
void reportParseError(LoadLog& log, const std::string& path, simdjson::error_code error) noexcept;
// "Error opening <path>: not a regular file (<kind>)".
void reportNotRegular(LoadLog& log, const std::string& path, const char* kind) noexcept;
// The line of an entry that could not be opened: its kind, or the loader's line with the reason.
void reportUnopened(LoadLog& log, const std::string& path, const char* what, const char* notRegular, int error) noexcept;
// "Error reading <path>: <what the exception says>" (e null: an unknown exception).
void reportReaderException(LoadLog& log, const std::string& path, const std::exception* e) noexcept;
// "Error listing directory <path>: <reason>" unless ok; returns ok.
bool reportListing(LoadLog& log, const std::string& directory, bool ok, const std::error_code& error) noexcept;

}  // namespace loading
