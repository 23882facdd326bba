#include "search/embedding_screen.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "platform/system_calls.h"
#include "platform/thread_pool.h"
#include "search/scan_batcher.h"
#include "search/screen_kernels.h"
#include "search/scoring.h"
#include "search/top_k.h"

namespace {

constexpr uint64_t MAX_SCREENED_DIMENSION = 1 << 16;
// Entry indexes of candidates are 32-bit.
constexpr uint64_t MAX_SCREENED_DOCUMENTS = uint64_t{1} << 32;
// Embeddings longer than this are not screened (a store's embeddings are unit vectors after
// finalize, or shorter): products with a query of norm below 2^60 cannot overflow.
constexpr double MAX_EMBEDDING_NORM = 16.0;
constexpr float SMALLEST_SCALED = 0x1p-60f;
// Components of an embedding quantized at a time (a buffer on the stack).
constexpr uint64_t CODE_SPAN = 1024;

// gamma_d = d u / (1 - d u), u = 2^-24: the relative bound of a single-precision sum of d
// rounded products.
double float_sum_gamma(uint64_t dimension) {
  const double du = static_cast<double>(dimension) * 0x1p-24;
  return du / (1.0 - du) * (1.0 + SCREEN_RELATIVE_MARGIN);
}

double round_up(double x) { return x * (1.0 + SCREEN_RELATIVE_MARGIN); }

// The code of v at a scale whose inverse is given: v / scale to a nearby integer within
// [-127, 127]. Which integer is nearest matters only to the bounds' width, never to their truth:
// the residual is computed from the codes chosen.
inline int8_t quantize(float v, float inverse) {
  const float t = std::clamp(v * inverse, -127.0f, 127.0f);
  return static_cast<int8_t>(static_cast<int>(t + (t < 0 ? -0.5f : 0.5f)));
}

bool prepare_query(const float* q, uint64_t dimension, uint64_t rows, ScreenQuery& out) {
  float largest = 0;
  double squares = 0;
  for (uint64_t j = 0; j < dimension; ++j) {
    if (!std::isfinite(q[j])) return false;
    largest = std::max(largest, std::fabs(q[j]));
    squares += static_cast<double>(q[j]) * static_cast<double>(q[j]);
  }
  const double norm = std::sqrt(squares);
  if (!(norm > 0x1p-60 && norm < 0x1p60)) return false;
  const float scale = largest / 127.0f;
  const float inverse = 1.0f / scale;
  std::vector<int8_t> codes(rows * 4, 0);
  double residual = 0;
  int64_t sum = 0;
  for (uint64_t j = 0; j < dimension; ++j) {
    codes[j] = quantize(q[j], inverse);
    const double diff = static_cast<double>(q[j]) - static_cast<double>(scale) * codes[j];
    residual += diff * diff;
    sum += codes[j];
  }
  out.words.assign(rows, 0);
  std::memcpy(out.words.data(), codes.data(), rows * 4);
  out.scale = scale;
  out.norm = round_up(norm);
  out.residual = round_up(std::sqrt(residual));
  out.offset = static_cast<int32_t>(128 * sum);
  return true;
}

std::atomic<bool> portable_forced{false};
std::atomic<bool> screen_off{false};
std::atomic<uint64_t> answered{0}, returned{0};


ScreenGroup kernel() {
  if (portable_forced.load(std::memory_order_relaxed)) return screen_group_portable;
  return fast_screen_kernel();
}

bool allowed(const uint64_t* allow, uint64_t i) { return !allow || ((allow[i >> 6] >> (i & 63)) & 1) != 0; }

// A candidate of a query: a document whose upper bound reached the threshold when it was seen.
struct Candidate {
  uint32_t index;
  double upper;
};

// What one thread keeps of one query during the pass: the best lower bounds it has seen (a
// min-heap of at most depth), and its candidates.
struct SlotQuery {
  std::vector<double> lowers;
  std::vector<Candidate> candidates;
};

// Whether the first depth + 1 pairs of a list sorted by order are each strictly before the next:
// then the top depth of the documents scored are the same documents, in the same order, whichever
// way a bounded heap met them, and so are those of the exact pass (every document outside the
// list ranks after its last). Equal scores that the order does not separate (a score-only order,
// or documents sharing an id) at the cut or inside it leave the lists to the exact pass, whose
// answer for them depends on the order it met the documents in.
bool order_decides(const std::vector<ScoredIndex>& list, uint64_t depth, const RankOrder& order) {
  for (size_t r = 0; r + 1 < list.size() && r < depth; ++r) {
    if (!order(list[r], list[r + 1])) return false;
  }
  return true;
}

// The largest of x and what target holds, stored there.
void raise_to(std::atomic<double>& target, double x) {
  double seen = target.load(std::memory_order_relaxed);
  while (x > seen && !target.compare_exchange_weak(seen, x, std::memory_order_relaxed)) {
  }
}

}  // namespace

