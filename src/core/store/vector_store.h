#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/analyzer.h"
#include "store/arena_allocator.h"
#include "store/changes.h"
#include "store/document_entry.h"
#include "load/error_code.h"
#include "store/index_batch.h"
#include "filter/filter.h"
#include "filter/metadata_columns.h"
#include "store/sharded_term_map.h"
#include "simdjson.h"
#include "store/term_bounds.h"
#include "search/set_screens.h"
#include "search/top_k.h"
#include "platform/mutex.h"

// Scales one embedding of dim floats to unit length in place, as finalize scales every one (the
// all-zero one stays as it is); null does nothing.
void normalize_embedding(float* e, uint64_t dim) noexcept;

// A store's capacity in documents unless its constructor is given another.
inline constexpr uint64_t MAX_DOCUMENTS = 1'000'000;
// The largest capacity a store takes: slots are numbered in 32 bits, and document frequencies
// and term counts are signed 32-bit, so this stays well inside both.
inline constexpr uint64_t MAX_CAPACITY = uint64_t{1} << 28;

struct ScanQuery;  // scan_batcher.h
class EmbeddingScreen;  // embedding_screen.h
struct IngestScratch;  // ingestion.cc

// A query term as the keyword index knows it: its number and its posting list, or none.
struct ResolvedTerm {
  uint32_t term_id = 0;
  std::optional<PostingSpan> postings;
};

struct BM25Parameters {
  double k1, b, delta;
};

// Everything one JavaScript VectorStore holds: the documents with their embeddings, the keyword
// index, the BM25 parameters and the two-state lifecycle (accepting, then finalized).
//
// Rules of use:
// - add_document may run on any number of threads at once.
// - finalize, normalize_all, the searches and every read of entries must not overlap any
//   add_document call; nothing here enforces it (the binding runs everything on the JavaScript
//   thread, the loaders join their threads before they finalize).
// - size() and is_finalized() may be called at any time.
//
// Its methods are defined with their concept: construction and accessors in vector_store.cc,
// add_document in ingestion.cc, flush_index in index_batch.cc, finalize in finalize.cc, the
// searches and their pieces in search.cc.
class VectorStore {
 public:
  // analyzer: how document bodies and query texts are cut into terms, for the store's life.
  // capacity: the most slots it takes (1 to MAX_CAPACITY; a larger one is taken as
  // MAX_CAPACITY). Memory for slots grows with the documents, not with the capacity.
  explicit VectorStore(uint64_t dimension, Analyzer analyzer = Analyzer(), uint64_t capacity = MAX_DOCUMENTS);
  ~VectorStore();
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // False when the allocations of construction could not be had; such a store must not be used.
  // The slot table and the arenas' chunks are had as documents come (a document that finds no
  // memory for them is refused with MEMORY_ALLOCATION_FAILED).
  bool ready() const;

