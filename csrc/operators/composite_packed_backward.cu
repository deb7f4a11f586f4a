// Gradients of composite_packed() for densities and colours, by the
// formulas of composite_backward on each ray's run of samples (delta =
// t_end - t_start, z = 0.5 * t_start + 0.5 * t_end):
//   g_j = <dL/dcolour, c_j> + dL/dweights_j + dL/dopacity + dL/ddepth * z_j,
//   Q_(j-1) = g_j a_j + (1 - a_j + eps) Q_j  (Q of the last sample is 0),
//   dL/dsigma_j = T_j (g_j - Q_j) e_j delta_j,  dL/dc_j = dL/dcolour w_j.
#include <tuple>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_packed.h"
#include "runtime/lumivox_per_ray.h"
#include "runtime/lumivox_runtime.h"
#include "runtime/lumivox_staging.h"

int check_ray_offsets(const at::Tensor& ray_offsets, int64_t M, const char* fn);
void check_composite_packed_inputs(const at::Tensor& densities, const at::Tensor& colors,
                                   const at::Tensor& t_starts, const at::Tensor& t_ends,
                                   const char* fn);

namespace {

// One ray's state in the two passes, shared by the kernel's direct and
// staged paths.
struct PackedGradRay {
  float gr = 0.0f, gg = 0.0f, gb = 0.0f, go = 0.0f, gd = 0.0f;  // the ray's gradients
  float q = 0.0f;  // Q after the sample, in the reverse pass
  float T = 1.0f;  // the transmittance before the sample, in the forward pass

  LUMIVOX_HOST_DEVICE void start(const float* grad_color, const float* grad_opacity,
                                 const float* grad_depth, int64_t i) {
    gr = grad_color[3 * i + 0];
    gg = grad_color[3 * i + 1];
    gb = grad_color[3 * i + 2];
    go = grad_opacity[i];
    gd = grad_depth[i];
  }

  // The reverse pass at one sample: returns g - Q_j to park, *e = e_j.
  LUMIVOX_HOST_DEVICE float reverse(float density, float t_start, float t_end, float grad_weight,
                                    float cr, float cg, float cb, float* e_out) {
    const float delta = t_end - t_start;
    const float z = 0.5f * t_start + 0.5f * t_end;
    const float e = expf(-(density * delta));
    const float alpha = 1.0f - e;
    float g = fmaf(gr, cr, grad_weight + go);
    g = fmaf(gg, cg, g);
    g = fmaf(gb, cb, g);
    g = fmaf(gd, z, g);
    const float parked = g - q;
    q = fmaf(g, alpha, ((1.0f - alpha) + 1e-10f) * q);
    *e_out = e;
    return parked;
  }

  // The forward pass at one sample, from what the reverse pass parked:
  // returns dL/dsigma, the colour gradients into c[0 ... 2].
  LUMIVOX_HOST_DEVICE float forward(float e, float parked, float t_start, float t_end, float* c) {
    const float alpha = 1.0f - e;
    const float w = T * alpha;
    const float g_alpha = T * parked;
    c[0] = gr * w;
    c[1] = gg * w;
    c[2] = gb * w;
    T = T * ((1.0f - alpha) + 1e-10f);
    return (g_alpha * e) * (t_end - t_start);
  }
};

}  // namespace

// Tiles of a warp in composite_packed_backward_staged: a window of
// kPackedBackwardWindow samples: densities (then what the reverse pass
// parks, then the density gradients), starts, ends, weight gradients
// (then the parked e), and three colour values per sample (the colours,
// then their gradients).
constexpr int kPackedBackwardWindow = 4 * lumivox::kWarpSize;
constexpr int kPackedBackwardTile = 7 * kPackedBackwardWindow;