// ---- The copy -------------------------------------------------------------------------------

namespace {

// Codes one embedding as lane l of its group (rows 4-byte rows, 64 bytes apart) and gives its
// scale, residual and code norm (see the header); false for an embedding the bound cannot
// trust, whose lane is then left at the zero code.
bool encode(const float* e, uint64_t dimension, double gamma, uint8_t* group, uint64_t l, float& scale_out,
            double& residual_out, double& code_norm_out) {
  scale_out = 0;
  residual_out = 0;
  code_norm_out = 0;
  if (!e) return false;
  // Sums in eight interleaved parts, so that the loops run on vector registers: the order of
  // the additions only moves the last bits, which the margins cover. A non-finite component
  // makes the sum of squares infinite or NaN.
  constexpr unsigned P = 8;
  const uint64_t head = dimension - dimension % P;
  float largest_part[P] = {};
  double square_part[P] = {};
  for (uint64_t j = 0; j < head; j += P) {
    for (unsigned p = 0; p < P; ++p) {
      const float x = std::fabs(e[j + p]);
      largest_part[p] = x > largest_part[p] ? x : largest_part[p];
      square_part[p] += static_cast<double>(x) * static_cast<double>(x);
    }
  }
  for (uint64_t j = head; j < dimension; ++j) {
    const float x = std::fabs(e[j]);
    largest_part[0] = x > largest_part[0] ? x : largest_part[0];
    square_part[0] += static_cast<double>(x) * static_cast<double>(x);
  }
  float largest = 0;
  double squares = 0;
  for (unsigned p = 0; p < P; ++p) {
    largest = std::max(largest, largest_part[p]);
    squares += square_part[p];
  }
  if (!(std::sqrt(squares) <= MAX_EMBEDDING_NORM) || (largest > 0 && largest < SMALLEST_SCALED)) return false;
  if (largest == 0) return true;  // the zero vector: its copy is exact
  const float scale = largest / 127.0f;
  const float inverse = 1.0f / scale;
  double residual_part[P] = {};
  int32_t code_square_part[P] = {};
  for (uint64_t j0 = 0; j0 < dimension; j0 += CODE_SPAN) {
    const uint64_t span = std::min<uint64_t>(CODE_SPAN, dimension - j0);
    const float* x = e + j0;
    int8_t code[CODE_SPAN + 4];
    for (uint64_t j = 0; j < span; ++j) code[j] = quantize(x[j], inverse);
    const uint64_t span_head = span - span % P;
    for (uint64_t j = 0; j < span_head; j += P) {
      for (unsigned p = 0; p < P; ++p) {
        const double diff = static_cast<double>(x[j + p]) - static_cast<double>(scale) * code[j + p];
        residual_part[p] += diff * diff;
        code_square_part[p] += code[j + p] * code[j + p];
      }
    }
    for (uint64_t j = span_head; j < span; ++j) {
      const double diff = static_cast<double>(x[j]) - static_cast<double>(scale) * code[j];
      residual_part[0] += diff * diff;
      code_square_part[0] += code[j] * code[j];
    }
    // Four codes a row, offset to unsigned (c + 128 is c with its top bit flipped).
    for (uint64_t j = span; j % 4 != 0; ++j) code[j] = 0;
    for (uint64_t j = 0; j < span; j += 4) {
      uint32_t word;
      std::memcpy(&word, code + j, 4);
      word ^= 0x80808080u;
      std::memcpy(group + 64 * ((j0 + j) / 4) + 4 * l, &word, 4);
    }
  }
  double residual = 0;
  int64_t code_squares = 0;
  for (unsigned p = 0; p < P; ++p) {
    residual += residual_part[p];
    code_squares += code_square_part[p];
  }
  scale_out = scale;
  residual_out = round_up(round_up(std::sqrt(residual)) + gamma * round_up(std::sqrt(squares)));
  code_norm_out = round_up(static_cast<double>(scale) * std::sqrt(static_cast<double>(code_squares)));
  return true;
}

}  // namespace

