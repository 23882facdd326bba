#include "load/vector_store_loader.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "load/file_parsing.h"
#include "load/load_log.h"
#include "load/mapped_file.h"
#include "load/parse_threads.h"
#include "load/streamed_file.h"
#include "store/vector_store.h"

using namespace loading;

// ---- Loaders --------------------------------------------------------------------------------

namespace {

// A parse thread's reading of a streamed file into its own buffer: true when the file was read,
// false when a line has said why not.
bool readStreamed(LoadLog& log, const std::string& path, uint64_t size, ParseContext& context) noexcept {
  bool read = false;
  guardFile(log, path, [&] { read = streamRead(log, path, size, context.buffer); });
  return read;
}


// The size of path when it is a regular file (links followed); otherwise false after its line:
// the kind of entry, or "Error getting size of <path>: <reason>".
bool regularFileSize(LoadLog& log, const std::string& path, uint64_t& size) noexcept {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    const int error = errno;
    reportUnopened(log, path, "Error getting size of", kindOfFailure(path, error), error);
    return false;
  }
  if (const char* kind = kindOf(status.st_mode)) {
    reportNotRegular(log, path, kind);
    return false;
  }
  size = static_cast<uint64_t>(status.st_size);
  return true;
}

// The closing of every load that ran: the store is finalized unless the caller asked the load
// not to, or cancelled it.
void finishLoad(VectorStore* store, const LoadOptions& options) {
  LoadReport* report = options.report;
  const bool cancelled = report != nullptr && report->cancel != nullptr && report->cancel->load();
  if (report != nullptr) report->cancelled = cancelled;
  if (!cancelled && (report == nullptr || report->finalize)) store->finalize();
}

// The opening of every load: nothing at all on a finalized store (unless the options say it
// takes documents); the listing, whose failure leaves the store as it was; an empty listing
// finalizes at once. True when there are files to load; false otherwise, with error set when
// the listing failed.
template <class FileList, class List>
bool filesToLoad(VectorStore* store, const std::string& directory, std::error_code& error, FileList& files,
                 const LoadOptions& options, List&& list) {
  error.clear();
  if (store->is_finalized() && !options.intoFinalized) return false;
  files = list(directory, error);
  if (error) return false;
  if (options.report != nullptr) options.report->filesTotal.store(files.size());
  if (files.empty()) {
    finishLoad(store, options);
    return false;
  }
  return true;
}

const std::string& pathOf(const std::string& path) { return path; }
const std::string& pathOf(const FileInfo& file) { return file.path; }

// The reader thread's walk of a load: for each listed file, until the load is cancelled, its
// work item made by make(file) (null once a line has said why the file is not loaded) goes to
// the queue; a file that is not queued is done at once.
template <class Item, class Files, class Make, class AfterPush>
void queueFiles(LoadLog& log, const Files& files, WorkQueue<Item>& queue, AfterPush& afterPush, Make&& make) noexcept {
  for (const auto& file : files) {
    if (cancelRequested(log)) break;
    bool queued = false;
    guardFile(log, pathOf(file), [&] {
      std::unique_ptr<Item> item = make(file);
      if (!item) return;
      queue.push(std::move(item));
      queued = true;
      afterPush();
    });
    if (!queued) countFileDone(log);
  }
}

// The file at path mapped; null after its line ("Error mapping file ...") when it cannot be.
std::unique_ptr<MappedFile> mapFile(LoadLog& log, const std::string& path) {
  auto mapping = std::make_unique<MappedFile>();
  if (mapping->open(path)) return mapping;
  reportUnopened(log, path, "Error mapping file", mapping->notRegular, mapping->error);
  return nullptr;
}

// The three loads; false when the directory could not be listed, with error set.
bool streamedLoad(VectorStore* store, const std::string& directory, std::error_code& error, const LoadOptions& options) {
  std::vector<std::string> files;
  LoadLog log{options.report, {}};
  if (!filesToLoad(store, directory, error, files, options, VectorStoreLoader::listJsonFiles)) return !error;

  // Each file is read by the parse thread that takes it, into that thread's own buffer.
  auto read = [&files, &log](WorkQueue<FileData>& queue, std::atomic<bool>& done, auto& afterPush) noexcept {
    queueFiles(log, files, queue, afterPush, [&](const std::string& path) -> std::unique_ptr<FileData> {
      uint64_t size = 0;
      if (!regularFileSize(log, path, size)) return nullptr;
      auto item = std::make_unique<FileData>();
      item->path = path;
      item->size = size;
      return item;
    });
    done.store(true);
  };
  auto process = [store, &log](FileData& item, ParseContext& context) noexcept {
    if (readStreamed(log, item.path, item.size, context)) {
      parseBuffer(log, store, item.path, context.buffer, context.parser, context.batch, true);
    }
  };
  runLoad<FileData>(log, options, read, process);
  finishLoad(store, options);
  return true;
}

bool mappedLoad(VectorStore* store, const std::string& directory, std::error_code& error, const LoadOptions& options) {
  std::vector<std::string> files;
  LoadLog log{options.report, {}};
  if (!filesToLoad(store, directory, error, files, options, VectorStoreLoader::listJsonFiles)) return !error;

  auto read = [&files, &log](WorkQueue<MappedFileData>& queue, std::atomic<bool>& done, auto& afterPush) noexcept {
    queueFiles(log, files, queue, afterPush, [&](const std::string& path) -> std::unique_ptr<MappedFileData> {
      std::unique_ptr<MappedFile> mapping = mapFile(log, path);
      if (!mapping) return nullptr;
      auto item = std::make_unique<MappedFileData>();
      item->path = path;
      item->mapping = std::move(mapping);
      return item;
    });
    done.store(true);
  };
  auto process = [store, &log](MappedFileData& item, ParseContext& context) noexcept {
    parseFile(log, store, item.path, item.mapping->data, item.mapping->size, context.parser, context.buffer, context.batch, false);
  };
  runLoad<MappedFileData>(log, options, read, process);
  finishLoad(store, options);
  return true;
}

