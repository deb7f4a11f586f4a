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
#include "runtime/lumivox_staging.h"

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
struct ImportanceRay {
  float total = 0.0f;  // 1.
  float sum = 0.0f;    // 2., the exponential spacings so far
  float scale = 0.0f;  // u_k = parked value / scale
  int j = 0;           // 3., the interval of the walk, from c to c_next
  float c = 0.0f, width = 0.0f, c_next = 0.0f;
  lumivox::PhiloxState state;
};

// Step 2: the value parked for position k.
LUMIVOX_DEVICE float importance_position(ImportanceRay& ray, int k, bool stratified) {
  if (stratified) return float(k) + lumivox::philox_uniform(&ray.state);
  ray.sum += -logf(lumivox::philox_uniform(&ray.state));
  return ray.sum;
}

// After step 2: the scale of the parked values, and the walk at interval 0.
LUMIVOX_DEVICE void importance_walk_start(ImportanceRay& ray, int n, bool stratified,
                                          float w0) {
  ray.scale = stratified ? float(n) : ray.sum + -logf(lumivox::philox_uniform(&ray.state));
  ray.j = 0;
  ray.c = 0.0f;
  ray.width = pdf_weight(w0);
  ray.c_next = ray.c + ray.width;
}

// Step 3 for one parked value: the walk goes on from where the previous
// position left it.  e and w are the ray's edges and weights.
LUMIVOX_DEVICE float importance_depth(ImportanceRay& ray, float parked, const float* e,
                                      const float* w, int S) {
  const float u = parked / ray.scale;
  const float target = u * ray.total;
  while (ray.j < S - 1 && ray.c_next <= target) {
    ++ray.j;
    ray.c = ray.c_next;
    ray.width = pdf_weight(w[ray.j]);
    ray.c_next = ray.c + ray.width;
  }
  const float t = fminf((target - ray.c) / ray.width, 1.0f);
  return fmaf(t, e[ray.j + 1] - e[ray.j], e[ray.j]);
}

// The warp's tile in importance_depths_staged: a chunk of weights, or of the
// result row.
constexpr int kImportanceChunk = lumivox::kStageChunk;
constexpr int kImportanceTile = lumivox::stage_tile(kImportanceChunk);

// The warp of rays base ... base + 31 (those below N), in chunks (see
// lumivox_staging.h): the weights of step 1 in order through the tile, the
// parked values of steps 2 and 3 out and back in through it.  Step 3's walk
// reads each ray's edges and weights at its own pace, decided by the data,
// so those reads stay direct (each lane's run through its own rows, which
// the cache keeps close).  ray[slot] is a lane's state.
template <typename Warp>
LUMIVOX_DEVICE void importance_depths_staged(const Warp& warp, ImportanceRay* ray,
                                             float* tile, const float* edges,
                                             const float* weights, int N, int S, int n,
                                             bool stratified, unsigned long long seed,
                                             unsigned long long offset, int base,
                                             float* result) {
  constexpr int C = kImportanceChunk;
  const int rays = N - base < lumivox::kWarpSize ? N - base : lumivox::kWarpSize;
  warp.each([&](int lane, int slot) {
    if (lane >= rays) return;
    lumivox::philox_init(seed, lumivox::philox_ray_subsequence(offset, base + lane), 0ull,
                         &ray[slot].state);
  });
  for (int j0 = 0; j0 < S; j0 += C) {
    const int width = S - j0 < C ? S - j0 : C;
    warp.each([&](int lane, int) {
      lumivox::stage_load<C>(tile, weights + base * S, S, rays, j0, width, lane);
    });
    warp.each([&](int lane, int slot) {
      if (lane >= rays) return;
      const float* w = tile + lane * (C + 1);
      for (int s = 0; s < width; ++s) ray[slot].total += pdf_weight(w[s]);
    });
  }
  for (int k0 = 0; k0 < n; k0 += C) {
    const int width = n - k0 < C ? n - k0 : C;
    warp.each([&](int lane, int slot) {
      if (lane >= rays) return;
      float* out = tile + lane * (C + 1);
      for (int s = 0; s < width; ++s) out[s] = importance_position(ray[slot], k0 + s, stratified);
    });
    warp.each([&](int lane, int) {
      lumivox::stage_store<C>(result + base * n, n, tile, rays, k0, width, lane);
    });
  }
  warp.each([&](int lane, int slot) {
    if (lane >= rays) return;
    importance_walk_start(ray[slot], n, stratified, weights[(base + lane) * S]);
  });
  for (int k0 = 0; k0 < n; k0 += C) {
    const int width = n - k0 < C ? n - k0 : C;
    warp.each([&](int lane, int) {
      lumivox::stage_load<C>(tile, result + base * n, n, rays, k0, width, lane);
    });
    warp.each([&](int lane, int slot) {
      if (lane >= rays) return;
      const int i = base + lane;
      float* out = tile + lane * (C + 1);
      for (int s = 0; s < width; ++s)
        out[s] = importance_depth(ray[slot], out[s], edges + i * (S + 1), weights + i * S, S);
    });
    warp.each([&](int lane, int) {
      lumivox::stage_store<C>(result + base * n, n, tile, rays, k0, width, lane);
    });
  }
}

// On the GPU the rows go through a tile (importance_depths_staged).
LUMIVOX_GLOBAL void importance_depths_kernel(const float* edges,    // [N, S + 1]
                                             const float* weights,  // [N, S]
                                             int N, int S, int n, bool stratified,
                                             unsigned long long seed,
                                             unsigned long long offset,
                                             float* result) {       // [N, n]
#if defined(__CUDACC__)
  if (lumivox::staged(S > n ? S : n)) {
    __shared__ float tiles[lumivox::kStageWarps][kImportanceTile];
    const int warp = threadIdx.x / lumivox::kWarpSize;
    const int base = blockIdx.x * blockDim.x + warp * lumivox::kWarpSize;
    if (base >= N) return;  // the whole warp
    ImportanceRay ray[1];
    importance_depths_staged(lumivox::DeviceWarp{}, ray, tiles[warp], edges, weights, N, S, n,
                             stratified, seed, offset, base, result);
    return;
  }
#endif
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  const float* e = edges + i * (S + 1);
  const float* w = weights + i * S;
  float* out = result + i * n;
  ImportanceRay ray;
  for (int j = 0; j < S; ++j) ray.total += pdf_weight(w[j]);
  lumivox::philox_init(seed, lumivox::philox_ray_subsequence(offset, i), 0ull, &ray.state);
  for (int k = 0; k < n; ++k) out[k] = importance_position(ray, k, stratified);
  importance_walk_start(ray, n, stratified, w[0]);
  for (int k = 0; k < n; ++k) out[k] = importance_depth(ray, out[k], e, w, S);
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
  const bool stage = lumivox::staged(S > n ? S : n);
  LUMIVOX_LAUNCH(importance_depths_kernel, lumivox::per_ray_grid(N, stage),
                 lumivox::per_ray_block(stage), edges_c.data_ptr<float>(),
                 weights_c.data_ptr<float>(), N, S, n, stratified,
                 static_cast<unsigned long long>(seed),
                 static_cast<unsigned long long>(stream_offset), result.data_ptr<float>());
  lumivox::raise_pending_error();
  return result;
}
