// Multiresolution hash-grid encoding: per level, the trilinear interpolation
// of trainable features stored at the vertices of a grid, dense where the
// level's vertices fit its table and hashed where they do not.
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/tensor.h>

#include "operators/hash_grid_encoding.h"
#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"

// One thread per (point, level), t = n * L + l, so that consecutive threads
// write consecutive F-wide pieces of the result's rows.  Output column
// l * F + q is the fused multiply-add chain over corners b = 0 ... 7 of
// w_b * table[l, entry_b, q], from 0.
LUMIVOX_GLOBAL void hash_grid_encoding_kernel(const float* points,    // [N, 3]
                                              const float* table,     // [L, T, F]
                                              const int* resolutions, // [L]
                                              int N, int L, int T, int F,
                                              float* result) {        // [N, L * F]
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= N * L) return;
  const int n = t / L;
  const int l = t - n * L;
  const uint32_t R = uint32_t(resolutions[l]);
  uint32_t entry[8];
  float weight[8];
  lumivox::grid_corners(points[3 * n], points[3 * n + 1], points[3 * n + 2], R, uint32_t(T),
                        lumivox::grid_level_dense(R, uint32_t(T)), entry, weight);
  const float* level = table + uint32_t(l) * uint32_t(T) * uint32_t(F);
  float* out = result + uint32_t(t) * uint32_t(F);
  for (int q = 0; q < F; ++q) {
    float sum = 0.0f;
    for (int b = 0; b < 8; ++b) sum = fmaf(weight[b], level[entry[b] * uint32_t(F) + q], sum);
    out[q] = sum;
  }
}

#if defined(__x86_64__) && !defined(__CUDACC__)
#include <ATen/Parallel.h>

namespace {

// The host path: points in parallel, each thread taking its points level
// by level (so that one level's table at a time is in use and its hot
// entries stay in the core's caches), 16 points at once, one per lane
// (grid_corners16), the table read with gathers and the result written with
// scatters.  Each lane runs the kernel's chain over b, so the result has
// its bits.
__attribute__((target("avx512f"))) void hash_grid_encoding_rows_avx512(
    const float* points, const float* table, const int* resolutions, int64_t begin, int64_t end,
    int L, int T, int F, float* result) {
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i row_offsets = _mm512_mullo_epi32(lanes, _mm512_set1_epi32(L * F));
  for (int l = 0; l < L; ++l) {
    const lumivox::GridLevel16 g = lumivox::grid_level16(uint32_t(resolutions[l]), uint32_t(T));
    const float* level = table + int64_t(l) * T * F;
    for (int64_t n0 = begin; n0 < end; n0 += 16) {
      const __mmask16 active =
          end - n0 >= 16 ? __mmask16(0xffff) : __mmask16((1u << (end - n0)) - 1);
      __m512 coords[3];
      lumivox::grid_load_points16(points, n0, active, coords);
      __m512i entry[8];
      __m512 weight[8];
      lumivox::grid_corners16(g, coords, entry, weight);
      for (int b = 0; b < 8; ++b) entry[b] = _mm512_mullo_epi32(entry[b], _mm512_set1_epi32(F));
      float* out = result + (n0 * L + l) * F;
      for (int q = 0; q < F; ++q) {
        __m512 sum = _mm512_setzero_ps();
        for (int b = 0; b < 8; ++b) {
          const __m512 t = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), active, entry[b],
                                                    level + q, 4);
          sum = _mm512_fmadd_ps(weight[b], t, sum);
        }
        _mm512_mask_i32scatter_ps(out + q, active, row_offsets, sum, 4);
      }
    }
  }
}

void hash_grid_encoding_avx512(const float* points, const float* table, const int* resolutions,
                               int N, int L, int T, int F, float* result) {
  at::parallel_for(0, N, 4096, [&](int64_t begin, int64_t end) {
    hash_grid_encoding_rows_avx512(points, table, resolutions, begin, end, L, T, F, result);
  });
}

