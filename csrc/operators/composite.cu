// Front-to-back alpha compositing that returns what training uses: the
// colour, each sample's weight, the opacity and the expected depth per ray.
#include <algorithm>
#include <tuple>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_per_ray.h"
#include "runtime/lumivox_runtime.h"
#include "runtime/lumivox_staging.h"

// A ray's running state through its samples: transmittance, colour,
// opacity and depth sums.
struct CompositeRay {
  float T = 1.0f;
  float r = 0.0f, g = 0.0f, b = 0.0f;
  float o = 0.0f, d = 0.0f;
};

// One sample, with the arithmetic of volume_rendering_kernel (so the colour
// has the same bits): alpha = 1 - exp(-sigma * delta), w = T * alpha,
// T <- T * ((1 - alpha) + 1e-10).  The opacity is the sum of the weights and
// the depth their fused multiply-add sum with the sample depths, both in
// sample order.  Returns the sample's weight.
LUMIVOX_DEVICE float composite_sample(CompositeRay& ray, float density, float delta,
                                      float depth, float cr, float cg, float cb) {
  const float e = expf(-(density * delta));
  const float alpha = 1.0f - e;
  const float w = ray.T * alpha;
  ray.r = fmaf(cr, w, ray.r);
  ray.g = fmaf(cg, w, ray.g);
  ray.b = fmaf(cb, w, ray.b);
  ray.o += w;
  ray.d = fmaf(depth, w, ray.d);
  ray.T = ray.T * ((1.0f - alpha) + 1e-10f);
  return w;
}

// Tiles of a warp in composite_staged: densities (then the weights), deltas,
// depths, and the colours' three values per sample.
constexpr int kCompositeChunk = lumivox::kStageChunk;
constexpr int kCompositeTile =
    3 * lumivox::stage_tile(kCompositeChunk) + lumivox::stage_tile(3 * kCompositeChunk);

// The warp of rays base ... base + 31 (those below N), staged in chunks (see
// lumivox_staging.h); ray[slot] is a lane's state.
template <typename Warp>
LUMIVOX_DEVICE void composite_staged(const Warp& warp, CompositeRay* ray, float* tile,
                                     const float* densities, const float* colors,
                                     const float* deltas, const float* depths, int N,
                                     int S, int base, float* color, float* weights,
                                     float* opacity, float* depth) {
  constexpr int C = kCompositeChunk;
  float* t_density = tile;  // [32][C + 1]: densities, then the weights
  float* t_delta = t_density + lumivox::stage_tile(C);
  float* t_depth = t_delta + lumivox::stage_tile(C);
  float* t_color = t_depth + lumivox::stage_tile(C);  // [32][3 C + 1]
  const int rays = N - base < lumivox::kWarpSize ? N - base : lumivox::kWarpSize;
  const int offset = base * S;
  for (int j0 = 0; j0 < S; j0 += C) {
    const int width = S - j0 < C ? S - j0 : C;
    warp.each([&](int lane, int) {
      lumivox::stage_load<C>(t_density, densities + offset, S, rays, j0, width, lane);
      lumivox::stage_load<C>(t_delta, deltas + offset, S, rays, j0, width, lane);
      lumivox::stage_load<C>(t_depth, depths + offset, S, rays, j0, width, lane);
      lumivox::stage_load<3 * C>(t_color, colors + 3 * offset, 3 * S, rays, 3 * j0, 3 * width,
                                 lane);
    });
    warp.each([&](int lane, int slot) {
      if (lane >= rays) return;
      float* dens = t_density + lane * (C + 1);
      const float* del = t_delta + lane * (C + 1);
      const float* dep = t_depth + lane * (C + 1);
      const float* col = t_color + lane * (3 * C + 1);
      for (int s = 0; s < width; ++s)
        dens[s] = composite_sample(ray[slot], dens[s], del[s], dep[s], col[3 * s + 0],
                                   col[3 * s + 1], col[3 * s + 2]);
    });
    warp.each([&](int lane, int) {
      lumivox::stage_store<C>(weights + offset, S, t_density, rays, j0, width, lane);
    });
  }
  warp.each([&](int lane, int slot) {
    if (lane >= rays) return;
    const int i = base + lane;
    color[3 * i + 0] = ray[slot].r;
    color[3 * i + 1] = ray[slot].g;
    color[3 * i + 2] = ray[slot].b;
    opacity[i] = ray[slot].o;
    depth[i] = ray[slot].d;
  });
}

