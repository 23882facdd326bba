#include "snapshot/snapshot_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "platform/page_population.h"
#include "platform/system_calls.h"
#include "platform/thread_pool.h"
#include "search/ranked_search.h"
#include "search/scoring.h"
#include "snapshot/snapshot_access.h"
#include "snapshot/snapshot_format.h"
#include "platform/mutex.h"

using namespace snapshot;

void SnapshotAccess::adopt(VectorStore& store, std::shared_ptr<void> bytes, const SnapshotLayout& layout, uint64_t resident) {
  const FileHeader& h = *layout.header;
  const uint64_t n = h.document_count;
  const uint64_t stride = embedding_stride(h.dimension);
  // The file is mapped read-only: nothing writes through these pointers once a store is
  // finalized (finalization, the only writer of embeddings, has run before the save).
  float* const embeddings = reinterpret_cast<float*>(const_cast<std::byte*>(layout.bytes(EMBEDDINGS)));
  const DocumentRecord* docs = layout.items<DocumentRecord>(DOCUMENTS);
  const char* strings = reinterpret_cast<const char*>(layout.bytes(STRINGS));
  TermCount* const counts = reinterpret_cast<TermCount*>(const_cast<std::byte*>(layout.bytes(TERM_COUNTS)));
  DocumentEntry* const entries = store.entries;
  constexpr uint64_t PER_TASK = 16384;
  ThreadPool::shared().parallel_for(static_cast<size_t>((n + PER_TASK - 1) / PER_TASK), [&](size_t task, unsigned) {
    const uint64_t first = task * PER_TASK, last = std::min(n, first + PER_TASK);
    for (uint64_t i = first; i < last; ++i) {
      const DocumentRecord& d = docs[i];
      DocumentEntry& e = entries[i];
      const char* id = strings + d.strings_offset;
      e.id = {id, d.id_length};
      e.text = {id + d.id_length + 1, d.text_length};
      e.stored_metadata = {e.text.data + d.text_length + 1, d.metadata_length};
      e.embedding = reinterpret_cast<float*>(reinterpret_cast<std::byte*>(embeddings) + i * stride);
      e.doc_length = d.doc_length;
      e.term_freqs = {counts + d.term_counts_start, d.term_count};
    }
  });
  if (const SectionEntry* section = layout.sections[FILTER_COLUMNS]) {
    // Read in place: the kinds, payloads, elements and dictionary are fixed-width records
    // (validated), so a column costs nothing at open and its pages are the file's, shared.
    const std::byte* base = layout.bytes(FILTER_COLUMNS);
    const ColumnRecord* records = reinterpret_cast<const ColumnRecord*>(base);
    std::vector<std::shared_ptr<const FieldColumn>> columns;
    columns.reserve(section->item_count);
    for (uint64_t c = 0; c < section->item_count; ++c) {
      const ColumnRecord& r = records[c];
      FieldColumn::Arrays a;
      a.size = n;
      a.kinds = reinterpret_cast<const ValueKind*>(base + r.kinds_offset);
      a.payloads = reinterpret_cast<const uint64_t*>(base + r.payloads_offset);
      a.elements = reinterpret_cast<const FieldColumn::Element*>(base + r.elements_offset);
      a.element_count = r.element_count;
      a.strings = reinterpret_cast<const FieldColumn::StringEntry*>(base + r.strings_offset);
      a.string_count = r.string_count;
      a.string_bytes = reinterpret_cast<const char*>(base + r.string_bytes_offset);
      a.string_bytes_length = r.string_bytes_length;
      columns.push_back(FieldColumn::over(
          std::string(reinterpret_cast<const char*>(base + r.path_offset), r.path_length), a, bytes));
    }
    store.columns.keep(columns);
  }
  // What the ranking would learn of each term on its first use: its bound, kept in the store's
  // table (24 bytes a term), and its postings' counts, lent from the file where they lie.
  if (layout.sections[TERM_BOUNDS] && layout.sections[POSTING_COUNTS]) {
    const uint8_t* counts = reinterpret_cast<const uint8_t*>(layout.bytes(POSTING_COUNTS));
    const uint64_t count_items = layout.length(POSTING_COUNTS);
    const double* bounds = layout.items<double>(TERM_BOUNDS);
    const TermRecord* records = layout.items<TermRecord>(TERMS);
    if (count_items > 0 && store.bounds.lend(h.term_count, counts, counts + count_items)) {
      for (uint64_t t = 0; t < h.term_count; ++t) {
        const TermRecord& r = records[t];
        if (r.term_id >= h.term_count) continue;
        store.bounds.adopt(r.term_id, bounds[r.term_id], r.postings_count ? counts + r.postings_start : nullptr);
      }
    }
  }
  // The 8-bit copy of the embeddings, read where it lies.
  if (const SectionEntry* section = layout.sections[SCREEN]; section && section->item_count == n && n != 0) {
    const std::byte* base = layout.bytes(SCREEN);
    const double* residuals = reinterpret_cast<const double*>(base + screen_codes_length(n, h.dimension));
    const EmbeddingScreen::Parts parts{h.dimension, n, reinterpret_cast<const uint8_t*>(base),
                                       reinterpret_cast<const float*>(residuals + 2 * n), residuals, residuals + n};
    if (std::unique_ptr<EmbeddingScreen> screen = EmbeddingScreen::adopt(bytes, parts)) {
      MutexLock lock(store.screen_mutex);
      // A file read into memory counts whole already (resident).
      store.screen_bytes.store(resident ? 0 : screen->bytes());
      store.screen = std::move(screen);
    }
  }
  store.frozen_terms = {layout.items<TermRecord>(TERMS), h.term_count,
                        reinterpret_cast<const char*>(layout.bytes(TERM_BYTES)), layout.items<uint32_t>(POSTINGS)};
  store.snapshot_bytes = std::move(bytes);
  store.snapshot_resident = resident;
  store.text_field.store(static_cast<TextField>(h.text_field));
  store.total_doc_length.store(h.total_doc_length);
  store.bm25_k1 = h.bm25_k1;
  store.bm25_b = h.bm25_b;
  store.bm25_delta = h.bm25_delta;
  store.count.store(n);
  store.finalized.store(true);
}