// The same with AVX2, 8 points at once: the sums leave through a small
// buffer (AVX2 has gathers but no scatters).
__attribute__((target("avx2,fma"))) void hash_grid_encoding_rows_avx2(
    const float* points, const float* table, const int* resolutions, int64_t begin, int64_t end,
    int L, int T, int F, float* result) {
  for (int l = 0; l < L; ++l) {
    const lumivox::GridLevel8 g = lumivox::grid_level8(uint32_t(resolutions[l]), uint32_t(T));
    const float* level = table + int64_t(l) * T * F;
    for (int64_t n0 = begin; n0 < end; n0 += 8) {
      const int count = int(std::min<int64_t>(end - n0, 8));
      const __m256 active = _mm256_castsi256_ps(lumivox::first_lanes(count));
      __m256 coords[3];
      lumivox::grid_load_points8(points, n0, count, coords);
      __m256i entry[8];
      __m256 weight[8];
      lumivox::grid_corners8(g, coords, entry, weight);
      for (int b = 0; b < 8; ++b) entry[b] = _mm256_mullo_epi32(entry[b], _mm256_set1_epi32(F));
      float* out = result + (n0 * L + l) * F;
      for (int q = 0; q < F; ++q) {
        __m256 sum = _mm256_setzero_ps();
        for (int b = 0; b < 8; ++b) {
          const __m256 t =
              _mm256_mask_i32gather_ps(_mm256_setzero_ps(), level + q, entry[b], active, 4);
          sum = _mm256_fmadd_ps(weight[b], t, sum);
        }
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, sum);
        for (int lane = 0; lane < count; ++lane) out[int64_t(lane) * L * F + q] = lanes[lane];
      }
    }
  }
}

// Two features an entry, the grid's usual shape: a corner's pair is one
// 64-bit gather element, so that one gather fetches both features of 4
// points (half the elements of two 8-lane gathers, which is where this
// path spends its time), the weights are spread over the pairs' lanes, and
// each point's pair leaves in one 8-byte copy.  Each lane still runs the
// kernel's chain over b for its feature, so the result has its bits.  The
// coordinates of a block of points are laid out by axis once for all
// levels instead of gathered at every level; lanes past the last point
// hold 0, whose corners are entries of the table like any point's.
constexpr int64_t kGridPairsBlock = 1024;

__attribute__((target("avx2,fma"))) void hash_grid_encoding_rows_avx2_pairs(
    const float* points, const float* table, const int* resolutions, int64_t begin, int64_t end,
    int L, int T, float* result) {
  alignas(32) float axis[3][kGridPairsBlock];
  const __m256i low_pairs = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256i high_pairs = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  for (int64_t b0 = begin; b0 < end; b0 += kGridPairsBlock) {
    const int64_t block = std::min(end - b0, kGridPairsBlock);
    const int64_t padded = (block + 7) / 8 * 8;
    for (int64_t i = 0; i < padded; ++i)
      for (int d = 0; d < 3; ++d) axis[d][i] = i < block ? points[3 * (b0 + i) + d] : 0.0f;
    for (int l = 0; l < L; ++l) {
      const lumivox::GridLevel8 g = lumivox::grid_level8(uint32_t(resolutions[l]), uint32_t(T));
      const long long* level = reinterpret_cast<const long long*>(table + int64_t(l) * T * 2);
      for (int64_t i = 0; i < block; i += 8) {
        const __m256 coords[3] = {_mm256_load_ps(axis[0] + i), _mm256_load_ps(axis[1] + i),
                                  _mm256_load_ps(axis[2] + i)};
        __m256i entry[8];
        __m256 weight[8];
        lumivox::grid_corners8(g, coords, entry, weight);
        __m256 low = _mm256_setzero_ps(), high = _mm256_setzero_ps();  // points 0-3, 4-7
        for (int b = 0; b < 8; ++b) {
          const __m256 t_low = _mm256_castsi256_ps(
              _mm256_i32gather_epi64(level, _mm256_castsi256_si128(entry[b]), 8));
          const __m256 t_high = _mm256_castsi256_ps(
              _mm256_i32gather_epi64(level, _mm256_extracti128_si256(entry[b], 1), 8));
          low = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(weight[b], low_pairs), t_low, low);
          high = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(weight[b], high_pairs), t_high, high);
        }
        alignas(32) float pairs[16];
        _mm256_store_ps(pairs, low);
        _mm256_store_ps(pairs + 8, high);
        const int count = int(std::min<int64_t>(block - i, 8));
        float* out = result + ((b0 + i) * L + l) * 2;
        for (int lane = 0; lane < count; ++lane)
          std::memcpy(out + int64_t(lane) * L * 2, pairs + 2 * lane, 2 * sizeof(float));
      }
    }
  }
}

