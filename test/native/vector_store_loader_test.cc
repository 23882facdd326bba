#include "load/vector_store_loader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_test_support.h"
#include "loader_test_fixtures.h"
#include "store_test_support.h"
#include "store/vector_store.h"

namespace fs = std::filesystem;

namespace {

// ---- Loads ----------------------------------------------------------------------------------

enum class Loader { Stream, MMap, Adaptive };
const char* loaderName(Loader l) { return l == Loader::Stream ? "stream" : l == Loader::MMap ? "mmap" : "adaptive"; }

Status load(Loader loader, VectorStore& store, const std::string& dir, const LoadOptions& options = {}) {
  switch (loader) {
    case Loader::Stream: return VectorStoreLoader::loadDirectory(&store, dir, options);
    case Loader::MMap: return VectorStoreLoader::loadDirectoryMMap(&store, dir, options);
    case Loader::Adaptive: return VectorStoreLoader::loadDirectoryAdaptive(&store, dir, options);
  }
  return Status::refused("no such loader");
}

// The same three loaders in the form without a result, which writes a listing error to standard
// error because it has no other way to pass it on.
void loadVoid(Loader loader, VectorStore& store, const std::string& dir) {
  switch (loader) {
    case Loader::Stream: VectorStoreLoader::loadDirectory(&store, dir); break;
    case Loader::MMap: VectorStoreLoader::loadDirectoryMMap(&store, dir); break;
    case Loader::Adaptive: VectorStoreLoader::loadDirectoryAdaptive(&store, dir); break;
  }
}

const Loader LOADERS[] = {Loader::Stream, Loader::MMap, Loader::Adaptive};

// Files of a few documents each, bodies drawn from a small vocabulary so that terms are shared
// across files and threads; one file holds a single object instead of an array, one holds
// thousands of documents.
struct Corpus {
  // Writes the files and records each id, so that a load can be checked for lost and doubled
  // documents. With 1100 files of 3 there are 1 + 1500 + 1098 * 3 = 4795 documents. At least two
  // files are needed to get both the single object and the large array.
  Corpus(int files, int perFile) {
    const char* words[] = {"alpha", "beta", "Gamma", "delta", "eps", "zeta", "eta", "theta", "iota", "kappa", "x"};
    uint64_t seed = 12345;
    // A linear congruential generator with a fixed seed, so every run writes the same corpus. The
    // shift keeps the upper 31 bits, because the low bits of such a generator modulo 2^64 repeat
    // after short periods.
    auto next = [&seed] {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<unsigned>(seed >> 33);
    };
    for (int f = 0; f < files; ++f) {
      std::string content = f == 0 ? "" : "[";
      const int n = f == 0 ? 1 : f == 1 ? 1500 : perFile;  // file 1: more than a parse thread stages at once
      for (int d = 0; d < n; ++d) {
        std::string id = "f" + std::to_string(f) + "-" + std::to_string(d);
        std::string text;
        // The length can be zero, so some documents have an empty text and must still be stored.
        const unsigned len = next() % 12;
        for (unsigned w = 0; w < len; ++w) text += std::string(w ? " " : "") + words[next() % 11];
        if (d) content += ",";
        content += doc(id, text, std::to_string(next() % 7 + 1) + ",0.5,-2e-1");
        ids.push_back(id);
      }
      if (f != 0) content += "]";
      dir.write("part-" + std::to_string(f) + ".json", content);
    }
    // Sorted to match the sorted ids of a store, whose slot order depends on which thread finished
    // first.
    std::sort(ids.begin(), ids.end());
  }
  TempDir dir;
  std::vector<std::string> ids;
};

// More files than the queue has slots, under each loader and with every way of starting threads:
// nothing lost, nothing doubled, the store's invariants hold and it ends finalized.
TEST(Load, ManyFilesKeepTheStoreConsistent) {
  const Corpus corpus(1100, 3);
  struct Case {
    const char* name;
    LoadOptions options;
  };
  const Case cases[] = {
      {"default", {}},
      {"one parse thread", {1, false, -1, 0}},
      {"more parse threads than files per core", {24, false, -1, 0}},
      {"tickets wrap during the load", {3, false, -1, 0xFFFFFFFFu - 500u}},
      {"no parse thread starts", {4, false, 0, 0}},
      {"only some parse threads start", {4, false, 2, 0}},
      {"no reader thread", {4, true, -1, 0}},
      {"no thread at all", {4, true, 0, 0}},
  };
  for (Loader loader : LOADERS) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(loaderName(loader)) + ", " + c.name);
      VectorStore store(3);
      testing::internal::CaptureStderr();
      EXPECT_TRUE(load(loader, store, corpus.dir.path, c.options).ok());
      const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(err, loader == Loader::Adaptive ? "Adaptive loader: 1100 files via mmap, 0 files via standard\n" : "");
      EXPECT_TRUE(store.is_finalized());
      EXPECT_EQ(sorted(storedIds(store)), corpus.ids);
      expect_invariants(store);
    }
  }
}

