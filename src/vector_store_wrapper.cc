#include "vector_store_wrapper.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "simdjson.h"
#include "simple_tokenizer.h"
#include "vector_store_loader.h"

namespace {

constexpr const char* DOCUMENT_ADD_ERROR = "Document add error: ";
constexpr const char* JSON_PARSE_ERROR_PREFIX = "JSON parse error: ";
constexpr const char* STORE_ALLOCATION_ERROR = "Cannot create store: ";

// Memory a store holds from construction on besides what it reports as used: its slot table
// and arena mappings, the maps' shards and the wrapper. Reported so that a loop that drops
// stores gets them collected.
constexpr int64_t STORE_BASE_MEMORY = 4 << 20;
// addDocument reports its growth once it reaches this much.
constexpr int64_t ADD_DOCUMENT_REPORT_STEP = 1 << 20;

// Embeddings at least this long are read by the compiled JavaScript copy (ReadNumbers).
constexpr uint32_t FAST_READ_LENGTH = 16;
// Embeddings at least this long have their numbers written by up to NUMBER_WRITERS threads, in
// parts of NUMBERS_PER_PART (WriteEmbedding); shorter ones cost less than waking the threads.
constexpr size_t PARALLEL_NUMBERS = 128;
constexpr int NUMBER_WRITERS = 6;
constexpr size_t NUMBERS_PER_PART = 32;
// addDocument applies its keyword-index updates this many documents at a time.
constexpr size_t PENDING_INDEX_DOCUMENTS = 256;
// Beyond this the copy's buffer would be sized from a length that a sparse Array can claim
// without holding the elements; such Arrays are read element by element.
constexpr uint32_t FAST_READ_MAX_LENGTH = 1u << 24;

// Copies an Array of numbers into a Float64Array, or returns [value] with the first value that
// is not a number. The length is read again before each element, as a loop over the Array would.
// Embeddings of the usual sizes are copied into one buffer kept from call to call (the result
// is a view of it, read before any other script runs); a call made while another is reading,
// from a getter of its Array, gets a buffer of its own.
constexpr const char* READ_NUMBERS_SOURCE = R"js((function () {
  const KEPT_LENGTH = 4096;
  let shared = new Float64Array(1024);
  let busy = false;
  return function readNumbers(array) {
    const nested = busy;
    let out;
    if (nested) {
      out = new Float64Array(array.length);
    } else {
      if (shared.length < array.length && array.length <= KEPT_LENGTH) shared = new Float64Array(array.length);
      out = shared;
    }
    busy = true;
    try {
      let n = 0;
      for (; n < array.length; n++) {
        const value = array[n];
        if (typeof value !== 'number') return [value];
        if (n === out.length) {
          const grown = new Float64Array(Math.max(array.length, 2 * n + 1));
          grown.set(out);
          out = grown;
        }
        out[n] = value;
      }
      return out.subarray(0, n);
    } finally {
      if (!nested) busy = false;
    }
  };
})())js";

// ---- Argument conventions -------------------------------------------------------------------
// Each kind of value is read through exactly one Node-API call. As<T>() checks nothing; the
// conversion after it does and, refused, throws the host's exception (a TypeError for a string,
// number or boolean expected; an Error otherwise), which stops the method on that line.

std::string ReadString(const Napi::Value& value) { return value.As<Napi::String>().Utf8Value(); }
uint32_t ReadUint32(const Napi::Value& value) { return value.As<Napi::Number>().Uint32Value(); }
double ReadDouble(const Napi::Value& value) { return value.As<Napi::Number>().DoubleValue(); }
bool ReadBool(const Napi::Value& value) { return value.As<Napi::Boolean>().Value(); }

// A query vector as read from a typed array (napi_get_typedarray_info; anything else is refused
// with the host's invalid-argument Error): its element type, its length and, when its elements
// are 32-bit floats, a copy of them. Whether it fits the store is checked once every argument of
// the method has been read (CheckQuery).
struct FloatVector {
  napi_typedarray_type type;
  size_t length;
  std::vector<float> values;
};

