#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "async_operation.h"
#include "change_log_operations.h"
#include "js_arguments.h"
#include "js_results.h"
#include "load/json_parser.h"
#include "operations.h"
#include "platform/thread_pool.h"
#include "simdjson.h"
#include "vector_store_wrapper.h"

namespace {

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
// Documents an add reads before it hands them to the pool, when it may start at once.
constexpr size_t ADD_DOCUMENTS_PER_PIECE = 128;

// The documents of one add() call, documents[i] the caller's i-th (read[i]: it was read; the
// others are in refused, with the conversion's message). When the store has nothing in flight
// the add starts as its call begins and streams: the JavaScript thread hands the documents to
// the pool a piece at a time while it reads on, so reading and adding overlap. Otherwise the
// call reads them all, and the operation adds them across the pool when its turn comes.
//
// upsert() is the same operation with one more step at its end: each document added replaces
// every live document of its id (VectorStore::keep_latest), all within the one write.
class AddOperation : public AsyncOperation {
 public:
  AddOperation(Napi::Env env, VectorStoreWrapper* wrapper, bool upsert)
      : AsyncOperation(env, wrapper, upsert ? "upsert" : "add", true), upsert(upsert) {}

  const bool upsert;

  std::vector<DocumentInput> documents;
  std::vector<uint8_t> read;
  std::vector<RefusedDocument> refused;  // documents refused while they were read
  bool streaming = false;

  void Start(bool wake_all = false, bool wake_now = false) override {
    wrapper->Store().begin_changes(upsert);  // a finalized store takes the documents too
    if (!streaming) return AsyncOperation::Start(wake_all, wake_now);
    Begin();  // the pieces come from the reading call
  }

  // Not streaming: every document across the pool, then the report.
  void Run() noexcept override {
    VectorStore& store = wrapper->Store();
    ThreadPool& pool = ThreadPool::shared();
    const size_t n = documents.size();
    const size_t tasks = (n + ADD_DOCUMENTS_PER_TASK - 1) / ADD_DOCUMENTS_PER_TASK;
    std::vector<std::unique_ptr<Slot>> slots(pool.slots());
    PrepareMessages();
    pool.parallel_for(tasks, [&](size_t task, unsigned s) {
      if (cancel->load()) return;  // the environment is going away
      if (!slots[s]) slots[s] = std::make_unique<Slot>();
      const size_t first = task * ADD_DOCUMENTS_PER_TASK, last = std::min(n, first + ADD_DOCUMENTS_PER_TASK);
      AddRange(store, first, last, *slots[s]);
    });
    for (auto& slot : slots) {
      if (slot) kept_slots.push_back(std::move(slot));
    }
    Report();
    Done();
  }

  // Streaming, on the JavaScript thread: documents [first, last) have been read.
  void Hand(size_t first, size_t last) {
    ReleaseSpent();
    open_pieces.fetch_add(1);
    if (!ThreadPool::shared().submit([this, first, last] { Piece(first, last); })) Piece(first, last);
  }

  // Streaming, on the JavaScript thread: every document has been read and handed over.
  void ReadingDone() {
    ReleaseSpent();
    reading.store(false, std::memory_order_release);
    PieceDone();
  }

  void Settle(Napi::Env env) override {
    Napi::Object report = AddReportObject(env, added, refused);
    if (upsert) report.Set("replaced", Napi::Number::New(env, static_cast<double>(replaced)));
    deferred.Resolve(report);
    if (upsert) CompactWhenDue(wrapper);
  }

 private:
  // What one thread of the add keeps from document to document.
  struct Slot {
    simdjson::ondemand::parser parser;
    IndexBatch batch;
    std::vector<float> floats;
    std::string metadata;
  };

  // Adds one document; the text of its refusal, or empty when it was added.
  static std::string AddOne(VectorStore& store, const DocumentInput& input, Slot& slot) {
    if (KnownFloats(input, store.get_dimension(), slot.floats)) {
      const ErrorCode code = store.add_document_parts(input.id, input.text, WriteMetadataText(input, slot.metadata),
                                                      slot.floats.data(), slot.batch);
      if (code != SUCCESS) return std::string(DOCUMENT_ADD_ERROR) + error_message(code);
      return {};
    }
    DocumentText text;
    text.build(input);
    simdjson::ondemand::document parsed;
    if (auto error = slot.parser.iterate(text.padded()).get(parsed)) {
      return std::string(JSON_PARSE_ERROR_PREFIX) + simdjson::error_message(error);
    }
    const ErrorCode code = store.add_document(parsed);
    if (code != SUCCESS) return std::string(DOCUMENT_ADD_ERROR) + error_message(code);
    return {};
  }

