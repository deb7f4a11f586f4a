// Front-to-back alpha compositing of the samples along each ray.
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"
#include "runtime/lumivox_vector_exp.h"

// One thread per ray; the ray walks its S samples in order.  Every sample is
// visited (no early termination), so the result does not depend on a cut-off.
LUMIVOX_GLOBAL void volume_rendering_kernel(const float* densities,  // [N, S]
                                            const float* colors,     // [N, S, 3]
                                            const float* deltas,     // [N, S]
                                            int N, int S,
                                            float* result) {         // [N, 3]
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  float T = 1.0f;
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
  for (int j = 0; j < S; ++j) {
    const int k = i * S + j;
    const float e = expf(-(densities[k] * deltas[k]));
    const float alpha = 1.0f - e;
    const float w = T * alpha;
    r = fmaf(colors[3 * k + 0], w, r);
    g = fmaf(colors[3 * k + 1], w, g);
    b = fmaf(colors[3 * k + 2], w, b);
    // 1 - alpha is taken from alpha, not from e, and the small constant keeps
    // T from reaching exactly 0 behind an opaque sample.
    T = T * ((1.0f - alpha) + 1e-10f);
  }
  result[3 * i + 0] = r;
  result[3 * i + 1] = g;
  result[3 * i + 2] = b;
}

#if defined(__x86_64__) && !defined(__CUDACC__)
#include <immintrin.h>

#include <algorithm>
#include <memory>

namespace {

// The chunked host path: the kernel's loop over each ray's samples, with
// the exponentials of a chunk of rays computed first by vector code (each
// lane from its own sample only).  expf is the only step it changes; given
// the same exponentials, every result has the kernel's bits.  The paths
// with a ray per lane below run instead (they are faster); the tests hold
// this path to the kernel with expf, and those paths to this one with the
// vector expf.

// e[k] = expf(-(densities[k] * deltas[k])) for k < n.
using ExpFn = void (*)(const float* densities, const float* deltas, float* e, int64_t n);

// The kernel's own expf, for holding the rest of the path against the kernel.
void exp_scalar(const float* densities, const float* deltas, float* e, int64_t n) {
  for (int64_t k = 0; k < n; ++k) e[k] = expf(-(densities[k] * deltas[k]));
}

// The vector expf: exp(x) = 2^k exp(r), k = round(x / ln 2), r = x - k ln 2
// (|r| <= 0.35), with exp(r) from its Taylor series to r^10, all in double
// precision (relative error about 1e-15), then rounded once to float.  So it
// is the correctly rounded result except for arguments whose exact
// exponential lies within about 1e-8 ulp of a midpoint between two floats;
// the C library's expf (within 0.502 ulp) rounds those and a few more its
// own way.  Over all 2^32 float arguments the two differ in 170,644
// (glibc 2.36), each by 1 ulp; tests/cpu_paths_test.cpp holds a sample to
// 1 ulp.  x is clamped to
// [-200, 200] first (beyond, the float result is 0 or infinity either way),
// and a NaN gives x + x, as expf does.
constexpr double kLog2e = 1.4426950408889634;
constexpr double kLn2Hi = 0.6931471805599453;     // double nearest ln 2
constexpr double kLn2Lo = 2.3190468138462996e-17;  // ln 2 - kLn2Hi
constexpr double kInvFactorial[11] = {1.0,
                                      1.0,
                                      1.0 / 2,
                                      1.0 / 6,
                                      1.0 / 24,
                                      1.0 / 120,
                                      1.0 / 720,
                                      1.0 / 5040,
                                      1.0 / 40320,
                                      1.0 / 362880,
                                      1.0 / 3628800};

__attribute__((target("avx512f"))) inline __m256 exp_8_avx512(__m256 xf) {
  __m512d x = _mm512_cvtps_pd(xf);
  x = _mm512_min_pd(_mm512_max_pd(x, _mm512_set1_pd(-200.0)), _mm512_set1_pd(200.0));
  const __m512d k = _mm512_roundscale_pd(_mm512_mul_pd(x, _mm512_set1_pd(kLog2e)),
                                         _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512d r = _mm512_fmadd_pd(k, _mm512_set1_pd(-kLn2Hi), x);
  r = _mm512_fmadd_pd(k, _mm512_set1_pd(-kLn2Lo), r);
  __m512d p = _mm512_set1_pd(kInvFactorial[10]);
  for (int i = 9; i >= 0; --i) p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(kInvFactorial[i]));
  const __m512i scale = _mm512_slli_epi64(_mm512_cvtepi32_epi64(_mm512_cvtpd_epi32(k)), 52);
  const __m256 e = _mm512_cvtpd_ps(_mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(p), scale)));
  return _mm256_blendv_ps(e, _mm256_add_ps(xf, xf), _mm256_cmp_ps(xf, xf, _CMP_UNORD_Q));
}

