#include "js_arguments.h"

#include <cmath>
#include <optional>

#include "async_operation.h"
#include "search/scoring.h"

namespace {

constexpr const char* OPTIONS_ERROR = "VectorStore options: ";

// Embeddings at least this long are read by the compiled JavaScript copy (ReadNumbers).
constexpr uint32_t FAST_READ_LENGTH = 16;
// Beyond this the copy's buffer would be sized from a length that a sparse Array can claim
// without holding the elements; such Arrays are read element by element.
constexpr uint32_t FAST_READ_MAX_LENGTH = 1u << 24;

// Nesting beyond this in a where object is refused (a cycle would never end).
constexpr int MAX_FILTER_DEPTH = 64;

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

}  // namespace

std::string ReadString(const Napi::Value& value) { return value.As<Napi::String>().Utf8Value(); }
uint32_t ReadUint32(const Napi::Value& value) { return value.As<Napi::Number>().Uint32Value(); }
double ReadDouble(const Napi::Value& value) { return value.As<Napi::Number>().DoubleValue(); }
bool ReadBool(const Napi::Value& value) { return value.As<Napi::Boolean>().Value(); }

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

void CheckOptionKeys(const Napi::CallbackInfo& info) {
  if (info.Length() < 2 || info[1].Type() != napi_object || info[1].IsArray()) return;
  const Napi::Object options = info[1].As<Napi::Object>();
  const Napi::Array keys = options.GetPropertyNames();
  for (uint32_t i = 0; i < keys.Length(); ++i) {
    const Napi::Value key = keys.Get(i);
    if (!options.HasOwnProperty(key)) continue;
    const std::string name = key.ToString().Utf8Value();
    if (name != "analyzer" && name != "bm25" && name != "capacity") {
      throw Napi::TypeError::New(info.Env(), std::string(OPTIONS_ERROR) + "unknown key '" + name +
                                                 "' (analyzer, bm25, capacity)");
    }
  }
}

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
    throw Napi::TypeError::New(env, std::string(OPTIONS_ERROR) + "analyzer must be the name of one: " +
                                    Analyzer::knownNames() + ", not " + TypeName(name));
  }
  const std::string text = ReadString(name);
  const std::optional<Analyzer> analyzer = Analyzer::fromName(text);
  if (!analyzer) {
    throw Napi::TypeError::New(env, std::string(OPTIONS_ERROR) + "unknown analyzer '" + text +
                                    "': expected " + Analyzer::knownNames());
  }
  return *analyzer;
}

uint64_t ReadCapacityOption(const Napi::CallbackInfo& info) {
  // Read after ReadAnalyzerOption, which refuses options that are not an object.
  if (info.Length() < 2 || info[1].IsUndefined()) return MAX_DOCUMENTS;
  const Napi::Env env = info.Env();
  const Napi::Value capacity = info[1].As<Napi::Object>().Get("capacity");
  if (capacity.IsUndefined()) return MAX_DOCUMENTS;
  if (!capacity.IsNumber()) {
    throw Napi::TypeError::New(env, std::string(OPTIONS_ERROR) + "capacity must be a number, not " + TypeName(capacity));
  }
  const double value = capacity.As<Napi::Number>().DoubleValue();
  if (!(value >= 1 && value <= static_cast<double>(MAX_CAPACITY)) || value != std::floor(value)) {
    throw Napi::RangeError::New(env, std::string(OPTIONS_ERROR) + "capacity must be a whole number of documents from 1 to " +
                                         std::to_string(MAX_CAPACITY) + ", not " + capacity.ToString().Utf8Value());
  }
  return static_cast<uint64_t>(value);
}

