#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "analyzer.h"
#include "metadata_columns.h"
#include "simdjson.h"

// A store's fixed capacity in documents.
inline constexpr uint64_t MAX_DOCUMENTS = 1'000'000;

// Result of store operations. 0 is success; 1 to 39 are failures, each with one message
// (error_message). The parser's own codes are mapped onto 8 and 11 to 39 by from_json_error.
enum ErrorCode : uint32_t {
  SUCCESS = 0,
  MEMORY_ALLOCATION_FAILED = 1,
  DIMENSION_MISMATCH = 2,
  MISSING_FIELD = 3,
  WRONG_FIELD_TYPE = 4,
  NOT_FINALIZED = 5,
  ALREADY_FINALIZED = 6,
  CAPACITY_EXCEEDED = 7,
  JSON_PARSE_ERROR = 8,
  FILE_IO_ERROR = 9,
  UNKNOWN_ERROR = 10,
  JSON_CAPACITY_EXCEEDED = 11,
  JSON_TAPE_ERROR = 12,
  JSON_DEPTH_ERROR = 13,
  JSON_STRING_ERROR = 14,
  JSON_TRUE_ATOM_ERROR = 15,
  JSON_FALSE_ATOM_ERROR = 16,
  JSON_NULL_ATOM_ERROR = 17,
  JSON_NUMBER_ERROR = 18,
  JSON_UTF8_ERROR = 19,
  JSON_UNINITIALIZED = 20,
  JSON_EMPTY = 21,
  JSON_UNESCAPED_CHARS = 22,
  JSON_UNCLOSED_STRING = 23,
  JSON_UNSUPPORTED_ARCHITECTURE = 24,
  JSON_INCORRECT_TYPE = 25,
  JSON_NUMBER_OUT_OF_RANGE = 26,
  JSON_INDEX_OUT_OF_BOUNDS = 27,
  JSON_NO_SUCH_FIELD = 28,
  JSON_IO_ERROR = 29,
  JSON_INVALID_POINTER = 30,
  JSON_INVALID_URI_FRAGMENT = 31,
  JSON_UNEXPECTED_ERROR = 32,
  JSON_PARSER_IN_USE = 33,
  JSON_OUT_OF_ORDER_ITERATION = 34,
  JSON_INSUFFICIENT_PADDING = 35,
  JSON_INCOMPLETE_ARRAY_OR_OBJECT = 36,
  JSON_SCALAR_DOCUMENT_AS_VALUE = 37,
  JSON_OUT_OF_BOUNDS = 38,
  JSON_TRAILING_CONTENT = 39,
};

// The message of a failure code; "Unknown error" above 39.
const char* error_message(ErrorCode code);
// Maps a code of the JSON parser onto ErrorCode; codes it does not know give JSON_PARSE_ERROR.
ErrorCode from_json_error(simdjson::error_code code);

// Where the store writes its own lines about a refused document (and about a failed index
// update) on the calling thread: standard error, unless the caller has given the thread a sink
// (a directory load records each line with the file it came from). A line ends with '\n'.
class LineSink {
 public:
  virtual void write_line(std::string_view line) noexcept = 0;

 protected:
  ~LineSink() = default;
};
// The calling thread's sink; null means standard error.
LineSink*& thread_line_sink() noexcept;

// Makes parser ready for a text of length bytes before it iterates one: room for at least length
// bytes, grown to a little more than that when it has less (so memory follows the largest text
// the parser has met), and every buffer of the parser actually allocated, which the parser
// itself does not check for its string buffer. MEMALLOC when memory cannot be had; SUCCESS also
// for a text beyond the parser's maximum capacity, which its iterate refuses.
simdjson::error_code reserve_parser(simdjson::ondemand::parser& parser, size_t length) noexcept;

// Largest text write_shortest writes: a sign, 17 digits, a point and an exponent, rounded up.
inline constexpr size_t SHORTEST_NUMBER_CHARS = 32;
// Writes value in the shortest form that reads back as the same double, exactly as
// std::to_chars(out, out + SHORTEST_NUMBER_CHARS, value) writes it (fixed or scientific, whichever
// is shorter, fixed on a tie), and returns the end of the text. out must hold
// SHORTEST_NUMBER_CHARS bytes. Written for embeddings: several times faster than the library's
// general routine for the fractions that embeddings hold.
char* write_shortest(double value, char* out) noexcept;