FloatVector ReadFloatVector(const Napi::Value& value) {
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  napi_status status = napi_get_typedarray_info(value.Env(), value, &type, &length, &data, nullptr, nullptr);
  if (status != napi_ok) throw Napi::Error::New(value.Env());
  FloatVector vector{type, length, {}};
  if (type == napi_float32_array && length != 0) {
    const float* floats = static_cast<const float*>(data);
    vector.values.assign(floats, floats + length);
  }
  return vector;
}

// ---- Document text --------------------------------------------------------------------------

// Appends s as JSON string content: quote, backslash and control characters escaped, every
// other byte as it is.
void AppendJsonString(std::string& out, const std::string& s) {
  static const char HEX[] = "0123456789abcdef";
  const char* run = s.data();  // bytes copied as they are, appended a run at a time
  const char* const end = s.data() + s.size();
  for (const char* p = run; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
  }
  out.append(run, end);
}

// Where each part of an embedding's text ends (WriteEmbedding); reused from call to call.
std::vector<char*>& PartEnds() {
  thread_local std::vector<char*> ends;
  return ends;
}

// Writes values[first, last) separated by commas, each in its shortest form that reads back as
// the same double, so that the store keeps the float nearest to the caller's value, and returns
// the end of the text. A NaN or an infinity is written as a word, which is not a JSON number: the
// store refuses it with "JSON incorrect type". p must hold (SHORTEST_NUMBER_CHARS + 1) bytes per
// value.
char* WriteNumbers(const double* first, const double* last, char* p) {
  for (const double* v = first; v < last; ++v) {
    if (v != first) *p++ = ',';
    const double value = *v;
    if (std::isnan(value)) {
      std::memcpy(p, "nan", 3);
      p += 3;
    } else if (std::isinf(value)) {
      const std::string_view word = value > 0 ? "inf" : "-inf";
      std::memcpy(p, word.data(), word.size());
      p += word.size();
    } else {
      p = write_shortest(value, p);
    }
  }
  return p;
}

// Writes the numbers separated by commas at out, which must hold (SHORTEST_NUMBER_CHARS + 1)
// bytes per value, and returns the end of the text. A long embedding is cut into parts of
// NUMBERS_PER_PART values, written at once by up to NUMBER_WRITERS threads of the OpenMP team,
// each part into room of its own, and the parts are then joined in order: writing the digits is
// the larger part of a document's cost, and the team's threads are still awake from the previous
// call when documents come one after another. Parts go to whichever thread is free, so a thread
// that the system runs late holds up little. The text is the same as one thread writes.
char* WriteEmbedding(const std::vector<double>& values, char* const base) {
  constexpr size_t ROOM = SHORTEST_NUMBER_CHARS + 1;
  const size_t n = values.size();
  const int writers = n >= PARALLEL_NUMBERS ? std::min(NUMBER_WRITERS, omp_get_max_threads()) : 1;
  if (writers <= 1) return WriteNumbers(values.data(), values.data() + n, base);
  const size_t parts = (n + NUMBERS_PER_PART - 1) / NUMBERS_PER_PART;
  std::vector<char*>& ends = PartEnds();
  ends.resize(parts);
  // Part w takes values [w * NUMBERS_PER_PART, ...) and writes them at their own offset in base,
  // after a comma unless it is the first.
#pragma omp parallel for num_threads(writers) schedule(dynamic, 1)
  for (size_t w = 0; w < parts; ++w) {
    const size_t first = w * NUMBERS_PER_PART, last = std::min(n, first + NUMBERS_PER_PART);
    char* p = base + first * ROOM;
    if (first > 0) *p++ = ',';
    ends[w] = WriteNumbers(values.data() + first, values.data() + last, p);
  }
  char* p = base;
  for (size_t w = 0; w < parts; ++w) {
    const char* start = base + w * NUMBERS_PER_PART * ROOM;
    const size_t length = static_cast<size_t>(ends[w] - start);
    if (p != start) std::memmove(p, start, length);
    p += length;
  }
  return p;
}

}  // namespace

