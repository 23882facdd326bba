#include "vector_store_wrapper.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "filter.h"
#include "json_parser.h"
#include "ranked_search.h"
#include "shortest_number.h"
#include "simdjson.h"
#include "thread_pool.h"
#include "vector_store_loader.h"

namespace {

constexpr const char* DOCUMENT_ADD_ERROR = "Document add error: ";
constexpr const char* JSON_PARSE_ERROR_PREFIX = "JSON parse error: ";
constexpr const char* STORE_ALLOCATION_ERROR = "Cannot create store: ";
constexpr const char* OPTIONS_ERROR = "VectorStore options: ";

}  // namespace

// Deletes a store on a worker of the pool (on the calling thread when the pool has none).
void DestroyInBackground(VectorStore* store);

namespace {

// "VectorStore is busy: <operation> in progress".
std::string BusyText(const char* operation) {
  return std::string("VectorStore is busy: ") + operation + " in progress";
}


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
constexpr unsigned NUMBER_WRITERS = 6;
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

// What JavaScript's typeof says of a value, with null and arrays told apart: for messages.
const char* TypeName(const Napi::Value& value) {
  switch (value.Type()) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "a boolean";
    case napi_number: return "a number";
    case napi_string: return "a string";
    case napi_symbol: return "a symbol";
    case napi_function: return "a function";
    case napi_bigint: return "a bigint";
    default: return value.IsArray() ? "an array" : "an object";
  }
}

// The analyzer named by the constructor's options ({ analyzer }): 'simple' when the options or
// their analyzer are absent or undefined. Options that are not a plain object, an analyzer that
// is not a string and an unknown name are refused with a TypeError naming what was given.
Analyzer ReadAnalyzerOption(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 2 || info[1].IsUndefined()) return Analyzer();
  const Napi::Value options = info[1];
  if (options.Type() != napi_object || options.IsArray()) {
    throw Napi::TypeError::New(env, std::string(OPTIONS_ERROR) + "the options must be an object such as "
                                    "{ analyzer: 'english' }, not " + TypeName(options));
  }
  const Napi::Value name = options.As<Napi::Object>().Get("analyzer");
  if (name.IsUndefined()) return Analyzer();
  if (!name.IsString()) {
    throw Napi::TypeError::New(env, std::string(OPTIONS_ERROR) + "analyzer must be 'simple', 'unicode' or "
                                    "'english', not " + TypeName(name));
  }
  const std::string text = ReadString(name);
  const std::optional<Analyzer> analyzer = Analyzer::fromName(text);
  if (!analyzer) {
    throw Napi::TypeError::New(env, std::string(OPTIONS_ERROR) + "unknown analyzer '" + text +
                                    "': expected 'simple', 'unicode' or 'english'");
  }
  return *analyzer;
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
// NUMBERS_PER_PART values, written at once by up to NUMBER_WRITERS threads of the module's pool
// (the caller among them), each part into room of its own, and the parts are then joined in
// order: writing the digits is the larger part of a document's cost. Parts go to whichever
// thread is free, so a thread that the system runs late holds up little. The text is the same as
// one thread writes.
char* WriteEmbedding(const std::vector<double>& values, char* const base) {
  constexpr size_t ROOM = SHORTEST_NUMBER_CHARS + 1;
  const size_t n = values.size();
  ThreadPool& pool = ThreadPool::shared();
  const unsigned writers = n >= PARALLEL_NUMBERS ? std::min<unsigned>(NUMBER_WRITERS, pool.slots()) : 1;
  if (writers <= 1) return WriteNumbers(values.data(), values.data() + n, base);
  const size_t parts = (n + NUMBERS_PER_PART - 1) / NUMBERS_PER_PART;
  std::vector<char*>& ends = PartEnds();
  ends.resize(parts);
  // Part w takes values [w * NUMBERS_PER_PART, ...) and writes them at their own offset in base,
  // after a comma unless it is the first.
  pool.parallel_for(
      parts,
      [&](size_t w, unsigned) {
        const size_t first = w * NUMBERS_PER_PART, last = std::min(n, first + NUMBERS_PER_PART);
        char* p = base + first * ROOM;
        if (first > 0) *p++ = ',';
        ends[w] = WriteNumbers(values.data() + first, values.data() + last, p);
      },
      writers);
  char* p = base;
  for (size_t w = 0; w < parts; ++w) {
    const char* start = base + w * NUMBERS_PER_PART * ROOM;
    const size_t length = static_cast<size_t>(ends[w] - start);
    if (p != start) std::memmove(p, start, length);
    p += length;
  }
  return p;
}

// The metadata object's JSON text around its embedding: [before, after], where before ends with
// "embedding": and after begins after the embedding's value, so that the document's metadata
// text is before + [numbers] + after. Properties come in their own order and are written as
// JSON.stringify writes them (undefined, functions and symbols left out, toJSON and nested
// values as it does). A cycle or a BigInt throws a TypeError naming the property.
constexpr const char* METADATA_PARTS_SOURCE = R"js((function () {
  function replacer(key, value) {
    if (typeof value === 'bigint') {
      throw new TypeError(key === '' ? 'a BigInt cannot be written as JSON' : `property '${key}' holds a BigInt, which cannot be written as JSON`);
    }
    return value;
  }
  return function metadataParts(metadata) {
    let before = '{', after = '', seen = false, first = true;
    for (const key of Object.keys(metadata)) {
      if (key === 'embedding') {
        before += (first ? '' : ',') + '"embedding":';
        first = false;
        seen = true;
        continue;
      }
      let text;
      try {
        text = JSON.stringify(metadata[key], replacer);
      } catch (e) {
        if (e instanceof TypeError) throw new TypeError(`metadata property '${key}': ${e.message}`);
        throw e;
      }
      if (text === undefined) continue;
      const part = (first ? '' : ',') + JSON.stringify(key) + ':' + text;
      first = false;
      if (seen) after += part; else before += part;
    }
    if (!seen) before += (first ? '' : ',') + '"embedding":';
    return [before, after + '}'];
  };
})())js";

// Whether the numbers can be handed to the store as floats with the text: as many as the
// dimension and all finite. Numbers written in shortest round-trip form parse back to exactly
// these values, so the store need not parse them again; otherwise it parses and judges them.
bool KnownFloats(const std::vector<double>& values, uint64_t dimension, std::vector<float>& floats) {
  floats.clear();
  if (values.size() != dimension) return false;
  for (const double v : values) {
    if (!std::isfinite(v)) return false;
    floats.push_back(static_cast<float>(v));
  }
  return true;
}

