// Register-tiled matrix products for the host backend (x86-64 with AVX2 and
// FMA; AVX-512 where the CPU has it).
//
// Every element of C is matmul_kernel's sum: from 0.0f, one fused
// multiply-add per k in ascending order.  Only the order in which elements
// are computed changes: a tile of rows x columns of sums lives in vector
// registers (columns on the lanes), so each loaded element of A and B serves
// several sums.
//
//   - B [K, N] is read in panels of panel_width() columns, either where it
//     lies (panels_in_place, the last panel read through a lane mask) or
//     copied by pack_panels into contiguous, zero-padded [K, width] panels,
//     which stay in the first-level cache while a block of rows passes.
//   - A is read through a row step and a k step, so a matrix or its
//     transpose serves as A, and B is packed from any two steps as well.
//   - Each tile hands its finished sums to an output: Store writes them,
//     Relu writes relu_activation's fmaxf(0.0f, sum), ZeroWhereNotPositive
//     writes 0 where a mask laid out like C is not positive (a ReLU's
//     gradient), Continue writes them too but its sums start from C's
//     values instead of 0.0f.  Storing a float sum and loading it again
//     leaves its chain of fused multiply-adds unchanged, so a product summed
//     over k in blocks (the first stored, the next ones continued) gives
//     the bits of one pass over all k.
//
// multiply_rows(A, a_row, a_k, rows, panels, C, c_row, out) computes rows
// 0 ... rows - 1 of C = out(A B) on the calling thread, in blocks of rows
// (all panels pass over one block before the next), and is the whole API a
// caller needs; callers split rows between threads themselves.
#pragma once

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "lumivox_runtime.h"

namespace lumivox::gemm {

// Stores the sums as they are.
struct Store {};
// Stores fmaxf(0.0f, sum): NaN gives +0; -0 gives whichever zero
// relu_activation gives on this build (C leaves fmaxf's choice open).
struct Relu {
  bool keep_negative_zero;
};
// Stores the sums, each set to 0 unless mask's element at its place is
// positive (0, -0 and NaN are not).  C's element at c + i has its mask
// element at mask + i.
struct ZeroWhereNotPositive {
  const float* c;
  const float* mask;
};
// Starts each sum from C's element and stores it.
struct Continue {};

// Vector operations of the two builds, one float vector each.
struct Vec512 {
  using reg = __m512;
  static constexpr int kWidth = 16;
#define LUMIVOX_V512 [[gnu::always_inline]] __attribute__((target("avx512f"))) static inline
  LUMIVOX_V512 reg zero() { return _mm512_setzero_ps(); }
  LUMIVOX_V512 reg set1(float a) { return _mm512_set1_ps(a); }
  LUMIVOX_V512 reg load(const float* p) { return _mm512_loadu_ps(p); }
  LUMIVOX_V512 __mmask16 first(int n) {
    return n >= 16 ? __mmask16(0xffff) : n <= 0 ? __mmask16(0) : __mmask16((1u << n) - 1);
  }
  // Lanes 0 ... n - 1 of p; the others are 0 and their memory is not read.
  LUMIVOX_V512 reg load_first(const float* p, int n) { return _mm512_maskz_loadu_ps(first(n), p); }
  LUMIVOX_V512 void store(float* p, reg v) { _mm512_storeu_ps(p, v); }
  LUMIVOX_V512 void store_first(float* p, reg v, int n) { _mm512_mask_storeu_ps(p, first(n), v); }
  LUMIVOX_V512 reg fma(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
  // The sums of C's lanes at p ... p + n - 1 (n >= 1) before any step.
  LUMIVOX_V512 reg start(Store, const float*, int) { return zero(); }
  LUMIVOX_V512 reg start(Relu, const float*, int) { return zero(); }
  LUMIVOX_V512 reg start(ZeroWhereNotPositive, const float*, int) { return zero(); }
  LUMIVOX_V512 reg start(Continue, const float* p, int n) { return load_first(p, n); }
  // The values stored at p ... p + n - 1 (n >= 1) for finished sums x.
  LUMIVOX_V512 reg apply(Store, reg x, const float*, int) { return x; }
  LUMIVOX_V512 reg apply(Continue, reg x, const float*, int) { return x; }
  LUMIVOX_V512 reg apply(ZeroWhereNotPositive out, reg x, const float* p, int n) {
    const reg mask = load_first(out.mask + (p - out.c), n);
    return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(mask, zero(), _CMP_GT_OQ), x);
  }
  LUMIVOX_V512 reg apply(Relu relu, reg x, const float*, int) {
    const reg y = _mm512_max_ps(x, zero());  // x if x > 0, else +0 (NaN too)
    return relu.keep_negative_zero
               ? _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, zero(), _CMP_EQ_OQ), y, x)
               : y;
  }