// The warp of rays base ... base + 31 (those below N) on the GPU, staged as
// composite_packed_staged does: the reverse pass walks the warp's span of
// samples in windows from the last, parking g - Q in grad_densities and e
// in the window's first third of grad_colors (both stored coalesced); the
// forward pass walks the windows from the first, reads them back and
// writes the gradients over them.
template <typename Warp>
LUMIVOX_DEVICE void composite_packed_backward_staged(
    const Warp& warp, PackedGradRay* ray, float* tile, int64_t* runs, const float* grad_color,
    const float* grad_opacity, const float* grad_depth, const float* grad_weights,
    const float* densities, const float* colors, const float* t_starts, const float* t_ends,
    const int64_t* ray_offsets, int N, int64_t M, int base, float* grad_densities,
    float* grad_colors) {
  constexpr int W = kPackedBackwardWindow;
  float* t_density = tile;  // [W]
  float* t_start = t_density + W;
  float* t_end = t_start + W;
  float* t_gw = t_end + W;
  float* t_color = t_gw + W;  // [3 W]
  const int rays = N - base < lumivox::kWarpSize ? N - base : lumivox::kWarpSize;
  warp.each([&](int lane, int slot) {
    if (lane >= rays) return;
    const lumivox::PackedRun run = lumivox::packed_run(
        ray_offsets, base + lane, N, M, "composite_packed_backward" LUMIVOX_PACKED_RULE);
    runs[2 * lane] = run.begin;
    runs[2 * lane + 1] = run.end;
    ray[slot] = PackedGradRay{};
    ray[slot].start(grad_color, grad_opacity, grad_depth, base + lane);
  });
  // With offsets that break the rule the span may miss some lanes' runs
  // (the kernel stops then anyway); it stays inside 0 ... M.
  const int64_t first = runs[0], last = runs[2 * (rays - 1) + 1];
  // The windows start at first + a multiple of W in both passes.
  const int64_t windows = last > first ? (last - first + W - 1) / W : 0;
  for (int64_t n = windows - 1; n >= 0; --n) {
    const int64_t w0 = first + n * W;
    const int width = last - w0 < W ? int(last - w0) : W;
    warp.each([&](int lane, int) {
      for (int f = lane; f < width; f += lumivox::kWarpSize) {
        t_density[f] = densities[w0 + f];
        t_start[f] = t_starts[w0 + f];
        t_end[f] = t_ends[w0 + f];
        t_gw[f] = grad_weights[w0 + f];
      }
      for (int f = lane; f < 3 * width; f += lumivox::kWarpSize) t_color[f] = colors[3 * w0 + f];
    });
    warp.each([&](int lane, int slot) {
      if (lane >= rays) return;
      const int64_t from = runs[2 * lane] > w0 ? runs[2 * lane] : w0;
      const int64_t to = runs[2 * lane + 1] < w0 + width ? runs[2 * lane + 1] : w0 + width;
      for (int s = int(to - w0) - 1; s >= int(from - w0); --s)
        t_density[s] = ray[slot].reverse(t_density[s], t_start[s], t_end[s], t_gw[s],
                                         t_color[3 * s + 0], t_color[3 * s + 1],
                                         t_color[3 * s + 2], &t_gw[s]);
    });
    warp.each([&](int lane, int) {
      for (int f = lane; f < width; f += lumivox::kWarpSize) {
        grad_densities[w0 + f] = t_density[f];
        grad_colors[3 * w0 + f] = t_gw[f];
      }
    });
  }
  for (int64_t n = 0; n < windows; ++n) {
    const int64_t w0 = first + n * W;
    const int width = last - w0 < W ? int(last - w0) : W;
    warp.each([&](int lane, int) {
      for (int f = lane; f < width; f += lumivox::kWarpSize) {
        t_density[f] = grad_densities[w0 + f];
        t_gw[f] = grad_colors[3 * w0 + f];
        t_start[f] = t_starts[w0 + f];
        t_end[f] = t_ends[w0 + f];
      }
    });
    warp.each([&](int lane, int slot) {
      if (lane >= rays) return;
      const int64_t from = runs[2 * lane] > w0 ? runs[2 * lane] : w0;
      const int64_t to = runs[2 * lane + 1] < w0 + width ? runs[2 * lane + 1] : w0 + width;
      for (int s = int(from - w0); s < int(to - w0); ++s)
        t_density[s] =
            ray[slot].forward(t_gw[s], t_density[s], t_start[s], t_end[s], &t_color[3 * s]);
    });
    warp.each([&](int lane, int) {
      for (int f = lane; f < width; f += lumivox::kWarpSize) grad_densities[w0 + f] = t_density[f];
      for (int f = lane; f < 3 * width; f += lumivox::kWarpSize)
        grad_colors[3 * w0 + f] = t_color[f];
    });
  }
}