__attribute__((target("avx2,fma"))) inline __m128 exp_4_avx2(__m128 xf) {
  __m256d k;
  const __m256d r = lumivox::exp_reduce_4(xf, 200.0, &k);
  __m256d p = _mm256_set1_pd(kInvFactorial[10]);
  for (int i = 9; i >= 0; --i) p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(kInvFactorial[i]));
  const __m128 e = _mm256_cvtpd_ps(lumivox::exp_scale_4(p, k));
  return _mm_blendv_ps(e, _mm_add_ps(xf, xf), _mm_cmpunord_ps(xf, xf));
}

__attribute__((target("avx512f"))) void exp_avx512(const float* densities, const float* deltas,
                                                   float* e, int64_t n) {
  const __m512i sign = _mm512_set1_epi32(int32_t(0x80000000u));
  for (int64_t k = 0; k < n; k += 16) {
    const __mmask16 m = n - k >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - k)) - 1);
    const __m512 product = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, densities + k),
                                         _mm512_maskz_loadu_ps(m, deltas + k));
    const __m512i x = _mm512_xor_si512(_mm512_castps_si512(product), sign);
    const __m256 low = exp_8_avx512(_mm256_castsi256_ps(_mm512_castsi512_si256(x)));
    const __m256 high = exp_8_avx512(_mm256_castsi256_ps(_mm512_extracti64x4_epi64(x, 1)));
    const __m512 both = _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(low)), _mm256_castps_pd(high), 1));
    _mm512_mask_storeu_ps(e + k, m, both);
  }
}

__attribute__((target("avx2,fma"))) void exp_avx2(const float* densities, const float* deltas,
                                                  float* e, int64_t n) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (int64_t k = 0; k < n; k += 8) {
    const __m256i m = lumivox::first_lanes(std::min<int64_t>(8, n - k));
    const __m256 x = _mm256_xor_ps(_mm256_mul_ps(_mm256_maskload_ps(densities + k, m),
                                                 _mm256_maskload_ps(deltas + k, m)),
                                   sign);
    const __m128 low = exp_4_avx2(_mm256_castps256_ps128(x));
    const __m128 high = exp_4_avx2(_mm256_extractf128_ps(x, 1));
    _mm256_maskstore_ps(e + k, m, _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1));
  }
}

// Samples per chunk of rays: a chunk's exponentials stay in the first-level cache.
constexpr int64_t kChunkSamples = 4096;

// The kernel's loop for Rays rays side by side (independent chains, so they
// overlap), from the exponentials e of their samples.
template <int Rays>
__attribute__((target("avx2,fma"))) inline void composite(const float* e, const float* colors,
                                                          int S, float* result) {
  float T[Rays], r[Rays], g[Rays], b[Rays];
  for (int q = 0; q < Rays; ++q) T[q] = 1.0f, r[q] = g[q] = b[q] = 0.0f;
  for (int j = 0; j < S; ++j)
#pragma GCC unroll 4
    for (int q = 0; q < Rays; ++q) {
      const int64_t k = int64_t(q) * S + j;
      const float alpha = 1.0f - e[k];
      const float w = T[q] * alpha;
      r[q] = fmaf(colors[3 * k + 0], w, r[q]);
      g[q] = fmaf(colors[3 * k + 1], w, g[q]);
      b[q] = fmaf(colors[3 * k + 2], w, b[q]);
      T[q] = T[q] * ((1.0f - alpha) + 1e-10f);
    }
  for (int q = 0; q < Rays; ++q) {
    result[3 * q + 0] = r[q];
    result[3 * q + 1] = g[q];
    result[3 * q + 2] = b[q];
  }
}