// {"id":"...","text":"...","metadata":{...,"embedding":[...],...}} with no whitespace, written
// straight into the parser's padded buffer: the text, then the padding of zero bytes. Without
// the buffer (no memory) the parser is given an empty text, and refuses it.
class DocumentText {
 public:
  void build(const DocumentInput& input, bool parallel_numbers) {
    std::string head;
    head.reserve(input.id.size() + input.text.size() + input.metadata_before.size() + 32);
    head += "{\"id\":\"";
    AppendJsonString(head, input.id);
    head += "\",\"text\":\"";
    AppendJsonString(head, input.text);
    head += "\",\"metadata\":";
    head += input.metadata_before;
    head += '[';
    const size_t tail = 1 + input.metadata_after.size() + 1;
    const size_t room = head.size() + input.numbers.size() * (SHORTEST_NUMBER_CHARS + 1) + tail;
    buffer.reset(new (std::nothrow) char[room + simdjson::SIMDJSON_PADDING]);
    length = 0;
    if (!buffer) return;
    std::memcpy(buffer.get(), head.data(), head.size());
    char* start = buffer.get() + head.size();
    char* end = parallel_numbers ? WriteEmbedding(input.numbers, start)
                                 : WriteNumbers(input.numbers.data(), input.numbers.data() + input.numbers.size(), start);
    *end++ = ']';
    std::memcpy(end, input.metadata_after.data(), input.metadata_after.size());
    end += input.metadata_after.size();
    *end++ = '}';
    length = static_cast<size_t>(end - buffer.get());
    std::memset(buffer.get() + length, 0, simdjson::SIMDJSON_PADDING);
  }

  // Whether the text could be written (memory for it was had).
  bool ready() const noexcept { return buffer != nullptr; }

  simdjson::padded_string_view padded() const {
    static const char EMPTY[simdjson::SIMDJSON_PADDING] = {};
    return buffer ? simdjson::padded_string_view(buffer.get(), length, length + simdjson::SIMDJSON_PADDING)
                  : simdjson::padded_string_view(EMPTY, 0, simdjson::SIMDJSON_PADDING);
  }

 private:
  std::unique_ptr<char[]> buffer;
  size_t length = 0;
};

}  // namespace

