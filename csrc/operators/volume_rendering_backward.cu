// Gradient of front-to-back alpha compositing.
//
// With e_j = exp(-sigma_j delta_j), alpha_j = 1 - e_j, q_j = (1 - alpha_j) +
// 1e-10, T_0 = 1, T_{j+1} = T_j q_j and C = sum_j T_j alpha_j c_j:
//   dC/dc_j     = T_j alpha_j
//   dC/dalpha_j = T_j (c_j - R_{j+1}),  R_j = alpha_j c_j + q_j R_{j+1},  R_S = 0
// (R_{j+1} is the colour behind sample j composited as if seen from it), and
// dalpha_j/dsigma_j = delta_j e_j, dalpha_j/ddelta_j = sigma_j e_j.
#include <tuple>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"

// One thread per ray, O(S) time and O(1) memory beyond the gradients.  A
// forward pass recomputes the transmittance T_j exactly as the forward
// kernel does, stores T_j and e_j in the ray's rows of grad_densities and
// grad_deltas and the colour gradients in grad_colors; a reverse pass then
// accumulates R and overwrites the two rows with the gradients.  Recovering
// T_j in the reverse pass by dividing by q_j would fail once T underflows
// behind opaque samples, and taking the colour behind a sample as the
// result minus the colour in front would lose it to cancellation.
LUMIVOX_GLOBAL void volume_rendering_backward_kernel(const float* grad,       // [N, 3]
                                                     const float* densities,  // [N, S]
                                                     const float* colors,     // [N, S, 3]
                                                     const float* deltas,     // [N, S]
                                                     int N, int S,
                                                     float* grad_densities,   // [N, S]
                                                     float* grad_colors,      // [N, S, 3]
                                                     float* grad_deltas) {    // [N, S]
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  const float gr = grad[3 * i + 0];
  const float gg = grad[3 * i + 1];
  const float gb = grad[3 * i + 2];
  float T = 1.0f;
  for (int j = 0; j < S; ++j) {
    const int k = i * S + j;
    const float e = expf(-(densities[k] * deltas[k]));
    const float alpha = 1.0f - e;
    const float w = T * alpha;
    grad_colors[3 * k + 0] = w * gr;
    grad_colors[3 * k + 1] = w * gg;
    grad_colors[3 * k + 2] = w * gb;
    grad_densities[k] = T;
    grad_deltas[k] = e;
    T = T * ((1.0f - alpha) + 1e-10f);
  }
  float Rr = 0.0f;
  float Rg = 0.0f;
  float Rb = 0.0f;
  for (int j = S - 1; j >= 0; --j) {
    const int k = i * S + j;
    const float Tj = grad_densities[k];
    const float e = grad_deltas[k];
    const float alpha = 1.0f - e;
    const float cr = colors[3 * k + 0];
    const float cg = colors[3 * k + 1];
    const float cb = colors[3 * k + 2];
    // g . (c_j - R_{j+1}), then times T_j: d loss / d alpha_j.
    const float u = fmaf(gb, cb - Rb, fmaf(gg, cg - Rg, gr * (cr - Rr)));
    const float d_alpha = Tj * u;
    grad_densities[k] = d_alpha * (deltas[k] * e);
    grad_deltas[k] = d_alpha * (densities[k] * e);
    const float q = (1.0f - alpha) + 1e-10f;
    Rr = fmaf(q, Rr, alpha * cr);
    Rg = fmaf(q, Rg, alpha * cg);
    Rb = fmaf(q, Rb, alpha * cb);
  }
}

#if defined(__x86_64__) && !defined(__CUDACC__)
#include <ATen/Parallel.h>

#include <algorithm>

#include "runtime/lumivox_vector_exp.h"

namespace {

// The host path on AVX2: volume_rendering_backward_kernel's two passes for
// 8 rays side by side, one ray per lane, with expf from lumivox::expf_8
// (the C library's bits), so every gradient has the kernel's bits.  Rows
// are read and written 8 samples at a time through transposes; the samples
// that do not fill a block of 8 (the last S % 8 in the forward pass, which
// the reverse pass then takes first) go one by one.  Lanes past the last
// ray repeat it and are not stored.
struct RenderGradRays8 {
  __m256 gr, gg, gb, T, Rr, Rg, Rb;
};

// The forward pass at one sample: the colours' gradients, T and e parked.
__attribute__((target("avx2,fma"))) inline void render_forward_8(RenderGradRays8& ray,
                                                                  __m256 density, __m256 delta,
                                                                  __m256 grad_color[3],
                                                                  __m256* T_out, __m256* e_out) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 e =
      lumivox::expf_8(_mm256_xor_ps(_mm256_mul_ps(density, delta), _mm256_set1_ps(-0.0f)));
  const __m256 alpha = _mm256_sub_ps(one, e);
  const __m256 w = _mm256_mul_ps(ray.T, alpha);
  grad_color[0] = _mm256_mul_ps(w, ray.gr);
  grad_color[1] = _mm256_mul_ps(w, ray.gg);
  grad_color[2] = _mm256_mul_ps(w, ray.gb);
  *T_out = ray.T;
  *e_out = e;
  ray.T = _mm256_mul_ps(ray.T, _mm256_add_ps(_mm256_sub_ps(one, alpha), _mm256_set1_ps(1e-10f)));
}

