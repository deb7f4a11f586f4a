// Early termination: the samples of each ray that light still reaches, from
// densities computed without gradients, packed again.  A training step then
// evaluates the network with gradients on these samples only.
#include <cstdint>
#include <tuple>

#include <ATen/core/Tensor.h>
#include <ATen/ops/cumsum.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_packed.h"
#include "runtime/lumivox_per_ray.h"
#include "runtime/lumivox_runtime.h"
#include "runtime/lumivox_staging.h"

int check_ray_offsets(const at::Tensor& ray_offsets, int64_t M, const char* fn);

// One ray's walk front to back: T, the light left before the next sample,
// and the samples passed.
struct VisibleRay {
  float T = 1.0f;
  int64_t count = 0;
  LUMIVOX_HOST_DEVICE void step(float density, float t_start, float t_end) {
    const float alpha = 1.0f - expf(-(density * (t_end - t_start)));
    T = T * ((1.0f - alpha) + 1e-10f);
    ++count;
  }
};

// The number of leading samples of ray i whose transmittance T_j (the light
// left before sample j, with composite_packed's arithmetic) is at least
// `threshold`.  T never grows along a ray, so these are all of them.
LUMIVOX_DEVICE int64_t visible_count(const float* densities, const float* t_starts,
                                     const float* t_ends, int64_t begin, int64_t end,
                                     float threshold) {
  VisibleRay ray;
  for (int64_t k = begin; k < end && ray.T >= threshold; ++k)
    ray.step(densities[k], t_starts[k], t_ends[k]);
  return ray.count;
}

// Tiles of a warp in visible_samples_count_staged: a window of
// kVisibleWindow samples' densities, starts and ends.
constexpr int kVisibleWindow = 4 * lumivox::kWarpSize;
constexpr int kVisibleTile = 3 * kVisibleWindow;
constexpr int64_t kVisibleDone = INT64_MAX;

// Pass 1 for the warp of rays base ... base + 31 (those below N) on the GPU:
// runs[2 * lane] holds the next sample the lane's ray looks at (kVisibleDone
// once it has stopped), runs[2 * lane + 1] the end of its run.  Each window
// starts at the first sample a ray still waits for, so samples behind every
// ray's stop are never read; the warp copies the window's densities, starts
// and ends into its tiles coalesced and each lane walks its ray as far as
// the window reaches (see lumivox_staging.h for the Warp).
template <typename Warp>
LUMIVOX_DEVICE void visible_samples_count_staged(const Warp& warp, VisibleRay* ray, float* tile,
                                                 int64_t* runs, const float* densities,
                                                 const float* t_starts, const float* t_ends,
                                                 const int64_t* ray_offsets, int N, int64_t M,
                                                 float threshold, int base, int64_t* counts) {
  constexpr int W = kVisibleWindow;
  float* t_density = tile;
  float* t_start = t_density + W;
  float* t_end = t_start + W;
  const int rays = N - base < lumivox::kWarpSize ? N - base : lumivox::kWarpSize;
  warp.each([&](int lane, int slot) {
    runs[2 * lane] = kVisibleDone;
    if (lane >= rays) return;
    const lumivox::PackedRun run = lumivox::packed_run(ray_offsets, base + lane, N, M,
                                                       "visible_samples" LUMIVOX_PACKED_RULE);
    ray[slot] = VisibleRay{};
    // T starts at 1, at or above any threshold in [0, 1]: the first sample is looked at.
    if (run.begin < run.end) runs[2 * lane] = run.begin;
    runs[2 * lane + 1] = run.end;
  });
  for (;;) {
    int64_t w0 = kVisibleDone, last = 0;
    for (int l = 0; l < rays; ++l) {
      if (runs[2 * l] < w0) w0 = runs[2 * l];
      if (runs[2 * l] != kVisibleDone && runs[2 * l + 1] > last) last = runs[2 * l + 1];
    }
    if (w0 == kVisibleDone) break;
    const int width = last - w0 < W ? int(last - w0) : W;
    warp.each([&](int lane, int) {
      for (int f = lane; f < width; f += lumivox::kWarpSize) {
        t_density[f] = densities[w0 + f];
        t_start[f] = t_starts[w0 + f];
        t_end[f] = t_ends[w0 + f];
      }
    });
    warp.each([&](int lane, int slot) {
      if (lane >= rays || runs[2 * lane] == kVisibleDone || runs[2 * lane] >= w0 + width) return;
      const int64_t end = runs[2 * lane + 1];
      int64_t k = runs[2 * lane];
      for (; k < end && k < w0 + width && ray[slot].T >= threshold; ++k) {
        const int s = int(k - w0);
        ray[slot].step(t_density[s], t_start[s], t_end[s]);
      }
      runs[2 * lane] = k < end && ray[slot].T >= threshold ? k : kVisibleDone;
    });
  }
  warp.each([&](int lane, int slot) {
    if (lane < rays) counts[base + lane + 1] = ray[slot].count;
  });
}