// ---------------------------------------------------------------------------------------------
// Arena allocator

// One 64 MiB chunk. Its memory comes from an anonymous mapping, so it reads as zero and costs
// resident memory only where it is written.
struct ArenaChunk {
  static constexpr uint64_t CHUNK_SIZE = 67'108'864;
  alignas(64) std::byte bytes[CHUNK_SIZE];
  std::atomic<uint64_t> used{0};
  std::atomic<ArenaChunk*> next{nullptr};

  // A new zero-filled chunk, or null when the system has no memory for it.
  static ArenaChunk* create();
  static void destroy(ArenaChunk* chunk);
};

// Bump allocator over a chain of chunks; blocks are never freed one by one, only all together
// when the arena is destroyed. allocate is lock-free except when it appends a chunk, which
// happens under grow_mutex with the next link read again, so exactly one chunk follows each
// full chunk however many threads find it full at once. current_chunk is a hint: a stale value
// costs a walk along the chain, nothing else.
class ArenaAllocator {
 public:
  static constexpr uint64_t CHUNK_SIZE = ArenaChunk::CHUNK_SIZE;
  static constexpr uint64_t MAX_ALIGNMENT = 4096;

  ArenaAllocator();
  ~ArenaAllocator();
  ArenaAllocator(const ArenaAllocator&) = delete;
  ArenaAllocator& operator=(const ArenaAllocator&) = delete;

  // False when the first chunk could not be had; such an arena hands out nothing.
  bool ready() const { return first_chunk != nullptr; }

  // size bytes aligned to align (a non-zero power of two), zero-filled; null when the request
  // is beyond the limits (size above CHUNK_SIZE, align above MAX_ALIGNMENT, or a size that
  // cannot fit a fresh chunk with its gap) or when a new chunk cannot be had.
  void* allocate(uint64_t size, uint64_t align);

  // Number of chunks in the chain and bytes handed out (gaps included); for tests and
  // memory accounting. Not synchronised with concurrent allocate beyond atomic reads.
  uint64_t chunk_count() const;
  uint64_t bytes_used() const;

  // The large page of the current chunk that follows the one holding the byte before end, once
  // per such page: the range that a writer whose last block ends at end writes next. Empty when
  // that page was named already, or when end is not in the current chunk or its page is the
  // chunk's last.
  std::pair<std::byte*, size_t> page_after(const void* end);

  static constexpr uint64_t LARGE_PAGE = 2 << 20;

 private:
  ArenaChunk* first_chunk;
  std::atomic<ArenaChunk*> current_chunk;
  std::mutex grow_mutex;
  std::atomic<uintptr_t> named_page{0};
};

// Maps in, ahead of their first write, pages an arena hands out next, so that a thread adding
// documents one by one does not wait while the system zeroes each fresh page. request only
// records the range (a newer request replaces one not yet begun) and, unless one is queued or
// running already, posts a job to the module's thread pool that asks the system to populate it
// (madvise MADV_POPULATE_WRITE): no byte changes, the pages read as zero either way. A system
// without the call, or a pool without workers, leaves every page to its first write. The
// destructor waits for a running job, so it must run before the arenas unmap their chunks.
class PageWarmer {
 public:
  PageWarmer() = default;
  ~PageWarmer();
  PageWarmer(const PageWarmer&) = delete;
  PageWarmer& operator=(const PageWarmer&) = delete;

  void request(std::byte* begin, size_t length) noexcept;
  // Bytes populated so far, for tests.
  uint64_t populated() const { return populated_bytes.load(); }
  // Waits until no job of this warmer is queued or running.
  void wait() noexcept;

 private:
  void run() noexcept;

  std::mutex mutex;
  std::condition_variable idle;
  std::byte* pending_begin = nullptr;
  size_t pending_length = 0;
  bool posted = false;  // a job is queued or running
  bool unavailable = false;
  std::atomic<uint64_t> populated_bytes{0};
};

// ---------------------------------------------------------------------------------------------
// Keyword maps