// All N rays (N >= 1), in parallel over chunks of rays.
__attribute__((target("avx2,fma"))) void volume_rendering_host(const float* densities,
                                                               const float* colors,
                                                               const float* deltas, int N, int S,
                                                               float* result, ExpFn exp_fn) {
  const int64_t chunk = std::max<int64_t>(4, kChunkSamples / std::max(S, 1) / 4 * 4);
  at::parallel_for(0, N, chunk, [&](int64_t begin, int64_t end) {
    const std::unique_ptr<float[]> e(new float[std::min(chunk, end - begin) * S]);
    for (int64_t first = begin; first < end; first += chunk) {
      const int64_t rays = std::min(chunk, end - first);
      const int64_t k0 = first * S;
      exp_fn(densities + k0, deltas + k0, e.get(), rays * S);
      int64_t i = 0;
      for (; i + 4 <= rays; i += 4)
        composite<4>(e.get() + i * S, colors + 3 * (k0 + i * S), S, result + 3 * (first + i));
      for (; i < rays; ++i)
        composite<1>(e.get() + i * S, colors + 3 * (k0 + i * S), S, result + 3 * (first + i));
    }
  });
}

// Rays i ... i + 15 (rays of them, <= 16) with one ray per lane of AVX-512
// vectors: each sample's density, delta and colour are gathered from the
// rays' rows, and the exponential comes from exp_8_avx512 as in exp_avx512,
// so every lane has the bits of volume_rendering_host with exp_avx512.
// Offsets within the 16 rays are 32-bit: 48 * S < 2^31.  prefetch: the next
// 16 rays exist, and their rows are fetched into the cache meanwhile.
__attribute__((target("avx512f"))) void composite_16_avx512(const float* densities,
                                                            const float* colors,
                                                            const float* deltas, int S, int rays,
                                                            bool prefetch, float* result) {
  const __mmask16 m = rays >= 16 ? __mmask16(0xffff) : __mmask16((1u << rays) - 1);
  const __m512i row = _mm512_mullo_epi32(
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_epi32(S));
  const __m512i row3 = _mm512_add_epi32(row, _mm512_add_epi32(row, row));
  const __m512i sign = _mm512_set1_epi32(int32_t(0x80000000u));
  const __m512 one = _mm512_set1_ps(1.0f), tiny = _mm512_set1_ps(1e-10f), zero = _mm512_setzero_ps();
  __m512 T = one, r = zero, g = zero, b = zero;
  for (int j = 0; j < S; ++j) {
    if (prefetch) {
      // The next 16 rays' rows follow these ones: S lines of densities and
      // of deltas, 3 S lines of colours; one of each per sample.
      const int64_t next = 16 * int64_t(S) + 16 * int64_t(j);
      _mm_prefetch(reinterpret_cast<const char*>(densities + next), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(deltas + next), _MM_HINT_T0);
      for (int k = 0; k < 3; ++k)
        _mm_prefetch(reinterpret_cast<const char*>(colors + 3 * next + 16 * k), _MM_HINT_T0);
    }
    const __m512 sigma = _mm512_mask_i32gather_ps(zero, m, row, densities + j, 4);
    const __m512 delta = _mm512_mask_i32gather_ps(zero, m, row, deltas + j, 4);
    const __m512i x = _mm512_xor_si512(_mm512_castps_si512(_mm512_mul_ps(sigma, delta)), sign);
    const __m256 low = exp_8_avx512(_mm256_castsi256_ps(_mm512_castsi512_si256(x)));
    const __m256 high = exp_8_avx512(_mm256_castsi256_ps(_mm512_extracti64x4_epi64(x, 1)));
    const __m512 e = _mm512_castpd_ps(_mm512_insertf64x4(
        _mm512_castpd256_pd512(_mm256_castps_pd(low)), _mm256_castps_pd(high), 1));
    const float* c = colors + 3 * int64_t(j);
    const __m512 alpha = _mm512_sub_ps(one, e);
    const __m512 w = _mm512_mul_ps(T, alpha);
    r = _mm512_fmadd_ps(_mm512_mask_i32gather_ps(zero, m, row3, c + 0, 4), w, r);
    g = _mm512_fmadd_ps(_mm512_mask_i32gather_ps(zero, m, row3, c + 1, 4), w, g);
    b = _mm512_fmadd_ps(_mm512_mask_i32gather_ps(zero, m, row3, c + 2, 4), w, b);
    T = _mm512_mul_ps(T, _mm512_add_ps(_mm512_sub_ps(one, alpha), tiny));
  }
  alignas(64) float out[3][16];
  _mm512_store_ps(out[0], r);
  _mm512_store_ps(out[1], g);
  _mm512_store_ps(out[2], b);
  for (int q = 0; q < rays; ++q)
    for (int k = 0; k < 3; ++k) result[3 * q + k] = out[k][q];
}