bool EmbeddingScreen::screens(uint64_t dimension) {
  return dimension >= 16 && dimension <= MAX_SCREENED_DIMENSION && kernel() != nullptr;
}

std::unique_ptr<EmbeddingScreen> EmbeddingScreen::build(const DocumentEntry* entries, uint64_t n,
                                                        uint64_t dimension) {
  if (n == 0 || dimension == 0 || dimension > MAX_SCREENED_DIMENSION) return nullptr;
  std::unique_ptr<EmbeddingScreen> screen(new (std::nothrow) EmbeddingScreen());
  if (!screen) return nullptr;
  screen->dimension = dimension;
  screen->rows = (dimension + 3) / 4;
  if (!screen->append(entries, n)) return nullptr;
  return screen;
}

uint64_t EmbeddingScreen::code_bytes(uint64_t documents) const { return (documents + GROUP - 1) / GROUP * rows * 64; }

bool EmbeddingScreen::reserve(uint64_t documents) {
  if (documents <= capacity && owned) return true;
  if (documents > MAX_SCREENED_DOCUMENTS) return false;
  // Room for an eighth more than asked when it grows, so that adds in small batches copy the
  // copy a few times only.
  uint64_t wanted = documents <= capacity ? capacity : std::max(documents, capacity + capacity / 8);
  wanted = std::min<uint64_t>((wanted + GROUP - 1) / GROUP * GROUP, (MAX_SCREENED_DOCUMENTS + GROUP - 1) / GROUP * GROUP);
  const uint64_t codes_size = code_bytes(wanted);
  const uint64_t bytes = (codes_size + wanted * (sizeof(float) + 2 * sizeof(double)) + 63) / 64 * 64;
  void* memory = std::aligned_alloc(64, static_cast<size_t>(bytes));
  if (!memory) return false;
  uint8_t* new_codes = static_cast<uint8_t*>(memory);
  double* new_residuals = reinterpret_cast<double*>(new_codes + codes_size);
  double* new_code_norms = new_residuals + wanted;
  float* new_scales = reinterpret_cast<float*>(new_code_norms + wanted);
  if (n) {
    std::memcpy(new_codes, codes, static_cast<size_t>(code_bytes(n)));
    std::memcpy(new_residuals, residuals, static_cast<size_t>(n * sizeof(double)));
    std::memcpy(new_code_norms, code_norms, static_cast<size_t>(n * sizeof(double)));
    std::memcpy(new_scales, scales, static_cast<size_t>(n * sizeof(float)));
  }
  owned.reset(memory, std::free);
  allocated = static_cast<size_t>(bytes);
  capacity = wanted;
  codes = new_codes;
  residuals = new_residuals;
  code_norms = new_code_norms;
  scales = new_scales;
  return true;
}

