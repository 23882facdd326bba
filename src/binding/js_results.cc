/*
 * Turns search hits, load and add reports and snapshot errors into JavaScript values, or into JSON
 * text that stands in for them. The synchronous searches go straight from store entries to objects
 * through BuildResults. Hits of query() take one of two routes: HitList::add copies an entry's
 * bytes into buffers that Hits later turns into objects, or AppendHitJson writes the hit as text
 * and returns false when it has to go as an object. Both routes follow the same field bits, so a
 * field added to one must be added to the other, in the same order. Store and report strings
 * become JavaScript strings through MakeString, which picks the cheaper of two encodings.
 */
#include "js_results.h"

#include <cmath>
#include <cstring>

#include "document_text.h"
#include "snapshot/snapshot.h"
#include "store/metadata_text.h"
#include "store/shortest_number.h"


namespace {

// Whether every byte is below 0x80; 32 bytes a step, since metadata texts run to kilobytes.
bool IsAscii(std::string_view s) {
  // Bytes are ORed together and tested once at the end, so a top bit set anywhere survives into
  // high. A 70-byte text takes two steps of 32, then the tail loop folds the last 6 bytes into the
  // lowest byte, which the mask covers too. An empty text counts as ASCII.
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 32 <= s.size(); i += 32) {
    uint64_t w[4];
    // Copied rather than read through a cast pointer: a string_view may start at an address not
    // aligned for uint64_t.
    std::memcpy(w, s.data() + i, sizeof(w));
    high |= (w[0] | w[1]) | (w[2] | w[3]);
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ull) == 0;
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
  // Declared outside the loop so its room is reused from entry to entry. The metadata view may
  // point into it, so the JavaScript string must be made before the next entry overwrites it.
  std::string scratch;  // a compact metadata text written out
  for (size_t i = 0; i < list.size(); ++i) {
    // Frees the handles of one result as its turn ends, so a long list doesn't pile them up. The
    // array and the keys are made outside and outlive it, and the array keeps each stored result
    // reachable.
    Napi::HandleScope scope(env);
    const auto [index, score] = pair_of(list[i]);
    const DocumentEntry& entry = store.get_entry(index);
    const std::string_view id = entry.id.view(), text = entry.text.view(),
                           metadata = store.metadata_json(entry, scratch);
    Napi::Object result = Napi::Object::New(env);
    result.Set(score_key, Napi::Number::New(env, score));
    result.Set(id_key, MakeString(env, id));
    result.Set(text_key, MakeString(env, text));
    result.Set(metadata_key, MakeString(env, metadata));
    results.Set(static_cast<uint32_t>(i), result);
  }
  return results;
}

}  // namespace

// Pure ASCII, the common case, is the same string in Latin-1, which the host copies without
// decoding it.
Napi::Value MakeString(napi_env env, std::string_view s) {
  napi_value value;
  const napi_status status = IsAscii(s) ? napi_create_string_latin1(env, s.data(), s.size(), &value)
                                        : napi_create_string_utf8(env, s.data(), s.size(), &value);
  // A failed call leaves value unset, so the error is thrown before it can be wrapped.
  if (status != napi_ok) throw Napi::Error::New(env);
  return Napi::Value(env, value);
}

Napi::Array Results(Napi::Env env, const VectorStore& store, const std::vector<ScoredIndex>& list) {
  // A ScoredIndex holds the score first, while BuildResults unpacks index first, so the pair is
  // swapped and the score widened: (0.5f, 7) becomes (7, 0.5).
  return BuildResults(env, store, list, [](const ScoredIndex& p) {
    return std::pair<uint64_t, double>(p.second, static_cast<double>(p.first));
  });
}

Napi::Array Results(Napi::Env env, const VectorStore& store, const std::vector<ResultPair>& list) {
  return BuildResults(env, store, list, [](const ResultPair& p) { return p; });
}

