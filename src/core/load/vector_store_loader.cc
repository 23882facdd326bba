#include "load/vector_store_loader.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>
#include <utility>

#include "load/json_parser.h"
#include "load/line_sink.h"
#include "platform/system_calls.h"
#include "store/vector_store.h"

namespace fs = std::filesystem;

static_assert(simdjson::DEFAULT_MAX_DEPTH == VectorStoreLoader::MAX_DEPTH,
              "the unprepared parsers of the mmap loader rely on the default depth");
static_assert(simdjson::SIMDJSON_PADDING <= 64, "the padded copy has 64 bytes of padding");

namespace {

constexpr size_t PADDING = 64;
// Documents a parse thread stages for the keyword index before it applies them, within a file;
// every file ends with a flush as well.
constexpr size_t MAX_STAGED_DOCUMENTS = 1024;

// ---- Diagnostics ------------------------------------------------------------------------------
// Every line is written by one call, so that the lines of different threads never interleave
// inside a line (stdio locks the stream for the length of a call). A load with a report records
// each line with the file it names, under the log's lock, and writes it unless told to be quiet.

// The lines and counts of one load, handed to every step of every thread of the load (never kept
// in thread-local storage: see per_thread.h).
struct LoadLog {
  LoadReport* report = nullptr;
  std::mutex mutex;
};

// One line about file; text ends with a line feed.
void emitLine(LoadLog& log, const std::string& file, std::string_view text) noexcept {
  LoadReport* report = log.report;
  if (report == nullptr) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    return;
  }
  std::lock_guard<std::mutex> lock(log.mutex);
  try {
    const std::string_view message = !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
    report->errors.push_back(LoadError{file, std::string(message)});
  } catch (...) {
    // No memory for the record: the line still reaches standard error unless quiet.
  }
  if (!report->quiet) std::fwrite(text.data(), 1, text.size(), stderr);
}

