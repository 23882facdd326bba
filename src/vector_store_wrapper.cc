#include "vector_store_wrapper.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "simdjson.h"

namespace {

constexpr const char* DOCUMENT_ADD_ERROR = "Document add error: ";
constexpr const char* JSON_PARSE_ERROR_PREFIX = "JSON parse error: ";
constexpr const char* STORE_ALLOCATION_ERROR = "Cannot create store: ";

// Memory a store holds from construction on besides what it reports as used: its slot table
// and arena mappings, the maps' shards and the wrapper. Reported so that a loop that drops
// stores gets them collected.
constexpr int64_t STORE_BASE_MEMORY = 4 << 20;

// ---- Argument conventions -------------------------------------------------------------------
// Each kind of value is read through exactly one Node-API call. As<T>() checks nothing; the
// conversion after it does and, refused, throws the host's exception (a TypeError for a string,
// number or boolean expected; an Error otherwise), which stops the method on that line.

std::string ReadString(const Napi::Value& value) { return value.As<Napi::String>().Utf8Value(); }
uint32_t ReadUint32(const Napi::Value& value) { return value.As<Napi::Number>().Uint32Value(); }
double ReadDouble(const Napi::Value& value) { return value.As<Napi::Number>().DoubleValue(); }

// ---- Document text --------------------------------------------------------------------------

// Appends s as JSON string content: quote, backslash and control characters escaped, every
// other byte as it is.
void AppendJsonString(std::string& out, const std::string& s) {
  static const char HEX[] = "0123456789abcdef";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// Appends a number in its shortest form that reads back as the same double, so that the store
// keeps the float nearest to the caller's value. A NaN or an infinity is written as a word,
// which is not a JSON number: the store refuses it with "JSON incorrect type".
void AppendNumber(std::string& out, double value) {
  if (std::isnan(value)) { out += "nan"; return; }
  if (std::isinf(value)) { out += value > 0 ? "inf" : "-inf"; return; }
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, result.ptr);
}

}  // namespace

// ---- Class ----------------------------------------------------------------------------------

Napi::Object VectorStoreWrapper::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function cls = DefineClass(env, "VectorStore",
                                   {
                                       InstanceMethod("addDocument", &VectorStoreWrapper::AddDocument),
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
  store.reset();
  if (reported_memory != 0) Napi::MemoryManagement::AdjustExternalMemory(Env(), -reported_memory);
}

void VectorStoreWrapper::ReportMemory(Napi::Env env) {
  const int64_t now = STORE_BASE_MEMORY + static_cast<int64_t>(store->memory_usage());
  if (now != reported_memory) {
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

void VectorStoreWrapper::FinalizeStore(const Napi::CallbackInfo&) { store->finalize(); }

void VectorStoreWrapper::SetBM25Parameters(const Napi::CallbackInfo& info) {
  const double k1 = ReadDouble(info[0]);
  const double b = ReadDouble(info[1]);
  const double delta = info.Length() >= 3 ? ReadDouble(info[2]) : 1.0;
  store->set_bm25_parameters(k1, b, delta);
}

void VectorStoreWrapper::AddDocument(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Value document = info[0];
  Napi::Object object = document.As<Napi::Object>();
  const std::string id = ReadString(object.Get("id"));
  const std::string text = ReadString(object.Get("text"));
  Napi::Value metadata = object.Get("metadata");
  Napi::Array embedding = metadata.As<Napi::Object>().Get("embedding").As<Napi::Array>();

  // {"id":"...","text":"...","metadata":{"embedding":[...]}} with no whitespace.
  std::string json;
  json.reserve(id.size() + text.size() + 48);
  json += "{\"id\":\"";
  AppendJsonString(json, id);
  json += "\",\"text\":\"";
  AppendJsonString(json, text);
  json += "\",\"metadata\":{\"embedding\":[";
  const uint32_t length = embedding.Length();
  json.reserve(json.size() + static_cast<size_t>(length) * 12 + 4);
  for (uint32_t i = 0; i < embedding.Length(); ++i) {
    if (i) json += ',';
    AppendNumber(json, ReadDouble(embedding.Get(i)));
  }
  json += "]}}";

  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  simdjson::ondemand::document parsed;
  if (auto error = parser.iterate(padded).get(parsed)) {
    throw Napi::Error::New(env, std::string(JSON_PARSE_ERROR_PREFIX) + simdjson::error_message(error));
  }
  const ErrorCode code = store->add_document(parsed);
  if (code != SUCCESS) throw Napi::Error::New(env, std::string(DOCUMENT_ADD_ERROR) + error_message(code));
  ReportMemory(env);
}

// ---- Module ---------------------------------------------------------------------------------

static Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  return VectorStoreWrapper::Init(env, exports);
}

NODE_API_MODULE(vecfuse, InitModule)
