/*
 * Collects the ".json" entries of one directory, as paths alone or with their sizes. Both methods
 * run walkJsonEntries inside listing, which turns exceptions into error codes, so a failure
 * reaches the caller only through error. The walk does not descend into subdirectories and keeps
 * the order the iterator gives, which is unspecified.
 */
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "load/vector_store_loader.h"

// ---- Listing: the .json entries of a load's directory ---------------------------------------

namespace fs = std::filesystem;

namespace {

// Running out of memory while fn grows its vector arrives here as not_enough_memory instead of
// ending the program at noexcept.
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
    // The match is exact: "a.JSON" is passed over, and so is a file named just ".json", whose
    // extension is empty.
    if (path.extension().native() == ".json") take(path.native());
    // A failed increment also makes it equal to end, so only error tells a broken walk from a
    // finished one.
    it.increment(error);
    if (error) return;
  }
}

}  // namespace

std::vector<std::string> VectorStoreLoader::listJsonFiles(const std::string& directory, std::error_code& error) {
  std::vector<std::string> files;
  const bool ok = listing(error, [&] {
    walkJsonEntries(directory, error, [&](const std::string& path) { files.push_back(path); });
  });
  // A walk that fails halfway gives an empty list, never a partial one.
  if (!ok || error) files.clear();
  return files;
}

std::vector<FileInfo> VectorStoreLoader::listJsonFilesWithSizes(const std::string& directory,
                                                                 std::error_code& error) {
  std::vector<FileInfo> files;
  const bool ok = listing(error, [&] {
    walkJsonEntries(directory, error, [&](const std::string& path) {
      // Kept apart from error, so one unreadable entry does not fail the whole listing.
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
