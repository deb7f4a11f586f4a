// Gradients of composite() for densities, colours and deltas.
//
// With T_0 = 1, w_j = T_j a_j, T_(j+1) = T_j (1 - a_j + eps) and g_j = dL/dw_j
// taken directly (g_j = <dL/dcolour, c_j> + dL/dweights_j + dL/dopacity +
// dL/ddepth * z_j):
//   dL/da_j = T_j (g_j - Q_j),  Q_j = sum over k > j of g_k a_k prod_(j<m<k) (1 - a_m + eps),
// and Q runs backwards without any division: Q_(S-1) = 0,
// Q_(j-1) = g_j a_j + (1 - a_j + eps) Q_j.  Then dL/dsigma_j = dL/da_j e_j delta_j
// and dL/ddelta_j = dL/da_j e_j sigma_j (e_j = exp(-sigma_j delta_j)), and
// dL/dc_j = dL/dcolour w_j.
#include <algorithm>
#include <array>
#include <tuple>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_per_ray.h"
#include "runtime/lumivox_runtime.h"
#include "runtime/lumivox_staging.h"

void check_composite_inputs(const at::Tensor& densities, const at::Tensor& colors,
                            const at::Tensor& deltas, const at::Tensor& depths, const char* fn);

// A ray's gradients of its colour, opacity and depth, and what its two
// passes carry from sample to sample: Q in the reverse pass, T in the
// forward pass.
struct CompositeGradRay {
  float gr = 0.0f, gg = 0.0f, gb = 0.0f, go = 0.0f, gd = 0.0f;
  float q = 0.0f;
  float T = 1.0f;
};

// The reverse pass at sample j (from the last): stores g_j - Q_j and e_j for
// the forward pass and moves Q to Q_(j-1).
LUMIVOX_DEVICE void composite_backward_reverse(CompositeGradRay& ray, float grad_weight,
                                               float density, float delta, float depth,
                                               float cr, float cg, float cb,
                                               float* g_minus_q, float* e_out) {
  const float e = expf(-(density * delta));
  const float alpha = 1.0f - e;
  float g = fmaf(ray.gr, cr, grad_weight + ray.go);
  g = fmaf(ray.gg, cg, g);
  g = fmaf(ray.gb, cb, g);
  g = fmaf(ray.gd, depth, g);
  *g_minus_q = g - ray.q;
  *e_out = e;
  ray.q = fmaf(g, alpha, ((1.0f - alpha) + 1e-10f) * ray.q);
}

// The forward pass at sample j: T recomputed from e_j exactly as the forward
// kernel computes it, and the gradients of sample j.
LUMIVOX_DEVICE void composite_backward_forward(CompositeGradRay& ray, float e,
                                               float g_minus_q, float density, float delta,
                                               float* grad_density, float* grad_delta,
                                               float* grad_color) {
  const float alpha = 1.0f - e;
  const float w = ray.T * alpha;
  const float g_alpha = ray.T * g_minus_q;
  const float g_x = g_alpha * e;  // dL/d(sigma * delta)
  *grad_density = g_x * delta;
  *grad_delta = g_x * density;
  grad_color[0] = ray.gr * w;
  grad_color[1] = ray.gg * w;
  grad_color[2] = ray.gb * w;
  ray.T = ray.T * ((1.0f - alpha) + 1e-10f);
}

// Tiles of a warp in composite_backward_staged: four of one value per sample
// (A, B, deltas, densities) and one of three (colours, then their gradients).
// Reverse pass: A holds grad_weights then g - Q, B depths then e.  Forward
// pass: A holds g - Q then the densities' gradients, B e then the deltas'.
constexpr int kCompositeBackwardChunk = lumivox::kStageChunk;
constexpr int kCompositeBackwardTile = 4 * lumivox::stage_tile(kCompositeBackwardChunk) +
                                       lumivox::stage_tile(3 * kCompositeBackwardChunk);

