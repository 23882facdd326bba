#include "search/screen_kernels.h"

#if defined(__aarch64__)

#include <arm_neon.h>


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
// Up to four queries at a time: their sixteen accumulators (four documents each), the four
// registers of a row and four of query codes fit in the 32 vector registers, each row loaded once
// for the four.

namespace {

constexpr uint64_t GROUP = EmbeddingScreen::GROUP;

#define SDOT_TARGET __attribute__((target("arch=armv8.2-a+dotprod"), always_inline)) inline

// The four 16-byte parts of row (four documents each), as signed codes.
SDOT_TARGET void load_row(const uint8_t* row, int8x16_t part[4]) {
  const uint8x16_t flip = vdupq_n_u8(0x80);
  for (int g = 0; g < 4; ++g) part[g] = vreinterpretq_s8_u8(veorq_u8(vld1q_u8(row + 16 * g), flip));
}

// One row against the query codes in lane LANE of each of the QT query registers.
template <size_t QT, int LANE>
SDOT_TARGET void add_row(const uint8_t* row, const int8x16_t* query, int32x4_t acc[QT][4]) {
  int8x16_t part[4];
  load_row(row, part);
  for (size_t qi = 0; qi < QT; ++qi) {
    for (int g = 0; g < 4; ++g) acc[qi][g] = vdotq_laneq_s32(acc[qi][g], part[g], query[qi], LANE);
  }
}

// The dots of QT queries (fixed, so that the accumulators stay in registers).
template <size_t QT>
SDOT_TARGET void group_dots_of(const uint8_t* group, uint64_t rows, const ScreenQuery* queries, int32_t* dots) {
  int32x4_t acc[QT][4];
  for (size_t qi = 0; qi < QT; ++qi) {
    for (int g = 0; g < 4; ++g) acc[qi][g] = vdupq_n_s32(0);
  }
  int8x16_t query[QT];
  uint64_t r = 0;
  // Four rows at a time: a query's codes of the four in one register, one lane each.
  for (; r + 4 <= rows; r += 4) {
    for (size_t qi = 0; qi < QT; ++qi) query[qi] = vreinterpretq_s8_s32(vld1q_s32(queries[qi].words.data() + r));
    const uint8_t* row = group + 64 * r;
    add_row<QT, 0>(row, query, acc);
    add_row<QT, 1>(row + 64, query, acc);
    add_row<QT, 2>(row + 128, query, acc);
    add_row<QT, 3>(row + 192, query, acc);
  }
  // The last rows one by one, the query's codes of the row in every lane.
  for (; r < rows; ++r) {
    for (size_t qi = 0; qi < QT; ++qi) query[qi] = vreinterpretq_s8_s32(vdupq_n_s32(queries[qi].words[r]));
    add_row<QT, 0>(group + 64 * r, query, acc);
  }
  for (size_t qi = 0; qi < QT; ++qi) {
    const int32x4_t offset = vdupq_n_s32(queries[qi].offset);
    for (int g = 0; g < 4; ++g) vst1q_s32(dots + qi * GROUP + 4 * g, vaddq_s32(acc[qi][g], offset));
  }
}

}  // namespace

// Four queries at a time, then two, then one: a lone query (a pass of one) costs a quarter of a
// set of four.
__attribute__((target("arch=armv8.2-a+dotprod"))) void group_dots_arm64_sdot(const uint8_t* group, uint64_t rows,
                                                                          const ScreenQuery* queries, size_t count,
                                                                          int32_t* dots) {
  size_t q = 0;
  for (; q + 4 <= count; q += 4) group_dots_of<4>(group, rows, queries + q, dots + q * GROUP);
  if (count - q >= 2) {
    group_dots_of<2>(group, rows, queries + q, dots + q * GROUP);
    q += 2;
  }
  if (count - q >= 1) group_dots_of<1>(group, rows, queries + q, dots + q * GROUP);
}

#endif  // __aarch64__