BM25Option ReadBM25Option(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  BM25Option option;
  if (info.Length() < 2 || info[1].IsUndefined()) return option;
  const Napi::Value bm25 = info[1].As<Napi::Object>().Get("bm25");
  if (bm25.IsUndefined()) return option;
  if (bm25.Type() != napi_object || bm25.IsArray()) {
    throw Napi::TypeError::New(env, std::string(OPTIONS_ERROR) + "bm25 must be an object such as "
                                    "{ k1: 1.2, b: 0.75, delta: 0 }, not " + TypeName(bm25));
  }
  const Napi::Object parameters = bm25.As<Napi::Object>();
  const Napi::Array keys = parameters.GetPropertyNames();
  for (uint32_t i = 0; i < keys.Length(); ++i) {
    const std::string key = keys.Get(i).ToString().Utf8Value();
    if (key != "k1" && key != "b" && key != "delta") {
      throw Napi::TypeError::New(env, std::string(OPTIONS_ERROR) + "unknown bm25 parameter '" + key +
                                      "': expected k1, b or delta");
    }
  }
  auto read = [&](const char* name, std::optional<double>& into) {
    const Napi::Value value = parameters.Get(name);
    if (value.IsUndefined()) return;
    if (!value.IsNumber()) {
      throw Napi::TypeError::New(env, std::string(OPTIONS_ERROR) + "bm25." + name + " must be a number, not " +
                                      TypeName(value));
    }
    into = ReadDouble(value);
  };
  read("k1", option.k1);
  read("b", option.b);
  read("delta", option.delta);
  return option;
}

namespace {

// How JavaScript writes a value that is not finite.
const char* NonFiniteName(double x) { return std::isnan(x) ? "NaN" : x > 0 ? "Infinity" : "-Infinity"; }

}  // namespace

std::vector<float> CheckQuery(Napi::Env env, FloatVector&& query, uint64_t dimension) {
  if (query.type != napi_float32_array) {
    throw Napi::Error::New(env, std::string("Query vector must be a Float32Array, got ") + TypedArrayName(query.type));
  }
  if (query.length != dimension) {
    throw Napi::Error::New(env, "Query vector length mismatch: expected " + std::to_string(dimension) + ", got " +
                                    std::to_string(query.length));
  }
  for (size_t i = 0; i < query.values.size(); ++i) {
    if (!std::isfinite(query.values[i])) {
      throw Napi::RangeError::New(env, "Query vector must hold finite numbers: element " + std::to_string(i) + " is " +
                                           NonFiniteName(query.values[i]));
    }
  }
  return std::move(query.values);
}

std::string ReadPath(const Napi::Value& value) {
  std::string path = ReadString(value);
  if (path.find('\0') != std::string::npos) {
    Napi::TypeError error = Napi::TypeError::New(value.Env(), "path must be a string without null bytes");
    error.Set("code", Napi::String::New(value.Env(), "ERR_INVALID_ARG_VALUE"));
    throw error;
  }
  return path;
}

double ReadWeight(const Napi::Value& value, const char* name) {
  const double weight = ReadDouble(value);
  if (!std::isfinite(weight) || weight < 0) {
    throw Napi::RangeError::New(value.Env(), std::string(name) + " must be a finite number of at least 0, got " +
                                                 (std::isfinite(weight) ? value.ToString().Utf8Value() : NonFiniteName(weight)));
  }
  return weight;
}

// Each product and each addition is rounded on its own, even in a build for a processor with
// fused multiply-add.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("fp-contract=off")))
#endif
void NormalizeQuery(std::vector<float>& query) {
  float sum = 0.0f;
  for (const float x : query) sum += x * x;
  scale_to_unit_length(query.data(), query.size(), sum);
}

