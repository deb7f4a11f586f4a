// Depths along rays: evenly spaced and interval midpoints (deterministic),
// and depths or bin indices drawn from weights with per-thread XORWOW
// generators.
#include <stdexcept>
#include <string>

#include <ATen/core/Tensor.h>
#include <ATen/ops/linspace.h>
#include <ATen/ops/zeros.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_random.h"
#include "runtime/lumivox_runtime.h"

// One thread per interval: the midpoint of boundaries t and t + 1, the sum
// rounded before the halving.
LUMIVOX_GLOBAL void stratified_sampling_kernel(const float* boundaries,  // [n]
                                               float* result,            // [n - 1]
                                               int n) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= n - 1) return;
  const float s = boundaries[t] + boundaries[t + 1];
  result[t] = s * 0.5f;
}

// One thread per depth: near + (far - near) * t / (n - 1), multiplying by t
// before dividing and adding near last, so depth 0 is exactly near.
LUMIVOX_GLOBAL void uniform_sampling_kernel(float* result,  // [n]
                                            float near, float far, int n) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= n) return;
  const float d = far - near;
  const float a = d * float(t);
  const float b = a / float(n - 1);
  result[t] = b + near;
}

// The first index whose CDF entry reaches u, searching entries 0 ... M - 2
// only (M - 1 when none does; 0 for M <= 1).  The ordered less-than sends
// ties and NaN entries to the left.
LUMIVOX_DEVICE int search_cdf(const float* cdf, float u, int M) {
  int lo = 0;
  int hi = M - 1;
  while (lo < hi) {
    // floor((lo + hi) / 2), without forming a sum that could pass 2^31 - 1
    const int mid = lo + (hi - lo) / 2;
    if (cdf[mid] < u) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// One draw per thread: seed t + 1234 (the signed 32-bit sum, sign-extended),
// subsequence t, offset 0.
LUMIVOX_GLOBAL void hierarchical_sampling_kernel(const float* depths,  // [M]
                                                 const float* cdf,     // [>= M]
                                                 float* result,        // [n]
                                                 int n, int M) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= n) return;
  const int seed = static_cast<int>(static_cast<unsigned int>(t) + 1234u);
  lumivox::RandomState state;
  lumivox::random_init(static_cast<long long>(seed), static_cast<unsigned long long>(t), 0ull,
                       &state);
  const float u = lumivox::random_uniform(&state);
  result[t] = depths[search_cdf(cdf, u, M)];
}

// One draw per thread: seed 1234 for every thread, subsequence t, offset 0.
LUMIVOX_GLOBAL void inverse_transform_sampling_kernel(const float* cdf,  // [M]
                                                      int* result,       // [n]
                                                      int n, int M) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= n) return;
  lumivox::RandomState state;
  lumivox::random_init(1234ull, static_cast<unsigned long long>(t), 0ull, &state);
  const float u = lumivox::random_uniform(&state);
  result[t] = search_cdf(cdf, u, M);
}

namespace {

// A one-dimensional float32 tensor on the backend's device, read through a
// contiguous copy when strided.  Its size is checked before any copy is made.
at::Tensor vector_input(const at::Tensor& t, const char* fn, const char* arg) {
  TORCH_CHECK_TYPE(t.defined(), fn, ": ", arg, " must be a tensor, got None");
  lumivox::check_device(t, fn, arg);
  TORCH_CHECK_TYPE(t.scalar_type() == at::kFloat, fn, ": ", arg,
                   " must be a float32 tensor, got ", t.scalar_type());
  TORCH_CHECK_VALUE(t.dim() == 1, fn, ": ", arg, " must be one-dimensional, got shape ",
                    t.sizes());
  lumivox::checked_count(t.size(0), fn, (std::string("the size of ") + arg).c_str());
  return t.contiguous();
}

// Weights normalised by their total: running sum, divided by its last entry.
at::Tensor normalised_cdf(const at::Tensor& sample_weights) {
  at::Tensor cdf = sample_weights.cumsum(0);
  return cdf.div(cdf[-1]);
}

// Called right after the launch of a random sampler.
void check_launch() {
  const lumivox::Error e = lumivox::get_last_error();
  if (e != lumivox::kSuccess)
    throw std::runtime_error(std::string("CUDA kernel launch failed: ") +
                             lumivox::error_string(e));
}

}  // namespace

