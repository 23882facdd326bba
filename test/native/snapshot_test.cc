/*
 * Saves small stores to snapshot files and checks both the bytes written and the stores opened
 * from them. The save tests walk the file's sections through a validated layout beside the live
 * store; the open tests run the same searches, lookups and filter columns on the saved and the
 * opened store, mapped and read. Most cases start from sample_store, whose four documents are
 * already finalized, because saving an unfinalized store is refused. read_file gives the bytes for
 * validation, for editing a header, or for showing that a failed save left the old file alone.
 * Each test works in a temporary directory of its own.
 */
#include "snapshot/snapshot_reader.h"
#include "snapshot/snapshot_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "search/ranked_search.h"
#include "simdjson.h"
#include "snapshot/snapshot_format.h"

namespace fs = std::filesystem;
using namespace snapshot;

namespace {

// Parser and padded text are locals that stay alive until add_document returns, because an
// On-Demand document reads from both while it is walked. Parsing is lazy, so a fault deeper in the
// text surfaces in add_document, and JSON_PARSE_ERROR here covers just a failure to start.
ErrorCode add_json(VectorStore& store, const std::string& json) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  simdjson::ondemand::document document;
  if (parser.iterate(padded).get(document)) return JSON_PARSE_ERROR;
  return store.add_document(document);
}

// A finalized store of dimension 3 (not a multiple of 16 floats, so rows are padded).
std::unique_ptr<VectorStore> sample_store(Analyzer analyzer = Analyzer()) {
  auto store = std::make_unique<VectorStore>(3, analyzer);
  // Array order becomes entry order, so "a" is entry 0. The documents cover edges: "c" has no
  // terms and a zero embedding with no direction to normalize, "a" and "b" alone have a year, and
  // "d" alone has an array field, so filter columns meet missing values.
  const char* docs[] = {
      R"({"id":"a","text":"The cat sat on the mat","metadata":{"year":2001,"embedding":[1,2,3]}})",
      R"({"id":"b","text":"A dog and a cat","metadata":{"year":2002,"embedding":[0,1,0]}})",
      R"({"id":"c","text":"","metadata":{"embedding":[0,0,0]}})",
      R"({"id":"d","text":"Dogs bark at cats, cats run","metadata":{"tags":["x"],"embedding":[-1,0.5,2]}})",
  };
  for (const char* d : docs) EXPECT_EQ(add_json(*store, d), SUCCESS);
  // Three different values, each exact in binary, so the header check can use plain equality and
  // would notice two fields swapped.
  store->set_bm25_parameters(1.5, 0.5, 0.25);
  store->finalize();
  return store;
}

// Owns a directory for the length of a test. mkdtemp fills in the X's in place, so the pattern has
// to be a writable string. The destructor removes the whole tree, so a copy of this object would
// delete the directory under the first one.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vecfuse-snapshot-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that cannot be opened reads as empty, just like a file of no bytes, so the tests assert
// that the save worked before they rely on the result.
std::vector<std::byte> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(bytes.size());
  // An empty vector may have a null data(), which memcpy does not accept even for zero bytes.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// The {} becomes a default-constructed directory_iterator, which is the end. Entries directly in
// dir are counted, without descending; a leftover temporary file would raise the count above 1.
size_t entries_in(const fs::path& dir) { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }

}  // namespace