// Reads the numbers of an embedding Array in element order, the length read again before each
// element, refusing the first element that is not a number with the number conversion's
// TypeError. A short array is read element by element through Node-API; a long one by a small
// JavaScript function, compiled once per store, that copies the elements into a Float64Array in
// one pass: each Node-API element read costs about as much as everything else the document
// does, while the compiled loop reads an element in a few nanoseconds. Both paths read the same
// elements in the same order, so getters run alike and the same value is refused.
void VectorStoreWrapper::ReadNumbers(Napi::Env env, const Napi::Array& array, std::vector<double>& numbers) {
  numbers.clear();
  const uint32_t length = array.Length();  // a value that is not an Array throws here
  if (length < FAST_READ_LENGTH || length > FAST_READ_MAX_LENGTH) {
    for (uint32_t i = 0; i < array.Length(); ++i) numbers.push_back(ReadDouble(array.Get(i)));
    return;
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
  const Analyzer analyzer = ReadAnalyzerOption(info);
  try {
    store = std::make_unique<VectorStore>(dimension, analyzer);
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
    std::unique_lock<std::mutex> lock(pool_ops_mutex);
    pool_ops_left.wait(lock, [this] { return pool_ops == 0; });
  }
  WaitForIndexJob();  // a pool job may still be applying a batch to the store
  // Freeing a large store (its term tables, posting lists and arena chunks) takes hundreds of
  // milliseconds, which the JavaScript thread, where collected objects are finalized, should not
  // wait for: a pool job frees it. Nothing else refers to it by now.
  DestroyInBackground(store.release());
  if (reported_memory != 0) Napi::MemoryManagement::AdjustExternalMemory(Env(), -reported_memory);
}

void VectorStoreWrapper::OperationEntered() {
  std::lock_guard<std::mutex> lock(pool_ops_mutex);
  ++pool_ops;
}

void VectorStoreWrapper::OperationLeft() {
  std::lock_guard<std::mutex> lock(pool_ops_mutex);
  --pool_ops;
  pool_ops_left.notify_all();  // under the lock: the destructor cannot run before it returns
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

void VectorStoreWrapper::Normalize(const Napi::CallbackInfo& info) { FinalizeStore(info); }

void VectorStoreWrapper::FinalizeStore(const Napi::CallbackInfo& info) {
  CheckNotBusy(info.Env(), true);
  FlushPendingIndex();
  store->finalize();
}

void VectorStoreWrapper::FlushPendingIndex() {
  WaitForIndexJob();
  if (pending_index->staged_documents() != 0) store->flush_index(*pending_index);
}

void VectorStoreWrapper::WaitForIndexJob() {
  std::unique_lock<std::mutex> lock(index_mutex);
  index_done.wait(lock, [this] { return handed_index == nullptr; });
}

void VectorStoreWrapper::HandOverPendingIndex() {
  IndexBatch* full = pending_index;
  WaitForIndexJob();
  {
    std::lock_guard<std::mutex> lock(index_mutex);
    handed_index = full;
  }
  // Safe beside the JavaScript thread's adds, which only stage; the destructor waits for it.
  const bool posted = ThreadPool::shared().submit([this, full] {
    store->flush_index(*full);
    std::lock_guard<std::mutex> lock(index_mutex);
    handed_index = nullptr;
    index_done.notify_all();
  });
  if (!posted) {
    store->flush_index(*full);  // no worker: applied here, as it would be without one
    std::lock_guard<std::mutex> lock(index_mutex);
    handed_index = nullptr;
  }
  pending_index = full == &index_batches[0] ? &index_batches[1] : &index_batches[0];
}

void VectorStoreWrapper::SetBM25Parameters(const Napi::CallbackInfo& info) {
  CheckNotBusy(info.Env(), true);
  // Queries in flight read the parameters.
  if (QueryInFlight()) throw Napi::Error::New(info.Env(), BusyText("query"));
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
  CheckNotBusy(info.Env(), true);
  const std::string directory = ReadString(info[0]);
  FlushPendingIndex();
  std::error_code error;
  if (!load(store.get(), directory, error)) {
    throw Napi::Error::New(info.Env(), VectorStoreLoader::listingErrorText(directory, error));
  }
  ReportMemory(info.Env());
}

// Reads a document in the addDocument shape: id, text, metadata, its embedding and the numbers,
// in that order, then the metadata's other properties as JSON.stringify writes them
// (MetadataParts). A refused value throws its exception before anything is kept. Float32Array
// embeddings are taken when typed is true (add), their floats widened to doubles.
void VectorStoreWrapper::ReadDocument(Napi::Env env, const Napi::Value& document, DocumentInput& input, bool typed) {
  Napi::Object object = document.As<Napi::Object>();
  input.id = ReadString(object.Get("id"));
  input.has_id = true;
  input.text = ReadString(object.Get("text"));
  Napi::Value metadata = object.Get("metadata");
  Napi::Object holder = metadata.As<Napi::Object>();
  Napi::Value embedding = holder.Get("embedding");
  if (typed && embedding.IsTypedArray() &&
      embedding.As<Napi::TypedArray>().TypedArrayType() == napi_float32_array) {
    Napi::Float32Array floats = embedding.As<Napi::Float32Array>();
    input.numbers.assign(floats.Data(), floats.Data() + floats.ElementLength());
  } else {
    ReadNumbers(env, embedding.As<Napi::Array>(), input.numbers);
  }
  if (metadata_parts.IsEmpty()) {
    Napi::Value fn = env.RunScript(METADATA_PARTS_SOURCE);
    metadata_parts = Napi::Persistent(fn.As<Napi::Function>());
  }
  Napi::Array parts = metadata_parts.Call({metadata}).As<Napi::Array>();
  input.metadata_before = ReadString(parts.Get(uint32_t(0)));
  input.metadata_after = ReadString(parts.Get(uint32_t(1)));
}

void VectorStoreWrapper::AddDocument(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  CheckNotBusy(env, true);
  // The document is read into locals: a getter that adds another document to this store (a
  // nested call) cannot change what this call has read.
  // Memory that cannot be had for the document's copies is refused like the store refuses it.
  try {
    DocumentInput input;
    ReadDocument(env, info[0], input, false);
    AddPrepared(env, input);
  } catch (const std::bad_alloc&) {
    throw Napi::Error::New(env, std::string(DOCUMENT_ADD_ERROR) + error_message(MEMORY_ALLOCATION_FAILED));
  }
}

void VectorStoreWrapper::AddPrepared(Napi::Env env, const DocumentInput& input) {
  DocumentText text;
  text.build(input, true);
  simdjson::ondemand::parser parser;
  if (!text.ready() || reserve_parser(parser, text.padded().length()) != simdjson::SUCCESS) {
    throw Napi::Error::New(env, std::string(DOCUMENT_ADD_ERROR) + error_message(MEMORY_ALLOCATION_FAILED));
  }
  simdjson::ondemand::document parsed;
  if (auto error = parser.iterate(text.padded()).get(parsed)) {
    throw Napi::Error::New(env, std::string(JSON_PARSE_ERROR_PREFIX) + simdjson::error_message(error));
  }
  ErrorCode code;
  if (KnownFloats(input.numbers, store->get_dimension(), known_floats)) {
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
  CheckNotBusy(env, false);
  FloatVector query = ReadFloatVector(info[0]);
  const uint32_t k = ReadUint32(info[1]);
  std::string text;
  if (info.Length() >= 3 && info[2].IsString()) text = ReadString(info[2]);
  // Without a query text this is searchVector, which reads the arguments again and takes
  // argument 2, when passed, as its normalize flag.
  if (text.empty()) return SearchVector(info);
  std::vector<float> values = CheckQuery(env, std::move(query), store->get_dimension());
  NormalizeQuery(values);
  const std::vector<std::string> terms = store->query_terms(text);
  return Results(env, *store, store->search_hybrid(values.data(), terms, 0.5, 0.5, k));
}

Napi::Value VectorStoreWrapper::SearchVector(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  CheckNotBusy(env, false);
  FloatVector query = ReadFloatVector(info[0]);
  const uint32_t k = ReadUint32(info[1]);
  const bool normalize = info.Length() >= 3 ? ReadBool(info[2]) : true;
  std::vector<float> values = CheckQuery(env, std::move(query), store->get_dimension());
  if (normalize && !values.empty()) NormalizeQuery(values);
  return Results(env, *store, store->search(values.data(), k));
}

Napi::Value VectorStoreWrapper::SearchBM25(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  CheckNotBusy(env, false);
  std::vector<std::string> terms;
  const Napi::Value query = info[0];
  if (query.IsString()) {
    terms = store->query_terms(ReadString(query));
  } else if (query.IsArray()) {
    const Napi::Array array = query.As<Napi::Array>();
    for (uint32_t i = 0; i < array.Length(); ++i) {  // the length is read again before each element
      // Taken whole: lowercased (simple) or folded as the store's analyzer folds, not cut.
      std::string term = store->term_from_word(ReadString(array.Get(i)));
      if (!term.empty()) terms.push_back(std::move(term));
    }
  }
  // Anything else searches no term at all, which matches nothing.
  return Results(env, *store, store->search_bm25(terms));
}

Napi::Value VectorStoreWrapper::SearchHybrid(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  CheckNotBusy(env, false);
  FloatVector query = ReadFloatVector(info[0]);
  const std::string text = ReadString(info[1]);
  const uint32_t k = ReadUint32(info[2]);
  const double vector_weight = info.Length() >= 4 ? ReadDouble(info[3]) : 0.5;
  const double keyword_weight = info.Length() >= 5 ? ReadDouble(info[4]) : 0.5;
  std::vector<float> values = CheckQuery(env, std::move(query), store->get_dimension());
  NormalizeQuery(values);
  // An empty term list still runs the hybrid search; only search falls back to the vector path.
  const std::vector<std::string> terms = store->query_terms(text);
  return Results(env, *store, store->search_hybrid(values.data(), terms, vector_weight, keyword_weight, k));
}

// ---- Asynchronous operations ----------------------------------------------------------------
// An operation is created on the JavaScript thread with its promise and a strong reference to
// the store's object, waits in its store's queue until the concurrency model lets it start, runs
// on a worker of the module's pool, and is handed back to the JavaScript thread through the
// environment's completion channel (a thread-safe function), where it settles and is deleted.

namespace {

// Native jobs that outlive the call that started them, counted per environment (a terminated
// worker waits for its own before its stores are destroyed) and for the whole process (exit
// waits for every one before the module's statics go). Each may carry a cancel flag, which
// teardown sets so that a long load stops at its next file.
class JobTracker {
 public:
  void begin(const std::shared_ptr<std::atomic<bool>>& cancel) {
    std::lock_guard<std::mutex> lock(mutex);
    ++jobs;
    if (cancel) cancels.push_back(cancel);
  }
  void end(const std::shared_ptr<std::atomic<bool>>& cancel) {
    std::lock_guard<std::mutex> lock(mutex);
    --jobs;
    if (cancel) {
      auto it = std::find(cancels.begin(), cancels.end(), cancel);
      if (it != cancels.end()) cancels.erase(it);
    }
    done.notify_all();
  }
  // Sets every cancel flag and waits until no job is left or limit has passed.
  void cancel_and_wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    for (const auto& cancel : cancels) cancel->store(true);
    done.wait_for(lock, limit, [this] { return jobs == 0; });
  }

 private:
  std::mutex mutex;
  std::condition_variable done;
  size_t jobs = 0;
  std::vector<std::shared_ptr<std::atomic<bool>>> cancels;
};

// Never destroyed: exit uses it after other statics may be gone.
JobTracker& ProcessJobs() {
  static JobTracker* jobs = new JobTracker;
  return *jobs;
}

}  // namespace

void DestroyInBackground(VectorStore* store) {
  if (!store) return;
  ProcessJobs().begin(nullptr);  // exit waits for it
  const bool posted = ThreadPool::shared().submit([store] {
    delete store;
    ProcessJobs().end(nullptr);
  });
  if (!posted) {
    delete store;
    ProcessJobs().end(nullptr);
  }
}

namespace {

// How long teardown waits for running jobs: a cancelled load ends at its next file, a query or
// an add within their pass, so this bounds only a system that has stopped running our threads.
constexpr std::chrono::milliseconds TEARDOWN_LIMIT{30'000};

void SettleOperation(Napi::Env env, Napi::Function, void*, AsyncOperation* op);
using Completions = Napi::TypedThreadSafeFunction<void, AsyncOperation, SettleOperation>;

// What the module keeps per environment (the main thread and each worker thread).
struct EnvironmentState {
  Completions completions;
  size_t unsettled = 0;  // operations not yet settled: the channel keeps the loop alive meanwhile
  JobTracker jobs;
  uint64_t next_token = 1;
};

// A job started on the JavaScript thread that the trackers count until it ends.
class TrackedJob {
 public:
  TrackedJob(EnvironmentState* state, std::shared_ptr<std::atomic<bool>> cancel)
      : state(state), cancel(std::move(cancel)) {
    state->jobs.begin(this->cancel);
    ProcessJobs().begin(this->cancel);
  }
  ~TrackedJob() {
    ProcessJobs().end(cancel);
    state->jobs.end(cancel);
  }
  TrackedJob(const TrackedJob&) = delete;
  TrackedJob& operator=(const TrackedJob&) = delete;

 private:
  EnvironmentState* state;
  std::shared_ptr<std::atomic<bool>> cancel;
};

}  // namespace

class AsyncOperation {
 public:
  AsyncOperation(Napi::Env env, VectorStoreWrapper* wrapper, const char* name, bool write)
      : name(name),
        write(write),
        wrapper(wrapper),
        state(env.GetInstanceData<EnvironmentState>()),
        deferred(Napi::Promise::Deferred::New(env)),
        keep_alive(Napi::Persistent(wrapper->Value())),
        cancel(std::make_shared<std::atomic<bool>>(false)),
        token(state->next_token++) {
    if (state->unsettled++ == 0) state->completions.Ref(env);
  }
  virtual ~AsyncOperation() = default;
  AsyncOperation(const AsyncOperation&) = delete;
  AsyncOperation& operator=(const AsyncOperation&) = delete;

  // The work, on a worker of the pool (on the JavaScript thread when the pool has none). Calls
  // Done exactly once, possibly from another thread (a scan that answers it).
  virtual void Run() noexcept = 0;
  // On the JavaScript thread, once Done has handed the operation back: resolve or reject.
  virtual void Settle(Napi::Env env) = 0;

  // On the JavaScript thread: counts the job and posts Run to the pool.
  void Start() {
    job = std::make_unique<TrackedJob>(state, cancel);
    VectorStoreWrapper* const owner = wrapper;  // the operation itself may be gone once Run returns
    owner->OperationEntered();
    if (!ThreadPool::shared().submit([this, owner] {
          Run();
          owner->OperationLeft();
        })) {
      Run();
      owner->OperationLeft();
    }
  }

  // Hands the operation to the JavaScript thread. The job counts as running until the hand-over
  // is posted, so teardown never lets the environment go while a completion is being queued.
  void Done() noexcept {
    std::unique_ptr<TrackedJob> finished = std::move(job);
    const napi_status status = state->completions.NonBlockingCall(this);
    (void)status;  // the environment is closing: the operation is dropped with it
  }

  const char* const name;
  const bool write;
  VectorStoreWrapper* const wrapper;
  EnvironmentState* const state;
  Napi::Promise::Deferred deferred;
  Napi::ObjectReference keep_alive;
  const std::shared_ptr<std::atomic<bool>> cancel;
  const uint64_t token;

 private:
  std::unique_ptr<TrackedJob> job;
};

namespace {

void SettleOperation(Napi::Env env, Napi::Function, void*, AsyncOperation* op) {
  if (env == nullptr) {
    // The environment is being torn down: no JavaScript can run, and its references and promise
    // go with it; only the operation's own memory is freed.
    op->keep_alive.SuppressDestruct();
    delete op;
    return;
  }
  EnvironmentState* state = op->state;
  try {
    op->wrapper->Finished(op);
    Napi::HandleScope scope(env);
    op->Settle(env);
  } catch (const Napi::Error&) {
    // Nothing can be thrown while the environment shuts down.
  }
  delete op;
  if (--state->unsettled == 0) state->completions.Unref(env);
}

// The JSON text of a metadata object without its "embedding" members: the other members as
// they stand, in their order. Hits carry the metadata without the kilobytes of number text,
// which the store holds as floats. The parser's structural index passes over the embedding's
// numbers without reading them one by one. Stored metadata texts are valid objects (the store
// took them from a parse); any other text is returned as it is.
std::string MetadataWithoutEmbedding(std::string_view json) {
  thread_local simdjson::ondemand::parser parser;
  thread_local std::string padded;
  padded.assign(json);
  padded.append(simdjson::SIMDJSON_PADDING, '\0');
  simdjson::ondemand::document document;
  simdjson::ondemand::object object;
  if (parser.iterate(simdjson::padded_string_view(padded.data(), json.size(), padded.size())).get(document) ||
      document.get_object().get(object)) {
    return std::string(json);
  }
  std::string out = "{";
  for (auto field : object) {
    std::string_view key, raw;
    simdjson::ondemand::value value;
    if (field.escaped_key().get(key) || field.value().get(value)) return std::string(json);
    if (key == "embedding") continue;  // left unread: the iteration steps over it
    if (value.raw_json().get(raw)) return std::string(json);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\t' || raw.back() == '\r')) {
      raw.remove_suffix(1);
    }
    if (out.size() > 1) out += ',';
    out += '"';
    out.append(key);
    out += "\":";
    out.append(raw);
  }
  out += '}';
  return out;
}

// One hit as the worker leaves it for the JavaScript thread: the fields asked for, and, when
// explained, where it stood in each list (rank 0: not in that list).
struct HitText {
  double score;
  std::string id, text, metadata, metadata_json;
  std::vector<float> embedding;
  uint32_t vector_rank = 0, keyword_rank = 0;
  double vector_score = 0, keyword_score = 0;
};

// ---- Query controls: where, candidates, explain, fields ----
// The fields a hit may hold besides id and score (query's fields, as bits from lib/async.js).
enum HitField : uint32_t { HIT_TEXT = 1, HIT_METADATA = 2, HIT_METADATA_JSON = 4, HIT_EMBEDDING = 8 };

// Nesting beyond this in a where object is refused (a cycle would never end).
constexpr int MAX_FILTER_DEPTH = 64;

// A where value as written, every JavaScript value taken as it is: its rules are checked once,
// by Filter::compile, which names what it refuses.
FilterValue ReadFilterValue(const Napi::Value& value, int depth = 0) {
  FilterValue v;
  switch (value.Type()) {
    case napi_null: v.type = FilterValue::NULL_VALUE; break;
    case napi_boolean: v.type = FilterValue::BOOLEAN; v.boolean = value.As<Napi::Boolean>().Value(); break;
    case napi_number: v.type = FilterValue::NUMBER; v.number = value.As<Napi::Number>().DoubleValue(); break;
    case napi_string: v.type = FilterValue::STRING; v.text = value.As<Napi::String>().Utf8Value(); break;
    case napi_object: {
      if (depth >= MAX_FILTER_DEPTH) {
        v.type = FilterValue::UNSUPPORTED;
        v.text = "an object nested more than " + std::to_string(MAX_FILTER_DEPTH) + " deep";
        break;
      }
      if (value.IsArray()) {
        const Napi::Array array = value.As<Napi::Array>();
        v.type = FilterValue::ARRAY;
        for (uint32_t i = 0; i < array.Length(); ++i) v.items.push_back(ReadFilterValue(array.Get(i), depth + 1));
        break;
      }
      const Napi::Object object = value.As<Napi::Object>();
      // Own enumerable string keys, in order, as Object.keys gives them.
      napi_value names;
      if (napi_get_all_property_names(value.Env(), object, napi_key_own_only,
                                      static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
                                      napi_key_numbers_to_strings, &names) != napi_ok) {
        throw Napi::Error::New(value.Env());
      }
      const Napi::Array keys(value.Env(), names);
      v.type = FilterValue::OBJECT;
      for (uint32_t i = 0; i < keys.Length(); ++i) {
        const Napi::Value key = keys.Get(i);
        v.members.emplace_back(key.ToString().Utf8Value(), ReadFilterValue(object.Get(key), depth + 1));
      }
      break;
    }
    case napi_undefined: v.type = FilterValue::UNSUPPORTED; v.text = "undefined"; break;
    case napi_function: v.type = FilterValue::UNSUPPORTED; v.text = "a function"; break;
    case napi_symbol: v.type = FilterValue::UNSUPPORTED; v.text = "a symbol"; break;
    case napi_bigint: v.type = FilterValue::UNSUPPORTED; v.text = "a BigInt"; break;
    default: v.type = FilterValue::UNSUPPORTED; v.text = "an external value"; break;
  }
  return v;
}

class QueryOperation : public AsyncOperation {
 public:
  enum Kind : uint32_t { VECTOR = 0, KEYWORD = 1, HYBRID = 2 };

  QueryOperation(Napi::Env env, VectorStoreWrapper* wrapper) : AsyncOperation(env, wrapper, "query", false) {}

  Kind kind = VECTOR;
  std::vector<float> vector;
  std::vector<std::string> terms;
  uint64_t k = 0;
  double vector_weight = 0.5, keyword_weight = 0.5;
  // Query controls: the compiled where (when given), the fusion depth (0: k), explain, fields.
  bool filtered = false;
  Filter where;
  uint64_t candidates = 0;
  bool explain = false;
  uint32_t fields = HIT_TEXT | HIT_METADATA;

  // Every ranking breaks ties by document id; a where keeps its documents out of every list
  // (the scan skips by the set's bits); the keyword rankings are the top k of RankedSearch,
  // not every match; a hybrid query fuses lists candidates deep with RankedSearch::fuse.
  void Run() noexcept override {
    VectorStore& store = wrapper->Store();
    const uint64_t n = store.size();
    if (!store.is_finalized() || n == 0 || k == 0) return Done();
    const RankedSearch search(store);
    if (filtered) allowed = search.matching(where);
    const DocumentSet* const set = filtered ? &allowed : nullptr;
    if (kind == KEYWORD) {
      const std::vector<RankedHit> ranked = search.keyword(terms, k, set);
      for (size_t r = 0; r < ranked.size(); ++r) Collect(store, ranked[r].index, ranked[r].score, 0, 0, r + 1, ranked[r].score);
      return Done();
    }
    const uint64_t depth = std::min(kind == HYBRID && candidates > k ? candidates : k, n);
    if (kind == HYBRID) keyword_list = search.keyword_candidates(terms, depth, set);
    // A pass over every embedding costs about as much whatever part of them a where keeps, so
    // a set of at most one document in GATHER_SHARE is scored on its own instead.
    if (set && set->count() * GATHER_SHARE <= n) {
      Answer(store, search.vector_among(vector.data(), depth, *set));
      return Done();
    }
    scan.vector = vector.data();
    scan.k = depth;
    scan.allow = set ? set->data() : nullptr;
    scan.tie_by_id = true;
    wrapper->Scans().enqueue(store, &scan, [this, &store] {
      std::vector<RankedHit> vector_list;
      vector_list.reserve(scan.vector_list.size());
      for (const ScoredIndex& p : scan.vector_list) vector_list.push_back({static_cast<uint32_t>(p.second), p.first});
      Answer(store, vector_list);
      Done();
    });
  }

  // Hits hold id, score, then the fields asked for in the order text, metadata, metadata_json,
  // embedding, then, explained, vector and keyword ({ rank, score }, each absent for a list the
  // hit is not in).
  void Settle(Napi::Env env) override {
    Napi::Array results = Napi::Array::New(env, hits.size());
    const Napi::String id_key = Napi::String::New(env, "id");
    const Napi::String score_key = Napi::String::New(env, "score");
    const Napi::String text_key = Napi::String::New(env, "text");
    const Napi::String metadata_key = Napi::String::New(env, "metadata");
    const Napi::String metadata_json_key = Napi::String::New(env, "metadata_json");
    const Napi::String embedding_key = Napi::String::New(env, "embedding");
    const Napi::String vector_key = Napi::String::New(env, "vector");
    const Napi::String keyword_key = Napi::String::New(env, "keyword");
    const Napi::String rank_key = Napi::String::New(env, "rank");
    auto place = [&](uint32_t rank, double score) {
      Napi::Object at = Napi::Object::New(env);
      at.Set(rank_key, Napi::Number::New(env, rank));
      at.Set(score_key, Napi::Number::New(env, score));
      return at;
    };
    for (size_t i = 0; i < hits.size(); ++i) {
      Napi::HandleScope scope(env);
      const HitText& h = hits[i];
      Napi::Object hit = Napi::Object::New(env);
      hit.Set(id_key, MakeString(env, h.id));
      hit.Set(score_key, Napi::Number::New(env, h.score));
      if (fields & HIT_TEXT) hit.Set(text_key, MakeString(env, h.text));
      if (fields & HIT_METADATA) hit.Set(metadata_key, MakeString(env, h.metadata));
      if (fields & HIT_METADATA_JSON) hit.Set(metadata_json_key, MakeString(env, h.metadata_json));
      if (fields & HIT_EMBEDDING) {
        Napi::Float32Array embedding = Napi::Float32Array::New(env, h.embedding.size());
        if (!h.embedding.empty()) std::memcpy(embedding.Data(), h.embedding.data(), h.embedding.size() * sizeof(float));
        hit.Set(embedding_key, embedding);
      }
      if (explain && h.vector_rank) hit.Set(vector_key, place(h.vector_rank, h.vector_score));
      if (explain && h.keyword_rank) hit.Set(keyword_key, place(h.keyword_rank, h.keyword_score));
      results.Set(static_cast<uint32_t>(i), hit);
    }
    deferred.Resolve(results);
  }

 private:
  static constexpr uint64_t GATHER_SHARE = 4;

  // The hits of a vector query, or of a hybrid query once its vector list is known.
  void Answer(const VectorStore& store, const std::vector<RankedHit>& vector_list) {
    if (kind == HYBRID) {
      for (const FusedHit& h :
           RankedSearch::fuse(vector_list, keyword_list, vector_weight, keyword_weight, k, store.entry_table())) {
        Collect(store, h.index, h.score, h.vector_rank, h.vector_score, h.keyword_rank, h.keyword_score);
      }
      return;
    }
    for (size_t r = 0; r < vector_list.size(); ++r) {
      Collect(store, vector_list[r].index, vector_list[r].score, r + 1, vector_list[r].score, 0, 0);
    }
  }

  void Collect(const VectorStore& store, uint64_t index, double score, uint64_t vector_rank, double vector_score,
               uint64_t keyword_rank, double keyword_score) {
    const DocumentEntry& entry = store.get_entry(index);
    HitText hit{score, std::string(entry.id.view()), {}, {}, {}, {}, static_cast<uint32_t>(vector_rank),
                static_cast<uint32_t>(keyword_rank), vector_score, keyword_score};
    if (fields & HIT_TEXT) hit.text = entry.text.view();
    if (fields & HIT_METADATA) hit.metadata = MetadataWithoutEmbedding(entry.metadata_json.view());
    if (fields & HIT_METADATA_JSON) hit.metadata_json = entry.metadata_json.view();
    if (fields & HIT_EMBEDDING) hit.embedding.assign(entry.embedding, entry.embedding + store.get_dimension());
    hits.push_back(std::move(hit));
  }

  ScanQuery scan;
  DocumentSet allowed;
  std::vector<RankedHit> keyword_list;
  std::vector<HitText> hits;
};

VectorStoreWrapper* StoreArgument(const Napi::CallbackInfo& info) { return VectorStoreWrapper::FromValue(info[0]); }

// queryAsync(store, kind, vector, text, k, vectorWeight, keywordWeight, normalize, where,
// candidates, explain, fields) -> Promise of hits { id, score, text, metadata (JSON text) } by
// default. The JavaScript layer has checked the query but for where, which is compiled (and
// refused with a TypeError) here; undefined means no where.
Napi::Value QueryAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  const uint32_t kind = ReadUint32(info[1]);
  std::vector<float> vector;
  if (kind != QueryOperation::KEYWORD) {
    vector = CheckQuery(env, ReadFloatVector(info[2]), wrapper->Store().get_dimension());
  }
  std::vector<std::string> terms;
  if (kind != QueryOperation::VECTOR) terms = wrapper->Store().query_terms(ReadString(info[3]));
  const double k = ReadDouble(info[4]);
  const double vector_weight = ReadDouble(info[5]);
  const double keyword_weight = ReadDouble(info[6]);
  const bool normalize = ReadBool(info[7]);
  Filter where;
  const bool filtered = info.Length() > 8 && !info[8].IsUndefined();
  if (filtered) {
    const std::string refused = Filter::compile(ReadFilterValue(info[8]), where);
    if (!refused.empty()) throw Napi::TypeError::New(env, refused);
  }
  const double candidates = info.Length() > 9 ? ReadDouble(info[9]) : 0;
  const bool explain = info.Length() > 10 && ReadBool(info[10]);
  const uint32_t fields = info.Length() > 11 ? ReadUint32(info[11]) : (HIT_TEXT | HIT_METADATA);
  if ((normalize || kind == QueryOperation::HYBRID) && !vector.empty()) NormalizeQuery(vector);

  auto* op = new QueryOperation(env, wrapper);
  op->filtered = filtered;
  op->where = std::move(where);
  op->candidates = candidates >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(candidates);
  op->explain = explain;
  op->fields = fields;
  op->kind = static_cast<QueryOperation::Kind>(kind);
  op->vector = std::move(vector);
  op->terms = std::move(terms);
  op->k = k >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(k);
  op->vector_weight = vector_weight;
  op->keyword_weight = keyword_weight;
  Napi::Promise promise = op->deferred.Promise();
  wrapper->Schedule(op);
  return promise;
}

// ---- load ----

class LoadOperation : public AsyncOperation {
 public:
  enum Mode : uint32_t { ADAPTIVE = 0, MMAP = 1, STREAM = 2 };

  LoadOperation(Napi::Env env, VectorStoreWrapper* wrapper) : AsyncOperation(env, wrapper, "load", true) {}

  std::string directory;
  Mode mode = ADAPTIVE;

  void Run() noexcept override {
    report.cancel = cancel.get();
    LoadOptions options;
    options.report = &report;
    const auto start = std::chrono::steady_clock::now();
    VectorStore* store = &wrapper->Store();
    try {
      switch (mode) {
        case MMAP: listed = VectorStoreLoader::loadDirectoryMMap(store, directory, error, options); break;
        case STREAM: listed = VectorStoreLoader::loadDirectory(store, directory, error, options); break;
        default: listed = VectorStoreLoader::loadDirectoryAdaptive(store, directory, error, options); break;
      }
    } catch (...) {
      // The loaders report their problems as lines; nothing else is expected to reach here.
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Done();
  }

  void Settle(Napi::Env env) override {
    if (!listed) {
      deferred.Reject(Napi::Error::New(env, VectorStoreLoader::listingErrorText(directory, error)).Value());
      return;
    }
    Napi::Object result = Napi::Object::New(env);
    result.Set("files", Napi::Number::New(env, static_cast<double>(report.filesDone.load())));
    result.Set("documents", Napi::Number::New(env, static_cast<double>(report.documents.load())));
    result.Set("rejected", Napi::Number::New(env, static_cast<double>(report.rejected.load())));
    Napi::Array errors = Napi::Array::New(env, report.errors.size());
    for (size_t i = 0; i < report.errors.size(); ++i) {
      Napi::Object line = Napi::Object::New(env);
      line.Set("file", MakeString(env, report.errors[i].file));
      line.Set("message", MakeString(env, report.errors[i].message));
      errors.Set(static_cast<uint32_t>(i), line);
    }
    result.Set("errors", errors);
    result.Set("seconds", Napi::Number::New(env, seconds));
    result.Set("cancelled", Napi::Boolean::New(env, report.cancelled));
    deferred.Resolve(result);
  }

  // Progress as the load's counters stand, read on the JavaScript thread.
  Napi::Object Progress(Napi::Env env) const {
    Napi::Object progress = Napi::Object::New(env);
    progress.Set("files", Napi::Number::New(env, static_cast<double>(report.filesDone.load())));
    progress.Set("filesTotal", Napi::Number::New(env, static_cast<double>(report.filesTotal.load())));
    progress.Set("documents", Napi::Number::New(env, static_cast<double>(report.documents.load())));
    return progress;
  }

  LoadReport report;

 private:
  std::error_code error;
  bool listed = false;
  double seconds = 0;
};

// loadAsync(store, directory, mode, finalize, quiet) -> [Promise of the load's report, token].
// The report carries cancelled, from which the JavaScript layer makes its AbortError.
Napi::Value LoadAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  std::string directory = ReadString(info[1]);
  const uint32_t mode = ReadUint32(info[2]);
  const bool finalize = ReadBool(info[3]);
  const bool quiet = ReadBool(info[4]);
  auto* op = new LoadOperation(env, wrapper);
  op->directory = std::move(directory);
  op->mode = static_cast<LoadOperation::Mode>(mode);
  op->report.finalize = finalize;
  op->report.quiet = quiet;
  Napi::Array result = Napi::Array::New(env, 2);
  result.Set(uint32_t(0), op->deferred.Promise());
  result.Set(uint32_t(1), Napi::Number::New(env, static_cast<double>(op->token)));
  wrapper->Schedule(op);
  return result;
}

// loadProgress(store, token) -> { files, filesTotal, documents } of a load in flight, or null.
Napi::Value LoadProgress(const Napi::CallbackInfo& info) {
  VectorStoreWrapper* wrapper = StoreArgument(info);
  const uint64_t token = static_cast<uint64_t>(ReadDouble(info[1]));
  if (AsyncOperation* op = wrapper->Operation(token)) {
    if (auto* load = dynamic_cast<LoadOperation*>(op)) return load->Progress(info.Env());
  }
  return info.Env().Null();
}

// cancelLoad(store, token): the load stops at its next file (or starts none).
void CancelLoad(const Napi::CallbackInfo& info) {
  VectorStoreWrapper* wrapper = StoreArgument(info);
  const uint64_t token = static_cast<uint64_t>(ReadDouble(info[1]));
  if (AsyncOperation* op = wrapper->Operation(token)) op->cancel->store(true);
}

// ---- add ----

// Marks an async write as reading its arguments for the scope.
class ReadingWriteScope {
 public:
  ReadingWriteScope(VectorStoreWrapper& wrapper, const char* name) : wrapper(wrapper) { wrapper.SetReadingWrite(name); }
  ~ReadingWriteScope() { wrapper.SetReadingWrite(nullptr); }
  ReadingWriteScope(const ReadingWriteScope&) = delete;
  ReadingWriteScope& operator=(const ReadingWriteScope&) = delete;

 private:
  VectorStoreWrapper& wrapper;
};

// Documents in each task of an add: enough to spread a batch's cost of waking threads.
constexpr size_t ADD_DOCUMENTS_PER_TASK = 16;

class AddOperation : public AsyncOperation {
 public:
  explicit AddOperation(Napi::Env env, VectorStoreWrapper* wrapper) : AsyncOperation(env, wrapper, "add", true) {}

  struct Refused {
    uint32_t index;
    bool has_id;
    std::string id;
    std::string message;
  };
  std::vector<DocumentInput> documents;
  std::vector<uint32_t> positions;  // each document's index in the caller's array
  std::vector<Refused> refused;     // documents refused while they were read

  void Run() noexcept override {
    VectorStore& store = wrapper->Store();
    ThreadPool& pool = ThreadPool::shared();
    const size_t n = documents.size();
    const size_t tasks = (n + ADD_DOCUMENTS_PER_TASK - 1) / ADD_DOCUMENTS_PER_TASK;
    std::vector<std::unique_ptr<Slot>> slots(pool.slots());
    std::vector<std::string> messages(n);
    pool.parallel_for(tasks, [&](size_t task, unsigned s) {
      if (cancel->load()) return;  // the environment is going away
      if (!slots[s]) slots[s] = std::make_unique<Slot>();
      Slot& slot = *slots[s];
      const size_t first = task * ADD_DOCUMENTS_PER_TASK, last = std::min(n, first + ADD_DOCUMENTS_PER_TASK);
      for (size_t i = first; i < last; ++i) messages[i] = AddOne(store, documents[i], slot);
      if (slot.batch.staged_documents() >= PENDING_INDEX_DOCUMENTS) store.flush_index(slot.batch);
    });
    for (auto& slot : slots) {
      if (slot) store.flush_index(slot->batch);
    }
    for (size_t i = 0; i < n; ++i) {
      if (messages[i].empty()) {
        ++added;
      } else {
        refused.push_back({positions[i], true, std::move(documents[i].id), std::move(messages[i])});
      }
    }
    documents.clear();
    documents.shrink_to_fit();
    std::sort(refused.begin(), refused.end(), [](const Refused& a, const Refused& b) { return a.index < b.index; });
    Done();
  }

  void Settle(Napi::Env env) override {
    Napi::Object result = Napi::Object::New(env);
    result.Set("added", Napi::Number::New(env, static_cast<double>(added)));
    result.Set("rejected", Napi::Number::New(env, static_cast<double>(refused.size())));
    Napi::Array errors = Napi::Array::New(env, refused.size());
    for (size_t i = 0; i < refused.size(); ++i) {
      Napi::Object error = Napi::Object::New(env);
      error.Set("index", Napi::Number::New(env, refused[i].index));
      error.Set("id", refused[i].has_id ? MakeString(env, refused[i].id) : env.Undefined());
      error.Set("message", MakeString(env, refused[i].message));
      errors.Set(static_cast<uint32_t>(i), error);
    }
    result.Set("errors", errors);
    deferred.Resolve(result);
  }

 private:
  // What one thread of the add keeps from document to document.
  struct Slot {
    simdjson::ondemand::parser parser;
    IndexBatch batch;
    std::vector<float> floats;
  };

  // Adds one document; the text of its refusal, or empty when it was added.
  static std::string AddOne(VectorStore& store, const DocumentInput& input, Slot& slot) {
    DocumentText text;
    text.build(input, false);
    simdjson::ondemand::document parsed;
    if (auto error = slot.parser.iterate(text.padded()).get(parsed)) {
      return std::string(JSON_PARSE_ERROR_PREFIX) + simdjson::error_message(error);
    }
    const ErrorCode code = KnownFloats(input.numbers, store.get_dimension(), slot.floats)
                               ? store.add_document(parsed, slot.floats.data(), slot.batch)
                               : store.add_document(parsed);
    if (code != SUCCESS) return std::string(DOCUMENT_ADD_ERROR) + error_message(code);
    return {};
  }

  size_t added = 0;
};

// addAsync(store, docs) -> Promise of { added, rejected, errors: [{ index, id, message }] }.
// The documents are read here, on the JavaScript thread; a document whose values are refused
// is reported with the conversion's message, and the others go on to the pool.
Napi::Value AddAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  Napi::Array docs = info[1].As<Napi::Array>();
  const uint32_t length = docs.Length();  // not an Array: throws here
  std::vector<DocumentInput> documents;
  std::vector<uint32_t> positions;
  std::vector<AddOperation::Refused> refused;
  documents.reserve(length);
  {
    // A getter that calls a synchronous method on this store meets the busy Error meanwhile.
    ReadingWriteScope reading(*wrapper, "add");
    for (uint32_t i = 0; i < length; ++i) {
      DocumentInput input;
      try {
        wrapper->ReadDocument(env, docs.Get(i), input, true);
      } catch (const Napi::Error& e) {
        refused.push_back({i, input.has_id, input.id, e.Message()});
        continue;
      }
      documents.push_back(std::move(input));
      positions.push_back(i);
    }
  }
  auto* op = new AddOperation(env, wrapper);
  op->documents = std::move(documents);
  op->positions = std::move(positions);
  op->refused = std::move(refused);
  Napi::Promise promise = op->deferred.Promise();
  wrapper->Schedule(op);
  return promise;
}

// storeDimension(store) -> the store's dimension.
Napi::Value StoreDimension(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(StoreArgument(info)->Store().get_dimension()));
}

