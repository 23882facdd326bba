#pragma once

// The scratch of a keyword ranking (KeywordRanking): a score slot and a seen bit per document,
// lent from the process's shelf for one ranking at a time.

#include <cassert>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

// Scratch of keyword ranking: a score slot and a seen bit per entry index, grown to the largest
// store ranked with it, and cleared after each ranking through the list of documents it touched.
struct KeywordScratch {
  std::vector<double> acc;
  std::vector<uint64_t> seen;
  std::vector<uint32_t> touched;
  std::vector<uint32_t> alive;
  std::vector<double> values;

  void prepare(uint64_t n) {
    if (acc.size() < n) {
      acc.resize(n, 0.0);
      seen.resize((n + 63) / 64, 0);
    }
    touched.clear();
    alive.clear();
  }
  bool is_seen(uint32_t d) const { return (seen[d >> 6] >> (d & 63)) & 1; }
  void see(uint32_t d) {
    seen[d >> 6] |= uint64_t{1} << (d & 63);
    touched.push_back(d);
  }
  void clear() {
    for (const uint32_t d : touched) {
      acc[d] = 0.0;
      seen[d >> 6] = 0;
    }
    touched.clear();
  }
  // The depth-th largest acc among docs (docs.size() >= depth >= 1). floor: a value that at
  // least depth of them are known to reach, as a rule; only the values from floor up are then
  // ordered (the depth-th largest is among them), and all of them when fewer reach it.
  double kth_largest(const std::vector<uint32_t>& docs, uint64_t depth,
                     double floor = -std::numeric_limits<double>::infinity()) {
    assert(depth >= 1 && docs.size() >= depth);
    values.resize(docs.size());
    size_t kept = 0;
    for (const uint32_t d : docs) {
      const double v = acc[d];
      values[kept] = v;
      kept += v >= floor;
    }
    if (kept < depth) {
      kept = docs.size();
      for (size_t i = 0; i < kept; ++i) values[i] = acc[docs[i]];
    }
    std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(depth - 1),
                     values.begin() + static_cast<ptrdiff_t>(kept), std::greater<double>());
    return values[depth - 1];
  }
};

// The process's shelf of scratches (keyword_scratch.cc): a scratch for a store of n documents
// (grown by the caller when too small), and one given back after its ranking.
std::unique_ptr<KeywordScratch> take_keyword_scratch(uint64_t n);
void return_keyword_scratch(std::unique_ptr<KeywordScratch> scratch) noexcept;

// A scratch lent for one ranking, back on the shelf when it goes out of scope; a ranking that
// throws (no memory) may leave scores in it, so it is then dropped instead.
class LentScratch {
 public:
  explicit LentScratch(uint64_t n) : scratch(take_keyword_scratch(n)), exceptions(std::uncaught_exceptions()) {}
  ~LentScratch() {
    if (std::uncaught_exceptions() == exceptions) return_keyword_scratch(std::move(scratch));
  }
  LentScratch(const LentScratch&) = delete;
  LentScratch& operator=(const LentScratch&) = delete;
  KeywordScratch& operator*() { return *scratch; }

 private:
  std::unique_ptr<KeywordScratch> scratch;
  int exceptions;
};