// All N rays (N >= 1) with composite_16_avx512, in parallel over groups of 16.
void volume_rendering_avx512(const float* densities, const float* colors, const float* deltas,
                             int N, int S, float* result) {
  at::parallel_for(0, (N + 15) / 16, 1, [&](int64_t begin, int64_t end) {
    for (int64_t group = begin; group < end; ++group) {
      const int64_t i = group * 16;
      composite_16_avx512(densities + i * S, colors + 3 * i * S, deltas + i * S, S,
                          int(std::min<int64_t>(16, N - i)), i + 32 <= N, result + 3 * i);
    }
  });
}


// Samples of 8 rays whose exponentials composite_8_avx2 computes side by
// side (8 chains of 4 lanes; more would not fit the 16 vector registers).
constexpr int kSideBySide = 4;

// One sample of 8 rays side by side: the arithmetic of composite<1> with
// exp_avx2's exponential, lane by lane.
struct Rays8 {
  __m256 T, r, g, b;
};

// exp(-(sigma delta)) in each lane, by exp_4_avx2.
__attribute__((target("avx2,fma"))) inline __m256 exponential_8(__m256 sigma, __m256 delta) {
  const __m256 x = _mm256_xor_ps(_mm256_mul_ps(sigma, delta), _mm256_set1_ps(-0.0f));
  const __m128 low = exp_4_avx2(_mm256_castps256_ps128(x));
  const __m128 high = exp_4_avx2(_mm256_extractf128_ps(x, 1));
  return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

// exponential_8 of Count pairs (sigma[s], delta[s]): every lane has
// exp_4_avx2's result, with the Count exponentials' operations interleaved
// step by step.  The series is a chain of ten dependent multiply-adds; with
// 2 Count such chains side by side in the instruction stream the core
// overlaps them, where one exp_4_avx2 after another leaves it waiting (its
// out-of-order window holds only a few of them).  Three steps take fewer
// instructions than exp_4_avx2's, each giving the same values:
//  - x is clamped to [-200, 200] as floats, 8 lanes at once (the bounds are
//    floats, and a NaN becomes -200 either way), before the conversion;
//  - k = round(x / ln 2) comes from adding and subtracting 1.5 * 2^52: the
//    sum rounds to a whole number, ties to even, as the rounding
//    instruction does (|x / ln 2| < 2^51), and its low bits are then k, so
//    shifting them up 52 places gives the 2^k scaling directly;
//  - a NaN's x + x is put back once per 8 lanes.
template <int Count>
__attribute__((target("avx2,fma"))) inline void exponentials_8(const __m256 sigma[Count],
                                                               const __m256 delta[Count],
                                                               __m256 e[Count]) {
  constexpr int K = 2 * Count;  // halves of 4 lanes
  const __m256d magic = _mm256_set1_pd(0x1.8p52);
  __m256 x[Count];
  __m256d kd[K], r[K], p[K];
#pragma GCC unroll 8
  for (int s = 0; s < Count; ++s) {
    x[s] = _mm256_xor_ps(_mm256_mul_ps(sigma[s], delta[s]), _mm256_set1_ps(-0.0f));
    const __m256 clamped =
        _mm256_min_ps(_mm256_max_ps(x[s], _mm256_set1_ps(-200.0f)), _mm256_set1_ps(200.0f));
    const __m256d half[2] = {_mm256_cvtps_pd(_mm256_castps256_ps128(clamped)),
                             _mm256_cvtps_pd(_mm256_extractf128_ps(clamped, 1))};
    for (int h = 0; h < 2; ++h) {
      const int q = 2 * s + h;
      kd[q] = _mm256_add_pd(_mm256_mul_pd(half[h], _mm256_set1_pd(kLog2e)), magic);
      const __m256d k = _mm256_sub_pd(kd[q], magic);
      r[q] = _mm256_fmadd_pd(k, _mm256_set1_pd(-kLn2Hi), half[h]);
      r[q] = _mm256_fmadd_pd(k, _mm256_set1_pd(-kLn2Lo), r[q]);
    }
  }
#pragma GCC unroll 8
  for (int q = 0; q < K; ++q) p[q] = _mm256_set1_pd(kInvFactorial[10]);
#pragma GCC unroll 10
  for (int i = 9; i >= 0; --i)
#pragma GCC unroll 8
    for (int q = 0; q < K; ++q)
      p[q] = _mm256_fmadd_pd(p[q], r[q], _mm256_set1_pd(kInvFactorial[i]));
#pragma GCC unroll 8
  for (int s = 0; s < Count; ++s) {
    __m128 half[2];
    for (int h = 0; h < 2; ++h) {
      const int q = 2 * s + h;
      const __m256i scale = _mm256_slli_epi64(_mm256_castpd_si256(kd[q]), 52);
      half[h] = _mm256_cvtpd_ps(
          _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(p[q]), scale)));
    }
    const __m256 v = _mm256_insertf128_ps(_mm256_castps128_ps256(half[0]), half[1], 1);
    e[s] = _mm256_blendv_ps(v, _mm256_add_ps(x[s], x[s]), _mm256_cmp_ps(x[s], x[s], _CMP_UNORD_Q));
  }
}

