// Distortion of packed samples: per ray r (samples ray_offsets[r] ...
// ray_offsets[r + 1] - 1, in increasing depth),
//   loss_r = sum_i sum_j w_i w_j |m_i - m_j| + sum_i w_i^2 (t_end,i - t_start,i) / 3,
// with m_i = 0.5 * t_start,i + 0.5 * t_end,i the interval's midpoint (the
// depth composite_packed uses).  The double sum runs over both orders of
// each pair.  It penalises weight spread along a ray (floaters, haze) and
// wide intervals holding much weight.  Gradient for the weights only: the
// intervals come from marching and are not trained.
//
// With the midpoints sorted, sum_j w_j |m_i - m_j| splits into the samples
// in front of i, m_i W_<i - S_<i, and those behind, S_>i - m_i W_>i, where
// W and S are running sums of w_j and w_j m_j: one pass forward, and one
// pass each way for the gradient.  Midpoints are taken relative to the
// ray's first one, so the running products do not cancel digits of the
// absolute depth.
#include <tuple>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_per_ray.h"
#include "runtime/lumivox_runtime.h"

int check_ray_offsets(const at::Tensor& ray_offsets, int64_t M, const char* fn);

// Sample k's midpoint relative to the ray's first midpoint m0.
LUMIVOX_HOST_DEVICE float distortion_midpoint(const float* t_starts, const float* t_ends,
                                              int64_t k, float m0) {
  return (0.5f * t_starts[k] + 0.5f * t_ends[k]) - m0;
}

// One thread per ray.  unsorted[r] is set to 1 where a midpoint lies in
// front of its predecessor's (the split above needs them in order); NaN
// midpoints pass and give a NaN loss.
LUMIVOX_GLOBAL void distortion_loss_kernel(const float* weights,       // [M]
                                           const float* t_starts,      // [M]
                                           const float* t_ends,        // [M]
                                           const int64_t* ray_offsets, // [N + 1]
                                           int N,
                                           float* loss,                // [N]
                                           int* unsorted) {            // [N]
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  const int64_t begin = ray_offsets[i], end = ray_offsets[i + 1];
  float W = 0.0f, S = 0.0f;      // sums of w_j and w_j m_j in front of sample k
  float pairs = 0.0f, own = 0.0f;
  float previous = 0.0f;
  int bad = 0;
  const float m0 = begin < end ? 0.5f * t_starts[begin] + 0.5f * t_ends[begin] : 0.0f;
  for (int64_t k = begin; k < end; ++k) {
    const float w = weights[k];
    const float m = distortion_midpoint(t_starts, t_ends, k, m0);
    if (m < previous) bad = 1;
    previous = m;
    pairs = fmaf(w, fmaf(m, W, -S), pairs);
    own = fmaf(w * w, t_ends[k] - t_starts[k], own);
    W = W + w;
    S = fmaf(w, m, S);
  }
  loss[i] = fmaf(2.0f, pairs, own / 3.0f);
  unsorted[i] = bad;
}

// dL/dw_k = grad_r (2 sum_j w_j |m_k - m_j| + 2 w_k delta_k / 3).  The
// reverse pass parks the part behind k, S_>k - m_k W_>k, in grad_weights;
// the forward pass adds the part in front and scales.
LUMIVOX_GLOBAL void distortion_loss_backward_kernel(const float* grad,        // [N]
                                                    const float* weights,     // [M]
                                                    const float* t_starts,    // [M]
                                                    const float* t_ends,      // [M]
                                                    const int64_t* ray_offsets,  // [N + 1]
                                                    int N,
                                                    float* grad_weights) {    // [M]
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  const int64_t begin = ray_offsets[i], end = ray_offsets[i + 1];
  if (begin >= end) return;
  const float g = grad[i];
  const float m0 = 0.5f * t_starts[begin] + 0.5f * t_ends[begin];
  float W = 0.0f, S = 0.0f;
  for (int64_t k = end - 1; k >= begin; --k) {
    const float w = weights[k];
    const float m = distortion_midpoint(t_starts, t_ends, k, m0);
    grad_weights[k] = fmaf(-m, W, S);
    W = W + w;
    S = fmaf(w, m, S);
  }
  W = 0.0f;
  S = 0.0f;
  for (int64_t k = begin; k < end; ++k) {
    const float w = weights[k];
    const float m = distortion_midpoint(t_starts, t_ends, k, m0);
    const float spread = grad_weights[k] + fmaf(m, W, -S);
    const float own = ((w + w) * (t_ends[k] - t_starts[k])) / 3.0f;
    grad_weights[k] = g * fmaf(2.0f, spread, own);
    W = W + w;
    S = fmaf(w, m, S);
  }
}

