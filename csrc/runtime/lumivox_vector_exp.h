// expf for 8 lanes of AVX2 with the C library's bits, the 8 x 8
// transposes the per-ray host paths read and write their rows through, and
// the packed paths' [M, 3] loads and stores and their split over threads.
// Host backend, x86-64 only.
#pragma once

#if defined(__x86_64__) && !defined(__CUDACC__)
#include <immintrin.h>

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace lumivox {

// a + b r in each lane.
__attribute__((target("avx2,fma"))) inline __m256d pair(__m256d r, double a, double b) {
  return _mm256_fmadd_pd(_mm256_set1_pd(b), r, _mm256_set1_pd(a));
}

// The four lanes of xf in double precision, clamped to [-limit, limit]
// (limit <= 1000) and split as x = k ln 2 + r, k = round(x / ln 2),
// |r| <= 0.35: the range reduction of exp(x) = 2^k exp(r).  Returns r.
__attribute__((target("avx2,fma"))) inline __m256d exp_reduce_4(__m128 xf, double limit,
                                                                __m256d* k) {
  constexpr double kLog2e = 1.4426950408889634;
  constexpr double kLn2Hi = 0.6931471805599453;     // double nearest ln 2
  constexpr double kLn2Lo = 2.3190468138462996e-17;  // ln 2 - kLn2Hi
  __m256d x = _mm256_cvtps_pd(xf);
  x = _mm256_min_pd(_mm256_max_pd(x, _mm256_set1_pd(-limit)), _mm256_set1_pd(limit));
  *k = _mm256_round_pd(_mm256_mul_pd(x, _mm256_set1_pd(kLog2e)),
                       _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256d r = _mm256_fmadd_pd(*k, _mm256_set1_pd(-kLn2Hi), x);
  return _mm256_fmadd_pd(*k, _mm256_set1_pd(-kLn2Lo), r);
}

// p 2^k for the whole numbers k of exp_reduce_4, by adding k to the
// exponent field (p 2^k must be a normal double).
__attribute__((target("avx2"))) inline __m256d exp_scale_4(__m256d p, __m256d k) {
  const __m256i scale = _mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(k)), 52);
  return _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(p), scale));
}

// exp(x) for the four lanes of xf in double precision: exp(x) = 2^k exp(r)
// from exp_reduce_4, exp(r) from its Taylor series to r^10 (relative error
// about 1e-15), the polynomial evaluated in a tree of products of r^2, r^4
// and r^8 (Estrin's scheme: a short chain of dependent operations).  Only
// for x in [-87, 88], where the result is a normal float.
__attribute__((target("avx2,fma"))) inline __m256d exp_double_4(__m128 xf) {
  constexpr double c[11] = {1.0,      1.0,       1.0 / 2,     1.0 / 6,      1.0 / 24,
                            1.0 / 120, 1.0 / 720, 1.0 / 5040,  1.0 / 40320,  1.0 / 362880,
                            1.0 / 3628800};
  __m256d k;
  const __m256d r = exp_reduce_4(xf, 100.0, &k);
  const __m256d r2 = _mm256_mul_pd(r, r), r4 = _mm256_mul_pd(r2, r2), r8 = _mm256_mul_pd(r4, r4);
  const __m256d s0 = _mm256_fmadd_pd(pair(r, c[2], c[3]), r2, pair(r, c[0], c[1]));
  const __m256d s1 = _mm256_fmadd_pd(pair(r, c[6], c[7]), r2, pair(r, c[4], c[5]));
  const __m256d s2 = _mm256_fmadd_pd(_mm256_set1_pd(c[10]), r2, pair(r, c[8], c[9]));
  const __m256d p = _mm256_fmadd_pd(s2, r8, _mm256_fmadd_pd(s1, r4, s0));
  return exp_scale_4(p, k);
}

