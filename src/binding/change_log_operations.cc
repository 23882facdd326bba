#include "change_log_operations.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "async_operation.h"
#include "document_text.h"
#include "filter/filter.h"
#include "js_arguments.h"
#include "js_results.h"
#include "log/change_apply.h"
#include "log/change_log.h"
#include "log/change_record.h"
#include "operations.h"
#include "platform/thread_pool.h"
#include "vector_store_wrapper.h"

using changelog::Change;
using changelog::DocumentParts;

namespace {

// add, upsert or delete on a store opened for writing. Its change is logged before it is
// applied: the writes waiting together in the store's queue start as one group (StartLogged),
// whose records are one commit of the log, one write and one sync; once that has returned, the
// group's changes are applied in call order as one write of the store (apply_changes, what a
// replay of the log does), and each settles with its own report. A failed commit applies
// nothing and rejects every change of the group.
class LoggedChangeOperation : public AsyncOperation {
 public:
  LoggedChangeOperation(Napi::Env env, VectorStoreWrapper* wrapper, changelog::ChangeKind kind)
      : AsyncOperation(env, wrapper, kind == changelog::ADD ? "add" : kind == changelog::UPSERT ? "upsert" : "delete", true),
        kind(kind) {}

  const changelog::ChangeKind kind;
  // add, upsert: the documents read (read[i]), the others refused as they were read.
  std::vector<DocumentInput> documents;
  std::vector<uint8_t> read;
  std::vector<RefusedDocument> refused;
  // delete: the ids, or the where (checked: it compiles).
  std::vector<std::string> ids;
  FilterValue where;

  // Not started alone: StartLogged runs every operation of a group.
  void Run() noexcept override {}

  // On the pool, before the group's commit: the change's record, from what was read (each
  // document as its parts, or its JSON text when its embedding is not floats the store takes).
  void Prepare() noexcept {
    try {
      const uint64_t dimension = wrapper->Store().get_dimension();
      if ((kind == changelog::ADD || kind == changelog::UPSERT) && wrapper->Store().index_in_file()) {
        // Its move into memory (asked for before it) could not be made: nothing is logged.
        failure = Status::system(ENOMEM, "the store could not be moved into memory to take documents");
        return;
      }
      Change change;
      change.kind = kind;
      parts.resize(documents.size());
      position.clear();
      for (size_t i = 0; i < documents.size(); ++i) {
        if (!read[i]) continue;
        Parts& p = parts[i];
        DocumentParts d;
        if (KnownFloats(documents[i], dimension, p.floats)) {
          d.id = documents[i].id;
          d.text = documents[i].text;
          d.metadata_text = WriteMetadataText(documents[i], p.metadata);
          d.embedding = p.floats.data();
          d.dimension = static_cast<uint32_t>(dimension);
        } else {
          DocumentText text;
          text.build(documents[i]);
          const simdjson::padded_string_view view = text.padded();
          p.json.assign(view.data(), view.length());
          if (p.json.empty()) {  // no memory for the text: the parser would refuse it
            refused.push_back({static_cast<uint32_t>(i), true, documents[i].id,
                               std::string(JSON_PARSE_ERROR_PREFIX) + simdjson::error_message(simdjson::EMPTY)});
            continue;
          }
          d.json = p.json;
        }
        change.documents.push_back(d);
        position.push_back(i);
      }
      change.ids.assign(ids.begin(), ids.end());
      change.where = where;
      changelog::encode_change(change, payload);
    } catch (const std::bad_alloc&) {
      failure = Status::system(ENOMEM);
    }
  }
  bool Prepared() const { return !failure.failed(); }
  std::string_view Payload() const { return payload; }

  // On the pool, once the group's commit has returned: the change as a replay reads it from its
  // record, to be applied with the group's others (false: it does not decode, and is failed).
  bool Decode(Change& change) noexcept {
    if (changelog::decode_change(payload, change)) return true;
    failure = Status::damaged("the change's record does not decode");
    return false;
  }
  // The change applied, or failed: its commit's failure, or memory that ran short while the
  // group was applied.
  void Applied(ChangeOutcome applied) noexcept { outcome = std::move(applied); }
  void Fail(const Status& error) noexcept { failure = error; }
  // After either: what held the record goes.
  void Release() noexcept {
    payload = std::string();
    parts = std::vector<Parts>();
  }

  void Settle(Napi::Env env) override {
    if (failure.failed()) {
      Napi::Error e = Napi::Error::New(env, std::string(name) + ": the change could not be made durable: " + failure.message());
      if (failure.system_error()) e.Set("errno", Napi::Number::New(env, -failure.system_error()));
      deferred.Reject(e.Value());
    } else if (kind == changelog::DELETE_IDS || kind == changelog::DELETE_WHERE) {
      Napi::Object result = Napi::Object::New(env);
      result.Set("deleted", Napi::Number::New(env, static_cast<double>(outcome.deleted)));
      deferred.Resolve(result);
    } else {
      Report(env);
    }
    // The store compacts itself past a fifth dead, as it does without a log (compaction
    // changes no answer, so it is not logged), and checkpoints past its log's threshold.
    if (!failure.failed() && kind != changelog::ADD) CompactWhenDue(wrapper);
    wrapper->CheckpointIfDue(env);
  }