namespace {

// The bytes of a file, mapped shared and read-only (MAP) or read into private memory (READ), as
// one owner that unmaps them.
std::shared_ptr<void> file_bytes(int fd, uint64_t size, SnapshotMode mode, bool populate, int& error) {
  void* data;
  if (mode == SnapshotMode::MAP) {
    data = platform::map_file_read_only(fd, static_cast<size_t>(size), populate, error);
    if (!data) return nullptr;
  } else {
    data = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) {
      error = errno;
      return nullptr;
    }
    // Stretches of the file read side by side on the pool, each thread faulting in its own
    // pages of the copy.
    constexpr uint64_t STRETCH = uint64_t{16} << 20;
    std::atomic<int> failed{0};
    ThreadPool::shared().parallel_for(static_cast<size_t>((size + STRETCH - 1) / STRETCH), [&](size_t task, unsigned) {
      uint64_t done = task * STRETCH;
      const uint64_t end = std::min(size, done + STRETCH);
      while (done < end && failed.load() == 0) {
        const ssize_t got = pread(fd, static_cast<char*>(data) + done, static_cast<size_t>(end - done),
                                  static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          failed = got < 0 ? errno : EIO;  // the file shrank while it was read
          return;
        }
        done += static_cast<uint64_t>(got);
      }
    });
    if (failed.load() != 0) {
      error = failed.load();
      munmap(data, static_cast<size_t>(size));
      return nullptr;
    }
    mprotect(data, static_cast<size_t>(size), PROT_READ);
  }
  return std::shared_ptr<void>(data, [size](void* p) { munmap(p, static_cast<size_t>(size)); });
}

// The mappings of the process, by file: stores that open the same file (worker threads of one
// process) share one mapping, so its pages are mapped, and counted in the process's resident
// memory, once. A file is known by its device, inode, size and modification time; a file
// replaced by a save is a new inode, a file rewritten in place a new time.
struct MappedFileKey {
  dev_t device;
  ino_t inode;
  off_t size;
  int64_t modified_ns;
  bool operator==(const MappedFileKey&) const = default;
};
struct MappedFileKeyHash {
  size_t operator()(const MappedFileKey& k) const noexcept {
    uint64_t h = static_cast<uint64_t>(k.device) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<uint64_t>(k.inode) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= static_cast<uint64_t>(k.size) + (h << 6) + (h >> 2);
    h ^= static_cast<uint64_t>(k.modified_ns) + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};

// Maps the pages of a section into the process's page tables, side by side on the pool. A keyword
// query reads the term counts of every document it matches, scattered over the whole section, and
// walks its terms' posting lists with their counts beside them; on a fresh mapping each of those
// reads would fault on its own (the first keyword query after an open took 7 times a warm one at
// 1M documents). The rest of the file is either read by the checks already or read in order by
// the scans.
void populate_section(const SnapshotLayout& layout, SectionKind kind) {
  if (!layout.sections[kind]) return;
  const uint64_t length = layout.length(kind);
  if (length == 0) return;
  const uint64_t page = platform::page_size();
  const uintptr_t start = reinterpret_cast<uintptr_t>(layout.bytes(kind)) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(layout.bytes(kind)) + length;
  populate_pages(start, end, platform::PageUse::READ, uintptr_t{8} << 20);
}

// The pages of a section leave the process's resident pages (platform::release_file_pages): the
// whole pages inside it, so that no neighbour's bytes are dropped with them.
void release_section(const SnapshotLayout& layout, SectionKind kind) {
  if (!layout.sections[kind] || layout.length(kind) == 0) return;
  const uint64_t page = platform::page_size();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(layout.bytes(kind));
  const uintptr_t start = (begin + page - 1) & ~(page - 1);
  const uintptr_t end = (begin + layout.length(kind)) & ~(page - 1);
  if (end > start) platform::release_file_pages(reinterpret_cast<void*>(start), end - start);
}

// The mappings that open stores hold, by the identity of their file, so that a second open of a
// file maps nothing again.
struct SharedMappings {
  Mutex mutex;
  boost::unordered_flat_map<MappedFileKey, std::weak_ptr<void>, MappedFileKeyHash> by_file GUARDED_BY(mutex);
};

std::shared_ptr<void> shared_mapping(int fd, const struct stat& st, bool populate, int& error) {
  static SharedMappings shared;
  const MappedFileKey key{st.st_dev, st.st_ino, st.st_size, platform::modified_ns(st)};
  MutexLock lock(shared.mutex);
  if (auto it = shared.by_file.find(key); it != shared.by_file.end()) {
    if (std::shared_ptr<void> mapped = it->second.lock()) return mapped;
  }
  std::shared_ptr<void> mapped = file_bytes(fd, static_cast<uint64_t>(st.st_size), SnapshotMode::MAP, populate, error);
  if (!mapped) return nullptr;
  // Entries of mappings no store holds any more go as new ones come.
  boost::unordered::erase_if(shared.by_file, [](const auto& entry) { return entry.second.expired(); });
  shared.by_file[key] = mapped;
  return mapped;
}

}  // namespace

