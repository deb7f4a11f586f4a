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
#include "runtime/lumivox_staging.h"

// A ray's interval: its start and the step between depths, and whether it
// has one.  A ray without an interval (near > far, or a NaN bound) or whose
// far - near overflows float32 (bounds of +-3e38, infinite ones) gets NaN
// depths: the bounds usually live on the GPU, and a check on the host would
// copy them back and wait on every call.
struct StratifiedRay {
  float start = 0.0f, step = 0.0f;
  bool valid = false;
  lumivox::PhiloxState state;
};

LUMIVOX_DEVICE void stratified_ray(StratifiedRay& ray, float start, float end, int S) {
  const float span = end - start;
  ray.start = start;
  ray.valid = start <= end && span <= FLT_MAX;
  ray.step = span / float(S);
}

// Depth j at position u in its interval: near + (j + u) * step as one fused
// multiply-add.
LUMIVOX_DEVICE float stratified_depth(const StratifiedRay& ray, int j, float u) {
  return fmaf(float(j) + u, ray.step, ray.start);
}

// Depth j of a ray, taking its j-th draw when jittered.
LUMIVOX_DEVICE float stratified_next(StratifiedRay& ray, int j, bool jitter) {
  if (!ray.valid) return nanf("");
  return stratified_depth(ray, j, jitter ? lumivox::philox_uniform(&ray.state) : 0.5f);
}

// The warp's tile in stratified_depths_staged: the depths of a chunk.
constexpr int kStratifiedChunk = lumivox::kStageChunk;
constexpr int kStratifiedTile = lumivox::stage_tile(kStratifiedChunk);

// The warp of rays base ... base + 31 (those below N), its rows written
// through a tile in chunks (see lumivox_staging.h); ray[slot] is a lane's
// state.
template <typename Warp>
LUMIVOX_DEVICE void stratified_depths_staged(const Warp& warp, StratifiedRay* ray,
                                             float* tile, const float* near,
                                             const float* far, int N, int S, bool jitter,
                                             unsigned long long seed,
                                             unsigned long long offset, int base,
                                             float* result) {
  constexpr int C = kStratifiedChunk;
  const int rays = N - base < lumivox::kWarpSize ? N - base : lumivox::kWarpSize;
  warp.each([&](int lane, int slot) {
    if (lane >= rays) return;
    const int i = base + lane;
    stratified_ray(ray[slot], near[i], far[i], S);
    if (jitter && ray[slot].valid)
      lumivox::philox_init(seed, lumivox::philox_ray_subsequence(offset, i), 0ull,
                           &ray[slot].state);
  });
  for (int j0 = 0; j0 < S; j0 += C) {
    const int width = S - j0 < C ? S - j0 : C;
    warp.each([&](int lane, int slot) {
      if (lane >= rays) return;
      float* out = tile + lane * (C + 1);
      for (int s = 0; s < width; ++s) out[s] = stratified_next(ray[slot], j0 + s, jitter);
    });
    warp.each([&](int lane, int) {
      lumivox::stage_store<C>(result + base * S, S, tile, rays, j0, width, lane);
    });
  }
}

// One thread per ray.  u = 0.5 for midpoints, else the ray's j-th uniform in
// (0, 1].  On the GPU the rows are written through a tile
// (stratified_depths_staged).
LUMIVOX_GLOBAL void stratified_depths_kernel(const float* near,  // [N]
                                             const float* far,   // [N]
                                             int N, int S, bool jitter,
                                             unsigned long long seed,
                                             unsigned long long offset,
                                             float* result) {    // [N, S]
#if defined(__CUDACC__)
  if (lumivox::staged(S)) {
    __shared__ float tiles[lumivox::kStageWarps][kStratifiedTile];
    const int warp = threadIdx.x / lumivox::kWarpSize;
    const int base = blockIdx.x * blockDim.x + warp * lumivox::kWarpSize;
    if (base >= N) return;  // the whole warp
    StratifiedRay ray[1];
    stratified_depths_staged(lumivox::DeviceWarp{}, ray, tiles[warp], near, far, N, S, jitter,
                             seed, offset, base, result);
    return;
  }
#endif
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  float* out = result + i * S;
  StratifiedRay ray;
  stratified_ray(ray, near[i], far[i], S);
  if (!ray.valid) {
    for (int j = 0; j < S; ++j) out[j] = nanf("");
    return;
  }
  if (!jitter) {
    for (int j = 0; j < S; ++j) out[j] = stratified_depth(ray, j, 0.5f);
    return;
  }
  lumivox::philox_init(seed, lumivox::philox_ray_subsequence(offset, i), 0ull, &ray.state);
  for (int j = 0; j < S; ++j)
    out[j] = stratified_depth(ray, j, lumivox::philox_uniform(&ray.state));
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
  const bool stage = lumivox::staged(S);
  LUMIVOX_LAUNCH(stratified_depths_kernel, lumivox::per_ray_grid(N, stage),
                 lumivox::per_ray_block(stage), near_c.data_ptr<float>(),
                 far_c.data_ptr<float>(), N, S, jitter, static_cast<unsigned long long>(seed),
                 static_cast<unsigned long long>(stream_offset), result.data_ptr<float>());
  lumivox::raise_pending_error();
  return result;
}