at::Tensor stratified_sampling_cuda(float near, float far, int num_points) {
  constexpr const char* fn = "stratified_sampling_cuda";
  TORCH_CHECK_VALUE(num_points >= 1, fn,
                    ": num_points must be at least 1 (it counts interval boundaries), got ",
                    num_points);
  const int n = lumivox::checked_work_items(num_points, fn, "num_points");
  const auto options = at::TensorOptions().device(lumivox::current_device()).dtype(at::kFloat);
  at::Tensor result = at::zeros({n - 1}, options);
  if (n == 1) return result;

  const at::Tensor boundaries = at::linspace(at::Scalar(near), at::Scalar(far), n, options);
  LUMIVOX_LAUNCH(stratified_sampling_kernel, dim3(lumivox::num_blocks(n - 1)),
                 dim3(lumivox::kThreadsPerBlock), boundaries.data_ptr<float>(),
                 result.data_ptr<float>(), n);
  lumivox::device_synchronize();
  lumivox::raise_pending_error();
  return result;
}

at::Tensor uniform_sampling_cuda(float near, float far, int num_points) {
  constexpr const char* fn = "uniform_sampling_cuda";
  TORCH_CHECK_VALUE(num_points >= 0, fn, ": num_points must not be negative, got ", num_points);
  const int n = lumivox::checked_work_items(num_points, fn, "num_points");
  const auto options = at::TensorOptions().device(lumivox::current_device()).dtype(at::kFloat);
  at::Tensor result = at::zeros({n}, options);
  if (n == 0) return result;

  LUMIVOX_LAUNCH(uniform_sampling_kernel, dim3(lumivox::num_blocks(n)),
                 dim3(lumivox::kThreadsPerBlock), result.data_ptr<float>(), near, far, n);
  lumivox::device_synchronize();
  lumivox::raise_pending_error();
  return result;
}

at::Tensor hierarchical_sampling_cuda(at::Tensor depths, at::Tensor sample_weights,
                                      int num_samples) {
  constexpr const char* fn = "hierarchical_sampling_cuda";
  depths = vector_input(depths, fn, "depths");
  sample_weights = vector_input(sample_weights, fn, "sample_weights");
  const int M = static_cast<int>(depths.size(0));
  TORCH_CHECK_VALUE(M >= 1, fn, ": depths must hold at least one candidate, got none");
  // The search reads CDF entries up to M - 2 and the total is the last weight's entry.
  TORCH_CHECK_VALUE(sample_weights.size(0) >= M, fn,
                    ": sample_weights must hold one weight per candidate depth (", M,
                    "), got ", sample_weights.size(0));
  TORCH_CHECK_VALUE(num_samples >= 0, fn, ": num_samples must not be negative, got ",
                    num_samples);
  const int n = lumivox::checked_work_items(num_samples, fn, "num_samples");

  const at::Tensor cdf = normalised_cdf(sample_weights);
  const auto options = at::TensorOptions().device(lumivox::current_device()).dtype(at::kFloat);
  at::Tensor result = at::zeros({n}, options);
  if (n == 0) return result;

  LUMIVOX_LAUNCH(hierarchical_sampling_kernel, dim3(lumivox::num_blocks(n)),
                 dim3(lumivox::kThreadsPerBlock), depths.data_ptr<float>(),
                 cdf.data_ptr<float>(), result.data_ptr<float>(), n, M);
  check_launch();
  lumivox::device_synchronize();
  lumivox::raise_pending_error();
  return result;
}

at::Tensor inverse_transform_sampling_cuda(at::Tensor sample_weights, int num_samples) {
  constexpr const char* fn = "inverse_transform_sampling_cuda";
  sample_weights = vector_input(sample_weights, fn, "sample_weights");
  const int M = static_cast<int>(sample_weights.size(0));
  TORCH_CHECK_VALUE(M >= 1, fn, ": sample_weights must hold at least one weight, got none");
  TORCH_CHECK_VALUE(num_samples >= 0, fn, ": num_samples must not be negative, got ",
                    num_samples);
  const int n = lumivox::checked_work_items(num_samples, fn, "num_samples");

  const at::Tensor cdf = normalised_cdf(sample_weights);
  const auto options = at::TensorOptions().device(lumivox::current_device()).dtype(at::kInt);
  at::Tensor result = at::zeros({n}, options);
  if (n == 0) return result;

  LUMIVOX_LAUNCH(inverse_transform_sampling_kernel, dim3(lumivox::num_blocks(n)),
                 dim3(lumivox::kThreadsPerBlock), cdf.data_ptr<float>(),
                 result.data_ptr<int>(), n, M);
  check_launch();
  lumivox::device_synchronize();
  lumivox::raise_pending_error();
  return result;
}
