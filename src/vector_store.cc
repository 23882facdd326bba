/*
 * Takes JSON documents into the store and closes it for searching. Each document is parsed, its
 * embedding and strings are copied into one arena block, its terms are counted, a slot index is
 * claimed, the keyword maps are updated under that index, and the finished entry is written to the
 * slot last. finalize then scales the embeddings to unit length in place and raises the flag that
 * makes add_document refuse more. Concurrent adds share atomic counters, arenas that reserve bytes
 * by compare-and-swap, and locked map shards. Failures come back as ErrorCode values, with the
 * parser's codes translated first.
 */
#include "vector_store.h"

#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "simple_tokenizer.h"

// ---------------------------------------------------------------------------------------------
// Error codes

namespace {

// Indexed by the numeric value of ErrorCode, so a new code must be added at the same position here
// and in the enum.
const char* const ERROR_MESSAGES[] = {
    "",  // SUCCESS has no message
    "Memory allocation failed",
    "Embedding dimension mismatch",
    "Required field missing",
    "Wrong field type",
    "Store must be finalized before searching",
    "Store already finalized, cannot add more documents",
    "Store capacity exceeded",
    "JSON parsing error",
    "File I/O error",
    "Unknown error",
    "JSON parser capacity exceeded",
    "JSON tape error",
    "JSON depth error",
    "JSON string error",
    "JSON 'true' atom error",
    "JSON 'false' atom error",
    "JSON 'null' atom error",
    "JSON number error",
    "JSON UTF-8 error",
    "JSON parser uninitialized",
    "JSON document empty",
    "JSON unescaped characters",
    "JSON unclosed string",
    "JSON unsupported architecture",
    "JSON incorrect type",
    "JSON number out of range",
    "JSON index out of bounds",
    "JSON field not found",
    "JSON I/O error",
    "JSON invalid pointer",
    "JSON invalid URI fragment",
    "JSON unexpected error",
    "JSON parser in use",
    "JSON out of order iteration",
    "JSON insufficient padding",
    "JSON incomplete array or object",
    "JSON scalar document as value",
    "JSON out of bounds",
    "JSON trailing content",
};
// Catches a missing or surplus message at compile time, but not two messages in swapped order.
static_assert(sizeof(ERROR_MESSAGES) / sizeof(ERROR_MESSAGES[0]) == 40);

// Zeroed memory that the system maps on first touch: the slot table and the arena chunks are
// large, and most of them may never be written.
void* map_zeroed(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  // mmap reports failure as MAP_FAILED, which is not null; converting it lets callers use a plain
  // null test.
  return p == MAP_FAILED ? nullptr : p;
}

// munmap needs the same length as mmap, so constructor and destructor both take it from here.
constexpr size_t SLOT_TABLE_BYTES = MAX_DOCUMENTS * sizeof(DocumentEntry);

}  // namespace

const char* error_message(ErrorCode code) {
  uint32_t c = static_cast<uint32_t>(code);
  // SUCCESS is treated like an unknown code, so the empty string at index 0 is never returned. 39
  // is the last valid index of the table.
  if (c == 0 || c > 39) return "Unknown error";
  return ERROR_MESSAGES[c];
}

// The named cases are those whose order differs between the two enums. BIGINT_ERROR has no
// counterpart of its own and joins the unknown codes in JSON_PARSE_ERROR.
ErrorCode from_json_error(simdjson::error_code code) {
  const int c = static_cast<int>(code);
  switch (c) {
    case simdjson::SUCCESS: return SUCCESS;
    case simdjson::CAPACITY: return JSON_CAPACITY_EXCEEDED;
    case simdjson::MEMALLOC: return MEMORY_ALLOCATION_FAILED;
    case simdjson::TAPE_ERROR: return JSON_TAPE_ERROR;
    case simdjson::DEPTH_ERROR: return JSON_DEPTH_ERROR;
    case simdjson::STRING_ERROR: return JSON_STRING_ERROR;
    case simdjson::T_ATOM_ERROR: return JSON_TRUE_ATOM_ERROR;
    case simdjson::F_ATOM_ERROR: return JSON_FALSE_ATOM_ERROR;
    case simdjson::N_ATOM_ERROR: return JSON_NULL_ATOM_ERROR;
    case simdjson::NUMBER_ERROR: return JSON_NUMBER_ERROR;
    case simdjson::BIGINT_ERROR: return JSON_PARSE_ERROR;
    case simdjson::UTF8_ERROR: return JSON_UTF8_ERROR;
    default: break;
  }
  // UNINITIALIZED (12) to TRAILING_CONTENT (31) keep their order as 20 to 39.
  if (c >= simdjson::UNINITIALIZED && c <= simdjson::TRAILING_CONTENT) {
    return static_cast<ErrorCode>(c + 8);
  }
  return JSON_PARSE_ERROR;
}

