#include "vector_store.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simdjson.h"
#include "vector_store_loader.h"
#include "thread_pool.h"

// ---- Allocation failures --------------------------------------------------------------------
// The test binary's operator new fails, on the thread that arms it, once a given number of
// allocations have succeeded, and from then on (memory that has run out stays out): every
// allocation of a call can be made the first to fail in turn.

namespace {
thread_local long allocations_before_failure = -1;  // -1: no failure armed
thread_local bool fail_only_once = false;           // the armed failure, then success again

void* allocate_or_fail(size_t size) noexcept {
  if (allocations_before_failure == 0) {
    if (fail_only_once) allocations_before_failure = -1;
    return nullptr;
  }
  if (allocations_before_failure > 0) --allocations_before_failure;
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(size_t size) {
  if (void* p = allocate_or_fail(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  if (void* p = allocate_or_fail(size)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate_or_fail(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate_or_fail(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

// Reads the keyword index whole, for the invariant checks.
class VectorStoreTestAccess {
 public:
  template <class Fn>
  static void for_each_term(const VectorStore& store, Fn&& fn) {
    std::vector<std::string> terms;
    store.inverted_index.for_each([&](const std::string& term, const PostingList&) { terms.push_back(term); });
    for (const std::string& term : terms) fn(term, store.postings(term), store.document_frequency(term));
  }
};

namespace {

// Adds one document given as JSON text, the way the binding does.
ErrorCode add_json(VectorStore& store, const std::string& json) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  simdjson::ondemand::document document;
  if (auto error = parser.iterate(padded).get(document)) return from_json_error(error);
  return store.add_document(document);
}

// Adds, capturing what the store wrote to standard error.
ErrorCode add_json_capture(VectorStore& store, const std::string& json, std::string& err) {
  testing::internal::CaptureStderr();
  ErrorCode code = add_json(store, json);
  err = testing::internal::GetCapturedStderr();
  return code;
}

std::string doc_json(const std::string& id, const std::string& text, const std::string& embedding) {
  return "{\"id\":\"" + id + "\",\"text\":\"" + text + "\",\"metadata\":{\"embedding\":[" + embedding + "]}}";
}

// Checks the store's invariants: slots below count filled and later ones empty, every
// document frequency equal to its posting list's length with each index below count once,
// and the length total.
void expect_invariants(const VectorStore& store) {
  const uint64_t n = store.size();
  uint64_t total = 0;
  std::set<std::string> terms;
  for (uint64_t i = 0; i < n; ++i) {
    const DocumentEntry& e = store.get_entry(i);
    ASSERT_NE(e.id.data, nullptr) << "slot " << i;
    ASSERT_TRUE(store.get_dimension() == 0 || e.embedding != nullptr) << "slot " << i;
    total += e.doc_length;
  }
  if (n < MAX_DOCUMENTS) {
    const DocumentEntry& next = store.get_entry(n);
    EXPECT_EQ(next.id.data, nullptr);
    EXPECT_EQ(next.embedding, nullptr);
  }
  EXPECT_EQ(store.get_total_doc_length(), total);
  // Every term of every document is indexed, and every posting names a document holding it.
  uint64_t postings_total = 0, distinct_total = 0;
  for (uint64_t i = 0; i < n; ++i) distinct_total += store.get_entry(i).term_freqs.size;
  VectorStoreTestAccess::for_each_term(store, [&](const std::string& term, const std::vector<uint64_t>& list,
                                                  int32_t df) {
    EXPECT_EQ(static_cast<size_t>(df), list.size()) << term;
    std::set<uint64_t> seen;
    for (uint64_t d : list) {
      EXPECT_LT(d, n) << term;
      EXPECT_TRUE(seen.insert(d).second) << term << " lists " << d << " twice";
      EXPECT_GT(store.term_frequency(d, term), 0) << term << " in " << d;
    }
    postings_total += list.size();
  });
  EXPECT_EQ(postings_total, distinct_total);
}

}  // namespace

// ---- Error codes ------------------------------------------------------------------------------

TEST(ErrorCodeTest, MessagesAndParserCodes) {
  EXPECT_STREQ(error_message(MEMORY_ALLOCATION_FAILED), "Memory allocation failed");
  EXPECT_STREQ(error_message(CAPACITY_EXCEEDED), "Store capacity exceeded");
  EXPECT_STREQ(error_message(ALREADY_FINALIZED), "Store already finalized, cannot add more documents");
  EXPECT_STREQ(error_message(JSON_FALSE_ATOM_ERROR), "JSON 'false' atom error");
  EXPECT_STREQ(error_message(JSON_NO_SUCH_FIELD), "JSON field not found");
  EXPECT_STREQ(error_message(JSON_TRAILING_CONTENT), "JSON trailing content");
  EXPECT_STREQ(error_message(UNKNOWN_ERROR), "Unknown error");
  EXPECT_STREQ(error_message(static_cast<ErrorCode>(40)), "Unknown error");
  EXPECT_STREQ(error_message(static_cast<ErrorCode>(1000)), "Unknown error");

  // Every parser code: 0-11 by name, 12-31 shifted by 8, anything else JSON_PARSE_ERROR.
  const struct { int parser; uint32_t code; } cases[] = {
      {0, 0},   {1, 11},  {2, 1},   {3, 12},  {4, 13},  {5, 14},  {6, 15},  {7, 16},  {8, 17},
      {9, 18},  {10, 8},  {11, 19}, {12, 20}, {13, 21}, {14, 22}, {15, 23}, {16, 24}, {17, 25},
      {18, 26}, {19, 27}, {20, 28}, {21, 29}, {22, 30}, {23, 31}, {24, 32}, {25, 33}, {26, 34},
      {27, 35}, {28, 36}, {29, 37}, {30, 38}, {31, 39}, {32, 8},  {99, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parser);
    EXPECT_EQ(static_cast<uint32_t>(from_json_error(static_cast<simdjson::error_code>(c.parser))), c.code);
  }
  // The names line up with the parser's own enumeration.
  EXPECT_EQ(from_json_error(simdjson::NO_SUCH_FIELD), JSON_NO_SUCH_FIELD);
  EXPECT_EQ(from_json_error(simdjson::INCORRECT_TYPE), JSON_INCORRECT_TYPE);
  EXPECT_EQ(from_json_error(simdjson::TRAILING_CONTENT), JSON_TRAILING_CONTENT);
  // Each message of the same meaning: the parser's 12-31 map onto codes whose texts name them.
  EXPECT_STREQ(error_message(from_json_error(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)), "JSON incomplete array or object");
  EXPECT_STREQ(error_message(from_json_error(simdjson::EMPTY)), "JSON document empty");
}

// ---- Arena ------------------------------------------------------------------------------------

// write_shortest must write exactly what std::to_chars writes, byte for byte: the numbers of
// every magnitude and kind (subnormal, integral, float-exact, short decimals), so that a
// change of its digit or layout rules shows on the first value that differs.
TEST(WriteShortestTest, WritesWhatToCharsWrites) {
  const char* repeat = std::getenv("VECFUSE_SHORTEST_REPEAT");  // a longer run on request
  const uint64_t scale = repeat ? std::strtoull(repeat, nullptr, 10) : 1;
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 2.5, 9.5, 10.0, 100.0, 1e15, 1e16, 1e17,
                                1e21, 1e22, 1e23, 123456.0, 1234567.0, 0.001, 0.0001, 1e-5, 1e-6, 1e-7,
                                1.5e-7, 5e-324, 2.2250738585072014e-308, 2.2250738585072009e-308,
                                1.7976931348623157e308, 9007199254740992.0, 9007199254740993.0,
                                18446744073709551616.0, 0.30000000000000004, 123.456, 1e100, 1e-100,
                                1.25e-99, 9.999999999999999e99};
  for (int p = -1074; p <= 1023; ++p) {  // every power of two, and its neighbours
    const double d = std::ldexp(1.0, p);
    values.insert(values.end(), {d, std::nextafter(d, 0.0), std::nextafter(d, INFINITY)});
  }
  for (int k = -325; k <= 309; ++k) values.push_back(std::pow(10.0, k));
  std::mt19937_64 random(7);
  for (uint64_t i = 0; i < 400'000 * scale; ++i) {
    const uint64_t bits = random();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
    const uint32_t float_bits = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &float_bits, sizeof f);
    if (std::isfinite(f)) values.push_back(f);
    values.push_back(static_cast<double>(static_cast<float>(std::ldexp(static_cast<double>(bits >> 11), -53) - 0.5)));
    values.push_back(static_cast<double>(bits % 2'000'001) / 1e6 - 1.0);
    values.push_back(static_cast<double>(bits % 100'000'000));
  }
  size_t differing = 0;
  for (double value : values) {
    for (double signed_value : {value, -value}) {
      char ours[SHORTEST_NUMBER_CHARS + 8];
      char theirs[SHORTEST_NUMBER_CHARS + 8];
      const std::string_view a(ours, write_shortest(signed_value, ours) - ours);
      const std::string_view b(theirs,
                               std::to_chars(theirs, theirs + SHORTEST_NUMBER_CHARS, signed_value).ptr - theirs);
      if (a != b && differing++ < 10) ADD_FAILURE() << "wrote " << a << " where to_chars writes " << b;
    }
  }
  EXPECT_EQ(differing, 0u);
}

TEST(ArenaAllocatorTest, BumpsWithAlignmentGaps) {
  ArenaAllocator arena;
  ASSERT_TRUE(arena.ready());
  auto* a = static_cast<char*>(arena.allocate(100, 64));
  auto* b = static_cast<char*>(arena.allocate(100, 64));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
  EXPECT_EQ(b, a + 128);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a[i], 0);

  auto* empty = static_cast<char*>(arena.allocate(0, 64));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(empty) % 64, 0u);
  EXPECT_EQ(empty, a + 256);
  EXPECT_EQ(arena.bytes_used(), 256u);
}

TEST(ArenaAllocatorTest, RefusesRequestsBeyondTheLimits) {
  ArenaAllocator arena;
  EXPECT_EQ(arena.allocate(ArenaAllocator::CHUNK_SIZE + 1, 1), nullptr);
  EXPECT_EQ(arena.allocate(8, 8192), nullptr);
  // Cannot fit a fresh chunk with its gap: refused instead of appending chunks forever.
  EXPECT_EQ(arena.allocate(ArenaAllocator::CHUNK_SIZE - 10, 4096), nullptr);
  EXPECT_EQ(arena.bytes_used(), 0u);
  EXPECT_EQ(arena.chunk_count(), 1u);
}

TEST(ArenaAllocatorTest, AWholeChunkThenANewOne) {
  ArenaAllocator arena;
  void* whole = arena.allocate(ArenaAllocator::CHUNK_SIZE, 64);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(arena.chunk_count(), 1u);
  void* next = arena.allocate(1, 64);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(arena.chunk_count(), 2u);

  // 10 bytes left in a chunk: a request of 20 goes to the next chunk and the 10 stay behind.
  ArenaAllocator other;
  auto* first = static_cast<char*>(other.allocate(ArenaAllocator::CHUNK_SIZE - 10, 64));
  auto* moved = static_cast<char*>(other.allocate(20, 1));
  EXPECT_EQ(other.chunk_count(), 2u);
  EXPECT_FALSE(moved >= first && moved < first + ArenaAllocator::CHUNK_SIZE);
  EXPECT_EQ(other.bytes_used(), ArenaAllocator::CHUNK_SIZE - 10 + 20);
}

TEST(ArenaAllocatorTest, NamesEachFollowingLargePageOnce) {
  ArenaAllocator arena;
  auto* first = static_cast<std::byte*>(arena.allocate(64, 64));
  ASSERT_NE(first, nullptr);
  const uintptr_t page = ArenaAllocator::LARGE_PAGE;
  const uintptr_t next = (reinterpret_cast<uintptr_t>(first) / page + 1) * page;
  auto [begin, length] = arena.page_after(first + 64);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(begin), next);
  EXPECT_EQ(length, page);
  EXPECT_EQ(arena.page_after(first + 64).second, 0u);  // named already
  EXPECT_EQ(arena.page_after(first + 1).second, 0u);   // same page
  // Outside the current chunk, and in the chunk's last large page: nothing to name.
  int outside = 0;
  EXPECT_EQ(arena.page_after(&outside + 1).second, 0u);
  auto* rest = static_cast<std::byte*>(arena.allocate(ArenaAllocator::CHUNK_SIZE - 128, 64));
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(arena.page_after(rest + ArenaAllocator::CHUNK_SIZE - 128).second, 0u);
}

TEST(PageWarmerTest, PopulatesRequestedPagesWithoutChangingThem) {
  const size_t bytes = 8 << 20;
  void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* memory = static_cast<std::byte*>(mapping);
  if (madvise(memory, 4096, MADV_POPULATE_WRITE) != 0) {
    munmap(mapping, bytes);
    GTEST_SKIP() << "this system cannot populate pages ahead";
  }
  {
    PageWarmer warmer;
    warmer.request(memory + (2 << 20), 2 << 20);
    for (int i = 0; i < 2000 && warmer.populated() < (2u << 20); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(warmer.populated(), 2u << 20);
    for (size_t i = 2 << 20; i < (4u << 20); i += 4096) ASSERT_EQ(memory[i], std::byte{0});
    // A request still pending or running when the warmer goes away: the destructor waits for it.
    warmer.request(memory + (4 << 20), 4 << 20);
  }
  munmap(mapping, bytes);
}

TEST(ArenaAllocatorTest, ConcurrentBlocksAreDisjointAndEachFullChunkGetsOneSuccessor) {
  ArenaAllocator arena;
  const int threads = 8;
  const int per_thread = 40'000;  // 8 x 40,000 x 1,000 bytes: about 4.8 chunks
  std::vector<std::vector<char*>> blocks(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      blocks[t].reserve(per_thread);
      for (int i = 0; i < per_thread; ++i) {
        char* p = static_cast<char*>(arena.allocate(1000, 8));
        blocks[t].push_back(p);
        if (p) std::memset(p, t + 1, 1000);
      }
    });
  }
  for (auto& th : pool) th.join();
  std::vector<char*> all;
  for (int t = 0; t < threads; ++t) {
    for (char* p : blocks[t]) {
      ASSERT_NE(p, nullptr);
      // Nobody else wrote into this thread's block.
      ASSERT_EQ(p[0], t + 1);
      ASSERT_EQ(p[999], t + 1);
      all.push_back(p);
    }
  }
  std::sort(all.begin(), all.end());
  for (size_t i = 1; i < all.size(); ++i) ASSERT_GE(all[i] - all[i - 1], 1000) << "overlap";
  // 1,000-byte blocks at alignment 8: 67,108 fit a chunk (the rest is abandoned).
  const uint64_t per_chunk = ArenaAllocator::CHUNK_SIZE / 1000;
  const uint64_t total = uint64_t(threads) * per_thread;
  EXPECT_EQ(arena.chunk_count(), (total + per_chunk - 1) / per_chunk);
}

// ---- Store ------------------------------------------------------------------------------------

TEST(VectorStoreTest, ANewStoreIsEmpty) {
  VectorStore store(384);
  ASSERT_TRUE(store.ready());
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.is_finalized());
  EXPECT_EQ(store.arena_count(), static_cast<size_t>(ThreadPool::shared().slots()));
  for (uint64_t i : {uint64_t(0), MAX_DOCUMENTS - 1}) {
    const DocumentEntry& e = store.get_entry(i);
    EXPECT_EQ(e.embedding, nullptr);
    EXPECT_EQ(e.id.length, 0u);
    EXPECT_EQ(e.text.data, nullptr);
    EXPECT_EQ(e.doc_length, 0u);
    EXPECT_EQ(e.term_freqs.size, 0u);
  }
}

