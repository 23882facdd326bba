// The arithmetic ceiling of a batched exact scan: the multiply-adds per second that a core does
// when each product is rounded on its own and then added (no fused multiply-add, as the scores
// are defined), with 16 sums in registers and their operands in the first-level cache, so that
// nothing but the arithmetic limits it. With one thread and with all OpenMP threads; the cost of
// B queries against N x DIM embeddings is then at least N * DIM * B / (the rate with all threads).
//
//   cc -O3 -march=native -ffp-contract=off -fopenmp bench/arith.c -o arith && ./arith [N DIM B]
#include <omp.h>
#include <stdio.h>
#include <stdlib.h>

#if defined(__AVX512F__)
typedef float vec __attribute__((vector_size(64)));
#else
typedef float vec __attribute__((vector_size(32)));
#endif
#define W ((int)(sizeof(vec) / sizeof(float)))
#define DIM 384
#define REPS 100000L

static double rate(int threads) {
  double start = omp_get_wtime(), sink = 0;
#pragma omp parallel num_threads(threads) reduction(+ : sink)
  {
    static __thread float e[4][DIM] __attribute__((aligned(64))), q[4][DIM] __attribute__((aligned(64)));
    for (int i = 0; i < DIM; i++) {
      for (int d = 0; d < 4; d++) e[d][i] = i * 0.001f + d, q[d][i] = i * 0.002f - d;
    }
    for (long r = 0; r < REPS; r++) {
      vec a[16] = {0};
      for (int j = 0; j < DIM; j += W) {
        vec x[4], y[4];
        for (int d = 0; d < 4; d++) x[d] = *(const vec*)(e[d] + j), y[d] = *(const vec*)(q[d] + j);
        for (int i = 0; i < 16; i++) a[i] = a[i] + x[i % 4] * y[i / 4];
      }
      for (int i = 0; i < 16; i++) sink += a[i][0];
      __asm__ volatile("" : : "r"(e), "r"(q) : "memory");
    }
  }
  double seconds = omp_get_wtime() - start;
  if (sink == 1) printf(" ");
  return threads * REPS * 16.0 * DIM / seconds / 1e9;
}

int main(int argc, char** argv) {
  double n = argc > 1 ? atof(argv[1]) : 1e6, dim = argc > 2 ? atof(argv[2]) : 384, b = argc > 3 ? atof(argv[3]) : 64;
  int all = omp_get_max_threads();
  double one = rate(1), every = rate(all);
  printf("%.1f G multiply-adds/s (1 thread), %.1f G/s (%d threads, %.1f per thread): %.0f x %.0f x %.0f takes at least %.1f ms\n",
         one, every, all, every / all, n, dim, b, n * dim * b / every / 1e6);
  return 0;
}