// The reverse pass at one sample: the density's and delta's gradients.
__attribute__((target("avx2,fma"))) inline void render_reverse_8(
    RenderGradRays8& ray, __m256 Tj, __m256 e, __m256 density, __m256 delta, __m256 cr,
    __m256 cg, __m256 cb, __m256* grad_density, __m256* grad_delta) {
  const __m256 alpha = _mm256_sub_ps(_mm256_set1_ps(1.0f), e);
  const __m256 u = _mm256_fmadd_ps(
      ray.gb, _mm256_sub_ps(cb, ray.Rb),
      _mm256_fmadd_ps(ray.gg, _mm256_sub_ps(cg, ray.Rg),
                      _mm256_mul_ps(ray.gr, _mm256_sub_ps(cr, ray.Rr))));
  const __m256 d_alpha = _mm256_mul_ps(Tj, u);
  *grad_density = _mm256_mul_ps(d_alpha, _mm256_mul_ps(delta, e));
  *grad_delta = _mm256_mul_ps(d_alpha, _mm256_mul_ps(density, e));
  const __m256 q =
      _mm256_add_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), alpha), _mm256_set1_ps(1e-10f));
  ray.Rr = _mm256_fmadd_ps(q, ray.Rr, _mm256_mul_ps(alpha, cr));
  ray.Rg = _mm256_fmadd_ps(q, ray.Rg, _mm256_mul_ps(alpha, cg));
  ray.Rb = _mm256_fmadd_ps(q, ray.Rb, _mm256_mul_ps(alpha, cb));
}

// Rays 0 ... rays - 1 (1 ... 8) of the given rows.
__attribute__((target("avx2,fma"))) void volume_rendering_backward_8_avx2(
    const float* grad, const float* densities, const float* colors, const float* deltas,
    int64_t S, int rays, float* grad_densities, float* grad_colors, float* grad_deltas) {
  const float *density_row[8], *delta_row[8], *color_row[8];
  float *gdensity_row[8], *gdelta_row[8], *gcolor_row[8];
  alignas(32) float first[3][8];
  for (int q = 0; q < 8; ++q) {
    const int ray = std::min(q, rays - 1);
    const int64_t row = ray * S;
    density_row[q] = densities + row;
    delta_row[q] = deltas + row;
    color_row[q] = colors + 3 * row;
    gdensity_row[q] = grad_densities + row;
    gdelta_row[q] = grad_deltas + row;
    gcolor_row[q] = grad_colors + 3 * row;
    for (int k = 0; k < 3; ++k) first[k][q] = grad[3 * ray + k];
  }
  const __m256 zero = _mm256_setzero_ps();
  RenderGradRays8 ray{_mm256_load_ps(first[0]), _mm256_load_ps(first[1]),
                      _mm256_load_ps(first[2]), _mm256_set1_ps(1.0f), zero, zero, zero};
  const int64_t whole = S / 8 * 8;  // samples in blocks of 8
  // Forward pass: the blocks, then the last S % 8 samples.
  for (int64_t j = 0; j < whole; j += 8) {
    __m256 density[8], delta[8], gc[24], T[8], e[8];
    lumivox::load_block(density_row, j, density);
    lumivox::load_block(delta_row, j, delta);
    for (int s = 0; s < 8; ++s)
      render_forward_8(ray, density[s], delta[s], gc + 3 * s, &T[s], &e[s]);
    lumivox::store_color_block(gc, gcolor_row, j, rays);
    lumivox::store_block(T, gdensity_row, j, rays);
    lumivox::store_block(e, gdelta_row, j, rays);
  }
  for (int64_t j = whole; j < S; ++j) {
    __m256 gc[3], T, e;
    render_forward_8(ray, lumivox::row_lanes(density_row, j), lumivox::row_lanes(delta_row, j),
                     gc, &T, &e);
    for (int k = 0; k < 3; ++k) lumivox::store_lanes(gc[k], gcolor_row, 3 * j + k, rays);
    lumivox::store_lanes(T, gdensity_row, j, rays);
    lumivox::store_lanes(e, gdelta_row, j, rays);
  }
  // Reverse pass: the last S % 8 samples, then the blocks from the last.
  for (int64_t j = S - 1; j >= whole; --j) {
    __m256 gdensity, gdelta;
    render_reverse_8(ray, lumivox::row_lanes(gdensity_row, j), lumivox::row_lanes(gdelta_row, j),
                     lumivox::row_lanes(density_row, j), lumivox::row_lanes(delta_row, j),
                     lumivox::row_lanes(color_row, 3 * j),
                     lumivox::row_lanes(color_row, 3 * j + 1),
                     lumivox::row_lanes(color_row, 3 * j + 2), &gdensity, &gdelta);
    lumivox::store_lanes(gdensity, gdensity_row, j, rays);
    lumivox::store_lanes(gdelta, gdelta_row, j, rays);
  }
  for (int64_t j = whole - 8; j >= 0; j -= 8) {
    __m256 T[8], e[8], density[8], delta[8], c[24], gdensity[8], gdelta[8];
    lumivox::load_block(gdensity_row, j, T);
    lumivox::load_block(gdelta_row, j, e);
    lumivox::load_block(density_row, j, density);
    lumivox::load_block(delta_row, j, delta);
    lumivox::load_color_block(color_row, j, c);
    for (int s = 7; s >= 0; --s)
      render_reverse_8(ray, T[s], e[s], density[s], delta[s], c[3 * s], c[3 * s + 1],
                       c[3 * s + 2], &gdensity[s], &gdelta[s]);
    lumivox::store_block(gdensity, gdensity_row, j, rays);
    lumivox::store_block(gdelta, gdelta_row, j, rays);
  }
}

