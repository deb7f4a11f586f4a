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
  LUMIVOX_LAUNCH(volume_rendering_backward_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), g.data_ptr<float>(), sigma.data_ptr<float>(),
                 c.data_ptr<float>(), delta.data_ptr<float>(), N, S,
                 grad_densities.data_ptr<float>(), grad_colors.data_ptr<float>(),
                 grad_deltas.data_ptr<float>());
  lumivox::raise_pending_error();
  return {grad_densities, grad_colors, grad_deltas};
}