 private:
  // What a document's parts are written into for its record.
  struct Parts {
    std::vector<float> floats;
    std::string metadata;
    std::string json;
  };

  // add()'s report, as the store's own add gives it (upsert's with replaced).
  void Report(Napi::Env env) {
    size_t added = 0, replaced = 0;
    for (size_t k = 0; k < position.size(); ++k) {
      const size_t i = position[k];
      const ErrorCode code = outcome.codes[k];
      if (code == SUCCESS) {
        outcome.replaced[k] ? ++replaced : ++added;
      } else if (outcome.parse_errors[k] != simdjson::SUCCESS) {
        refused.push_back({static_cast<uint32_t>(i), true, documents[i].id,
                           std::string(JSON_PARSE_ERROR_PREFIX) + simdjson::error_message(outcome.parse_errors[k])});
      } else {
        refused.push_back({static_cast<uint32_t>(i), true, documents[i].id, std::string(DOCUMENT_ADD_ERROR) + error_message(code)});
      }
    }
    std::sort(refused.begin(), refused.end(), [](const RefusedDocument& a, const RefusedDocument& b) { return a.index < b.index; });
    Napi::Object report = AddReportObject(env, added, refused);
    if (kind == changelog::UPSERT) report.Set("replaced", Napi::Number::New(env, static_cast<double>(replaced)));
    deferred.Resolve(report);
  }

  std::vector<Parts> parts;
  std::vector<size_t> position;  // the caller's index of each document of the record
  std::string payload;
  ChangeOutcome outcome;
  Status failure;
};

// checkpoint(), and the one the store makes by itself once its log is past its threshold
// (automatic: its failure is written to standard error, as nothing awaits it).
class CheckpointOperation : public AsyncOperation {
 public:
  CheckpointOperation(Napi::Env env, VectorStoreWrapper* wrapper, bool automatic)
      : AsyncOperation(env, wrapper, "checkpoint", true), automatic(automatic) {}

  void Run() noexcept override {
    try {
      error = wrapper->Log()->checkpoint(wrapper->Store());
    } catch (const std::bad_alloc&) {
      error = Status::system(ENOMEM);
    }
    Done();
  }
  void Settle(Napi::Env env) override {
    wrapper->CheckpointSettled();
    const std::string path = wrapper->Log()->snapshot_path();
    if (!error.failed()) {
      deferred.Resolve(env.Undefined());
    } else if (automatic) {
      std::fprintf(stderr, "Error checkpointing %s: %s\n", path.c_str(), error.message().c_str());
      deferred.Resolve(env.Undefined());
    } else {
      deferred.Reject(SnapshotFailure(env, "checkpoint", path, error).Value());
    }
  }

 private:
  const bool automatic;
  Status error;
};

// The documents of an add or upsert call, read as add() reads them.
void ReadDocuments(const Napi::CallbackInfo& info, VectorStoreWrapper* wrapper, LoggedChangeOperation& op) {
  Napi::Env env = info.Env();
  Napi::Array docs = info[1].As<Napi::Array>();
  const uint32_t length = docs.Length();  // not an Array: throws here
  op.documents.resize(length);
  op.read.assign(length, 0);
  const DocumentKeys keys(env);
  wrapper->SetReadingWrite(op.name);
  try {
    for (uint32_t i = 0; i < length; ++i) {
      DocumentInput& input = op.documents[i];
      try {
        wrapper->Reader().Read(env, docs.Get(i), input, true, keys);
        op.read[i] = 1;
      } catch (const Napi::Error& e) {
        op.refused.push_back({i, input.has_id, input.id, e.Message()});
      } catch (const std::bad_alloc&) {
        op.refused.push_back({i, input.has_id, input.id, std::string(DOCUMENT_ADD_ERROR) + error_message(MEMORY_ALLOCATION_FAILED)});
      }
    }
  } catch (...) {
    wrapper->SetReadingWrite(nullptr);
    throw;
  }
  wrapper->SetReadingWrite(nullptr);
}

Napi::Value Queue(VectorStoreWrapper* wrapper, AsyncOperation* op) {
  Napi::Promise promise = op->deferred.Promise();
  wrapper->Schedule(op);
  return promise;
}

}  // namespace

bool IsLoggedChange(const AsyncOperation* op) { return dynamic_cast<const LoggedChangeOperation*>(op) != nullptr; }