TEST(SnapshotSave, WritesAFileThatValidatesAndHoldsTheStore) {
  auto store = sample_store(Analyzer(Analyzer::ENGLISH));
  TempDir dir;
  const fs::path path = dir.path / "store.vecfuse";
  ASSERT_FALSE(save_snapshot(*store, path.string()).failed());
  EXPECT_EQ(entries_in(dir.path), 1u);  // no temporary file left

  const std::vector<std::byte> bytes = read_file(path);
  SnapshotLayout layout;
  // An ASSERT, because layout is dereferenced right after. bytes stays in scope to the end of the
  // test, as the section pointers taken from layout refer to it.
  ASSERT_TRUE(validate_snapshot(bytes.data(), bytes.size(), true, MAX_DOCUMENTS, layout).ok());
  const FileHeader& h = *layout.header;
  EXPECT_EQ(h.dimension, 3u);
  EXPECT_EQ(h.document_count, 4u);
  EXPECT_EQ(h.term_count, store->term_count());
  EXPECT_EQ(h.total_doc_length, store->get_total_doc_length());
  EXPECT_EQ(h.bm25_k1, 1.5);
  EXPECT_EQ(h.bm25_b, 0.5);
  EXPECT_EQ(h.bm25_delta, 0.25);
  // The recorded name carries a suffix for the version of the rules, so that files cut by
  // different rules can be told apart.
  EXPECT_STREQ(h.analyzer, "english.2");
  EXPECT_EQ(h.text_field, static_cast<uint32_t>(TEXT));

  // Each document's unit embedding, texts, length and term counts as the store holds them.
  const DocumentRecord* docs = layout.items<DocumentRecord>(DOCUMENTS);
  const char* strings = reinterpret_cast<const char*>(layout.bytes(STRINGS));
  const TermCountRecord* counts = layout.items<TermCountRecord>(TERM_COUNTS);
  for (uint64_t i = 0; i < 4; ++i) {
    const DocumentEntry& e = store->get_entry(i);
    // The offset is added before the cast to float, so the stride counts bytes. A row of 3 floats
    // fills 12 bytes and the rest up to the stride is padding. memcmp then compares the bits,
    // which is stricter than float equality.
    const float* row = reinterpret_cast<const float*>(layout.bytes(EMBEDDINGS) + i * embedding_stride(3));
    EXPECT_EQ(std::memcmp(row, e.embedding, 3 * sizeof(float)), 0) << i;
    EXPECT_EQ(row[3], 0.0f);  // padding
    const DocumentRecord& d = docs[i];
    // The strings of a document lie in the order id, text, metadata, with one byte after the id
    // and one after the text. For "a" the id takes 1 byte and the text 22, so the text starts at
    // strings_offset + 2 and the metadata at strings_offset + 25.
    EXPECT_EQ(std::string_view(strings + d.strings_offset, d.id_length), e.id.view());
    EXPECT_EQ(std::string_view(strings + d.strings_offset + d.id_length + 1, d.text_length), e.text.view());
    EXPECT_EQ(std::string_view(strings + d.strings_offset + d.id_length + d.text_length + 2, d.metadata_length),
              e.stored_metadata.view());
    EXPECT_EQ(d.doc_length, e.doc_length);
    // Must stop the test on a mismatch: the loop below indexes the store's own items up to the
    // file's count.
    ASSERT_EQ(d.term_count, e.term_freqs.size);
    for (uint32_t t = 0; t < d.term_count; ++t) {
      EXPECT_EQ(counts[d.term_counts_start + t].term_id, e.term_freqs.items[t].term_id);
      EXPECT_EQ(counts[d.term_counts_start + t].count, e.term_freqs.items[t].count);
    }
  }
  // Every term with its id and its posting list, in the index's order.
  const TermRecord* terms = layout.items<TermRecord>(TERMS);
  const char* term_bytes = reinterpret_cast<const char*>(layout.bytes(TERM_BYTES));
  const uint32_t* postings = layout.items<uint32_t>(POSTINGS);
  for (uint64_t t = 0; t < h.term_count; ++t) {
    const std::string_view term(term_bytes + terms[t].term_bytes_offset, terms[t].term_length);
    // Looked up by the bytes from the file, so a wrong offset or length shows as an unknown term.
    // The ids must be those of the live index, since the term counts above refer to terms by id.
    const ResolvedTerm r = store->resolve_term(term);
    ASSERT_TRUE(r.postings) << term;
    EXPECT_EQ(terms[t].term_id, r.term_id);
    // postings_start and postings_count count 32-bit elements, whereas term_bytes_offset above
    // counts bytes.
    const std::vector<uint32_t> saved(postings + terms[t].postings_start,
                                      postings + terms[t].postings_start + terms[t].postings_count);
    EXPECT_EQ(saved, std::vector<uint32_t>(r.postings->begin(), r.postings->end())) << term;
  }
}

