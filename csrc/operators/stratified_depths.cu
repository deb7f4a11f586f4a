// Depths along each ray between its own near and far: the midpoints of S
// equal intervals, or one uniform position inside each interval drawn from
// the ray's own Philox stream.
#include <cfloat>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_per_ray.h"
#include "runtime/lumivox_philox.h"
#include "runtime/lumivox_runtime.h"

// One thread per ray.  Depth j is near + (j + u) * step with step =
// (far - near) / S, as one fused multiply-add; u = 0.5 for midpoints, else
// the ray's j-th uniform in (0, 1].  A ray without an interval (near > far,
// or a NaN bound) or whose far - near overflows float32 (bounds of +-3e38,
// infinite ones) gets NaN depths: the bounds usually live on the GPU, and a
// check on the host would copy them back and wait on every call.
LUMIVOX_GLOBAL void stratified_depths_kernel(const float* near,  // [N]
                                             const float* far,   // [N]
                                             int N, int S, bool jitter,
                                             unsigned long long seed,
                                             unsigned long long offset,
                                             float* result) {    // [N, S]
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  const float start = near[i];
  const float end = far[i];
  float* out = result + i * S;
  const float span = end - start;
  if (!(start <= end) || !(span <= FLT_MAX)) {
    for (int j = 0; j < S; ++j) out[j] = nanf("");
    return;
  }
  const float step = span / float(S);
  if (!jitter) {
    for (int j = 0; j < S; ++j) out[j] = fmaf(float(j) + 0.5f, step, start);
    return;
  }
  lumivox::PhiloxState state;
  lumivox::philox_init(seed, lumivox::philox_ray_subsequence(offset, i), 0ull, &state);
  for (int j = 0; j < S; ++j) {
    const float u = lumivox::philox_uniform(&state);
    out[j] = fmaf(float(j) + u, step, start);
  }
}

namespace {

// near and far: float32 [N] each.  Returns N.  Their values are not
// looked at here (see stratified_depths_kernel).
int check_near_far(const at::Tensor& near, const at::Tensor& far, const char* fn) {
  lumivox::check_float_tensor(near, fn, "near");
  lumivox::check_float_tensor(far, fn, "far");
  lumivox::check_same_device(far, fn, "far", near, "near");
  TORCH_CHECK_VALUE(near.dim() == 1, fn, ": near must be 1-D [N], got shape ", near.sizes());
  TORCH_CHECK_VALUE(far.sizes() == near.sizes(), fn, ": far must have near's shape ",
                    near.sizes(), ", got ", far.sizes());
  const int N = lumivox::checked_work_items(near.size(0), fn, "the number of rays N");
  return N;
}

}  // namespace

at::Tensor stratified_depths(const at::Tensor& near, const at::Tensor& far, int64_t num_samples,
                             bool jitter, int64_t seed, int64_t offset) {
  constexpr const char* fn = "stratified_depths";
  const int N = check_near_far(near, far, fn);
  TORCH_CHECK_VALUE(num_samples >= 0, fn, ": num_samples must not be negative, got ",
                    num_samples);
  // S is bounded on its own first, so zero rays refuse the same S.
  const int S = lumivox::checked_count(num_samples, fn, "num_samples");
  lumivox::checked_product(N, S, fn, "the result's element count N * S");
  const uint64_t stream_offset = lumivox::checked_stream_offset(offset, fn);
  const lumivox::DeviceGuard guard(near.device());
  const at::Tensor near_c = lumivox::float_input(near, fn, "near");
  const at::Tensor far_c = lumivox::float_input(far, fn, "far");

  at::Tensor result = at::empty({N, S}, near.options());
  if (N == 0 || S == 0) return result;
  LUMIVOX_LAUNCH(stratified_depths_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), near_c.data_ptr<float>(),
                 far_c.data_ptr<float>(), N, S, jitter, static_cast<unsigned long long>(seed),
                 static_cast<unsigned long long>(stream_offset), result.data_ptr<float>());
  lumivox::raise_pending_error();
  return result;
}