// ---------------------------------------------------------------------------------------------
// Arena allocator

ArenaChunk* ArenaChunk::create() {
  // The size covers used and next as well as the bytes, so the mapping is a little longer than
  // CHUNK_SIZE. Mappings start on a page boundary, which satisfies the 64-byte alignment of the
  // struct.
  void* memory = map_zeroed(sizeof(ArenaChunk));
  if (!memory) return nullptr;
  // The mapping is zero already: used and next start at 0 and null without being written, so
  // a chunk costs no resident memory before its first allocation.
  return std::launder(reinterpret_cast<ArenaChunk*>(memory));
}

void ArenaChunk::destroy(ArenaChunk* chunk) {
  if (chunk) munmap(chunk, sizeof(ArenaChunk));
}

// first_chunk is declared before current_chunk and is therefore initialised first; swapping the
// declarations would make current_chunk copy an unset pointer.
ArenaAllocator::ArenaAllocator() : first_chunk(ArenaChunk::create()), current_chunk(first_chunk) {}

ArenaAllocator::~ArenaAllocator() {
  if (!first_chunk) return;
  ArenaChunk* chunk = first_chunk->next.load();
  while (chunk) {
    // The link lives inside the mapping about to be removed, so it must be read before destroy.
    ArenaChunk* next = chunk->next.load();
    ArenaChunk::destroy(chunk);
    chunk = next;
  }
  ArenaChunk::destroy(first_chunk);
}

// Reserves space by advancing the chunk's used counter with a compare-and-swap. With used at 10 in
// a 64-byte aligned chunk, a request for 100 bytes aligned to 64 gets a gap of 54: used becomes
// 164 and the block starts at offset 64.
void* ArenaAllocator::allocate(uint64_t size, uint64_t align) {
  assert(align > 0 && (align & (align - 1)) == 0);
  if (size > CHUNK_SIZE || align > MAX_ALIGNMENT || !first_chunk) return nullptr;
  // A fresh chunk starts 64-byte aligned; a larger alignment can need a gap of up to align - 64
  // bytes there, and a request that cannot fit even then would append chunks forever.
  if (align > 64 && size > CHUNK_SIZE - (align - 64)) return nullptr;

  ArenaChunk* chunk = current_chunk.load();
  for (;;) {
    uint64_t used = chunk->used.load();
    for (;;) {
      uintptr_t address = reinterpret_cast<uintptr_t>(chunk->bytes) + used;
      uint64_t gap = (address % align == 0) ? 0 : align - (address % align);
      // A request that does not fit leaves used untouched and moves to the next chunk, so the tail
      // of this one may stay unfilled.
      if (used + gap + size > CHUNK_SIZE) break;
      // Success makes the range belong to this thread alone. The weak form may also fail without a
      // competing write, which the loop absorbs.
      if (chunk->used.compare_exchange_weak(used, used + gap + size)) {
        return chunk->bytes + used + gap;
      }
      // used now holds the value another thread wrote; measure the gap again.
    }
    ArenaChunk* next = chunk->next.load();
    if (!next) {
      std::lock_guard<std::mutex> lock(grow_mutex);
      // Another thread may have appended a chunk while this one waited for the mutex; without the
      // second read its chunk would be overwritten and lost from the chain.
      next = chunk->next.load();
      if (!next) {
        next = ArenaChunk::create();
        // Nothing has been linked at this point, so the chain stays intact and a later call can
        // try again.
        if (!next) return nullptr;
        chunk->next.store(next);
      }
    }
    current_chunk.store(next);
    chunk = next;
  }
}