// Stops long native work of an environment that is being torn down (a worker terminated): sets
// the cancel flags of its jobs and waits for them, before its stores are destroyed.
void CleanupEnvironment(void* data) {
  static_cast<EnvironmentState*>(data)->jobs.cancel_and_wait(TEARDOWN_LIMIT);
}

// At exit: every job of the process is cancelled and waited for, then the pool's threads end,
// before the statics that the jobs use are destroyed.
void CleanupProcess() {
  ProcessJobs().cancel_and_wait(TEARDOWN_LIMIT);
  ThreadPool::stop_shared();
}

}  // namespace

VectorStoreWrapper* VectorStoreWrapper::FromValue(const Napi::Value& value) {
  return Napi::ObjectWrap<VectorStoreWrapper>::Unwrap(value.As<Napi::Object>());
}

void VectorStoreWrapper::CheckNotBusy(Napi::Env env, bool) {
  if (const char* operation = WriteInFlight()) throw Napi::Error::New(env, BusyText(operation));
}

const char* VectorStoreWrapper::WriteInFlight() const {
  if (reading_write) return reading_write;
  for (const AsyncOperation* op : running) {
    if (op->write) return op->name;
  }
  for (const AsyncOperation* op : waiting) {
    if (op->write) return op->name;
  }
  return nullptr;
}