TEST(VectorStoreTest, OneArenaPerThreadThatMayAdd) {
  // The pool's workers and one caller; VECFUSE_THREADS sizes the pool.
  VectorStore store(3);
  EXPECT_EQ(store.arena_count(), static_cast<size_t>(ThreadPool::shared().workers()) + 1);
  EXPECT_GE(store.arena_count(), 1u);
}

TEST(VectorStoreTest, StoresADocumentWhole) {
  VectorStore store(3);
  ASSERT_EQ(add_json(store, R"({"id":"a","text":"x","metadata":{"embedding":[1,2,3]}})"), SUCCESS);
  // The same document with its keys reversed, metadata first.
  ASSERT_EQ(add_json(store, R"({"metadata":{"embedding":[1,2,3]},"text":"x","id":"a"})"), SUCCESS);
  EXPECT_EQ(store.size(), 2u);
  for (uint64_t i = 0; i < 2; ++i) {
    const DocumentEntry& e = store.get_entry(i);
    EXPECT_EQ(e.id.view(), "a");
    EXPECT_EQ(e.text.view(), "x");
    EXPECT_EQ(e.metadata_json.view(), R"({"embedding":[1,2,3]})");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e.embedding) % 64, 0u);
    EXPECT_EQ(e.embedding[0], 1.0f);
    EXPECT_EQ(e.embedding[1], 2.0f);
    EXPECT_EQ(e.embedding[2], 3.0f);
    // Each text is followed by a zero byte in the block.
    EXPECT_EQ(e.id.data[e.id.length], '\0');
    EXPECT_EQ(e.text.data[e.text.length], '\0');
    EXPECT_EQ(e.metadata_json.data[e.metadata_json.length], '\0');
    EXPECT_EQ(e.id.data, reinterpret_cast<const char*>(e.embedding) + 12);
  }
}

