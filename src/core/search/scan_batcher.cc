#include "search/scan_batcher.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "filter/filter.h"
#include "search/ranked_search.h"
#include "search/scoring.h"
#include "search/set_screens.h"
#include "search/embedding_screen.h"
#include "platform/thread_pool.h"
#include "platform/mutex.h"

// ---- Batches ----------------------------------------------------------------------------------

namespace {

// Bytes of block lists one query takes in a pass over n entries.
uint64_t pass_bytes(const ScanQuery& query, uint64_t n) {
  const uint64_t blocks = (n + SCAN_BLOCK - 1) / SCAN_BLOCK;
  uint64_t pairs = blocks * std::min<uint64_t>(query.k, SCAN_BLOCK);
  if (query.keyword_scores) pairs += blocks * std::min<uint64_t>(query.keyword_k, SCAN_BLOCK);
  return pairs * sizeof(ScoredIndex);
}

// A pass takes waiting queries until their block lists would pass this many bytes (always at
// least one query) or it holds MAX_PASS_QUERIES.
constexpr uint64_t PASS_BUDGET = 64ull << 20;
constexpr size_t MAX_PASS_QUERIES = 64;
constexpr size_t KEPT_PASS_SIZES = 64;

// Whether a query may be answered by gathering its set: its vector list alone is wanted, ranked
// in the total order (so that the gathered list equals the pass's), from a set of the store's size.
bool may_gather(const ScanQuery& query, uint64_t n) {
  return query.set && query.allow && query.tie_by_id && !query.keyword_scores && query.set->size() == n;
}

// Splits a batch into the queries of its pass and those answered by gathering their sets (see
// the class comment): a query that the pass would take alone stays in it; so does one whose set
// is above n / SHARED_GATHER_SHARE when at least two queries take part.
void split_batch(const std::vector<ScanBatcher::Request*>& batch, uint64_t n,
                 std::vector<ScanBatcher::Request*>& passing, std::vector<ScanBatcher::Request*>& gathering) {
  std::vector<ScanBatcher::Request*> either;  // gathered alone, in the pass when it is shared
  for (ScanBatcher::Request* r : batch) {
    const uint64_t members = may_gather(*r->query, n) ? r->query->set->count() : n;
    if (members * ScanBatcher::GATHER_SHARE > n) {
      passing.push_back(r);
    } else if (members * ScanBatcher::SHARED_GATHER_SHARE > n) {
      either.push_back(r);
    } else {
      gathering.push_back(r);
    }
  }
  std::vector<ScanBatcher::Request*>& rest = passing.size() + either.size() >= 2 ? passing : gathering;
  rest.insert(rest.end(), either.begin(), either.end());
}

// A query's vector list from its set's members alone, as RankedSearch ranks it.
void gather(const VectorStore& store, ScanQuery& query) {
  const std::vector<RankedHit> hits = RankedSearch(store).vector_among(query.vector, query.k, *query.set);
  query.vector_list.clear();
  query.vector_list.reserve(hits.size());
  for (const RankedHit& h : hits) query.vector_list.emplace_back(static_cast<float>(h.score), h.index);
}

// The queries of a batch that share one set, each set at most n / GATHER_SHARE.
struct SetGroup {
  const DocumentSet* set;
  uint64_t hash;
  std::vector<ScanBatcher::Request*> requests;
};

std::vector<SetGroup> group_by_set(std::vector<ScanBatcher::Request>& batch, uint64_t n,
                                   std::vector<ScanBatcher::Request*>& ungrouped) {
  std::vector<SetGroup> groups;
  for (ScanBatcher::Request& r : batch) {
    ScanQuery& query = *r.query;
    if (!may_gather(query, n) || query.set->count() * ScanBatcher::GATHER_SHARE > n) {
      ungrouped.push_back(&r);
      continue;
    }
    if (query.set_hash == 0) query.set_hash = SetScreens::hash_of(*query.set);
    auto same = std::find_if(groups.begin(), groups.end(), [&](const SetGroup& g) {
      return g.hash == query.set_hash &&
             std::equal(g.set->data(), g.set->data() + g.set->word_count(), query.set->data());
    });
    if (same == groups.end()) {
      groups.push_back({query.set, query.set_hash, {&r}});
    } else {
      same->requests.push_back(&r);
    }
  }
  return groups;
}

// A store's budget for the screens of its sets: as much as the screen of every document and a
// copy of the slot table, so that the sets of wheres that part the store (one per category)
// are kept together.
uint64_t set_screen_budget(uint64_t n, uint64_t dimension) {
  return n * (dimension + sizeof(float) + 2 * sizeof(double) + sizeof(DocumentEntry) + sizeof(uint32_t)) +
         SetScreens::KEPT * (n / 8 + 64);
}

}  // namespace