bool EmbeddingScreen::append(const DocumentEntry* entries, uint64_t last) {
  if (last <= n) return true;
  if (!reserve(last)) return false;
  const uint64_t first = n;
  const double gamma = float_sum_gamma(dimension);
  const uint64_t first_group = first / GROUP, groups = (last + GROUP - 1) / GROUP;
  std::atomic<uint64_t> bad{0};
  constexpr uint64_t GROUPS_PER_TASK = 64;
  const uint64_t tasks = (groups - first_group + GROUPS_PER_TASK - 1) / GROUPS_PER_TASK;
  ThreadPool::shared().parallel_for(static_cast<size_t>(tasks), [&](size_t task, unsigned) {
    uint64_t unsound_here = 0;
    const uint64_t begin = first_group + task * GROUPS_PER_TASK, end = std::min(groups, begin + GROUPS_PER_TASK);
    for (uint64_t g = begin; g < end; ++g) {
      uint8_t* group = codes + g * rows * 64;
      // A group the copy starts here begins at the zero code; in the one it ends with, lanes
      // already coded keep theirs.
      if (g * GROUP >= first) std::memset(group, 128, static_cast<size_t>(rows * 64));
      for (uint64_t l = 0; l < GROUP; ++l) {
        const uint64_t i = g * GROUP + l;
        if (i < first) continue;
        if (i >= last) {
          scales[i] = 0;
          residuals[i] = 0;
          code_norms[i] = 0;
          continue;
        }
        if (!encode(entries[i].embedding, dimension, gamma, group, l, scales[i], residuals[i], code_norms[i])) {
          residuals[i] = INFINITY;
          ++unsound_here;
        }
      }
    }
    bad.fetch_add(unsound_here, std::memory_order_relaxed);
  });
  unsound += bad.load();
  n = last;
  return true;
}

std::unique_ptr<EmbeddingScreen> EmbeddingScreen::select(const uint32_t* kept, uint64_t count) const {
  std::unique_ptr<EmbeddingScreen> out(new (std::nothrow) EmbeddingScreen());
  if (!out) return nullptr;
  out->dimension = dimension;
  out->rows = rows;
  if (count == 0) return out;
  if (!out->reserve(count)) return nullptr;
  const uint64_t groups = (count + GROUP - 1) / GROUP;
  std::atomic<uint64_t> bad{0};
  constexpr uint64_t GROUPS_PER_TASK = 64;
  EmbeddingScreen& o = *out;
  ThreadPool::shared().parallel_for(static_cast<size_t>((groups + GROUPS_PER_TASK - 1) / GROUPS_PER_TASK),
                                    [&](size_t task, unsigned) {
    uint64_t unsound_here = 0;
    const uint64_t begin = task * GROUPS_PER_TASK, end = std::min(groups, begin + GROUPS_PER_TASK);
    for (uint64_t g = begin; g < end; ++g) {
      uint8_t* group = o.codes + g * rows * 64;
      std::memset(group, 128, static_cast<size_t>(rows * 64));
      for (uint64_t l = 0; l < GROUP; ++l) {
        const uint64_t i = g * GROUP + l;
        if (i >= count) {
          o.scales[i] = 0;
          o.residuals[i] = 0;
          o.code_norms[i] = 0;
          continue;
        }
        const uint64_t from = kept[i];
        const uint8_t* source = codes + (from / GROUP) * rows * 64 + 4 * (from % GROUP);
        for (uint64_t r = 0; r < rows; ++r) std::memcpy(group + 64 * r + 4 * l, source + 64 * r, 4);
        o.scales[i] = scales[from];
        o.residuals[i] = residuals[from];
        o.code_norms[i] = code_norms[from];
        if (std::isinf(residuals[from])) ++unsound_here;
      }
    }
    bad.fetch_add(unsound_here, std::memory_order_relaxed);
  });
  out->unsound = bad.load();
  out->n = count;
  return out;
}