// The warp of rays base ... base + 31 (those below N), both passes staged in
// chunks (see lumivox_staging.h); ray[slot] is a lane's state.
template <typename Warp>
LUMIVOX_DEVICE void composite_backward_staged(
    const Warp& warp, CompositeGradRay* ray, float* tile, const float* grad_color,
    const float* grad_weights, const float* grad_opacity, const float* grad_depth,
    const float* densities, const float* colors, const float* deltas, const float* depths, int N,
    int S, int base, float* grad_densities, float* grad_colors, float* grad_deltas) {
  constexpr int C = kCompositeBackwardChunk;
  float* t_a = tile;  // [32][C + 1] each
  float* t_b = t_a + lumivox::stage_tile(C);
  float* t_delta = t_b + lumivox::stage_tile(C);
  float* t_density = t_delta + lumivox::stage_tile(C);
  float* t_color = t_density + lumivox::stage_tile(C);  // [32][3 C + 1]
  const int rays = N - base < lumivox::kWarpSize ? N - base : lumivox::kWarpSize;
  const int offset = base * S;
  const auto load = [&](float* t, const float* rows, int j0, int width, int lane) {
    lumivox::stage_load<C>(t, rows + offset, S, rays, j0, width, lane);
  };
  const auto store = [&](float* rows, const float* t, int j0, int width, int lane) {
    lumivox::stage_store<C>(rows + offset, S, t, rays, j0, width, lane);
  };
  warp.each([&](int lane, int slot) {
    if (lane >= rays) return;
    const int i = base + lane;
    ray[slot].gr = grad_color[3 * i + 0];
    ray[slot].gg = grad_color[3 * i + 1];
    ray[slot].gb = grad_color[3 * i + 2];
    ray[slot].go = grad_opacity[i];
    ray[slot].gd = grad_depth[i];
  });
  for (int j0 = (S - 1) / C * C; j0 >= 0; j0 -= C) {
    const int width = S - j0 < C ? S - j0 : C;
    warp.each([&](int lane, int) {
      load(t_a, grad_weights, j0, width, lane);
      load(t_b, depths, j0, width, lane);
      load(t_delta, deltas, j0, width, lane);
      load(t_density, densities, j0, width, lane);
      lumivox::stage_load<3 * C>(t_color, colors + 3 * offset, 3 * S, rays, 3 * j0, 3 * width,
                                 lane);
    });
    warp.each([&](int lane, int slot) {
      if (lane >= rays) return;
      float* a = t_a + lane * (C + 1);
      float* b = t_b + lane * (C + 1);
      const float* del = t_delta + lane * (C + 1);
      const float* dens = t_density + lane * (C + 1);
      const float* col = t_color + lane * (3 * C + 1);
      for (int s = width - 1; s >= 0; --s)
        composite_backward_reverse(ray[slot], a[s], dens[s], del[s], b[s], col[3 * s + 0],
                                   col[3 * s + 1], col[3 * s + 2], &a[s], &b[s]);
    });
    warp.each([&](int lane, int) {
      store(grad_densities, t_a, j0, width, lane);
      store(grad_deltas, t_b, j0, width, lane);
    });
  }
  for (int j0 = 0; j0 < S; j0 += C) {
    const int width = S - j0 < C ? S - j0 : C;
    warp.each([&](int lane, int) {
      load(t_a, grad_densities, j0, width, lane);
      load(t_b, grad_deltas, j0, width, lane);
      load(t_delta, deltas, j0, width, lane);
      load(t_density, densities, j0, width, lane);
    });
    warp.each([&](int lane, int slot) {
      if (lane >= rays) return;
      float* a = t_a + lane * (C + 1);
      float* b = t_b + lane * (C + 1);
      const float* del = t_delta + lane * (C + 1);
      const float* dens = t_density + lane * (C + 1);
      float* col = t_color + lane * (3 * C + 1);
      for (int s = 0; s < width; ++s)
        composite_backward_forward(ray[slot], b[s], a[s], dens[s], del[s], &a[s], &b[s],
                                   &col[3 * s]);
    });
    warp.each([&](int lane, int) {
      store(grad_densities, t_a, j0, width, lane);
      store(grad_deltas, t_b, j0, width, lane);
      lumivox::stage_store<3 * C>(grad_colors + 3 * offset, 3 * S, t_color, rays, 3 * j0,
                                  3 * width, lane);
    });
  }
}