std::unique_ptr<VectorStore> open_snapshot(const std::string& path, bool verify, SnapshotMode mode,
                                           Status& error) {
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer; so it returns at once and is
  // refused below as not a regular file (for a regular file the flag changes nothing).
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = Status::system(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = Status::system(errno);
    close(fd);
    return nullptr;
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    error = Status::system(EISDIR);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    error = Status::damaged("not a regular file");
    return nullptr;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::shared_ptr<void> bytes;
  if (size > 0) {
    int failure = 0;
    // SCREEN: the pages are read by the checks, or on use, not all ahead.
    bytes = mode == SnapshotMode::MAP      ? shared_mapping(fd, st, verify, failure)
            : mode == SnapshotMode::SCREEN ? shared_mapping(fd, st, false, failure)
                                           : file_bytes(fd, size, mode, verify, failure);
    if (!bytes) {
      close(fd);
      error = Status::system(failure);
      return nullptr;
    }
  }
  close(fd);  // a mapping outlives its descriptor

  SnapshotLayout layout;
  static const std::byte NOTHING[1] = {};
  const std::byte* data = bytes ? static_cast<const std::byte*>(bytes.get()) : NOTHING;
  if (Status refused = validate_snapshot(data, size, verify, MAX_CAPACITY, layout); refused.failed()) {
    error = Status::damaged(refused.message());
    return nullptr;
  }
  const std::string_view name(layout.header->analyzer);
  const std::optional<Analyzer> analyzer = Analyzer::fromRecordedName(name);
  if (!analyzer) {
    error = Status::damaged("unknown analyzer '" + std::string(name) + "'");
    return nullptr;
  }
  // A file of 1.2 or later records its store's capacity; an older one's store took the default.
  const uint64_t documents = layout.header->document_count;
  const uint64_t capacity = layout.header->minor_version >= 2 ? layout.header->capacity : 0;
  if (capacity > MAX_CAPACITY || (capacity != 0 && capacity < documents)) {
    error = Status::damaged("capacity " + std::to_string(capacity) + " is out of range for " + std::to_string(documents) +
                            " documents");
    return nullptr;
  }
  auto store = std::make_unique<VectorStore>(layout.header->dimension, *analyzer,
                                             capacity != 0 ? capacity : std::max(MAX_DOCUMENTS, documents));
  if (!store->ready() || !SnapshotAccess::reserve(*store, layout.header->document_count)) {
    error = Status::system(ENOMEM);
    return nullptr;
  }
  SnapshotAccess::adopt(*store, std::move(bytes), layout, mode == SnapshotMode::READ ? size : 0);
  // What the first keyword query would otherwise make or fault in on its way, side by side: the
  // scratch its ranking scores in, the table of document lengths its walks read, and the pages of
  // the dictionary, term counts, postings and posting counts (mapped, and not read by the checks;
  // a fault on a page of a mapping costs tens of microseconds on some virtual machines, and a
  // query's binary searches of the dictionary alone touch dozens of its pages).
  const bool populate = mode != SnapshotMode::READ && !verify;
  const uint64_t n = layout.header->document_count;
  constexpr SectionKind POPULATED[] = {TERMS, TERM_BYTES, TERM_COUNTS, POSTINGS, POSTING_COUNTS, SCREEN};
  ThreadPool::shared().parallel_for(2 + std::size(POPULATED), [&](size_t task, unsigned) {
    if (task == 0) {
      prepare_keyword_scratch(n);
    } else if (task == 1) {
      (void)store->term_bounds().lengths(store->entry_table(), n);
    } else if (populate) {
      populate_section(layout, POPULATED[task - 2]);
    }
  });
  // The 8-bit copy of the embeddings that vector queries screen with (made from them when the
  // file has none).
  store->update_screen();
  // SCREEN: the embeddings and the texts leave the process's pages (the checks read them), to be
  // read from the file where a query scores a candidate or returns a hit.
  if (mode == SnapshotMode::SCREEN) {
    for (const SectionKind kind : {EMBEDDINGS, STRINGS}) release_section(layout, kind);
  }
  return store;
}
