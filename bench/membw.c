// The floor of an exact vector search: the time to merely read and sum n x dim floats (the bytes
// a scan of the store reads), with one thread and with all OpenMP threads. Median of reps runs
// each, over a buffer of at least `gb` GB (repeated copies of the matrix, so that no run reads
// from cache what the previous left there).
//
//   cc -O3 -march=native -fopenmp bench/membw.c -o membw && ./membw GB REPS N DIM
//   prints: lower bound <ms> ms (1 thread), <ms> ms (<t> threads) for N x DIM floats
#include <omp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double sum_block(const float* p, size_t count, int threads, double* ms) {
  double total = 0;
  double start = omp_get_wtime();
#pragma omp parallel for num_threads(threads) reduction(+ : total) schedule(static)
  for (size_t i = 0; i < count; i += 16) {
    float s = 0;
    for (size_t j = i; j < i + 16 && j < count; j++) s += p[j];
    total += s;
  }
  *ms = (omp_get_wtime() - start) * 1e3;
  return total;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s GB REPS N DIM\n", argv[0]);
    return 2;
  }
  double gb = atof(argv[1]);
  int reps = atoi(argv[2]);
  size_t n = strtoull(argv[3], NULL, 10), dim = strtoull(argv[4], NULL, 10);
  size_t block = n * dim;
  size_t copies = (size_t)(gb * 1e9 / (block * sizeof(float))) + 1;
  float* data = malloc(block * copies * sizeof(float));
  if (!data || reps < 1) return 1;
  for (size_t i = 0; i < block * copies; i++) data[i] = (float)(i % 97) * 0.01f;
  int all = omp_get_max_threads();
  double* one_ms = malloc(sizeof(double) * reps);
  double* all_ms = malloc(sizeof(double) * reps);
  double sink = 0, ms;
  for (int r = 0; r < reps; r++) {
    sink += sum_block(data + (size_t)(r % copies) * block, block, 1, &ms);
    one_ms[r] = ms;
    sink += sum_block(data + (size_t)((r + 1) % copies) * block, block, all, &ms);
    all_ms[r] = ms;
  }
  qsort(one_ms, reps, sizeof(double), compare);
  qsort(all_ms, reps, sizeof(double), compare);
  printf("lower bound %.3f ms (1 thread), %.3f ms (%d threads) for %zu x %zu floats (checksum %g)\n",
         one_ms[reps / 2], all_ms[reps / 2], all, n, dim, sink);
  free(data);
  free(one_ms);
  free(all_ms);
  return 0;
}