// Lanes of p (doubles that round to normal floats) lying within 2^-Bits of
// a float ulp of a midpoint between two floats: all bits set in such a lane.
template <int Bits>
__attribute__((target("avx2"))) inline __m256i near_float_midpoint(__m256d p) {
  static_assert(Bits > 1 && Bits < 28, "a margin between 2^-27 and 2^-2 ulp");
  // The 29 bits a double has below a float's mantissa; the midpoint is 2^28.
  const __m256i low = _mm256_and_si256(_mm256_castpd_si256(p), _mm256_set1_epi64x((1 << 29) - 1));
  const __m256i off = _mm256_sub_epi64(low, _mm256_set1_epi64x(1 << 28));
  constexpr int64_t margin = int64_t(1) << (29 - Bits);
  return _mm256_and_si256(_mm256_cmpgt_epi64(off, _mm256_set1_epi64x(-margin)),
                          _mm256_cmpgt_epi64(_mm256_set1_epi64x(margin), off));
}

// exp_double_4 of the 8 lanes of x rounded to float, and as bits 0 ... 7 of
// *uncertain the lanes whose rounding may differ from that of any other
// approximation within 2^-(Bits + 1) ulp of the exact value: arguments
// outside [-87, 88] (subnormal, overflowing, infinite or NaN results) and
// results within 2^-Bits ulp of a midpoint.
template <int Bits>
__attribute__((target("avx2,fma"))) inline __m256 exp_float_8(__m256 x, int* uncertain) {
  const __m256d low = exp_double_4(_mm256_castps256_ps128(x));
  const __m256d high = exp_double_4(_mm256_extractf128_ps(x, 1));
  const __m256 in_range = _mm256_and_ps(_mm256_cmp_ps(x, _mm256_set1_ps(-87.0f), _CMP_GE_OQ),
                                        _mm256_cmp_ps(x, _mm256_set1_ps(88.0f), _CMP_LE_OQ));
  const int near = _mm256_movemask_pd(_mm256_castsi256_pd(near_float_midpoint<Bits>(low))) |
                   _mm256_movemask_pd(_mm256_castsi256_pd(near_float_midpoint<Bits>(high))) << 4;
  *uncertain = near | (~_mm256_movemask_ps(in_range) & 0xff);
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(low)),
                              _mm256_cvtpd_ps(high), 1);
}

// expf(x) in each lane, with the bits of the C library's expf.  The double
// result above is the exact exponential to about 1e-15, so its rounding to
// float is the correctly rounded one unless the exact value lies within
// that of a midpoint; the C library's expf (glibc since 2.28: a double
// result within 1.7 * 2^-34, then one rounding) is correctly rounded too
// outside 0.002 ulp of a midpoint.  So lanes farther than 2^-7 ulp from a
// midpoint take the vector's value, and the rare others (about 1.6 %), as
// well as arguments outside [-87, 88] (subnormal, overflowing, infinite or
// NaN results), are handed to expf itself.  tests/composite_paths_test.cpp
// holds it to expf bit for bit.
__attribute__((target("avx2,fma"))) inline __m256 expf_8(__m256 x) {
  int scalar;
  const __m256 e = exp_float_8<7>(x, &scalar);
  if (__builtin_expect(scalar == 0, 1)) return e;
  alignas(32) float xs[8], es[8];
  _mm256_store_ps(xs, x);
  _mm256_store_ps(es, e);
  for (int q = 0; q < 8; ++q)
    if (scalar >> q & 1) es[q] = expf(xs[q]);
  return _mm256_load_ps(es);
}

// The 8 x 8 block rows[q][0 ... 7] turned so that out[s] holds element s of
// every row, lane q from rows[q].
__attribute__((target("avx2"))) inline void transpose_8x8(const __m256 rows[8], __m256 out[8]) {
  __m256 a[8], b[8];
  for (int q = 0; q < 8; q += 2) {
    a[q] = _mm256_unpacklo_ps(rows[q], rows[q + 1]);
    a[q + 1] = _mm256_unpackhi_ps(rows[q], rows[q + 1]);
  }
  for (int q = 0; q < 8; q += 4)
    for (int h = 0; h < 2; ++h) {
      b[q + 2 * h] = _mm256_shuffle_ps(a[q + h], a[q + h + 2], _MM_SHUFFLE(1, 0, 1, 0));
      b[q + 2 * h + 1] = _mm256_shuffle_ps(a[q + h], a[q + h + 2], _MM_SHUFFLE(3, 2, 3, 2));
    }
  for (int s = 0; s < 4; ++s) {
    out[s] = _mm256_permute2f128_ps(b[s], b[s + 4], 0x20);
    out[s + 4] = _mm256_permute2f128_ps(b[s], b[s + 4], 0x31);
  }
}