// Pass 1, one thread per ray: counts[i + 1] = ray i's visible samples.  The
// offsets are checked as they are read (lumivox_packed.h); pass 2 copies only
// runs inside the ones checked here.  On the GPU in blocks of kStageThreads,
// staged (visible_samples_count_staged).
LUMIVOX_GLOBAL void visible_samples_count_kernel(const float* densities,      // [M]
                                                 const float* t_starts,       // [M]
                                                 const float* t_ends,         // [M]
                                                 const int64_t* ray_offsets,  // [N + 1]
                                                 int N, int64_t M, float threshold,
                                                 int64_t* counts) {           // [N + 1]
#if defined(__CUDACC__)
  __shared__ float tiles[lumivox::kStageWarps][kVisibleTile];
  __shared__ int64_t runs[lumivox::kStageWarps][2 * lumivox::kWarpSize];
  const int warp = threadIdx.x / lumivox::kWarpSize;
  const int base = blockIdx.x * blockDim.x + warp * lumivox::kWarpSize;
  if (base >= N) return;  // the whole warp
  VisibleRay ray_state[1];
  visible_samples_count_staged(lumivox::DeviceWarp{}, ray_state, tiles[warp], runs[warp],
                               densities, t_starts, t_ends, ray_offsets, N, M, threshold, base,
                               counts);
#else
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  const lumivox::PackedRun run =
      lumivox::packed_run(ray_offsets, i, N, M, "visible_samples" LUMIVOX_PACKED_RULE);
  counts[i + 1] = visible_count(densities, t_starts, t_ends, run.begin, run.end, threshold);
#endif
}

// Pass 2, one thread per ray: copies its visible samples and their indices.
LUMIVOX_GLOBAL void visible_samples_kernel(const float* t_starts,           // [M]
                                           const float* t_ends,             // [M]
                                           const int64_t* ray_offsets,      // [N + 1]
                                           const int64_t* visible_offsets,  // [N + 1]
                                           int N,
                                           float* kept_starts,              // [M']
                                           float* kept_ends,                // [M']
                                           int64_t* indices) {              // [M']
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  const int64_t from = ray_offsets[i];
  for (int64_t j = visible_offsets[i], k = from; j < visible_offsets[i + 1]; ++j, ++k) {
    kept_starts[j] = t_starts[k];
    kept_ends[j] = t_ends[k];
    indices[j] = k;
  }
}

std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor> visible_samples(
    const at::Tensor& densities, const at::Tensor& t_starts, const at::Tensor& t_ends,
    const at::Tensor& ray_offsets, double threshold) {
  constexpr const char* fn = "visible_samples";
  lumivox::check_float_tensor(densities, fn, "densities");
  TORCH_CHECK_VALUE(densities.dim() == 1, fn, ": densities must be 1-D [M], got shape ",
                    densities.sizes());
  const int64_t M = densities.size(0);
  lumivox::check_shape(t_starts, fn, "t_starts", {M}, "[M]");
  lumivox::check_shape(t_ends, fn, "t_ends", {M}, "[M]");
  lumivox::check_same_device(t_starts, fn, "t_starts", densities, "densities");
  lumivox::check_same_device(t_ends, fn, "t_ends", densities, "densities");
  lumivox::check_same_device(ray_offsets, fn, "ray_offsets", densities, "densities");
  TORCH_CHECK_VALUE(threshold >= 0.0 && threshold <= 1.0, fn,
                    ": threshold must lie in [0, 1], got ", threshold);
  // The per-ray counts and their running sum (and a contiguous copy of the
  // offsets where they are not), int64 [N + 1] each: refused before the
  // offsets' values are read.
  if (ray_offsets.dim() == 1)
    lumivox::check_host_memory((ray_offsets.is_contiguous() ? 2 : 3) * ray_offsets.size(0) *
                                   int64_t(sizeof(int64_t)),
                               fn, "the per-ray counts");
  const int N = check_ray_offsets(ray_offsets, M, fn);
  const lumivox::DeviceGuard guard(densities.device());
  const auto options = densities.options();
  at::Tensor counts = at::zeros({int64_t(N) + 1}, ray_offsets.options());
  // Rays without samples (M = 0) still launch pass 1, for the offsets' check.
  if (N == 0)
    return {counts, at::empty({0}, options), at::empty({0}, options),
            at::empty({0}, ray_offsets.options())};

  const at::Tensor densities_c = lumivox::float_input(densities, fn, "densities");
  const at::Tensor t_starts_c = lumivox::float_input(t_starts, fn, "t_starts");
  const at::Tensor t_ends_c = lumivox::float_input(t_ends, fn, "t_ends");
  const at::Tensor offsets_c = ray_offsets.contiguous();
  LUMIVOX_LAUNCH(visible_samples_count_kernel, lumivox::per_ray_grid(N, lumivox::kPackedStaged),
                 lumivox::per_ray_block(lumivox::kPackedStaged), densities_c.data_ptr<float>(),
                 t_starts_c.data_ptr<float>(), t_ends_c.data_ptr<float>(),
                 offsets_c.data_ptr<int64_t>(), N, M, static_cast<float>(threshold),
                 counts.data_ptr<int64_t>());
  lumivox::raise_pending_error();
  at::Tensor visible_offsets = at::cumsum(counts, 0);
  // The host reads the kept count to allocate the results (this waits for
  // the count pass): the one read of the operator.
  const int64_t kept = visible_offsets[N].item<int64_t>();
  at::Tensor kept_starts = at::empty({kept}, options);
  at::Tensor kept_ends = at::empty({kept}, options);
  at::Tensor indices = at::empty({kept}, ray_offsets.options());
  if (kept == 0) return {visible_offsets, kept_starts, kept_ends, indices};
  LUMIVOX_LAUNCH(visible_samples_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), t_starts_c.data_ptr<float>(),
                 t_ends_c.data_ptr<float>(), offsets_c.data_ptr<int64_t>(),
                 visible_offsets.data_ptr<int64_t>(), N, kept_starts.data_ptr<float>(),
                 kept_ends.data_ptr<float>(), indices.data_ptr<int64_t>());
  lumivox::raise_pending_error();
  return {visible_offsets, kept_starts, kept_ends, indices};
}
