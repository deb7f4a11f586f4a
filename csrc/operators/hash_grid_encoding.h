// The cell arithmetic of the multiresolution hash grid, shared by the
// forward and the backward kernels so that both find the same eight table
// entries and weights for a point at a level.
#pragma once

#include <cstdint>

#include "runtime/lumivox_runtime.h"

namespace lumivox {

// The finest resolution a level may have: vertex coordinates up to 2^21
// keep the hash's products and the dense index within 32-bit words.
constexpr int64_t kMaxGridResolution = int64_t(1) << 21;

// A level is dense when its (R + 1)^3 vertices fit the table, one entry per
// vertex; otherwise vertices are hashed into the T entries.
LUMIVOX_HOST_DEVICE bool grid_level_dense(uint32_t R, uint32_t T) {
  const uint64_t side = uint64_t(R) + 1;
  return side * side * side <= uint64_t(T);
}

// The entries and trilinear weights of the eight corners of the cell that
// holds point (x, y, z) at a level of resolution R (1 <= R <= 2^21) with T
// entries.  Corner b has bit 0 along x, bit 1 along y, bit 2 along z.
//
// Each coordinate is clamped to [0, 1]; a NaN coordinate counts as 0
// (fmaxf returns the number when one argument is NaN), so a point with NaN
// lies on the cube's face at 0 along that axis.  p = x * R in float32, the
// cell is min(floor(p), R - 1) (a point at 1 falls in the last cell) and the
// fraction p - cell.  A dense level numbers vertex (i, j, k) as
// i + (R + 1) (j + (R + 1) k); a hashed one takes
// (i * 1 ^ j * 2654435761 ^ k * 805459861) mod T in unsigned 32-bit words.
// Corner b's weight is (w_x * w_y) * w_z with w = f where b's bit is set and
// 1 - f where it is not.
LUMIVOX_HOST_DEVICE void grid_corners(float x, float y, float z, uint32_t R, uint32_t T,
                                      bool dense, uint32_t entry[8], float weight[8]) {
  const float coords[3] = {x, y, z};
  uint32_t cell[3];
  float frac[3];
  for (int d = 0; d < 3; ++d) {
    const float p = fminf(fmaxf(coords[d], 0.0f), 1.0f) * float(R);
    const uint32_t c = uint32_t(floorf(p));
    cell[d] = c < R - 1 ? c : R - 1;
    frac[d] = p - float(cell[d]);
  }
  const uint32_t side = R + 1;
  for (int b = 0; b < 8; ++b) {
    const uint32_t i = cell[0] + (b & 1);
    const uint32_t j = cell[1] + ((b >> 1) & 1);
    const uint32_t k = cell[2] + ((b >> 2) & 1);
    entry[b] = dense ? i + side * (j + side * k)
                     : (i ^ j * 2654435761u ^ k * 805459861u) % T;
    const float wx = (b & 1) ? frac[0] : 1.0f - frac[0];
    const float wy = (b & 2) ? frac[1] : 1.0f - frac[1];
    const float wz = (b & 4) ? frac[2] : 1.0f - frac[2];
    weight[b] = (wx * wy) * wz;
  }
}

}  // namespace lumivox

#if defined(__x86_64__) && !defined(__CUDACC__)
#include <immintrin.h>