  // Adds the documents [first, last) that were read; release: each leaves only its id behind.
  void AddRange(VectorStore& store, size_t first, size_t last, Slot& slot, bool release = true) {
    for (size_t i = first; i < last; ++i) {
      if (!read[i]) continue;
      messages[i] = AddOne(store, documents[i], slot);
      if (messages[i].empty()) slot_of[i] = store.last_added_slot();
      if (release) Release(documents[i]);
    }
    if (slot.batch.staged_documents() >= PENDING_INDEX_DOCUMENTS) store.flush_index(slot.batch);
  }

  static void Release(DocumentInput& input) {
    input.text = std::string();
    input.metadata_before = std::string();
    input.metadata_after = std::string();
    input.numbers = std::vector<double>();
    input.floats = std::vector<float>();
  }

  // Streaming, on the JavaScript thread: frees what the pieces added so far were read into. The
  // reading allocates that memory, and while it goes on it is freed on its own thread: freed
  // on a worker, each document's buffers went back to the JavaScript thread's malloc arena
  // under that arena's lock, and the reading's own allocations waited for it (more than half
  // of the reading's time at 384 dimensions).
  void ReleaseSpent() {
    std::vector<std::pair<size_t, size_t>> ranges;
    {
      std::lock_guard<std::mutex> lock(spent_mutex);
      ranges.swap(spent);
    }
    for (const auto& [first, last] : ranges) {
      for (size_t i = first; i < last; ++i) Release(documents[i]);
    }
  }

  // Streaming: one piece on a worker of the pool (or on the JavaScript thread without one).
  void Piece(size_t first, size_t last) noexcept {
    if (!cancel->load()) {  // else the environment is going away
      std::unique_ptr<Slot> slot;
      {
        std::lock_guard<std::mutex> lock(slots_mutex);
        if (!kept_slots.empty()) {
          slot = std::move(kept_slots.back());
          kept_slots.pop_back();
        }
      }
      try {
        if (!slot) slot = std::make_unique<Slot>();
        // While the JavaScript thread reads on, it frees what the piece was read into.
        const bool release = !reading.load(std::memory_order_acquire);
        AddRange(wrapper->Store(), first, last, *slot, release);
        if (!release) {
          std::lock_guard<std::mutex> lock(spent_mutex);
          spent.emplace_back(first, last);
        }
      } catch (const std::bad_alloc&) {
        for (size_t i = first; i < last; ++i) {
          if (read[i] && messages[i].empty()) {
            messages[i] = std::string(DOCUMENT_ADD_ERROR) + error_message(MEMORY_ALLOCATION_FAILED);
          }
        }
      }
      if (slot) {
        std::lock_guard<std::mutex> lock(slots_mutex);
        kept_slots.push_back(std::move(slot));
      }
    }
    PieceDone();
  }