// Reads the numbers of an embedding Array in element order, the length read again before each
// element, refusing the first element that is not a number with the number conversion's
// TypeError. A short array is read element by element through Node-API; a long one by a small
// JavaScript function, compiled once per store, that copies the elements into a Float64Array in
// one pass: each Node-API element read costs about as much as everything else the document
// does, while the compiled loop reads an element in a few nanoseconds. Both paths read the same
// elements in the same order, so getters run alike and the same value is refused.
const std::vector<double>& VectorStoreWrapper::ReadNumbers(Napi::Env env, const Napi::Array& array) {
  numbers.clear();
  const uint32_t length = array.Length();  // a value that is not an Array throws here
  if (length < FAST_READ_LENGTH || length > FAST_READ_MAX_LENGTH) {
    for (uint32_t i = 0; i < array.Length(); ++i) numbers.push_back(ReadDouble(array.Get(i)));
    return numbers;
  }
  if (read_numbers.IsEmpty()) {
    Napi::Value fn = env.RunScript(READ_NUMBERS_SOURCE);
    read_numbers = Napi::Persistent(fn.As<Napi::Function>());
  }
  Napi::Value result = read_numbers.Call({array});
  if (!result.IsTypedArray()) {
    // The first value that is not a number: refused by the same conversion as element reads.
    ReadDouble(result.As<Napi::Array>().Get(uint32_t(0)));
  }
  Napi::TypedArrayOf<double> copied = result.As<Napi::TypedArrayOf<double>>();
  numbers.assign(copied.Data(), copied.Data() + copied.ElementLength());
  return numbers;
}

// ---- Class ----------------------------------------------------------------------------------

Napi::Object VectorStoreWrapper::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function cls = DefineClass(env, "VectorStore",
                                   {
                                       InstanceMethod("loadDir", &VectorStoreWrapper::LoadDir),
                                       InstanceMethod("loadDirMMap", &VectorStoreWrapper::LoadDirMMap),
                                       InstanceMethod("loadDirAdaptive", &VectorStoreWrapper::LoadDirAdaptive),
                                       InstanceMethod("addDocument", &VectorStoreWrapper::AddDocument),
                                       InstanceMethod("search", &VectorStoreWrapper::Search),
                                       InstanceMethod("searchVector", &VectorStoreWrapper::SearchVector),
                                       InstanceMethod("searchBM25", &VectorStoreWrapper::SearchBM25),
                                       InstanceMethod("searchHybrid", &VectorStoreWrapper::SearchHybrid),
                                       InstanceMethod("normalize", &VectorStoreWrapper::Normalize),
                                       InstanceMethod("finalize", &VectorStoreWrapper::FinalizeStore),
                                       InstanceMethod("isFinalized", &VectorStoreWrapper::IsFinalized),
                                       InstanceMethod("size", &VectorStoreWrapper::Size),
                                       InstanceMethod("setBM25Parameters", &VectorStoreWrapper::SetBM25Parameters),
                                   });
  exports.Set("VectorStore", cls);
  return exports;
}

VectorStoreWrapper::VectorStoreWrapper(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<VectorStoreWrapper>(info) {
  const uint32_t dimension = ReadUint32(info[0]);  // a non-number throws; the base undoes the wrap
  try {
    store = std::make_unique<VectorStore>(dimension);
  } catch (const std::bad_alloc&) {
    store.reset();
  }
  if (!store || !store->ready()) {
    store.reset();
    throw Napi::Error::New(info.Env(), std::string(STORE_ALLOCATION_ERROR) + error_message(MEMORY_ALLOCATION_FAILED));
  }
  ReportMemory(info.Env());
}

VectorStoreWrapper::~VectorStoreWrapper() {
  {
    std::lock_guard<std::mutex> lock(index_mutex);
    index_thread_stopping = true;
  }
  index_wake.notify_one();
  if (index_thread.joinable()) index_thread.join();
  store.reset();
  if (reported_memory != 0) Napi::MemoryManagement::AdjustExternalMemory(Env(), -reported_memory);
}

void VectorStoreWrapper::ReportMemory(Napi::Env env, int64_t step) {
  const int64_t now = STORE_BASE_MEMORY + static_cast<int64_t>(store->memory_usage());
  if (now - reported_memory >= step || reported_memory - now >= step) {
    Napi::MemoryManagement::AdjustExternalMemory(env, now - reported_memory);
    reported_memory = now;
  }
}

Napi::Value VectorStoreWrapper::Size(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(store->size()));
}