  // Live documents: the slots written less those deleted.
  uint64_t size() const { return count.load() - dead.load(); }
  bool is_finalized() const { return finalized.load(); }
  // index below size().
  const DocumentEntry& get_entry(uint64_t index) const { return entries[index]; }
  // Slots the table has room for now; it grows as documents are added.
  uint64_t slot_capacity_now() const { return slot_capacity.load(); }
  uint64_t get_dimension() const { return dimension; }
  // The most slots the store takes: an add past it is refused with CAPACITY_EXCEEDED.
  uint64_t capacity() const { return slot_limit; }
  // The most slots it takes, the live documents and the dead ones of changes after finalize
  // (which take slots beside them until the store is compacted): twice the capacity.
  uint64_t slot_ceiling() const { return 2 * slot_limit; }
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
  // A document given by its parts instead of as JSON, for a caller that has them apart (the
  // binding, which reads a document from JavaScript): its id and body as they are, metadata_text
  // the metadata object's JSON text (embedding included), and the embedding's dimension floats.
  // The same checks, codes, slot claim and stored bytes as add_document(document, embedding,
  // batch) of {"id":<id>,"text":<text>,"metadata":<metadata_text>} with those floats; nothing
  // is parsed, so metadata_text must be the text of a JSON object.
  [[nodiscard]] ErrorCode add_document_parts(std::string_view id, std::string_view text,
                                             std::string_view metadata_text, const float* embedding,
                                             IndexBatch& batch);
  // Where a document added with its metadata text to come is to have that text: room bytes in
  // its arena block, and its slot.
  struct MetadataRoom {
    size_t room = 0;     // in: the most the text can take
    char* at = nullptr;  // out: where to write it
    uint32_t index = 0;  // out: the document's slot
  };
  // add_document_parts with the metadata text written later, by a caller that writes it off its
  // own thread: the block holds room.room zero bytes in its place, and the document's metadata
  // is empty until complete_metadata gives its length. The text must be complete before anything
  // reads the document's metadata (finalize, and every search and snapshot after it), and it
  // must be the JSON text of an object.
  [[nodiscard]] ErrorCode add_document_parts(std::string_view id, std::string_view text, MetadataRoom& room,
                                             const float* embedding, IndexBatch& batch);
  // The metadata text of slot index, written at its room's start, is length bytes long (at most
  // the room).
  void complete_metadata(uint32_t index, size_t length) {
    ReaderLock lock(slots_mutex);  // adds on other threads may grow the table
    entries[index].stored_metadata.length = length;
  }

  // A document's metadata text as it came in: its stored bytes where they are the text, else
  // written into scratch from their compact form and the document's floats. Stored bytes that do
  // not read as a compact form (damage in a file opened unverified) come back as they are.
  std::string_view metadata_json(const DocumentEntry& entry, std::string& scratch) const;
  // The same text with the embedding array written "[]": what readers of the other members take.
  std::string_view metadata_members(const DocumentEntry& entry, std::string& scratch) const;

  // Applies and empties batch: shard by shard, one lock each, the staged postings in staging
  // order (a new term gets its id), then the staged documents' term_freqs. Safe against
  // concurrent add_document and flush_index calls of other threads.
  void flush_index(IndexBatch& batch) noexcept;

  // The store's analyzer, and its name ("simple", "unicode", "english", "german"...): a snapshot of the
  // store records the analyzer, so that a store opened from it cuts its queries alike.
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
  // the store is finalized, unchanged. The one lookup of the keyword index: every search and
  // accessor of it goes through here, for a store built by ingestion and one opened from a file.
  ResolvedTerm resolve_term(std::string_view term) const;
  // The slot table: entries()[i] is get_entry(i).
  const DocumentEntry* entry_table() const { return entries; }
  // The store's metadata columns, read on first use by filtered queries; see MetadataColumns
  // for who may call it when.
  MetadataColumns& metadata_columns() const { return columns; }
  // The sets that the latest wheres kept (FilterSets), for the queries that ask for them again.
  FilterSets& filter_sets() const { return kept_sets; }
  // The 8-bit screens of sets that groups of queries shared (SetScreens), made by the passes.
  SetScreens& set_screens() const { return screened_sets; }
  // What the keyword ranking (RankedSearch) has learned of the terms it used: each term's
  // largest contribution to a keyword score under the current parameters (forgotten when they
  // change) and its postings' counts, and the documents' lengths.
  const TermBounds& term_bounds() const { return bounds; }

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

