#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The integer kernels of the 8-bit screen (embedding_screen.h): the dot products of one group of
// EmbeddingScreen::GROUP documents' codes with the codes of every query of a pass. A group holds
// rows of 64 bytes, row r of document l at 64 r + 4 l: its codes 4r .. 4r + 3, each offset by 128
// to an unsigned byte. Every kernel computes
//   dots[q * GROUP + l] = sum over the rows of (document l's codes + 128) . (query q's codes)
// exactly (|dot| < 2^31 for the dimensions screened), so that every kernel gives the same bounds
// and the same lists. The portable one and the x86-64 ones are in embedding_screen.cc; each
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