TEST(VectorStoreTest, KeepsTheMetadataTextAsWritten) {
  VectorStore store(1);
  const std::string pretty = "{\n  \"id\": \"a\\\"b\",\n  \"text\": \"t\",\n  \"metadata\": {\"note\": \"q\\\"uote\", \"embedding\": [0.5]}\n  \n}";
  ASSERT_EQ(add_json(store, pretty), SUCCESS);
  const DocumentEntry& e = store.get_entry(0);
  EXPECT_EQ(e.id.view(), "a\"b");
  // Up to the next token after the closing brace: the white space before the document's end.
  EXPECT_EQ(e.metadata_json.view(), "{\"note\": \"q\\\"uote\", \"embedding\": [0.5]}\n  \n");
}

TEST(VectorStoreTest, RefusesDocumentsWithTheirCodeAndLine) {
  const struct {
    const char* json;
    ErrorCode code;
    const char* line;
  } cases[] = {
      {R"({"text":"x","metadata":{"embedding":[1,2,3]}})", JSON_NO_SUCH_FIELD, "Missing required field 'id'\n"},
      {R"({"id":"a","metadata":{"embedding":[1,2,3]}})", JSON_NO_SUCH_FIELD, "Missing required field 'text' or 'content'\n"},
      {R"({"id":"a","text":"x"})", JSON_NO_SUCH_FIELD, "Missing required field 'metadata'\n"},
      {R"({"id":"a","text":"x","metadata":{}})", JSON_NO_SUCH_FIELD, "Missing required field 'embedding' inside 'metadata'\n"},
      {R"({"id":"a","text":"x","metadata":null})", JSON_INCORRECT_TYPE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":{}}})", JSON_INCORRECT_TYPE, ""},
      {R"({"id":7,"text":"x","metadata":{"embedding":[1,2,3]}})", JSON_INCORRECT_TYPE, ""},
      {R"({"id":"a","text":7,"content":"c","metadata":{"embedding":[1,2,3]}})", JSON_INCORRECT_TYPE, ""},
      {R"({"id":"a\x","text":"x","metadata":{"embedding":[1,2,3]}})", JSON_STRING_ERROR, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2]}})", DIMENSION_MISMATCH, "Wrong embedding dimension: expected 3, got 2\n"},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,3,4,5]}})", DIMENSION_MISMATCH, "Too many embedding values: expected 3, got at least 4\n"},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,3,"4"]}})", JSON_INCORRECT_TYPE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,1e400]}})", JSON_NUMBER_ERROR, ""},
      // Beyond the float range: an infinity once stored, refused instead.
      {R"({"id":"a","text":"x","metadata":{"embedding":[1e39,2,3]}})", JSON_NUMBER_OUT_OF_RANGE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,3.5e38,3]}})", JSON_NUMBER_OUT_OF_RANGE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,-1.5e308]}})", JSON_NUMBER_OUT_OF_RANGE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,-]}})", JSON_INCORRECT_TYPE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,1.]}})", JSON_NUMBER_ERROR, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,nan]}})", JSON_INCORRECT_TYPE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,inf]}})", JSON_INCORRECT_TYPE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,-inf]}})", JSON_INCORRECT_TYPE, ""},
      {R"([{"id":"a","text":"x","metadata":{"embedding":[1,2,3]}}])", JSON_INCORRECT_TYPE, ""},
      {R"({"id":"a","text":"x","metadata":{"embedding":[1,2,3])", JSON_INCOMPLETE_ARRAY_OR_OBJECT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    VectorStore store(3);
    std::string err;
    EXPECT_EQ(add_json_capture(store, c.json, err), c.code);
    EXPECT_EQ(err, c.line);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.term_count(), 0u);
    EXPECT_EQ(store.get_total_doc_length(), 0u);
  }
}