// Floats p[0 ... floats - 1] fetched into the first-level cache, one
// 64-byte line per 16 floats.
inline void prefetch_floats(const float* p, int floats) {
  for (int k = 0; k < floats; k += 16)
    _mm_prefetch(reinterpret_cast<const char*>(p + k), _MM_HINT_T0);
}

// Element `at` of 8 rows, lane q from rows[q].
__attribute__((target("avx2"))) inline __m256 row_lanes(const float* const rows[8], int64_t at) {
  return _mm256_setr_ps(rows[0][at], rows[1][at], rows[2][at], rows[3][at], rows[4][at],
                        rows[5][at], rows[6][at], rows[7][at]);
}

// Elements j ... j + 7 of 8 rows, turned into one vector per element.
__attribute__((target("avx2"))) inline void load_block(const float* const rows[8], int64_t j,
                                                       __m256 out[8]) {
  __m256 in[8];
  for (int q = 0; q < 8; ++q) in[q] = _mm256_loadu_ps(rows[q] + j);
  transpose_8x8(in, out);
}

// Values 3 j ... 3 j + 23 of 8 rows of [S, 3] colours (samples j ... j + 7):
// c[f] holds value f (sample j + f / 3, channel f % 3) of every row.
__attribute__((target("avx2"))) inline void load_color_block(const float* const rows[8],
                                                             int64_t j, __m256 c[24]) {
  for (int part = 0; part < 3; ++part) load_block(rows, 3 * j + 8 * part, c + 8 * part);
}

// The reverse: one vector per element back into rows 0 ... rays - 1.
__attribute__((target("avx2"))) inline void store_block(const __m256 v[8], float* const rows[8],
                                                        int64_t j, int rays) {
  __m256 out[8];
  transpose_8x8(v, out);
  for (int q = 0; q < rays; ++q) _mm256_storeu_ps(rows[q] + j, out[q]);
}

// The reverse of load_color_block, into rows 0 ... rays - 1.
__attribute__((target("avx2"))) inline void store_color_block(const __m256 c[24],
                                                              float* const rows[8], int64_t j,
                                                              int rays) {
  for (int part = 0; part < 3; ++part) store_block(c + 8 * part, rows, 3 * j + 8 * part, rays);
}

// Element j of rows 0 ... rays - 1 from the lanes of v.
__attribute__((target("avx2"))) inline void store_lanes(__m256 v, float* const rows[8], int64_t j,
                                                        int rays) {
  alignas(32) float lane[8];
  _mm256_store_ps(lane, v);
  for (int q = 0; q < rays; ++q) rows[q][j] = lane[q];
}

// Floats p[0 ... n - 1] in lanes 0 ... n - 1 (n <= 8), the other lanes 0.
__attribute__((target("avx2"))) inline __m256 load_first(const float* p, int n) {
  return n == 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, first_lanes(n));
}

// Lanes 0 ... n - 1 of v (n <= 8) into p[0 ... n - 1], nothing else written.
// A part of a vector goes through the stack: masked stores are microcoded,
// and slow, on AMD CPUs.
__attribute__((target("avx2"))) inline void store_first(float* p, int n, __m256 v) {
  if (n == 8) {
    _mm256_storeu_ps(p, v);
    return;
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, v);
  for (int q = 0; q < n; ++q) p[q] = lanes[q];
}