// One thread per ray, two passes over its samples and no storage beyond the
// gradients: the reverse pass parks g_j - Q_j in grad_densities and e_j in
// the sample's first colour gradient; the forward pass recomputes T from
// those e_j exactly as the forward kernel did and writes the gradients.
// The offsets are checked as they are read (lumivox_packed.h).  On the GPU
// in blocks of kStageThreads, staged (composite_packed_backward_staged).
LUMIVOX_GLOBAL void composite_packed_backward_kernel(const float* grad_color,     // [N, 3]
                                                     const float* grad_opacity,   // [N]
                                                     const float* grad_depth,     // [N]
                                                     const float* grad_weights,   // [M]
                                                     const float* densities,      // [M]
                                                     const float* colors,         // [M, 3]
                                                     const float* t_starts,       // [M]
                                                     const float* t_ends,         // [M]
                                                     const int64_t* ray_offsets,  // [N + 1]
                                                     int N, int64_t M,
                                                     float* grad_densities,       // [M]
                                                     float* grad_colors) {        // [M, 3]
#if defined(__CUDACC__)
  __shared__ float tiles[lumivox::kStageWarps][kPackedBackwardTile];
  __shared__ int64_t runs[lumivox::kStageWarps][2 * lumivox::kWarpSize];
  const int warp = threadIdx.x / lumivox::kWarpSize;
  const int base = blockIdx.x * blockDim.x + warp * lumivox::kWarpSize;
  if (base >= N) return;  // the whole warp
  PackedGradRay ray_state[1];
  composite_packed_backward_staged(lumivox::DeviceWarp{}, ray_state, tiles[warp], runs[warp],
                                   grad_color, grad_opacity, grad_depth, grad_weights, densities,
                                   colors, t_starts, t_ends, ray_offsets, N, M, base,
                                   grad_densities, grad_colors);
#else
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  const lumivox::PackedRun run = lumivox::packed_run(
      ray_offsets, i, N, M, "composite_packed_backward" LUMIVOX_PACKED_RULE);
  PackedGradRay ray;
  ray.start(grad_color, grad_opacity, grad_depth, i);
  for (int64_t k = run.end - 1; k >= run.begin; --k)
    grad_densities[k] = ray.reverse(densities[k], t_starts[k], t_ends[k], grad_weights[k],
                                    colors[3 * k + 0], colors[3 * k + 1], colors[3 * k + 2],
                                    &grad_colors[3 * k]);
  for (int64_t k = run.begin; k < run.end; ++k)
    grad_densities[k] = ray.forward(grad_colors[3 * k], grad_densities[k], t_starts[k], t_ends[k],
                                    &grad_colors[3 * k]);
#endif
}

#if defined(__x86_64__) && !defined(__CUDACC__)
#include <algorithm>
#include <memory>

#include "runtime/lumivox_vector_exp.h"

namespace {

// The host path on AVX2: composite_packed_backward_kernel's two passes per
// ray, 8 consecutive samples at a time.  What a sample needs of itself
// alone (e_j from lumivox::expf_8, which has the C library's bits; g_j;
// 1 - alpha_j + eps; in the forward pass T_j's products and the gradients)
// is computed in vector lanes by the kernel's operations in the kernel's
// order, and the two values carried along the ray (Q backwards, T forwards)
// run sample by sample as in the kernel, so every gradient has the
// kernel's bits.  The reverse pass takes blocks from the ray's end (its
// first block may be partial), the forward pass from its start (its last
// may be); e_j waits in the thread's own buffer between the passes rather
// than in grad_colors, which is then written once, in whole blocks.
// The reverse pass's Q through samples n - 1 ... 0 of a block (n <= 8):
// d[s] = g_s - Q, then Q moves to Q_(s-1).  Returns the last Q.  A whole
// block's lanes come straight from the registers (the loop unrolled, lane
// numbers fixed); a partial block's through the stack.
__attribute__((target("avx2,fma"))) inline float reverse_chain(__m256 g, __m256 alpha,
                                                               __m256 keep, int n, float q,
                                                               float* d) {
  if (n == 8) {
#pragma GCC unroll 8
    for (int s = 7; s >= 0; --s) {
      d[s] = g[s] - q;
      q = fmaf(g[s], alpha[s], keep[s] * q);
    }
    return q;
  }
  alignas(32) float g_s[8], alpha_s[8], keep_s[8];
  _mm256_store_ps(g_s, g);
  _mm256_store_ps(alpha_s, alpha);
  _mm256_store_ps(keep_s, keep);
  for (int s = n - 1; s >= 0; --s) {
    d[s] = g_s[s] - q;
    q = fmaf(g_s[s], alpha_s[s], keep_s[s] * q);
  }
  return q;
}

// The forward pass's T through samples 0 ... n - 1 of a block (n <= 8):
// returns T_s in lane s (lanes from n on unused) and moves *T past the block.
__attribute__((target("avx2,fma"))) inline __m256 forward_chain(__m256 keep, int n, float* T) {
  alignas(32) float t[8];
  if (n == 8) {
#pragma GCC unroll 8
    for (int s = 0; s < 8; ++s) {
      t[s] = *T;
      *T = *T * keep[s];
    }
    return _mm256_setr_ps(t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]);
  }
  alignas(32) float keep_s[8];
  _mm256_store_ps(keep_s, keep);
  for (int s = 0; s < n; ++s) {
    t[s] = *T;
    *T = *T * keep_s[s];
  }
  return _mm256_load_ps(t);
}