// The compositing of one sample of 8 rays, from its exponentials e.
__attribute__((target("avx2,fma"))) inline void composite_sample_8(Rays8& ray, __m256 e,
                                                                    __m256 cr, __m256 cg,
                                                                    __m256 cb) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 alpha = _mm256_sub_ps(one, e);
  const __m256 w = _mm256_mul_ps(ray.T, alpha);
  ray.r = _mm256_fmadd_ps(cr, w, ray.r);
  ray.g = _mm256_fmadd_ps(cg, w, ray.g);
  ray.b = _mm256_fmadd_ps(cb, w, ray.b);
  ray.T = _mm256_mul_ps(ray.T, _mm256_add_ps(_mm256_sub_ps(one, alpha), _mm256_set1_ps(1e-10f)));
}

// Rays i ... i + 7 (rays of them, 1 ... 8) with one ray per lane of AVX2
// vectors, so every lane has the bits of volume_rendering_host with
// exp_avx2.  Samples are read 8 at a time from each ray's rows and turned
// into vectors of one sample across the rays (loads and shuffles cost less
// than gathers on the AVX2-only CPUs); the last S % 8 samples are read one
// by one.  Lanes past the last ray repeat it and are not stored.
// prefetch: the next 8 rays exist, and their rows are fetched into the
// cache meanwhile.
__attribute__((target("avx2,fma"))) void composite_8_avx2(const float* densities,
                                                          const float* colors,
                                                          const float* deltas, int64_t S,
                                                          int rays, bool prefetch,
                                                          float* result) {
  const float* sigma_row[8];
  const float* delta_row[8];
  const float* color_row[8];
  for (int q = 0; q < 8; ++q) {
    const int64_t row = std::min(q, rays - 1) * S;
    sigma_row[q] = densities + row;
    delta_row[q] = deltas + row;
    color_row[q] = colors + 3 * row;
  }
  const __m256 zero = _mm256_setzero_ps();
  Rays8 ray{_mm256_set1_ps(1.0f), zero, zero, zero};
  int64_t j = 0;
  for (; j + 8 <= S; j += 8) {
    if (prefetch) {
      // The next 8 rays' rows follow these ones: 8 S floats of densities
      // and of deltas, 24 S of colours, fetched in step with these rows.
      const int64_t next = 8 * S + 8 * j;
      lumivox::prefetch_floats(densities + next, 64);
      lumivox::prefetch_floats(deltas + next, 64);
      lumivox::prefetch_floats(colors + 3 * next, 192);
    }
    __m256 sigma[8], delta[8], c[24];
    lumivox::load_block(sigma_row, j, sigma);
    lumivox::load_block(delta_row, j, delta);
    lumivox::load_color_block(color_row, j, c);
    __m256 e[8];
    for (int s = 0; s < 8; s += kSideBySide)
      exponentials_8<kSideBySide>(sigma + s, delta + s, e + s);
    for (int s = 0; s < 8; ++s)
      composite_sample_8(ray, e[s], c[3 * s], c[3 * s + 1], c[3 * s + 2]);
  }
  for (; j < S; ++j) {
    composite_sample_8(ray,
                       exponential_8(lumivox::row_lanes(sigma_row, j),
                                     lumivox::row_lanes(delta_row, j)),
                       lumivox::row_lanes(color_row, 3 * j),
                       lumivox::row_lanes(color_row, 3 * j + 1),
                       lumivox::row_lanes(color_row, 3 * j + 2));
  }
  alignas(32) float out[3][8];
  _mm256_store_ps(out[0], ray.r);
  _mm256_store_ps(out[1], ray.g);
  _mm256_store_ps(out[2], ray.b);
  for (int q = 0; q < rays; ++q)
    for (int k = 0; k < 3; ++k) result[3 * q + k] = out[k][q];
}