// Fields are recorded as offsets, not pointers, because text may move in memory as later hits are
// appended.
void HitList::add(const VectorStore& store, const PlacedHit& placed, uint32_t fields) {
  const DocumentEntry& entry = store.get_entry(placed.index);
  std::string scratch;  // a compact metadata text written out
  // Filled by position, in the order HitText declares its members: the three empty braces are
  // text, metadata and metadata_json, and the 0 is embedding. Reordering the struct means
  // reordering this line.
  HitText hit{placed.score, append(entry.id.view()), {}, {}, {}, 0, placed.vector_rank,
              placed.keyword_rank, placed.vector_score, placed.keyword_score};
  if (fields & HIT_TEXT) hit.text = append(entry.text.view());
  if (fields & HIT_METADATA) {
    // The metadata is written directly into the shared buffer, so its size is known only
    // afterwards: with 40 bytes there before and 52 after, the field is {40, 12}.
    const size_t at = text.size();
    append_metadata_without_embedding(store.metadata_members(entry, scratch), text);
    hit.metadata = {at, text.size() - at};
  }
  if (fields & HIT_METADATA_JSON) hit.metadata_json = append(store.metadata_json(entry, scratch));
  if (fields & HIT_EMBEDDING) {
    dimension = store.get_dimension();
    // Counted in floats, not bytes: at dimension 3 the second hit starts at 3.
    hit.embedding = embeddings.size();
    embeddings.insert(embeddings.end(), entry.embedding, entry.embedding + store.get_dimension());
  }
  hits.push_back(hit);
}

// The fields passed here should be those given to HitList::add. A text field that was not
// collected there has offset and size 0 and would come out as an empty string.
Napi::Array Hits(Napi::Env env, const HitList& list, uint32_t fields, bool explain) {
  const std::vector<HitText>& hits = list.hits;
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
    hit.Set(id_key, MakeString(env, list.view(h.id)));
    hit.Set(score_key, Napi::Number::New(env, h.score));
    if (fields & HIT_TEXT) hit.Set(text_key, MakeString(env, list.view(h.text)));
    if (fields & HIT_METADATA) hit.Set(metadata_key, MakeString(env, list.view(h.metadata)));
    if (fields & HIT_METADATA_JSON) hit.Set(metadata_json_key, MakeString(env, list.view(h.metadata_json)));
    if (fields & HIT_EMBEDDING) {
      Napi::Float32Array embedding = Napi::Float32Array::New(env, list.dimension);
      // An empty vector may have a null data pointer, which memcpy does not accept even for zero
      // bytes.
      if (list.dimension) {
        std::memcpy(embedding.Data(), list.embeddings.data() + h.embedding, list.dimension * sizeof(float));
      }
      hit.Set(embedding_key, embedding);
    }
    if (explain && h.vector_rank) hit.Set(vector_key, place(h.vector_rank, h.vector_score));
    if (explain && h.keyword_rank) hit.Set(keyword_key, place(h.keyword_rank, h.keyword_score));
    results.Set(static_cast<uint32_t>(i), hit);
  }
  return results;
}

namespace {

void append_json_string(std::string_view s, std::string& out) {
  out += '"';
  AppendJsonString(out, s);
  out += '"';
}

bool append_json_number(double value, std::string& out) {
  // JSON has no form for NaN or infinity. Nothing has been written at this point, but the caller
  // has usually written the key already and must cut it off itself.
  if (!std::isfinite(value)) return false;
  char digits[SHORTEST_NUMBER_CHARS];
  out.append(digits, write_shortest(value, digits));
  return true;
}

}  // namespace