namespace lumivox {

// The host's vector form of grid_corners: 16 points at one level at once,
// one point per lane of AVX-512 vectors, every lane with grid_corners'
// arithmetic and so its bits.

// One level's constants in every lane.
struct GridLevel16 {
  bool dense;
  uint32_t T;
  __m512 resolution;  // R as float
  __m512i last_cell;  // R - 1
  __m512i side;       // R + 1
};

__attribute__((target("avx512f"))) inline GridLevel16 grid_level16(uint32_t R, uint32_t T) {
  return {grid_level_dense(R, T), T, _mm512_set1_ps(float(R)), _mm512_set1_epi32(int(R - 1)),
          _mm512_set1_epi32(int(R + 1))};
}

// x mod T for unsigned 32-bit lanes: the quotient from a double-precision
// product with 1 / T (off by at most one), the remainder exactly in double
// and corrected into [0, T).
__attribute__((target("avx512f"))) inline __m256i grid_mod8(__m256i x, __m512d t, __m512d inv_t) {
  const __m512d xd = _mm512_cvtepu32_pd(x);
  const __m512d q = _mm512_roundscale_pd(_mm512_mul_pd(xd, inv_t),
                                         _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  __m512d r = _mm512_fnmadd_pd(q, t, xd);
  r = _mm512_mask_add_pd(r, _mm512_cmp_pd_mask(r, _mm512_setzero_pd(), _CMP_LT_OQ), r, t);
  r = _mm512_mask_sub_pd(r, _mm512_cmp_pd_mask(r, t, _CMP_GE_OQ), r, t);
  return _mm512_cvtpd_epu32(r);
}

__attribute__((target("avx512f"))) inline __m512i grid_mod16(__m512i x, uint32_t T) {
  if ((T & (T - 1)) == 0) return _mm512_and_si512(x, _mm512_set1_epi32(int(T - 1)));
  const __m512d t = _mm512_set1_pd(double(T)), inv_t = _mm512_set1_pd(1.0 / double(T));
  const __m256i low = grid_mod8(_mm512_castsi512_si256(x), t, inv_t);
  const __m256i high = grid_mod8(_mm512_extracti64x4_epi64(x, 1), t, inv_t);
  return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

// The eight corners of 16 points' cells at one level: coords[d] holds the
// points' coordinate d; entry[b] receives each lane's table entry (within
// the level), weight[b] its weight.
__attribute__((target("avx512f"))) inline void grid_corners16(const GridLevel16& g,
                                                              const __m512 coords[3],
                                                              __m512i entry[8],
                                                              __m512 weight[8]) {
  const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f);
  __m512i cell[3];
  __m512 frac[3], rest[3];
  for (int d = 0; d < 3; ++d) {
    // max(x, 0) gives its second operand, 0, for a NaN x, as fmaxf does.
    const __m512 x = _mm512_min_ps(_mm512_max_ps(coords[d], zero), one);
    const __m512 pos = _mm512_mul_ps(x, g.resolution);
    const __m512 floor = _mm512_roundscale_ps(pos, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    cell[d] = _mm512_min_epu32(_mm512_cvttps_epu32(floor), g.last_cell);
    frac[d] = _mm512_sub_ps(pos, _mm512_cvtepu32_ps(cell[d]));
    rest[d] = _mm512_sub_ps(one, frac[d]);
  }
  const __m512i prime1 = _mm512_set1_epi32(int(2654435761u));
  const __m512i prime2 = _mm512_set1_epi32(int(805459861u));
  for (int b = 0; b < 8; ++b) {
    const __m512i i = _mm512_add_epi32(cell[0], _mm512_set1_epi32(b & 1));
    const __m512i j = _mm512_add_epi32(cell[1], _mm512_set1_epi32((b >> 1) & 1));
    const __m512i k = _mm512_add_epi32(cell[2], _mm512_set1_epi32((b >> 2) & 1));
    if (g.dense) {
      entry[b] = _mm512_add_epi32(
          i, _mm512_mullo_epi32(g.side, _mm512_add_epi32(j, _mm512_mullo_epi32(g.side, k))));
    } else {
      const __m512i hash = _mm512_xor_si512(
          i, _mm512_xor_si512(_mm512_mullo_epi32(j, prime1), _mm512_mullo_epi32(k, prime2)));
      entry[b] = grid_mod16(hash, g.T);
    }
    const __m512 wx = (b & 1) ? frac[0] : rest[0];
    const __m512 wy = (b & 2) ? frac[1] : rest[1];
    const __m512 wz = (b & 4) ? frac[2] : rest[2];
    weight[b] = _mm512_mul_ps(_mm512_mul_ps(wx, wy), wz);
  }
}

// Coordinates d of points n0 ... n0 + 15 of a [N, 3] array, in the lanes of
// `active`; the others read nothing and hold 0.
__attribute__((target("avx512f"))) inline void grid_load_points16(const float* points, int64_t n0,
                                                                  __mmask16 active,
                                                                  __m512 coords[3]) {
  const __m512i offsets =
      _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                         _mm512_set1_epi32(3));
  for (int d = 0; d < 3; ++d)
    coords[d] = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), active, offsets,
                                         points + 3 * n0 + d, 4);
}


// The same with AVX2: 8 points at one level at once, one per lane.

struct GridLevel8 {
  bool dense;
  uint32_t T;
  __m256 resolution;  // R as float
  __m256i last_cell;  // R - 1
  __m256i side;       // R + 1
};

__attribute__((target("avx2"))) inline GridLevel8 grid_level8(uint32_t R, uint32_t T) {
  return {grid_level_dense(R, T), T, _mm256_set1_ps(float(R)), _mm256_set1_epi32(int(R - 1)),
          _mm256_set1_epi32(int(R + 1))};
}

