// Gradient of the hash-grid encoding for its table, deterministic.
//
// grad_table[l, e, q] is the fused multiply-add chain of w_b * grad[n, l F + q]
// over every (point n, corner b) whose corner lands on entry e of level l, in
// ascending order of (n, b), from 0.  Each entry's chain is summed by one
// thread in that order, so the result has the same bits on both backends and
// for any number of threads; no floating-point atomics are used.  The points
// get no gradient: training moves the table, not the sample positions.
//
// Two schedules give those bits:
//  - by level (the host's): each thread takes whole levels, or a range of a
//    level's entries, walks all points in order and adds the contributions
//    that land in its range.  Every contribution is computed where it is
//    added, with nothing stored in between;
//  - by sorting (the GPU's): per level, the N * 8 contributions' entries are
//    sorted stably (so each entry's contributions keep their (n, b) order),
//    then one thread per (entry, feature) sums its run of the sorted list.
#include <algorithm>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/searchsorted.h>
#include <ATen/ops/sort.h>
#include <ATen/ops/zeros.h>

#if !defined(__CUDACC__)
#include <ATen/Parallel.h>
#endif

#include "operators/hash_grid_encoding.h"
#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"

std::vector<int32_t> hash_grid_resolutions(const at::Tensor& points, const at::Tensor& table,
                                           double base_resolution, double per_level_scale,
                                           const char* fn);
at::Tensor hash_grid_resolution_tensor(const std::vector<int32_t>& resolutions,
                                       const at::Device& device);

#if !defined(__CUDACC__)
// By level (host only): thread t of P takes the work items w = t, t + P,
// t + 2P, ... of L * parts, item w being level w mod L and part w / L of its
// entries.  The interleaving gives every thread a mix of coarse (dense,
// cached) and fine (hashed) levels.  An item zeroes its entries, then walks
// the points in order and each point's corners in order.
LUMIVOX_GLOBAL void hash_grid_encoding_backward_kernel(const float* grad,       // [N, L * F]
                                                       const float* points,     // [N, 3]
                                                       const int* resolutions,  // [L]
                                                       int N, int L, int T, int F, int parts,
                                                       int threads,
                                                       float* grad_table) {     // [L, T, F]
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= threads) return;
  for (int w = t; w < L * parts; w += threads) {
    const int l = w % L;
    const int part = w / L;
    const uint32_t begin = uint32_t(int64_t(T) * part / parts);
    const uint32_t end = uint32_t(int64_t(T) * (part + 1) / parts);
    const uint32_t R = uint32_t(resolutions[l]);
    const bool dense = lumivox::grid_level_dense(R, uint32_t(T));
    float* level = grad_table + uint32_t(l) * uint32_t(T) * uint32_t(F);
    for (uint32_t k = begin * uint32_t(F); k < end * uint32_t(F); ++k) level[k] = 0.0f;
    for (int n = 0; n < N; ++n) {
      uint32_t entry[8];
      float weight[8];
      lumivox::grid_corners(points[3 * n], points[3 * n + 1], points[3 * n + 2], R, uint32_t(T),
                            dense, entry, weight);
      const float* g = grad + (uint32_t(n) * uint32_t(L) + uint32_t(l)) * uint32_t(F);
      for (int b = 0; b < 8; ++b) {
        if (entry[b] - begin >= end - begin) continue;
        float* sum = level + entry[b] * uint32_t(F);
        for (int q = 0; q < F; ++q) sum[q] = fmaf(weight[b], g[q], sum[q]);
      }
    }
  }
}
#endif