// One thread per ray, walking its S samples in order; on the GPU the rows
// are staged (composite_staged).
LUMIVOX_GLOBAL void composite_kernel(const float* densities,  // [N, S]
                                     const float* colors,     // [N, S, 3]
                                     const float* deltas,     // [N, S]
                                     const float* depths,     // [N, S]
                                     int N, int S,
                                     float* color,            // [N, 3]
                                     float* weights,          // [N, S]
                                     float* opacity,          // [N]
                                     float* depth) {          // [N]
#if defined(__CUDACC__)
  if (lumivox::staged(S)) {
    __shared__ float tiles[lumivox::kStageWarps][kCompositeTile];
    const int warp = threadIdx.x / lumivox::kWarpSize;
    const int base = blockIdx.x * blockDim.x + warp * lumivox::kWarpSize;
    if (base >= N) return;  // the whole warp
    CompositeRay ray[1];
    composite_staged(lumivox::DeviceWarp{}, ray, tiles[warp], densities, colors, deltas, depths,
                     N, S, base, color, weights, opacity, depth);
    return;
  }
#endif
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  CompositeRay ray;
  for (int j = 0; j < S; ++j) {
    const int k = i * S + j;
    weights[k] = composite_sample(ray, densities[k], deltas[k], depths[k], colors[3 * k + 0],
                                  colors[3 * k + 1], colors[3 * k + 2]);
  }
  color[3 * i + 0] = ray.r;
  color[3 * i + 1] = ray.g;
  color[3 * i + 2] = ray.b;
  opacity[i] = ray.o;
  depth[i] = ray.d;
}

#if defined(__x86_64__) && !defined(__CUDACC__)
#include <ATen/Parallel.h>

#include "runtime/lumivox_vector_exp.h"

namespace {

// The host path on AVX2: composite_kernel's arithmetic for 8 rays side by
// side, one ray per lane, with expf from lumivox::expf_8 (the C library's
// bits), so every result has the kernel's bits.  Each ray's rows are read
// 8 samples at a time and transposed (loads and shuffles cost less than
// gathers on AVX2-only CPUs); the weights are transposed back and stored as
// rows; the last S % 8 samples go one by one.
struct CompositeRays8 {
  __m256 T, r, g, b, o, d;
};

// composite_sample on 8 lanes; returns the weights.
__attribute__((target("avx2,fma"))) inline __m256 composite_sample_8(
    CompositeRays8& ray, __m256 density, __m256 delta, __m256 depth, __m256 cr, __m256 cg,
    __m256 cb) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 e =
      lumivox::expf_8(_mm256_xor_ps(_mm256_mul_ps(density, delta), _mm256_set1_ps(-0.0f)));
  const __m256 alpha = _mm256_sub_ps(one, e);
  const __m256 w = _mm256_mul_ps(ray.T, alpha);
  ray.r = _mm256_fmadd_ps(cr, w, ray.r);
  ray.g = _mm256_fmadd_ps(cg, w, ray.g);
  ray.b = _mm256_fmadd_ps(cb, w, ray.b);
  ray.o = _mm256_add_ps(ray.o, w);
  ray.d = _mm256_fmadd_ps(depth, w, ray.d);
  ray.T = _mm256_mul_ps(ray.T, _mm256_add_ps(_mm256_sub_ps(one, alpha), _mm256_set1_ps(1e-10f)));
  return w;
}