bool adaptiveLoad(VectorStore* store, const std::string& directory, std::error_code& error, const LoadOptions& options) {
  std::vector<std::string> listed;
  LoadLog log{options.report, {}};
  if (!filesToLoad(store, directory, error, listed, options, VectorStoreLoader::listJsonFiles)) return !error;
  // The scan's size query, on the calling thread: an entry that is no regular file, or whose
  // size cannot be had, gets its line here and is left out.
  std::vector<FileInfo> files;
  files.reserve(listed.size());
  for (std::string& path : listed) {
    uint64_t size = 0;
    if (regularFileSize(log, path, size)) {
      files.push_back(FileInfo{std::move(path), size, size < VectorStoreLoader::MMAP_THRESHOLD});
    } else {
      countFileDone(log);
    }
  }

  std::atomic<uint64_t> mmapCount{0};
  std::atomic<uint64_t> streamCount{0};
  // A large file is read by the parse thread that takes it, into that thread's own buffer: one
  // reader thread copying every large file in turn is what the parse threads would wait for.
  // The summary counts files read, so it waits for the last of those reads: it is printed by
  // whichever thread ends last, the listing's walk (once everything is queued) or a read.
  std::atomic<uint64_t> pendingReads{0};
  std::atomic<bool> allQueued{false};
  std::atomic<bool> summaryPrinted{false};
  auto summary = [&]() noexcept {
    if (allQueued.load() && pendingReads.load() == 0 && !summaryPrinted.exchange(true)) {
      printSummary(log, mmapCount.load(), streamCount.load());
    }
  };
  auto read = [&](WorkQueue<AdaptiveFileData>& queue, std::atomic<bool>& done, auto& afterPush) noexcept {
    queueFiles(log, files, queue, afterPush, [&](const FileInfo& file) -> std::unique_ptr<AdaptiveFileData> {
      auto item = std::make_unique<AdaptiveFileData>();
      item->path = file.path;
      item->useMmap = file.useMmap;
      item->size = file.size;
      if (file.useMmap) {
        item->mapping = mapFile(log, file.path);
        if (!item->mapping) return nullptr;
        mmapCount.fetch_add(1);
      } else {
        pendingReads.fetch_add(1);
      }
      return item;
    });
    done.store(true);
    allQueued.store(true);
    summary();
  };
  auto process = [&](AdaptiveFileData& item, ParseContext& context) noexcept {
    if (item.useMmap) {
      parseFile(log, store, item.path, item.mapping->data, item.mapping->size, context.parser, context.buffer, context.batch, false);
      return;
    }
    const bool read = readStreamed(log, item.path, item.size, context);
    if (read) streamCount.fetch_add(1);
    pendingReads.fetch_sub(1);
    summary();
    if (read) parseBuffer(log, store, item.path, context.buffer, context.parser, context.batch, false);
  };
  runLoad<AdaptiveFileData>(log, options, read, process);
  // A cancelled load drops streamed files it has not read: the summary waits for them no longer.
  pendingReads.store(0);
  summary();
  finishLoad(store, options);
  return true;
}

// The outcome of a load for a caller that handles a listing failure itself.
Status listingStatus(const std::string& directory, bool ran, const std::error_code& error) {
  if (ran) return Status();
  return Status::system(error.value() != 0 ? error.value() : EIO, VectorStoreLoader::listingErrorText(directory, error));
}

// A load for a caller that leaves a listing failure to the load: its line on standard error.
template <class Load>
void loadReportingListing(VectorStore* store, const std::string& directory, Load&& load) {
  std::error_code error;
  LoadLog log;
  reportListing(log, directory, load(store, directory, error, LoadOptions{}), error);
}

}  // namespace

Status VectorStoreLoader::loadDirectory(VectorStore* store, const std::string& directory, const LoadOptions& options) {
  std::error_code error;
  const bool ran = streamedLoad(store, directory, error, options);
  return listingStatus(directory, ran, error);
}

Status VectorStoreLoader::loadDirectoryMMap(VectorStore* store, const std::string& directory,
                                            const LoadOptions& options) {
  std::error_code error;
  const bool ran = mappedLoad(store, directory, error, options);
  return listingStatus(directory, ran, error);
}

Status VectorStoreLoader::loadDirectoryAdaptive(VectorStore* store, const std::string& directory,
                                                const LoadOptions& options) {
  std::error_code error;
  const bool ran = adaptiveLoad(store, directory, error, options);
  return listingStatus(directory, ran, error);
}

void VectorStoreLoader::loadDirectory(VectorStore* store, const std::string& directory) {
  loadReportingListing(store, directory, streamedLoad);
}

void VectorStoreLoader::loadDirectoryMMap(VectorStore* store, const std::string& directory) {
  loadReportingListing(store, directory, mappedLoad);
}

void VectorStoreLoader::loadDirectoryAdaptive(VectorStore* store, const std::string& directory) {
  loadReportingListing(store, directory, adaptiveLoad);
}