#if defined(__x86_64__) && !defined(__CUDACC__)
namespace {

// By level, vectorised (host only): the kernel's schedule (work item w is
// level w mod L, entries' part w / L), with each W points' entries and
// weights computed at once, one point per lane (grid_corners16 with
// AVX-512, W = 16; grid_corners8 with AVX2, W = 8; the level's constants
// set up per block, a few instructions), and the contributions
// then added one by one in (n, b) order.  The next W points' entries are
// computed, and their cache lines requested, before this W's are added, so
// that the random reads overlap.
template <int W>
struct GridBlock {
  alignas(64) uint32_t entries[8][W];
  alignas(64) float weights[8][W];
};

template <int W>
inline void prefetch_block(const GridBlock<W>& block, int count, int F, const float* level) {
  for (int lane = 0; lane < count; ++lane)
    for (int b = 0; b < 8; ++b)
      _mm_prefetch(reinterpret_cast<const char*>(level + int64_t(block.entries[b][lane]) * F),
                   _MM_HINT_T0);
}

struct Avx512 {
  static constexpr int W = 16;
  __attribute__((target("avx512f"))) static void fill(uint32_t R, uint32_t T, const float* points,
                                                      int64_t n0, int count, int F,
                                                      const float* level, GridBlock<W>* block) {
    const lumivox::GridLevel16 g = lumivox::grid_level16(R, T);
    __m512 coords[3];
    lumivox::grid_load_points16(points, n0, __mmask16((1u << count) - 1), coords);
    __m512i entry[8];
    __m512 weight[8];
    lumivox::grid_corners16(g, coords, entry, weight);
    for (int b = 0; b < 8; ++b) {
      _mm512_store_si512(block->entries[b], entry[b]);
      _mm512_store_ps(block->weights[b], weight[b]);
    }
    prefetch_block(*block, count, F, level);
  }
};

struct Avx2 {
  static constexpr int W = 8;
  __attribute__((target("avx2,fma"))) static void fill(uint32_t R, uint32_t T, const float* points,
                                                       int64_t n0, int count, int F,
                                                       const float* level, GridBlock<W>* block) {
    const lumivox::GridLevel8 g = lumivox::grid_level8(R, T);
    __m256 coords[3];
    lumivox::grid_load_points8(points, n0, count, coords);
    __m256i entry[8];
    __m256 weight[8];
    lumivox::grid_corners8(g, coords, entry, weight);
    for (int b = 0; b < 8; ++b) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(block->entries[b]), entry[b]);
      _mm256_store_ps(block->weights[b], weight[b]);
    }
    prefetch_block(*block, count, F, level);
  }
};

// Point n's gradient at level l is at grad + n * grad_row + l * grad_level
// (the operator's [N, L F]: grad_row L F, grad_level F).
template <typename Isa>
__attribute__((target("avx2,fma"))) void hash_grid_encoding_backward_item(
    const float* grad, int64_t grad_row, int64_t grad_level, const float* points,
    const int* resolutions, int N, int T, int F, int l, int part, int parts, float* grad_table) {
  constexpr int W = Isa::W;
  const uint32_t begin = uint32_t(int64_t(T) * part / parts);
  const uint32_t end = uint32_t(int64_t(T) * (part + 1) / parts);
  float* level = grad_table + int64_t(l) * T * F;
  std::fill(level + int64_t(begin) * F, level + int64_t(end) * F, 0.0f);
  const uint32_t R = uint32_t(resolutions[l]);
  GridBlock<W> blocks[2];
  Isa::fill(R, uint32_t(T), points, 0, std::min(N, W), F, level, &blocks[0]);
  for (int64_t n0 = 0; n0 < N; n0 += W) {
    const GridBlock<W>& block = blocks[(n0 / W) & 1];
    if (n0 + W < N)
      Isa::fill(R, uint32_t(T), points, n0 + W, int(std::min<int64_t>(N - n0 - W, W)), F, level,
                &blocks[((n0 / W) + 1) & 1]);
    const int count = int(std::min<int64_t>(N - n0, W));
    for (int lane = 0; lane < count; ++lane) {
      const float* gn = grad + (n0 + lane) * grad_row + l * grad_level;
      for (int b = 0; b < 8; ++b) {
        const uint32_t e = block.entries[b][lane];
        if (parts > 1 && e - begin >= end - begin) continue;
        float* sum = level + int64_t(e) * F;
        const float w = block.weights[b][lane];
        for (int q = 0; q < F; ++q) sum[q] = fmaf(w, gn[q], sum[q]);
      }
    }
  }
}

template <typename Isa>
void hash_grid_encoding_backward_vectorised(const float* grad, int64_t grad_row,
                                            int64_t grad_level, const float* points,
                                            const int* resolutions, int N, int L, int T, int F,
                                            float* grad_table) {
  const int threads = std::max(1, at::get_num_threads());
  const int parts = std::min((threads + L - 1) / L, T);
  at::parallel_for(0, threads, 1, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t)
      for (int w = int(t); w < L * parts; w += threads)
        hash_grid_encoding_backward_item<Isa>(grad, grad_row, grad_level, points, resolutions,
                                              N, T, F, w % L, w / L, parts, grad_table);
  });
}

}  // namespace