// A term with its hash, computed once for the shard and the shard's map.
struct HashedTerm {
  std::string_view text;
  size_t hash;
};

// Hashing of byte strings shared by the maps; transparent so that lookups take string_view or a
// HashedTerm without building a string.
struct TermHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  size_t operator()(const HashedTerm& t) const noexcept { return t.hash; }
};
struct TermEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  bool operator()(const HashedTerm& a, std::string_view b) const noexcept { return a.text == b; }
  bool operator()(std::string_view a, const HashedTerm& b) const noexcept { return a == b.text; }
  bool operator()(const HashedTerm& a, const HashedTerm& b) const noexcept {
    return a.hash == b.hash && a.text == b.text;
  }
};

// A hash map split into 16 shards, each a mutex and a flat map. The shard comes from the top
// bits of a multiplicative remix of the key's hash, so it does not reuse the bits that the
// shard's own map uses to place the key. Every access holds exactly one shard's mutex, and
// never two at once.
template <class Value>
class ShardedTermMap {
 public:
  static constexpr size_t SHARD_COUNT = 16;
  using Map = boost::unordered_flat_map<std::string, Value, TermHash, TermEqual>;

  static HashedTerm hashed(std::string_view key) { return {key, TermHash{}(key)}; }
  static size_t shard_of(const HashedTerm& key) {
    return static_cast<size_t>((static_cast<uint64_t>(key.hash) * 0x9E3779B97F4A7C15ull) >> 60);
  }

  // Runs fn(value, inserted) on the value of key under its shard's lock, inserting a
  // default value first when the key is new.
  template <class Fn>
  void update(std::string_view key, Fn&& fn) {
    update(hashed(key), std::forward<Fn>(fn));
  }
  template <class Fn>
  void update(const HashedTerm& term, Fn&& fn) {
    Shard& shard = shards[shard_of(term)];
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.map.find(term);
    const bool inserted = it == shard.map.end();
    if (inserted) it = shard.map.try_emplace(std::string(term.text)).first;
    fn(it->second, inserted);
  }

// Runs fn(value) on the value of key under its shard's lock when the key is present;
  // returns whether it was.
  template <class Fn>
  bool find(std::string_view key, Fn&& fn) const {
    const HashedTerm term = hashed(key);
    const Shard& shard = shards[shard_of(term)];
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.map.find(term);
    if (it == shard.map.end()) return false;
    fn(it->second);
    return true;
  }

  // Runs fn(map) on shard i's map under its lock: batched updates of one shard.
  template <class Fn>
  void with_shard(size_t i, Fn&& fn) {
    Shard& shard = shards[i];
    std::lock_guard<std::mutex> lock(shard.mutex);
    fn(shard.map);
  }

  // Visits every key and value, one shard at a time under its lock.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const Shard& shard : shards) {
      std::lock_guard<std::mutex> lock(shard.mutex);
      for (const auto& [key, value] : shard.map) fn(key, value);
    }
  }

  size_t size() const {
    size_t n = 0;
    for (const Shard& shard : shards) {
      std::lock_guard<std::mutex> lock(shard.mutex);
      n += shard.map.size();
    }
    return n;
  }

 private:
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    Map map;
  };
  Shard shards[SHARD_COUNT];
};

// A term's posting list: the entry index of every document whose body holds the term, once per
// document, in the order the documents were indexed. term_id is the term's number inside the
// store, given when the term is first indexed; documents count their terms by it.
struct PostingList {
  uint32_t term_id = 0;
  std::vector<uint32_t> entries;
};

// ---------------------------------------------------------------------------------------------
// Documents

// A byte string that lives in a store's arena, followed there by a zero byte it does not count.
struct TextView {
  const char* data;
  uint64_t length;
  std::string_view view() const { return {data ? data : "", length}; }
};

// How often one term occurs in one document's body.
struct TermCount {
  uint32_t term_id;
  int32_t count;
};

// A document's term counts, sorted by term id. Empty is all zero; the items are owned by the
// store, which frees them with the store.
struct TermCounts {
  TermCount* items;
  uint32_t size;

