#pragma once

// Reading JavaScript values for the binding: the conversions every method reads its arguments
// through, query vectors, the constructor's options, where objects and documents in the
// addDocument shape. Everything here runs on the JavaScript thread. A refused value throws the
// host's exception (the addon is built with C++ exceptions for Node-API) before anything is
// kept, so the method that read it stops on that line and leaves its store as it was.

#include <napi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/analyzer.h"
#include "document_text.h"
#include "filter/filter.h"

// ---- JavaScript helpers ---------------------------------------------------------------------
// The factories of lib/native_helpers.js, which lib/addon.js hands over once per environment as
// the module loads (useHelpers): each document reader makes its functions from them.
struct JsHelpers {
  Napi::FunctionReference make_read_numbers;
  Napi::FunctionReference make_metadata_parts;
};
// useHelpers(makeReadNumbers, makeMetadataParts).
void UseHelpers(const Napi::CallbackInfo& info);

// ---- Argument conventions -------------------------------------------------------------------
// Each kind of value is read through exactly one Node-API call. As<T>() checks nothing; the
// conversion after it does and, refused, throws the host's exception (a TypeError for a string,
// number or boolean expected; an Error otherwise), which stops the method on that line.

std::string ReadString(const Napi::Value& value);
uint32_t ReadUint32(const Napi::Value& value);
double ReadDouble(const Napi::Value& value);
bool ReadBool(const Napi::Value& value);

// A file or directory path: a string (ReadString) without a NUL byte, which the system would
// take as the path's end, so that another file than the one named would be read or written.
// Refused, as Node's fs refuses it, with a TypeError naming the argument, code
// ERR_INVALID_ARG_VALUE.
std::string ReadPath(const Napi::Value& value);

// What JavaScript's typeof says of a value, with null and arrays told apart: for messages.
const char* TypeName(const Napi::Value& value);

// The analyzer named by the constructor's options ({ analyzer }): 'simple' when the options or
// their analyzer are absent or undefined. Options that are not a plain object, an analyzer that
// is not a string and an unknown name are refused with a TypeError naming what was given.
Analyzer ReadAnalyzerOption(const Napi::CallbackInfo& info);
// The constructor's options.capacity: MAX_DOCUMENTS when absent; a TypeError when not a number,
// a RangeError when not a whole number from 1 to MAX_CAPACITY.
uint64_t ReadCapacityOption(const Napi::CallbackInfo& info);
// Throws the TypeError "VectorStore options: unknown key '<key>' ..." for an own key of the
// constructor's options (argument 1, when an object) other than analyzer and bm25.
void CheckOptionKeys(const Napi::CallbackInfo& info);

// The BM25 parameters named by the constructor's options ({ bm25: { k1, b, delta } }), each
// optional: a parameter that is absent or undefined keeps the store's default. Any number is
// taken, as setBM25Parameters takes it. Read after ReadAnalyzerOption, which refuses options
// that are not an object; bm25 that is not a plain object, a parameter that is not a number and
// a key other than the three are refused with a TypeError naming what was given.
struct BM25Option {
  std::optional<double> k1, b, delta;
};
BM25Option ReadBM25Option(const Napi::CallbackInfo& info);

// ---- Query vectors --------------------------------------------------------------------------

// A query vector as read from a typed array (napi_get_typedarray_info; anything else is refused
// with the host's invalid-argument Error): its element type, its length and, when its elements
// are 32-bit floats, a copy of them. Whether it fits the store is checked once every argument of
// the method has been read (CheckQuery).
struct FloatVector {
  napi_typedarray_type type;
  size_t length;
  std::vector<float> values;
};

FloatVector ReadFloatVector(const Napi::Value& value);

// The query's floats, refused with an Error unless it is a Float32Array of dimension values:
// the searches read exactly dimension floats from the query, so a query of another length or
// element type never reaches them. A NaN or an infinity among them is refused with a RangeError
// naming its element: it would score NaN and leave the ranking in no order.
std::vector<float> CheckQuery(Napi::Env env, FloatVector&& query, uint64_t dimension);

// A fusion weight of searchHybrid, read as ReadDouble reads it; a NaN, an infinity or a negative
// number is refused with a RangeError naming the argument (name).
double ReadWeight(const Napi::Value& value, const char* name);

// Scales the query to unit length in single precision, summing the squares in element order
// (scale_to_unit_length: a sum that overflows or is tiny is taken again in double precision).
// An all-zero query stays as it is.
void NormalizeQuery(std::vector<float>& query);

// ---- where ----------------------------------------------------------------------------------

// A where value as written, every JavaScript value taken as it is: its rules are checked once,
// by Filter::compile, which names what it refuses.
FilterValue ReadFilterValue(const Napi::Value& value, int depth = 0);

// ---- Documents ------------------------------------------------------------------------------

// The property names of a document, made once for the documents a call reads.
struct DocumentKeys {
  explicit DocumentKeys(Napi::Env env);
  Napi::String id, text, metadata, embedding;
};

// Reads documents in the addDocument shape into DocumentInputs. Two small JavaScript functions
// do the parts that Node-API does slowly or not at all (copying a long embedding Array, writing
// the metadata as JSON.stringify does); they are compiled on first use and kept by the reader,
// which belongs to one store and is used on the JavaScript thread only.
class DocumentReader {
 public:
  // Reads id, text, metadata, its embedding and the numbers, in that order, then the metadata's
  // other properties as JSON.stringify writes them. A refused value throws its exception before
  // anything is kept. Float32Array embeddings are taken when typed is true (add), as floats
  // (input.typed), which stand for the doubles they widen to.
  void Read(Napi::Env env, const Napi::Value& document, DocumentInput& input, bool typed, const DocumentKeys& keys);

 private:
  // A string's UTF-8 bytes into out, as ReadString reads them (and refuses what it refuses).
  void ReadText(const Napi::Value& value, std::string& out);
  // The numbers of an embedding Array, read in element order into numbers.
  void ReadNumbers(Napi::Env env, const Napi::Array& array, std::vector<double>& numbers);

  Napi::FunctionReference read_numbers;    // made on first use (lib/native_helpers.js)
  Napi::FunctionReference metadata_parts;  // made on first use (lib/native_helpers.js)
  std::string text_scratch;                // room for the strings read
};
