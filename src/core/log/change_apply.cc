#include "log/change_apply.h"

#include <new>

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

}  // namespace

ChangeOutcome apply_change(VectorStore& store, const Change& change, LineSink* lines) {
  ChangeOutcome outcome;
  switch (change.kind) {
    case ADD:
    case UPSERT: {
      store.begin_changes(change.kind == UPSERT);
      IndexBatch batch(true);
      batch.lines = lines;
      std::vector<uint32_t> kept;
      outcome.codes.reserve(change.documents.size());
      outcome.parse_errors.assign(change.documents.size(), simdjson::SUCCESS);
      simdjson::ondemand::parser parser;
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
      }
      store.flush_index(batch);
      store.end_changes();
      std::vector<bool> replacing =
          change.kind == UPSERT ? store.keep_latest(kept) : std::vector<bool>(kept.size(), false);
      outcome.replaced.assign(change.documents.size(), false);
      for (size_t i = 0, k = 0; i < change.documents.size(); ++i) {
        if (outcome.codes[i] == SUCCESS) outcome.replaced[i] = replacing[k++];
      }
      break;
    }
    case DELETE_IDS: {
      std::vector<std::string> ids(change.ids.begin(), change.ids.end());
      outcome.deleted = store.delete_ids(ids);
      break;
    }
    case DELETE_WHERE: {
      Filter where;
      if (Filter::compile(change.where, where).ok()) outcome.deleted = store.delete_set(RankedSearch(store).matching(where));
      break;
    }
  }
  return outcome;
}

std::string replay_change(std::unique_ptr<VectorStore>& store, std::string_view payload) {
  Change change;
  if (!decode_change(payload, change)) return "it does not decode";
  for (const DocumentParts& d : change.documents) {
    if (d.json.empty() && d.dimension != store->get_dimension()) return "a document's embedding does not hold the store's dimension";
  }
  if ((change.kind == ADD || change.kind == UPSERT) && store->index_in_file()) {
    std::unique_ptr<VectorStore> thawed = store->compacted();
    if (!thawed) throw std::bad_alloc();
    store = std::move(thawed);
  }
  if (change.kind == DELETE_WHERE) {
    Filter where;
    if (const Status refused = Filter::compile(change.where, where); refused.failed()) return "its where: " + refused.message();
  }
  Silent silent;
  (void)apply_change(*store, change, &silent);
  return {};
}