// The second save writes a smaller store over a larger one; the file must then validate with zero
// documents, with nothing of the first left behind. A refused save must leave the path byte for
// byte as it was.
TEST(SnapshotSave, ReplacesAnOldFileWholeAndRefusesAnUnfinalizedStore) {
  TempDir dir;
  const fs::path path = dir.path / "s";
  auto store = sample_store();
  ASSERT_FALSE(save_snapshot(*store, path.string()).failed());
  VectorStore empty(3);
  // A store without documents can be saved too, but it still has to be finalized first.
  empty.finalize();
  ASSERT_FALSE(save_snapshot(empty, path.string()).failed());
  const std::vector<std::byte> bytes = read_file(path);
  SnapshotLayout layout;
  ASSERT_TRUE(validate_snapshot(bytes.data(), bytes.size(), true, MAX_DOCUMENTS, layout).ok());
  EXPECT_EQ(layout.header->document_count, 0u);

  VectorStore open_store(3);
  const Status error = save_snapshot(open_store, path.string());
  EXPECT_EQ(error.message(), error_message(NOT_FINALIZED));
  EXPECT_EQ(read_file(path), bytes);
}

TEST(SnapshotSave, AFailedWriteReportsTheSystemReasonAndKeepsTheOldFile) {
  TempDir dir;
  const fs::path path = dir.path / "s";
  VectorStore small(3);
  small.finalize();
  ASSERT_FALSE(save_snapshot(small, path.string()).failed());
  const std::vector<std::byte> old = read_file(path);

  // A file size limit below the snapshot's: the reservation fails with EFBIG, as a full disk
  // fails with ENOSPC. SIGXFSZ, which the limit also raises, is ignored meanwhile.
  auto store = sample_store();
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  // Has to come before the limit is lowered: the default action of SIGXFSZ ends the process, while
  // with the signal ignored the call fails with EFBIG.
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit limit{}, saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  limit = saved;
  // Just the soft limit is lowered. The hard limit keeps its saved value, because an unprivileged
  // process could not raise it again afterwards.
  limit.rlim_cur = 1024;
  setrlimit(RLIMIT_FSIZE, &limit);
  const Status error = save_snapshot(*store, path.string());
  // Limit and signal action belong to the whole process, so both are put back before the first
  // check, the limit first so that the signal is still ignored while the limit is low.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_EQ(error.system_error(), EFBIG);
  EXPECT_EQ(error.message(), std::strerror(EFBIG));
  EXPECT_EQ(read_file(path), old);
  EXPECT_EQ(entries_in(dir.path), 1u);  // the temporary file is gone

  // Saving does not create missing parent directories; the system's reason is passed on.
  const Status missing = save_snapshot(*store, (dir.path / "no" / "such" / "dir").string());
  EXPECT_EQ(missing.system_error(), ENOENT);
}