// One thread per ray, two passes over its samples and nothing stored beyond
// the gradients: the reverse pass computes Q and parks g_j - Q_j in
// grad_densities and e_j in grad_deltas; the forward pass recomputes T from
// those e_j exactly as the forward kernel did and writes the gradients.  On
// the GPU the rows are staged (composite_backward_staged).
LUMIVOX_GLOBAL void composite_backward_kernel(const float* grad_color,     // [N, 3]
                                              const float* grad_weights,   // [N, S]
                                              const float* grad_opacity,   // [N]
                                              const float* grad_depth,     // [N]
                                              const float* densities,      // [N, S]
                                              const float* colors,         // [N, S, 3]
                                              const float* deltas,         // [N, S]
                                              const float* depths,         // [N, S]
                                              int N, int S,
                                              float* grad_densities,       // [N, S]
                                              float* grad_colors,          // [N, S, 3]
                                              float* grad_deltas) {        // [N, S]
#if defined(__CUDACC__)
  if (lumivox::staged(S)) {
    __shared__ float tiles[lumivox::kStageWarps][kCompositeBackwardTile];
    const int warp = threadIdx.x / lumivox::kWarpSize;
    const int base = blockIdx.x * blockDim.x + warp * lumivox::kWarpSize;
    if (base >= N) return;  // the whole warp
    CompositeGradRay ray[1];
    composite_backward_staged(lumivox::DeviceWarp{}, ray, tiles[warp], grad_color, grad_weights,
                              grad_opacity, grad_depth, densities, colors, deltas, depths, N, S,
                              base, grad_densities, grad_colors, grad_deltas);
    return;
  }
#endif
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  CompositeGradRay ray;
  ray.gr = grad_color[3 * i + 0];
  ray.gg = grad_color[3 * i + 1];
  ray.gb = grad_color[3 * i + 2];
  ray.go = grad_opacity[i];
  ray.gd = grad_depth[i];
  for (int j = S - 1; j >= 0; --j) {
    const int k = i * S + j;
    composite_backward_reverse(ray, grad_weights[k], densities[k], deltas[k], depths[k],
                               colors[3 * k + 0], colors[3 * k + 1], colors[3 * k + 2],
                               &grad_densities[k], &grad_deltas[k]);
  }
  for (int j = 0; j < S; ++j) {
    const int k = i * S + j;
    composite_backward_forward(ray, grad_deltas[k], grad_densities[k], densities[k], deltas[k],
                               &grad_densities[k], &grad_deltas[k], &grad_colors[3 * k]);
  }
}

#if defined(__x86_64__) && !defined(__CUDACC__)
#include <ATen/Parallel.h>

#include "runtime/lumivox_vector_exp.h"

namespace {

// The host path on AVX2: composite_backward_kernel's two passes for 8 rays
// side by side, one ray per lane, with expf from lumivox::expf_8 (the C
// library's bits), so every gradient has the kernel's bits.  Rows are read
// and written 8 samples at a time through transposes; the samples that do
// not fill a block of 8 (the first S % 8 in the reverse pass, the last in
// the forward pass) go one by one.  Lanes past the last ray repeat it and
// are not stored.
struct CompositeGradRays8 {
  __m256 gr, gg, gb, go, gd, q, T;
};

// composite_backward_reverse on 8 lanes.
__attribute__((target("avx2,fma"))) inline void backward_reverse_8(
    CompositeGradRays8& ray, __m256 grad_weight, __m256 density, __m256 delta, __m256 depth,
    __m256 cr, __m256 cg, __m256 cb, __m256* g_minus_q, __m256* e_out) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 e =
      lumivox::expf_8(_mm256_xor_ps(_mm256_mul_ps(density, delta), _mm256_set1_ps(-0.0f)));
  const __m256 alpha = _mm256_sub_ps(one, e);
  __m256 g = _mm256_fmadd_ps(ray.gr, cr, _mm256_add_ps(grad_weight, ray.go));
  g = _mm256_fmadd_ps(ray.gg, cg, g);
  g = _mm256_fmadd_ps(ray.gb, cb, g);
  g = _mm256_fmadd_ps(ray.gd, depth, g);
  *g_minus_q = _mm256_sub_ps(g, ray.q);
  *e_out = e;
  ray.q = _mm256_fmadd_ps(
      g, alpha,
      _mm256_mul_ps(_mm256_add_ps(_mm256_sub_ps(one, alpha), _mm256_set1_ps(1e-10f)), ray.q));
}

