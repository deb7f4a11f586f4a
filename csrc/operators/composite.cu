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

// One thread per ray, walking its S samples in order with the arithmetic of
// volume_rendering_kernel (so the colour has the same bits): alpha =
// 1 - exp(-sigma * delta), w = T * alpha, T <- T * ((1 - alpha) + 1e-10).
// The opacity is the sum of the weights and the depth their fused
// multiply-add sum with the sample depths, both in sample order.
LUMIVOX_GLOBAL void composite_kernel(const float* densities,  // [N, S]
                                     const float* colors,     // [N, S, 3]
                                     const float* deltas,     // [N, S]
                                     const float* depths,     // [N, S]
                                     int N, int S,
                                     float* color,            // [N, 3]
                                     float* weights,          // [N, S]
                                     float* opacity,          // [N]
                                     float* depth) {          // [N]
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  float T = 1.0f;
  float r = 0.0f, g = 0.0f, b = 0.0f;
  float o = 0.0f, d = 0.0f;
  for (int j = 0; j < S; ++j) {
    const int k = i * S + j;
    const float e = expf(-(densities[k] * deltas[k]));
    const float alpha = 1.0f - e;
    const float w = T * alpha;
    r = fmaf(colors[3 * k + 0], w, r);
    g = fmaf(colors[3 * k + 1], w, g);
    b = fmaf(colors[3 * k + 2], w, b);
    o += w;
    d = fmaf(depths[k], w, d);
    weights[k] = w;
    T = T * ((1.0f - alpha) + 1e-10f);
  }
  color[3 * i + 0] = r;
  color[3 * i + 1] = g;
  color[3 * i + 2] = b;
  opacity[i] = o;
  depth[i] = d;
}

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
  for (int64_t first = 0; first < N; first += block) {
    const int count = static_cast<int>(std::min<int64_t>(block, N - first));
    const at::Tensor densities_c = lumivox::ray_block(densities, first, count, fn, "densities");
    const at::Tensor colors_c = lumivox::ray_block(colors, first, count, fn, "colors");
    const at::Tensor deltas_c = lumivox::ray_block(deltas, first, count, fn, "deltas");
    const at::Tensor depths_c = lumivox::ray_block(depths, first, count, fn, "depths");
    LUMIVOX_LAUNCH(composite_kernel, dim3(lumivox::num_blocks(count)),
                   dim3(lumivox::kThreadsPerBlock), densities_c.data_ptr<float>(),
                   colors_c.data_ptr<float>(), deltas_c.data_ptr<float>(),
                   depths_c.data_ptr<float>(), count, S, color.data_ptr<float>() + 3 * first,
                   weights.data_ptr<float>() + first * S, opacity.data_ptr<float>() + first,
                   depth.data_ptr<float>() + first);
  }
  lumivox::raise_pending_error();
  return {color, weights, opacity, depth};
}