FilterValue ReadFilterValue(const Napi::Value& value, int depth) {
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

namespace {

// A reader's own function, made by the factory lib/native_helpers.js handed over.
Napi::FunctionReference MakeHelper(Napi::Env env, Napi::FunctionReference JsHelpers::*factory) {
  const Napi::FunctionReference& make = EnvironmentHelpers(env).*factory;
  if (make.IsEmpty()) {
    throw Napi::Error::New(env, "vecfuse: the addon was loaded without its JavaScript helpers (load it through the package)");
  }
  return Napi::Persistent(make.Call({}).As<Napi::Function>());
}

}  // namespace

void UseHelpers(const Napi::CallbackInfo& info) {
  JsHelpers& helpers = EnvironmentHelpers(info.Env());
  helpers.make_read_numbers = Napi::Persistent(info[0].As<Napi::Function>());
  helpers.make_metadata_parts = Napi::Persistent(info[1].As<Napi::Function>());
}

// Reads the numbers of an embedding Array in element order, the length read again before each
// element, refusing the first element that is not a number with the number conversion's
// TypeError. A short array is read element by element through Node-API; a long one by a small
// JavaScript function (lib/native_helpers.js, one per reader), that copies the elements into a Float64Array in
// one pass: each Node-API element read costs about as much as everything else the document
// does, while the compiled loop reads an element in a few nanoseconds. Both paths read the same
// elements in the same order, so getters run alike and the same value is refused.
void DocumentReader::ReadNumbers(Napi::Env env, const Napi::Array& array, std::vector<double>& numbers) {
  numbers.clear();
  const uint32_t length = array.Length();  // a value that is not an Array throws here
  if (length < FAST_READ_LENGTH || length > FAST_READ_MAX_LENGTH) {
    for (uint32_t i = 0; i < array.Length(); ++i) numbers.push_back(ReadDouble(array.Get(i)));
    return;
  }
  if (read_numbers.IsEmpty()) read_numbers = MakeHelper(env, &JsHelpers::make_read_numbers);
  Napi::Value result = read_numbers.Call({array});
  if (!result.IsTypedArray()) {
    // The first value that is not a number: refused by the same conversion as element reads.
    ReadDouble(result.As<Napi::Array>().Get(uint32_t(0)));
  }
  Napi::TypedArrayOf<double> copied = result.As<Napi::TypedArrayOf<double>>();
  numbers.assign(copied.Data(), copied.Data() + copied.ElementLength());
}

DocumentKeys::DocumentKeys(Napi::Env env)
    : id(Napi::String::New(env, "id")),
      text(Napi::String::New(env, "text")),
      metadata(Napi::String::New(env, "metadata")),
      embedding(Napi::String::New(env, "embedding")) {}

void DocumentReader::ReadText(const Napi::Value& value, std::string& out) {
  napi_env env = value.Env();
  size_t units = 0;
  if (napi_get_value_string_utf16(env, value, nullptr, 0, &units) != napi_ok) {
    out = ReadString(value);  // not a string: refused by the conversion, with its message
    return;
  }
  // Every UTF-16 unit takes at most three bytes (a surrogate pair two units and four bytes), so
  // the text is written in one pass, without its length measured first.
  const size_t room = 3 * units + 1;
  if (text_scratch.size() < room) text_scratch.resize(room);
  size_t written = 0;
  if (napi_get_value_string_utf8(env, value, text_scratch.data(), room, &written) != napi_ok) {
    out = ReadString(value);
    return;
  }
  out.assign(text_scratch.data(), written);
}

void DocumentReader::Read(Napi::Env env, const Napi::Value& document, DocumentInput& input, bool typed,
                          const DocumentKeys& keys) {
  Napi::Object object = document.As<Napi::Object>();
  ReadText(object.Get(keys.id), input.id);
  input.has_id = true;
  ReadText(object.Get(keys.text), input.text);
  Napi::Value metadata = object.Get(keys.metadata);
  Napi::Object holder = metadata.As<Napi::Object>();
  Napi::Value embedding = holder.Get(keys.embedding);
  if (typed && embedding.IsTypedArray() &&
      embedding.As<Napi::TypedArray>().TypedArrayType() == napi_float32_array) {
    Napi::Float32Array floats = embedding.As<Napi::Float32Array>();
    input.typed = true;
    input.floats.assign(floats.Data(), floats.Data() + floats.ElementLength());
  } else {
    ReadNumbers(env, embedding.As<Napi::Array>(), input.numbers);
  }
  if (metadata_parts.IsEmpty()) metadata_parts = MakeHelper(env, &JsHelpers::make_metadata_parts);
  const Napi::Value parts = metadata_parts.Call({metadata});
  if (parts.IsNull()) {
    input.metadata_before = "{\"embedding\":";
    input.metadata_after = "}";
    return;
  }
  const std::string text = ReadString(parts);
  const size_t split = text.find('\0');
  input.metadata_before.assign(text, 0, split);
  input.metadata_after.assign(text, split + 1);
}