// composite_backward_forward on 8 lanes.
__attribute__((target("avx2,fma"))) inline void backward_forward_8(
    CompositeGradRays8& ray, __m256 e, __m256 g_minus_q, __m256 density, __m256 delta,
    __m256* grad_density, __m256* grad_delta, __m256 grad_color[3]) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 alpha = _mm256_sub_ps(one, e);
  const __m256 w = _mm256_mul_ps(ray.T, alpha);
  const __m256 g_x = _mm256_mul_ps(_mm256_mul_ps(ray.T, g_minus_q), e);
  *grad_density = _mm256_mul_ps(g_x, delta);
  *grad_delta = _mm256_mul_ps(g_x, density);
  grad_color[0] = _mm256_mul_ps(ray.gr, w);
  grad_color[1] = _mm256_mul_ps(ray.gg, w);
  grad_color[2] = _mm256_mul_ps(ray.gb, w);
  ray.T = _mm256_mul_ps(ray.T, _mm256_add_ps(_mm256_sub_ps(one, alpha), _mm256_set1_ps(1e-10f)));
}

// Rays 0 ... rays - 1 (1 ... 8) of the given rows.
__attribute__((target("avx2,fma"))) void composite_backward_8_avx2(
    const float* grad_color, const float* grad_weights, const float* grad_opacity,
    const float* grad_depth, const float* densities, const float* colors, const float* deltas,
    const float* depths, int64_t S, int rays, float* grad_densities, float* grad_colors,
    float* grad_deltas) {
  const float *gw_row[8], *density_row[8], *delta_row[8], *depth_row[8], *color_row[8];
  float *gdensity_row[8], *gdelta_row[8], *gcolor_row[8];
  alignas(32) float first[5][8];
  for (int q = 0; q < 8; ++q) {
    const int ray = std::min(q, rays - 1);
    const int64_t row = ray * S;
    gw_row[q] = grad_weights + row;
    density_row[q] = densities + row;
    delta_row[q] = deltas + row;
    depth_row[q] = depths + row;
    color_row[q] = colors + 3 * row;
    gdensity_row[q] = grad_densities + row;
    gdelta_row[q] = grad_deltas + row;
    gcolor_row[q] = grad_colors + 3 * row;
    for (int k = 0; k < 3; ++k) first[k][q] = grad_color[3 * ray + k];
    first[3][q] = grad_opacity[ray];
    first[4][q] = grad_depth[ray];
  }
  const __m256 zero = _mm256_setzero_ps();
  CompositeGradRays8 ray{_mm256_load_ps(first[0]), _mm256_load_ps(first[1]),
                         _mm256_load_ps(first[2]), _mm256_load_ps(first[3]),
                         _mm256_load_ps(first[4]), zero, _mm256_set1_ps(1.0f)};
  const int64_t whole = S / 8 * 8;  // samples in blocks of 8
  const int64_t rest = S - whole;
  // Reverse pass: the blocks from the last, then the first `rest` samples.
  for (int64_t j = S - 8; j >= rest; j -= 8) {
    __m256 gw[8], density[8], delta[8], z[8], c[24], gq[8], e[8];
    lumivox::load_block(gw_row, j, gw);
    lumivox::load_block(density_row, j, density);
    lumivox::load_block(delta_row, j, delta);
    lumivox::load_block(depth_row, j, z);
    lumivox::load_color_block(color_row, j, c);
    for (int s = 7; s >= 0; --s)
      backward_reverse_8(ray, gw[s], density[s], delta[s], z[s], c[3 * s], c[3 * s + 1],
                         c[3 * s + 2], &gq[s], &e[s]);
    lumivox::store_block(gq, gdensity_row, j, rays);
    lumivox::store_block(e, gdelta_row, j, rays);
  }
  for (int64_t j = rest - 1; j >= 0; --j) {
    __m256 gq, e;
    backward_reverse_8(ray, lumivox::row_lanes(gw_row, j), lumivox::row_lanes(density_row, j),
                       lumivox::row_lanes(delta_row, j), lumivox::row_lanes(depth_row, j),
                       lumivox::row_lanes(color_row, 3 * j),
                       lumivox::row_lanes(color_row, 3 * j + 1),
                       lumivox::row_lanes(color_row, 3 * j + 2), &gq, &e);
    lumivox::store_lanes(gq, gdensity_row, j, rays);
    lumivox::store_lanes(e, gdelta_row, j, rays);
  }
  // Forward pass: the first `rest` samples, then the blocks.
  for (int64_t j = 0; j < rest; ++j) {
    __m256 gdensity, gdelta, gc[3];
    backward_forward_8(ray, lumivox::row_lanes(gdelta_row, j),
                       lumivox::row_lanes(gdensity_row, j), lumivox::row_lanes(density_row, j),
                       lumivox::row_lanes(delta_row, j), &gdensity, &gdelta, gc);
    lumivox::store_lanes(gdensity, gdensity_row, j, rays);
    lumivox::store_lanes(gdelta, gdelta_row, j, rays);
    for (int k = 0; k < 3; ++k) lumivox::store_lanes(gc[k], gcolor_row, 3 * j + k, rays);
  }
  for (int64_t j = rest; j < S; j += 8) {
    __m256 gq[8], e[8], density[8], delta[8], gdensity[8], gdelta[8], gc[24];
    lumivox::load_block(gdensity_row, j, gq);
    lumivox::load_block(gdelta_row, j, e);
    lumivox::load_block(density_row, j, density);
    lumivox::load_block(delta_row, j, delta);
    for (int s = 0; s < 8; ++s)
      backward_forward_8(ray, e[s], gq[s], density[s], delta[s], &gdensity[s], &gdelta[s],
                         gc + 3 * s);
    lumivox::store_block(gdensity, gdensity_row, j, rays);
    lumivox::store_block(gdelta, gdelta_row, j, rays);
    lumivox::store_color_block(gc, gcolor_row, j, rays);
  }
}

