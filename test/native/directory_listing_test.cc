/*
 * Checks directory listing against a real temporary directory: which entry names are taken, how
 * sizes and the mmap flag are reported, and what error comes back when listing fails. The plain
 * listing goes by name alone, while the sized one also drops entries that have no file size.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "load/vector_store_loader.h"
#include "load_test_support.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ListJsonFiles, TakesEntriesNamedDotJsonOnly) {
  TempDir dir;
  // The match is case-sensitive and needs something before the suffix, so a bare ".json" is not
  // taken.
  for (const char* name : {"a.json", "a.b.json", "a.JSON", "a.json.bak", "a", ".json", "x.jsonx"}) dir.write(name, "{}");
  fs::create_directory(dir.file("sub.json"));
  fs::create_directory(dir.file("nested"));
  // Listing does not descend: inner.json must appear in neither result.
  dir.write("nested/inner.json", "{}");
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling.json"));
  // The two sizes straddle the limit: a file of exactly MMAP_THRESHOLD bytes gets useMmap false,
  // one byte less gets true.
  dir.write("big.json", std::string(VectorStoreLoader::MMAP_THRESHOLD, ' '));
  dir.write("small.json", std::string(VectorStoreLoader::MMAP_THRESHOLD - 1, ' '));

  std::error_code error;
  const std::vector<std::string> files = VectorStoreLoader::listJsonFiles(dir.path, error);
  EXPECT_FALSE(error);
  // Must stay in byte order, since only the result is sorted: "a.b.json" precedes "a.json" because
  // 'b' < 'j'.
  const std::vector<std::string> expected = {"a.b.json", "a.json", "big.json", "dangling.json", "small.json",
                                             "sub.json"};
  std::vector<std::string> want;
  for (const std::string& n : expected) want.push_back(dir.file(n));
  EXPECT_EQ(sorted(files), want);

  // With sizes: what has no size (a directory, a dangling link) is left out.
  std::map<std::string, std::pair<uint64_t, bool>> sized;
  for (const FileInfo& f : VectorStoreLoader::listJsonFilesWithSizes(dir.path, error)) {
    sized[f.path] = {f.size, f.useMmap};
  }
  EXPECT_FALSE(error);
  const std::map<std::string, std::pair<uint64_t, bool>> wantSized = {
      {dir.file("a.b.json"), {2, true}},
      {dir.file("a.json"), {2, true}},
      {dir.file("big.json"), {VectorStoreLoader::MMAP_THRESHOLD, false}},
      {dir.file("small.json"), {VectorStoreLoader::MMAP_THRESHOLD - 1, true}},
  };
  EXPECT_EQ(sized, wantSized);
}

TEST(ListJsonFiles, ReportsADirectoryThatCannotBeListed) {
  TempDir dir;
  dir.write("file.json", "{}");
  const struct {
    std::string path;
    std::errc reason;
  } cases[] = {
      {dir.file("missing"), std::errc::no_such_file_or_directory},
      {dir.file("file.json"), std::errc::not_a_directory},
      {"", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    std::error_code error;
    EXPECT_TRUE(VectorStoreLoader::listJsonFiles(c.path, error).empty());
    // Error codes are equal only when value and category both match, so the loader has to report
    // in the generic category.
    EXPECT_EQ(error, std::make_error_code(c.reason)) << c.path;
    // Cleared so that the second check cannot pass on the first call's error.
    error.clear();
    EXPECT_TRUE(VectorStoreLoader::listJsonFilesWithSizes(c.path, error).empty());
    EXPECT_EQ(error, std::make_error_code(c.reason)) << c.path;
  }
  EXPECT_EQ(VectorStoreLoader::listingErrorText("/x/y", std::make_error_code(std::errc::no_such_file_or_directory)),
            "Cannot list directory /x/y: No such file or directory");
}

}  // namespace