std::unique_ptr<EmbeddingScreen> EmbeddingScreen::adopt(std::shared_ptr<const void> bytes, const Parts& parts) {
  if (parts.dimension == 0 || parts.dimension > MAX_SCREENED_DIMENSION || parts.n > MAX_SCREENED_DOCUMENTS) return nullptr;
  std::unique_ptr<EmbeddingScreen> screen(new (std::nothrow) EmbeddingScreen());
  if (!screen) return nullptr;
  screen->dimension = parts.dimension;
  screen->rows = (parts.dimension + 3) / 4;
  screen->n = parts.n;
  screen->capacity = parts.n;
  screen->borrowed = std::move(bytes);
  screen->codes = const_cast<uint8_t*>(parts.codes);
  screen->scales = const_cast<float*>(parts.scales);
  screen->residuals = const_cast<double*>(parts.residuals);
  screen->code_norms = const_cast<double*>(parts.code_norms);
  uint64_t bad = 0;
  for (uint64_t i = 0; i < parts.n; ++i) bad += std::isinf(parts.residuals[i]) ? 1 : 0;
  screen->unsound = bad;
  return screen;
}

EmbeddingScreen::Parts EmbeddingScreen::parts() const {
  return {dimension, n, codes, scales, residuals, code_norms};
}

EmbeddingScreen::~EmbeddingScreen() = default;

uint64_t EmbeddingScreen::bytes() const {
  return owned ? allocated : code_bytes(n) + n * (sizeof(float) + 2 * sizeof(double));
}


bool EmbeddingScreen::bounds(uint64_t i, const float* query, double& lower, double& upper) const {
  ScreenQuery q;
  if (i >= n || !prepare_query(query, dimension, rows, q) || std::isinf(residuals[i])) return false;
  alignas(64) int32_t dots[GROUP];
  group_dots_portable(codes + (i / GROUP) * rows * 64, rows, &q, 1, dots);
  const ScreenBound bound = screen_bound(dots[i % GROUP], q, scales[i], residuals[i], code_norms[i]);
  lower = bound.score - bound.width;
  upper = bound.score + bound.width;
  return true;
}

const char* EmbeddingScreen::kernel_name() {
  if (portable_forced.load()) return "portable";
  const ScreenGroup fast = fast_screen_kernel();
  if (!fast) return "none";
#if defined(__aarch64__)
  return "arm64-sdot";
#else
  return "avx512-vnni";
#endif
}

void EmbeddingScreen::force_portable_kernel(bool on) { portable_forced.store(on); }

void EmbeddingScreen::use_screen(bool on) { screen_off.store(!on); }

uint64_t EmbeddingScreen::answered_queries() { return answered.load(); }

uint64_t EmbeddingScreen::returned_queries() { return returned.load(); }

bool EmbeddingScreen::worth_it(uint64_t n, uint64_t dimension, size_t queries) {
  // A pass small enough for the exact scan to run on its caller alone stays exact too.
  return queries >= MIN_QUERIES && n >= MIN_DOCUMENTS && n * dimension * queries >= SCAN_ALONE_BELOW &&
         screens(dimension) && !screen_off.load(std::memory_order_relaxed);
}

// ---- The screened pass ------------------------------------------------------------------------