bool AppendHitJson(std::string& out, const VectorStore& store, const PlacedHit& hit, uint32_t fields, bool explain) {
  // Tested before anything is appended, so there is nothing to undo.
  if (fields & HIT_EMBEDDING) return false;
  const DocumentEntry& entry = store.get_entry(hit.index);
  std::string scratch;
  const size_t start = out.size();
  // Every later refusal goes through here, which cuts out back to its length on entry. If out held
  // 100 bytes and the score is NaN, the id and the score key already written are dropped and the
  // 100 bytes of earlier text remain.
  auto refuse = [&] {
    out.resize(start);
    return false;
  };
  out += "{\"id\":";
  append_json_string(entry.id.view(), out);
  out += ",\"score\":";
  if (!append_json_number(hit.score, out)) return refuse();
  if (fields & HIT_TEXT) {
    out += ",\"text\":";
    append_json_string(entry.text.view(), out);
  }
  if (fields & HIT_METADATA) {
    out += ",\"metadata\":";
    // Marks where this hit's metadata begins, so that the JSON check below reads it alone and not
    // the unfinished object around it.
    const size_t at = out.size();
    append_metadata_without_embedding(store.metadata_members(entry, scratch), out);
    // Metadata that is not JSON would make the whole text unreadable: the hits go as objects,
    // where the one whose metadata it is is named.
    if (!is_json_text(std::string_view(out).substr(at))) return refuse();
  }
  if (fields & HIT_METADATA_JSON) {
    out += ",\"metadata_json\":";
    // Goes in as an escaped string, unlike metadata, which is spliced in as an object: {"a":1} is
    // written as "{\"a\":1}". Escaped text can't break the JSON around it, so it needs no
    // is_json_text check.
    append_json_string(store.metadata_json(entry, scratch), out);
  }
  // The key comes with its leading comma and its colon. On false a half-written object is left
  // behind, which refuse removes.
  auto place = [&](const char* key, uint32_t rank, double score) {
    out += key;
    out += "{\"rank\":";
    out += std::to_string(rank);
    out += ",\"score\":";
    if (!append_json_number(score, out)) return false;
    out += '}';
    return true;
  };
  // Rank 0 ends the test before place is called, so the score of a list the hit is not in can
  // neither be written nor cause a refusal.
  if (explain && hit.vector_rank && !place(",\"vector\":", hit.vector_rank, hit.vector_score)) return refuse();
  if (explain && hit.keyword_rank && !place(",\"keyword\":", hit.keyword_rank, hit.keyword_score)) return refuse();
  out += '}';
  return true;
}

// Walks report.errors without taking a lock, so it is meant for a load that has ended;
// LoadOperation calls it from Settle, and only when the status did not fail.
Napi::Object LoadReportObject(Napi::Env env, const LoadReport& report, double seconds) {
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
  return result;
}

// Can be called while the load is running: it reads just the counters, not the errors. Each is
// loaded on its own, so the three numbers may belong to slightly different moments.
Napi::Object LoadProgressObject(Napi::Env env, const LoadReport& report) {
  Napi::Object progress = Napi::Object::New(env);
  progress.Set("files", Napi::Number::New(env, static_cast<double>(report.filesDone.load())));
  progress.Set("filesTotal", Napi::Number::New(env, static_cast<double>(report.filesTotal.load())));
  progress.Set("documents", Napi::Number::New(env, static_cast<double>(report.documents.load())));
  return progress;
}

Napi::Object AddReportObject(Napi::Env env, size_t added, const std::vector<RefusedDocument>& refused) {
  Napi::Object result = Napi::Object::New(env);
  result.Set("added", Napi::Number::New(env, static_cast<double>(added)));
  result.Set("rejected", Napi::Number::New(env, static_cast<double>(refused.size())));
  Napi::Array errors = Napi::Array::New(env, refused.size());
  for (size_t i = 0; i < refused.size(); ++i) {
    Napi::Object error = Napi::Object::New(env);
    error.Set("index", Napi::Number::New(env, refused[i].index));
    // The id key is present either way; it holds undefined when the document was refused before
    // its id was read, which keeps that case apart from an empty id.
    error.Set("id", refused[i].has_id ? MakeString(env, refused[i].id) : env.Undefined());
    error.Set("message", MakeString(env, refused[i].message));
    errors.Set(static_cast<uint32_t>(i), error);
  }
  result.Set("errors", errors);
  return result;
}

// The rejection of a failed save or open: "Cannot <verb> snapshot <path>: <reason>", with the
// system's errno (negated, as Node's own errors carry it; the JavaScript layer names its code)
// or, for a refused file, the code ERR_VECFUSE_SNAPSHOT.
Napi::Error SnapshotFailure(Napi::Env env, const char* verb, const std::string& path, const Status& error) {
  Napi::Error e = Napi::Error::New(env, std::string("Cannot ") + verb + " snapshot " + path + ": " + error.message());
  // A system error of 0 means the failure did not come from the system. The error gets either
  // errno or code here, never both: system error 2 gives errno -2 and no code.
  if (error.system_error() != 0) {
    e.Set("errno", Napi::Number::New(env, -error.system_error()));
  } else {
    e.Set("code", Napi::String::New(env, "ERR_VECFUSE_SNAPSHOT"));
  }
  return e;
}