// An allocation that fails anywhere inside an add, whichever it is: the document is refused with
// "Memory allocation failed" and leaves no trace (no slot, no count, no posting), or it is stored
// whole. Searches afterwards see only whole documents. Both the one-by-one path and the staged
// path of loaders and the binding, each failure point in turn until an add meets none.
TEST(VectorStoreTest, AFailedAllocationLeavesNoTrace) {
  const std::string body = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi";
  for (const bool staged : {false, true}) {
    bool reached_the_end = false;
    for (long fail_at = 0; fail_at < 10000 && !reached_the_end; ++fail_at) {
      SCOPED_TRACE((staged ? "staged, failure at allocation " : "one by one, failure at allocation ") +
                   std::to_string(fail_at));
      VectorStore store(3);
      ASSERT_EQ(add_json(store, doc_json("a", "alpha words", "1,0,0")), SUCCESS);
      ASSERT_EQ(add_json(store, doc_json("b", "beta words", "0,1,0")), SUCCESS);
      // A new thread: its scratch buffers start empty, so they must grow during the add.
      ErrorCode code = SUCCESS;
      bool injected = false;
      std::string err;
      std::thread adder([&] {
        simdjson::ondemand::parser parser;
        const std::string json = doc_json("c", body, "0,0,1");
        simdjson::padded_string padded(json);
        simdjson::ondemand::document document;
        ASSERT_EQ(parser.iterate(padded).get(document), simdjson::SUCCESS);
        IndexBatch batch;
        testing::internal::CaptureStderr();
        allocations_before_failure = fail_at;
        code = staged ? store.add_document(document, nullptr, batch) : store.add_document(document);
        injected = allocations_before_failure == 0;
        allocations_before_failure = -1;
        if (staged) store.flush_index(batch);
        err = testing::internal::GetCapturedStderr();
      });
      adder.join();
      reached_the_end = !injected;
      if (code == SUCCESS) {
        ASSERT_EQ(store.size(), 3u);
        EXPECT_EQ(store.get_entry(2).id.view(), "c");
        EXPECT_EQ(store.get_entry(2).text.view(), body);
      } else {
        EXPECT_EQ(code, MEMORY_ALLOCATION_FAILED);
        EXPECT_EQ(store.size(), 2u);
        EXPECT_EQ(store.document_frequency("gamma"), 0);
        EXPECT_EQ(store.get_total_doc_length(), 4u);
      }
      if (err.empty()) {
        expect_invariants(store);
      } else {
        // A failure while the keyword index itself grew (the one-by-one path applies its updates
        // within the add): the document is stored and said to be indexed only in part; no
        // posting names a document that does not count the term.
        const std::string line = "Error indexing a document: Memory allocation failed\n";
        for (size_t at = 0; at < err.size(); at += line.size()) EXPECT_EQ(err.substr(at, line.size()), line);
        EXPECT_EQ(code, SUCCESS);
        VectorStoreTestAccess::for_each_term(store, [&](const std::string& term, const std::vector<uint64_t>& list,
                                                        int32_t) {
          for (uint64_t d : list) EXPECT_GT(store.term_frequency(d, term), 0) << term;
        });
      }
      store.finalize();
      const float query[3] = {0, 0, 1};
      const auto nearest = store.search(query, 5);
      ASSERT_EQ(nearest.size(), store.size());
      if (code == SUCCESS) EXPECT_EQ(nearest[0].second, 2u);
      EXPECT_EQ(store.search_bm25({"words"}).size(), 2u);
    }
    EXPECT_TRUE(reached_the_end);
  }
}