// Files at and above the adaptive loader's threshold are streamed into buffers that the reader
// reuses from file to file, larger files after smaller ones and the other way round: every
// document of every file arrives whole, whichever way the threads start.
TEST(Load, StreamedFilesOfMixedSizesArriveWhole) {
  TempDir dir;
  std::vector<std::string> ids;
  const size_t threshold = VectorStoreLoader::MMAP_THRESHOLD;
  const size_t sizes[] = {threshold + 300'000, threshold, threshold + 900'000, 2'000, threshold + 10};
  for (size_t f = 0; f < std::size(sizes); ++f) {
    std::string content = "[";
    for (int d = 0; content.size() + 200 < sizes[f]; ++d) {
      const std::string id = "s" + std::to_string(f) + "-" + std::to_string(d);
      if (d) content += ",";
      content += doc(id, "file " + std::to_string(f) + " doc " + std::to_string(d) + std::string(100, 'w'));
      ids.push_back(id);
    }
    content += "]";
    content += std::string(sizes[f] - content.size(), ' ');
    ASSERT_EQ(content.size(), sizes[f]);
    dir.write("part-" + std::to_string(f) + ".json", content);
  }
  std::sort(ids.begin(), ids.end());
  const struct {
    const char* name;
    LoadOptions options;
  } cases[] = {
      {"default", {}},
      {"one parse thread", {1, false, -1, 0}},
      {"no parse thread starts", {2, false, 0, 0}},
      {"no thread at all", {2, true, 0, 0}},
  };
  for (Loader loader : {Loader::Stream, Loader::Adaptive}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(loaderName(loader)) + ", " + c.name);
      VectorStore store(3);
      testing::internal::CaptureStderr();
      EXPECT_TRUE(load(loader, store, dir.path, c.options).ok());
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                loader == Loader::Adaptive ? "Adaptive loader: 1 files via mmap, 4 files via standard\n" : "");
      EXPECT_EQ(sorted(storedIds(store)), ids);
      for (uint64_t i = 0; i < store.size(); ++i) {
        const DocumentEntry& e = store.get_entry(i);
        const std::string id(e.id.view());
        const size_t dash = id.find('-');
        const std::string expected = "file " + id.substr(1, dash - 1) + " doc " + id.substr(dash + 1) + std::string(100, 'w');
        ASSERT_EQ(e.text.view(), expected);
      }
      expect_invariants(store);
    }
  }
}