std::vector<ScanBatcher::Request*> ScanBatcher::answer_shared_sets(const VectorStore& store,
                                                                   std::vector<Request>& batch, uint64_t n) {
  std::vector<Request*> rest;
  std::vector<SetGroup> groups = group_by_set(batch, n, rest);
  const uint64_t dimension = store.get_dimension();
  // The groups that a set's screen answers, each with its screen (made now when none is kept).
  std::vector<std::pair<SetGroup*, std::shared_ptr<const SetScreen>>> screened;
  for (SetGroup& g : groups) {
    std::shared_ptr<const SetScreen> screen;
    if (g.requests.size() >= 2 && EmbeddingScreen::worth_it(g.set->count(), dimension, g.requests.size())) {
      screen = store.set_screens().screen_of(store.entry_table(), dimension, *g.set, g.hash,
                                             set_screen_budget(n, dimension));
    }
    if (screen) {
      screened.emplace_back(&g, std::move(screen));
    } else {
      rest.insert(rest.end(), g.requests.begin(), g.requests.end());
    }
  }
  if (screened.empty()) return rest;
  // The groups' passes side by side on the pool (each spreads over the threads that are free),
  // so that the threads that end one pass's blocks go on to another's instead of waiting for it.
  std::vector<std::vector<Request*>> refused(screened.size());
  std::atomic<uint64_t> answered{0};
  ThreadPool::shared().parallel_for(screened.size(), [&](size_t task, unsigned) {
    SetGroup& g = *screened[task].first;
    std::vector<ScanQuery*> queries, left;
    for (Request* r : g.requests) queries.push_back(r->query);
    screened[task].second->scan(queries.data(), queries.size(), left);
    for (Request* r : g.requests) {
      if (std::find(left.begin(), left.end(), r->query) != left.end()) {
        refused[task].push_back(r);
      } else {
        r->done();
        answered.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  for (const std::vector<Request*>& r : refused) rest.insert(rest.end(), r.begin(), r.end());
  MutexLock lock(mutex);
  grouped += answered.load();
  return rest;
}

void ScanBatcher::enqueue(const VectorStore& store, ScanQuery* query, Done done) {
  MutexLock lock(mutex);
  waiting.push_back({query, std::move(done)});
  if (!scanning) scan_while_waiting(store);
}

void ScanBatcher::enqueue(const VectorStore& store, std::vector<Request> requests) {
  if (requests.empty()) return;
  MutexLock lock(mutex);
  for (Request& r : requests) waiting.push_back(std::move(r));
  if (!scanning) scan_while_waiting(store);
}

void ScanBatcher::scan_while_waiting(const VectorStore& store) {
  scanning = true;
  const uint64_t n = store.slot_count();  // a pass reads every slot, dead ones too
  while (!waiting.empty()) {
    std::vector<Request> batch;
    uint64_t bytes = 0;
    size_t taken = 0;
    while (taken < waiting.size() && batch.size() < MAX_PASS_QUERIES) {
      const uint64_t more = pass_bytes(*waiting[taken].query, n);
      if (!batch.empty() && bytes + more > PASS_BUDGET) break;
      bytes += more;
      batch.push_back(std::move(waiting[taken]));
      ++taken;
    }
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<ptrdiff_t>(taken));
    passes.push_back(batch.size());
    if (passes.size() > KEPT_PASS_SIZES) passes.erase(passes.begin());
    mutex.unlock();
    // Queries that share a set first: one screened pass over its members answers them all.
    const std::vector<Request*> rest = answer_shared_sets(store, batch, n);
    std::vector<Request*> passing, gathering;
    split_batch(rest, n, passing, gathering);
    if (!gathering.empty()) {
      MutexLock lock(mutex);
      gathers += gathering.size();
    }
    // The gathers first: each costs a fraction of the pass, and their queries need not wait for it.
    for (Request* w : gathering) {
      gather(store, *w->query);
      w->done();
    }
    std::vector<ScanQuery*> queries;
    queries.reserve(passing.size());
    for (Request* w : passing) queries.push_back(w->query);
    store.scan(queries.data(), queries.size());
    for (Request* w : passing) w->done();
    mutex.lock();
  }
  scanning = false;
}

bool ScanBatcher::idle() {
  MutexLock lock(mutex);
  return !scanning && waiting.empty();
}

std::vector<size_t> ScanBatcher::pass_sizes() {
  MutexLock lock(mutex);
  return passes;
}

uint64_t ScanBatcher::gathered() {
  MutexLock lock(mutex);
  return gathers;
}

uint64_t ScanBatcher::answered_by_set_screens() {
  MutexLock lock(mutex);
  return grouped;
}