__attribute__((target("avx2,fma"))) void composite_packed_backward_rays_avx2(
    const float* grad_color, const float* grad_opacity, const float* grad_depth,
    const float* grad_weights, const float* densities, const float* colors,
    const float* t_starts, const float* t_ends, const int64_t* ray_offsets, int64_t first,
    int64_t last, float* grad_densities, float* grad_colors) {
  const __m256 one = _mm256_set1_ps(1.0f), eps = _mm256_set1_ps(1e-10f);
  const __m256 half = _mm256_set1_ps(0.5f), sign = _mm256_set1_ps(-0.0f);
  std::unique_ptr<float[]> parked;  // e_j of the ray's sample j
  int64_t parked_size = 0;
  for (int64_t i = first; i < last; ++i) {
    const int64_t begin = ray_offsets[i], end = ray_offsets[i + 1];
    if (begin == end) continue;
    if (parked_size < end - begin) {
      parked_size = std::max(end - begin, 2 * parked_size);
      parked.reset(new float[parked_size]);
    }
    const float gr = grad_color[3 * i + 0];
    const float gg = grad_color[3 * i + 1];
    const float gb = grad_color[3 * i + 2];
    const __m256 g_r = _mm256_set1_ps(gr), g_g = _mm256_set1_ps(gg), g_b = _mm256_set1_ps(gb);
    const __m256 g_o = _mm256_set1_ps(grad_opacity[i]), g_d = _mm256_set1_ps(grad_depth[i]);
    float q = 0.0f;
    for (int64_t high = end; high > begin; high -= 8) {
      const int64_t k0 = std::max(begin, high - 8);
      const int n = int(high - k0);
      const __m256 t0 = lumivox::load_first(t_starts + k0, n);
      const __m256 t1 = lumivox::load_first(t_ends + k0, n);
      const __m256 delta = _mm256_sub_ps(t1, t0);
      const __m256 z = _mm256_add_ps(_mm256_mul_ps(half, t0), _mm256_mul_ps(half, t1));
      const __m256 e = lumivox::expf_8(
          _mm256_xor_ps(_mm256_mul_ps(lumivox::load_first(densities + k0, n), delta), sign));
      const __m256 alpha = _mm256_sub_ps(one, e);
      __m256 c[3];
      lumivox::load_xyz_8(colors + 3 * k0, n, c);
      const __m256 gw = lumivox::load_first(grad_weights + k0, n);
      __m256 g = _mm256_fmadd_ps(g_r, c[0], _mm256_add_ps(gw, g_o));
      g = _mm256_fmadd_ps(g_g, c[1], g);
      g = _mm256_fmadd_ps(g_b, c[2], g);
      g = _mm256_fmadd_ps(g_d, z, g);
      const __m256 keep = _mm256_add_ps(_mm256_sub_ps(one, alpha), eps);
      q = reverse_chain(g, alpha, keep, n, q, grad_densities + k0);
      lumivox::store_first(parked.get() + (k0 - begin), n, e);
    }
    float T = 1.0f;
    for (int64_t k0 = begin; k0 < end; k0 += 8) {
      const int n = int(std::min<int64_t>(8, end - k0));
      const __m256 e = lumivox::load_first(parked.get() + (k0 - begin), n);
      const __m256 alpha = _mm256_sub_ps(one, e);
      const __m256 t = forward_chain(_mm256_add_ps(_mm256_sub_ps(one, alpha), eps), n, &T);
      const __m256 w = _mm256_mul_ps(t, alpha);
      const __m256 g_alpha = _mm256_mul_ps(t, lumivox::load_first(grad_densities + k0, n));
      const __m256 delta =
          _mm256_sub_ps(lumivox::load_first(t_ends + k0, n), lumivox::load_first(t_starts + k0, n));
      lumivox::store_first(grad_densities + k0, n, _mm256_mul_ps(_mm256_mul_ps(g_alpha, e), delta));
      const __m256 gc[3] = {_mm256_mul_ps(g_r, w), _mm256_mul_ps(g_g, w), _mm256_mul_ps(g_b, w)};
      lumivox::store_xyz_8(gc, n, grad_colors + 3 * k0);
    }
  }
}