// A file's parse step with one allocation refused, each in turn (the padded copy, the parser's
// string buffer and indexes, the store's own): the file is refused with "Memory allocation
// failed" or its documents are added whole, and the parser serves the next file. The parser's
// string buffer once went unchecked, and the parse wrote through a null pointer.
TEST(VectorStoreTest, AFileParseWithAnAllocationRefused) {
  const std::string file = "[" + doc_json("a", "alpha beta", "1,0,0") + "," + doc_json("b", std::string(3000, 'w'), "0,1,0") + "]";
  bool reached_the_end = false;
  for (long fail_at = 0; fail_at < 10000 && !reached_the_end; ++fail_at) {
    SCOPED_TRACE("failure at allocation " + std::to_string(fail_at));
    VectorStore store(3);
    simdjson::ondemand::parser parser(1 << 20);
    std::string err;
    std::thread parse([&] {
      testing::internal::CaptureStderr();
      fail_only_once = true;
      allocations_before_failure = fail_at;
      VectorStoreLoader::parseAndAddDocuments(&store, "P", file.data(), file.size(), parser, false);
      reached_the_end = allocations_before_failure != -1;  // the parse met no failure
      allocations_before_failure = -1;
      fail_only_once = false;
      err = testing::internal::GetCapturedStderr();
    });
    parse.join();
    if (err.empty()) {
      EXPECT_EQ(store.size(), 2u);
    } else if (err.rfind("Error parsing P: ", 0) == 0) {
      EXPECT_EQ(err, "Error parsing P: Memory allocation failed\n");
      EXPECT_EQ(store.size(), 0u);
    } else {
      // Refused inside a document: that document's line, the other one stored whole.
      EXPECT_TRUE(err == "Error adding document from P: Memory allocation failed\n" ||
                  err == "Error indexing a document: Memory allocation failed\n")
          << err;
      EXPECT_GE(store.size(), 1u);
    }
    for (uint64_t i = 0; i < store.size(); ++i) {
      const DocumentEntry& e = store.get_entry(i);
      const bool a = e.id.view() == "a";
      ASSERT_TRUE(a || e.id.view() == "b");
      EXPECT_EQ(e.text.view(), a ? "alpha beta" : std::string(3000, 'w'));
      EXPECT_EQ(e.embedding[0], a ? 1.0f : 0.0f);
      EXPECT_EQ(e.embedding[1], a ? 0.0f : 1.0f);
    }
    // The same parser reads the next file.
    testing::internal::CaptureStderr();
    VectorStoreLoader::parseAndAddDocuments(&store, "Q", file.data(), file.size(), parser, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    store.finalize();
    const float query[3] = {1, 0, 0};
    EXPECT_EQ(store.search(query, 10).size(), store.size());
  }
  EXPECT_TRUE(reached_the_end);
}

// reserve_parser with one allocation refused, each in turn: it reports MEMALLOC, or the parser it
// leaves has every buffer and reads a document; either way it serves the next text. Without it
// the parser took a refused string buffer for success and wrote through a null pointer.
TEST(VectorStoreTest, ReserveParserChecksEveryBuffer) {
  const std::string json = doc_json("a", std::string(5000, 'q'), "1,2,3");
  bool reached_the_end = false;
  for (long fail_at = 0; fail_at < 100 && !reached_the_end; ++fail_at) {
    SCOPED_TRACE("failure at allocation " + std::to_string(fail_at));
    simdjson::ondemand::parser parser;
    fail_only_once = true;
    allocations_before_failure = fail_at;
    const simdjson::error_code reserved = reserve_parser(parser, json.size());
    reached_the_end = allocations_before_failure != -1;
    allocations_before_failure = -1;
    fail_only_once = false;
    EXPECT_TRUE(reserved == simdjson::SUCCESS || reserved == simdjson::MEMALLOC) << reserved;
    if (reserved != simdjson::SUCCESS) ASSERT_EQ(reserve_parser(parser, json.size()), simdjson::SUCCESS);
    EXPECT_GE(parser.capacity(), json.size());
    VectorStore store(3);
    simdjson::padded_string padded(json);
    simdjson::ondemand::document document;
    ASSERT_EQ(parser.iterate(padded).get(document), simdjson::SUCCESS);
    ASSERT_EQ(store.add_document(document), SUCCESS);
    EXPECT_EQ(store.get_entry(0).text.view(), std::string(5000, 'q'));
  }
  EXPECT_TRUE(reached_the_end);
  // Room follows the largest text met, a little more; beyond the maximum capacity the parser's own
  // refusal stands.
  simdjson::ondemand::parser parser(100000);
  ASSERT_EQ(reserve_parser(parser, 10), simdjson::SUCCESS);
  EXPECT_LT(parser.capacity(), 10000u);
  ASSERT_EQ(reserve_parser(parser, 50000), simdjson::SUCCESS);
  EXPECT_GE(parser.capacity(), 50000u);
  EXPECT_LE(parser.capacity(), 60000u);
  EXPECT_EQ(reserve_parser(parser, 200000), simdjson::SUCCESS);
  EXPECT_LE(parser.capacity(), 100000u);
}

TEST(VectorStoreTest, DimensionZeroTakesOnlyEmptyEmbeddings) {
  VectorStore store(0);
  EXPECT_EQ(add_json(store, doc_json("a", "x", "")), SUCCESS);
  std::string err;
  EXPECT_EQ(add_json_capture(store, doc_json("b", "x", "1"), err), DIMENSION_MISMATCH);
  EXPECT_EQ(err, "Too many embedding values: expected 0, got at least 1\n");
  store.finalize();
  EXPECT_TRUE(store.is_finalized());
  EXPECT_EQ(store.size(), 1u);
}

// Each document's body is its "text", or its "content" when it has no "text": documents using
// either key may follow one another in any order, and none is refused for the key it uses.
TEST(VectorStoreTest, EachBodyIsItsTextOrElseItsContent) {
  const struct {
    const char* json;
    ErrorCode code;
    const char* body;
    const char* line;
  } cases[] = {
      {R"({"id":"a","content":"c","metadata":{"embedding":[1]}})", SUCCESS, "c", ""},
      {R"({"id":"b","text":"t","metadata":{"embedding":[1]}})", SUCCESS, "t", ""},
      {R"({"id":"c","content":"c2","metadata":{"embedding":[1]}})", SUCCESS, "c2", ""},
      {R"({"id":"d","content":"ignored","text":"t2","metadata":{"embedding":[1]}})", SUCCESS, "t2", ""},
      {R"({"id":"e","text":"t3","content":"ignored","metadata":{"embedding":[1]}})", SUCCESS, "t3", ""},
      // A "text" that is no string is refused; "content" is not tried instead.
      {R"({"id":"f","text":7,"content":"c","metadata":{"embedding":[1]}})", JSON_INCORRECT_TYPE, nullptr, ""},
      {R"({"id":"g","metadata":{"embedding":[1]}})", JSON_NO_SUCH_FIELD, nullptr,
       "Missing required field 'text' or 'content'\n"},
  };
  VectorStore store(1);
  std::vector<std::string> bodies;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string err;
    EXPECT_EQ(add_json_capture(store, c.json, err), c.code);
    EXPECT_EQ(err, c.line);
    if (c.body) bodies.emplace_back(c.body);
  }
  ASSERT_EQ(store.size(), bodies.size());
  for (uint64_t i = 0; i < store.size(); ++i) EXPECT_EQ(store.get_entry(i).text.view(), bodies[i]);
  expect_invariants(store);
}