Napi::Value VectorStoreWrapper::IsFinalized(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), store->is_finalized());
}

void VectorStoreWrapper::Normalize(const Napi::CallbackInfo&) { store->normalize_all(); }

void VectorStoreWrapper::FinalizeStore(const Napi::CallbackInfo&) {
  FlushPendingIndex();
  store->finalize();
}

void VectorStoreWrapper::FlushPendingIndex() {
  WaitForIndexThread();
  if (pending_index->staged_documents() != 0) store->flush_index(*pending_index);
}

void VectorStoreWrapper::WaitForIndexThread() {
  std::unique_lock<std::mutex> lock(index_mutex);
  index_done.wait(lock, [this] { return handed_index == nullptr; });
}

void VectorStoreWrapper::HandOverPendingIndex() {
  IndexBatch* full = pending_index;
  bool handed = false;
  {
    std::unique_lock<std::mutex> lock(index_mutex);
    index_done.wait(lock, [this] { return handed_index == nullptr; });
    if (!index_thread.joinable()) {
      try {
        index_thread = std::thread([this] { RunIndexThread(); });
      } catch (...) {
        // No thread to be had: the batch is applied here, as it would be without one.
      }
    }
    if (index_thread.joinable()) {
      handed_index = full;
      handed = true;
    }
  }
  if (handed) {
    index_wake.notify_one();
  } else {
    store->flush_index(*full);
  }
  pending_index = full == &index_batches[0] ? &index_batches[1] : &index_batches[0];
}

void VectorStoreWrapper::RunIndexThread() {
  std::unique_lock<std::mutex> lock(index_mutex);
  for (;;) {
    index_wake.wait(lock, [this] { return index_thread_stopping || handed_index != nullptr; });
    if (handed_index == nullptr) return;  // stopping, with nothing left to apply
    IndexBatch* batch = handed_index;
    lock.unlock();
    store->flush_index(*batch);  // safe beside the JavaScript thread's adds, which only stage
    lock.lock();
    handed_index = nullptr;
    index_done.notify_all();
  }
}

void VectorStoreWrapper::SetBM25Parameters(const Napi::CallbackInfo& info) {
  const double k1 = ReadDouble(info[0]);
  const double b = ReadDouble(info[1]);
  const double delta = info.Length() >= 3 ? ReadDouble(info[2]) : 1.0;
  store->set_bm25_parameters(k1, b, delta);
}

// ---- Directory loads ------------------------------------------------------------------------
// Each load finalizes the store; problems with files and documents are lines on standard error.
// A directory that cannot be listed throws an Error naming it and the system's reason, and the
// store is left as it was.

void VectorStoreWrapper::LoadDir(const Napi::CallbackInfo& info) { LoadDirAdaptive(info); }

void VectorStoreWrapper::LoadDirMMap(const Napi::CallbackInfo& info) {
  Load(info, [](VectorStore* store, const std::string& directory, std::error_code& error) {
    return VectorStoreLoader::loadDirectoryMMap(store, directory, error);
  });
}

void VectorStoreWrapper::LoadDirAdaptive(const Napi::CallbackInfo& info) {
  Load(info, [](VectorStore* store, const std::string& directory, std::error_code& error) {
    return VectorStoreLoader::loadDirectoryAdaptive(store, directory, error);
  });
}