// The host's vectorised backward (CPUs with AVX2 and FMA) for callers that
// hold the encoding's gradient in another layout: point n's at level l at
// grad + n * grad_row + l * grad_level.  Level-major (grad_row F,
// grad_level N F) lets each level's pass read only its own features.
void hash_grid_encoding_backward_host(const float* grad, int64_t grad_row, int64_t grad_level,
                                      const float* points, const int* resolutions, int N, int L,
                                      int T, int F, float* grad_table) {
  const auto run = lumivox::use_avx512 ? hash_grid_encoding_backward_vectorised<Avx512>
                                       : hash_grid_encoding_backward_vectorised<Avx2>;
  run(grad, grad_row, grad_level, points, resolutions, N, L, T, F, grad_table);
}
#endif

// By sorting, step 1: one thread per point, writing its eight contributions
// at level l in (n, b) order: the entry as the sort key and the weight.
LUMIVOX_GLOBAL void hash_grid_contributions_kernel(const float* points,  // [N, 3]
                                                   uint32_t R, int N, int T,
                                                   int* keys,            // [N * 8]
                                                   float* weights) {     // [N * 8]
  const int n = blockIdx.x * blockDim.x + threadIdx.x;
  if (n >= N) return;
  uint32_t entry[8];
  float weight[8];
  lumivox::grid_corners(points[3 * n], points[3 * n + 1], points[3 * n + 2], R, uint32_t(T),
                        lumivox::grid_level_dense(R, uint32_t(T)), entry, weight);
  for (int b = 0; b < 8; ++b) {
    keys[int64_t(n) * 8 + b] = int(entry[b]);
    weights[int64_t(n) * 8 + b] = weight[b];
  }
}

// By sorting, step 2: one thread per (entry e, feature q) of level l, summing
// the contributions order[starts[e]] ... order[starts[e + 1] - 1] (each
// 8 n + b, ascending within the run because the sort was stable).
LUMIVOX_GLOBAL void hash_grid_entry_sums_kernel(const float* grad,        // [N, L * F]
                                                const int64_t* order,     // [N * 8]
                                                const float* weights,     // [N * 8]
                                                const int64_t* starts,    // [T + 1]
                                                int l, int L, int T, int F,
                                                float* grad_table) {      // [L, T, F]
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= T * F) return;
  const int e = t / F;
  const int q = t - e * F;
  float sum = 0.0f;
  for (int64_t s = starts[e]; s < starts[e + 1]; ++s) {
    const int64_t c = order[s];
    const int64_t n = c >> 3;
    sum = fmaf(weights[c], grad[(n * L + l) * F + q], sum);
  }
  grad_table[(int64_t(l) * T + e) * F + q] = sum;
}