// All N rays (N >= 1) of dense rows, in parallel over groups of 8; the
// outputs as composite_backward_kernel's.
void composite_backward_avx2(const float* grad_color, const float* grad_weights,
                             const float* grad_opacity, const float* grad_depth,
                             const float* densities, const float* colors, const float* deltas,
                             const float* depths, int N, int S, float* grad_densities,
                             float* grad_colors, float* grad_deltas) {
  at::parallel_for(0, (N + 7) / 8, 1, [&](int64_t begin, int64_t end) {
    for (int64_t group = begin; group < end; ++group) {
      const int64_t i = group * 8;
      composite_backward_8_avx2(grad_color + 3 * i, grad_weights + i * S, grad_opacity + i,
                                grad_depth + i, densities + i * S, colors + 3 * i * S,
                                deltas + i * S, depths + i * S, S,
                                int(std::min<int64_t>(8, N - i)), grad_densities + i * S,
                                grad_colors + 3 * i * S, grad_deltas + i * S);
    }
  });
}

}  // namespace
#endif  // defined(__x86_64__) && !defined(__CUDACC__)

std::tuple<at::Tensor, at::Tensor, at::Tensor> composite_backward(
    const at::Tensor& grad_color, const at::Tensor& grad_weights, const at::Tensor& grad_opacity,
    const at::Tensor& grad_depth, const at::Tensor& densities, const at::Tensor& colors,
    const at::Tensor& deltas, const at::Tensor& depths) {
  constexpr const char* fn = "composite_backward";
  check_composite_inputs(densities, colors, deltas, depths, fn);
  const int64_t rays = densities.size(0), samples = densities.size(1);
  lumivox::check_shape(grad_color, fn, "grad_color", {rays, 3}, "[N, 3]");
  lumivox::check_shape(grad_weights, fn, "grad_weights", {rays, samples}, "[N, S]");
  lumivox::check_shape(grad_opacity, fn, "grad_opacity", {rays}, "[N]");
  lumivox::check_shape(grad_depth, fn, "grad_depth", {rays}, "[N]");
  lumivox::check_same_device(grad_color, fn, "grad_color", densities, "densities");
  lumivox::check_same_device(grad_weights, fn, "grad_weights", densities, "densities");
  lumivox::check_same_device(grad_opacity, fn, "grad_opacity", densities, "densities");
  lumivox::check_same_device(grad_depth, fn, "grad_depth", densities, "densities");
  const int N = static_cast<int>(rays);
  const int S = static_cast<int>(samples);
  const lumivox::DeviceGuard guard(densities.device());
  const auto options = densities.options();
  lumivox::check_host_memory(int64_t(N) * S * 5 * int64_t(sizeof(float)), fn,
                             "the gradients (densities, colours, deltas)");
  at::Tensor grad_densities = at::empty({N, S}, options);
  at::Tensor grad_colors = at::empty({N, S, 3}, options);
  at::Tensor grad_deltas = at::empty({N, S}, options);
  if (N == 0 || S == 0) return {grad_densities, grad_colors, grad_deltas};

  // Dense inputs are read in place in one launch; otherwise rays go in
  // blocks, each block's inputs copied dense just before its launch.
  const std::array<const at::Tensor*, 8> inputs{&grad_color, &grad_weights, &grad_opacity,
                                                &grad_depth, &densities,   &colors,
                                                &deltas,     &depths};
  const bool dense = std::all_of(inputs.begin(), inputs.end(),
                                 [](const at::Tensor* t) { return lumivox::is_dense(*t); });
  const int64_t block = dense ? N : std::max<int64_t>(1, lumivox::kRayBlockElements / S);
  const bool stage = lumivox::staged(S);
  for (int64_t first = 0; first < N; first += block) {
    const int count = static_cast<int>(std::min<int64_t>(block, N - first));
    const auto rows = [&](const at::Tensor& t, const char* arg) {
      return lumivox::ray_block(t, first, count, fn, arg);
    };
    const at::Tensor gc = rows(grad_color, "grad_color");
    const at::Tensor gw = rows(grad_weights, "grad_weights");
    const at::Tensor go = rows(grad_opacity, "grad_opacity");
    const at::Tensor gd = rows(grad_depth, "grad_depth");
    const at::Tensor densities_c = rows(densities, "densities");
    const at::Tensor colors_c = rows(colors, "colors");
    const at::Tensor deltas_c = rows(deltas, "deltas");
    const at::Tensor depths_c = rows(depths, "depths");
#if defined(__x86_64__) && !defined(__CUDACC__)
    if (lumivox::use_avx2) {
      composite_backward_avx2(gc.data_ptr<float>(), gw.data_ptr<float>(), go.data_ptr<float>(),
                              gd.data_ptr<float>(), densities_c.data_ptr<float>(),
                              colors_c.data_ptr<float>(), deltas_c.data_ptr<float>(),
                              depths_c.data_ptr<float>(), count, S,
                              grad_densities.data_ptr<float>() + first * S,
                              grad_colors.data_ptr<float>() + 3 * first * S,
                              grad_deltas.data_ptr<float>() + first * S);
      continue;
    }
#endif
    LUMIVOX_LAUNCH(composite_backward_kernel, lumivox::per_ray_grid(count, stage),
                   lumivox::per_ray_block(stage), gc.data_ptr<float>(), gw.data_ptr<float>(),
                   go.data_ptr<float>(), gd.data_ptr<float>(), densities_c.data_ptr<float>(),
                   colors_c.data_ptr<float>(), deltas_c.data_ptr<float>(),
                   depths_c.data_ptr<float>(), count, S,
                   grad_densities.data_ptr<float>() + first * S,
                   grad_colors.data_ptr<float>() + 3 * first * S,
                   grad_deltas.data_ptr<float>() + first * S);
  }
  lumivox::raise_pending_error();
  return {grad_densities, grad_colors, grad_deltas};
}
