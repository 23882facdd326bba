#include "search/screen_kernels.h"

#if defined(__aarch64__)

#include <arm_neon.h>

#include <algorithm>

#include "search/embedding_screen.h"

// The kernel for arm64 processors with the dot-product instructions (FEAT_DotProd, optional from
// armv8.2-a, in every armv8.4-a core): compiled for them here while the rest of the build keeps
// the armv8-a baseline, and called only where the processor has them.
//
// SDOT multiplies the four signed bytes of each 32-bit lane of one operand by the four signed
// bytes of a 32-bit lane of the other and adds the four products to the lane of the accumulator.
// A 16-byte load of a row holds four documents' four codes; the by-element form takes a query's
// four codes of that row from one lane of a register holding four rows of them. The documents'
// codes are stored offset to unsigned bytes (c + 128): flipping the top bit gives back c as a
// signed byte, and the offset's share, 128 times the sum of the query's codes, is added at the end:
//   sum (c + 128) q = sum c q + 128 sum q.
// Every step is an exact integer one, so the dots equal the portable kernel's.
//
// Four queries at a time: their sixteen accumulators (four documents each), the four registers
// of a row and four of query codes fit in the 32 vector registers, each row loaded once for the
// four.

namespace {

constexpr size_t QUERIES_AT_ONCE = 4;
constexpr uint64_t GROUP = EmbeddingScreen::GROUP;

#define SDOT_TARGET __attribute__((target("arch=armv8.2-a+dotprod"), always_inline)) inline

// The four 16-byte parts of row (four documents each), as signed codes.
SDOT_TARGET void load_row(const uint8_t* row, int8x16_t part[4]) {
  const uint8x16_t flip = vdupq_n_u8(0x80);
  for (int g = 0; g < 4; ++g) part[g] = vreinterpretq_s8_u8(veorq_u8(vld1q_u8(row + 16 * g), flip));
}

// One row against the query codes in lane LANE of each query register.
template <int LANE>
SDOT_TARGET void add_row(const uint8_t* row, const int8x16_t* query, int32x4_t acc[QUERIES_AT_ONCE][4]) {
  int8x16_t part[4];
  load_row(row, part);
  for (size_t qi = 0; qi < QUERIES_AT_ONCE; ++qi) {
    for (int g = 0; g < 4; ++g) acc[qi][g] = vdotq_laneq_s32(acc[qi][g], part[g], query[qi], LANE);
  }
}

}  // namespace

__attribute__((target("arch=armv8.2-a+dotprod"))) void group_dots_arm64_sdot(const uint8_t* group, uint64_t rows,
                                                                          const ScreenQuery* queries, size_t count,
                                                                          int32_t* dots) {
  for (size_t q0 = 0; q0 < count; q0 += QUERIES_AT_ONCE) {
    const size_t qs = std::min(QUERIES_AT_ONCE, count - q0);
    // A last set of fewer than four repeats its last query (fixed bounds keep the accumulators
    // in registers); the repeats are not stored.
    const int32_t* words[QUERIES_AT_ONCE];
    for (size_t qi = 0; qi < QUERIES_AT_ONCE; ++qi) words[qi] = queries[q0 + std::min(qi, qs - 1)].words.data();
    int32x4_t acc[QUERIES_AT_ONCE][4];
    for (size_t qi = 0; qi < QUERIES_AT_ONCE; ++qi) {
      for (int g = 0; g < 4; ++g) acc[qi][g] = vdupq_n_s32(0);
    }
    int8x16_t query[QUERIES_AT_ONCE];
    uint64_t r = 0;
    // Four rows at a time: a query's codes of the four in one register, one lane each.
    for (; r + 4 <= rows; r += 4) {
      for (size_t qi = 0; qi < QUERIES_AT_ONCE; ++qi) query[qi] = vreinterpretq_s8_s32(vld1q_s32(words[qi] + r));
      const uint8_t* row = group + 64 * r;
      add_row<0>(row, query, acc);
      add_row<1>(row + 64, query, acc);
      add_row<2>(row + 128, query, acc);
      add_row<3>(row + 192, query, acc);
    }
    // The last rows one by one, the query's codes of the row in every lane.
    for (; r < rows; ++r) {
      for (size_t qi = 0; qi < QUERIES_AT_ONCE; ++qi) query[qi] = vreinterpretq_s8_s32(vdupq_n_s32(words[qi][r]));
      add_row<0>(group + 64 * r, query, acc);
    }
    for (size_t qi = 0; qi < qs; ++qi) {
      const int32x4_t offset = vdupq_n_s32(queries[q0 + qi].offset);
      int32_t* out = dots + (q0 + qi) * GROUP;
      for (int g = 0; g < 4; ++g) vst1q_s32(out + 4 * g, vaddq_s32(acc[qi][g], offset));
    }
  }
}

#endif  // __aarch64__