// All N rays (N >= 1), in parallel over runs of rays of about equal work.
void composite_packed_backward_avx2(const float* grad_color, const float* grad_opacity,
                                    const float* grad_depth, const float* grad_weights,
                                    const float* densities, const float* colors,
                                    const float* t_starts, const float* t_ends,
                                    const int64_t* ray_offsets, int N, float* grad_densities,
                                    float* grad_colors) {
  lumivox::parallel_for_packed_rays(ray_offsets, N, [&](int64_t first, int64_t last) {
    composite_packed_backward_rays_avx2(grad_color, grad_opacity, grad_depth, grad_weights,
                                        densities, colors, t_starts, t_ends, ray_offsets, first,
                                        last, grad_densities, grad_colors);
  });
}

}  // namespace
#endif  // defined(__x86_64__) && !defined(__CUDACC__)

std::tuple<at::Tensor, at::Tensor> composite_packed_backward(
    const at::Tensor& grad_color, const at::Tensor& grad_opacity, const at::Tensor& grad_depth,
    const at::Tensor& grad_weights, const at::Tensor& densities, const at::Tensor& colors,
    const at::Tensor& t_starts, const at::Tensor& t_ends, const at::Tensor& ray_offsets) {
  constexpr const char* fn = "composite_packed_backward";
  check_composite_packed_inputs(densities, colors, t_starts, t_ends, fn);
  lumivox::check_same_device(ray_offsets, fn, "ray_offsets", densities, "densities");
  const int64_t M = densities.size(0);
  const int N = check_ray_offsets(ray_offsets, M, fn);
  lumivox::check_shape(grad_color, fn, "grad_color", {N, 3}, "[N, 3]");
  lumivox::check_shape(grad_opacity, fn, "grad_opacity", {N}, "[N]");
  lumivox::check_shape(grad_depth, fn, "grad_depth", {N}, "[N]");
  lumivox::check_shape(grad_weights, fn, "grad_weights", {M}, "[M]");
  lumivox::check_same_device(grad_color, fn, "grad_color", densities, "densities");
  lumivox::check_same_device(grad_opacity, fn, "grad_opacity", densities, "densities");
  lumivox::check_same_device(grad_depth, fn, "grad_depth", densities, "densities");
  lumivox::check_same_device(grad_weights, fn, "grad_weights", densities, "densities");
  const lumivox::DeviceGuard guard(densities.device());
  const auto options = densities.options();
  at::Tensor grad_densities = at::empty({M}, options);
  at::Tensor grad_colors = at::empty({M, 3}, options);
  // Rays without samples (M = 0) still launch, for the offsets' check.
  if (N == 0) return {grad_densities, grad_colors};

  const at::Tensor gc = lumivox::float_input(grad_color, fn, "grad_color");
  const at::Tensor go = lumivox::float_input(grad_opacity, fn, "grad_opacity");
  const at::Tensor gd = lumivox::float_input(grad_depth, fn, "grad_depth");
  const at::Tensor gw = lumivox::float_input(grad_weights, fn, "grad_weights");
  const at::Tensor densities_c = lumivox::float_input(densities, fn, "densities");
  const at::Tensor colors_c = lumivox::float_input(colors, fn, "colors");
  const at::Tensor t_starts_c = lumivox::float_input(t_starts, fn, "t_starts");
  const at::Tensor t_ends_c = lumivox::float_input(t_ends, fn, "t_ends");
  const at::Tensor offsets_c = ray_offsets.contiguous();
#if defined(__x86_64__) && !defined(__CUDACC__)
  if (lumivox::use_avx2) {
    composite_packed_backward_avx2(gc.data_ptr<float>(), go.data_ptr<float>(),
                                   gd.data_ptr<float>(), gw.data_ptr<float>(),
                                   densities_c.data_ptr<float>(), colors_c.data_ptr<float>(),
                                   t_starts_c.data_ptr<float>(), t_ends_c.data_ptr<float>(),
                                   offsets_c.data_ptr<int64_t>(), N,
                                   grad_densities.data_ptr<float>(),
                                   grad_colors.data_ptr<float>());
    return {grad_densities, grad_colors};
  }
#endif
  LUMIVOX_LAUNCH(composite_packed_backward_kernel,
                 lumivox::per_ray_grid(N, lumivox::kPackedStaged),
                 lumivox::per_ray_block(lumivox::kPackedStaged), gc.data_ptr<float>(), go.data_ptr<float>(),
                 gd.data_ptr<float>(), gw.data_ptr<float>(), densities_c.data_ptr<float>(),
                 colors_c.data_ptr<float>(), t_starts_c.data_ptr<float>(),
                 t_ends_c.data_ptr<float>(), offsets_c.data_ptr<int64_t>(), N, M,
                 grad_densities.data_ptr<float>(), grad_colors.data_ptr<float>());
  lumivox::raise_pending_error();
  return {grad_densities, grad_colors};
}
