#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "load/error_code.h"
#include "simdjson.h"
#include "log/change_record.h"
#include "store/index_batch.h"
#include "store/vector_store.h"

// Applies a change (change_record.h) to a store opened for writing: what its add, upsert and
// delete do once the change's record is durable, and what opening it replays from its log. Both
// go through apply_change, one document after another in the order given, so that a replayed
// change claims the same slots in the same order and gives the store the change gave, bit for
// bit. Runs as one of the store's writes (alone: no search or other write meanwhile).
struct ChangeOutcome {
  // ADD, UPSERT: per document, SUCCESS or why the store refused it, and whether it replaced a
  // live document of its id.
  std::vector<ErrorCode> codes;
  std::vector<bool> replaced;
  // Per document given as JSON text: the parser's error (SUCCESS when it parsed; codes[i] is
  // then the store's answer).
  std::vector<simdjson::error_code> parse_errors;
  uint64_t deleted = 0;  // DELETE_IDS, DELETE_WHERE
};

// Every document's embedding must hold the store's dimension of floats, and a where must
// compile (the callers check both: a writable store before it logs the change, a replay
// before it applies one). lines: where the store writes its lines about refused documents.
ChangeOutcome apply_change(VectorStore& store, const changelog::Change& change, LineSink* lines = nullptr);

// ChangeLog's replay of one record: decodes payload, checks it as above and applies it; "" or
// what is wrong with it. The store's lines about documents it refuses again are not repeated.
// An add or upsert into a store whose keyword index is in its snapshot file first replaces the
// store by its compacted self in memory, as the writable store's own add does (same answers).
std::string replay_change(std::unique_ptr<VectorStore>& store, std::string_view payload);