#undef LUMIVOX_V512
};

struct Vec256 {
  using reg = __m256;
  static constexpr int kWidth = 8;
#define LUMIVOX_V256 [[gnu::always_inline]] __attribute__((target("avx2,fma"))) static inline
  LUMIVOX_V256 reg zero() { return _mm256_setzero_ps(); }
  LUMIVOX_V256 reg set1(float a) { return _mm256_set1_ps(a); }
  LUMIVOX_V256 reg load(const float* p) { return _mm256_loadu_ps(p); }
  LUMIVOX_V256 reg load_first(const float* p, int n) {
    return _mm256_maskload_ps(p, first_lanes(std::max(n, 0)));
  }
  LUMIVOX_V256 void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
  LUMIVOX_V256 void store_first(float* p, reg v, int n) {
    _mm256_maskstore_ps(p, first_lanes(std::max(n, 0)), v);
  }
  LUMIVOX_V256 reg fma(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
  LUMIVOX_V256 reg start(Store, const float*, int) { return zero(); }
  LUMIVOX_V256 reg start(Relu, const float*, int) { return zero(); }
  LUMIVOX_V256 reg start(ZeroWhereNotPositive, const float*, int) { return zero(); }
  LUMIVOX_V256 reg start(Continue, const float* p, int n) { return load_first(p, n); }
  LUMIVOX_V256 reg apply(Store, reg x, const float*, int) { return x; }
  LUMIVOX_V256 reg apply(Continue, reg x, const float*, int) { return x; }
  LUMIVOX_V256 reg apply(ZeroWhereNotPositive out, reg x, const float* p, int n) {
    const reg mask = load_first(out.mask + (p - out.c), n);
    return _mm256_and_ps(x, _mm256_cmp_ps(mask, zero(), _CMP_GT_OQ));
  }
  LUMIVOX_V256 reg apply(Relu relu, reg x, const float*, int) {
    const reg y = _mm256_max_ps(x, zero());
    return relu.keep_negative_zero ? _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, zero(), _CMP_EQ_OQ))
                                   : y;
  }
#undef LUMIVOX_V256
};

}  // namespace lumivox::gemm

// The tiles, built once per vector width (a function's target cannot depend
// on a template argument, so the same source is compiled twice).
#define LUMIVOX_GEMM_NAMESPACE avx512
#define LUMIVOX_GEMM_VEC Vec512
#define LUMIVOX_GEMM_TARGET "avx512f,avx512vl,avx2,fma"
#define LUMIVOX_GEMM_WIDE_ROWS 8     // 16 sums of 2 vectors in 32 registers
#define LUMIVOX_GEMM_NARROW_ROWS 16  // 16 sums of 1 vector
#include "lumivox_gemm_tiles.inc"

#define LUMIVOX_GEMM_NAMESPACE avx2
#define LUMIVOX_GEMM_VEC Vec256
#define LUMIVOX_GEMM_TARGET "avx2,fma"
#define LUMIVOX_GEMM_WIDE_ROWS 6     // 12 sums of 2 vectors in 16 registers
#define LUMIVOX_GEMM_NARROW_ROWS 12  // 12 sums of 1 vector
#include "lumivox_gemm_tiles.inc"