void EmbeddingScreen::scan(const DocumentEntry* entries, ScanQuery* const* queries, size_t count,
                           std::vector<ScanQuery*>& rest) const {
  const ScreenGroup screen_group = kernel();
  std::vector<ScanQuery*> taken;
  std::vector<ScreenQuery> prepared;
  std::vector<uint64_t> depths;
  for (size_t q = 0; q < count; ++q) {
    ScanQuery& query = *queries[q];
    const uint64_t depth = std::min(query.k, n);
    ScreenQuery sq;
    // A list deeper than a sixteenth of the documents gains little from the screen.
    if (!screen_group || depth == 0 || depth * 16 > n ||
        !prepare_query(query.vector, dimension, rows, sq)) {
      rest.push_back(&query);
      continue;
    }
    taken.push_back(&query);
    prepared.push_back(std::move(sq));
    depths.push_back(depth);
  }
  if (taken.size() < MIN_QUERIES) {
    rest.insert(rest.end(), taken.begin(), taken.end());
    return;
  }
  const size_t m = taken.size();

  ThreadPool& pool = ThreadPool::shared();
  const unsigned slots = pool.slots();
  std::vector<SlotQuery> per_slot(static_cast<size_t>(slots) * m);
  std::vector<int32_t> dot_buffers(static_cast<size_t>(slots) * m * GROUP);
  std::vector<std::atomic<double>> thresholds(m);
  for (auto& t : thresholds) t.store(-INFINITY);
  // Candidates (16 bytes each) beyond this many send a query to the exact pass: its bounds do
  // not separate its top k from the rest (a filter that leaves fewer than k documents, data
  // whose scores crowd together within the bounds' width).
  const int64_t limit = static_cast<int64_t>(std::max<uint64_t>(n / 8, 4096));
  // Once over the limit, a query collects no more candidates: its list comes from the exact pass.
  std::vector<std::atomic<int64_t>> candidate_counts(m);
  std::vector<std::atomic<bool>> overflowed(m);
  for (size_t q = 0; q < m; ++q) {
    candidate_counts[q].store(0);
    overflowed[q].store(false);
  }

  const uint64_t blocks = (n + SCAN_BLOCK - 1) / SCAN_BLOCK;
  constexpr uint64_t GROUPS_PER_BLOCK = SCAN_BLOCK / GROUP;
  pool.parallel_for(static_cast<size_t>(blocks), [&](size_t block, unsigned slot) {
    SlotQuery* mine = per_slot.data() + static_cast<size_t>(slot) * m;
    int32_t* dots = dot_buffers.data() + static_cast<size_t>(slot) * m * GROUP;
    std::vector<double> tau(m);
    std::vector<uint32_t> reach(m);
    std::vector<size_t> had(m);
    for (size_t q = 0; q < m; ++q) {
      had[q] = mine[q].candidates.size();
      const std::vector<double>& lowers = mine[q].lowers;
      tau[q] = std::max(thresholds[q].load(std::memory_order_relaxed),
                        lowers.size() == depths[q] ? lowers.front() : -INFINITY);
    }
    const uint64_t first_group = block * GROUPS_PER_BLOCK;
    const uint64_t last_group = std::min((n + GROUP - 1) / GROUP, first_group + GROUPS_PER_BLOCK);
    for (uint64_t g = first_group; g < last_group; ++g) {
      const uint64_t base = g * GROUP;
      const float* scale = scales + base;
      const double* residual = residuals + base;
      const double* code_norm = code_norms + base;
      screen_group(codes + g * rows * 64, rows, prepared.data(), m, dots, scale, residual, code_norm, tau.data(),
                   reach.data());
      const uint32_t lanes = n - base >= GROUP ? 0xFFFFu : (uint32_t{1} << (n - base)) - 1;
      for (size_t q = 0; q < m; ++q) {
        uint32_t r = reach[q] & lanes;
        if (!r || overflowed[q].load(std::memory_order_relaxed)) continue;
        const uint64_t* allow = taken[q]->allow;
        SlotQuery& mine_q = mine[q];
        for (; r; r &= r - 1) {
          const unsigned l = static_cast<unsigned>(__builtin_ctz(r));
          const uint64_t i = base + l;
          if (!allowed(allow, i)) continue;
          const ScreenBound bound = screen_bound(dots[q * GROUP + l], prepared[q], scale[l], residual[l], code_norm[l]);
          mine_q.candidates.push_back({static_cast<uint32_t>(i), bound.score + bound.width});
          const double lower = bound.score - bound.width;
          if (lower > tau[q]) {
            std::vector<double>& lowers = mine_q.lowers;
            push_bounded(lowers, depths[q], lower, std::greater<double>());
            if (lowers.size() == depths[q]) tau[q] = std::max(tau[q], lowers.front());
          }
        }
      }
    }
    // The block's candidates that no longer reach the threshold are dropped at once, so that a
    // thread's first blocks, scored before any threshold was known, do not count against the
    // limit; only what may still rank does.
    for (size_t q = 0; q < m; ++q) {
      raise_to(thresholds[q], tau[q]);
      const double now = std::max(tau[q], thresholds[q].load(std::memory_order_relaxed));
      std::vector<Candidate>& c = mine[q].candidates;
      c.erase(std::remove_if(c.begin() + static_cast<ptrdiff_t>(had[q]), c.end(),
                             [now](const Candidate& x) { return x.upper < now; }),
              c.end());
      const int64_t added = static_cast<int64_t>(c.size()) - static_cast<int64_t>(had[q]);
      if (candidate_counts[q].fetch_add(added, std::memory_order_relaxed) + added > limit) overflowed[q].store(true);
    }
  });

  for (size_t q = 0; q < m; ++q) {
    if (taken[q]->nearly_done) taken[q]->nearly_done();
  }
  // The exact scores of the candidates, query by query.
  std::vector<uint8_t> undecided(m, 0);
  pool.parallel_for(m, [&](size_t q, unsigned) {
    ScanQuery& query = *taken[q];
    if (overflowed[q].load()) return;
    uint64_t total = 0;
    std::vector<double> lowers;
    for (unsigned s = 0; s < slots; ++s) {
      const SlotQuery& sq = per_slot[static_cast<size_t>(s) * m + q];
      total += sq.candidates.size();
      lowers.insert(lowers.end(), sq.lowers.begin(), sq.lowers.end());
    }
    double tau = thresholds[q].load();
    if (lowers.size() >= depths[q]) {
      std::nth_element(lowers.begin(), lowers.begin() + static_cast<ptrdiff_t>(depths[q] - 1), lowers.end(),
                       std::greater<double>());
      tau = std::max(tau, lowers[static_cast<size_t>(depths[q] - 1)]);
    }
    std::vector<uint32_t> indexes;
    indexes.reserve(static_cast<size_t>(total));
    for (unsigned s = 0; s < slots; ++s) {
      for (const Candidate& c : per_slot[static_cast<size_t>(s) * m + q].candidates) {
        if (!(c.upper < tau)) indexes.push_back(c.index);
      }
    }
    std::sort(indexes.begin(), indexes.end());
    std::vector<float> scores(indexes.size());
    dot_products_at(entries, indexes.data(), indexes.size(), query.vector, dimension, scores.data());
    // One past the depth, to see whether the order decides the cut.
    const RankOrder order{query.tie_by_id ? entries : nullptr};
    RankedTopK best(depths[q] + 1, order);
    best.reserve();
    for (size_t c = 0; c < indexes.size(); ++c) best.push(scores[c], indexes[c]);
    std::vector<ScoredIndex> list = std::move(best.heap);
    std::sort(list.begin(), list.end(), order);
    if (!order_decides(list, depths[q], order)) {
      undecided[q] = 1;
      return;
    }
    if (list.size() > depths[q]) list.resize(static_cast<size_t>(depths[q]));
    query.vector_list = std::move(list);
  });
  uint64_t left = 0;
  for (size_t q = 0; q < m; ++q) {
    if (overflowed[q].load() || undecided[q]) {
      rest.push_back(taken[q]);
      ++left;
    }
  }
  // A hybrid query's keyword list, from its scores alone, as the exact pass ranks it.
  for (size_t q = 0; q < m; ++q) {
    if (taken[q]->keyword_scores && !overflowed[q].load() && !undecided[q]) rank_keyword_scores(entries, n, *taken[q]);
  }
  answered.fetch_add(m - left, std::memory_order_relaxed);
  returned.fetch_add(left, std::memory_order_relaxed);
}
