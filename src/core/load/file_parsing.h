#pragma once

// The parse step of a load: one file's bytes parsed, and each of its documents added to the store.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "load/load_log.h"
#include "simdjson.h"
#include "store/index_batch.h"

class VectorStore;

namespace loading {

// Zero bytes the parser reads past a file's content.
constexpr size_t PADDING = 64;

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

// The parse step of one file (see VectorStoreLoader::parseAndAddDocuments), its copy made in
// buffer. The documents' keyword-index updates are staged in batch and applied before it returns.
void parseFile(LoadLog& log, VectorStore* store, const std::string& path, const char* bytes, size_t length,
               simdjson::ondemand::parser& parser, PaddedBuffer& buffer, IndexBatch& batch, bool withHints) noexcept;

// The parse step of a file read into a padded buffer: parsed in place.
void parseBuffer(LoadLog& log, VectorStore* store, const std::string& path, const PaddedBuffer& content,
                 simdjson::ondemand::parser& parser, IndexBatch& batch, bool withHints) noexcept;

}  // namespace loading