// Results are compared with exact equality, scores included, so an opened store may not differ
// from the saved one even by rounding.
TEST(SnapshotOpen, AnOpenedStoreAnswersAsTheSavedOneInBothModes) {
  auto saved = sample_store(Analyzer(Analyzer::UNICODE));
  TempDir dir;
  const fs::path path = dir.path / "s";
  ASSERT_FALSE(save_snapshot(*saved, path.string()).failed());
  const float query[3] = {0.3f, -0.2f, 0.9f};
  // The lists cover a repeated term, terms that no document holds and no terms at all, next to
  // ordinary ones.
  const std::vector<std::vector<std::string>> queries = {
      {"cat"}, {"cats", "dog", "cat", "absent"}, {}, {"the", "a", "at", "run"}, {"zzz"}};
  for (const SnapshotMode mode : {SnapshotMode::MAP, SnapshotMode::READ}) {
    Status error;
    auto opened = open_snapshot(path.string(), true, mode, error);
    ASSERT_TRUE(opened) << error.message();
    EXPECT_TRUE(opened->is_finalized());
    EXPECT_EQ(opened->size(), saved->size());
    EXPECT_EQ(opened->get_dimension(), 3u);
    EXPECT_STREQ(opened->analyzer_name(), "unicode");
    EXPECT_EQ(opened->term_count(), saved->term_count());
    EXPECT_EQ(opened->avg_doc_length(), saved->avg_doc_length());
    // 10 is more than the four documents, so the ranking is not cut short by the limit.
    EXPECT_EQ(opened->search(query, 10), saved->search(query, 10));
    for (const auto& terms : queries) {
      EXPECT_EQ(opened->search_bm25(terms), saved->search_bm25(terms));
      EXPECT_EQ(opened->search_hybrid(query, terms, 0.4, 0.6, 3), saved->search_hybrid(query, terms, 0.4, 0.6, 3));
      EXPECT_EQ(opened->keyword_scores(terms), saved->keyword_scores(terms));
      for (const std::string& term : terms) {
        EXPECT_EQ(opened->postings(term), saved->postings(term)) << term;
        EXPECT_EQ(opened->document_frequency(term), saved->document_frequency(term)) << term;
        for (uint64_t i = 0; i < saved->size(); ++i) {
          EXPECT_EQ(opened->term_frequency(i, term), saved->term_frequency(i, term)) << term << " " << i;
        }
      }
    }
    for (uint64_t i = 0; i < saved->size(); ++i) {
      EXPECT_EQ(opened->get_entry(i).stored_metadata.view(), saved->get_entry(i).stored_metadata.view());
      // Reads one byte past the stated length on purpose: metadata from a snapshot must still end
      // in a zero byte.
      EXPECT_EQ(opened->get_entry(i).stored_metadata.data[opened->get_entry(i).stored_metadata.length], '\0');
    }
    // Mapped pages are the page cache's; a file read is the process's own, and so are the slots
    // and the table of term bounds filled from the file.
    // (24 bytes a term: a bound, where its counts lie, which are the file's, and where its
    // blocks lie, learnt on the term's first use; 4 bytes a document: its length, in the table
    // the ranking's walks read, made at open).
    const uint64_t terms = saved->term_count() * 24 + saved->size() * 4;
    // For these four documents the bounds table takes 24 bytes a term plus 16. READ adds the whole
    // file size, since the process then holds the file's bytes itself.
    const uint64_t own = saved->size() * sizeof(DocumentEntry) + terms;
    EXPECT_EQ(opened->term_bounds().memory_bytes(), terms);
    EXPECT_EQ(opened->memory_usage(), mode == SnapshotMode::MAP ? own : own + fs::file_size(path));
    EXPECT_EQ(add_json(*opened, R"({"id":"z","text":"cat","metadata":{"embedding":[1,0,0]}})"), ALREADY_FINALIZED);
  }
}

TEST(SnapshotOpen, RefusesWhatIsNotASoundSnapshotWithTheReason) {
  TempDir dir;
  Status error;
  EXPECT_FALSE(open_snapshot((dir.path / "missing").string(), true, SnapshotMode::MAP, error));
  EXPECT_EQ(error.system_error(), ENOENT);
  // Opening a directory for reading succeeds at the system level, so the refusal has to come from
  // a later step and still carry EISDIR.
  EXPECT_FALSE(open_snapshot(dir.path.string(), true, SnapshotMode::READ, error));
  EXPECT_EQ(error.system_error(), EISDIR);

  auto store = sample_store();
  const fs::path path = dir.path / "s";
  ASSERT_FALSE(save_snapshot(*store, path.string()).failed());
  const uint64_t size = fs::file_size(path);
  // One byte short is enough for a refusal, in both modes and with false as the second argument.
  // system_error() of 0 marks a fault in the content, and also shows that the EISDIR from the call
  // before is not left in the reused Status.
  fs::resize_file(path, size - 1);
  for (const SnapshotMode mode : {SnapshotMode::MAP, SnapshotMode::READ}) {
    EXPECT_FALSE(open_snapshot(path.string(), false, mode, error));
    EXPECT_EQ(error.system_error(), 0);
    EXPECT_EQ(error.message(), "file is truncated (" + std::to_string(size - 1) + " bytes, header says " +
                                std::to_string(size) + ")");
  }
  // mmap refuses a length of zero with EINVAL, yet an empty file must be reported as a bad
  // snapshot and not as a system error.
  fs::resize_file(path, 0);
  EXPECT_FALSE(open_snapshot(path.string(), true, SnapshotMode::MAP, error));
  EXPECT_EQ(error.message(), "not a vecfuse snapshot (bad magic)");
}

