#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "text/analyzer.h"
#include "load/line_sink.h"
#include "platform/per_thread.h"
#include "platform/thread_pool.h"
#include "store/compact_metadata.h"
#include "store/vector_store.h"
#include "platform/mutex.h"

// One document object in, one stored document out, in steps: read the fields, read the
// embedding, place the document's bytes in one arena block, count its terms, claim a slot, stage
// (and, for a single document, apply) its keyword-index updates. Everything that can fail
// happens before the claim, so a refused document leaves no slot behind and a claimed slot is
// always written whole.

// Per-thread scratch of ingestion, reused from call to call so that a document costs no
// allocation once the buffers have grown.
struct IngestScratch {
  std::vector<float> embedding;
  std::vector<float> scaled;  // the embedding as finalize scales it
  std::vector<std::string_view> numbers;  // the texts of the embedding's numbers, as parsed
  std::string metadata;       // the metadata text's compact form
  TermBuffer terms;
  TermTally counts;  // the body's distinct terms with their counts
  IndexBatch batch;  // a single document's index updates, applied before the call returns
  uint32_t last_index = 0;  // the slot of the document this thread added last
};

namespace {

PerThread<IngestScratch> ingest_scratches;  // not thread_local: see per_thread.h

// The calling thread's scratch; std::bad_alloc when it cannot be had. Not inlined: the caller
// then holds a plain pointer, which the compiler cannot turn back into repeated thread-specific
// lookups inside the document's loops.
__attribute__((noinline)) IngestScratch& ingest_scratch() { return ingest_scratches.get(); }

// Looks up key in object. An absent key writes message (when given) to lines and yields
// JSON_NO_SUCH_FIELD; any other parser error yields its mapped code.
ErrorCode find_field(simdjson::ondemand::object& object, std::string_view key, const char* message,
                     simdjson::ondemand::value& out, LineSink* lines) {
  auto error = object.find_field_unordered(key).get(out);
  if (error == simdjson::NO_SUCH_FIELD) {
    if (message) write_store_line(lines, "%s", message);
    return JSON_NO_SUCH_FIELD;
  }
  return from_json_error(error);
}

ErrorCode read_string(simdjson::ondemand::value& value, std::string_view& out) {
  return from_json_error(value.get_string().get(out));
}

// What a document object holds, as the parser hands it out; the views point into its text.
struct DocumentFields {
  std::string_view id;
  std::string_view text;
  simdjson::ondemand::object metadata;
  simdjson::ondemand::array embedding;
};

// Reads the id, the body, the metadata object and the embedding array of object. The body is
// the document's "text", or its "content" when it has no "text": each document is judged on its
// own, so what a load stores does not depend on which file a thread reads first. The first body
// read names its key in text_field.
ErrorCode read_fields(simdjson::ondemand::object& object, std::atomic<TextField>& text_field,
                      DocumentFields& fields, LineSink* lines) {
  simdjson::ondemand::value value;
  if (ErrorCode code = find_field(object, "id", "Missing required field 'id'\n", value, lines)) return code;
  if (ErrorCode code = read_string(value, fields.id)) return code;

  ErrorCode body_code = find_field(object, "text", nullptr, value, lines);
  TextField found = TEXT;
  if (body_code == JSON_NO_SUCH_FIELD) {
    body_code = find_field(object, "content", "Missing required field 'text' or 'content'\n", value, lines);
    found = CONTENT;
  }
  if (body_code) return body_code;
  if (ErrorCode code = read_string(value, fields.text)) return code;
  TextField expected = UNDETECTED;
  text_field.compare_exchange_strong(expected, found);

  simdjson::ondemand::value metadata_value;
  if (ErrorCode code = find_field(object, "metadata", "Missing required field 'metadata'\n", metadata_value, lines)) {
    return code;
  }
  if (ErrorCode code = from_json_error(metadata_value.get_object().get(fields.metadata))) return code;

  simdjson::ondemand::value embedding_value;
  if (ErrorCode code = find_field(fields.metadata, "embedding",
                                  "Missing required field 'embedding' inside 'metadata'\n", embedding_value, lines)) {
    return code;
  }
  return from_json_error(embedding_value.get_array().get(fields.embedding));
}

// The embedding's dimension floats into floats: known ones when the caller has them (the array
// is then passed over), otherwise the array's numbers, each narrowed to the nearest float.
ErrorCode read_embedding(simdjson::ondemand::array& array, const float* known, uint64_t dimension,
                         std::vector<float>& floats, std::vector<std::string_view>& numbers, LineSink* lines) {
  floats.clear();
  numbers.clear();
  if (floats.capacity() < dimension) floats.reserve(dimension);
  if (known) {
    // The numbers read back as the values they were written from; their floats are known. The
    // metadata text passes over them.
    floats.assign(known, known + dimension);
    for (const float f : floats) {
      if (!std::isfinite(f)) return JSON_NUMBER_OUT_OF_RANGE;
    }
  } else {
    if (numbers.capacity() < dimension) numbers.reserve(dimension);
    for (auto element : array) {
      double number = 0;
      simdjson::ondemand::value value;
      if (auto error = element.get(value)) return from_json_error(error);
      // The number's text, for the metadata text's compact form (its spaces after it left out).
      std::string_view token = value.raw_json_token();
      while (!token.empty() && (token.back() == ' ' || token.back() == '\n' || token.back() == '\t' || token.back() == '\r')) {
        token.remove_suffix(1);
      }
      if (auto error = value.get_double().get(number)) return from_json_error(error);
      if (floats.size() == dimension) {
        write_store_line(lines, "Too many embedding values: expected %zu, got at least %zu\n",
                     static_cast<size_t>(dimension), floats.size() + 1);
        return DIMENSION_MISMATCH;
      }
      // A number beyond the float range would be stored as an infinity.
      const float as_float = static_cast<float>(number);
      if (std::isinf(as_float)) return JSON_NUMBER_OUT_OF_RANGE;
      floats.push_back(as_float);
      if (numbers.size() < dimension) numbers.push_back(token);
    }
  }
  if (floats.size() != dimension) {
    write_store_line(lines, "Wrong embedding dimension: expected %zu, got %zu\n", static_cast<size_t>(dimension),
                 floats.size());
    return DIMENSION_MISMATCH;
  }
  return SUCCESS;
}

// The body's terms, cut by analyzer, counted into scratch.counts, with entry's doc_length and
// room for its term counts in items (none for a body without terms).
ErrorCode count_terms(const Analyzer& analyzer, IngestScratch& scratch, DocumentEntry& entry,
                      std::unique_ptr<TermCount[]>& items) {
  analyzer.termList(entry.text.view(), scratch.terms);
  TermTally& counts = scratch.counts;
  counts.clear();
  for (size_t t = 0; t < scratch.terms.size(); ++t) ++counts[ShardedTermMap<PostingList>::hashed(scratch.terms[t])];
  entry.doc_length = scratch.terms.size();
  if (!counts.empty()) {
    items.reset(new (std::nothrow) TermCount[counts.size()]);
    if (!items) return MEMORY_ALLOCATION_FAILED;
  }
  return SUCCESS;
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


ErrorCode VectorStore::place_document(std::string_view id, std::string_view text, std::string_view metadata_text,
                                      const std::vector<float>& floats, IndexBatch* batch, DocumentEntry& entry,
                                      MetadataRoom* room) {
  const uint64_t float_bytes = 4 * dimension;
  const uint64_t metadata_bytes = room ? room->room : metadata_text.size();
  const uint64_t block_size = float_bytes + id.size() + text.size() + metadata_bytes + 3;
  if (block_size > ArenaAllocator::CHUNK_SIZE) return MEMORY_ALLOCATION_FAILED;
  size_t arena_index = batch ? batch->arena_slot % arenas_wanted : static_cast<size_t>(ThreadPool::worker_index());
  if (arena_index >= arenas_wanted) arena_index = 0;
  ArenaAllocator* arena = arena_at(arena_index);
  if (!arena) return MEMORY_ALLOCATION_FAILED;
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
  entry.embedding = reinterpret_cast<float*>(block);
  entry.id = place(id);
  entry.text = place(text);
  if (room) {
    // The arena's memory is zero-filled: the room and the zero byte after it are ready.
    room->at = cursor;
    entry.stored_metadata = TextView{cursor, 0};
  } else {
    entry.stored_metadata = place(metadata_text);
  }
  return SUCCESS;
}

ErrorCode VectorStore::add_document_to(simdjson::ondemand::object& object, IndexBatch* batch,
                                       const float* known) try {
  if (refuses_documents()) return ALREADY_FINALIZED;

  LineSink* const lines = batch != nullptr ? batch->lines : nullptr;
  DocumentFields fields;
  if (ErrorCode code = read_fields(object, text_field, fields, lines)) return code;
  IngestScratch& scratch = ingest_scratch();
  if (ErrorCode code = read_embedding(fields.embedding, known, dimension, scratch.embedding, scratch.numbers, lines)) return code;
  // The metadata text runs from its opening brace to the next token after its closing brace.
  std::string_view metadata_text;
  if (ErrorCode code = from_json_error(fields.metadata.raw_json().get(metadata_text))) return code;

  return store_document(fields.id, fields.text, metadata_text, scratch, batch);
} catch (const std::bad_alloc&) {
  return MEMORY_ALLOCATION_FAILED;
} catch (...) {
  return UNKNOWN_ERROR;
}

ErrorCode VectorStore::store_document(std::string_view id, std::string_view text, std::string_view metadata_text,
                                      IngestScratch& scratch, IndexBatch* batch, MetadataRoom* room) {
  DocumentEntry entry{};
  // The metadata text without the embedding's numbers where they can be written again from its
  // floats, as they will be scaled (compact_metadata.h).
  if (!room && dimension != 0) {
    scratch.scaled.assign(scratch.embedding.begin(), scratch.embedding.end());
    normalize_embedding(scratch.scaled.data(), dimension);
    scratch.metadata.clear();
    const bool parsed = scratch.numbers.size() == dimension;
    if (compact_metadata(metadata_text, scratch.embedding.data(), scratch.scaled.data(), dimension, scratch.metadata,
                         parsed ? scratch.numbers.data() : nullptr)) {
      metadata_text = scratch.metadata;
    }
  }
  // Into a finalized store (a change after finalize), scaled as finalize would have scaled it.
  if (finalized.load()) normalize_embedding(scratch.embedding.data(), dimension);
  if (ErrorCode code = place_document(id, text, metadata_text, scratch.embedding, batch, entry, room)) return code;
  std::unique_ptr<TermCount[]> owned_items;
  if (ErrorCode code = count_terms(analyzer, scratch, entry, owned_items)) return code;
  // Room in the staging batch for this document's updates, taken before the claim too.
  IndexBatch& staging = batch ? *batch : scratch.batch;
  staging.reserve(scratch.counts);

  // The slot is claimed only once the table has room for it: a claim is never taken back but
  // when the store is full, where every later claim is refused too.
  if (!has_room_for(id)) return CAPACITY_EXCEEDED;
  uint64_t index = count.load();
  for (;;) {
    if (index >= slot_ceiling()) return CAPACITY_EXCEEDED;
    if (!reserve_slots(index + 1)) return MEMORY_ALLOCATION_FAILED;
    if (count.compare_exchange_weak(index, index + 1)) break;
  }
  TermCount* const items = owned_items.release();

  total_doc_length.fetch_add(entry.doc_length);
  const uint32_t distinct = static_cast<uint32_t>(scratch.counts.size());
  // Staged, the counts waiting in the document's own table for their term ids. A loader's batch
  // is applied when the loader flushes it; a single document's is applied right here, one lock
  // per shard its terms fall in rather than one per term, so the lookups under a lock overlap.
  staging.stage(static_cast<uint32_t>(index), scratch.counts, items);
  if (!batch) flush_index(staging);
  entry.term_freqs = TermCounts{items, distinct};
  term_table_bytes.fetch_add(distinct * (sizeof(TermCount) + 8) + 16);

  {
    ReaderLock lock(slots_mutex);  // another add may be growing the table
    entries[index] = entry;
  }
  scratch.last_index = static_cast<uint32_t>(index);
  if (room) room->index = static_cast<uint32_t>(index);
  return SUCCESS;
}

ErrorCode VectorStore::add_parts(std::string_view id, std::string_view text, std::string_view metadata_text,
                                 MetadataRoom* room, const float* embedding, IndexBatch& batch) try {
  if (refuses_documents()) return ALREADY_FINALIZED;
  // What reading {"id", "text", "metadata"} finds of such a document: its body under "text".
  TextField expected = UNDETECTED;
  text_field.compare_exchange_strong(expected, TEXT);
  IngestScratch& scratch = ingest_scratch();
  scratch.embedding.assign(embedding, embedding + dimension);
  scratch.numbers.clear();  // the metadata text's numbers are found by a scan of it
  for (const float f : scratch.embedding) {
    if (!std::isfinite(f)) return JSON_NUMBER_OUT_OF_RANGE;
  }
  return store_document(id, text, metadata_text, scratch, &batch, room);
} catch (const std::bad_alloc&) {
  return MEMORY_ALLOCATION_FAILED;
} catch (...) {
  return UNKNOWN_ERROR;
}

uint32_t VectorStore::last_added_slot() const { return ingest_scratch().last_index; }

ErrorCode VectorStore::add_document_parts(std::string_view id, std::string_view text, std::string_view metadata_text,
                                          const float* embedding, IndexBatch& batch) {
  return add_parts(id, text, metadata_text, nullptr, embedding, batch);
}

ErrorCode VectorStore::add_document_parts(std::string_view id, std::string_view text, MetadataRoom& room,
                                          const float* embedding, IndexBatch& batch) {
  return add_parts(id, text, std::string_view(), &room, embedding, batch);
}
