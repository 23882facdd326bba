#include "snapshot/snapshot_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "platform/page_population.h"
#include "platform/system_calls.h"
#include "platform/thread_pool.h"
#include "search/embedding_screen.h"
#include "search/ranked_search.h"
#include "search/scoring.h"
#include "snapshot/snapshot_access.h"
#include "snapshot/snapshot_format.h"

using namespace snapshot;

namespace {

// A run of bytes of the file: data, or length zero bytes when data is null.
struct Piece {
  const void* data;
  size_t length;
};

const std::byte ZEROS[SECTION_ALIGNMENT] = {};

// One section as the writer lays it out: its entry, and the pieces its bytes are made of.
struct SectionPlan {
  SectionEntry entry{};
  std::vector<Piece> pieces;
  std::vector<std::byte> owned;  // bytes built for this section (records), when pieces point here
};

// Bytes written between two requests to start writing them back: the system then writes the
// file out while the rest is still being copied in, and the final fsync waits for little more
// than the last stretch.
constexpr size_t WRITEBACK_STRETCH = size_t{32} << 20;

// Writes pieces at offset with as few system calls as the system allows, starting the writeback
// of each stretch as it is written; an errno on failure.
int write_pieces(int fd, uint64_t offset, const std::vector<Piece>& pieces) {
  std::vector<iovec> batch;
  batch.reserve(std::min<size_t>(pieces.size(), IOV_MAX));
  size_t next = 0;
  while (next < pieces.size()) {
    batch.clear();
    size_t bytes = 0;
    const uint64_t batch_offset = offset;
    while (next < pieces.size() && batch.size() < IOV_MAX && bytes < WRITEBACK_STRETCH) {
      const Piece& p = pieces[next++];
      if (p.length == 0) continue;
      batch.push_back({const_cast<void*>(p.data ? p.data : static_cast<const void*>(ZEROS)), p.length});
      bytes += p.length;
    }
    size_t first = 0;
    while (first < batch.size()) {
      const ssize_t written =
          platform::write_at(fd, batch.data() + first, static_cast<int>(batch.size() - first), offset);
      if (written < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (written == 0) return EIO;
      offset += static_cast<uint64_t>(written);
      size_t left = static_cast<size_t>(written);
      while (first < batch.size() && left >= batch[first].iov_len) left -= batch[first++].iov_len;
      if (left > 0) {
        batch[first].iov_base = static_cast<char*>(batch[first].iov_base) + left;
        batch[first].iov_len -= left;
      }
    }
    // A hint: a system that cannot start the writeback early writes it all at the fsync.
    platform::start_writeback(fd, batch_offset, offset - batch_offset);
  }
  return 0;
}

uint64_t checksum_of(const std::vector<Piece>& pieces) {
  Checksum sum;
  for (const Piece& p : pieces) {
    for (size_t done = 0; done < p.length;) {
      const size_t n = p.data ? p.length : std::min(p.length - done, sizeof ZEROS);
      sum.update(p.data ? p.data : ZEROS, n);
      done += n;
    }
  }
  return sum.digest();
}

template <class T>
void own_records(SectionPlan& plan, std::vector<T>& records) {
  plan.owned.resize(records.size() * sizeof(T));
  if (!records.empty()) std::memcpy(plan.owned.data(), records.data(), plan.owned.size());
  std::vector<T>().swap(records);
  plan.pieces.push_back({plan.owned.data(), plan.owned.size()});
}

// The directory and the file name of path.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string temporary_name(const std::string& directory, const std::string& name) {
  std::mt19937_64 random{std::random_device{}()};  // per call, not thread_local: see per_thread.h
  static const char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix(12, '0');
  for (char& c : suffix) c = DIGITS[random() % 36];
  return (directory == "/" ? "" : directory) + "/." + name + "." + suffix + ".tmp";
}

// The layout a FILTER_COLUMNS section shares with the columns' own arrays, which a store opened
// from the file reads in place.
static_assert(sizeof(ValueKind) == 1);
static_assert(sizeof(FieldColumn::Element) == sizeof(ColumnElementRecord) &&
              offsetof(FieldColumn::Element, payload) == offsetof(ColumnElementRecord, payload));
static_assert(sizeof(FieldColumn::StringEntry) == sizeof(ColumnStringRecord) &&
              offsetof(FieldColumn::StringEntry, length) == offsetof(ColumnStringRecord, length));

// Lays out the FILTER_COLUMNS section of columns in plan: the column records, then per column its
// path, kinds, payloads, elements (copied into element_copies, their padding zeroed), dictionary
// entries and dictionary bytes, each part from a multiple of 8. Returns the section's length.
uint64_t plan_filter_columns(SectionPlan& plan, const std::vector<std::shared_ptr<const FieldColumn>>& columns,
                             std::vector<std::vector<std::byte>>& element_copies) {
  std::vector<ColumnRecord> records(columns.size());
  uint64_t at = columns.size() * sizeof(ColumnRecord);
  std::vector<Piece> parts;
  auto place = [&](const void* data, uint64_t length) {
    const uint64_t start = (at + 7) / 8 * 8;
    if (start != at) parts.push_back({nullptr, static_cast<size_t>(start - at)});
    if (length) parts.push_back({data, static_cast<size_t>(length)});
    at = start + length;
    return start;
  };
  element_copies.reserve(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    const FieldColumn& column = *columns[c];
    const FieldColumn::Arrays& a = column.arrays();
    ColumnRecord& r = records[c];
    r.path_length = column.path().size();
    r.path_offset = place(column.path().data(), r.path_length);
    r.kinds_offset = place(a.kinds, a.size);
    r.payloads_offset = place(a.payloads, a.size * sizeof(uint64_t));
    std::vector<std::byte>& copy = element_copies.emplace_back(a.element_count * sizeof(ColumnElementRecord));
    for (uint64_t e = 0; e < a.element_count; ++e) {
      ColumnElementRecord x{};
      x.kind = static_cast<uint8_t>(a.elements[e].kind);
      x.payload = a.elements[e].payload;
      std::memcpy(copy.data() + e * sizeof x, &x, sizeof x);
    }
    r.element_count = a.element_count;
    r.elements_offset = place(copy.data(), copy.size());
    r.string_count = a.string_count;
    r.strings_offset = place(a.strings, a.string_count * sizeof(ColumnStringRecord));
    r.string_bytes_length = a.string_bytes_length;
    r.string_bytes_offset = place(a.string_bytes, a.string_bytes_length);
  }
  own_records(plan, records);
  plan.pieces.insert(plan.pieces.end(), parts.begin(), parts.end());
  return at;
}

// What the keyword ranking learns of each term on its first use (TermBounds), worked out for every
// term at once, so that a store opened from the file ranks its first queries as fast as later
// ones: per term id below term_count its bound (the largest BM25+ contribution of any of its
// postings under the store's parameters), and per posting, in the order the postings section
// holds them, the term's count in that document (capped at COUNT_LOOKED_UP, 0 for none). The
// same scores of the same counts as the ranking's walk, so the same maxima, bit for bit.
struct LearnedTerms {
  std::vector<double> bounds;
  std::vector<uint8_t> counts;
};

// Fills out, made with terms.size() bounds and a count per posting.
template <class Term>
void learn_terms(const VectorStore& store, const std::vector<Term>& terms, const std::vector<uint64_t>& postings_start,
                 LearnedTerms& out) {
  const uint64_t n = store.size(), term_count = terms.size();
  const DocumentEntry* entries = store.entry_table();
  const BM25Parameters p = store.bm25_parameters();
  const double avgdl = store.avg_doc_length();
  ThreadPool::shared().parallel_for(terms.size(), [&](size_t r, unsigned) {
    const Term& term = terms[r];
    const double idf = bm25_idf(n, static_cast<int32_t>(term.count));
    uint8_t* counts = out.counts.data() + postings_start[r];
    double most = 0;
    for (size_t i = 0; i < term.count; ++i) {
      const DocumentEntry& e = entries[term.postings[i]];
      const int32_t tf = e.term_freqs.count_of(term.term_id);
      counts[i] = static_cast<uint8_t>(std::clamp<int32_t>(tf, 0, TermBounds::COUNT_LOOKED_UP));
      if (tf == 0) continue;
      most = std::max(most, bm25_term_score(idf, static_cast<double>(tf), static_cast<double>(e.doc_length), avgdl,
                                            p.k1, p.b, p.delta));
    }
    if (term.term_id < term_count) out.bounds[term.term_id] = most;
  });
}

}  // namespace