template <class Loader>
void VectorStoreWrapper::Load(const Napi::CallbackInfo& info, Loader&& load) {
  const std::string directory = ReadString(info[0]);
  FlushPendingIndex();
  std::error_code error;
  if (!load(store.get(), directory, error)) {
    throw Napi::Error::New(info.Env(), VectorStoreLoader::listingErrorText(directory, error));
  }
  ReportMemory(info.Env());
}

void VectorStoreWrapper::AddDocument(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Value document = info[0];
  Napi::Object object = document.As<Napi::Object>();
  const std::string id = ReadString(object.Get("id"));
  const std::string text = ReadString(object.Get("text"));
  Napi::Value metadata = object.Get("metadata");
  Napi::Array embedding = metadata.As<Napi::Object>().Get("embedding").As<Napi::Array>();

  const std::vector<double>& values = ReadNumbers(env, embedding);

  // {"id":"...","text":"...","metadata":{"embedding":[...]}} with no whitespace, written straight
  // into the parser's padded buffer: the text, then the padding of zero bytes.
  std::string head;
  head.reserve(id.size() + text.size() + 48);
  head += "{\"id\":\"";
  AppendJsonString(head, id);
  head += "\",\"text\":\"";
  AppendJsonString(head, text);
  head += "\",\"metadata\":{\"embedding\":[";
  static constexpr std::string_view TAIL = "]}}";
  const size_t room = head.size() + values.size() * (SHORTEST_NUMBER_CHARS + 1) + TAIL.size();
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[room + simdjson::SIMDJSON_PADDING]);
  size_t length = 0;
  if (buffer) {
    std::memcpy(buffer.get(), head.data(), head.size());
    char* end = WriteEmbedding(values, buffer.get() + head.size());
    std::memcpy(end, TAIL.data(), TAIL.size());
    length = static_cast<size_t>(end + TAIL.size() - buffer.get());
    std::memset(buffer.get() + length, 0, simdjson::SIMDJSON_PADDING);
  }
  // Without the buffer the document is refused below, before the parser reads anything.
  static const char EMPTY[simdjson::SIMDJSON_PADDING] = {};
  const simdjson::padded_string_view padded =
      buffer ? simdjson::padded_string_view(buffer.get(), length, length + simdjson::SIMDJSON_PADDING)
             : simdjson::padded_string_view(EMPTY, 0, simdjson::SIMDJSON_PADDING);

  simdjson::ondemand::parser parser;
  if (!buffer || reserve_parser(parser, length) != simdjson::SUCCESS) {
    throw Napi::Error::New(env, std::string(DOCUMENT_ADD_ERROR) + error_message(MEMORY_ALLOCATION_FAILED));
  }
  simdjson::ondemand::document parsed;
  if (auto error = parser.iterate(padded).get(parsed)) {
    throw Napi::Error::New(env, std::string(JSON_PARSE_ERROR_PREFIX) + simdjson::error_message(error));
  }
  // Numbers written in shortest round-trip form parse back to exactly these values, so when they
  // are all finite and as many as the store wants, their floats are handed over with the text
  // and the store need not parse them again. Otherwise the store parses and judges them itself.
  bool known = values.size() == store->get_dimension();
  known_floats.clear();
  for (size_t i = 0; known && i < values.size(); ++i) {
    known = std::isfinite(values[i]);
    known_floats.push_back(static_cast<float>(values[i]));
  }
  ErrorCode code;
  if (known) {
    // The keyword-index updates wait in a batch and are applied many documents at a time: one
    // lock per shard for all of them, and lookups that follow one another under it.
    code = store->add_document(parsed, known_floats.data(), *pending_index);
    if (pending_index->staged_documents() >= PENDING_INDEX_DOCUMENTS) HandOverPendingIndex();
  } else {
    FlushPendingIndex();  // postings stay in the order of the documents
    code = store->add_document(parsed);
  }
  if (code != SUCCESS) throw Napi::Error::New(env, std::string(DOCUMENT_ADD_ERROR) + error_message(code));
  // Reported in steps: the host's collector sees the same growth, from far fewer calls.
  ReportMemory(env, ADD_DOCUMENT_REPORT_STEP);
}