namespace {

// weights, t_starts and t_ends: float32 [M] on one device with ray_offsets.
// Returns N.
int check_distortion_inputs(const at::Tensor& weights, const at::Tensor& t_starts,
                            const at::Tensor& t_ends, const at::Tensor& ray_offsets,
                            const char* fn) {
  lumivox::check_float_tensor(weights, fn, "weights");
  TORCH_CHECK_VALUE(weights.dim() == 1, fn, ": weights must be 1-D [M], got shape ",
                    weights.sizes());
  const int64_t M = weights.size(0);
  lumivox::check_shape(t_starts, fn, "t_starts", {M}, "[M]");
  lumivox::check_shape(t_ends, fn, "t_ends", {M}, "[M]");
  lumivox::check_same_device(t_starts, fn, "t_starts", weights, "weights");
  lumivox::check_same_device(t_ends, fn, "t_ends", weights, "weights");
  lumivox::check_same_device(ray_offsets, fn, "ray_offsets", weights, "weights");
  return check_ray_offsets(ray_offsets, M, fn);
}

}  // namespace

at::Tensor distortion_loss(const at::Tensor& weights, const at::Tensor& t_starts,
                           const at::Tensor& t_ends, const at::Tensor& ray_offsets) {
  constexpr const char* fn = "distortion_loss";
  const int N = check_distortion_inputs(weights, t_starts, t_ends, ray_offsets, fn);
  const lumivox::DeviceGuard guard(weights.device());
  at::Tensor loss = at::empty({N}, weights.options());
  if (N == 0) return loss;

  const at::Tensor weights_c = lumivox::float_input(weights, fn, "weights");
  const at::Tensor t_starts_c = lumivox::float_input(t_starts, fn, "t_starts");
  const at::Tensor t_ends_c = lumivox::float_input(t_ends, fn, "t_ends");
  const at::Tensor offsets_c = ray_offsets.contiguous();
  at::Tensor unsorted = at::zeros({N}, weights.options().dtype(at::kInt));
  LUMIVOX_LAUNCH(distortion_loss_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), weights_c.data_ptr<float>(),
                 t_starts_c.data_ptr<float>(), t_ends_c.data_ptr<float>(),
                 offsets_c.data_ptr<int64_t>(), N, loss.data_ptr<float>(),
                 unsorted.data_ptr<int>());
  lumivox::raise_pending_error();
  TORCH_CHECK_VALUE(!unsorted.any().cpu().item<bool>(), fn,
                    ": each ray's samples must be in increasing depth (interval midpoints "
                    "0.5 * t_start + 0.5 * t_end never decreasing along a ray), as march_rays "
                    "gives them");
  return loss;
}

at::Tensor distortion_loss_backward(const at::Tensor& grad, const at::Tensor& weights,
                                    const at::Tensor& t_starts, const at::Tensor& t_ends,
                                    const at::Tensor& ray_offsets) {
  constexpr const char* fn = "distortion_loss_backward";
  const int N = check_distortion_inputs(weights, t_starts, t_ends, ray_offsets, fn);
  lumivox::check_shape(grad, fn, "grad", {N}, "[N]");
  lumivox::check_same_device(grad, fn, "grad", weights, "weights");
  const lumivox::DeviceGuard guard(weights.device());
  // Samples of no ray (none, as ray_offsets ends at M) keep zeros.
  at::Tensor grad_weights = at::zeros({weights.size(0)}, weights.options());
  if (N == 0 || weights.size(0) == 0) return grad_weights;

  const at::Tensor grad_c = lumivox::float_input(grad, fn, "grad");
  const at::Tensor weights_c = lumivox::float_input(weights, fn, "weights");
  const at::Tensor t_starts_c = lumivox::float_input(t_starts, fn, "t_starts");
  const at::Tensor t_ends_c = lumivox::float_input(t_ends, fn, "t_ends");
  const at::Tensor offsets_c = ray_offsets.contiguous();
  LUMIVOX_LAUNCH(distortion_loss_backward_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), grad_c.data_ptr<float>(),
                 weights_c.data_ptr<float>(), t_starts_c.data_ptr<float>(),
                 t_ends_c.data_ptr<float>(), offsets_c.data_ptr<int64_t>(), N,
                 grad_weights.data_ptr<float>());
  lumivox::raise_pending_error();
  return grad_weights;
}