  // ---- Changes after finalize (store/changes.cc; the design is told in store/changes.h) ----
  // Slots written, dead ones included: the extent of the slot table, of the live set and of
  // every set of documents.
  uint64_t slot_count() const { return count.load(); }
  uint64_t dead_count() const { return dead.load(); }
  // The live slots, or null when every slot is live.
  const DocumentSet* live_documents() const { return dead.load() ? &changes->live : nullptr; }
  bool is_live(uint64_t index) const { return !dead.load() || changes->live.contains(index); }
  // The number of live documents whose body holds the term: its document frequency.
  int32_t live_frequency(const ResolvedTerm& term) const;
  // A write of documents into a store that may be finalized: adds are accepted (a finalized
  // store's new embeddings normalized as they enter) from begin_changes until end_changes,
  // which makes the new slots part of every structure the searches read. Must not overlap
  // searches or another write. The write adds documents while the live ones stay within
  // the capacity (dead slots take no room); replacing: it is an upsert (keep_latest follows),
  // so a document whose id has a live document from before the write takes no room either, as
  // it leaves the count of live documents as it was.
  void begin_changes(bool replacing = false);
  void end_changes();
  // The slot of the document the calling thread added last.
  uint32_t last_added_slot() const;
  // After adds between begin_changes and end_changes: every live document whose id is one of
  // a document added at a slot of kept (the later of two with one id in kept wins) is deleted
  // but that one. Per slot of kept, in its order: true when it replaced a document (one before
  // the write, or one of kept before it). Slots of kept that are not live are skipped (false).
  std::vector<bool> keep_latest(const std::vector<uint32_t>& kept);
  // Deletes every live document with one of ids; the number deleted.
  uint64_t delete_ids(const std::vector<std::string>& ids);
  // Deletes the live documents of set (a set of slot_count() slots); the number deleted.
  uint64_t delete_set(const DocumentSet& set);
  // The first live slot (in order of arrival) of each id, or -1.
  std::vector<int64_t> find_ids(const std::vector<std::string>& ids) const;
  // The store of the live documents alone, in their order, as a store built from them afresh
  // (store/compaction.cc); this one is only read, on the calling thread and the pool, so
  // searches may run beside it, but no write. Null when cancel was set meanwhile; std::bad_alloc
  // when memory runs short.
  std::unique_ptr<VectorStore> compacted(const std::atomic<bool>* cancel = nullptr) const;
  // A store opened from a snapshot: its keyword index lies in the file, so it takes no documents
  // (deletes, gets and compactions it takes); its compacted self is a store in memory that does.
  bool index_in_file() const { return snapshot_bytes != nullptr; }
  // More than a fifth of the slots are dead: the store compacts itself.
  bool wants_compaction() const { return finalized.load() && dead.load() * 5 > count.load(); }
  // Set while a compaction of the store is asked for or running (the binding's, so that one
  // runs at a time).
  std::atomic<bool>& compaction_pending() const { return changes->compacting; }

  // Keyword index as seen from outside, for tests and diagnostics: the number of documents
  // holding term (doc_freq), its posting list, and a document's count of term.
  int32_t document_frequency(std::string_view term) const;
  std::vector<uint64_t> postings(std::string_view term) const;
  int32_t term_frequency(uint64_t index, std::string_view term) const;
  size_t term_count() const { return snapshot_bytes ? frozen_terms.count : inverted_index.size(); }
  uint64_t get_total_doc_length() const { return total_doc_length.load(); }
  TextField get_text_field() const { return text_field.load(); }

  // Bytes of native memory the store holds now (arena bytes handed out, term tables, index),
  // an estimate for the host's garbage collector.
  uint64_t memory_usage() const;
  // The 8-bit copy of the embeddings that vector passes screen with: brought up to every slot
  // of a finalized store large enough to screen (finalize, the end of a write and an open call
  // it); the documents it holds (0: none, or the store is too small to screen).
  void update_screen();
  uint64_t screened_documents() const;

 private:
  friend class VectorStoreTestAccess;
  friend struct SnapshotAccess;  // snapshot_writer.cc and snapshot_reader.cc: write and open snapshots of the store

  // Arena index, made now when it is the first use of it (or the first arena when no memory;
  // null when that cannot be had either).
  ArenaAllocator* arena_at(size_t index);
  // Room in the slot table for slots documents (doubling it as needed); false when the memory
  // cannot be had or slots is beyond slot_ceiling(). Safe against concurrent adds: growing takes
  // slots_mutex exclusively, and every write of a slot during ingestion holds it shared.
  bool reserve_slots(uint64_t slots);