TEST(VectorStoreTest, CountsTermsIntoTheIndex) {
  VectorStore store(1);
  ASSERT_EQ(add_json(store, doc_json("a", "Hello hello HELLO world", "1")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("b", "", "1")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("c", "world, again.", "1")), SUCCESS);
  const DocumentEntry& a = store.get_entry(0);
  EXPECT_EQ(a.doc_length, 4u);
  EXPECT_EQ(a.term_freqs.size, 2u);
  EXPECT_EQ(store.term_frequency(0, "hello"), 3);
  EXPECT_EQ(store.term_frequency(0, "world"), 1);
  EXPECT_EQ(store.term_frequency(0, "Hello"), 0);
  EXPECT_EQ(store.get_entry(1).doc_length, 0u);
  EXPECT_EQ(store.get_entry(2).doc_length, 4u);  // world , again .
  EXPECT_EQ(store.document_frequency("world"), 2);
  EXPECT_EQ(store.postings("world"), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(store.postings("hello"), (std::vector<uint64_t>{0}));
  EXPECT_EQ(store.document_frequency("."), 1);
  EXPECT_EQ(store.get_total_doc_length(), 8u);
  expect_invariants(store);
}

TEST(VectorStoreTest, RefusesAfterFinalizeAndBeyondCapacity) {
  VectorStore store(0);
  const std::string json = doc_json("d", "", "");
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  for (uint64_t i = 0; i < MAX_DOCUMENTS; ++i) {
    simdjson::ondemand::document document;
    ASSERT_EQ(parser.iterate(padded).get(document), simdjson::SUCCESS);
    ASSERT_EQ(store.add_document(document), SUCCESS) << i;
  }
  EXPECT_EQ(store.size(), MAX_DOCUMENTS);
  EXPECT_EQ(add_json(store, json), CAPACITY_EXCEEDED);
  EXPECT_EQ(store.size(), MAX_DOCUMENTS);
  store.finalize();
  std::string err;
  EXPECT_EQ(add_json_capture(store, R"({"no":"id"})", err), ALREADY_FINALIZED);
  EXPECT_EQ(err, "");
}

TEST(VectorStoreTest, ConcurrentAdditionsKeepTheInvariants) {
  VectorStore store(8);
  const int threads = std::max(4u, std::thread::hardware_concurrency());
  const int per_thread = 3000;
  const char* words[] = {"alpha", "beta", "gamma", "delta", "Alpha", "eps", "zeta", "eta", "theta", "iota"};
  std::vector<std::thread> pool;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      simdjson::ondemand::parser parser;
      for (int i = 0; i < per_thread; ++i) {
        std::string text;
        for (int w = 0; w < 5 + (i % 7); ++w) text += std::string(words[(t * 7 + i * 3 + w * w) % 10]) + " ";
        text += "t" + std::to_string(t) + " d" + std::to_string(i % 50) + ".";
        std::string json = doc_json(std::to_string(t) + "-" + std::to_string(i), text, "1,2,3,4,5,6,7,8");
        simdjson::padded_string padded(json);
        simdjson::ondemand::document document;
        if (parser.iterate(padded).get(document) || store.add_document(document) != SUCCESS) failures++;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(store.size(), uint64_t(threads) * per_thread);
  expect_invariants(store);
  EXPECT_EQ(store.document_frequency("t0"), per_thread);
  EXPECT_EQ(static_cast<uint64_t>(store.document_frequency(".")), store.size());
}

TEST(VectorStoreTest, StagedIndexUpdatesGiveTheSameIndex) {
  // The same documents through immediate and through staged index updates, on many threads with
  // flushes at odd points: the same postings (as sets), counts and term tables.
  const int threads = 6, per_thread = 700;
  auto text_of = [](int t, int i) {
    std::string text;
    for (int w = 0; w < 3 + (i * 7 + t) % 11; ++w) text += "w" + std::to_string((t * 13 + i * w) % 97) + " ";
    return text + "end.";
  };
  VectorStore immediate(2), staged(2);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      simdjson::ondemand::parser parser;
      IndexBatch batch;
      for (int i = 0; i < per_thread; ++i) {
        std::string json = doc_json(std::to_string(t) + ":" + std::to_string(i), text_of(t, i), "1,0");
        simdjson::padded_string padded(json);
        simdjson::ondemand::document document;
        simdjson::ondemand::object object;
        ASSERT_EQ(parser.iterate(padded).get(document), simdjson::SUCCESS);
        ASSERT_EQ(document.get_object().get(object), simdjson::SUCCESS);
        ASSERT_EQ(staged.add_document(object, batch), SUCCESS);
        if (i % 97 == 0) staged.flush_index(batch);
      }
      EXPECT_GT(batch.staged_documents(), 0u);
      staged.flush_index(batch);
      EXPECT_EQ(batch.staged_documents(), 0u);
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < per_thread; ++i) {
      ASSERT_EQ(add_json(immediate, doc_json(std::to_string(t) + ":" + std::to_string(i), text_of(t, i), "1,0")), SUCCESS);
    }
  }
  ASSERT_EQ(staged.size(), immediate.size());
  expect_invariants(staged);
  EXPECT_EQ(staged.term_count(), immediate.term_count());
  EXPECT_EQ(staged.get_total_doc_length(), immediate.get_total_doc_length());
  // Slots differ in order; match documents by id.
  std::map<std::string, uint64_t> slot_of;
  for (uint64_t i = 0; i < staged.size(); ++i) slot_of[std::string(staged.get_entry(i).id.view())] = i;
  VectorStoreTestAccess::for_each_term(immediate, [&](const std::string& term, const std::vector<uint64_t>& list,
                                                      int32_t df) {
    EXPECT_EQ(staged.document_frequency(term), df) << term;
    for (uint64_t d : list) {
      const uint64_t s = slot_of[std::string(immediate.get_entry(d).id.view())];
      EXPECT_EQ(staged.term_frequency(s, term), immediate.term_frequency(d, term)) << term;
    }
  });
}