namespace lumivox::gemm {

// Columns per panel: two vectors of the build in use.
inline int panel_width() { return use_avx512 ? 2 * Vec512::kWidth : 2 * Vec256::kWidth; }

// B's columns as the tiles read them: panel p's element (k, c) is at
// data[p * panel_step + k * k_step + c], c < min(width, N - p * width).
// packed: the panels are padded with zeros to their full width, so they
// are read without lane masks.
struct Panels {
  const float* data;
  int64_t panel_step, k_step;
  int K, N, width;
  bool packed;
  int count() const { return (N + width - 1) / width; }
};

// B [K, N] row-major, read where it lies.
inline Panels panels_in_place(const float* B, int K, int N) {
  const int width = panel_width();
  return {B, width, N, K, N, width, false};
}

// n zeros in storage, starting at a 64-byte boundary: a vector load of 16
// floats from a multiple of 16 floats past it then reads one cache line
// instead of parts of two.
inline float* aligned_floats(std::vector<float>& storage, size_t n) {
  storage.assign(n + 15, 0.0f);
  const uintptr_t address = reinterpret_cast<uintptr_t>(storage.data());
  return storage.data() + ((64 - address % 64) % 64) / sizeof(float);
}

// Element (k, n) of B at B[k * b_k + n * b_n], copied into panels held by
// storage.
inline Panels pack_panels(std::vector<float>& storage, const float* B, int64_t b_k, int64_t b_n,
                          int K, int N) {
  const int width = panel_width();
  const int count = (N + width - 1) / width;
  float* const data = aligned_floats(storage, size_t(count) * K * width);
  for (int p = 0; p < count; ++p) {
    const int cols = std::min(width, N - p * width);
    float* panel = data + size_t(p) * K * width;
    for (int k = 0; k < K; ++k)
      for (int c = 0; c < cols; ++c)
        panel[int64_t(k) * width + c] = B[k * b_k + (int64_t(p) * width + c) * b_n];
  }
  return {data, int64_t(K) * width, width, K, N, width, true};
}

// Whether B's packed panels stay within twice B's memory (plus a little):
// a narrow, very tall B would be padded many times over and is better read
// in place.
inline bool packed_panels_fit(int64_t K, int64_t N) {
  const int64_t width = panel_width();
  return (N + width - 1) / width * width * K <= 2 * K * N + (int64_t(1) << 20);
}

// Rows per block: the block's rows of A stay in the second-level cache
// while every panel passes over them.
constexpr int64_t kBlockRows = 96;

// Rows 0 ... rows - 1 of C = out(A B), element (r, k) of A at
// A[r * a_row + k * a_k], element (r, n) of C at C[r * c_row + n].
template <class Out>
void multiply_rows(const float* A, int64_t a_row, int64_t a_k, int64_t rows, const Panels& B,
                   float* C, int64_t c_row, Out out) {
  for (int64_t first = 0; first < rows; first += kBlockRows) {
    const int64_t block = std::min(kBlockRows, rows - first);
    for (int p = 0; p < B.count(); ++p) {
      const int cols = std::min(B.width, B.N - p * B.width);
      const float* panel = B.data + p * B.panel_step;
      float* c = C + first * c_row + int64_t(p) * B.width;
      if (use_avx512)
        avx512::rows_times_panel(A + first * a_row, a_row, a_k, block, B.K, panel, B.k_step,
                                 cols, B.packed, c, c_row, out);
      else
        avx2::rows_times_panel(A + first * a_row, a_row, a_k, block, B.K, panel, B.k_step, cols,
                               B.packed, c, c_row, out);
    }
  }
}

}  // namespace lumivox::gemm

#endif  // defined(__x86_64__)