uint64_t ArenaAllocator::chunk_count() const {
  uint64_t n = 0;
  for (ArenaChunk* c = first_chunk; c; c = c->next.load()) ++n;
  return n;
}

uint64_t ArenaAllocator::bytes_used() const {
  uint64_t n = 0;
  for (ArenaChunk* c = first_chunk; c; c = c->next.load()) n += c->used.load();
  return n;
}

// ---------------------------------------------------------------------------------------------
// Construction and accessors

VectorStore::VectorStore(uint64_t dimension) : dimension(dimension) {
  entries = static_cast<DocumentEntry*>(map_zeroed(SLOT_TABLE_BYTES));
  const int threads = std::max(1, omp_get_max_threads());
  // Recorded before anything can throw, so that ready() can compare the wanted number with the
  // number actually made.
  arenas_wanted = static_cast<size_t>(threads);
  try {
    thread_arenas.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
      ArenaAllocator* arena = new (std::nothrow) ArenaAllocator();
      if (!arena) break;
      thread_arenas.push_back(arena);
      // The arena without a chunk is already in the list, so ready() sees it and the destructor
      // deletes it.
      if (!arena->ready()) break;
    }
  } catch (const std::bad_alloc&) {
    // ready() reports the missing arenas.
  }
}

bool VectorStore::ready() const {
  if (!entries || thread_arenas.size() != arenas_wanted) return false;
  for (const ArenaAllocator* arena : thread_arenas) {
    if (!arena->ready()) return false;
  }
  return true;
}

VectorStore::~VectorStore() {
  if (entries) {
    // count can stand above the limit for a moment while a refused claim is being undone, hence
    // the clamp here and in the other readers of the table.
    const uint64_t n = std::min(count.load(), MAX_DOCUMENTS);
    // Term counts are the only part of an entry with a heap allocation of its own; embedding and
    // strings go with the arenas. A slot that was never written holds null, which delete[]
    // accepts.
    for (uint64_t i = 0; i < n; ++i) delete[] entries[i].term_freqs.items;
    munmap(entries, SLOT_TABLE_BYTES);
  }
  for (ArenaAllocator* arena : thread_arenas) delete arena;
}

int32_t VectorStore::document_frequency(std::string_view term) const {
  int32_t df = 0;
  doc_freq.find(term, [&](const int32_t& value) { df = value; });
  return df;
}

std::vector<uint64_t> VectorStore::postings(std::string_view term) const {
  std::vector<uint64_t> list;
  // The list is copied while the shard's lock is held, so the result stays valid whatever is
  // indexed afterwards.
  inverted_index.find(term, [&](const PostingList& p) { list.assign(p.entries.begin(), p.entries.end()); });
  return list;
}

// Translates the term to its store-wide id, then searches the document's sorted counts for it. A
// term the store has never indexed gives 0. index is not checked and must name a stored document.
int32_t VectorStore::term_frequency(uint64_t index, std::string_view term) const {
  uint32_t id = 0;
  if (!inverted_index.find(term, [&](const PostingList& p) { id = p.term_id; })) return 0;
  return entries[index].term_freqs.count_of(id);
}

