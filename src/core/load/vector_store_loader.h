#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "load/mapped_file.h"
#include "load/work_queue.h"
#include "platform/status.h"
#include "simdjson.h"

class VectorStore;

// Bulk loading of a store from a directory of .json files (each one array of document objects,
// or one document object). One call lists the directory; a reader thread queues the files (and
// maps those that are mapped); one parse thread per logical processor reads each streamed file
// it takes, parses it and adds every document to the store; then the store is finalized. Problems
// with files or documents are lines on standard error that begin with "Error "; the load goes
// on. The parts: directory_listing (the .json entries), mapped_file (opening and mapping an
// entry), work_queue (reader to parse threads), parse_threads (the threads of a load), file_parsing
// (a file's documents into the store), load_log (the lines and counts of a load), and the three
// loaders here.

// A listed file with its size as seen by the scan of the adaptive loader.
struct FileInfo {
  std::string path;
  uint64_t size = 0;
  bool useMmap = false;
};

// Work items of the three loaders; each is owned by the queue while waiting and destroyed by
// the parse thread that took it (which unmaps and closes what it holds).
struct FileData {
  std::string path;
  uint64_t size = 0;  // the bytes the file is read for
};
struct MappedFileData {
  std::string path;
  std::unique_ptr<MappedFile> mapping;
};
struct AdaptiveFileData {
  std::string path;
  std::unique_ptr<MappedFile> mapping;  // null for a streamed file
  uint64_t size = 0;                    // the size the scan saw: the bytes a streamed file is read for
  bool useMmap = false;
};

// One diagnostic line of a load: the file it names and the line as written, without its newline.
struct LoadError {
  std::string file;
  std::string message;
};

// What a load tells its caller beyond the store's contents. The caller sets the first three
// fields before the load; the counters move while it runs (read them from any thread); cancelled
// and errors are complete when the load returns.
struct LoadReport {
  bool quiet = false;                         // no lines on standard error (still recorded in errors)
  const std::atomic<bool>* cancel = nullptr;  // once true, the load starts no further file and does not finalize
  bool finalize = true;                       // false: the store stays accepting documents after the load
  std::atomic<uint64_t> filesTotal{0};        // .json entries listed
  std::atomic<uint64_t> filesDone{0};         // files finished, read or refused
  std::atomic<uint64_t> documents{0};         // documents added
  std::atomic<uint64_t> rejected{0};          // documents refused
  bool cancelled = false;                     // the cancel flag was found set: files may be left, not finalized
  std::vector<LoadError> errors;              // every problem line the load wrote (or would have written), in order;
                                              // the adaptive loader's summary line is not a problem and not among them
};

// Knobs of a load beyond the store and the directory. The defaults are what every caller but a
// test wants.
struct LoadOptions {
  // Parse threads to start; 0 means one per logical processor (at least one).
  unsigned parseThreads = 0;
  // Tests of the recovery from threads the system refuses to start: the reader thread's start
  // fails, and parse thread starts beyond this many fail (negative: no limit).
  bool refuseReaderThread = false;
  int parseThreadStartLimit = -1;
  // Initial value of the queue's ticket counters; a test of their wrap.
  uint32_t firstTicket = 0;
  // Tests of cancellation: called by a parse thread each time it has finished a file.
  std::function<void()> afterFileDone;
  // Where the load records its lines and counts, and what it is told; null: lines go to standard
  // error and the load finalizes the store, as the loaders without options do.
  LoadReport* report = nullptr;
  // A finalized store takes the directory's documents too, each scaled as it enters (the
  // asynchronous load, which adds as add() does); false: a load into a finalized store does
  // nothing, as loadDir.
  bool intoFinalized = false;
};

class VectorStoreLoader {
 public:
  // Files of this size or larger are streamed by the adaptive loader, smaller ones mapped.
  static constexpr uint64_t MMAP_THRESHOLD = 5'242'880;
  // Longest file content (after a byte-order mark) a parse thread accepts, in every loader.
  static constexpr size_t MAX_FILE_CAPACITY = 1'073'741'824;
  static constexpr size_t MAX_DEPTH = 1024;

  // The three loaders. Each returns at once, doing nothing, when the store is finalized (unless
  // options.intoFinalized). When
  // the directory cannot be listed (missing, not a directory, unreadable, or a listing that
  // fails midway) it prints "Error listing directory <path>: <reason>" and leaves the store as
  // it was; otherwise it loads every .json file of the directory and finalizes the store.
  //   loadDirectory: every file read through a file stream, hint lines after rejected documents.
  //   loadDirectoryMMap: every file mapped into memory.
  //   loadDirectoryAdaptive: files below MMAP_THRESHOLD mapped, larger ones streamed; prints one
  //   summary line.
  static void loadDirectory(VectorStore* store, const std::string& directory);
  static void loadDirectoryMMap(VectorStore* store, const std::string& directory);
  static void loadDirectoryAdaptive(VectorStore* store, const std::string& directory);

  // The same loads for callers that handle the listing failure themselves: they print nothing
  // for it and leave the store as it was. OK when the load ran (or the store was already
  // finalized); SYSTEM when the directory could not be listed, with the listing's errno and
  // listingErrorText's message.
  static Status loadDirectory(VectorStore* store, const std::string& directory, const LoadOptions& options);
  static Status loadDirectoryMMap(VectorStore* store, const std::string& directory, const LoadOptions& options);
  static Status loadDirectoryAdaptive(VectorStore* store, const std::string& directory, const LoadOptions& options);

  // "Cannot list directory <path>: <reason>": the text a listing failure is reported with.
  static std::string listingErrorText(const std::string& directory, const std::error_code& error);

  // The entries of the directory (not of its subdirectories) whose name has the extension
  // ".json", case-sensitive, of whatever type, in the order the directory lists them; each path
  // is the directory joined with the name. On failure the list is empty and error is set.
  static std::vector<std::string> listJsonFiles(const std::string& directory, std::error_code& error);
  // The same list with each file's size; entries whose size cannot be had are left out.
  static std::vector<FileInfo> listJsonFilesWithSizes(const std::string& directory, std::error_code& error);

  // Parses one file's bytes (null allowed when length is 0) and adds each document to the
  // store, printing a line for every problem. Makes and frees its own padded copy. Array mode
  // when the first byte that is not white space (after an optional UTF-8 byte-order mark) is
  // "[", object mode otherwise. withHints adds the hint lines after a rejected document.
  static void parseAndAddDocuments(VectorStore* store, const std::string& path, const char* bytes, size_t length,
                                   simdjson::ondemand::parser& parser, bool withHints) noexcept;
  // The same step with its lines and document counts recorded in report, as a load records them
  // (quiet keeps them off standard error); the file counters and cancel are not used.
  static void parseAndAddDocuments(VectorStore* store, const std::string& path, const char* bytes, size_t length,
                                   simdjson::ondemand::parser& parser, bool withHints, LoadReport& report) noexcept;

  // Parse threads for a platform that reports hardwareConcurrency logical processors.
  static constexpr unsigned parseThreadCount(unsigned hardwareConcurrency) noexcept {
    return hardwareConcurrency == 0 ? 1u : hardwareConcurrency;
  }
};