TEST(SnapshotOpen, StoresOfOneFileShareItsMappingAndAReplacedFileIsMappedAnew) {
  TempDir dir;
  const fs::path path = dir.path / "s";
  auto store = sample_store();
  ASSERT_FALSE(save_snapshot(*store, path.string()).failed());
  Status error;
  auto first = open_snapshot(path.string(), true, SnapshotMode::MAP, error);
  auto second = open_snapshot(path.string(), false, SnapshotMode::MAP, error);
  auto copy = open_snapshot(path.string(), false, SnapshotMode::READ, error);
  ASSERT_TRUE(first && second && copy);
  // Equal addresses show one mapping behind two stores, even though they were opened with
  // different second arguments. The READ store has its own bytes and so another address.
  EXPECT_EQ(first->get_entry(0).embedding, second->get_entry(0).embedding);
  EXPECT_NE(copy->get_entry(0).embedding, first->get_entry(0).embedding);

  // save renames a new file over the path: stores of the old file keep reading the old one.
  VectorStore other(3);
  ASSERT_EQ(add_json(other, R"({"id":"new","text":"fresh","metadata":{"embedding":[0,0,1]}})"), SUCCESS);
  other.finalize();
  ASSERT_FALSE(save_snapshot(other, path.string()).failed());
  // The path is the same and stores of the old file are still alive, so a mapping found by path
  // alone would give "a" here instead of "new".
  auto third = open_snapshot(path.string(), true, SnapshotMode::MAP, error);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->get_entry(0).id.view(), "new");
  EXPECT_EQ(first->get_entry(0).id.view(), "a");
  EXPECT_EQ(first->search_bm25({"cat"}), store->search_bm25({"cat"}));
}