uint64_t VectorStore::memory_usage() const {
  uint64_t bytes = term_table_bytes.load();
  for (const ArenaAllocator* arena : thread_arenas) bytes += arena->bytes_used();
  // Slots written so far: the slot table is mapped lazily, page by page.
  bytes += std::min(count.load(), MAX_DOCUMENTS) * sizeof(DocumentEntry);
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Ingestion

namespace {

// Per-thread scratch of ingestion, reused from call to call so that a document costs no
// allocation once the buffers have grown.
struct IngestScratch {
  std::vector<float> embedding;
  TermBuffer terms;
  // The keys are views that do not own their bytes; add_document clears the map before each count,
  // so no key from an earlier document is compared.
  boost::unordered_flat_map<std::string_view, int32_t> counts;
  std::vector<TermCount> term_counts;
};

// Each thread has its own instance, which is why concurrent add_document calls need no lock around
// their buffers.
IngestScratch& ingest_scratch() {
  thread_local IngestScratch scratch;
  return scratch;
}

// Looks up key in object. An absent key prints message (when given) and yields
// JSON_NO_SUCH_FIELD; any other parser error yields its mapped code.
ErrorCode find_field(simdjson::ondemand::object& object, std::string_view key, const char* message,
                     simdjson::ondemand::value& out) {
  // The unordered lookup finds the key wherever it stands in the object, so documents may list
  // their fields in any order.
  auto error = object.find_field_unordered(key).get(out);
  if (error == simdjson::NO_SUCH_FIELD) {
    if (message) std::fputs(message, stderr);
    return JSON_NO_SUCH_FIELD;
  }
  return from_json_error(error);
}

// The view points into memory the parser manages and lasts only until the parser is used for
// another document, which is why add_document copies every string into the arena.
ErrorCode read_string(simdjson::ondemand::value& value, std::string_view& out) {
  return from_json_error(value.get_string().get(out));
}

}  // namespace

// Unwraps the root object and passes it on; a root of another type gives the parser's mapped code.
ErrorCode VectorStore::add_document(simdjson::ondemand::document& document) {
  try {
    simdjson::ondemand::object object;
    auto error = document.get_object().get(object);
    if (error) return from_json_error(error);
    return add_document(object);
  } catch (const std::bad_alloc&) {
    return MEMORY_ALLOCATION_FAILED;
  } catch (...) {
    return UNKNOWN_ERROR;
  }
}

// The function-level try turns exceptions from any step into a code. Every check of the JSON comes
// before the slot claim, so a malformed document never consumes an index.
ErrorCode VectorStore::add_document(simdjson::ondemand::object& object) try {
  if (finalized.load()) return ALREADY_FINALIZED;

  simdjson::ondemand::value value;
  std::string_view id;
  if (ErrorCode code = find_field(object, "id", "Missing required field 'id'\n", value)) return code;
  if (ErrorCode code = read_string(value, id)) return code;

  // The body key: fixed by the first document whose body string is read.
  std::string_view text;
  const TextField field = text_field.load();
  TextField found = field;
  if (field == TEXT) {
    if (ErrorCode code = find_field(object, "text",
                                    "Missing required field 'text' (detected from first document)\n", value)) {
      return code;
    }
  } else if (field == CONTENT) {
    if (ErrorCode code = find_field(object, "content",
                                    "Missing required field 'content' (detected from first document)\n",
                                    value)) {
      return code;
    }
  } else {
    // No message yet: a missing "text" is not an error until "content" is missing too.
    ErrorCode code = find_field(object, "text", nullptr, value);
    found = TEXT;
    if (code == JSON_NO_SUCH_FIELD) {
      code = find_field(object, "content", "Missing required field 'text' or 'content'\n", value);
      found = CONTENT;
    }
    // Only absence leads to the second key; any other parser error on "text" ends the call here.
    if (code) return code;
  }
  if (ErrorCode code = read_string(value, text)) return code;
  if (field == UNDETECTED) {
    TextField expected = UNDETECTED;
    // When several first documents race, one exchange wins and the others leave its choice alone.
    // The choice stands even if this document is refused further down.
    text_field.compare_exchange_strong(expected, found);
  }

  simdjson::ondemand::value metadata_value;
  if (ErrorCode code = find_field(object, "metadata", "Missing required field 'metadata'\n", metadata_value)) {
    return code;
  }
  simdjson::ondemand::object metadata;
  if (ErrorCode code = from_json_error(metadata_value.get_object().get(metadata))) return code;

  simdjson::ondemand::value embedding_value;
  if (ErrorCode code = find_field(metadata, "embedding", "Missing required field 'embedding' inside 'metadata'\n",
                                  embedding_value)) {
    return code;
  }
  simdjson::ondemand::array embedding_array;
  if (ErrorCode code = from_json_error(embedding_value.get_array().get(embedding_array))) return code;

  IngestScratch& scratch = ingest_scratch();
  std::vector<float>& floats = scratch.embedding;
  floats.clear();
  if (floats.capacity() < dimension) floats.reserve(dimension);
  for (auto element : embedding_array) {
    double number = 0;
    if (ErrorCode code = from_json_error(element.get_double().get(number))) return code;
    // Checked before the push, so an overlong array stops at its first surplus value: with
    // dimension 3, the fourth number ends the call with "at least 4".
    if (floats.size() == dimension) {
      std::fprintf(stderr, "Too many embedding values: expected %zu, got at least %zu\n",
                   static_cast<size_t>(dimension), floats.size() + 1);
      return DIMENSION_MISMATCH;
    }
    floats.push_back(static_cast<float>(number));
  }
  // Only too few values can reach this test, since the loop has already refused too many.
  if (floats.size() != dimension) {
    std::fprintf(stderr, "Wrong embedding dimension: expected %zu, got %zu\n", static_cast<size_t>(dimension),
                 floats.size());
    return DIMENSION_MISMATCH;
  }

  // The metadata text runs from its opening brace to the next token after its closing brace.
  std::string_view metadata_text;
  if (ErrorCode code = from_json_error(metadata.raw_json().get(metadata_text))) return code;

  // One block: floats, then id, body and metadata text, each followed by a zero byte.
  const uint64_t float_bytes = 4 * dimension;
  // For dimension 3, a 2-byte id, a 5-byte body and 20 bytes of metadata this is 12 + 2 + 5 + 20 +
  // 3 = 42. The floats come first so that the block's 64-byte alignment is also the embedding's.
  const uint64_t block_size = float_bytes + id.size() + text.size() + metadata_text.size() + 3;
  if (block_size > ArenaAllocator::CHUNK_SIZE) return MEMORY_ALLOCATION_FAILED;
  const int thread = omp_get_thread_num();
  // Outside an OpenMP parallel region the thread number is 0, so ordinary threads all share the
  // first arena, as do numbers beyond the list. allocate permits that sharing.
  ArenaAllocator* arena = thread_arenas[static_cast<size_t>(thread) < thread_arenas.size() ? thread : 0];
  char* block = static_cast<char*>(arena->allocate(block_size, 64));
  if (!block) return MEMORY_ALLOCATION_FAILED;
  if (float_bytes) std::memcpy(block, floats.data(), float_bytes);
  char* cursor = block + float_bytes;
  // Copies one string and advances the shared cursor past its zero byte, so the calls below must
  // match the sizes summed in block_size.
  auto place = [&cursor](std::string_view s) {
    TextView view{cursor, s.size()};
    if (!s.empty()) std::memcpy(cursor, s.data(), s.size());
    cursor += s.size();
    *cursor++ = '\0';
    return view;
  };
  DocumentEntry entry{};
  entry.embedding = reinterpret_cast<float*>(block);
  entry.id = place(id);
  entry.text = place(text);
  entry.metadata_json = place(metadata_text);

  // Count the body's terms before the slot is claimed: everything that can fail for want of
  // memory happens before the claim, so a refused document leaves no slot behind.
  SimpleTokenizer::termList(entry.text.view(), scratch.terms);
  auto& counts = scratch.counts;
  counts.clear();
  for (size_t t = 0; t < scratch.terms.size(); ++t) ++counts[scratch.terms[t]];
  // Repeats count here but not in the map: a body with terms a, b, a has length 3 and two entries
  // in counts.
  entry.doc_length = scratch.terms.size();
  TermCount* items = nullptr;
  if (!counts.empty()) {
    items = new (std::nothrow) TermCount[counts.size()];
    if (!items) return MEMORY_ALLOCATION_FAILED;
  }
  scratch.term_counts.clear();
  // Reserved now so that the push_back calls after the claim need no memory.
  scratch.term_counts.reserve(counts.size());

  // The atomic add gives each caller a different index. Valid ones are 0 to 999,999; a caller that
  // draws a higher one takes its increment back and frees its items.
  const uint64_t index = count.fetch_add(1);
  if (index >= MAX_DOCUMENTS) {
    count.fetch_sub(1);
    delete[] items;
    return CAPACITY_EXCEEDED;
  }

  total_doc_length.fetch_add(entry.doc_length);
  for (const auto& [term, term_count] : counts) {
    uint32_t term_id = 0;
    // Each distinct term occurs once in counts, so the posting list gains this index once. The id
    // is drawn under the shard's lock, only for a new term, and copied out there because the list
    // may move when the map grows.
    inverted_index.update(term, [&](PostingList& list, bool inserted) {
      if (inserted) list.term_id = next_term_id.fetch_add(1);
      list.entries.push_back(static_cast<uint32_t>(index));
      term_id = list.term_id;
    });
    doc_freq.update(term, [](int32_t& df, bool) { ++df; });
    scratch.term_counts.push_back({term_id, term_count});
  }
  // The hash map yields terms in no useful order, while TermCounts::count_of does a binary search
  // by term id and needs them ascending.
  std::sort(scratch.term_counts.begin(), scratch.term_counts.end(),
            [](const TermCount& a, const TermCount& b) { return a.term_id < b.term_id; });
  if (!scratch.term_counts.empty()) {
    std::memcpy(items, scratch.term_counts.data(), scratch.term_counts.size() * sizeof(TermCount));
  }
  entry.term_freqs = TermCounts{items, static_cast<uint32_t>(scratch.term_counts.size())};
  // An estimate for memory_usage: with 8-byte TermCount items, ten distinct terms add 10 * 16 + 16
  // = 176 bytes.
  term_table_bytes.fetch_add(scratch.term_counts.size() * (sizeof(TermCount) + 8) + 16);

  // The postings and count already name this index before the slot is filled, so entries must not
  // be read while an add is running.
  entries[index] = entry;
  return SUCCESS;
} catch (const std::bad_alloc&) {
  return MEMORY_ALLOCATION_FAILED;
} catch (...) {
  return UNKNOWN_ERROR;
}

// ---------------------------------------------------------------------------------------------
// Finalization

void VectorStore::finalize() {
  // A second call returns here without touching the embeddings.
  if (finalized.load()) return;
  const uint64_t n = std::min(count.load(), MAX_DOCUMENTS);
  const uint64_t dim = dimension;
  if (dim != 0) {
    for (uint64_t i = 0; i < n; ++i) {
      float* e = entries[i].embedding;
      if (!e) continue;
      // Eight interleaved partial sums over the leading multiple of 8, then the rest.
      float partial[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      // For dimension 10, head is 8: the block loop takes elements 0 to 7 and the tail loop takes
      // 8 and 9.
      const uint64_t head = dim - dim % 8;
      for (uint64_t j = 0; j < head; j += 8) {
        for (int l = 0; l < 8; ++l) partial[l] += e[j + l] * e[j + l];
      }
      // The fixed pairing defines the order of the additions, and with it the exact rounding;
      // regrouping could change the last bits of every stored embedding.
      float s = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                ((partial[4] + partial[5]) + (partial[6] + partial[7]));
      for (uint64_t j = head; j < dim; ++j) s += e[j] * e[j];
      // A zero or nearly zero vector stays as it is, which avoids dividing by zero. For (3, 4), s
      // is 25 and r is 0.2, giving (0.6, 0.8).
      if (s > 1e-10f) {
        const float r = 1.0f / std::sqrt(s);
        for (uint64_t j = 0; j < dim; ++j) e[j] *= r;
      }
    }
  }
  // Set after the last embedding is scaled, so a reader that sees the flag finds only finished
  // vectors.
  finalized.exchange(true);
}

void VectorStore::normalize_all() { finalize(); }

// ---------------------------------------------------------------------------------------------
// BM25 parameters

void VectorStore::set_bm25_parameters(double k1, double b, double delta) {
  // These are plain doubles without a lock, so a change must not overlap a search that reads them.
  // The values are stored as given, without a range check.
  bm25_k1 = k1;
  bm25_b = b;
  bm25_delta = delta;
}
