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

void check_composite_inputs(const at::Tensor& densities, const at::Tensor& colors,
                            const at::Tensor& deltas, const at::Tensor& depths, const char* fn);

// One thread per ray, two passes over its samples and nothing stored beyond
// the gradients: the reverse pass computes Q and parks g_j - Q_j in
// grad_densities and e_j in grad_deltas; the forward pass recomputes T from
// those e_j exactly as the forward kernel did and writes the gradients.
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
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  const float gr = grad_color[3 * i + 0];
  const float gg = grad_color[3 * i + 1];
  const float gb = grad_color[3 * i + 2];
  const float go = grad_opacity[i];
  const float gd = grad_depth[i];
  float q = 0.0f;
  for (int j = S - 1; j >= 0; --j) {
    const int k = i * S + j;
    const float e = expf(-(densities[k] * deltas[k]));
    const float alpha = 1.0f - e;
    float g = fmaf(gr, colors[3 * k + 0], grad_weights[k] + go);
    g = fmaf(gg, colors[3 * k + 1], g);
    g = fmaf(gb, colors[3 * k + 2], g);
    g = fmaf(gd, depths[k], g);
    grad_densities[k] = g - q;
    grad_deltas[k] = e;
    q = fmaf(g, alpha, ((1.0f - alpha) + 1e-10f) * q);
  }
  float T = 1.0f;
  for (int j = 0; j < S; ++j) {
    const int k = i * S + j;
    const float e = grad_deltas[k];
    const float alpha = 1.0f - e;
    const float w = T * alpha;
    const float g_alpha = T * grad_densities[k];
    const float g_x = g_alpha * e;  // dL/d(sigma * delta)
    grad_densities[k] = g_x * deltas[k];
    grad_deltas[k] = g_x * densities[k];
    grad_colors[3 * k + 0] = gr * w;
    grad_colors[3 * k + 1] = gg * w;
    grad_colors[3 * k + 2] = gb * w;
    T = T * ((1.0f - alpha) + 1e-10f);
  }
}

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
    LUMIVOX_LAUNCH(composite_backward_kernel, dim3(lumivox::num_blocks(count)),
                   dim3(lumivox::kThreadsPerBlock), gc.data_ptr<float>(), gw.data_ptr<float>(),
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