namespace {

void backward_by_sorting(const at::Tensor& grad, const at::Tensor& points,
                         const std::vector<int32_t>& resolutions, int T, int F,
                         at::Tensor& grad_table) {
  const int N = int(points.size(0));
  const int L = int(resolutions.size());
  const auto options = points.options();
  at::Tensor keys = at::empty({int64_t(N) * 8}, options.dtype(at::kInt));
  at::Tensor weights = at::empty({int64_t(N) * 8}, options);
  const at::Tensor entries = at::arange(T + int64_t(1), options.dtype(at::kInt));
  for (int l = 0; l < L; ++l) {
    LUMIVOX_LAUNCH(hash_grid_contributions_kernel, dim3(lumivox::num_blocks(N)),
                   dim3(lumivox::kThreadsPerBlock), points.data_ptr<float>(),
                   uint32_t(resolutions[l]), N, T, keys.data_ptr<int>(),
                   weights.data_ptr<float>());
    lumivox::raise_pending_error();
    const auto [sorted, order] = at::sort(keys, /*stable=*/true, /*dim=*/0, /*descending=*/false);
    const at::Tensor starts = at::searchsorted(sorted, entries);
    LUMIVOX_LAUNCH(hash_grid_entry_sums_kernel, dim3(lumivox::num_blocks(T * F)),
                   dim3(lumivox::kThreadsPerBlock), grad.data_ptr<float>(),
                   order.data_ptr<int64_t>(), weights.data_ptr<float>(),
                   starts.data_ptr<int64_t>(), l, L, T, F, grad_table.data_ptr<float>());
    lumivox::raise_pending_error();
  }
}

#if !defined(__CUDACC__)
void backward_by_level(const at::Tensor& grad, const at::Tensor& points,
                       const std::vector<int32_t>& resolutions, int T, int F,
                       at::Tensor& grad_table) {
  const int N = int(points.size(0));
  const int L = int(resolutions.size());
  const int threads = std::max(1, at::get_num_threads());
  // Levels are split into parts when there are fewer levels than threads.
  const int parts = std::min((threads + L - 1) / L, T);
  const at::Tensor levels = hash_grid_resolution_tensor(resolutions, points.device());
  LUMIVOX_LAUNCH(hash_grid_encoding_backward_kernel, dim3(threads), dim3(1),
                 grad.data_ptr<float>(), points.data_ptr<float>(), levels.data_ptr<int>(), N, L,
                 T, F, parts, threads, grad_table.data_ptr<float>());
  lumivox::raise_pending_error();
}
#endif

// grad: [N, L * F], the gradient of the encoding; table: [L, T, F], read for
// its shape only.
at::Tensor backward(const at::Tensor& grad, const at::Tensor& points, const at::Tensor& table,
                    double base_resolution, double per_level_scale, bool by_sorting,
                    const char* fn) {
  const std::vector<int32_t> resolutions =
      hash_grid_resolutions(points, table, base_resolution, per_level_scale, fn);
  const int64_t N = points.size(0), L = table.size(0), T = table.size(1), F = table.size(2);
  lumivox::check_float_tensor(grad, fn, "grad");
  lumivox::check_same_device(grad, fn, "grad", points, "points");
  TORCH_CHECK_VALUE(grad.dim() == 2 && grad.size(0) == N && grad.size(1) == L * F, fn,
                    ": grad must have the encoding's shape [N, L * F] = [", N, ", ", L * F,
                    "], got ", grad.sizes());
  const lumivox::DeviceGuard guard(points.device());
  if (N == 0 || L == 0 || F == 0) return at::zeros(table.sizes(), table.options());
  at::Tensor grad_table = at::empty(table.sizes(), table.options());
  const at::Tensor grad_c = lumivox::float_input(grad, fn, "grad");
  const at::Tensor points_c = lumivox::float_input(points, fn, "points");
#if defined(__CUDACC__)
  (void)by_sorting;  // a GPU always sorts
  backward_by_sorting(grad_c, points_c, resolutions, int(T), int(F), grad_table);
#else
  if (by_sorting) {
    backward_by_sorting(grad_c, points_c, resolutions, int(T), int(F), grad_table);
    return grad_table;
  }
#if defined(__x86_64__)
  if (lumivox::use_avx2) {
    const auto run = lumivox::use_avx512 ? hash_grid_encoding_backward_vectorised<Avx512>
                                         : hash_grid_encoding_backward_vectorised<Avx2>;
    run(grad_c.data_ptr<float>(), L * F, F, points_c.data_ptr<float>(), resolutions.data(),
        int(N), int(L), int(T), int(F), grad_table.data_ptr<float>());
    return grad_table;
  }
#endif
  backward_by_level(grad_c, points_c, resolutions, int(T), int(F), grad_table);
#endif
  return grad_table;
}

}  // namespace

at::Tensor hash_grid_encoding_backward(const at::Tensor& grad, const at::Tensor& points,
                                       const at::Tensor& table, double base_resolution,
                                       double per_level_scale) {
  return backward(grad, points, table, base_resolution, per_level_scale, /*by_sorting=*/false,
                  "hash_grid_encoding_backward");
}

// The GPU's schedule run on any backend, so that the host's tests hold it
// to the same bits.
at::Tensor hash_grid_encoding_backward_sorted(const at::Tensor& grad, const at::Tensor& points,
                                              const at::Tensor& table, double base_resolution,
                                              double per_level_scale) {
  return backward(grad, points, table, base_resolution, per_level_scale, /*by_sorting=*/true,
                  "hash_grid_encoding_backward_sorted");
}
