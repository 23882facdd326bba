#include "search/screen_kernels.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define SCREEN_HAS_VNNI_KERNEL 1
#endif

#include "platform/system_calls.h"

// ---- Kernels: the integer dot products of one group of GROUP documents with every query ------
// dots[q * GROUP + l] = sum over the rows of (document l's codes + 128) . (query q's codes)
// (screen_kernels.h; arm64's in screen_kernel_arm64.cc).

void group_dots_portable(const uint8_t* group, uint64_t rows, const ScreenQuery* queries, size_t count,
                         int32_t* dots) {
  for (size_t q = 0; q < count; ++q) {
    const int8_t* codes = reinterpret_cast<const int8_t*>(queries[q].words.data());
    int32_t sums[EmbeddingScreen::GROUP] = {};
    for (uint64_t r = 0; r < rows; ++r) {
      const uint8_t* row = group + 64 * r;
      for (uint64_t l = 0; l < EmbeddingScreen::GROUP; ++l) {
        for (int b = 0; b < 4; ++b) sums[l] += static_cast<int32_t>(row[4 * l + b]) * codes[4 * r + b];
      }
    }
    std::memcpy(dots + q * EmbeddingScreen::GROUP, sums, sizeof(sums));
  }
}

#if defined(SCREEN_HAS_VNNI_KERNEL)
// vpdpbusd multiplies the four unsigned bytes of each 32-bit lane of its first operand by the
// four signed bytes of the same lane of its second and adds the four products to the lane: with
// the documents' codes (offset to unsigned) interleaved four bytes per document, and a query's
// four codes of a row broadcast to every lane, each lane sums its own document's dot product.
// Sixteen queries at a time keep sixteen accumulators in registers, each row of the group loaded
// once for them.
namespace {

template <size_t QT>
__attribute__((target("avx512f,avx512bw,avx512vnni"), always_inline)) inline void group_dots_vnni_of(
    const uint8_t* group, uint64_t rows, const ScreenQuery* queries, int32_t* dots) {
  const int32_t* w[QT];
  for (size_t qi = 0; qi < QT; ++qi) w[qi] = queries[qi].words.data();
  __m512i acc[QT];
  for (size_t qi = 0; qi < QT; ++qi) acc[qi] = _mm512_setzero_si512();
  for (uint64_t r = 0; r < rows; ++r) {
    const __m512i row = _mm512_load_si512(group + 64 * r);
    for (size_t qi = 0; qi < QT; ++qi) acc[qi] = _mm512_dpbusd_epi32(acc[qi], row, _mm512_set1_epi32(w[qi][r]));
  }
  for (size_t qi = 0; qi < QT; ++qi) _mm512_storeu_si512(dots + qi * EmbeddingScreen::GROUP, acc[qi]);
}

// Sixteen queries at a time, then the rest eight, four, two and one at a time: no accumulator
// works for a query that is not there (a lone query costs one instruction a row).
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void group_dots_vnni(const uint8_t* group, uint64_t rows,
                                                                           const ScreenQuery* queries, size_t count,
                                                                           int32_t* dots) {
  size_t q = 0;
  for (; q + 16 <= count; q += 16) group_dots_vnni_of<16>(group, rows, queries + q, dots + q * EmbeddingScreen::GROUP);
  if (count - q >= 8) {
    group_dots_vnni_of<8>(group, rows, queries + q, dots + q * EmbeddingScreen::GROUP);
    q += 8;
  }
  if (count - q >= 4) {
    group_dots_vnni_of<4>(group, rows, queries + q, dots + q * EmbeddingScreen::GROUP);
    q += 4;
  }
  if (count - q >= 2) {
    group_dots_vnni_of<2>(group, rows, queries + q, dots + q * EmbeddingScreen::GROUP);
    q += 2;
  }
  if (count - q >= 1) group_dots_vnni_of<1>(group, rows, queries + q, dots + q * EmbeddingScreen::GROUP);
}

}  // namespace
#endif

void screen_group_portable(const uint8_t* group, uint64_t rows, const ScreenQuery* queries, size_t count,
                           int32_t* dots, const float* scale, const double* residual, const double* code_norm,
                           const double* tau, uint32_t* reach) {
  group_dots_portable(group, rows, queries, count, dots);
  screen_reach(dots, queries, count, scale, residual, code_norm, tau, reach);
}

#if defined(SCREEN_HAS_VNNI_KERNEL)
static __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni"))) void screen_group_vnni(
    const uint8_t* group, uint64_t rows, const ScreenQuery* queries, size_t count, int32_t* dots, const float* scale,
    const double* residual, const double* code_norm, const double* tau, uint32_t* reach) {
  group_dots_vnni(group, rows, queries, count, dots);
  screen_reach(dots, queries, count, scale, residual, code_norm, tau, reach);
}
#endif

#if defined(__aarch64__)
static void screen_group_arm64_sdot(const uint8_t* group, uint64_t rows, const ScreenQuery* queries, size_t count,
                             int32_t* dots, const float* scale, const double* residual, const double* code_norm,
                             const double* tau, uint32_t* reach) {
  group_dots_arm64_sdot(group, rows, queries, count, dots);
  screen_reach(dots, queries, count, scale, residual, code_norm, tau, reach);
}
#endif

ScreenGroup fast_screen_kernel() {
#if defined(SCREEN_HAS_VNNI_KERNEL)
  static const bool vnni = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512vnni");
  }();
  if (vnni) return screen_group_vnni;
#endif
#if defined(__aarch64__)
  static const bool sdot = platform::arm64_dot_product();
  if (sdot) return screen_group_arm64_sdot;
#endif
  return nullptr;
}