  // The count of term_id, 0 when absent.
  int32_t count_of(uint32_t term_id) const {
    uint32_t lo = 0, hi = size;
    while (lo < hi) {
      uint32_t mid = (lo + hi) >> 1;
      if (items[mid].term_id < term_id) lo = mid + 1; else hi = mid;
    }
    return (lo < size && items[lo].term_id == term_id) ? items[lo].count : 0;
  }
};

// One stored document. An empty slot is all zero bytes (null views, null embedding, no terms),
// which is why the slot table can be taken from zeroed memory and cost nothing until written.
struct DocumentEntry {
  TextView id;
  TextView text;
  TextView metadata_json;
  float* embedding;       // dimension floats, 64-byte aligned, in the same arena block
  uint64_t doc_length;    // number of terms of the body, repeats included
  TermCounts term_freqs;  // distinct terms of the body and their counts
};

// Which key held the body of the first document whose body was read; each document's body is
// its own "text", or its "content" when it has no "text", whatever this says.
enum TextField : uint32_t { UNDETECTED = 0, TEXT = 1, CONTENT = 2 };

// A scored index pair: the unit of ranking inside vector and hybrid search.
using ScoredIndex = std::pair<float, uint64_t>;
// A result pair of BM25 and hybrid search: entry index, then score.
using ResultPair = std::pair<uint64_t, double>;

struct ScanQuery;  // scan_batcher.h

// Bounded best-k accumulator of scored index pairs: a min-heap on score under cmp, at most k
// long. A newcomer enters a full heap only when its score is strictly greater than the front's.
class TopK {
 public:
  explicit TopK(uint64_t k);
  void push(float score, uint64_t index);
  void merge(const TopK& other);
  // True when a's score is greater than b's; the index takes no part. NaN ranks below every
  // number (a NaN score is never greater, and every number is greater than NaN), so that
  // sorting and heap operations see a strict weak order.
  static bool cmp(const ScoredIndex& a, const ScoredIndex& b);

  uint64_t k;
  std::vector<ScoredIndex> heap;
};

// ---------------------------------------------------------------------------------------------
// Scoring shared by the searches (defined, with their formulas, in vector_store.cc), so that
// every ranking of a store computes the same bits.

// The BM25+ inverse document frequency of a term held by df of n documents.
double bm25_idf(uint64_t n, int32_t df);
// The BM25+ contribution of one matching term to a document's score.
double bm25_term_score(double idf, double tf, double dl, double avgdl, double k1, double b, double delta);
// What the list at 0-based position p gives a document in weighted reciprocal-rank fusion.
double rrf_gain(size_t position, double weight);

// Single-precision dot products of query with the embeddings of entries [begin, end), into
// scores[0, end - begin); and of the entries named by indexes[0, count), into scores[0, count).
// Both sum every product in the same order, so a document scores the same bits either way.
void dot_products(const DocumentEntry* entries, uint64_t begin, uint64_t end, const float* query,
                  uint64_t dimension, float* scores);
void dot_products_at(const DocumentEntry* entries, const uint32_t* indexes, uint64_t count, const float* query,
                     uint64_t dimension, float* scores);

// A query term as the keyword index knows it: its number and its posting list, or none.
struct ResolvedTerm {
  uint32_t term_id = 0;
  const std::vector<uint32_t>* postings = nullptr;
};

struct BM25Parameters {
  double k1, b, delta;
};

// Keyword-index updates staged by one thread and applied shard by shard (VectorStore::flush_index):
// one lock per shard per flush instead of one per distinct term of every document. Owned and used
// by one thread at a time; reused from flush to flush.
class IndexBatch {
 public:
  // one_by_one: the batch's documents come from one thread that adds them one at a time, which
  // has the pages its arena hands out next populated ahead (PageWarmer); a loader's parse
  // threads fault their own pages side by side instead.
  explicit IndexBatch(bool one_by_one = false);
  // Documents added through this batch since its last flush.
  size_t staged_documents() const { return documents.size(); }