// Entries named *.json that are no regular file: one line each, the same in every loader, and no
// wait for a FIFO's writer; a link to a regular file is read as that file.
TEST(Load, FileKinds) {
  TempDir dir;
  dir.write("good.json", "[" + doc("a") + "]");
  dir.write("target", doc("b"));
  dir.write("empty.json", "");
  fs::create_directory(dir.file("sub.json"));
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling.json"));
  fs::create_symlink(dir.file("loop.json"), dir.file("loop.json"));
  fs::create_symlink(dir.file("target"), dir.file("link.json"));
  ASSERT_EQ(mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
  const std::string P = dir.path + "/";
  const std::vector<std::string> lines = {
      "Error opening " + P + "sub.json: not a regular file (directory)",
      "Error opening " + P + "dangling.json: not a regular file (dangling link)",
      "Error opening " + P + "loop.json: not a regular file (link loop)",
      "Error opening " + P + "fifo.json: not a regular file (FIFO)",
      "Error parsing " + P + "empty.json: " + msg(simdjson::EMPTY),
  };
  for (Loader loader : LOADERS) {
    SCOPED_TRACE(loaderName(loader));
    VectorStore store(3);
    LoadReport report;
    LoadOptions options;
    options.report = &report;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load(loader, store, dir.path, options).ok());
    std::vector<std::string> expected = lines;
    if (loader == Loader::Adaptive) expected.push_back("Adaptive loader: 3 files via mmap, 0 files via standard");
    EXPECT_EQ(sorted(splitLines(testing::internal::GetCapturedStderr())), sorted(expected));
    EXPECT_EQ(sorted(storedIds(store)), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(store.is_finalized());
    EXPECT_EQ(report.filesTotal.load(), 7u);
    EXPECT_EQ(report.filesDone.load(), 7u);
  }
}

// A file whose size says more than a read gives (a kernel attribute file: 4096 bytes by its
// size, a few bytes by reading, and not mappable): the line says why.
TEST(Load, FileShorterThanItsSize) {
  const char* source = "/sys/devices/system/cpu/online";
  struct stat st;
  if (stat(source, &st) != 0 || st.st_size != 4096) GTEST_SKIP() << source << " not usable here";
  std::ifstream in(source, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int fd = open(source, O_RDONLY);
  ASSERT_GE(fd, 0);
  void* mapped = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
  const int mapError = errno;
  close(fd);
  if (mapped != MAP_FAILED) GTEST_SKIP() << source << " can be mapped here";
  TempDir dir;
  fs::create_symlink(source, dir.file("short.json"));
  const std::string P = dir.file("short.json");
  const std::string mapLine = "Error mapping file " + P + ": " + std::strerror(mapError) + "\n";
  const struct {
    Loader loader;
    std::string err;
  } cases[] = {
      {Loader::Stream, "Error reading " + P + ": the file ended after " + std::to_string(content.size()) + " of 4096 bytes\n"},
      {Loader::MMap, mapLine},
      {Loader::Adaptive, mapLine + "Adaptive loader: 0 files via mmap, 0 files via standard\n"},
  };
  for (const auto& c : cases) {
    VectorStore store(3);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load(c.loader, store, dir.path).ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << loaderName(c.loader);
    EXPECT_TRUE(store.is_finalized());
  }
}

// A directory that cannot be listed leaves the store as it was; the no-result form says why.
TEST(Load, UnlistableDirectoryLeavesTheStoreOpen) {
  TempDir dir;
  dir.write("file.json", "[" + doc("a") + "]");
  for (Loader loader : LOADERS) {
    for (const std::string& path : {dir.file("missing"), dir.file("file.json")}) {
      SCOPED_TRACE(std::string(loaderName(loader)) + " " + path);
      VectorStore store(3);
      testing::internal::CaptureStderr();
      const Status status = load(loader, store, path);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(status.code(), Status::Code::SYSTEM);
      EXPECT_EQ(status.system_error(), path == dir.file("missing") ? ENOENT : ENOTDIR);
      const std::string reason = std::strerror(status.system_error());
      EXPECT_EQ(status.message(), "Cannot list directory " + path + ": " + reason);
      EXPECT_FALSE(store.is_finalized());

      testing::internal::CaptureStderr();
      loadVoid(loader, store, path);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error listing directory " + path + ": " + reason + "\n");
      EXPECT_FALSE(store.is_finalized());
      EXPECT_EQ(store.size(), 0u);
    }
  }
}

TEST(Load, FinalizedStoreAndEmptyDirectory) {
  TempDir dir;
  TempDir none;
  none.write("a.JSON", "[" + doc("a") + "]");
  dir.write("a.json", "[" + doc("a") + "]");
  for (Loader loader : LOADERS) {
    SCOPED_TRACE(loaderName(loader));
    // No .json file: finalized, silent.
    VectorStore store(3);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load(loader, store, none.path).ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(store.is_finalized());
    // Already finalized: nothing is listed, even a missing directory, nothing added or printed.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load(loader, store, dir.path).ok());
    loadVoid(loader, store, dir.file("missing"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(store.size(), 0u);
  }
}

// ---- What a load reports --------------------------------------------------------------------

std::vector<std::string> reportLines(const LoadReport& report) {
  std::vector<std::string> lines;
  for (const LoadError& e : report.errors) lines.push_back(e.file + " | " + e.message);
  return lines;
}

// lines without the one equal to line (all of them when line is empty or absent).
std::vector<std::string> withoutLine(std::vector<std::string> lines, const std::string& line) {
  if (!line.empty()) lines.erase(std::remove(lines.begin(), lines.end(), line), lines.end());
  return lines;
}

// A report records every problem line of the load with the file it names, the store's own lines
// about a refused document included; quiet keeps them all off standard error, and without quiet
// standard error gets exactly the recorded lines and, from the adaptive loader, its summary.
TEST(LoadReport, RecordsEveryLineWithItsFile) {
  TempDir dir;
  dir.write("good.json", "[" + doc("a") + "," + doc("b") + "]");
  dir.write("bad.json", "[" + doc("c") + ",{\"id\":\"d\",\"text\":\"x\",\"metadata\":{}}]");
  dir.write("empty.json", "");
  const std::string bad = dir.file("bad.json");
  const std::string empty = dir.file("empty.json");
  const std::string refused = "Error adding document from " + bad + ": " + error_message(JSON_NO_SUCH_FIELD);
  const std::vector<std::string> badLines = {bad + " | Missing required field 'embedding' inside 'metadata'",
                                             bad + " | " + refused};
  const std::string emptyLine = empty + " | Error parsing " + empty + ": " + msg(simdjson::EMPTY);
  struct Case {
    Loader loader;
    std::vector<std::string> extra;  // lines beyond those of the two faulty files
    std::string summary;             // written to standard error, not recorded
  };
  std::vector<std::string> hints;
  for (const std::string& hint : FORMAT_HINTS) hints.push_back(bad + " | " + hint);
  const Case cases[] = {
      {Loader::Stream, hints, ""},
      {Loader::MMap, {}, ""},
      {Loader::Adaptive, {}, "Adaptive loader: 3 files via mmap, 0 files via standard"},
  };
  for (const Case& c : cases) {
    for (const bool quiet : {true, false}) {
      SCOPED_TRACE(std::string(loaderName(c.loader)) + (quiet ? ", quiet" : ", not quiet"));
      VectorStore store(3);
      LoadReport report;
      report.quiet = quiet;
      LoadOptions options;
      options.report = &report;
      testing::internal::CaptureStderr();
      EXPECT_TRUE(load(c.loader, store, dir.path, options).ok());
      const std::string err = testing::internal::GetCapturedStderr();
      const std::vector<std::string> lines = reportLines(report);
      // One file's lines keep their order among themselves; files may interleave.
      std::vector<std::string> ofBad;
      for (const std::string& line : lines) {
        if (line.rfind(bad + " | ", 0) == 0) ofBad.push_back(line);
      }
      std::vector<std::string> expectedBad = badLines;
      if (c.loader == Loader::Stream) expectedBad.insert(expectedBad.end(), hints.begin(), hints.end());
      EXPECT_EQ(ofBad, expectedBad);
      std::vector<std::string> all = badLines;
      all.push_back(emptyLine);
      all.insert(all.end(), c.extra.begin(), c.extra.end());
      EXPECT_EQ(sorted(lines), sorted(all));
      std::vector<std::string> written;
      for (const LoadError& e : report.errors) written.push_back(e.message);
      if (quiet) {
        EXPECT_EQ(splitLines(err), std::vector<std::string>{});
      } else {
        const std::vector<std::string> errLines = splitLines(err);
        EXPECT_EQ(withoutLine(errLines, c.summary), written);  // the summary comes when the reads end
        if (!c.summary.empty()) EXPECT_EQ(std::count(errLines.begin(), errLines.end(), c.summary), 1);
      }
      EXPECT_EQ(report.filesTotal.load(), 3u);
      EXPECT_EQ(report.filesDone.load(), 3u);
      EXPECT_EQ(report.documents.load(), 3u);
      EXPECT_EQ(report.rejected.load(), 1u);
      EXPECT_FALSE(report.cancelled);
      EXPECT_TRUE(store.is_finalized());
      EXPECT_EQ(sorted(storedIds(store)), (std::vector<std::string>{"a", "b", "c"}));
    }
  }
}

// finalize = false leaves the store accepting: a second directory loads into the same store, and
// only the load that may finalize does. A cancel set before the load starts no file; one set
// while files are loading leaves the store consistent, accepting, and counted as it is.
TEST(LoadReport, FinalizeAndCancel) {
  TempDir first, second;
  first.write("a.json", "[" + doc("a") + "]");
  second.write("b.json", doc("b"));
  const Corpus corpus(300, 20);
  for (Loader loader : LOADERS) {
    SCOPED_TRACE(loaderName(loader));
    VectorStore store(3);
    LoadReport keepOpen;
    keepOpen.finalize = false;
    keepOpen.quiet = true;
    LoadOptions options;
    options.report = &keepOpen;
    EXPECT_TRUE(load(loader, store, first.path, options).ok());
    EXPECT_FALSE(store.is_finalized());
    EXPECT_FALSE(keepOpen.cancelled);
    LoadReport closing;
    closing.quiet = true;
    options.report = &closing;
    EXPECT_TRUE(load(loader, store, second.path, options).ok());
    EXPECT_TRUE(store.is_finalized());
    EXPECT_EQ(sorted(storedIds(store)), (std::vector<std::string>{"a", "b"}));

    // Cancelled before it starts: files listed, none started, nothing added, store open.
    const std::atomic<bool> stopNow{true};
    VectorStore untouched(3);
    LoadReport cancelled;
    cancelled.cancel = &stopNow;
    options.report = &cancelled;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load(loader, untouched, corpus.dir.path, options).ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              loader == Loader::Adaptive ? "Adaptive loader: 0 files via mmap, 0 files via standard\n" : "");
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(cancelled.filesTotal.load(), 300u);
    EXPECT_EQ(cancelled.filesDone.load(), 0u);
    EXPECT_EQ(untouched.size(), 0u);
    EXPECT_FALSE(untouched.is_finalized());

    // Cancelled once the first file is done, with one parse thread: no further file starts.
    std::atomic<bool> stop{false};
    VectorStore partial(3);
    LoadReport midway;
    midway.quiet = true;
    midway.cancel = &stop;
    options.report = &midway;
    options.parseThreads = 1;
    options.afterFileDone = [&stop] { stop.store(true); };
    EXPECT_TRUE(load(loader, partial, corpus.dir.path, options).ok());
    options.parseThreads = 0;
    options.afterFileDone = nullptr;
    EXPECT_TRUE(midway.cancelled);
    EXPECT_FALSE(partial.is_finalized());
    EXPECT_EQ(midway.filesDone.load(), 1u);
    EXPECT_GE(partial.size(), 1u);
    EXPECT_LE(partial.size(), 1500u);  // the largest file of the corpus
    EXPECT_EQ(midway.documents.load(), partial.size());
    EXPECT_EQ(midway.rejected.load(), 0u);
    expect_invariants(partial);
    // Still accepting: a load that may finalize completes it.
    LoadReport rest;
    rest.quiet = true;
    options.report = &rest;
    EXPECT_TRUE(load(loader, partial, first.path, options).ok());
    EXPECT_TRUE(partial.is_finalized());
  }
}

// Without a report the store's own lines go to standard error as before, also while a load of
// another thread records its lines: the sink belongs to the loading threads only.
TEST(LoadReport, OtherThreadsKeepStandardError) {
  TempDir dir;
  dir.write("bad.json", "[{\"id\":\"d\",\"text\":\"x\",\"metadata\":{}}]");
  VectorStore store(3);
  LoadReport report;
  report.quiet = true;
  LoadOptions options;
  options.report = &report;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(load(Loader::MMap, store, dir.path, options).ok());
  VectorStore other(3);
  simdjson::ondemand::parser parser;
  const std::string refused = "[{\"id\":\"e\",\"text\":\"x\",\"metadata\":{}}]";
  VectorStoreLoader::parseAndAddDocuments(&other, "Q", refused.data(), refused.size(), parser, false);
  EXPECT_EQ(splitLines(testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{"Missing required field 'embedding' inside 'metadata'",
                                      "Error adding document from Q: " + std::string(error_message(JSON_NO_SUCH_FIELD))}));
  EXPECT_EQ(report.errors.size(), 2u);
}

}  // namespace