// x mod T for 4 unsigned 32-bit lanes, as grid_mod8: the lanes made
// doubles exactly (flipping the sign bit makes them signed, 2^31 adds it
// back), the quotient from the product with 1 / T, the remainder exact
// (one rounding of a small integer) and corrected into [0, T).
__attribute__((target("avx2,fma"))) inline __m128i grid_mod4(__m128i x, __m256d t,
                                                             __m256d inv_t) {
  const __m256d xd =
      _mm256_add_pd(_mm256_cvtepi32_pd(_mm_xor_si128(x, _mm_set1_epi32(int(0x80000000u)))),
                    _mm256_set1_pd(2147483648.0));
  const __m256d q = _mm256_floor_pd(_mm256_mul_pd(xd, inv_t));
  __m256d r = _mm256_fnmadd_pd(q, t, xd);
  r = _mm256_add_pd(r, _mm256_and_pd(_mm256_cmp_pd(r, _mm256_setzero_pd(), _CMP_LT_OQ), t));
  r = _mm256_sub_pd(r, _mm256_and_pd(_mm256_cmp_pd(r, t, _CMP_GE_OQ), t));
  return _mm256_cvttpd_epi32(r);  // r < T < 2^31
}

__attribute__((target("avx2,fma"))) inline __m256i grid_mod8x(__m256i x, uint32_t T) {
  if ((T & (T - 1)) == 0) return _mm256_and_si256(x, _mm256_set1_epi32(int(T - 1)));
  const __m256d t = _mm256_set1_pd(double(T)), inv_t = _mm256_set1_pd(1.0 / double(T));
  const __m128i low = grid_mod4(_mm256_castsi256_si128(x), t, inv_t);
  const __m128i high = grid_mod4(_mm256_extracti128_si256(x, 1), t, inv_t);
  return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

__attribute__((target("avx2,fma"))) inline void grid_corners8(const GridLevel8& g,
                                                              const __m256 coords[3],
                                                              __m256i entry[8],
                                                              __m256 weight[8]) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  __m256i cell[3];
  __m256 frac[3], rest[3];
  for (int d = 0; d < 3; ++d) {
    // max(x, 0) gives its second operand, 0, for a NaN x, as fmaxf does.
    const __m256 x = _mm256_min_ps(_mm256_max_ps(coords[d], zero), one);
    const __m256 pos = _mm256_mul_ps(x, g.resolution);
    // floor(pos) is within 0 ... 2^21, so the signed conversion is exact.
    cell[d] = _mm256_min_epu32(_mm256_cvttps_epi32(_mm256_floor_ps(pos)), g.last_cell);
    frac[d] = _mm256_sub_ps(pos, _mm256_cvtepi32_ps(cell[d]));
    rest[d] = _mm256_sub_ps(one, frac[d]);
  }
  const __m256i prime1 = _mm256_set1_epi32(int(2654435761u));
  const __m256i prime2 = _mm256_set1_epi32(int(805459861u));
  for (int b = 0; b < 8; ++b) {
    const __m256i i = _mm256_add_epi32(cell[0], _mm256_set1_epi32(b & 1));
    const __m256i j = _mm256_add_epi32(cell[1], _mm256_set1_epi32((b >> 1) & 1));
    const __m256i k = _mm256_add_epi32(cell[2], _mm256_set1_epi32((b >> 2) & 1));
    if (g.dense) {
      entry[b] = _mm256_add_epi32(
          i, _mm256_mullo_epi32(g.side, _mm256_add_epi32(j, _mm256_mullo_epi32(g.side, k))));
    } else {
      const __m256i hash = _mm256_xor_si256(
          i, _mm256_xor_si256(_mm256_mullo_epi32(j, prime1), _mm256_mullo_epi32(k, prime2)));
      entry[b] = grid_mod8x(hash, g.T);
    }
    const __m256 wx = (b & 1) ? frac[0] : rest[0];
    const __m256 wy = (b & 2) ? frac[1] : rest[1];
    const __m256 wz = (b & 4) ? frac[2] : rest[2];
    weight[b] = _mm256_mul_ps(_mm256_mul_ps(wx, wy), wz);
  }
}

// Coordinates d of points n0 ... n0 + count - 1 (count <= 8) of a [N, 3]
// array; the other lanes read nothing and hold 0.
__attribute__((target("avx2"))) inline void grid_load_points8(const float* points, int64_t n0,
                                                              int count, __m256 coords[3]) {
  const __m256i offsets = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
  const __m256 active = _mm256_castsi256_ps(first_lanes(count));
  for (int d = 0; d < 3; ++d)
    coords[d] = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), points + 3 * n0 + d, offsets,
                                         active, 4);
}

}  // namespace lumivox
#endif  // defined(__x86_64__) && !defined(__CUDACC__)