bool VectorStoreWrapper::QueryInFlight() const {
  for (const AsyncOperation* op : running) {
    if (!op->write) return true;
  }
  for (const AsyncOperation* op : waiting) {
    if (!op->write) return true;
  }
  return false;
}

AsyncOperation* VectorStoreWrapper::Operation(uint64_t token) const {
  for (AsyncOperation* op : running) {
    if (op->token == token) return op;
  }
  for (AsyncOperation* op : waiting) {
    if (op->token == token) return op;
  }
  return nullptr;
}

void VectorStoreWrapper::Schedule(AsyncOperation* op) {
  waiting.push_back(op);
  Dispatch();
}

void VectorStoreWrapper::Dispatch() {
  while (!waiting.empty()) {
    AsyncOperation* op = waiting.front();
    const bool write_running = std::any_of(running.begin(), running.end(), [](AsyncOperation* r) { return r->write; });
    if (op->write ? !running.empty() : write_running) return;
    waiting.pop_front();
    running.push_back(op);
    if (op->write) FlushPendingIndex();  // addDocument's staged updates come first
    op->Start();
  }
}

void VectorStoreWrapper::Finished(AsyncOperation* op) {
  running.erase(std::find(running.begin(), running.end(), op));
  if (op->write) ReportMemory(Env());
  Dispatch();
}

// ---- Module ---------------------------------------------------------------------------------

static Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  static std::once_flag process_hook;
  std::call_once(process_hook, [] { std::atexit(CleanupProcess); });
  auto* state = new EnvironmentState;
  state->completions = Completions::New(env, "vecfuse", 0, 1);
  state->completions.Unref(env);
  env.SetInstanceData<EnvironmentState>(state);  // deleted with the environment
  napi_add_env_cleanup_hook(env, CleanupEnvironment, state);
  exports.Set("queryAsync", Napi::Function::New(env, QueryAsync, "queryAsync"));
  exports.Set("storeDimension", Napi::Function::New(env, StoreDimension, "storeDimension"));
  exports.Set("loadAsync", Napi::Function::New(env, LoadAsync, "loadAsync"));
  exports.Set("loadProgress", Napi::Function::New(env, LoadProgress, "loadProgress"));
  exports.Set("cancelLoad", Napi::Function::New(env, CancelLoad, "cancelLoad"));
  exports.Set("addAsync", Napi::Function::New(env, AddAsync, "addAsync"));
  return VectorStoreWrapper::Init(env, exports);
}

NODE_API_MODULE(vecfuse, InitModule)
