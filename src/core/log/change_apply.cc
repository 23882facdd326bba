#include "log/change_apply.h"

#include <new>

#include <boost/unordered/unordered_flat_set.hpp>

#include "filter/filter.h"
#include "load/line_sink.h"
#include "search/ranked_search.h"

using namespace changelog;

namespace {

// Drops the lines of a replay: they were written when the change was made.
class Silent final : public LineSink {
 public:
  void write_line(std::string_view) noexcept override {}
};

// A long run of changes (a replay's) applies its keyword-index updates this many documents at a
// time, so that what is staged stays small.
constexpr size_t FLUSH_DOCUMENTS = 4096;

// The documents of changes [first, last), all ADD or all UPSERT, as one write of the store.
void add_documents(VectorStore& store, const std::vector<const Change*>& changes, size_t first, size_t last,
                   std::vector<ChangeOutcome>& outcomes, LineSink* lines) {
  store.begin_changes(changes[first]->kind == UPSERT);
  IndexBatch batch(true);
  batch.lines = lines;
  std::vector<uint32_t> kept;
  simdjson::ondemand::parser parser;
  for (size_t c = first; c < last; ++c) {
    const Change& change = *changes[c];
    ChangeOutcome& outcome = outcomes[c];
    outcome.codes.reserve(change.documents.size());
    outcome.parse_errors.assign(change.documents.size(), simdjson::SUCCESS);
    for (size_t i = 0; i < change.documents.size(); ++i) {
      const DocumentParts& d = change.documents[i];
      ErrorCode code;
      if (d.json.empty()) {
        code = store.add_document_parts(d.id, d.text, d.metadata_text, d.embedding, batch);
      } else {
        const simdjson::padded_string text(d.json);
        simdjson::ondemand::document parsed;
        outcome.parse_errors[i] = parser.iterate(text).get(parsed);
        store.flush_index(batch);  // postings stay in the order of the slots
        code = outcome.parse_errors[i] ? JSON_PARSE_ERROR : store.add_document(parsed);
      }
      outcome.codes.push_back(code);
      if (code == SUCCESS) kept.push_back(store.last_added_slot());
      if (batch.staged_documents() >= FLUSH_DOCUMENTS) store.flush_index(batch);
    }
  }
  store.flush_index(batch);
  store.end_changes();
  // An upsert replaces the live documents of its ids: those from before the write, and those of
  // the run's earlier changes (which, applied one by one, were there before it).
  const std::vector<bool> replacing =
      changes[first]->kind == UPSERT ? store.keep_latest(kept) : std::vector<bool>(kept.size(), false);
  size_t k = 0;
  for (size_t c = first; c < last; ++c) {
    ChangeOutcome& outcome = outcomes[c];
    outcome.replaced.assign(outcome.codes.size(), false);
    for (size_t i = 0; i < outcome.codes.size(); ++i) {
      if (outcome.codes[i] == SUCCESS) outcome.replaced[i] = replacing[k++];
    }
  }
}

// Where the run of changes that starts at first ends: at the first change of another kind. An
// upsert whose document has the id of a document of an earlier upsert of the run ends it too:
// applied alone, it replaces a document that is live when it begins and so takes no room of the
// store's capacity, which one write counts from the documents live when it began. So does a
// document given as JSON text, whose id is known only once the store has parsed it.
size_t run_end(const std::vector<const Change*>& changes, size_t first) {
  const ChangeKind kind = changes[first]->kind;
  boost::unordered_flat_set<std::string_view> ids;
  size_t last = first;
  for (; last < changes.size() && changes[last]->kind == kind; ++last) {
    if (kind != UPSERT) continue;
    bool unknown = false, repeats = false;
    for (const DocumentParts& d : changes[last]->documents) {
      unknown = unknown || !d.json.empty();
      repeats = repeats || ids.contains(d.id);
    }
    if (last > first && (unknown || repeats)) break;
    if (unknown) return last + 1;
    for (const DocumentParts& d : changes[last]->documents) ids.insert(d.id);
  }
  return last;
}

}  // namespace

std::vector<ChangeOutcome> apply_changes(VectorStore& store, const std::vector<const Change*>& changes, LineSink* lines) {
  std::vector<ChangeOutcome> outcomes(changes.size());
  for (size_t first = 0; first < changes.size();) {
    const Change& change = *changes[first];
    size_t last = first + 1;
    switch (change.kind) {
      case ADD:
      case UPSERT:
        last = run_end(changes, first);
        add_documents(store, changes, first, last, outcomes, lines);
        break;
      case DELETE_IDS: {
        std::vector<std::string> ids(change.ids.begin(), change.ids.end());
        outcomes[first].deleted = store.delete_ids(ids);
        break;
      }
      case DELETE_WHERE: {
        Filter where;
        if (Filter::compile(change.where, where).ok()) outcomes[first].deleted = store.delete_set(RankedSearch(store).matching(where));
        break;
      }
      case BM25:
        store.set_bm25_parameters(change.bm25.k1, change.bm25.b, change.bm25.delta);
        break;
    }
    first = last;
  }
  return outcomes;
}

ChangeOutcome apply_change(VectorStore& store, const Change& change, LineSink* lines) {
  return std::move(apply_changes(store, {&change}, lines)[0]);
}

Status replay_changes(std::unique_ptr<VectorStore>& store, const std::vector<std::string_view>& payloads, size_t& failed) {
  std::vector<Change> changes(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    failed = i;
    Change& change = changes[i];
    if (!decode_change(payloads[i], change)) return Status::damaged("it does not decode");
    for (const DocumentParts& d : change.documents) {
      if (d.json.empty() && d.dimension != store->get_dimension()) {
        return Status::damaged("a document's embedding does not hold the store's dimension");
      }
    }
    if (change.kind == DELETE_WHERE) {
      Filter where;
      if (const Status refused = Filter::compile(change.where, where); refused.failed()) {
        return Status::damaged("its where: " + refused.message());
      }
    }
  }
  failed = payloads.size();
  Silent silent;
  // The changes before the first add or upsert go to the store as it was opened (its keyword
  // index in the file), the rest to its compacted self, as they went when they were made.
  size_t thaw_at = 0;
  while (thaw_at < changes.size() && changes[thaw_at].kind != ADD && changes[thaw_at].kind != UPSERT) ++thaw_at;
  std::vector<const Change*> before, after;
  for (size_t i = 0; i < changes.size(); ++i) (i < thaw_at ? before : after).push_back(&changes[i]);
  (void)apply_changes(*store, before, &silent);
  if (!after.empty() && store->index_in_file()) {
    std::unique_ptr<VectorStore> thawed = store->compacted();
    if (!thawed) throw std::bad_alloc();
    store = std::move(thawed);
  }
  (void)apply_changes(*store, after, &silent);
  return {};
}