TEST(VectorStoreTest, KnownFloatsStoreWhatParsingStores) {
  // Embeddings written in shortest round-trip form, added once parsed by the store and once with
  // their floats handed over: the same floats bit for bit, the same metadata text and fields.
  const uint64_t dim = 24;
  VectorStore parsed(dim), handed(dim);
  uint64_t seed = 99;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed;
  };
  for (int d = 0; d < 300; ++d) {
    std::vector<double> values(dim);
    std::vector<float> floats(dim);
    std::string numbers;
    for (uint64_t j = 0; j < dim; ++j) {
      double v;
      do {
        const uint64_t bits = next();
        std::memcpy(&v, &bits, sizeof v);
      } while (!std::isfinite(static_cast<float>(v)));  // within the float range, as the store takes
      if (d % 3 == 1) v = static_cast<double>(static_cast<float>(std::ldexp(static_cast<double>(next() >> 11), -60)));
      if (d % 3 == 2) v = std::ldexp(static_cast<double>(next() >> 11), -53) - 0.5;
      values[j] = v;
      floats[j] = static_cast<float>(v);
      char text[32];
      const auto end = std::to_chars(text, text + sizeof text, v).ptr;
      if (j) numbers += ",";
      numbers.append(text, end);
    }
    const std::string json = doc_json("d" + std::to_string(d), "some words " + std::to_string(d), numbers);
    ASSERT_EQ(add_json(parsed, json), SUCCESS);
    simdjson::ondemand::parser parser;
    simdjson::padded_string padded(json);
    simdjson::ondemand::document document;
    ASSERT_EQ(parser.iterate(padded).get(document), simdjson::SUCCESS);
    ASSERT_EQ(handed.add_document(document, floats.data()), SUCCESS);
  }
  ASSERT_EQ(handed.size(), parsed.size());
  for (uint64_t i = 0; i < parsed.size(); ++i) {
    const DocumentEntry& a = parsed.get_entry(i);
    const DocumentEntry& b = handed.get_entry(i);
    ASSERT_EQ(std::memcmp(a.embedding, b.embedding, dim * sizeof(float)), 0) << "document " << i;
    EXPECT_EQ(a.metadata_json.view(), b.metadata_json.view());
    EXPECT_EQ(a.id.view(), b.id.view());
    EXPECT_EQ(a.text.view(), b.text.view());
    EXPECT_EQ(a.doc_length, b.doc_length);
  }
  // A value whose float is an infinity (1e39 written, its float handed over) is refused.
  const uint64_t before = handed.size();
  std::string numbers = "1e39";
  for (uint64_t j = 1; j < dim; ++j) numbers += ",0";
  std::vector<float> floats(dim, 0.0f);
  floats[0] = static_cast<float>(1e39);
  const std::string json = doc_json("inf", "x", numbers);
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  simdjson::ondemand::document document;
  ASSERT_EQ(parser.iterate(padded).get(document), simdjson::SUCCESS);
  EXPECT_EQ(handed.add_document(document, floats.data()), JSON_NUMBER_OUT_OF_RANGE);
  EXPECT_EQ(handed.size(), before);
  expect_invariants(handed);
}