 private:
  friend class VectorStore;
  struct StagedTerm {
    size_t offset;  // the term's bytes in term_bytes
    uint32_t length;
    uint32_t entry;
    size_t hash;
    TermCount* target;  // where the document's count of the term waits for the term's id
  };
  std::string term_bytes;
  std::vector<StagedTerm> shards[ShardedTermMap<PostingList>::SHARD_COUNT];
  std::vector<TermCounts> documents;  // their items are sorted by term id once the ids are known
  uint32_t rotation = 0;
  // The arena that documents added through this batch take their blocks from (modulo the
  // store's arena count). Batches made one after another get different arenas, so the parse
  // threads of a load each write pages of their own instead of sharing the first arena's.
  uint32_t arena_slot = 0;
  bool one_by_one = false;
};

// ---------------------------------------------------------------------------------------------
// The store

// Everything one JavaScript VectorStore holds: the documents with their embeddings, the keyword
// index, the BM25 parameters and the two-state lifecycle (accepting, then finalized).
//
// Rules of use:
// - add_document may run on any number of threads at once.
// - finalize, normalize_all, the searches and every read of entries must not overlap any
//   add_document call; nothing here enforces it (the binding runs everything on the JavaScript
//   thread, the loaders join their threads before they finalize).
// - size() and is_finalized() may be called at any time.
class VectorStore {
 public:
  // analyzer: how document bodies and query texts are cut into terms, for the store's life.
  explicit VectorStore(uint64_t dimension, Analyzer analyzer = Analyzer());
  ~VectorStore();
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // False when the fixed allocations of construction (the slot table, the first chunk of every
  // arena) could not be had; such a store must not be used.
  bool ready() const;

  uint64_t size() const { return count.load(); }
  bool is_finalized() const { return finalized.load(); }
  const DocumentEntry& get_entry(uint64_t index) const { return entries[index]; }
  uint64_t get_dimension() const { return dimension; }
  size_t arena_count() const { return arenas_wanted; }

  // Ingestion: one JSON document object in, one stored document out. Never throws.
  [[nodiscard]] ErrorCode add_document(simdjson::ondemand::document& document);
  [[nodiscard]] ErrorCode add_document(simdjson::ondemand::object& object);
  // As add_document(document), for a document whose embedding array was written from values
  // whose nearest floats are embedding[0..dimension): exactly dimension numbers, each written so
  // that it reads back as the value it was written from. The array is then checked to be an
  // array and passed over rather than parsed; everything else is as add_document(document).
  [[nodiscard]] ErrorCode add_document(simdjson::ondemand::document& document, const float* embedding);
  // As add_document(object), with the same checks, codes, messages, slot claim and stored data,
  // but the document's keyword-index updates are staged in batch; until flush_index(batch) no
  // posting names it and its term_freqs lack their term ids. For loaders, whose threads all
  // flush before anything reads the store.
  [[nodiscard]] ErrorCode add_document(simdjson::ondemand::object& object, IndexBatch& batch);
  // add_document(document, embedding) with the keyword-index updates staged in batch, as above.
  [[nodiscard]] ErrorCode add_document(simdjson::ondemand::document& document, const float* embedding,
                                       IndexBatch& batch);
  // Applies and empties batch: shard by shard, one lock each, the staged postings in staging
  // order (a new term gets its id), then the staged documents' term_freqs. Safe against
  // concurrent add_document and flush_index calls of other threads.
  void flush_index(IndexBatch& batch) noexcept;

  // The store's analyzer, and its name ("simple", "unicode" or "english"): what a snapshot of the
  // store records, so that a store opened from it cuts its queries alike.
  Analyzer get_analyzer() const { return analyzer; }
  const char* analyzer_name() const { return analyzer.name(); }
  // The term list of a query text, cut as the documents' bodies are: what keyword and hybrid
  // searches take. Every query path calls this, so that queries and documents never differ.
  std::vector<std::string> query_terms(std::string_view text) const { return analyzer.termList(text); }
  // A query term given whole (an element of a terms array): folded as the store's terms are
  // (Analyzer::termFromWord), neither cut nor stemmed.
  std::string term_from_word(std::string_view word) const { return analyzer.termFromWord(word); }

  // Scales every stored embedding to unit length and closes the store; once only.
  void finalize();
  void normalize_all();

