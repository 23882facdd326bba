#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/embedding_screen.h"

// The integer kernels of the 8-bit screen (embedding_screen.h): the dot products of one group of
// EmbeddingScreen::GROUP documents' codes with the codes of every query of a pass. A group holds
// rows of 64 bytes, row r of document l at 64 r + 4 l: its codes 4r .. 4r + 3, each offset by 128
// to an unsigned byte. Every kernel computes
//   dots[q * GROUP + l] = sum over the rows of (document l's codes + 128) . (query q's codes)
// exactly (|dot| < 2^31 for the dimensions screened), so that every kernel gives the same bounds
// and the same lists. The portable one and the x86-64 ones are in screen_kernels.cc; each
// processor family with kernels of its own has them in a file of its own.

// A query as the screen scores it: its codes, four to a 32-bit word, and its norms.
struct ScreenQuery {
  std::vector<int32_t> words;  // rows words: codes 4r .. 4r + 3, zero past the dimension
  double scale = 0;            // s_q
  double norm = 0;             // ||q||, rounded up
  double residual = 0;         // ||q - Q'||, rounded up
  int32_t offset = 0;          // 128 * sum of the codes: what the unsigned document codes add
};

#if defined(__aarch64__)
// arm64 with the dot-product instructions (SDOT), screen_kernel_arm64.cc: call only where
// platform::arm64_dot_product() is true.
void group_dots_arm64_sdot(const uint8_t* group, uint64_t rows, const ScreenQuery* queries, size_t count,
                           int32_t* dots);
#endif

// The relative margin every rounded-up norm and bound gets (embedding_screen.h): far above the
// relative error of the double-precision steps that form them, (d + 8) 2^-53 <= 2^-36 for the
// dimensions screened.
inline constexpr double SCREEN_RELATIVE_MARGIN = 0x1p-30;
inline constexpr double SCREEN_ABSOLUTE_MARGIN = 0x1p-100;

// A document's approximate score and the half-width of its bounds against a query, from their
// integer dot product (embedding_screen.h): score - width <= exact score <= score + width.
struct ScreenBound {
  double score, width;
};
inline __attribute__((always_inline)) ScreenBound screen_bound(int32_t dot, const ScreenQuery& q, float scale,
                                                               double residual, double code_norm) {
  const double a = static_cast<double>(dot - q.offset) * (static_cast<double>(scale) * q.scale);
  const double b = residual * q.norm + code_norm * q.residual;
  return {a, b + (std::fabs(a) + b) * SCREEN_RELATIVE_MARGIN + SCREEN_ABSOLUTE_MARGIN};
}

// reach[q]: bit l set when document l of the group has an upper bound of at least tau[q].
inline __attribute__((always_inline)) void screen_reach(const int32_t* dots, const ScreenQuery* queries,
                                                        size_t count, const float* scale, const double* residual,
                                                        const double* code_norm, const double* tau,
                                                        uint32_t* reach) {
  for (size_t q = 0; q < count; ++q) {
    const int32_t* d = dots + q * EmbeddingScreen::GROUP;
    uint32_t r = 0;
    for (uint64_t l = 0; l < EmbeddingScreen::GROUP; ++l) {
      const ScreenBound bound = screen_bound(d[l], queries[q], scale[l], residual[l], code_norm[l]);
      r |= static_cast<uint32_t>(!(bound.score + bound.width < tau[q])) << l;
    }
    reach[q] = r;
  }
}

// One group against every query: the integer dot products into dots, and which documents reach
// each query's threshold. One version per kernel, the bounds compiled for the kernel's
// instruction set too (a portable build would otherwise form them two doubles at a time).
using ScreenGroup = void (*)(const uint8_t* group, uint64_t rows, const ScreenQuery* queries, size_t count,
                             int32_t* dots, const float* scale, const double* residual, const double* code_norm,
                             const double* tau, uint32_t* reach);

// The portable dot products (every processor), which EmbeddingScreen::bounds also uses.
void group_dots_portable(const uint8_t* group, uint64_t rows, const ScreenQuery* queries, size_t count,
                         int32_t* dots);

// The portable kernel, and the fast one of this processor chosen at load time (null where it has
// none: the screen is then not used, as the portable kernel is slower than the exact pass).
void screen_group_portable(const uint8_t* group, uint64_t rows, const ScreenQuery* queries, size_t count,
                           int32_t* dots, const float* scale, const double* residual, const double* code_norm,
                           const double* tau, uint32_t* reach);
ScreenGroup fast_screen_kernel();
