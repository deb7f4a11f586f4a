/* Single-precision FMA throughput of one core, for the benchmark suite's
 * peak figures.  Sixteen independent chains of vector fused multiply-adds
 * (enough to cover the FMA latency on two units); each call does
 * iters * 16 * lanes * 2 floating-point operations.  bench.py compiles this
 * file with the system C compiler and calls it through ctypes, one call per
 * thread. */
#include <immintrin.h>

__attribute__((target("avx512f"))) float fma_avx512(long iters) {
  __m512 acc[16];
  const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
  for (int j = 0; j < 16; ++j) acc[j] = _mm512_set1_ps((float)j);
  for (long i = 0; i < iters; ++i)
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) acc[j] = _mm512_fmadd_ps(acc[j], a, b);
  __m512 s = acc[0];
  for (int j = 1; j < 16; ++j) s = _mm512_add_ps(s, acc[j]);
  return _mm512_reduce_add_ps(s);
}

__attribute__((target("avx2,fma"))) float fma_avx2(long iters) {
  __m256 acc[12];
  const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
  for (int j = 0; j < 12; ++j) acc[j] = _mm256_set1_ps((float)j);
  for (long i = 0; i < iters; ++i)
#pragma GCC unroll 12
    for (int j = 0; j < 12; ++j) acc[j] = _mm256_fmadd_ps(acc[j], a, b);
  float out[8], sum = 0.0f;
  for (int j = 1; j < 12; ++j) acc[0] = _mm256_add_ps(acc[0], acc[j]);
  _mm256_storeu_ps(out, acc[0]);
  for (int j = 0; j < 8; ++j) sum += out[j];
  return sum;
}
