// Fine depths drawn from each ray's own coarse weights (the NeRF fine-pass
// sampler): inverse CDF of the piecewise-constant density the weights put on
// the coarse intervals, linear inside the chosen interval, sorted per ray.
#include <limits>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/where.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_per_ray.h"
#include "runtime/lumivox_philox.h"
#include "runtime/lumivox_runtime.h"

// The weight an interval gets in the CDF: negative and NaN weights count as
// 0, and every interval gets 1e-5 more, so all-zero weights give evenly
// spread depths and no interval has zero width in the CDF.
LUMIVOX_HOST_DEVICE float pdf_weight(float w) { return fmaxf(w, 0.0f) + 1e-5f; }

// One thread per ray, O(S + n) time and no memory beyond the result row.
//  1. total = sum of pdf_weight over the ray's S intervals, in order.
//  2. n sorted positions u_k in (0, 1]: stratified, (k + U_k) / n; otherwise
//     the order statistics of n uniforms, from n + 1 exponential spacings
//     E_k = -log(U_k): u_k = (E_0 + ... + E_k) / (E_0 + ... + E_n).  The
//     partial sums are parked in the result row.
//  3. One walk up the CDF (c_0 = 0, c_(j+1) = c_j + pdf_weight(w_j), the same
//     sums as in 1): target = u_k * total lies in interval j where
//     c_j <= target < c_(j+1) (the last interval takes the rest), and the
//     depth is edges_j + t * (edges_(j+1) - edges_j) with
//     t = min((target - c_j) / pdf_weight(w_j), 1), one fused multiply-add.
// U_k is the ray's k-th Philox uniform (stream philox_ray_subsequence).
LUMIVOX_GLOBAL void importance_depths_kernel(const float* edges,    // [N, S + 1]
                                             const float* weights,  // [N, S]
                                             int N, int S, int n, bool stratified,
                                             unsigned long long seed,
                                             unsigned long long offset,
                                             float* result) {       // [N, n]
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  const float* e = edges + i * (S + 1);
  const float* w = weights + i * S;
  float* out = result + i * n;

  float total = 0.0f;
  for (int j = 0; j < S; ++j) total += pdf_weight(w[j]);

  lumivox::PhiloxState state;
  lumivox::philox_init(seed, lumivox::philox_ray_subsequence(offset, i), 0ull, &state);
  float scale;  // u_k = out[k] * scale ... as a division below
  if (stratified) {
    for (int k = 0; k < n; ++k) out[k] = float(k) + lumivox::philox_uniform(&state);
    scale = float(n);
  } else {
    float sum = 0.0f;
    for (int k = 0; k < n; ++k) {
      sum += -logf(lumivox::philox_uniform(&state));
      out[k] = sum;
    }
    scale = sum + -logf(lumivox::philox_uniform(&state));
  }

  int j = 0;
  float c = 0.0f;
  float width = pdf_weight(w[0]);
  float c_next = c + width;
  for (int k = 0; k < n; ++k) {
    const float u = out[k] / scale;
    const float target = u * total;
    while (j < S - 1 && c_next <= target) {
      ++j;
      c = c_next;
      width = pdf_weight(w[j]);
      c_next = c + width;
    }
    const float t = fminf((target - c) / width, 1.0f);
    out[k] = fmaf(t, e[j + 1] - e[j], e[j]);
  }
}

namespace {

// The weights [N, S], with each ray whose largest (finite) weight could make
// the sum of its S interval masses overflow float32 (weights near 3e38)
// scaled down by a power of two: the scaling is exact (bar weights that
// become subnormal, negligible beside the largest), so the ray's CDF keeps
// its shape and stays finite.  Other rays are multiplied by 1, which keeps
// their bits; a ray holding a NaN or an infinite weight is left as it is.
at::Tensor finite_sum_weights(const at::Tensor& weights, int S) {
  constexpr float kMax = std::numeric_limits<float>::max();
  const float limit = kMax / (4.0f * float(S));
  const at::Tensor peak = weights.amax(1, /*keepdim=*/true);
  // The largest power of two at or below limit / peak: its exponent bits.
  const at::Tensor power =
      peak.reciprocal().mul_(limit).view(at::kInt).bitwise_and_(0x7f800000).view(at::kFloat);
  return weights.mul(at::where(peak.gt(limit).logical_and_(peak.le(kMax)), power, 1.0f));
}

}  // namespace

at::Tensor importance_depths(const at::Tensor& edges, const at::Tensor& weights,
                             int64_t num_samples, bool stratified, int64_t seed, int64_t offset) {
  constexpr const char* fn = "importance_depths";
  lumivox::check_float_tensor(weights, fn, "weights");
  TORCH_CHECK_VALUE(weights.dim() == 2, fn, ": weights must be 2-D [N, S], got shape ",
                    weights.sizes());
  const int64_t rays = weights.size(0);
  const int64_t intervals = weights.size(1);
  TORCH_CHECK_VALUE(intervals >= 1, fn,
                    ": weights must hold at least one interval per ray (S >= 1), got shape ",
                    weights.sizes());
  // Every count is bounded on its own before it is added to or multiplied,
  // so zero rays refuse the same S and n.
  lumivox::checked_count(intervals, fn, "S = size 1 of weights");
  const int S = static_cast<int>(intervals);
  lumivox::checked_count(intervals + 1, fn, "S + 1, the edges per ray");
  lumivox::check_shape(edges, fn, "edges", {rays, intervals + 1}, "[N, S + 1]");
  lumivox::check_same_device(edges, fn, "edges", weights, "weights");
  lumivox::check_elements(edges, fn, "edges");
  TORCH_CHECK_VALUE(num_samples >= 0, fn, ": num_samples must not be negative, got ",
                    num_samples);
  const int N = lumivox::checked_work_items(rays, fn, "the number of rays N");
  const int n = lumivox::checked_count(num_samples, fn, "num_samples");
  lumivox::checked_product(N, n, fn, "the result's element count N * num_samples");
  const uint64_t stream_offset = lumivox::checked_stream_offset(offset, fn);

  const lumivox::DeviceGuard guard(weights.device());
  at::Tensor result = at::empty({N, n}, weights.options());
  if (N == 0 || n == 0) return result;
  const at::Tensor edges_c = lumivox::float_input(edges, fn, "edges");
  const at::Tensor weights_c = finite_sum_weights(lumivox::float_input(weights, fn, "weights"), S);
  LUMIVOX_LAUNCH(importance_depths_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), edges_c.data_ptr<float>(),
                 weights_c.data_ptr<float>(), N, S, n, stratified,
                 static_cast<unsigned long long>(seed),
                 static_cast<unsigned long long>(stream_offset), result.data_ptr<float>());
  lumivox::raise_pending_error();
  return result;
}
