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
#include "runtime/lumivox_per_ray.h"
#include "runtime/lumivox_runtime.h"

int check_ray_offsets(const at::Tensor& ray_offsets, int64_t M, const char* fn);
void check_composite_packed_inputs(const at::Tensor& densities, const at::Tensor& colors,
                                   const at::Tensor& t_starts, const at::Tensor& t_ends,
                                   const char* fn);

// One thread per ray, two passes over its samples and no storage beyond the
// gradients: the reverse pass parks g_j - Q_j in grad_densities and e_j in
// the sample's first colour gradient; the forward pass recomputes T from
// those e_j exactly as the forward kernel did and writes the gradients.
LUMIVOX_GLOBAL void composite_packed_backward_kernel(const float* grad_color,     // [N, 3]
                                                     const float* grad_opacity,   // [N]
                                                     const float* grad_depth,     // [N]
                                                     const float* grad_weights,   // [M]
                                                     const float* densities,      // [M]
                                                     const float* colors,         // [M, 3]
                                                     const float* t_starts,       // [M]
                                                     const float* t_ends,         // [M]
                                                     const int64_t* ray_offsets,  // [N + 1]
                                                     int N,
                                                     float* grad_densities,       // [M]
                                                     float* grad_colors) {        // [M, 3]
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  const int64_t begin = ray_offsets[i], end = ray_offsets[i + 1];
  const float gr = grad_color[3 * i + 0];
  const float gg = grad_color[3 * i + 1];
  const float gb = grad_color[3 * i + 2];
  const float go = grad_opacity[i];
  const float gd = grad_depth[i];
  float q = 0.0f;
  for (int64_t k = end - 1; k >= begin; --k) {
    const float delta = t_ends[k] - t_starts[k];
    const float z = 0.5f * t_starts[k] + 0.5f * t_ends[k];
    const float e = expf(-(densities[k] * delta));
    const float alpha = 1.0f - e;
    float g = fmaf(gr, colors[3 * k + 0], grad_weights[k] + go);
    g = fmaf(gg, colors[3 * k + 1], g);
    g = fmaf(gb, colors[3 * k + 2], g);
    g = fmaf(gd, z, g);
    grad_densities[k] = g - q;
    grad_colors[3 * k] = e;
    q = fmaf(g, alpha, ((1.0f - alpha) + 1e-10f) * q);
  }
  float T = 1.0f;
  for (int64_t k = begin; k < end; ++k) {
    const float e = grad_colors[3 * k];
    const float alpha = 1.0f - e;
    const float w = T * alpha;
    const float g_alpha = T * grad_densities[k];
    grad_densities[k] = (g_alpha * e) * (t_ends[k] - t_starts[k]);
    grad_colors[3 * k + 0] = gr * w;
    grad_colors[3 * k + 1] = gg * w;
    grad_colors[3 * k + 2] = gb * w;
    T = T * ((1.0f - alpha) + 1e-10f);
  }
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
  if (N == 0 || M == 0) return {grad_densities, grad_colors};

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
  LUMIVOX_LAUNCH(composite_packed_backward_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), gc.data_ptr<float>(), go.data_ptr<float>(),
                 gd.data_ptr<float>(), gw.data_ptr<float>(), densities_c.data_ptr<float>(),
                 colors_c.data_ptr<float>(), t_starts_c.data_ptr<float>(),
                 t_ends_c.data_ptr<float>(), offsets_c.data_ptr<int64_t>(), N,
                 grad_densities.data_ptr<float>(), grad_colors.data_ptr<float>());
  lumivox::raise_pending_error();
  return {grad_densities, grad_colors};
}
