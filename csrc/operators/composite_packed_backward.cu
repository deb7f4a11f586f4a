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

int check_ray_offsets(const at::Tensor& ray_offsets, int64_t M, const char* fn);
void check_composite_packed_inputs(const at::Tensor& densities, const at::Tensor& colors,
                                   const at::Tensor& t_starts, const at::Tensor& t_ends,
                                   const char* fn);

// One thread per ray, two passes over its samples and no storage beyond the
// gradients: the reverse pass parks g_j - Q_j in grad_densities and e_j in
// the sample's first colour gradient; the forward pass recomputes T from
// those e_j exactly as the forward kernel did and writes the gradients.
// The offsets are checked as they are read (lumivox_packed.h).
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
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  const lumivox::PackedRun run = lumivox::packed_run(
      ray_offsets, i, N, M, "composite_packed_backward" LUMIVOX_PACKED_RULE);
  const int64_t begin = run.begin, end = run.end;
  const float gr = grad_color[3 * int64_t(i) + 0];
  const float gg = grad_color[3 * int64_t(i) + 1];
  const float gb = grad_color[3 * int64_t(i) + 2];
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
  LUMIVOX_LAUNCH(composite_packed_backward_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), gc.data_ptr<float>(), go.data_ptr<float>(),
                 gd.data_ptr<float>(), gw.data_ptr<float>(), densities_c.data_ptr<float>(),
                 colors_c.data_ptr<float>(), t_starts_c.data_ptr<float>(),
                 t_ends_c.data_ptr<float>(), offsets_c.data_ptr<int64_t>(), N, M,
                 grad_densities.data_ptr<float>(), grad_colors.data_ptr<float>());
  lumivox::raise_pending_error();
  return {grad_densities, grad_colors};
}