// Rays 0 ... rays - 1 (1 ... 8) of the given rows.  Lanes past the last ray
// repeat it and are not stored.  prefetch: the next 8 rays exist, and their
// rows are fetched into the cache meanwhile.
__attribute__((target("avx2,fma"))) void composite_8_avx2(
    const float* densities, const float* colors, const float* deltas, const float* depths,
    int64_t S, int rays, bool prefetch, float* color, float* weights, float* opacity,
    float* depth) {
  const float* density_row[8];
  const float* delta_row[8];
  const float* depth_row[8];
  const float* color_row[8];
  float* weight_row[8];
  for (int q = 0; q < 8; ++q) {
    const int64_t row = std::min(q, rays - 1) * S;
    density_row[q] = densities + row;
    delta_row[q] = deltas + row;
    depth_row[q] = depths + row;
    color_row[q] = colors + 3 * row;
    weight_row[q] = weights + row;
  }
  const __m256 zero = _mm256_setzero_ps();
  CompositeRays8 ray{_mm256_set1_ps(1.0f), zero, zero, zero, zero, zero};
  int64_t j = 0;
  for (; j + 8 <= S; j += 8) {
    if (prefetch) {
      // The next 8 rays' rows follow these ones (8 S floats of each
      // per-sample input, 24 S of colours), fetched in step with these.
      const int64_t next = 8 * S + 8 * j;
      lumivox::prefetch_floats(densities + next, 64);
      lumivox::prefetch_floats(deltas + next, 64);
      lumivox::prefetch_floats(depths + next, 64);
      lumivox::prefetch_floats(colors + 3 * next, 192);
    }
    __m256 density[8], delta[8], z[8], c[24], w[8];
    lumivox::load_block(density_row, j, density);
    lumivox::load_block(delta_row, j, delta);
    lumivox::load_block(depth_row, j, z);
    lumivox::load_color_block(color_row, j, c);
    for (int s = 0; s < 8; ++s)
      w[s] = composite_sample_8(ray, density[s], delta[s], z[s], c[3 * s], c[3 * s + 1],
                                c[3 * s + 2]);
    lumivox::store_block(w, weight_row, j, rays);
  }
  for (; j < S; ++j) {
    const __m256 w = composite_sample_8(
        ray, lumivox::row_lanes(density_row, j), lumivox::row_lanes(delta_row, j),
        lumivox::row_lanes(depth_row, j), lumivox::row_lanes(color_row, 3 * j),
        lumivox::row_lanes(color_row, 3 * j + 1), lumivox::row_lanes(color_row, 3 * j + 2));
    lumivox::store_lanes(w, weight_row, j, rays);
  }
  alignas(32) float out[5][8];
  _mm256_store_ps(out[0], ray.r);
  _mm256_store_ps(out[1], ray.g);
  _mm256_store_ps(out[2], ray.b);
  _mm256_store_ps(out[3], ray.o);
  _mm256_store_ps(out[4], ray.d);
  for (int q = 0; q < rays; ++q) {
    for (int k = 0; k < 3; ++k) color[3 * q + k] = out[k][q];
    opacity[q] = out[3][q];
    depth[q] = out[4][q];
  }
}

// All N rays (N >= 1) of dense rows, in parallel over groups of 8; the
// outputs as composite_kernel's.
void composite_avx2(const float* densities, const float* colors, const float* deltas,
                    const float* depths, int N, int S, float* color, float* weights,
                    float* opacity, float* depth) {
  at::parallel_for(0, (N + 7) / 8, 1, [&](int64_t begin, int64_t end) {
    for (int64_t group = begin; group < end; ++group) {
      const int64_t i = group * 8;
      composite_8_avx2(densities + i * S, colors + 3 * i * S, deltas + i * S, depths + i * S, S,
                       int(std::min<int64_t>(8, N - i)), i + 16 <= N, color + 3 * i,
                       weights + i * S, opacity + i, depth + i);
    }
  });
}

}  // namespace
#endif  // defined(__x86_64__) && !defined(__CUDACC__)