__attribute__((format(printf, 3, 4))) void printLine(LoadLog& log, const std::string& file, const char* format,
                                                     ...) noexcept {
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

ErrorCode addDocument(LoadLog& log, VectorStore* store, const std::string& path, simdjson::ondemand::object& object,
                      IndexBatch& batch, bool withHints) noexcept {
  const ErrorCode code = store->add_document(object, batch);
  countDocument(log, code);
  if (batch.staged_documents() >= MAX_STAGED_DOCUMENTS) store->flush_index(batch);
  if (code != SUCCESS) {
    printLine(log, path, "Error adding document from %s: %s\n", path.c_str(), error_message(code));
    if (withHints) printHints(log, path, code);
  }
  return code;
}

// ---- Entries ---------------------------------------------------------------------------------
// A listed entry is read only when it is a regular file. Every loader opens it non-blocking (a
// FIFO then opens at once instead of waiting for a writer) and checks the descriptor's status;
// an entry of another kind gets one line, the same in every loader.

// The system's text for errno value error, safe on any thread: reasonOf(e).text, which lasts
// until the end of the full expression that asked for it.
struct Reason {
  char buffer[128];
  const char* text;
};
Reason reasonOf(int error) noexcept {
  Reason reason;
  reason.text = strerror_r(error, reason.buffer, sizeof reason.buffer);  // the GNU form: returns the text
  return reason;
}

const char* kindOf(mode_t mode) noexcept {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

// The kind of an entry that could not be opened or examined for reason error, when that is no
// regular file (a link that leads nowhere or to itself); null otherwise.
const char* kindOfFailure(const std::string& path, int error) noexcept {
  if (error == ELOOP) return "link loop";
  struct stat link;
  if (error == ENOENT && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return "dangling link";
  return nullptr;
}

// Opens path read-only and non-blocking and checks that it is a regular file: true with fd open
// and status filled; false with fd closed and either notRegular (the kind of entry) or error set.
bool openRegular(const std::string& path, int& fd, struct stat& status, const char*& notRegular, int& error) noexcept {
  notRegular = nullptr;
  error = 0;
  fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    notRegular = kindOfFailure(path, error);
    return false;
  }
  if (fstat(fd, &status) != 0) {
    error = errno;
  } else if ((notRegular = kindOf(status.st_mode)) == nullptr) {
    return true;
  }
  close(fd);
  fd = -1;
  return false;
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

// White space of the mode test: isspace in the classic locale.
bool isSpace(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Array mode: every object element is a document; other elements are skipped. Whatever stops
// the walk before the array's end, or content after the array, is reported with one line unless
// the document just rejected has reported that very error already.
void addArray(LoadLog& log, VectorStore* store, const std::string& path, simdjson::ondemand::document& doc, IndexBatch& batch,
              bool withHints) {
  simdjson::ondemand::array array;
  if (auto error = doc.get_array().get(array)) {
    printLine(log, path, "Error getting array from %s: %s\n", path.c_str(), simdjson::error_message(error));
    return;
  }
  ErrorCode last = SUCCESS;  // result of the last document handed to the store
  for (auto element : array) {
    simdjson::ondemand::value value;
    if (auto error = element.get(value)) {
      if (last == SUCCESS || last != from_json_error(error)) reportParseError(log, path, error);
      return;
    }
    simdjson::ondemand::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
      last = SUCCESS;
      continue;  // not an object: skipped without a word
    }
    last = addDocument(log, store, path, object, batch, withHints);
  }
  if (!doc.is_alive()) {
    // The parser gave up inside an element without handing an error to the walk; when that
    // element was a rejected document, its line has said so.
    if (last == SUCCESS) reportParseError(log, path, simdjson::TAPE_ERROR);
    return;
  }
  if (!doc.at_end()) reportParseError(log, path, simdjson::TRAILING_CONTENT);
}

// Why a root that is no object is not a bare scalar: the error of reading it as the scalar it
// begins like, trailing content after a scalar, or a structure error for a root that begins like
// no JSON value at all (a comment, a word, a zero byte, a second byte-order mark). SUCCESS for a
// whole number, string, true, false or null.
simdjson::error_code scalarRootError(simdjson::ondemand::document& doc) noexcept {
  doc.rewind();
  simdjson::ondemand::json_type type;
  simdjson::error_code error = doc.type().get(type);
  if (error) return error;
  switch (type) {
    case simdjson::ondemand::json_type::number: {
      double number;
      error = doc.get_double().get(number);
      break;
    }
    case simdjson::ondemand::json_type::string: {
      std::string_view text;
      error = doc.get_string().get(text);
      break;
    }
    case simdjson::ondemand::json_type::boolean: {
      bool value;
      error = doc.get_bool().get(value);
      break;
    }
    case simdjson::ondemand::json_type::null: {
      bool null = false;
      error = doc.is_null().get(null);
      if (!error && !null) error = simdjson::N_ATOM_ERROR;
      break;
    }
    default:
      return simdjson::TAPE_ERROR;
  }
  if (error) return error;
  if (!doc.at_end()) return simdjson::TRAILING_CONTENT;
  return simdjson::SUCCESS;
}

// Object mode: a root object is one document. A bare scalar root (a number, a string, true,
// false or null) is skipped silently; any other root, an incomplete root, a structure that breaks
// inside the object, and content after it are reported, after the document has been added.
void addObject(LoadLog& log, VectorStore* store, const std::string& path, simdjson::ondemand::document& doc, IndexBatch& batch,
               bool withHints) {
  simdjson::ondemand::object object;
  if (auto error = doc.get_object().get(object)) {
    if (error == simdjson::INCORRECT_TYPE) error = scalarRootError(doc);
    if (error) reportParseError(log, path, error);
    return;
  }
  const ErrorCode code = addDocument(log, store, path, object, batch, withHints);
  if (!doc.is_alive()) {
    if (code == SUCCESS) reportParseError(log, path, simdjson::TAPE_ERROR);
    return;
  }
  // Walk the whole root again to find where it ends.
  doc.rewind();
  std::string_view raw;
  auto error = doc.get_object().get(object);
  if (!error) error = object.raw_json().get(raw);
  if (error) {
    if (code == SUCCESS || code != from_json_error(error)) reportParseError(log, path, error);
    return;
  }
  if (!doc.is_alive()) return;
  if (!doc.at_end()) reportParseError(log, path, simdjson::TRAILING_CONTENT);
}

// A file's bytes followed by 64 zero bytes, the form the parser reads, in page-aligned memory that
// a parse thread keeps from file to file and only ever enlarges, so that files of similar size
// cost no allocation (and no fresh pages) each. Page alignment matters: the kernel's and the C
// library's bulk copies into it (a read, a copy from a mapping) run several times slower on some
// processors when the destination is not aligned to 32 bytes or more, as the 16-byte alignment
// of a plain large allocation is not.
class PaddedBuffer {
 public:
  // Room for length bytes and the padding, keeping the memory when it is large enough; false
  // when no such buffer can be had (the old memory is then released).
  bool reserve(size_t length) noexcept {
    length_ = 0;
    if (length > SIZE_MAX - PADDING - PAGE) return false;
    const size_t needed = length + PADDING;
    if (needed <= capacity_) return true;
    // A little more than asked, so that the next file, a little larger, fits as well.
    const size_t extra = needed / 16;
    const size_t size = needed <= SIZE_MAX - PAGE - extra ? needed + extra : needed;
    bytes.reset();
    capacity_ = 0;
    bytes.reset(static_cast<char*>(std::aligned_alloc(PAGE, (size + PAGE - 1) / PAGE * PAGE)));
    if (!bytes) return false;
    capacity_ = size;
    return true;
  }
  // Marks the first length bytes as the content and zeroes the padding after them.
  void setSize(size_t length) noexcept {
    length_ = length;
    std::memset(bytes.get() + length, 0, PADDING);
  }

  char* data() noexcept { return bytes.get(); }
  const char* data() const noexcept { return bytes.get(); }
  size_t size() const noexcept { return length_; }

 private:
  static constexpr size_t PAGE = 4096;
  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<char, Free> bytes;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

// Parses length bytes at padded, which are followed by PADDING readable zero bytes.
void parsePadded(LoadLog& log, VectorStore* store, const std::string& path, const char* padded, size_t length,
                 simdjson::ondemand::parser& parser, IndexBatch& batch, bool withHints) noexcept {
  try {
    // Mode: the first byte that is not white space, looked for after a UTF-8 byte-order mark
    // (which the parser skips too) and not past the first zero byte.
    size_t i = 0;
    if (length >= 3 && std::memcmp(padded, "\xEF\xBB\xBF", 3) == 0) i = 3;
    while (padded[i] != '\0' && isSpace(static_cast<unsigned char>(padded[i]))) ++i;
    const bool arrayMode = padded[i] == '[';

    if (auto error = reserve_parser(parser, length)) {
      reportParseError(log, path, error);
      return;
    }
    simdjson::ondemand::document doc;
    if (auto error = parser.iterate(padded, length, length + PADDING).get(doc)) {
      reportParseError(log, path, error);
      return;
    }
    if (arrayMode) {
      addArray(log, store, path, doc, batch, withHints);
    } else {
      addObject(log, store, path, doc, batch, withHints);
    }
  } catch (const std::exception& e) {
    printLine(log, path, "Error parsing %s: %s\n", path.c_str(), exceptionText(e));
  } catch (...) {
    printLine(log, path, "Error parsing %s: %s\n", path.c_str(), "unknown exception");
  }
}

const char EMPTY_PADDED[PADDING] = {};

// Parses a copy of length bytes at bytes (null allowed when length is 0), made in buffer.
void parseContent(LoadLog& log, VectorStore* store, const std::string& path, const char* bytes, size_t length,
                  simdjson::ondemand::parser& parser, PaddedBuffer& buffer, IndexBatch& batch,
                  bool withHints) noexcept {
  const char* padded = EMPTY_PADDED;
  if (length != 0 && bytes != nullptr) {
    if (!buffer.reserve(length)) {
      reportParseError(log, path, simdjson::MEMALLOC);
      return;
    }
    std::memcpy(buffer.data(), bytes, length);
    buffer.setSize(length);
    padded = buffer.data();
  } else {
    length = 0;
  }
  parsePadded(log, store, path, padded, length, parser, batch, withHints);
}

// ---- Threads --------------------------------------------------------------------------------

// Starts a thread, turning a refused start (std::system_error, or no memory for the thread's
// state) into false.
template <class Fn>
bool startThread(std::thread& thread, Fn&& fn) noexcept {
  try {
    thread = std::thread(std::forward<Fn>(fn));
  } catch (...) {
    return false;
  }
  return true;
}

// The parse step of one file (see VectorStoreLoader::parseAndAddDocuments). The documents'
// keyword-index updates are staged in batch and applied before it returns.
void parseFile(LoadLog& log, VectorStore* store, const std::string& path, const char* bytes, size_t length,
               simdjson::ondemand::parser& parser, PaddedBuffer& buffer, IndexBatch& batch, bool withHints) noexcept {
  const FileLines lines(log, path, batch);
  parseContent(log, store, path, bytes, length, parser, buffer, batch, withHints);
  store->flush_index(batch);
}

// The parse step of a file read into a padded buffer: parsed in place.
void parseBuffer(LoadLog& log, VectorStore* store, const std::string& path, const PaddedBuffer& content,
                 simdjson::ondemand::parser& parser, IndexBatch& batch, bool withHints) noexcept {
  const FileLines lines(log, path, batch);
  const char* padded = content.size() != 0 ? content.data() : EMPTY_PADDED;
  parsePadded(log, store, path, padded, content.size(), parser, batch, withHints);
  store->flush_index(batch);
}

// What a parse thread keeps from file to file: its parser, the buffer its files are parsed from
// (a mapped file's padded copy, or a streamed file's bytes as read) and its batch of
// keyword-index updates.
struct ParseContext {
  simdjson::ondemand::parser parser{VectorStoreLoader::MAX_FILE_CAPACITY};
  PaddedBuffer buffer;
  IndexBatch batch;
};

// One taken item: processed and counted as done, or, once the load is cancelled, dropped.
template <class Item, class Process>
void takeItem(LoadLog& log, std::unique_ptr<Item>& item, ParseContext& context, const LoadOptions& options,
              Process& process) noexcept {
  if (!cancelRequested(log)) {
    process(*item, context);
    countFileDone(log);
    if (options.afterFileDone) options.afterFileDone();
  }
  item.reset();
}

// One parse thread: take items until the queue is empty after the reader has finished. The
// done flag is read before the queue is tested, so no item pushed before the flag was set is
// left behind.
template <class Item, class Process>
void parseLoop(LoadLog& log, WorkQueue<Item>& queue, std::atomic<bool>& done, const LoadOptions& options,
               Process& process) noexcept {
  ParseContext context;
  std::unique_ptr<Item> item;
  for (;;) {
    const bool finished = done.load();
    if (queue.tryPop(item)) {
      takeItem(log, item, context, options, process);
      continue;
    }
    if (finished) return;
    sched_yield();
  }
}

// A load allocates and frees hundreds of megabytes (file contents, padded copies, parser
// buffers) on many threads; the C library keeps much of it in its per-thread pools. Handing it
// back to the system at the end of the load keeps the process's resident memory close to what
// the store holds.
void releaseFreedMemory() noexcept { platform::release_free_heap(); }

unsigned parseThreadsWanted(const LoadOptions& options) noexcept {
  return options.parseThreads != 0 ? options.parseThreads
                                   : VectorStoreLoader::parseThreadCount(platform::processor_count());
}

// The thread structure shared by the loaders: one reader thread running read(queue, done,
// afterPush) and parse threads running process(item, context) on every item. A thread that
// cannot be started is made up for on the calling thread: without a reader the calling thread
// reads; without any parse thread it parses; with neither it reads and parses each file in turn.
// Every thread it starts writes its lines to log, as the calling thread does.
template <class Item, class Read, class Process>
void runLoad(LoadLog& log, const LoadOptions& options, Read&& read, Process&& process) {
  WorkQueue<Item> queue(options.firstTicket);
  std::atomic<bool> done{false};
  auto nothing = [] {};

  std::thread reader;
  const bool readerStarted =
      !options.refuseReaderThread && startThread(reader, [&] { read(queue, done, nothing); });

  const unsigned wanted = parseThreadsWanted(options);
  std::vector<std::thread> parsers;
  try {
    parsers.reserve(wanted);
  } catch (...) {
    // No room for the thread list: the calling thread parses instead.
  }
  const size_t allowed = options.parseThreadStartLimit < 0 ? wanted : static_cast<size_t>(options.parseThreadStartLimit);
  for (unsigned i = 0; i < wanted && parsers.size() < parsers.capacity(); ++i) {
    std::thread thread;
    if (i >= allowed || !startThread(thread, [&] { parseLoop(log, queue, done, options, process); })) {
      break;
    }
    parsers.push_back(std::move(thread));  // within the reserved capacity: cannot throw
  }

  if (!readerStarted && !parsers.empty()) {
    read(queue, done, nothing);
  } else if (!readerStarted) {
    ParseContext context;
    std::unique_ptr<Item> item;
    auto drain = [&] {
      while (queue.tryPop(item)) takeItem(log, item, context, options, process);
    };
    read(queue, done, drain);
  } else if (parsers.empty()) {
    parseLoop(log, queue, done, options, process);
  }

  if (readerStarted) reader.join();
  for (std::thread& thread : parsers) thread.join();
  releaseFreedMemory();
}

// ---- Reading --------------------------------------------------------------------------------

// Opens path (non-blocking, a regular file only) and reads size bytes into buffer, which the
// calling thread keeps from file to file (std::bad_alloc when it cannot grow). Prints the
// loader's line, with the reason, and returns false when the file cannot be opened or the read
// fails or stops short.
bool streamRead(LoadLog& log, const std::string& path, uint64_t size, PaddedBuffer& buffer) {
  int fd = -1;
  struct stat status;
  const char* notRegular = nullptr;
  int error = 0;
  if (!openRegular(path, fd, status, notRegular, error)) {
    reportUnopened(log, path, "Error opening", notRegular, error);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (size > SIZE_MAX - PADDING || !buffer.reserve(static_cast<size_t>(size))) throw std::bad_alloc();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer.data() + done, static_cast<size_t>(size) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      printLine(log, path, "Error reading %s: %s\n", path.c_str(), reasonOf(errno).text);
      return false;
    }
    if (n == 0) {
      printLine(log, path, "Error reading %s: the file ended after %zu of %zu bytes\n", path.c_str(), done,
                static_cast<size_t>(size));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  buffer.setSize(static_cast<size_t>(size));
  return true;
}

void reportReaderException(LoadLog& log, const std::string& path, const std::exception* e) noexcept {
  printLine(log, path, "Error reading %s: %s\n", path.c_str(), e ? exceptionText(*e) : "unknown exception");
}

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

// A parse thread's reading of a streamed file into its own buffer: true when the file was read,
// false when a line has said why not.
bool readStreamed(LoadLog& log, const std::string& path, uint64_t size, ParseContext& context) noexcept {
  bool read = false;
  guardFile(log, path, [&] { read = streamRead(log, path, size, context.buffer); });
  return read;
}

template <class Fn>
bool listing(std::error_code& error, Fn&& fn) noexcept {
  error.clear();
  try {
    fn();
  } catch (const std::bad_alloc&) {
    error = std::make_error_code(std::errc::not_enough_memory);
  } catch (const fs::filesystem_error& e) {
    error = e.code();
  } catch (...) {
    error = std::make_error_code(std::errc::io_error);
  }
  return !error;
}

// Walks the directory and calls take(path) for every entry with the extension ".json".
template <class Take>
void walkJsonEntries(const std::string& directory, std::error_code& error, Take&& take) {
  fs::directory_iterator it(directory, error);
  if (error) return;
  const fs::directory_iterator end;
  while (it != end) {
    const fs::path& path = it->path();
    if (path.extension().native() == ".json") take(path.native());
    it.increment(error);
    if (error) return;
  }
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

}  // namespace

// ---- MappedFile -------------------------------------------------------------------------------

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
  notRegular = nullptr;
  error = 0;
  if (data != nullptr) {
    munmap(const_cast<char*>(data), size);
    data = nullptr;
  }
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
  size = 0;
}

bool MappedFile::open(std::string path) {
  release();
  struct stat status;
  if (!openRegular(path, fd, status, notRegular, error)) return false;
  size = static_cast<uint64_t>(status.st_size);
  if (size == 0) return true;
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapping == MAP_FAILED) {
    error = errno;
    close(fd);
    fd = -1;
    data = nullptr;
    return false;
  }
  data = static_cast<const char*>(mapping);
  (void)madvise(mapping, size, MADV_SEQUENTIAL);
  return true;
}

// ---- Listing --------------------------------------------------------------------------------

std::vector<std::string> VectorStoreLoader::listJsonFiles(const std::string& directory, std::error_code& error) {
  std::vector<std::string> files;
  const bool ok = listing(error, [&] {
    walkJsonEntries(directory, error, [&](const std::string& path) { files.push_back(path); });
  });
  if (!ok || error) files.clear();
  return files;
}

std::vector<FileInfo> VectorStoreLoader::listJsonFilesWithSizes(const std::string& directory,
                                                                 std::error_code& error) {
  std::vector<FileInfo> files;
  const bool ok = listing(error, [&] {
    walkJsonEntries(directory, error, [&](const std::string& path) {
      std::error_code sizeError;
      const uint64_t size = fs::file_size(path, sizeError);
      if (sizeError) return;  // a dangling link, a directory, no permission: left out
      files.push_back(FileInfo{path, size, size < MMAP_THRESHOLD});
    });
  });
  if (!ok || error) files.clear();
  return files;
}

std::string VectorStoreLoader::listingErrorText(const std::string& directory, const std::error_code& error) {
  return "Cannot list directory " + directory + ": " + error.message();
}

// ---- Parse step -------------------------------------------------------------------------------

void VectorStoreLoader::parseAndAddDocuments(VectorStore* store, const std::string& path, const char* bytes,
                                             size_t length, simdjson::ondemand::parser& parser,
                                             bool withHints) noexcept {
  LoadLog log;
  PaddedBuffer buffer;
  IndexBatch batch;
  parseFile(log, store, path, bytes, length, parser, buffer, batch, withHints);
}

void VectorStoreLoader::parseAndAddDocuments(VectorStore* store, const std::string& path, const char* bytes,
                                             size_t length, simdjson::ondemand::parser& parser, bool withHints,
                                             LoadReport& report) noexcept {
  LoadLog log{&report, {}};
  PaddedBuffer buffer;
  IndexBatch batch;
  parseFile(log, store, path, bytes, length, parser, buffer, batch, withHints);
}

// ---- Loaders --------------------------------------------------------------------------------

namespace {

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

// The opening of every load: nothing at all on a finalized store; the listing, whose failure
// leaves the store as it was; an empty listing finalizes at once. True when there are files to
// load; false otherwise, with error set when the listing failed.
// The closing of every load that ran: the store is finalized unless the caller asked the load
// not to, or cancelled it.
void finishLoad(VectorStore* store, const LoadOptions& options) {
  LoadReport* report = options.report;
  const bool cancelled = report != nullptr && report->cancel != nullptr && report->cancel->load();
  if (report != nullptr) report->cancelled = cancelled;
  if (!cancelled && (report == nullptr || report->finalize)) store->finalize();
}

template <class FileList, class List>
bool filesToLoad(VectorStore* store, const std::string& directory, std::error_code& error, FileList& files,
                 const LoadOptions& options, List&& list) {
  error.clear();
  if (store->is_finalized()) return false;
  files = list(directory, error);
  if (error) return false;
  if (options.report != nullptr) options.report->filesTotal.store(files.size());
  if (files.empty()) {
    finishLoad(store, options);
    return false;
  }
  return true;
}

}  // namespace

bool VectorStoreLoader::loadDirectory(VectorStore* store, const std::string& directory, std::error_code& error,
                                      const LoadOptions& options) {
  std::vector<std::string> files;
  LoadLog log{options.report, {}};
  if (!filesToLoad(store, directory, error, files, options, listJsonFiles)) return !error;

  // Each file is read by the parse thread that takes it, into that thread's own buffer.
  auto read = [&files, &log](WorkQueue<FileData>& queue, std::atomic<bool>& done, auto& afterPush) noexcept {
    for (const std::string& path : files) {
      if (cancelRequested(log)) break;
      bool queued = false;
      guardFile(log, path, [&] {
        uint64_t size = 0;
        if (!regularFileSize(log, path, size)) return;
        auto item = std::make_unique<FileData>();
        item->path = path;
        item->size = size;
        queue.push(std::move(item));
        queued = true;
        afterPush();
      });
      if (!queued) countFileDone(log);
    }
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

bool VectorStoreLoader::loadDirectoryMMap(VectorStore* store, const std::string& directory, std::error_code& error,
                                          const LoadOptions& options) {
  std::vector<std::string> files;
  LoadLog log{options.report, {}};
  if (!filesToLoad(store, directory, error, files, options, listJsonFiles)) return !error;

  auto read = [&files, &log](WorkQueue<MappedFileData>& queue, std::atomic<bool>& done, auto& afterPush) noexcept {
    for (const std::string& path : files) {
      if (cancelRequested(log)) break;
      bool queued = false;
      guardFile(log, path, [&] {
        auto mapping = std::make_unique<MappedFile>();
        if (!mapping->open(path)) {
          reportUnopened(log, path, "Error mapping file", mapping->notRegular, mapping->error);
          return;
        }
        auto item = std::make_unique<MappedFileData>();
        item->path = path;
        item->mapping = std::move(mapping);
        queue.push(std::move(item));
        queued = true;
        afterPush();
      });
      if (!queued) countFileDone(log);
    }
    done.store(true);
  };
  auto process = [store, &log](MappedFileData& item, ParseContext& context) noexcept {
    parseFile(log, store, item.path, item.mapping->data, item.mapping->size, context.parser, context.buffer, context.batch, false);
  };
  runLoad<MappedFileData>(log, options, read, process);
  finishLoad(store, options);
  return true;
}

bool VectorStoreLoader::loadDirectoryAdaptive(VectorStore* store, const std::string& directory,
                                              std::error_code& error, const LoadOptions& options) {
  std::vector<std::string> listed;
  LoadLog log{options.report, {}};
  if (!filesToLoad(store, directory, error, listed, options, listJsonFiles)) return !error;
  // The scan's size query, on the calling thread: an entry that is no regular file, or whose
  // size cannot be had, gets its line here and is left out.
  std::vector<FileInfo> files;
  files.reserve(listed.size());
  for (std::string& path : listed) {
    uint64_t size = 0;
    if (regularFileSize(log, path, size)) {
      files.push_back(FileInfo{std::move(path), size, size < MMAP_THRESHOLD});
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
    for (const FileInfo& file : files) {
      if (cancelRequested(log)) break;
      bool queued = false;
      guardFile(log, file.path, [&] {
        auto item = std::make_unique<AdaptiveFileData>();
        item->path = file.path;
        item->useMmap = file.useMmap;
        item->size = file.size;
        if (file.useMmap) {
          auto mapping = std::make_unique<MappedFile>();
          if (!mapping->open(file.path)) {
            reportUnopened(log, file.path, "Error mapping file", mapping->notRegular, mapping->error);
            return;
          }
          item->mapping = std::move(mapping);
          mmapCount.fetch_add(1);
        } else {
          pendingReads.fetch_add(1);
        }
        queue.push(std::move(item));
        queued = true;
        afterPush();
      });
      if (!queued) countFileDone(log);
    }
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

void VectorStoreLoader::loadDirectory(VectorStore* store, const std::string& directory) {
  std::error_code error;
  LoadLog log;
  reportListing(log, directory, loadDirectory(store, directory, error), error);
}

void VectorStoreLoader::loadDirectoryMMap(VectorStore* store, const std::string& directory) {
  std::error_code error;
  LoadLog log;
  reportListing(log, directory, loadDirectoryMMap(store, directory, error), error);
}

void VectorStoreLoader::loadDirectoryAdaptive(VectorStore* store, const std::string& directory) {
  std::error_code error;
  LoadLog log;
  reportListing(log, directory, loadDirectoryAdaptive(store, directory, error), error);
}