  // Marks slot index dead, with its share of the live statistics; the caller forgets the bounds.
  void kill(uint32_t index);
  const IdIndex& id_index() const;
  // Whether documents are refused: finalized, and no write on it is adding.
  bool refuses_documents() const { return finalized.load() && !changes->accepting.load(); }
  // Whether a document of id may take a slot: outside a write, while the slots are below
  // the capacity; in a write (begin_changes), while the live documents stay within it.
  bool has_room_for(std::string_view id);
  // In an upsert: whether a document of id was live when the write began.
  bool replaces_from_before(std::string_view id);

  ErrorCode add_document_to(simdjson::ondemand::object& object, IndexBatch* batch, const float* known = nullptr);
  // The document's root object, to add_document_to; a root that is not an object gives its code.
  ErrorCode add_document_from(simdjson::ondemand::document& document, IndexBatch* batch, const float* known);
  // The steps of add_document_to after the document's fields were read (scratch.embedding holds
  // its floats): place its bytes, count its terms, claim a slot and stage its index updates.
  ErrorCode store_document(std::string_view id, std::string_view text, std::string_view metadata_text,
                           IngestScratch& scratch, IndexBatch* batch, MetadataRoom* room = nullptr);
  // Both add_document_parts: metadata_text, or with room the room for it.
  ErrorCode add_parts(std::string_view id, std::string_view text, std::string_view metadata_text, MetadataRoom* room,
                      const float* embedding, IndexBatch& batch);
  // A step of add_document_to: one arena block (from the batch's arena, or the calling worker's)
  // holding floats, then id, body and metadata text (or, with a room, room->room zero bytes for
  // it), each followed by a zero byte, and entry's views of them.
  ErrorCode place_document(std::string_view id, std::string_view text, std::string_view metadata_text,
                           const std::vector<float>& floats, IndexBatch* batch, DocumentEntry& entry,
                           MetadataRoom* room = nullptr);

  uint64_t dimension;
  Analyzer analyzer;
  uint64_t slot_limit;  // capacity()
  // arenas_wanted arenas, made on first use (arena_at); the first at construction. Destroyed
  // with the store, after the page warmer (declared later) has finished.
  std::unique_ptr<std::atomic<ArenaAllocator*>[]> thread_arenas;
  size_t arenas_wanted = 0;
  // slot_capacity zeroed slots (reserve_slots): on the heap while small, then in a mapping of
  // their own. Searches, finalization and snapshots read them without a lock, since they never
  // overlap ingestion. slots_mutex: reserve_slots holds it alone while it moves the table, and
  // every write of a slot during ingestion holds it shared; no GUARDED_BY of entries, whose
  // reads without it are by design.
  DocumentEntry* entries = nullptr;
  std::atomic<uint64_t> slot_capacity{0};
  mutable SharedMutex slots_mutex;
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> dead{0};  // slots deleted
  std::unique_ptr<StoreChanges> changes = std::make_unique<StoreChanges>();
  std::atomic<bool> finalized{false};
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
  mutable FilterSets kept_sets;
  mutable SetScreens screened_sets;
  TermBounds bounds;
  // A store opened from a snapshot: the file's bytes (mapped or read), which its slots, term
  // counts and dictionary point into, the dictionary, and the bytes of the file held in the
  // process's own memory (a file read rather than mapped). Null for a store built by ingestion.
  std::shared_ptr<void> snapshot_bytes;
  TermDictionary frozen_terms;
  uint64_t snapshot_resident = 0;
  // The 8-bit copy of the embeddings that vector passes screen with (EmbeddingScreen): made when
  // the store is finalized or opened, grown with the documents added after, carried into a
  // compacted store; made by the first pass where none is (memory was short); freed with the
  // store. screen_refused: it could not be made (memory), so no pass tries again until the
  // documents change.
  const EmbeddingScreen* embedding_screen() const;

  mutable Mutex screen_mutex;
  mutable std::unique_ptr<EmbeddingScreen> screen GUARDED_BY(screen_mutex);
  mutable bool screen_refused GUARDED_BY(screen_mutex) = false;
  mutable std::atomic<uint64_t> screen_bytes{0};
  // Populates the pages that single-document adds write next. Declared after the arenas, so it
  // has finished before they are destroyed.
  PageWarmer page_warmer;
};