void hash_grid_encoding_avx2(const float* points, const float* table, const int* resolutions,
                             int N, int L, int T, int F, float* result) {
  at::parallel_for(0, N, 4096, [&](int64_t begin, int64_t end) {
    if (F == 2)
      hash_grid_encoding_rows_avx2_pairs(points, table, resolutions, begin, end, L, T, result);
    else
      hash_grid_encoding_rows_avx2(points, table, resolutions, begin, end, L, T, F, result);
  });
}

}  // namespace

// Rows 0 ... rows - 1 of the encoding of points [rows, 3] into result [rows,
// L * F], on the calling thread, by the host path the operator takes (so
// with its bits): for callers that encode a block of points at a time.
void hash_grid_encoding_host_rows(const float* points, const float* table, const int* resolutions,
                                  int64_t rows, int L, int T, int F, float* result) {
  if (lumivox::use_avx512)
    hash_grid_encoding_rows_avx512(points, table, resolutions, 0, rows, L, T, F, result);
  else if (F == 2)
    hash_grid_encoding_rows_avx2_pairs(points, table, resolutions, 0, rows, L, T, result);
  else
    hash_grid_encoding_rows_avx2(points, table, resolutions, 0, rows, L, T, F, result);
}
#endif  // defined(__x86_64__) && !defined(__CUDACC__)

namespace {

// A double as printf's %.17g writes it: integers in full, not 2.09715e+06.
std::string full_precision(double x) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.17g", x);
  return text;
}

}  // namespace

// The checks the forward and the backward share.  points: float32 [N, 3];
// table: float32 [L, T, F] with T >= 1; the resolutions R_l =
// floor(base_resolution * per_level_scale^l), computed in double, within
// 1 ... 2^21; N * L * F, L * T * F and N * L within 32-bit indexing.  Returns
// the L resolutions (none when N or F is 0: nothing is computed then).
std::vector<int32_t> hash_grid_resolutions(const at::Tensor& points, const at::Tensor& table,
                                           double base_resolution, double per_level_scale,
                                           const char* fn) {
  lumivox::check_float_tensor(points, fn, "points");
  lumivox::check_float_tensor(table, fn, "table");
  lumivox::check_same_device(table, fn, "table", points, "points");
  TORCH_CHECK_VALUE(points.dim() == 2 && points.size(1) == 3, fn,
                    ": points must have shape [N, 3], got ", points.sizes());
  TORCH_CHECK_VALUE(table.dim() == 3, fn, ": table must be 3-D [L, T, F], got shape ",
                    table.sizes());
  const int64_t N = points.size(0), L = table.size(0), T = table.size(1), F = table.size(2);
  TORCH_CHECK_VALUE(T >= 1, fn, ": table must hold at least one entry per level (T >= 1), got "
                    "shape ", table.sizes());
  lumivox::checked_count(N * 3, fn, "the element count of points N * 3");
  lumivox::checked_work_items(N * L, fn, "the number of (point, level) pairs N * L");
  lumivox::checked_count(N * L * F, fn, "the result's element count N * L * F");
  lumivox::checked_work_items(L * T * F, fn, "the table's element count L * T * F");
  auto resolution = [&](int64_t l) {
    return std::floor(base_resolution * std::pow(per_level_scale, double(l)));
  };
  auto outside = [&](int64_t l) {
    const double R = resolution(l);
    return !(R >= 1.0 && R <= double(lumivox::kMaxGridResolution));
  };
  auto refuse = [&](int64_t l) {
    TORCH_CHECK_VALUE(false, fn, ": level ", l,
                      "'s resolution floor(base_resolution * per_level_scale^", l, ") = ",
                      full_precision(resolution(l)), " is outside 1 ... 2^21 (base_resolution ",
                      full_precision(base_resolution), ", per_level_scale ",
                      full_precision(per_level_scale), ")");
  };
  if (N == 0 || F == 0) {
    // Nothing reads a level: the resolutions are only checked, without a
    // pass over every level.  Levels 0 and 1 catch a per_level_scale that
    // is not positive and finite; past them R_l is monotonic in l, so the
    // levels are in range when the last one is, and otherwise a bisection
    // finds the first level outside.
    for (int64_t l = 0; l < L && l < 2; ++l)
      if (outside(l)) refuse(l);
    if (L > 2 && outside(L - 1)) {
      int64_t in = 1, out = L - 1;
      while (out - in > 1) {
        const int64_t mid = in + (out - in) / 2;
        (outside(mid) ? out : in) = mid;
      }
      refuse(out);
    }
    return {};
  }
  std::vector<int32_t> resolutions(L);
  for (int64_t l = 0; l < L; ++l) {
    if (outside(l)) refuse(l);
    resolutions[l] = int32_t(resolution(l));
  }
  return resolutions;
}

