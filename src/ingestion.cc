#include "vector_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "analyzer.h"
#include "scan_batcher.h"
#include "thread_pool.h"

// Ryu's shortest-digits step (Ulf Adams), as Boost.JSON ships it with its headers.
#include <boost/json/detail/ryu/impl/d2s.ipp>

// ---------------------------------------------------------------------------------------------
// Error codes

namespace {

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
static_assert(sizeof(ERROR_MESSAGES) / sizeof(ERROR_MESSAGES[0]) == 40);

// Zeroed memory that the system maps on first touch: the slot table and the arena chunks are
// large, and most of them may never be written.
void* map_zeroed(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

constexpr size_t SLOT_TABLE_BYTES = MAX_DOCUMENTS * sizeof(DocumentEntry);

}  // namespace

const char* error_message(ErrorCode code) {
  uint32_t c = static_cast<uint32_t>(code);
  if (c == 0 || c > 39) return "Unknown error";
  return ERROR_MESSAGES[c];
}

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

LineSink*& thread_line_sink() noexcept {
  thread_local LineSink* sink = nullptr;
  return sink;
}

namespace {

// One line of the store's own, written whole by one call.
__attribute__((format(printf, 1, 2))) void write_store_line(const char* format, ...) noexcept {
  char line[256];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0) return;
  const size_t size = std::min(static_cast<size_t>(length), sizeof line - 1);
  if (LineSink* sink = thread_line_sink()) {
    sink->write_line(std::string_view(line, size));
  } else {
    std::fwrite(line, 1, size, stderr);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parser preparation

namespace {

// The parser's string buffer, which it keeps private: named through an explicit instantiation,
// where access checks do not apply to the member named.
std::unique_ptr<uint8_t[]>& parser_string_buffer(simdjson::ondemand::parser& parser) noexcept;
template <auto Member>
struct ParserStringBuffer {
  friend std::unique_ptr<uint8_t[]>& parser_string_buffer(simdjson::ondemand::parser& parser) noexcept {
    return parser.*Member;
  }
};
template struct ParserStringBuffer<&simdjson::ondemand::parser::string_buf>;

}  // namespace

simdjson::error_code reserve_parser(simdjson::ondemand::parser& parser, size_t length) noexcept {
  if (length > parser.max_capacity()) return simdjson::SUCCESS;
  if (parser.capacity() < length || !parser_string_buffer(parser)) {
    size_t capacity = std::max<size_t>(length + length / 8, 4096);
    capacity = std::min(capacity, parser.max_capacity());
    if (auto error = parser.allocate(capacity, parser.max_depth())) return error;
  }
  return parser_string_buffer(parser) ? simdjson::SUCCESS : simdjson::MEMALLOC;
}

// ---------------------------------------------------------------------------------------------
// Shortest round-trip numbers

namespace {

constexpr uint64_t POWERS_OF_TEN[20] = {1ull,
                                        10ull,
                                        100ull,
                                        1000ull,
                                        10000ull,
                                        100000ull,
                                        1000000ull,
                                        10000000ull,
                                        100000000ull,
                                        1000000000ull,
                                        10000000000ull,
                                        100000000000ull,
                                        1000000000000ull,
                                        10000000000000ull,
                                        100000000000000ull,
                                        1000000000000000ull,
                                        10000000000000000ull,
                                        100000000000000000ull,
                                        1000000000000000000ull,
                                        10000000000000000000ull};

// Number of decimal digits of v > 0: from its bit length (1233 / 4096 is just above log10 2),
// corrected by one comparison.
int decimal_length(uint64_t v) {
  const int estimate = ((64 - __builtin_clzll(v)) * 1233) >> 12;
  return estimate + (v >= POWERS_OF_TEN[estimate]);
}

// The eight decimal digits of v < 10^8, leading zeros included, as ASCII in memory order. Each
// step splits every field of the word in two at once: 4+4 digits in 32-bit halves, 2+2 in
// 16-bit quarters, 1+1 in bytes, dividing by 10^4, 10^2 and 10 with multiply-and-shift
// reciprocals that are exact below those bounds.
uint64_t eight_digits(uint32_t v) {
  const uint64_t x = v;
  const uint64_t halves = x + ((uint64_t{1} << 32) - 10000) * ((x * 109951163) >> 40);
  const uint64_t quarters =
      halves + ((uint64_t{1} << 16) - 100) * (((halves * 10486) >> 20) & ((uint64_t{0x7F} << 32) | 0x7F));
  const uint64_t bytes =
      quarters + ((uint64_t{1} << 8) - 10) * (((quarters * 103) >> 10) & 0x000F000F000F000Full);
  // The most significant digit is in the top byte: swapped so that it comes first in memory.
  return __builtin_bswap64(bytes) | 0x3030303030303030ull;
}

// The decimal digits of v < 10^24 right-aligned in out[0, 24), leading zeros included.
void twenty_four_digits(uint64_t v, char* out) {
  const uint64_t low = eight_digits(static_cast<uint32_t>(v % 100000000));
  const uint64_t middle = eight_digits(static_cast<uint32_t>((v / 100000000) % 100000000));
  const uint64_t high = eight_digits(static_cast<uint32_t>(v / 10000000000000000ull));
  std::memcpy(out, &high, 8);
  std::memcpy(out + 8, &middle, 8);
  std::memcpy(out + 16, &low, 8);
}

}  // namespace

char* write_shortest(double value, char* out) noexcept {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  const uint32_t exponent = static_cast<uint32_t>((bits >> 52) & 0x7FF);
  // Zero, infinities and NaN: the library writes their few forms.
  if (exponent == 0x7FF || (bits << 1) == 0) return std::to_chars(out, out + SHORTEST_NUMBER_CHARS, value).ptr;

  // The shortest digits that read back as value, nearest to it: value = digits * 10^e.
  const auto decimal = boost::json::detail::ryu::detail::d2d(mantissa, exponent);
  uint64_t digits = decimal.mantissa;
  int e = decimal.exponent;
  // Trailing zeros belong in the exponent for both forms below.
  while (digits % 10 == 0) {
    digits /= 10;
    ++e;
  }
  const int n = decimal_length(digits);
  const int sci_exponent = e + n - 1;
  const int sci_length = n + (n > 1) + 2 + (sci_exponent >= 100 || sci_exponent <= -100 ? 3 : 2);
  const int fixed_length = e >= 0 ? n + e : (-e < n ? n + 1 : 2 - e);
  // A large integer written in fixed form: the library writes its exact digits, not these.
  if (fixed_length <= sci_length && e > 0) return std::to_chars(out, out + SHORTEST_NUMBER_CHARS, value).ptr;

  char all[24];
  twenty_four_digits(digits, all);
  const char* const first = all + 24 - n;  // the n digits
  char* p = out;
  if (bits >> 63) *p++ = '-';
  if (fixed_length <= sci_length) {
    if (e == 0) {  // ddd
      std::memcpy(p, first, static_cast<size_t>(n));
      return p + n;
    }
    if (-e < n) {  // ddd.ddd
      const int whole = n + e;
      std::memcpy(p, first, static_cast<size_t>(whole));
      p[whole] = '.';
      std::memcpy(p + whole + 1, first + whole, static_cast<size_t>(-e));
      return p + n + 1;
    }
    // 0.000ddd
    const int zeros = -e - n;
    p[0] = '0';
    p[1] = '.';
    std::memset(p + 2, '0', static_cast<size_t>(zeros));
    std::memcpy(p + 2 + zeros, first, static_cast<size_t>(n));
    return p + 2 + zeros + n;
  }
  // d.ddde-XX
  *p++ = first[0];
  if (n > 1) {
    *p++ = '.';
    std::memcpy(p, first + 1, static_cast<size_t>(n - 1));
    p += n - 1;
  }
  *p++ = 'e';
  int x = sci_exponent;
  *p++ = x < 0 ? '-' : '+';
  if (x < 0) x = -x;
  if (x >= 100) {
    *p++ = static_cast<char>('0' + x / 100);
    x %= 100;
  }
  p[0] = static_cast<char>('0' + x / 10);
  p[1] = static_cast<char>('0' + x % 10);
  return p + 2;
}

// ---------------------------------------------------------------------------------------------
// Arena allocator

ArenaChunk* ArenaChunk::create() {
  void* memory = map_zeroed(sizeof(ArenaChunk));
  if (!memory) return nullptr;
  // Documents fill a chunk front to back: large pages cut the page faults of ingestion. Only
  // the bytes take them: the counters after the bytes keep a small page of their own, which the
  // system would otherwise fill as a whole large page when the mapping lies next to another.
  madvise(memory, ArenaChunk::CHUNK_SIZE, MADV_HUGEPAGE);
  // The mapping is zero already: used and next start at 0 and null without being written, so
  // a chunk costs no resident memory before its first allocation.
  return std::launder(reinterpret_cast<ArenaChunk*>(memory));
}

void ArenaChunk::destroy(ArenaChunk* chunk) {
  if (chunk) munmap(chunk, sizeof(ArenaChunk));
}

ArenaAllocator::ArenaAllocator() : first_chunk(ArenaChunk::create()), current_chunk(first_chunk) {}

ArenaAllocator::~ArenaAllocator() {
  if (!first_chunk) return;
  ArenaChunk* chunk = first_chunk->next.load();
  while (chunk) {
    ArenaChunk* next = chunk->next.load();
    ArenaChunk::destroy(chunk);
    chunk = next;
  }
  ArenaChunk::destroy(first_chunk);
}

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
      if (used + gap + size > CHUNK_SIZE) break;
      if (chunk->used.compare_exchange_weak(used, used + gap + size)) {
        return chunk->bytes + used + gap;
      }
      // used now holds the value another thread wrote; measure the gap again.
    }
    ArenaChunk* next = chunk->next.load();
    if (!next) {
      std::lock_guard<std::mutex> lock(grow_mutex);
      next = chunk->next.load();
      if (!next) {
        next = ArenaChunk::create();
        if (!next) return nullptr;
        chunk->next.store(next);
      }
    }
    current_chunk.store(next);
    chunk = next;
  }
}