void StartLogged(VectorStoreWrapper* wrapper, std::vector<AsyncOperation*> group) {
  for (AsyncOperation* op : group) op->Begin();
  auto run = [wrapper, group] {
    std::vector<LoggedChangeOperation*> ops;
    for (AsyncOperation* op : group) ops.push_back(static_cast<LoggedChangeOperation*>(op));
    // The records are made side by side (writing an embedding's numbers as text is most of
    // it); the changes are applied in call order.
    ThreadPool::shared().parallel_for(ops.size(), [&](size_t i, unsigned) { ops[i]->Prepare(); });
    std::vector<std::string_view> payloads;
    for (LoggedChangeOperation* op : ops) {
      if (op->Prepared()) payloads.push_back(op->Payload());
    }
    Status committed;
    try {
      committed = wrapper->Log()->commit(payloads);
    } catch (const std::bad_alloc&) {
      committed = Status::system(ENOMEM);
    }
    std::vector<Change> changes(ops.size());
    std::vector<const Change*> applying;
    std::vector<LoggedChangeOperation*> applied;
    for (size_t i = 0; i < ops.size(); ++i) {
      LoggedChangeOperation* op = ops[i];
      if (!op->Prepared()) continue;
      if (committed.failed()) {
        op->Fail(committed);
      } else if (op->Decode(changes[i])) {
        applying.push_back(&changes[i]);
        applied.push_back(op);
      }
    }
    try {
      std::vector<ChangeOutcome> outcomes = apply_changes(wrapper->Store(), applying);
      for (size_t k = 0; k < applied.size(); ++k) applied[k]->Applied(std::move(outcomes[k]));
    } catch (const std::bad_alloc&) {
      // The records are durable and the store lacks some of the changes: it must not take more.
      const Status failure = Status::system(ENOMEM);
      wrapper->Log()->poison(failure);
      for (LoggedChangeOperation* op : applied) op->Fail(failure);
    }
    for (LoggedChangeOperation* op : ops) op->Release();
    for (LoggedChangeOperation* op : ops) op->Done();  // each may be settled and gone from here on
    for (size_t i = 0; i < ops.size(); ++i) wrapper->OperationLeft();
  };
  if (!ThreadPool::shared().submit(run)) run();
}

Napi::Value LoggedAddAsync(const Napi::CallbackInfo& info, VectorStoreWrapper* wrapper, bool upsert) {
  auto op = std::make_unique<LoggedChangeOperation>(info.Env(), wrapper, upsert ? changelog::UPSERT : changelog::ADD);
  ReadDocuments(info, wrapper, *op);
  ThawBeforeAdding(wrapper);  // a store opened from a snapshot takes them in memory
  return Queue(wrapper, op.release());
}

Napi::Value LoggedDeleteAsync(VectorStoreWrapper* wrapper, Napi::Env env, std::vector<std::string> ids,
                              FilterValue where, bool by_where) {
  auto* op = new LoggedChangeOperation(env, wrapper, by_where ? changelog::DELETE_WHERE : changelog::DELETE_IDS);
  op->ids = std::move(ids);
  op->where = std::move(where);
  return Queue(wrapper, op);
}

void LogBM25Parameters(Napi::Env env, VectorStoreWrapper* wrapper, double k1, double b, double delta) {
  Change change;
  change.kind = changelog::BM25;
  change.bm25 = {k1, b, delta};
  std::string payload;
  Status committed;
  try {
    changelog::encode_change(change, payload);
    committed = wrapper->Log()->commit({payload});
  } catch (const std::bad_alloc&) {
    committed = Status::system(ENOMEM);
  }
  if (committed.failed()) {
    Napi::Error e = Napi::Error::New(env, "setBM25Parameters: the change could not be made durable: " + committed.message());
    if (committed.system_error()) e.Set("errno", Napi::Number::New(env, -committed.system_error()));
    throw e;
  }
  wrapper->CheckpointIfDue(env);
}

AsyncOperation* NewCheckpoint(Napi::Env env, VectorStoreWrapper* wrapper, bool automatic) {
  return new CheckpointOperation(env, wrapper, automatic);
}

// checkpointAsync(store) -> Promise of undefined; a store not opened for writing is refused.
Napi::Value CheckpointAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  if (!wrapper->Log()) {
    Napi::Promise::Deferred refused = Napi::Promise::Deferred::New(env);
    refused.Reject(Napi::Error::New(env, "checkpoint: the store was not opened for writing (VectorStore.open(path, { writable: true }))").Value());
    return refused.Promise();
  }
  return Queue(wrapper, NewCheckpoint(env, wrapper, false));
}

// openReport(store) -> { recordsReplayed, bytesDropped, logBytes, checkpointBytes } of a store
// opened for writing, else undefined.
Napi::Value OpenReportOf(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = VectorStoreWrapper::FromValue(info[0]);
  if (!wrapper->Log()) return env.Undefined();
  const OpenReport& r = wrapper->LogOpenReport();
  Napi::Object report = Napi::Object::New(env);
  report.Set("recordsReplayed", Napi::Number::New(env, static_cast<double>(r.records_replayed)));
  report.Set("bytesDropped", Napi::Number::New(env, static_cast<double>(r.bytes_dropped)));
  return report;
}

// Whether path names the snapshot of the store's log (a save there is a checkpoint).
bool IsLogSnapshot(VectorStoreWrapper* wrapper, const std::string& path) {
  if (!wrapper->Log()) return false;
  std::error_code e1, e2;
  const auto a = std::filesystem::weakly_canonical(path, e1);
  const auto b = std::filesystem::weakly_canonical(wrapper->Log()->snapshot_path(), e2);
  return !e1 && !e2 && a == b;
}