// The resolutions as an int32 tensor on the call's device.  A copy to a GPU
// waits for its stream, so each list of resolutions is copied once per
// device and kept (never freed: no CUDA call runs at exit).
at::Tensor hash_grid_resolution_tensor(const std::vector<int32_t>& resolutions,
                                       const at::Device& device) {
#if defined(__CUDACC__)
  static std::mutex lock;
  static auto* kept = new std::map<std::pair<std::vector<int32_t>, int>, at::Tensor>();
  const std::lock_guard<std::mutex> hold(lock);
  auto& tensor = (*kept)[{resolutions, int(device.index())}];
  if (!tensor.defined())
    tensor = at::tensor(resolutions, at::TensorOptions().dtype(at::kInt)).to(device);
  return tensor;
#else
  return at::tensor(resolutions, at::TensorOptions().dtype(at::kInt)).to(device);
#endif
}

at::Tensor hash_grid_encoding(const at::Tensor& points, const at::Tensor& table,
                              double base_resolution, double per_level_scale) {
  constexpr const char* fn = "hash_grid_encoding";
  const std::vector<int32_t> resolutions =
      hash_grid_resolutions(points, table, base_resolution, per_level_scale, fn);
  const int N = int(points.size(0));
  const int L = int(table.size(0)), T = int(table.size(1)), F = int(table.size(2));
  const lumivox::DeviceGuard guard(points.device());
  at::Tensor result = at::empty({N, L * F}, points.options());
  if (N == 0 || L == 0 || F == 0) return result;

  const at::Tensor points_c = lumivox::float_input(points, fn, "points");
  const at::Tensor table_c = lumivox::float_input(table, fn, "table");
#if defined(__x86_64__) && !defined(__CUDACC__)
  if (lumivox::use_avx2 && lumivox::use_avx512) {
    hash_grid_encoding_avx512(points_c.data_ptr<float>(), table_c.data_ptr<float>(),
                              resolutions.data(), N, L, T, F, result.data_ptr<float>());
    return result;
  }
  if (lumivox::use_avx2) {
    hash_grid_encoding_avx2(points_c.data_ptr<float>(), table_c.data_ptr<float>(),
                            resolutions.data(), N, L, T, F, result.data_ptr<float>());
    return result;
  }
#endif
  const at::Tensor levels = hash_grid_resolution_tensor(resolutions, points.device());
  LUMIVOX_LAUNCH(hash_grid_encoding_kernel, dim3(lumivox::num_blocks(N * L)),
                 dim3(lumivox::kThreadsPerBlock), points_c.data_ptr<float>(),
                 table_c.data_ptr<float>(), levels.data_ptr<int>(), N, L, T, F,
                 result.data_ptr<float>());
  lumivox::raise_pending_error();
  return result;
}