std::pair<std::byte*, size_t> ArenaAllocator::page_after(const void* end) {
  ArenaChunk* chunk = current_chunk.load();
  if (!chunk) return {nullptr, 0};
  const uintptr_t first = reinterpret_cast<uintptr_t>(chunk->bytes);
  const uintptr_t limit = first + CHUNK_SIZE;
  const uintptr_t last = reinterpret_cast<uintptr_t>(end) - 1;
  if (last < first || last >= limit) return {nullptr, 0};
  const uintptr_t next = (last / LARGE_PAGE + 1) * LARGE_PAGE;
  if (next >= limit) return {nullptr, 0};
  if (named_page.exchange(next) == next) return {nullptr, 0};
  return {reinterpret_cast<std::byte*>(next), static_cast<size_t>(std::min<uintptr_t>(LARGE_PAGE, limit - next))};
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older systems refuse it with EINVAL
#endif

PageWarmer::~PageWarmer() { wait(); }

void PageWarmer::wait() noexcept {
  std::unique_lock<std::mutex> lock(mutex);
  unavailable = true;  // no further job
  idle.wait(lock, [this] { return !posted; });
}

void PageWarmer::request(std::byte* begin, size_t length) noexcept {
  if (!begin || length == 0) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (unavailable) return;
  pending_begin = begin;
  pending_length = length;
  if (posted) return;  // the job takes the newest range when it gets to it
  posted = ThreadPool::shared().submit([this] { run(); });
  // Without a worker, pages are zeroed on their first write, as without a warmer.
  if (!posted) unavailable = true;
}

void PageWarmer::run() noexcept {
  std::unique_lock<std::mutex> lock(mutex);
  while (pending_length != 0) {
    std::byte* begin = pending_begin;
    const size_t length = pending_length;
    pending_length = 0;
    lock.unlock();
    const int result = madvise(begin, length, MADV_POPULATE_WRITE);
    const int error = errno;
    lock.lock();
    if (result != 0 && (error == EINVAL || error == ENOSYS)) {
      unavailable = true;  // a system without the call
      pending_length = 0;
    }
    if (result == 0) populated_bytes.fetch_add(length);
  }
  posted = false;
  idle.notify_all();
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

VectorStore::VectorStore(uint64_t dimension, Analyzer analyzer) : dimension(dimension), analyzer(analyzer) {
  entries = static_cast<DocumentEntry*>(map_zeroed(SLOT_TABLE_BYTES));
  // One arena per thread that may add documents at once: the pool's workers and a caller. Only
  // the first is made now; the others when a thread first adds through them, so that a store
  // that takes documents from one thread (or none) holds one chunk mapping, not one per core.
  arenas_wanted = static_cast<size_t>(ThreadPool::shared().slots());
  thread_arenas = std::make_unique<std::atomic<ArenaAllocator*>[]>(arenas_wanted);
  for (size_t t = 0; t < arenas_wanted; ++t) thread_arenas[t].store(nullptr);
  ArenaAllocator* first = new (std::nothrow) ArenaAllocator();
  if (first && !first->ready()) {
    delete first;
    first = nullptr;
  }
  thread_arenas[0].store(first);
}

bool VectorStore::ready() const { return entries && thread_arenas[0].load() != nullptr; }

ArenaAllocator* VectorStore::arena_at(size_t index) {
  ArenaAllocator* arena = thread_arenas[index].load(std::memory_order_acquire);
  if (arena) return arena;
  ArenaAllocator* made = new (std::nothrow) ArenaAllocator();
  if (!made || !made->ready()) {
    delete made;
    return thread_arenas[0].load();  // no memory for another chunk: share the first arena
  }
  if (thread_arenas[index].compare_exchange_strong(arena, made, std::memory_order_acq_rel)) return made;
  delete made;  // another thread made it first
  return arena;
}

VectorStore::~VectorStore() {
  page_warmer.wait();  // its job may be populating arena pages
  for (size_t t = 0; t < arenas_wanted; ++t) delete thread_arenas[t].load();
  if (entries) {
    const uint64_t n = std::min(count.load(), MAX_DOCUMENTS);
    for (uint64_t i = 0; i < n; ++i) delete[] entries[i].term_freqs.items;
    munmap(entries, SLOT_TABLE_BYTES);
  }
}

int32_t VectorStore::document_frequency(std::string_view term) const {
  int32_t df = 0;
  inverted_index.find(term, [&](const PostingList& p) { df = static_cast<int32_t>(p.entries.size()); });
  return df;
}

std::vector<uint64_t> VectorStore::postings(std::string_view term) const {
  std::vector<uint64_t> list;
  inverted_index.find(term, [&](const PostingList& p) { list.assign(p.entries.begin(), p.entries.end()); });
  return list;
}

ResolvedTerm VectorStore::resolve_term(std::string_view term) const {
  ResolvedTerm r;
  inverted_index.find(term, [&](const PostingList& p) {
    r.term_id = p.term_id;
    r.postings = &p.entries;
  });
  return r;
}

int32_t VectorStore::term_frequency(uint64_t index, std::string_view term) const {
  uint32_t id = 0;
  if (!inverted_index.find(term, [&](const PostingList& p) { id = p.term_id; })) return 0;
  return entries[index].term_freqs.count_of(id);
}

uint64_t VectorStore::memory_usage() const {
  uint64_t bytes = term_table_bytes.load();
  for (size_t t = 0; t < arenas_wanted; ++t) {
    if (const ArenaAllocator* arena = thread_arenas[t].load()) bytes += arena->bytes_used();
  }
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
  // The body's distinct terms with their counts; each term's hash is the one the keyword index
  // places it by, so a term is hashed once per document.
  boost::unordered_flat_map<HashedTerm, int32_t, TermHash, TermEqual> counts;
  IndexBatch batch;  // a single document's index updates, applied before the call returns
};

// Not inlined: the caller then holds a plain pointer, which the compiler cannot turn back into
// repeated thread-local address lookups inside the document's loops.
__attribute__((noinline)) IngestScratch& ingest_scratch() {
  thread_local IngestScratch scratch;
  return scratch;
}

// Looks up key in object. An absent key prints message (when given) and yields
// JSON_NO_SUCH_FIELD; any other parser error yields its mapped code.
ErrorCode find_field(simdjson::ondemand::object& object, std::string_view key, const char* message,
                     simdjson::ondemand::value& out) {
  auto error = object.find_field_unordered(key).get(out);
  if (error == simdjson::NO_SUCH_FIELD) {
    if (message) write_store_line("%s", message);
    return JSON_NO_SUCH_FIELD;
  }
  return from_json_error(error);
}

// Room for extra more elements (std::bad_alloc when there is none), grown by half again at
// least, so that making room before every document costs amortised constant time.
template <class Container>
void reserve_more(Container& container, size_t extra) {
  const size_t needed = container.size() + extra;
  if (needed > container.capacity()) container.reserve(std::max(needed, container.capacity() + container.capacity() / 2));
}

ErrorCode read_string(simdjson::ondemand::value& value, std::string_view& out) {
  return from_json_error(value.get_string().get(out));
}

}  // namespace

ErrorCode VectorStore::add_document_from(simdjson::ondemand::document& document, IndexBatch* batch,
                                         const float* known) {
  try {
    simdjson::ondemand::object object;
    auto error = document.get_object().get(object);
    if (error) return from_json_error(error);
    return add_document_to(object, batch, known);
  } catch (const std::bad_alloc&) {
    return MEMORY_ALLOCATION_FAILED;
  } catch (...) {
    return UNKNOWN_ERROR;
  }
}

ErrorCode VectorStore::add_document(simdjson::ondemand::document& document) {
  return add_document_from(document, nullptr, nullptr);
}

ErrorCode VectorStore::add_document(simdjson::ondemand::document& document, const float* embedding) {
  return add_document_from(document, nullptr, embedding);
}

ErrorCode VectorStore::add_document(simdjson::ondemand::document& document, const float* embedding,
                                    IndexBatch& batch) {
  return add_document_from(document, &batch, embedding);
}

ErrorCode VectorStore::add_document(simdjson::ondemand::object& object) { return add_document_to(object, nullptr); }

ErrorCode VectorStore::add_document(simdjson::ondemand::object& object, IndexBatch& batch) {
  return add_document_to(object, &batch);
}

ErrorCode VectorStore::add_document_to(simdjson::ondemand::object& object, IndexBatch* batch,
                                       const float* known) try {
  if (finalized.load()) return ALREADY_FINALIZED;

  simdjson::ondemand::value value;
  std::string_view id;
  if (ErrorCode code = find_field(object, "id", "Missing required field 'id'\n", value)) return code;
  if (ErrorCode code = read_string(value, id)) return code;

  // The body: the document's "text", or its "content" when it has no "text". Each document is
  // judged on its own, so what a load stores does not depend on which file a thread reads first.
  std::string_view text;
  ErrorCode body_code = find_field(object, "text", nullptr, value);
  TextField found = TEXT;
  if (body_code == JSON_NO_SUCH_FIELD) {
    body_code = find_field(object, "content", "Missing required field 'text' or 'content'\n", value);
    found = CONTENT;
  }
  if (body_code) return body_code;
  if (ErrorCode code = read_string(value, text)) return code;
  TextField expected = UNDETECTED;
  text_field.compare_exchange_strong(expected, found);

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
  if (known) {
    // The numbers read back as the values they were written from; their floats are known. The
    // metadata text below passes over them.
    floats.assign(known, known + dimension);
    for (const float f : floats) {
      if (!std::isfinite(f)) return JSON_NUMBER_OUT_OF_RANGE;
    }
  } else {
    for (auto element : embedding_array) {
      double number = 0;
      if (auto error = element.get_double().get(number)) return from_json_error(error);
      if (floats.size() == dimension) {
        write_store_line("Too many embedding values: expected %zu, got at least %zu\n",
                     static_cast<size_t>(dimension), floats.size() + 1);
        return DIMENSION_MISMATCH;
      }
      // A number beyond the float range would be stored as an infinity.
      const float value = static_cast<float>(number);
      if (std::isinf(value)) return JSON_NUMBER_OUT_OF_RANGE;
      floats.push_back(value);
    }
  }
  if (floats.size() != dimension) {
    write_store_line("Wrong embedding dimension: expected %zu, got %zu\n", static_cast<size_t>(dimension),
                 floats.size());
    return DIMENSION_MISMATCH;
  }

  // The metadata text runs from its opening brace to the next token after its closing brace.
  std::string_view metadata_text;
  if (ErrorCode code = from_json_error(metadata.raw_json().get(metadata_text))) return code;

  // One block: floats, then id, body and metadata text, each followed by a zero byte.
  const uint64_t float_bytes = 4 * dimension;
  const uint64_t block_size = float_bytes + id.size() + text.size() + metadata_text.size() + 3;
  if (block_size > ArenaAllocator::CHUNK_SIZE) return MEMORY_ALLOCATION_FAILED;
  size_t arena_index = batch ? batch->arena_slot % arenas_wanted : static_cast<size_t>(ThreadPool::worker_index());
  if (arena_index >= arenas_wanted) arena_index = 0;
  ArenaAllocator* arena = arena_at(arena_index);
  char* block = static_cast<char*>(arena->allocate(block_size, 64));
  if (!block) return MEMORY_ALLOCATION_FAILED;
  if ((!batch || batch->one_by_one) && arena->bytes_used() >= ArenaAllocator::LARGE_PAGE) {
    // Documents added one by one come from one thread, which would otherwise wait for the
    // system to zero each fresh page it writes: the page after this block's is populated on the
    // helper thread meanwhile. A store of a few documents takes no memory ahead: this begins
    // once its arena has handed out a large page's worth.
    const auto [page, length] = arena->page_after(block + block_size);
    page_warmer.request(page, length);
  }
  if (float_bytes) std::memcpy(block, floats.data(), float_bytes);
  char* cursor = block + float_bytes;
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
  analyzer.termList(entry.text.view(), scratch.terms);
  auto& counts = scratch.counts;
  counts.clear();
  for (size_t t = 0; t < scratch.terms.size(); ++t) ++counts[ShardedTermMap<PostingList>::hashed(scratch.terms[t])];
  entry.doc_length = scratch.terms.size();
  std::unique_ptr<TermCount[]> owned_items;
  if (!counts.empty()) {
    owned_items.reset(new (std::nothrow) TermCount[counts.size()]);
    if (!owned_items) return MEMORY_ALLOCATION_FAILED;
  }
  // Room in the staging batch for this document's updates, taken before the claim too: after
  // the claim nothing can fail, so a claimed slot is always written whole.
  IndexBatch& staging = batch ? *batch : scratch.batch;
  {
    size_t per_shard[ShardedTermMap<PostingList>::SHARD_COUNT] = {};
    size_t bytes = 0;
    for (const auto& [term, term_count] : counts) {
      ++per_shard[ShardedTermMap<PostingList>::shard_of(term)];
      bytes += term.text.size();
    }
    for (size_t s = 0; s < ShardedTermMap<PostingList>::SHARD_COUNT; ++s) reserve_more(staging.shards[s], per_shard[s]);
    reserve_more(staging.term_bytes, bytes);
    reserve_more(staging.documents, 1);
  }

  const uint64_t index = count.fetch_add(1);
  if (index >= MAX_DOCUMENTS) {
    count.fetch_sub(1);
    return CAPACITY_EXCEEDED;
  }
  TermCount* const items = owned_items.release();

  total_doc_length.fetch_add(entry.doc_length);
  const uint32_t distinct = static_cast<uint32_t>(counts.size());
  // Staged, the counts waiting in the document's own table for their term ids. A loader's batch
  // is applied when the loader flushes it; a single document's is applied right here, one lock
  // per shard its terms fall in rather than one per term, so the lookups under a lock overlap.
  uint32_t k = 0;
  for (const auto& [term, term_count] : counts) {
    items[k] = {0, term_count};
    staging.shards[ShardedTermMap<PostingList>::shard_of(term)].push_back(
        {staging.term_bytes.size(), static_cast<uint32_t>(term.text.size()), static_cast<uint32_t>(index), term.hash,
         &items[k]});
    staging.term_bytes.append(term.text);
    ++k;
  }
  if (distinct) staging.documents.push_back({items, distinct});
  if (!batch) flush_index(staging);
  entry.term_freqs = TermCounts{items, distinct};
  term_table_bytes.fetch_add(distinct * (sizeof(TermCount) + 8) + 16);

  entries[index] = entry;
  return SUCCESS;
} catch (const std::bad_alloc&) {
  return MEMORY_ALLOCATION_FAILED;
} catch (...) {
  return UNKNOWN_ERROR;
}

IndexBatch::IndexBatch(bool one_by_one) : one_by_one(one_by_one) {
  static std::atomic<uint32_t> batches{0};
  const uint32_t number = batches.fetch_add(1);
  rotation = number * 7;
  arena_slot = number;
}

void VectorStore::flush_index(IndexBatch& batch) noexcept {
  constexpr size_t SHARDS = ShardedTermMap<PostingList>::SHARD_COUNT;
  // Threads flushing at once start at different shards, so they rarely queue on one lock.
  const size_t first = batch.rotation++ % SHARDS;
  for (size_t r = 0; r < SHARDS; ++r) {
    const size_t s = (first + r) % SHARDS;
    std::vector<IndexBatch::StagedTerm>& staged = batch.shards[s];
    if (staged.empty()) continue;
    inverted_index.with_shard(s, [&](ShardedTermMap<PostingList>::Map& map) {
      for (const IndexBatch::StagedTerm& t : staged) {
        const std::string_view text(batch.term_bytes.data() + t.offset, t.length);
        try {
          auto it = map.find(HashedTerm{text, t.hash});
          if (it == map.end()) {
            it = map.try_emplace(std::string(text)).first;
            it->second.term_id = next_term_id.fetch_add(1);
          }
          it->second.entries.push_back(t.entry);
          t.target->term_id = it->second.term_id;
        } catch (const std::bad_alloc&) {
          // The document keeps its count of the term under an id that no term has, so that no
          // other term's count is taken for it; the term is not found in it.
          t.target->term_id = UINT32_MAX;
          write_store_line("Error indexing a document: %s\n", error_message(MEMORY_ALLOCATION_FAILED));
        }
      }
    });
    staged.clear();
  }
  for (const TermCounts& counts : batch.documents) {
    std::sort(counts.items, counts.items + counts.size,
              [](const TermCount& a, const TermCount& b) { return a.term_id < b.term_id; });
  }
  batch.documents.clear();
  batch.term_bytes.clear();
}

// ---------------------------------------------------------------------------------------------
// Finalization

namespace {

// Scales one embedding to unit length in place. The sum of squares keeps eight interleaved
// partial sums over the leading multiple of 8, then adds the rest; an embedding whose squared
// length is at or below the float nearest to 1e-10 (the all-zero one included) stays as it is.
void normalize_embedding(float* e, uint64_t dim) {
  if (!e) return;
  float partial[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const uint64_t head = dim - dim % 8;
  for (uint64_t j = 0; j < head; j += 8) {
    for (int l = 0; l < 8; ++l) partial[l] += e[j + l] * e[j + l];
  }
  float s = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
            ((partial[4] + partial[5]) + (partial[6] + partial[7]));
  for (uint64_t j = head; j < dim; ++j) s += e[j] * e[j];
  if (s > 1e-10f) {
    const float r = 1.0f / std::sqrt(s);
    for (uint64_t j = 0; j < dim; ++j) e[j] *= r;
  }
}

}  // namespace

void VectorStore::finalize() {
  if (finalized.load()) return;
  const uint64_t n = std::min(count.load(), MAX_DOCUMENTS);
  const uint64_t dim = dimension;
  if (dim != 0) {
    // Each document is scaled on its own, so which thread takes which documents changes no
    // value; a small store is not worth waking the pool.
    constexpr uint64_t DOCUMENTS_PER_TASK = 1024;
    const uint64_t tasks = n * dim >= (1 << 20) ? (n + DOCUMENTS_PER_TASK - 1) / DOCUMENTS_PER_TASK : 1;
    const uint64_t per_task = tasks == 1 ? n : DOCUMENTS_PER_TASK;
    ThreadPool::shared().parallel_for(static_cast<size_t>(tasks), [&](size_t task, unsigned) {
      const uint64_t first = task * per_task, last = std::min(n, first + per_task);
      for (uint64_t i = first; i < last; ++i) normalize_embedding(entries[i].embedding, dim);
    });
  }
  finalized.exchange(true);
}

void VectorStore::normalize_all() { finalize(); }

// ---------------------------------------------------------------------------------------------
// BM25 parameters

void VectorStore::set_bm25_parameters(double k1, double b, double delta) {
  bm25_k1 = k1;
  bm25_b = b;
  bm25_delta = delta;
}

// ---------------------------------------------------------------------------------------------
// Retrieval

#include <memory>

// ---- Top-K accumulator ----

TopK::TopK(uint64_t k) : k(k) {
  if (k != UINT64_MAX) heap.reserve(static_cast<size_t>(k + 1));
}

bool TopK::cmp(const ScoredIndex& a, const ScoredIndex& b) {
  // A plain a > b is no strict weak order once a NaN takes part (NaN would be equivalent to
  // every number), which std::sort and the heap algorithms do not allow.
  return a.first > b.first || (std::isnan(b.first) && !std::isnan(a.first));
}

void TopK::push(float score, uint64_t index) {
  if (heap.size() < k) {
    heap.emplace_back(score, index);
    std::push_heap(heap.begin(), heap.end(), cmp);
    return;
  }
  if (k == 0) return;
  // Full: the newcomer must rank strictly above the current minimum, so equal scores keep
  // their earlier arrivals and a NaN never gets in.
  const ScoredIndex candidate{score, index};
  if (!cmp(candidate, heap.front())) return;
  std::pop_heap(heap.begin(), heap.end(), cmp);
  heap.back() = candidate;
  std::push_heap(heap.begin(), heap.end(), cmp);
}

void TopK::merge(const TopK& other) {
  if (heap.size() + other.heap.size() > k) {
    for (const ScoredIndex& pair : other.heap) push(pair.first, pair.second);
  } else {
    heap.insert(heap.end(), other.heap.begin(), other.heap.end());
    std::make_heap(heap.begin(), heap.end(), cmp);
  }
}

namespace {

// Every floating-point step of the scoring is rounded on its own, as written, whatever the
// target: a build for a processor with fused multiply-add (-march=native) would otherwise fuse
// a product with the addition after it and change the last bits of scores.
#if defined(__GNUC__) && !defined(__clang__)
#define SEPARATELY_ROUNDED __attribute__((optimize("fp-contract=off")))
#else
#define SEPARATELY_ROUNDED  // Clang fuses only within one expression, and the steps are statements
#endif

// Descending score, NaN below every number: the order of BM25 and hybrid results.
bool result_before(const ResultPair& a, const ResultPair& b) {
  return a.second > b.second || (std::isnan(b.second) && !std::isnan(a.second));
}

// The single-precision dot product of e and query. Thirty-two partial sums let the loop run on
// full vector registers; the products are rounded one by one (never fused into multiply-adds).
SEPARATELY_ROUNDED inline __attribute__((always_inline)) float dot_product(const float* e, const float* query,
                                                                        uint64_t dimension) {
  constexpr uint64_t LANES = 32;
  const uint64_t head = dimension - dimension % LANES;
  float partial[LANES] = {};
  for (uint64_t j = 0; j < head; j += LANES) {
    for (uint64_t l = 0; l < LANES; ++l) partial[l] += e[j + l] * query[j + l];
  }
  for (uint64_t l = LANES / 2; l > 0; l /= 2) {
    for (uint64_t m = 0; m < l; ++m) partial[m] += partial[m + l];
  }
  float sum = partial[0];
  for (uint64_t j = head; j < dimension; ++j) sum += e[j] * query[j];
  return sum;
}

// The embedding a few documents ahead is fetched explicitly: each embedding lies in its
// document's arena block, kilobytes away from the next one, where the hardware prefetcher loses
// the stream (a third less time for one thread on 384 dimensions).
inline void prefetch_embedding(const float* e, uint64_t dimension) {
  const char* ahead = reinterpret_cast<const char*>(e);
  for (uint64_t byte = 0; byte < dimension * sizeof(float); byte += 64) __builtin_prefetch(ahead + byte);
}

constexpr uint64_t PREFETCH_AHEAD = 4;

}  // namespace

// Cloned per instruction set and picked at load time, so that a portable build, which targets
// the baseline x86-64, still runs on wide vector registers. Not in a ThreadSanitizer build: the
// clones' resolver runs while the program is relocated, before the sanitizer has started.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
SEPARATELY_ROUNDED void dot_products(const DocumentEntry* entries, uint64_t begin, uint64_t end, const float* query,
                  uint64_t dimension, float* scores) {
  for (uint64_t i = begin; i < end; ++i) {
    if (i + PREFETCH_AHEAD < end) prefetch_embedding(entries[i + PREFETCH_AHEAD].embedding, dimension);
    scores[i - begin] = dot_product(entries[i].embedding, query, dimension);
  }
}

#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
SEPARATELY_ROUNDED void dot_products_at(const DocumentEntry* entries, const uint32_t* indexes, uint64_t count,
                                        const float* query, uint64_t dimension, float* scores) {
  for (uint64_t j = 0; j < count; ++j) {
    if (j + PREFETCH_AHEAD < count) prefetch_embedding(entries[indexes[j + PREFETCH_AHEAD]].embedding, dimension);
    scores[j] = dot_product(entries[indexes[j]].embedding, query, dimension);
  }
}

// BM25+ (Lv and Zhai, CIKM 2011): a term with document frequency df among n documents has
//   idf = ln(1 + (n - df + 0.5) / (df + 0.5)),
// positive even for a term in every document; n - df is taken as an unsigned difference.
double bm25_idf(uint64_t n, int32_t df) {
  const double rest = static_cast<double>(n - static_cast<uint64_t>(static_cast<int64_t>(df)));
  return std::log((rest + 0.5) / (static_cast<double>(df) + 0.5) + 1.0);
}

// One matching term contributes
//   idf * ((k1 + 1) * tf / (k1 * (1 - b + b * dl / avgdl) + tf) + delta).
// k1 saturates term frequency, b scales length normalisation, delta lower-bounds the gain of any
// match (delta = 0 gives BM25). The steps are in this order, so that every search sums the same
// bits.
SEPARATELY_ROUNDED double bm25_term_score(double idf, double tf, double dl, double avgdl, double k1, double b, double delta) {
  double r = dl / avgdl;
  r = r * b;
  r = r + (1 - b);
  r = r * k1;
  r = r + tf;
  double s = (k1 + 1) * tf;
  s = s / r;
  s = s + delta;
  return s * idf;
}

// Weighted reciprocal-rank fusion (Cormack et al., SIGIR 2009) with the constant 60: a document
// at 1-based rank r of a list gains weight / (60 + r) from it. Only the ranks count: the two
// kinds of score are never compared.
SEPARATELY_ROUNDED double rrf_gain(size_t position, double weight) {
  constexpr double RRF_K = 60.0;
  return (1.0 / ((static_cast<double>(position) + RRF_K) + 1.0)) * weight;
}

namespace {

SEPARATELY_ROUNDED void add_ranks(boost::unordered_flat_map<uint64_t, double>& fused,
                                  const std::vector<ScoredIndex>& list, double weight) {
  for (size_t p = 0; p < list.size(); ++p) {
    double& score = fused[list[p].second];
    score = rrf_gain(p, weight) + score;
  }
}

}  // namespace

// ---- Vector search ----

void VectorStore::scan(ScanQuery* const* queries, size_t count_of_queries) const {
  const uint64_t n = count.load();
  if (!finalized.load() || n == 0) return;
  scan_embeddings(entries, n, dimension, queries, count_of_queries);
}

std::vector<ScoredIndex> VectorStore::search(const float* query, uint64_t k) const {
  std::shared_lock<std::shared_mutex> lock(search_mutex);
  const uint64_t n = count.load();
  if (!finalized.load() || n == 0 || k == 0) return {};
  ScanQuery q;
  q.vector = query;
  q.k = std::min(k, n);
  ScanQuery* batch[] = {&q};
  scan(batch, 1);
  return std::move(q.vector_list);
}

// ---- BM25 search ----

double VectorStore::avg_doc_length() const {
  const uint64_t n = count.load();
  if (n == 0) return 0.0;
  return static_cast<double>(total_doc_length.load()) / static_cast<double>(n);
}

std::vector<ResultPair> VectorStore::search_bm25(const std::vector<std::string>& terms) const {
  if (!finalized.load()) return {};
  const uint64_t n = count.load();
  const double avgdl = avg_doc_length();
  const double k1 = bm25_k1, b = bm25_b, delta = bm25_delta;

  boost::unordered_flat_map<std::string_view, double> idf_cache;
  for (const std::string& term : terms) {
    if (!idf_cache.contains(term)) idf_cache.emplace(term, bm25_idf(n, document_frequency(term)));
  }

  // Terms in query order, duplicates included: a term given twice counts twice.
  std::vector<ResolvedTerm> resolved;
  resolved.reserve(terms.size());
  size_t postings_total = 0;
  for (const std::string& term : terms) {
    ResolvedTerm r;
    if (inverted_index.find(term, [&](const PostingList& list) {
          r.term_id = list.term_id;
          r.postings = &list.entries;
        })) {
      postings_total += r.postings->size();
      resolved.push_back(r);
    } else {
      resolved.push_back(r);
    }
  }

  boost::unordered_flat_map<uint32_t, double> scores;
  scores.reserve(postings_total);
  for (size_t t = 0; t < terms.size(); ++t) {
    const ResolvedTerm& r = resolved[t];
    if (!r.postings) continue;
    const double idf = idf_cache.find(std::string_view(terms[t]))->second;
    for (const uint32_t d : *r.postings) {
      const DocumentEntry& entry = entries[d];
      const int32_t tf = entry.term_freqs.count_of(r.term_id);
      if (tf == 0) continue;
      const double s = bm25_term_score(idf, static_cast<double>(tf), static_cast<double>(entry.doc_length), avgdl,
                                       k1, b, delta);
      double& total = scores[d];
      total = s + total;
    }
  }

  std::vector<ResultPair> result;
  result.reserve(scores.size());
  for (const auto& [d, score] : scores) result.emplace_back(d, score);
  std::sort(result.begin(), result.end(), result_before);
  return result;
}

// ---- Hybrid search ----

std::vector<double> VectorStore::keyword_scores(const std::vector<std::string>& terms) const {
  const uint64_t n = count.load();
  const double avgdl = avg_doc_length();
  const double k1 = bm25_k1, b = bm25_b, delta = bm25_delta;
  // Each document's keyword score is the sum, from 0 and in query-term order, of the
  // contributions of the terms it holds. Walking the posting lists term by term adds the same
  // contributions to each document in the same order, so the sums are bit for bit those of a
  // lookup of every term in every document, while documents without any query term cost nothing.
  std::vector<double> scores(static_cast<size_t>(n), 0.0);
  for (const std::string& term : terms) {
    const double idf = bm25_idf(n, document_frequency(term));
    ResolvedTerm r;
    inverted_index.find(term, [&](const PostingList& list) {
      r.term_id = list.term_id;
      r.postings = &list.entries;
    });
    if (!r.postings) continue;
    for (const uint32_t d : *r.postings) {
      const DocumentEntry& entry = entries[d];
      const int32_t tf = entry.term_freqs.count_of(r.term_id);
      if (tf == 0) continue;
      scores[d] += bm25_term_score(idf, static_cast<double>(tf), static_cast<double>(entry.doc_length), avgdl, k1,
                                   b, delta);
    }
  }
  return scores;
}

std::vector<ResultPair> VectorStore::fuse(const std::vector<ScoredIndex>& vector_list,
                                          const std::vector<ScoredIndex>& keyword_list, double vector_weight,
                                          double keyword_weight, uint64_t k) {
  boost::unordered_flat_map<uint64_t, double> fused;
  fused.reserve(vector_list.size() + keyword_list.size());
  add_ranks(fused, vector_list, vector_weight);
  add_ranks(fused, keyword_list, keyword_weight);
  std::vector<ResultPair> result;
  result.reserve(fused.size());
  for (const auto& [d, score] : fused) result.emplace_back(d, score);
  std::sort(result.begin(), result.end(), result_before);
  if (result.size() > k) result.resize(static_cast<size_t>(k));
  return result;
}

std::vector<ResultPair> VectorStore::search_hybrid(const float* query, const std::vector<std::string>& terms,
                                                   double vector_weight, double keyword_weight,
                                                   uint64_t k) const {
  std::shared_lock<std::shared_mutex> lock(search_mutex);
  const uint64_t n = count.load();
  if (!finalized.load() || k == 0 || n == 0) return {};
  const uint64_t top = std::min(k, n);
  const std::vector<double> keyword = keyword_scores(terms);
  ScanQuery q;
  q.vector = query;
  q.k = top;
  q.keyword_scores = keyword.data();
  q.keyword_k = top;
  ScanQuery* batch[] = {&q};
  scan(batch, 1);
  return fuse(q.vector_list, q.keyword_list, vector_weight, keyword_weight, top);
}