  // The last piece (or the end of reading) applies what the slots staged and reports.
  void PieceDone() noexcept {
    if (open_pieces.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    VectorStoreWrapper* const owner = wrapper;  // the operation may be gone once Done returns
    Report();
    Done();
    owner->OperationLeft();
  }

  // Applies the slots' staged index updates and makes the report.
  void Report() {
    VectorStore& store = wrapper->Store();
    for (auto& slot : kept_slots) store.flush_index(slot->batch);
    kept_slots.clear();
    store.end_changes();
    std::vector<uint32_t> kept;  // upsert: the slots of the documents added, in the caller's order
    for (size_t i = 0; i < documents.size(); ++i) {
      if (read[i] && messages[i].empty()) kept.push_back(slot_of[i]);
    }
    std::vector<bool> replacing;
    if (upsert) {
      try {
        replacing = store.keep_latest(kept);
      } catch (const std::bad_alloc&) {
        // No memory for the id index: the documents stay added, as add() would leave them.
        replacing.assign(kept.size(), false);
      }
    }
    size_t k = 0;
    for (size_t i = 0; i < documents.size(); ++i) {
      if (!read[i]) continue;
      if (messages[i].empty()) {
        if (upsert && replacing[k]) {
          ++replaced;
        } else {
          ++added;
        }
        ++k;
      } else {
        refused.push_back({static_cast<uint32_t>(i), true, std::move(documents[i].id), std::move(messages[i])});
      }
    }
    documents = std::vector<DocumentInput>();
    messages = std::vector<std::string>();
    std::sort(refused.begin(), refused.end(), [](const RefusedDocument& a, const RefusedDocument& b) { return a.index < b.index; });
  }

  std::vector<std::string> messages;  // per document: why it was refused, empty when added
  std::atomic<size_t> open_pieces{1};  // streaming: the pieces not done, and the reading
  std::mutex slots_mutex;
  std::vector<std::unique_ptr<Slot>> kept_slots;  // guarded by slots_mutex while streaming
  std::atomic<bool> reading{true};  // streaming: the JavaScript thread still reads documents
  std::mutex spent_mutex;
  std::vector<std::pair<size_t, size_t>> spent;  // pieces added, their buffers not yet freed
  size_t added = 0;
  size_t replaced = 0;
  std::vector<uint32_t> slot_of;  // per document added: its slot

 public:
  // Streaming: room for the messages, made before the first piece is handed over.
  void PrepareMessages() {
    messages.assign(documents.size(), std::string());
    slot_of.assign(documents.size(), 0);
  }
};

}  // namespace

// The documents are read here, on the JavaScript thread; a document whose values are refused
// is reported with the conversion's message, and the others go on to the pool, a piece at a
// time while the reading goes on when the store has nothing else in flight.
Napi::Value StartAdd(const Napi::CallbackInfo& info, bool upsert) {
  Napi::Env env = info.Env();
  VectorStoreWrapper* wrapper = StoreArgument(info);
  if (wrapper->Log()) return LoggedAddAsync(info, wrapper, upsert);  // a store opened for writing
  Napi::Array docs = info[1].As<Napi::Array>();
  const uint32_t length = docs.Length();  // not an Array: throws here
  ThawBeforeAdding(wrapper);  // a store opened from a snapshot takes them in memory
  // Streaming, the operation exists (and runs) from here on; otherwise it is made once the
  // documents have been read, so that nothing is in flight when reading fails.
  AddOperation* const streaming = wrapper->Idle() ? new AddOperation(env, wrapper, upsert) : nullptr;
  std::vector<DocumentInput> later_documents;  // what is read when not streaming
  std::vector<uint8_t> later_read;
  std::vector<RefusedDocument> later_refused;
  std::vector<DocumentInput>& documents = streaming ? streaming->documents : later_documents;
  std::vector<uint8_t>& read = streaming ? streaming->read : later_read;
  std::vector<RefusedDocument>& refused = streaming ? streaming->refused : later_refused;
  documents.resize(length);
  read.assign(length, 0);
  if (streaming) {
    streaming->streaming = true;
    streaming->PrepareMessages();
  }
  const Napi::Value promise = streaming ? Napi::Value(streaming->deferred.Promise()) : Napi::Value();
  if (streaming) wrapper->Schedule(streaming);  // starts now: the store has nothing else in flight
  size_t handed = 0;
  // Whatever ends the reading, the documents read so far go on and the operation settles.
  auto finish_reading = [&] {
    if (!streaming) return;
    if (handed < length) streaming->Hand(handed, length);
    handed = length;
    streaming->ReadingDone();
  };
  try {
    // A getter that calls a synchronous method on this store meets the busy Error meanwhile.
    ReadingWriteScope reading(*wrapper, upsert ? "upsert" : "add");
    const DocumentKeys keys(env);
    for (uint32_t i = 0; i < length; ++i) {
      DocumentInput& input = documents[i];
      try {
        wrapper->Reader().Read(env, docs.Get(i), input, true, keys);
        read[i] = 1;
      } catch (const Napi::Error& e) {
        refused.push_back({i, input.has_id, input.id, e.Message()});
      } catch (const std::bad_alloc&) {
        refused.push_back({i, input.has_id, input.id, std::string(DOCUMENT_ADD_ERROR) + error_message(MEMORY_ALLOCATION_FAILED)});
      }
      if (streaming && i + 1 - handed == ADD_DOCUMENTS_PER_PIECE) {
        streaming->Hand(handed, i + 1);
        handed = i + 1;
      }
    }
  } catch (...) {
    finish_reading();
    throw;
  }
  finish_reading();
  if (streaming) return promise;
  auto* op = new AddOperation(env, wrapper, upsert);
  op->documents = std::move(later_documents);
  op->read = std::move(later_read);
  op->refused = std::move(later_refused);
  Napi::Promise later = op->deferred.Promise();
  wrapper->Schedule(op);
  return later;
}

// addAsync(store, docs) -> Promise of { added, rejected, errors: [{ index, id, message }] }.
Napi::Value AddAsync(const Napi::CallbackInfo& info) { return StartAdd(info, false); }

// upsertAsync(store, docs) -> Promise of { added, replaced, rejected, errors }.
Napi::Value UpsertAsync(const Napi::CallbackInfo& info) { return StartAdd(info, true); }