// Shapes shared by the forward and the backward: densities [N, S], colors
// [N, S, 3], deltas and depths [N, S], float32 on the backend's device, with
// N * S * 3 colour elements within 32-bit indexing.
void check_composite_inputs(const at::Tensor& densities, const at::Tensor& colors,
                            const at::Tensor& deltas, const at::Tensor& depths, const char* fn) {
  lumivox::check_float_tensor(densities, fn, "densities");
  TORCH_CHECK_VALUE(densities.dim() == 2, fn, ": densities must be 2-D [N, S], got shape ",
                    densities.sizes());
  const int64_t N = densities.size(0), S = densities.size(1);
  lumivox::check_shape(colors, fn, "colors", {N, S, 3}, "[N, S, 3]");
  lumivox::check_shape(deltas, fn, "deltas", {N, S}, "[N, S]");
  lumivox::check_shape(depths, fn, "depths", {N, S}, "[N, S]");
  lumivox::check_same_device(colors, fn, "colors", densities, "densities");
  lumivox::check_same_device(deltas, fn, "deltas", densities, "densities");
  lumivox::check_same_device(depths, fn, "depths", densities, "densities");
  lumivox::check_elements(colors, fn, "colors");
  lumivox::checked_work_items(N, fn, "the number of rays N");
  // S on its own, so zero rays refuse the same S.
  lumivox::checked_product(S, 3, fn, "a ray's colour values S * 3");
}

std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor> composite(const at::Tensor& densities,
                                                                     const at::Tensor& colors,
                                                                     const at::Tensor& deltas,
                                                                     const at::Tensor& depths) {
  constexpr const char* fn = "composite";
  check_composite_inputs(densities, colors, deltas, depths, fn);
  const int N = static_cast<int>(densities.size(0));
  const int S = static_cast<int>(densities.size(1));
  const lumivox::DeviceGuard guard(densities.device());
  const auto options = densities.options();
  lumivox::check_host_memory(int64_t(N) * (S + 5) * int64_t(sizeof(float)), fn,
                             "the results (colour, weights, opacity, depth)");
  // With S == 0 every ray is empty: zero colour, opacity and depth.
  at::Tensor color = at::zeros({N, 3}, options);
  at::Tensor weights = at::empty({N, S}, options);
  at::Tensor opacity = at::zeros({N}, options);
  at::Tensor depth = at::zeros({N}, options);
  if (N == 0 || S == 0) return {color, weights, opacity, depth};

  // Dense inputs are read in place in one launch; otherwise rays go in
  // blocks, each block's inputs copied dense just before its launch.
  const bool dense = lumivox::is_dense(densities) && lumivox::is_dense(colors) &&
                     lumivox::is_dense(deltas) && lumivox::is_dense(depths);
  const int64_t block = dense ? N : std::max<int64_t>(1, lumivox::kRayBlockElements / S);
  const bool stage = lumivox::staged(S);
  for (int64_t first = 0; first < N; first += block) {
    const int count = static_cast<int>(std::min<int64_t>(block, N - first));
    const at::Tensor densities_c = lumivox::ray_block(densities, first, count, fn, "densities");
    const at::Tensor colors_c = lumivox::ray_block(colors, first, count, fn, "colors");
    const at::Tensor deltas_c = lumivox::ray_block(deltas, first, count, fn, "deltas");
    const at::Tensor depths_c = lumivox::ray_block(depths, first, count, fn, "depths");
#if defined(__x86_64__) && !defined(__CUDACC__)
    if (lumivox::use_avx2) {
      composite_avx2(densities_c.data_ptr<float>(), colors_c.data_ptr<float>(),
                     deltas_c.data_ptr<float>(), depths_c.data_ptr<float>(), count, S,
                     color.data_ptr<float>() + 3 * first, weights.data_ptr<float>() + first * S,
                     opacity.data_ptr<float>() + first, depth.data_ptr<float>() + first);
      continue;
    }
#endif
    LUMIVOX_LAUNCH(composite_kernel, lumivox::per_ray_grid(count, stage),
                   lumivox::per_ray_block(stage), densities_c.data_ptr<float>(),
                   colors_c.data_ptr<float>(), deltas_c.data_ptr<float>(),
                   depths_c.data_ptr<float>(), count, S, color.data_ptr<float>() + 3 * first,
                   weights.data_ptr<float>() + first * S, opacity.data_ptr<float>() + first,
                   depth.data_ptr<float>() + first);
  }
  lumivox::raise_pending_error();
  return {color, weights, opacity, depth};
}