// All N rays (N >= 1), in parallel over groups of 8; the outputs as
// volume_rendering_backward_kernel's.
void volume_rendering_backward_avx2(const float* grad, const float* densities,
                                    const float* colors, const float* deltas, int N, int S,
                                    float* grad_densities, float* grad_colors,
                                    float* grad_deltas) {
  at::parallel_for(0, (N + 7) / 8, 1, [&](int64_t begin, int64_t end) {
    for (int64_t group = begin; group < end; ++group) {
      const int64_t i = group * 8;
      volume_rendering_backward_8_avx2(grad + 3 * i, densities + i * S, colors + 3 * i * S,
                                       deltas + i * S, S, int(std::min<int64_t>(8, N - i)),
                                       grad_densities + i * S, grad_colors + 3 * i * S,
                                       grad_deltas + i * S);
    }
  });
}

}  // namespace
#endif  // defined(__x86_64__) && !defined(__CUDACC__)

// The forward's own checks (volume_rendering.cu, compiled into this module
// too).
void volume_rendering_check(const char* fn, const at::Tensor& densities, const at::Tensor& colors,
                            const at::Tensor& deltas);

std::tuple<at::Tensor, at::Tensor, at::Tensor> volume_rendering_backward(
    const at::Tensor& grad, const at::Tensor& densities, const at::Tensor& colors,
    const at::Tensor& deltas) {
  constexpr const char* fn = "volume_rendering_backward";
  // The forward's checks, in its words, so that the shapes below are valid.
  volume_rendering_check(fn, densities, colors, deltas);
  lumivox::check_float_tensor(grad, fn, "grad");
  lumivox::check_same_device(grad, fn, "grad", densities, "densities");
  const int64_t rays = densities.size(0);
  const int64_t samples = densities.size(1);
  const int64_t elements = rays * samples;
  TORCH_CHECK_VALUE(grad.dim() == 2 && grad.size(0) == rays && grad.size(1) == 3, fn,
                    ": grad must have the result's shape [", rays, ", 3], got ", grad.sizes());
  const lumivox::DeviceGuard guard(densities.device());
  const at::Tensor g = lumivox::float_input(grad, fn, "grad");
  const at::Tensor sigma = lumivox::float_input(densities, fn, "densities");
  const at::Tensor c = lumivox::float_input(colors, fn, "colors");
  const at::Tensor delta = lumivox::float_input(deltas, fn, "deltas");

  // Gradients have their inputs' shapes; every element is written below.
  at::Tensor grad_densities = at::empty(densities.sizes(), sigma.options());
  at::Tensor grad_colors = at::empty(colors.sizes(), c.options());
  at::Tensor grad_deltas = at::empty(deltas.sizes(), delta.options());
  if (elements == 0) return {grad_densities, grad_colors, grad_deltas};

  const int N = static_cast<int>(rays);
  const int S = static_cast<int>(samples);
#if defined(__x86_64__) && !defined(__CUDACC__)
  if (lumivox::use_avx2) {
    volume_rendering_backward_avx2(g.data_ptr<float>(), sigma.data_ptr<float>(),
                                   c.data_ptr<float>(), delta.data_ptr<float>(), N, S,
                                   grad_densities.data_ptr<float>(),
                                   grad_colors.data_ptr<float>(), grad_deltas.data_ptr<float>());
    return {grad_densities, grad_colors, grad_deltas};
  }
#endif
  LUMIVOX_LAUNCH(volume_rendering_backward_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), g.data_ptr<float>(), sigma.data_ptr<float>(),
                 c.data_ptr<float>(), delta.data_ptr<float>(), N, S,
                 grad_densities.data_ptr<float>(), grad_colors.data_ptr<float>(),
                 grad_deltas.data_ptr<float>());
  lumivox::raise_pending_error();
  return {grad_densities, grad_colors, grad_deltas};
}