Status save_snapshot(const VectorStore& store, const std::string& path, const BeforeRename& before_rename) {
  if (!store.is_finalized()) return Status::refused(error_message(NOT_FINALIZED));
  // The file records no deleted documents: a store holding some is written as its compacted
  // self, the store its live documents make (which opens exactly as the store answers).
  if (store.dead_count() != 0) {
    const std::unique_ptr<VectorStore> live = store.compacted();
    return save_snapshot(*live, path, before_rename);
  }
  // A file whose parameters are not finite numbers is one that open refuses: refused here, with
  // the old file left as it is, instead of written.
  const BM25Parameters parameters = store.bm25_parameters();
  if (!std::isfinite(parameters.k1) || !std::isfinite(parameters.b) || !std::isfinite(parameters.delta)) {
    return Status::refused("the BM25 parameters are not finite numbers (setBM25Parameters)");
  }
  const uint64_t n = store.size();
  const uint64_t dimension = store.get_dimension();
  const uint64_t stride = embedding_stride(dimension);
  const uint64_t float_bytes = dimension * sizeof(float);
  const DocumentEntry* entries = store.entry_table();

  SectionPlan plans[SECTION_KINDS + 1];
  std::vector<DocumentRecord> documents(n);
  plans[EMBEDDINGS].pieces.reserve(stride == float_bytes ? n : 2 * n);
  plans[STRINGS].pieces.reserve(n);
  plans[TERM_COUNTS].pieces.reserve(n);
  uint64_t strings_length = 0, term_count_items = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const DocumentEntry& e = entries[i];
    if (float_bytes) {
      plans[EMBEDDINGS].pieces.push_back({e.embedding, float_bytes});
      if (stride != float_bytes) plans[EMBEDDINGS].pieces.push_back({nullptr, stride - float_bytes});
    }
    DocumentRecord& d = documents[i];
    d.strings_offset = strings_length;
    d.doc_length = e.doc_length;
    d.term_counts_start = term_count_items;
    d.id_length = static_cast<uint32_t>(e.id.length);
    d.text_length = static_cast<uint32_t>(e.text.length);
    d.metadata_length = static_cast<uint32_t>(e.stored_metadata.length);
    d.term_count = e.term_freqs.size;
    // A document's three texts lie back to back in its block, each followed by its zero byte:
    // one piece. Texts stored apart (or empty views without a block) are written piece by piece.
    const uint64_t bytes = e.id.length + e.text.length + e.stored_metadata.length + 3;
    if (e.id.data && e.text.data == e.id.data + e.id.length + 1 &&
        e.stored_metadata.data == e.text.data + e.text.length + 1) {
      plans[STRINGS].pieces.push_back({e.id.data, static_cast<size_t>(bytes)});
    } else {
      for (const TextView& t : {e.id, e.text, e.stored_metadata}) {
        if (t.length) plans[STRINGS].pieces.push_back({t.data, static_cast<size_t>(t.length)});
        plans[STRINGS].pieces.push_back({nullptr, 1});
      }
    }
    strings_length += bytes;
    if (e.term_freqs.size) {
      static_assert(sizeof(TermCount) == sizeof(TermCountRecord));
      plans[TERM_COUNTS].pieces.push_back({e.term_freqs.items, e.term_freqs.size * sizeof(TermCount)});
    }
    term_count_items += e.term_freqs.size;
  }
  own_records(plans[DOCUMENTS], documents);

  // The dictionary, sorted by the terms' bytes; posting lists follow in dictionary order.
  struct Term {
    std::string_view text;
    uint32_t term_id;
    const uint32_t* postings;
    size_t count;
  };
  std::vector<Term> terms;
  terms.reserve(store.term_count());
  SnapshotAccess::for_each_term(store, [&](std::string_view text, uint32_t id, const uint32_t* postings, size_t count) {
    terms.push_back({text, id, postings, count});
  });
  std::sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) { return a.text < b.text; });
  std::vector<TermRecord> term_records(terms.size());
  std::string term_bytes;
  uint64_t posting_items = 0;
  std::vector<uint64_t> postings_start(terms.size());
  plans[POSTINGS].pieces.reserve(terms.size());
  for (size_t t = 0; t < terms.size(); ++t) {
    TermRecord& r = term_records[t];
    postings_start[t] = posting_items;
    r.term_bytes_offset = term_bytes.size();
    r.postings_start = posting_items;
    r.term_length = static_cast<uint32_t>(terms[t].text.size());
    r.postings_count = static_cast<uint32_t>(terms[t].count);
    r.term_id = terms[t].term_id;
    term_bytes.append(terms[t].text);
    if (terms[t].count) plans[POSTINGS].pieces.push_back({terms[t].postings, terms[t].count * sizeof(uint32_t)});
    posting_items += terms[t].count;
  }
  own_records(plans[TERMS], term_records);
  plans[TERM_BYTES].pieces.push_back({term_bytes.data(), term_bytes.size()});

  // The filter columns built so far, by path.
  std::vector<std::shared_ptr<const FieldColumn>> columns = store.metadata_columns().kept_columns();
  std::erase_if(columns, [n](const std::shared_ptr<const FieldColumn>& c) { return c->size() != n; });
  std::sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) { return a->path() < b->path(); });
  std::vector<std::vector<std::byte>> element_copies;
  const uint64_t filter_columns_length = plan_filter_columns(plans[FILTER_COLUMNS], columns, element_copies);

  // The 8-bit copy of the embeddings, where the store holds one of every document: an opened
  // store screens its first queries without making it again.
  const EmbeddingScreen* const screen = SnapshotAccess::screen_of(store);
  uint64_t screen_documents = 0, screen_bytes = 0;
  if (screen && screen->size() == n && n != 0 && screen_length(n, dimension) != 0) {
    const EmbeddingScreen::Parts parts = screen->parts();
    std::vector<Piece>& pieces = plans[SCREEN].pieces;
    pieces.push_back({parts.codes, static_cast<size_t>(screen_codes_length(n, dimension))});
    pieces.push_back({parts.residuals, static_cast<size_t>(n * sizeof(double))});
    pieces.push_back({parts.code_norms, static_cast<size_t>(n * sizeof(double))});
    pieces.push_back({parts.scales, static_cast<size_t>(n * sizeof(float))});
    screen_documents = n;
    screen_bytes = screen_length(n, dimension);
  }

  // Worked out while the sections before them are written (below).
  LearnedTerms learned{std::vector<double>(terms.size(), 0.0), std::vector<uint8_t>(posting_items, 0)};
  plans[TERM_BOUNDS].pieces.push_back({learned.bounds.data(), learned.bounds.size() * sizeof(double)});
  plans[POSTING_COUNTS].pieces.push_back({learned.counts.data(), learned.counts.size()});

  const uint64_t items[SECTION_KINDS + 1] = {
      0, n, n, strings_length, term_count_items, terms.size(), term_bytes.size(), posting_items, columns.size(),
      terms.size(), posting_items, screen_documents};
  const uint64_t lengths[SECTION_KINDS + 1] = {0,
                                               n * stride,
                                               n * sizeof(DocumentRecord),
                                               strings_length,
                                               term_count_items * sizeof(TermCountRecord),
                                               terms.size() * sizeof(TermRecord),
                                               term_bytes.size(),
                                               posting_items * sizeof(uint32_t),
                                               filter_columns_length,
                                               terms.size() * sizeof(double),
                                               posting_items,
                                               screen_bytes};
  uint64_t offset = align_up(sizeof(FileHeader) + SECTION_KINDS * sizeof(SectionEntry));
  for (uint32_t kind = 1; kind <= SECTION_KINDS; ++kind) {
    SectionEntry& e = plans[kind].entry;
    e.kind = kind;
    std::strncpy(e.name, section_name(kind), sizeof e.name);
    e.offset = offset;
    e.length = lengths[kind];
    e.item_count = items[kind];
    offset = align_up(offset + e.length);
  }
  const uint64_t file_size = offset;

  const auto [directory, name] = split_path(path);
  const std::string temporary = temporary_name(directory, name);
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Status::system(errno);
  auto fail = [&](int error) {
    close(fd);
    unlink(temporary.c_str());
    return Status::system(error);
  };
  if (const int error = platform::reserve_file(fd, file_size)) return fail(error);

  // Task 0 works out the term bounds and posting counts (on the pool) and their sections'
  // checksums; task 1 writes the sections in file order (buffered writes to one file do not run
  // side by side), waiting for task 0 when it reaches those sections, which come last but the
  // screen; task 1 + kind computes the checksum of every other section. Task 0 is claimed before
  // task 1, so it is under way or done on some thread whenever task 1 waits for it.
  static_assert(TERM_BOUNDS + 1 == POSTING_COUNTS && POSTING_COUNTS + 1 == SCREEN && SCREEN == SECTION_KINDS);
  std::atomic<int> write_error{0};
  std::atomic<bool> learned_ready{false};
  ThreadPool::shared().parallel_for(SECTION_KINDS + 2, [&](size_t task, unsigned) {
    if (task == 0) {
      learn_terms(store, terms, postings_start, learned);
      plans[TERM_BOUNDS].entry.checksum = checksum_of(plans[TERM_BOUNDS].pieces);
      plans[POSTING_COUNTS].entry.checksum = checksum_of(plans[POSTING_COUNTS].pieces);
      learned_ready.store(true, std::memory_order_release);
      learned_ready.notify_all();
    } else if (task == 1) {
      for (uint32_t kind = 1; kind <= SECTION_KINDS && write_error.load() == 0; ++kind) {
        if (kind == TERM_BOUNDS) {
          while (!learned_ready.load(std::memory_order_acquire)) learned_ready.wait(false);
        }
        if (const int error = write_pieces(fd, plans[kind].entry.offset, plans[kind].pieces)) write_error = error;
      }
    } else if (const size_t kind = task - 1; kind != TERM_BOUNDS && kind != POSTING_COUNTS) {
      plans[kind].entry.checksum = checksum_of(plans[kind].pieces);
    }
  });
  if (const int error = write_error.load()) return fail(error);

  FileHeader h{};
  std::memcpy(h.magic, MAGIC, sizeof MAGIC);
  h.major_version = MAJOR_VERSION;
  h.minor_version = MINOR_VERSION;
  h.endian_mark = ENDIAN_MARK;
  h.file_size = file_size;
  h.dimension = dimension;
  h.document_count = n;
  h.term_count = terms.size();
  h.total_doc_length = store.get_total_doc_length();
  const BM25Parameters bm25 = store.bm25_parameters();
  h.bm25_k1 = bm25.k1;
  h.bm25_b = bm25.b;
  h.bm25_delta = bm25.delta;
  std::strncpy(h.analyzer, store.get_analyzer().recordedName(), sizeof h.analyzer - 1);
  h.text_field = static_cast<uint32_t>(store.get_text_field());
  h.section_count = SECTION_KINDS;
  h.header_size = sizeof(FileHeader);
  h.section_entry_size = sizeof(SectionEntry);
  h.capacity = store.capacity();
  std::vector<std::byte> head(sizeof(FileHeader) + SECTION_KINDS * sizeof(SectionEntry));
  for (uint32_t kind = 1; kind <= SECTION_KINDS; ++kind) {
    std::memcpy(head.data() + sizeof(FileHeader) + (kind - 1) * sizeof(SectionEntry), &plans[kind].entry,
                sizeof(SectionEntry));
  }
  h.checksum = header_checksum(h, reinterpret_cast<const SectionEntry*>(head.data() + sizeof(FileHeader)),
                               SECTION_KINDS);
  std::memcpy(head.data(), &h, sizeof h);
  if (const int error = write_pieces(fd, 0, {{head.data(), head.size()}})) return fail(error);

  if (const int error = platform::sync_file(fd)) return fail(error);
  if (close(fd) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    return Status::system(error);
  }
  if (before_rename) {
    if (Status refused = before_rename(h.checksum, file_size); refused.failed()) {
      unlink(temporary.c_str());
      return refused;
    }
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    return Status::system(error);
  }
  // The rename itself is durable once the directory is synced.
  if (const int synced = platform::sync_directory(directory.c_str())) return Status::system(synced);
  return {};
}
