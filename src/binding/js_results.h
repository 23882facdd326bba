#pragma once

// Building the JavaScript values the binding returns: the result objects of the synchronous
// searches, the hits of query(), and the reports of load() and add(). The builders run on the
// JavaScript thread; MetadataWithoutEmbedding and the plain structs they read are filled on any
// thread.

#include <napi.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "load/vector_store_loader.h"
#include "query.h"
#include "store/vector_store.h"

class Status;

// A JavaScript string of the UTF-8 bytes s, with its length (a NUL byte inside survives).
Napi::Value MakeString(napi_env env, std::string_view s);

// The result Array of the synchronous searches: per pair, in rank order, an object with score,
// id, text and metadata_json, the strings copied from the store's entry.
Napi::Array Results(Napi::Env env, const VectorStore& store, const std::vector<ScoredIndex>& list);
Napi::Array Results(Napi::Env env, const VectorStore& store, const std::vector<ResultPair>& list);

// ---- query() hits ---------------------------------------------------------------------------

// The fields a hit may hold besides id and score (query's fields, as bits from lib/async.js).
enum HitField : uint32_t { HIT_TEXT = 1, HIT_METADATA = 2, HIT_METADATA_JSON = 4, HIT_EMBEDDING = 8 };

// A field of a hit: size bytes at offset in its HitList's text.
struct HitBytes {
  size_t offset = 0, size = 0;
};

// One hit as the worker leaves it for the JavaScript thread: the fields asked for, and, when
// explained, where it stood in each list (rank 0: not in that list).
struct HitText {
  double score;
  HitBytes id, text, metadata, metadata_json;
  size_t embedding = 0;  // where its numbers start in the list's embeddings, when asked for
  uint32_t vector_rank = 0, keyword_rank = 0;
  double vector_score = 0, keyword_score = 0;
};

// The hits of one query, their bytes in one buffer: a worker fills it, the JavaScript thread
// reads and frees it, and a handful of allocations per query (not four per hit) come from the
// worker's heap and go back from the JavaScript thread, which waits on the worker's heap lock
// for each one.
struct HitList {
  std::string text;
  std::vector<float> embeddings;
  std::vector<HitText> hits;
  size_t dimension = 0;

  // Appends s to text and returns where it stands.
  HitBytes append(std::string_view s) {
    const HitBytes field{text.size(), s.size()};
    text.append(s);
    return field;
  }
  std::string_view view(const HitBytes& field) const { return std::string_view(text).substr(field.offset, field.size); }
  // Appends the hit of placed (its score and, explained, its places) with the fields asked for.
  void add(const VectorStore& store, const PlacedHit& placed, uint32_t fields);
};

// The hits Array: each hit holds id, score, then the fields asked for in the order text,
// metadata, metadata_json, embedding, then, explained, vector and keyword ({ rank, score }, each
// absent for a list the hit is not in).
Napi::Array Hits(Napi::Env env, const HitList& list, uint32_t fields, bool explain);

// Hits may also go over as the text of a JSON array, for JSON.parse on the JavaScript thread: a
// worker writes it, and the JavaScript thread makes one string and parses it, which costs it a
// small part of what setting every field through the engine's API does (a lone query waits for
// that). AppendHitJson appends one hit's object, with the same fields in the same order as Hits:
// the metadata object is the stored text without the embedding (JSON already); the id and texts
// are escaped as JSON strings (other bytes as they are, so a string reads as MakeString makes
// it); numbers in their shortest round-trip form. False, and out as it was, when the hit cannot
// be written so: an embedding asked for (a Float32Array), a score that is not finite, or
// metadata that is not JSON (is_json_text; the objects of Hits carry it as text, and the
// JavaScript layer names the document whose metadata it cannot read).
bool AppendHitJson(std::string& out, const VectorStore& store, const PlacedHit& hit, uint32_t fields, bool explain);
// The longest JSON text of hits handed over (the engine's strings stop a little under 2^29
// UTF-16 units); longer lists go over as objects.
inline constexpr size_t HITS_JSON_LIMIT = size_t{1} << 28;

// ---- Reports --------------------------------------------------------------------------------

// load()'s report: { files, documents, rejected, errors: [{ file, message }], seconds, cancelled }.
Napi::Object LoadReportObject(Napi::Env env, const LoadReport& report, double seconds);
// A load's progress as its counters stand: { files, filesTotal, documents }.
Napi::Object LoadProgressObject(Napi::Env env, const LoadReport& report);

// A document that add() refused: its index in the caller's array, its id when that was read,
// and why.
struct RefusedDocument {
  uint32_t index;
  bool has_id;
  std::string id;
  std::string message;
};

// add()'s report: { added, rejected, errors: [{ index, id, message }] }.
Napi::Object AddReportObject(Napi::Env env, size_t added, const std::vector<RefusedDocument>& refused);

// ---- save() and open() ----

// The rejection of a failed save or open: "Cannot <verb> snapshot <path>: <reason>", with the
// system's errno (negated, as Node's own errors carry it; the JavaScript layer names its code)
// or, for a refused file, the code ERR_VECFUSE_SNAPSHOT.
Napi::Error SnapshotFailure(Napi::Env env, const char* verb, const std::string& path, const Status& error);