// ---- Finalization -----------------------------------------------------------------------------

TEST(VectorStoreTest, FinalizeScalesEmbeddingsToUnitLengthOnce) {
  VectorStore store(2);
  ASSERT_EQ(add_json(store, doc_json("a", "", "3,4")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("b", "", "0,0")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("c", "", "0.00001,0")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("d", "", "0.0001,0")), SUCCESS);
  store.finalize();
  EXPECT_TRUE(store.is_finalized());
  EXPECT_FLOAT_EQ(store.get_entry(0).embedding[0], 0.6f);
  EXPECT_FLOAT_EQ(store.get_entry(0).embedding[1], 0.8f);
  EXPECT_EQ(store.get_entry(1).embedding[0], 0.0f);
  EXPECT_EQ(store.get_entry(2).embedding[0], 0.00001f);  // squared length below 1e-10
  EXPECT_EQ(store.get_entry(3).embedding[0], 1.0f);
  const float once = store.get_entry(0).embedding[0];
  store.finalize();
  store.normalize_all();
  EXPECT_EQ(store.get_entry(0).embedding[0], once);
  EXPECT_EQ(add_json(store, doc_json("e", "", "1,0")), ALREADY_FINALIZED);
}

TEST(VectorStoreTest, FinalizeSumsLongEmbeddingsWithTheTail) {
  // 19 components: two blocks of eight and a tail of three.
  VectorStore store(19);
  std::string values;
  for (int i = 0; i < 19; ++i) values += (i ? "," : "") + std::to_string(i + 1);
  ASSERT_EQ(add_json(store, doc_json("a", "", values)), SUCCESS);
  store.finalize();
  double norm = 0;
  for (int i = 0; i < 19; ++i) norm += double(store.get_entry(0).embedding[i]) * store.get_entry(0).embedding[i];
  EXPECT_NEAR(norm, 1.0, 1e-6);
  EXPECT_NEAR(store.get_entry(0).embedding[18], 19.0 / std::sqrt(2470.0), 1e-6);
}