// ---- Queries --------------------------------------------------------------------------------

namespace {

const char* TypedArrayName(napi_typedarray_type type) {
  switch (type) {
    case napi_int8_array: return "Int8Array";
    case napi_uint8_array: return "Uint8Array";
    case napi_uint8_clamped_array: return "Uint8ClampedArray";
    case napi_int16_array: return "Int16Array";
    case napi_uint16_array: return "Uint16Array";
    case napi_int32_array: return "Int32Array";
    case napi_uint32_array: return "Uint32Array";
    case napi_float32_array: return "Float32Array";
    case napi_float64_array: return "Float64Array";
    case napi_bigint64_array: return "BigInt64Array";
    case napi_biguint64_array: return "BigUint64Array";
#ifdef NODE_API_HAS_FLOAT16_ARRAY
    case napi_float16_array: return "Float16Array";
#endif
  }
  return "another kind of typed array";
}

// The searches read exactly dimension floats from the query, so a query of another length or
// element type never reaches them.
std::vector<float> CheckQuery(Napi::Env env, FloatVector&& query, uint64_t dimension) {
  if (query.type != napi_float32_array) {
    throw Napi::Error::New(env, std::string("Query vector must be a Float32Array, got ") + TypedArrayName(query.type));
  }
  if (query.length != dimension) {
    throw Napi::Error::New(env, "Query vector length mismatch: expected " + std::to_string(dimension) + ", got " +
                                    std::to_string(query.length));
  }
  return std::move(query.values);
}

// Scales the query to unit length in single precision, summing the squares in element order.
// A sum at or below the float nearest to 1e-10 (zero, tiny or NaN) leaves the query as it is.
// Each product and each addition is rounded on its own, even in a build for a processor with
// fused multiply-add.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("fp-contract=off")))
#endif
void NormalizeQuery(std::vector<float>& query) {
  float sum = 0.0f;
  for (const float x : query) sum += x * x;
  if (sum > 1e-10f) {
    const float r = 1.0f / std::sqrt(sum);
    for (float& x : query) x *= r;
  }
}

// A term of a terms array: taken whole, lowercased byte by byte like the tokenizer's terms.
void LowercaseAscii(std::string& term) {
  for (char& c : term) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Whether every byte is below 0x80; 32 bytes a step, since metadata texts run to kilobytes.
bool IsAscii(std::string_view s) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 32 <= s.size(); i += 32) {
    uint64_t w[4];
    std::memcpy(w, s.data() + i, sizeof(w));
    high |= (w[0] | w[1]) | (w[2] | w[3]);
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ull) == 0;
}

// A JavaScript string of the UTF-8 bytes s. Pure ASCII, the common case, is the same string in
// Latin-1, which the host copies without decoding it.
Napi::Value MakeString(napi_env env, std::string_view s) {
  napi_value value;
  const napi_status status = IsAscii(s) ? napi_create_string_latin1(env, s.data(), s.size(), &value)
                                        : napi_create_string_utf8(env, s.data(), s.size(), &value);
  if (status != napi_ok) throw Napi::Error::New(env);
  return Napi::Value(env, value);
}

// The result Array: per pair, in rank order, an object with score, id, text and metadata_json,
// the strings copied from the entry with their lengths (a NUL byte inside survives). The four
// keys are made once per call.
template <class List, class Pair>
Napi::Array BuildResults(Napi::Env env, const VectorStore& store, const List& list, Pair pair_of) {
  Napi::Array results = Napi::Array::New(env, list.size());
  const Napi::String score_key = Napi::String::New(env, "score");
  const Napi::String id_key = Napi::String::New(env, "id");
  const Napi::String text_key = Napi::String::New(env, "text");
  const Napi::String metadata_key = Napi::String::New(env, "metadata_json");
  for (size_t i = 0; i < list.size(); ++i) {
    Napi::HandleScope scope(env);
    const auto [index, score] = pair_of(list[i]);
    const DocumentEntry& entry = store.get_entry(index);
    const std::string_view id = entry.id.view(), text = entry.text.view(), metadata = entry.metadata_json.view();
    Napi::Object result = Napi::Object::New(env);
    result.Set(score_key, Napi::Number::New(env, score));
    result.Set(id_key, MakeString(env, id));
    result.Set(text_key, MakeString(env, text));
    result.Set(metadata_key, MakeString(env, metadata));
    results.Set(static_cast<uint32_t>(i), result);
  }
  return results;
}