TEST(SnapshotOpen, AnOpenedStoreStartsWithTheSavedFilterColumnsAndReadsNoTextForThem) {
  auto saved = sample_store();
  const uint64_t n = saved->size();
  // Makes the reader that columns() calls for a document's metadata and counts each call. It holds
  // references to the store and the counter, so both must outlive it; the counter is atomic so
  // that calls from several threads are counted right.
  auto text_of = [](const VectorStore& store, std::atomic<uint64_t>& reads) {
    return [&store, &reads](uint64_t i) {
      ++reads;
      return store.get_entry(i).stored_metadata.view();
    };
  };
  std::atomic<uint64_t> reads{0};
  const std::vector<std::string> built = {"year", "tags", "absent.field"};
  const auto originals = saved->metadata_columns().columns(built, n, text_of(*saved, reads));
  // Three fields are built in one pass over the texts: 4 reads for 4 documents, not 12. A field
  // that no document has still gets its column.
  ASSERT_EQ(reads.load(), n);
  TempDir dir;
  const fs::path path = dir.path / "s";
  ASSERT_FALSE(save_snapshot(*saved, path.string()).failed());

  for (const SnapshotMode mode : {SnapshotMode::MAP, SnapshotMode::READ}) {
    Status error;
    auto opened = open_snapshot(path.string(), true, mode, error);
    ASSERT_TRUE(opened) << error.message();
    EXPECT_EQ(opened->metadata_columns().size(), built.size());
    reads = 0;
    const auto columns = opened->metadata_columns().columns(built, n, text_of(*opened, reads));
    EXPECT_EQ(reads.load(), 0u);  // every one came from the file
    for (size_t c = 0; c < built.size(); ++c) {
      const FieldColumn& a = *originals[c];
      const FieldColumn& b = *columns[c];
      SCOPED_TRACE(built[c]);
      EXPECT_EQ(b.path(), a.path());
      ASSERT_EQ(b.size(), n);
      ASSERT_EQ(b.dictionary().size(), a.dictionary().size());
      for (size_t s = 0; s < a.dictionary().size(); ++s) EXPECT_EQ(b.dictionary()[s], a.dictionary()[s]);
      for (uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(b.kind(i), a.kind(i)) << i;
        EXPECT_EQ(b.payload(i), a.payload(i)) << i;
        // Elements exist for arrays alone; in this data that is the tags value of "d".
        if (a.kind(i) != ValueKind::ARRAY) continue;
        for (uint32_t e = 0; e < a.element_count(i); ++e) {
          EXPECT_EQ(b.elements(i)[e].kind, a.elements(i)[e].kind);
          EXPECT_EQ(b.elements(i)[e].payload, a.elements(i)[e].payload);
        }
      }
    }
    // The file's columns are the file's pages, not the store's memory.
    EXPECT_EQ(opened->metadata_columns().memory_usage(), 0u);
    // A field the saved store had not read is read from the texts, once.
    const auto other = opened->metadata_columns().columns({"year", "id"}, n, text_of(*opened, reads));
    // The counter still stood at 0, so these 4 reads are one pass for "id". "year" costs none, and
    // its column is the very object handed out before.
    EXPECT_EQ(reads.load(), n);
    EXPECT_EQ(other[0], columns[0]);
  }

  // A store opened from the file saves its columns again, with those it has read since.
  Status error;
  auto opened = open_snapshot(path.string(), false, SnapshotMode::MAP, error);
  ASSERT_TRUE(opened);
  (void)opened->metadata_columns().columns({"tags", "later"}, n, text_of(*opened, reads));
  const fs::path again = dir.path / "again";
  ASSERT_FALSE(save_snapshot(*opened, again.string()).failed());
  auto reopened = open_snapshot(again.string(), true, SnapshotMode::READ, error);
  ASSERT_TRUE(reopened) << error.message();
  // Three columns came from the first file and "later" was added by reading, which makes 4; "tags"
  // was known already and is not counted twice.
  EXPECT_EQ(reopened->metadata_columns().size(), built.size() + 1);
}

TEST(SnapshotOpen, AnOpenedStoreKnowsWhatTheRankingWouldLearnOfEveryTerm) {
  // The saved store works each term's bound and postings' counts out on the term's first
  // ranking; the opened one has them all from the file, bit for bit, and ranks alike.
  for (const Analyzer analyzer : {Analyzer(), Analyzer(Analyzer::ENGLISH)}) {
    // A fresh store for each analyzer, because the comparison needs one that has not ranked yet.
    auto saved = sample_store(analyzer);
    TempDir dir;
    const fs::path path = dir.path / "s";
    ASSERT_FALSE(save_snapshot(*saved, path.string()).failed());
    Status error;
    auto opened = open_snapshot(path.string(), false, SnapshotMode::MAP, error);
    ASSERT_TRUE(opened) << error.message();
    const std::vector<std::string> words = {"cat", "cats", "the", "dog", "dogs", "bark", "run", "mat", "a", "on"};
    size_t known = 0;
    for (const std::string& word : words) {
      const std::string term = saved->term_from_word(word);
      const ResolvedTerm r = saved->resolve_term(term);
      // A word may have no postings under one of the analyzers; it is skipped, and the count at
      // the end guards against skipping too many.
      if (!r.postings) continue;
      // Bound and counts are taken before the rankings below, so on a term's first visit they come
      // from the file and not from work done by the ranking.
      const double from_file = opened->term_bounds().bound(r.term_id);
      const uint8_t* counts = opened->term_bounds().counts(r.term_id);
      EXPECT_GE(from_file, 0.0) << term;
      ASSERT_NE(counts, nullptr) << term;
      const std::vector<RankedHit> a = RankedSearch(*opened).keyword({term}, 3), b = RankedSearch(*saved).keyword({term}, 3);
      ASSERT_EQ(a.size(), b.size()) << term;
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].index, b[i].index) << term;
        EXPECT_EQ(a[i].score, b[i].score) << term;
      }
      EXPECT_EQ(saved->term_bounds().bound(r.term_id), from_file) << term;  // worked out by the ranking above
      const uint8_t* learned = saved->term_bounds().counts(r.term_id);
      ASSERT_NE(learned, nullptr) << term;
      // The counts hold one byte for each posting, so the length comes from the posting list.
      EXPECT_EQ(std::vector<uint8_t>(counts, counts + r.postings->size()),
                std::vector<uint8_t>(learned, learned + r.postings->size()))
          << term;
      ++known;
    }
    EXPECT_GE(known, 5u);
  }
}