// Lanes 0 ... 7 of xyz[0], xyz[1] and xyz[2] from 24 interleaved floats x0
// y0 z0 x1 ... z7 of p (samples 0 ... n - 1 only, n <= 8; the others read
// as 0).  Lane l of the b-th 8 floats holds channel (l + 2 b) % 3, so a
// channel's 8 values lie in different lanes of the three loads: two blends
// gather them, and one permutation of lanes puts them in sample order.
__attribute__((target("avx2"))) inline void load_xyz_8(const float* p, int n, __m256 xyz[3]) {
  const int floats = 3 * n;
  const __m256 m0 = load_first(p, std::min(floats, 8));
  const __m256 m1 = load_first(p + 8, std::clamp(floats - 8, 0, 8));
  const __m256 m2 = load_first(p + 16, std::clamp(floats - 16, 0, 8));
  const __m256 x = _mm256_blend_ps(_mm256_blend_ps(m0, m1, 0b10010010), m2, 0b00100100);
  const __m256 y = _mm256_blend_ps(_mm256_blend_ps(m0, m1, 0b00100100), m2, 0b01001001);
  const __m256 z = _mm256_blend_ps(_mm256_blend_ps(m0, m1, 0b01001001), m2, 0b10010010);
  xyz[0] = _mm256_permutevar8x32_ps(x, _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
  xyz[1] = _mm256_permutevar8x32_ps(y, _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6));
  xyz[2] = _mm256_permutevar8x32_ps(z, _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
}

// The reverse of load_xyz_8: lanes 0 ... n - 1 of xyz[0 ... 2] interleaved
// into p[0 ... 3 n - 1]; nothing else is written.
__attribute__((target("avx2"))) inline void store_xyz_8(const __m256 xyz[3], int n, float* p) {
  const int floats = 3 * n;
  const __m256 x = _mm256_permutevar8x32_ps(xyz[0], _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
  const __m256 y = _mm256_permutevar8x32_ps(xyz[1], _mm256_setr_epi32(5, 0, 3, 6, 1, 4, 7, 2));
  const __m256 z = _mm256_permutevar8x32_ps(xyz[2], _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
  const __m256 m0 = _mm256_blend_ps(_mm256_blend_ps(x, y, 0b10010010), z, 0b00100100);
  const __m256 m1 = _mm256_blend_ps(_mm256_blend_ps(x, y, 0b00100100), z, 0b01001001);
  const __m256 m2 = _mm256_blend_ps(_mm256_blend_ps(x, y, 0b01001001), z, 0b10010010);
  store_first(p, std::min(floats, 8), m0);
  store_first(p + 8, std::clamp(floats - 8, 0, 8), m1);
  store_first(p + 16, std::clamp(floats - 16, 0, 8), m2);
}

// body(first, last) on runs of the N rays of a packed layout (ray i owns
// samples offsets[i] ... offsets[i + 1] - 1), one run per thread, in
// parallel.  Rays have their own lengths, so the runs are cut where the
// samples, plus kRayCost per ray, are shared evenly (an even split of the
// rays can leave one thread most of the samples); work below kMinWork per
// thread stays on the calling thread.
template <typename Body>
void parallel_for_packed_rays(const int64_t* offsets, int64_t N, const Body& body) {
  constexpr int64_t kRayCost = 8, kMinWork = 8192;
  const int64_t work = offsets[N] + kRayCost * N;
  const int64_t pieces = std::clamp<int64_t>(work / kMinWork, 1, at::get_num_threads());
  // The first ray of run p: the first whose samples before it, plus
  // kRayCost per ray before it, reach p / pieces of the work.
  const auto cut = [&](int64_t p) {
    if (p == pieces) return N;
    const int64_t target = work / pieces * p;
    int64_t lo = 0, hi = N;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (offsets[mid] + kRayCost * mid < target)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  };
  at::parallel_for(0, pieces, 1, [&](int64_t begin, int64_t end) {
    for (int64_t p = begin; p < end; ++p) {
      const int64_t first = cut(p), last = cut(p + 1);
      if (first < last) body(first, last);
    }
  });
}

}  // namespace lumivox
#endif  // defined(__x86_64__) && !defined(__CUDACC__)
