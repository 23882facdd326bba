#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "load/error_code.h"
#include "platform/status.h"
#include "simdjson.h"
#include "log/change_record.h"
#include "store/index_batch.h"
#include "store/vector_store.h"

// Applies changes (change_record.h) to a store opened for writing: what its add, upsert, delete
// and setBM25Parameters do once the changes' records are durable, and what opening it replays
// from its log. Both go through apply_changes, the documents one after another in the order
// given, so that a replayed change claims the same slots in the same order and gives the store
// the change gave, bit for bit. Runs as one of the store's writes (alone: no search or other
// write meanwhile).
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

// Applies changes in their order, with the outcome of each: what applying them one at a time
// would give, store and outcomes alike. A run of consecutive ADD changes, or of UPSERT changes,
// is taken as one write of the store (one pass of its keyword-index updates, one look for the
// documents an upsert replaces), which is what makes many small changes cheap: the slots, the
// postings and which documents live are those of the changes applied one by one.
//
// Every document's embedding must hold the store's dimension of floats, and a where must
// compile (the callers check both: a writable store before it logs the change, a replay
// before it applies one). lines: where the store writes its lines about refused documents.
std::vector<ChangeOutcome> apply_changes(VectorStore& store, const std::vector<const changelog::Change*>& changes,
                                         LineSink* lines = nullptr);
ChangeOutcome apply_change(VectorStore& store, const changelog::Change& change, LineSink* lines = nullptr);

// ChangeLog's replay of a log's change records: decodes every payload and checks it as above,
// then applies them all (apply_changes). On a malformed record, nothing is applied: DAMAGED with
// what is wrong with it, and its index in payloads in failed. The store's lines about documents
// it refuses again are not repeated. Before the first add or upsert, a store whose keyword index
// is in its snapshot file is replaced by its compacted self in memory, as the writable store's
// own add does (same answers).
Status replay_changes(std::unique_ptr<VectorStore>& store, const std::vector<std::string_view>& payloads, size_t& failed);