// A snapshot records its analyzer under a name that says its rules: one written before Thai,
// Lao, Khmer and Myanmar were cut by character records "unicode" (or "english") and opens with
// the rules its terms were cut by, and saved again it keeps them; a store of today's rules
// records "unicode.2", and every language analyzer its own name.
TEST(SnapshotOpen, TheAnalyzerOpensWithTheRulesItsFileRecords) {
  TempDir dir;
  const fs::path path = dir.path / "s";
  for (const char* name : {"unicode", "english", "german", "turkish"}) {
    SCOPED_TRACE(name);
    auto saved = std::make_unique<VectorStore>(3, *Analyzer::fromName(name));
    // The text mixes Thai, written without spaces between words, an umlaut and a suffix after an
    // apostrophe, where the rules of the analyzers can differ.
    ASSERT_EQ(add_json(*saved, R"({"id":"a","text":"ภาษาไทย Häuser NFL'de","metadata":{"embedding":[1,2,3]}})"), SUCCESS);
    saved->finalize();
    ASSERT_FALSE(save_snapshot(*saved, path.string()).failed());
    std::vector<std::byte> bytes = read_file(path);
    FileHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    EXPECT_STREQ(header.analyzer, saved->get_analyzer().recordedName());
    Status error;
    auto opened = open_snapshot(path.string(), true, SnapshotMode::READ, error);
    ASSERT_TRUE(opened) << error.message();
    EXPECT_EQ(opened->get_analyzer(), saved->get_analyzer());
    EXPECT_EQ(opened->query_terms("ภาษาไทย Häuser NFL'de"), saved->query_terms("ภาษาไทย Häuser NFL'de"));
  }
  // The header of a file of the rules before: "unicode", its checksum made again.
  std::vector<std::byte> bytes = read_file(path);
  FileHeader header;
  std::memcpy(&header, bytes.data(), sizeof header);
  // Cleared whole, so that no byte of the former name remains behind the new one.
  std::memset(header.analyzer, 0, sizeof header.analyzer);
  std::strcpy(header.analyzer, "unicode");
  // Made after the name is changed, because the checksum covers the header. It takes the section
  // table too, which starts right after the header.
  header.checksum = header_checksum(header, reinterpret_cast<const SectionEntry*>(bytes.data() + sizeof header),
                                    header.section_count);
  std::memcpy(bytes.data(), &header, sizeof header);
  {
    // Rewrites the file in place, which works because no store from the loop is alive to use it.
    // The block closes the stream, so the bytes are flushed before the file is opened below.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  Status error;
  auto opened = open_snapshot(path.string(), true, SnapshotMode::MAP, error);
  ASSERT_TRUE(opened) << error.message();
  EXPECT_STREQ(opened->analyzer_name(), "unicode");
  EXPECT_FALSE(opened->get_analyzer().cutsSoutheastAsian());
  // Under the older rules the Thai run stays one term, and the apostrophe does not split the other
  // word.
  EXPECT_EQ(opened->query_terms("ภาษาไทย NFL'de"), (std::vector<std::string>{"ภาษาไทย", "nfl'de"}));
  const fs::path again = dir.path / "again";
  ASSERT_FALSE(save_snapshot(*opened, again.string()).failed());
  // The vector returned by read_file lives until the end of this statement, long enough for the
  // copy. The recorded name must still be the old one: saving again does not move a store to newer
  // rules.
  std::memcpy(&header, read_file(again).data(), sizeof header);
  EXPECT_STREQ(header.analyzer, "unicode");
}