// All N rays (N >= 1) with composite_8_avx2, in parallel over groups of 8.
void volume_rendering_avx2(const float* densities, const float* colors, const float* deltas,
                           int N, int S, float* result) {
  at::parallel_for(0, (N + 7) / 8, 1, [&](int64_t begin, int64_t end) {
    for (int64_t group = begin; group < end; ++group) {
      const int64_t i = group * 8;
      composite_8_avx2(densities + i * S, colors + 3 * i * S, deltas + i * S, S,
                       int(std::min<int64_t>(8, N - i)), i + 16 <= N, result + 3 * i);
    }
  });
}

}  // namespace
#endif  // defined(__x86_64__) && !defined(__CUDACC__)

// The compositing's checks, shared with its gradient in lumivox_autograd
// (which compiles this file too), so both refuse alike.
void volume_rendering_check(const char* fn, const at::Tensor& densities, const at::Tensor& colors,
                            const at::Tensor& deltas) {
  lumivox::check_float_tensor(densities, fn, "densities");
  lumivox::check_float_tensor(colors, fn, "colors");
  lumivox::check_float_tensor(deltas, fn, "deltas");
  lumivox::check_same_device(colors, fn, "colors", densities, "densities");
  lumivox::check_same_device(deltas, fn, "deltas", densities, "densities");
  TORCH_CHECK_VALUE(densities.dim() == 2, fn, ": densities must be 2-D [N, S], got shape ",
                    densities.sizes());
  const int64_t rays = densities.size(0);
  const int64_t samples = densities.size(1);
  // Colour offsets 3*(i*S + j) and result offsets 3*i are 32-bit in the kernel.
  TORCH_CHECK_VALUE(densities.numel() <= lumivox::kMaxCount / 3 && rays <= lumivox::kMaxCount / 3,
                    fn, ": densities of shape ", densities.sizes(),
                    " needs N * S * 3 colour elements and N * 3 result elements, above "
                    "lumivox's limit of 2^31 - 1 = ", lumivox::kMaxCount);
  // colors and deltas are read by element count in ray-major order: colours
  // as [N, S, 3], [N*S, 3] or flat, deltas of any shape with N * S elements.
  // Other colour shapes of that count (a transposed [N, 3, S]) would be
  // composited channel-scrambled, and a count that differs (RGBA) is not
  // the colours of these samples, so both are refused.
  const int64_t elements = rays * samples;
  const bool colour_shape = colors.sizes() == at::IntArrayRef{rays, samples, 3} ||
                            colors.sizes() == at::IntArrayRef{elements, 3} ||
                            colors.sizes() == at::IntArrayRef{elements * 3};
  TORCH_CHECK_VALUE(colour_shape, fn, ": colors must be [N, S, 3] = [", rays, ", ", samples,
                    ", 3], [N * S, 3] or flat with N * S * 3 = ", elements * 3,
                    " elements for densities of shape ", densities.sizes(), ", got shape ",
                    colors.sizes());
  TORCH_CHECK_VALUE(deltas.numel() == elements, fn, ": deltas must hold N * S = ", elements,
                    " elements for densities of shape ", densities.sizes(), ", got ",
                    deltas.numel(), " (shape ", deltas.sizes(), ")");
}