Napi::Array Results(Napi::Env env, const VectorStore& store, const std::vector<ScoredIndex>& list) {
  return BuildResults(env, store, list, [](const ScoredIndex& p) {
    return std::pair<uint64_t, double>(p.second, static_cast<double>(p.first));
  });
}

Napi::Array Results(Napi::Env env, const VectorStore& store, const std::vector<ResultPair>& list) {
  return BuildResults(env, store, list, [](const ResultPair& p) { return p; });
}

}  // namespace

Napi::Value VectorStoreWrapper::Search(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  FloatVector query = ReadFloatVector(info[0]);
  const uint32_t k = ReadUint32(info[1]);
  std::string text;
  if (info.Length() >= 3 && info[2].IsString()) text = ReadString(info[2]);
  // Without a query text this is searchVector, which reads the arguments again and takes
  // argument 2, when passed, as its normalize flag.
  if (text.empty()) return SearchVector(info);
  std::vector<float> values = CheckQuery(env, std::move(query), store->get_dimension());
  NormalizeQuery(values);
  const std::vector<std::string> terms = SimpleTokenizer::termList(text);
  return Results(env, *store, store->search_hybrid(values.data(), terms, 0.5, 0.5, k));
}

Napi::Value VectorStoreWrapper::SearchVector(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  FloatVector query = ReadFloatVector(info[0]);
  const uint32_t k = ReadUint32(info[1]);
  const bool normalize = info.Length() >= 3 ? ReadBool(info[2]) : true;
  std::vector<float> values = CheckQuery(env, std::move(query), store->get_dimension());
  if (normalize && !values.empty()) NormalizeQuery(values);
  return Results(env, *store, store->search(values.data(), k));
}

Napi::Value VectorStoreWrapper::SearchBM25(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<std::string> terms;
  const Napi::Value query = info[0];
  if (query.IsString()) {
    terms = SimpleTokenizer::termList(ReadString(query));
  } else if (query.IsArray()) {
    const Napi::Array array = query.As<Napi::Array>();
    for (uint32_t i = 0; i < array.Length(); ++i) {  // the length is read again before each element
      std::string term = ReadString(array.Get(i));
      LowercaseAscii(term);
      if (!term.empty()) terms.push_back(std::move(term));
    }
  }
  // Anything else searches no term at all, which matches nothing.
  return Results(env, *store, store->search_bm25(terms));
}

Napi::Value VectorStoreWrapper::SearchHybrid(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  FloatVector query = ReadFloatVector(info[0]);
  const std::string text = ReadString(info[1]);
  const uint32_t k = ReadUint32(info[2]);
  const double vector_weight = info.Length() >= 4 ? ReadDouble(info[3]) : 0.5;
  const double keyword_weight = info.Length() >= 5 ? ReadDouble(info[4]) : 0.5;
  std::vector<float> values = CheckQuery(env, std::move(query), store->get_dimension());
  NormalizeQuery(values);
  // An empty term list still runs the hybrid search; only search falls back to the vector path.
  const std::vector<std::string> terms = SimpleTokenizer::termList(text);
  return Results(env, *store, store->search_hybrid(values.data(), terms, vector_weight, keyword_weight, k));
}

// ---- Module ---------------------------------------------------------------------------------

static Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  return VectorStoreWrapper::Init(env, exports);
}

NODE_API_MODULE(vecfuse, InitModule)