  // Searches over a finalized store; an unfinalized or empty store gives an empty result.
  std::vector<ScoredIndex> search(const float* query, uint64_t k) const;
  std::vector<ResultPair> search_bm25(const std::vector<std::string>& terms) const;
  std::vector<ResultPair> search_hybrid(const float* query, const std::vector<std::string>& terms,
                                        double vector_weight, double keyword_weight,
                                        uint64_t k) const;
  double avg_doc_length() const;
  void set_bm25_parameters(double k1, double b, double delta);
  BM25Parameters bm25_parameters() const { return {bm25_k1, bm25_b, bm25_delta}; }
  // The term's number and posting list; the list stays valid for the store's lifetime and, once
  // the store is finalized, unchanged.
  ResolvedTerm resolve_term(std::string_view term) const;
  // The slot table: entries()[i] is get_entry(i).
  const DocumentEntry* entry_table() const { return entries; }
  // The store's metadata columns, read on first use by filtered queries; see MetadataColumns
  // for who may call it when.
  MetadataColumns& metadata_columns() const { return columns; }

  // The pieces that search and search_hybrid are made of, for callers that batch queries
  // (ScanBatcher): one pass over the embeddings for every query of a batch (scan_embeddings over
  // the store's entries; nothing is filled while the store is not finalized or empty), the
  // keyword score of every entry for a term list (what hybrid search ranks its keyword list by),
  // and the fusion of a vector and a keyword list into the top k.
  void scan(ScanQuery* const* queries, size_t count) const;
  std::vector<double> keyword_scores(const std::vector<std::string>& terms) const;
  static std::vector<ResultPair> fuse(const std::vector<ScoredIndex>& vector_list,
                                      const std::vector<ScoredIndex>& keyword_list, double vector_weight,
                                      double keyword_weight, uint64_t k);

  // Keyword index as seen from outside, for tests and diagnostics: the number of documents
  // holding term (doc_freq), its posting list, and a document's count of term.
  int32_t document_frequency(std::string_view term) const;
  std::vector<uint64_t> postings(std::string_view term) const;
  int32_t term_frequency(uint64_t index, std::string_view term) const;
  size_t term_count() const { return inverted_index.size(); }
  uint64_t get_total_doc_length() const { return total_doc_length.load(); }
  TextField get_text_field() const { return text_field.load(); }

  // Bytes of native memory the store holds now (arena bytes handed out, term tables, index),
  // an estimate for the host's garbage collector.
  uint64_t memory_usage() const;

 private:
  friend class VectorStoreTestAccess;
  friend struct SnapshotAccess;  // snapshot.cc: writes and opens snapshots of the store

  // Arena index, made now when it is the first use of it (or the first arena when no memory).
  ArenaAllocator* arena_at(size_t index);

  ErrorCode add_document_to(simdjson::ondemand::object& object, IndexBatch* batch, const float* known = nullptr);
  // The document's root object, to add_document_to; a root that is not an object gives its code.
  ErrorCode add_document_from(simdjson::ondemand::document& document, IndexBatch* batch, const float* known);

  uint64_t dimension;
  Analyzer analyzer;
  // arenas_wanted arenas, made on first use (arena_at); the first at construction. Destroyed
  // with the store, after the page warmer (declared later) has finished.
  std::unique_ptr<std::atomic<ArenaAllocator*>[]> thread_arenas;
  size_t arenas_wanted = 0;
  DocumentEntry* entries;  // MAX_DOCUMENTS slots in zeroed, lazily mapped memory
  std::atomic<uint64_t> count{0};
  std::atomic<bool> finalized{false};
  mutable std::shared_mutex search_mutex;
  std::atomic<TextField> text_field{UNDETECTED};
  // The document frequency of a term is the length of its posting list, so there is no second
  // map to keep in step with this one: each distinct term of a document costs one locked update.
  ShardedTermMap<PostingList> inverted_index;
  std::atomic<uint64_t> total_doc_length{0};
  std::atomic<uint32_t> next_term_id{0};
  std::atomic<uint64_t> term_table_bytes{0};
  double bm25_k1 = 1.2;
  double bm25_b = 0.75;
  double bm25_delta = 1.0;
  mutable MetadataColumns columns;
  // Populates the pages that single-document adds write next. Declared after the arenas, so it
  // has finished before they are destroyed.
  PageWarmer page_warmer;
};