// Queues the compositing on the current stream and reports a refused launch
// without waiting (lumivox_autograd's volume_rendering calls this part).
at::Tensor volume_rendering_launch(at::Tensor densities, at::Tensor colors, at::Tensor deltas) {
  constexpr const char* fn = "volume_rendering_cuda";
  // Sizes are checked first so that a refused call copies nothing.
  volume_rendering_check(fn, densities, colors, deltas);
  const int64_t rays = densities.size(0);
  const int64_t samples = densities.size(1);
  const lumivox::DeviceGuard guard(densities.device());
  densities = lumivox::float_input(densities, fn, "densities");
  colors = lumivox::float_input(colors, fn, "colors");
  deltas = lumivox::float_input(deltas, fn, "deltas");

  // Every element is written below.
  at::Tensor result = at::empty({rays, 3}, densities.options());
  if (rays == 0) return result;

  const int N = static_cast<int>(rays);
  const int S = static_cast<int>(samples);  // N >= 1, so S <= N * S fits

#if defined(__x86_64__) && !defined(__CUDACC__)
  if (lumivox::use_avx2 && lumivox::use_avx512 && 48 * int64_t(S) <= lumivox::kMaxCount) {
    volume_rendering_avx512(densities.data_ptr<float>(), colors.data_ptr<float>(),
                            deltas.data_ptr<float>(), N, S, result.data_ptr<float>());
    return result;
  }
  if (lumivox::use_avx2) {
    volume_rendering_avx2(densities.data_ptr<float>(), colors.data_ptr<float>(),
                          deltas.data_ptr<float>(), N, S, result.data_ptr<float>());
    return result;
  }
#endif

  // With S == 0 the kernel stores zeros.
  LUMIVOX_LAUNCH(volume_rendering_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), densities.data_ptr<float>(),
                 colors.data_ptr<float>(), deltas.data_ptr<float>(), N, S,
                 result.data_ptr<float>());
  lumivox::raise_pending_error(/*print_first=*/true);
  return result;
}

// The bound function: the launch above, then a wait for the stream.
at::Tensor volume_rendering_cuda(at::Tensor densities, at::Tensor colors, at::Tensor deltas) {
  at::Tensor result = volume_rendering_launch(densities, colors, deltas);
  lumivox::stream_synchronize();
  lumivox::raise_pending_error(/*print_first=*/true);
  return result;
}
