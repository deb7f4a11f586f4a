// Front-to-back compositing of packed samples: ray r owns samples
// ray_offsets[r] ... ray_offsets[r + 1] - 1, each an interval [t_start,
// t_end] with a density and a colour.
#include <algorithm>
#include <tuple>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_packed.h"
#include "runtime/lumivox_per_ray.h"
#include "runtime/lumivox_runtime.h"
#include "runtime/lumivox_staging.h"

namespace {

// One ray's running sums, shared by the kernel and the host's vector path.
struct PackedRay {
  float T = 1.0f;
  float r = 0.0f, g = 0.0f, b = 0.0f;
  float o = 0.0f, d = 0.0f;

  // A sample given e = exp(-sigma * delta), its colour and interval: its
  // weight w = T * (1 - e) into the sums, T carried on; returns w.
  LUMIVOX_HOST_DEVICE float sample(float e, float cr, float cg, float cb, float t_start,
                                   float t_end) {
    const float z = 0.5f * t_start + 0.5f * t_end;
    const float alpha = 1.0f - e;
    const float w = T * alpha;
    r = fmaf(cr, w, r);
    g = fmaf(cg, w, g);
    b = fmaf(cb, w, b);
    o += w;
    d = fmaf(z, w, d);
    T = T * ((1.0f - alpha) + 1e-10f);
    return w;
  }

  // The same for sample k of the arrays, its weight into weights[k].
  LUMIVOX_HOST_DEVICE void sample(float e, const float* colors, const float* t_starts,
                                  const float* t_ends, int64_t k, float* weights) {
    weights[k] = sample(e, colors[3 * k + 0], colors[3 * k + 1], colors[3 * k + 2], t_starts[k],
                        t_ends[k]);
  }

  // The ray's results as ray i's.
  LUMIVOX_HOST_DEVICE void store(int64_t i, float* color, float* opacity, float* depth) const {
    color[3 * i + 0] = r;
    color[3 * i + 1] = g;
    color[3 * i + 2] = b;
    opacity[i] = o;
    depth[i] = d;
  }
};

}  // namespace

// Tiles of a warp in composite_packed_staged: a window of kPackedWindow
// consecutive samples of the warp's rays: densities (then the weights),
// starts, ends, and the colours' three values per sample.
constexpr int kPackedWindow = 4 * lumivox::kWarpSize;
constexpr int kPackedTile = 6 * kPackedWindow;

// The warp of rays base ... base + 31 (those below N) on the GPU.  Its rays'
// runs follow one another, so the warp's samples are one span, which it
// walks in windows: the warp copies a window of every array into its tiles
// with consecutive lanes on consecutive addresses, each lane composites the
// part of its own run inside the window reading the tiles, and the weights
// go back the same way (see lumivox_staging.h for the Warp).  runs[2 * 32]:
// each lane's run, where the uniform code between steps reads the span.
template <typename Warp>
LUMIVOX_DEVICE void composite_packed_staged(const Warp& warp, PackedRay* ray, float* tile,
                                            int64_t* runs, const float* densities,
                                            const float* colors, const float* t_starts,
                                            const float* t_ends, const int64_t* ray_offsets,
                                            int N, int64_t M, int base, float* color,
                                            float* opacity, float* depth, float* weights) {
  constexpr int W = kPackedWindow;
  float* t_density = tile;  // [W]: densities, then the weights
  float* t_start = t_density + W;
  float* t_end = t_start + W;
  float* t_color = t_end + W;  // [3 W]
  const int rays = N - base < lumivox::kWarpSize ? N - base : lumivox::kWarpSize;
  warp.each([&](int lane, int slot) {
    if (lane >= rays) return;
    const lumivox::PackedRun run = lumivox::packed_run(ray_offsets, base + lane, N, M,
                                                       "composite_packed" LUMIVOX_PACKED_RULE);
    runs[2 * lane] = run.begin;
    runs[2 * lane + 1] = run.end;
    ray[slot] = PackedRay{};
  });
  // With offsets that break the rule the span may miss some lanes' runs
  // (the kernel stops then anyway); it stays inside 0 ... M.
  const int64_t first = runs[0], last = runs[2 * (rays - 1) + 1];
  for (int64_t w0 = first; w0 < last; w0 += W) {
    const int width = last - w0 < W ? int(last - w0) : W;
    warp.each([&](int lane, int) {
      for (int f = lane; f < width; f += lumivox::kWarpSize) {
        t_density[f] = densities[w0 + f];
        t_start[f] = t_starts[w0 + f];
        t_end[f] = t_ends[w0 + f];
      }
      for (int f = lane; f < 3 * width; f += lumivox::kWarpSize) t_color[f] = colors[3 * w0 + f];
    });
    warp.each([&](int lane, int slot) {
      if (lane >= rays) return;
      const int64_t from = runs[2 * lane] > w0 ? runs[2 * lane] : w0;
      const int64_t to = runs[2 * lane + 1] < w0 + width ? runs[2 * lane + 1] : w0 + width;
      for (int s = int(from - w0); s < int(to - w0); ++s) {
        const float delta = t_end[s] - t_start[s];
        t_density[s] = ray[slot].sample(expf(-(t_density[s] * delta)), t_color[3 * s + 0],
                                        t_color[3 * s + 1], t_color[3 * s + 2], t_start[s],
                                        t_end[s]);
      }
    });
    warp.each([&](int lane, int) {
      for (int f = lane; f < width; f += lumivox::kWarpSize) weights[w0 + f] = t_density[f];
    });
  }
  warp.each([&](int lane, int slot) {
    if (lane < rays) ray[slot].store(base + lane, color, opacity, depth);
  });
}

// One thread per ray, with the arithmetic of composite_kernel on delta =
// t_end - t_start and depth z = 0.5 * t_start + 0.5 * t_end (the interval's
// midpoint, as march_rays computes it): alpha = 1 - exp(-sigma * delta),
// w = T * alpha, T <- T * ((1 - alpha) + 1e-10).  A ray without samples gets
// zeros.  The offsets are checked as they are read (lumivox_packed.h).
LUMIVOX_GLOBAL void composite_packed_kernel(const float* densities,      // [M]
                                            const float* colors,         // [M, 3]
                                            const float* t_starts,       // [M]
                                            const float* t_ends,         // [M]
                                            const int64_t* ray_offsets,  // [N + 1]
                                            int N, int64_t M,
                                            float* color,                // [N, 3]
                                            float* opacity,              // [N]
                                            float* depth,                // [N]
                                            float* weights) {            // [M]
#if defined(__CUDACC__)
  // On the GPU in blocks of kStageThreads, staged (composite_packed_staged).
  __shared__ float tiles[lumivox::kStageWarps][kPackedTile];
  __shared__ int64_t runs[lumivox::kStageWarps][2 * lumivox::kWarpSize];
  const int warp = threadIdx.x / lumivox::kWarpSize;
  const int base = blockIdx.x * blockDim.x + warp * lumivox::kWarpSize;
  if (base >= N) return;  // the whole warp
  PackedRay ray_state[1];
  composite_packed_staged(lumivox::DeviceWarp{}, ray_state, tiles[warp], runs[warp], densities,
                          colors, t_starts, t_ends, ray_offsets, N, M, base, color, opacity,
                          depth, weights);
#else
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  const lumivox::PackedRun run =
      lumivox::packed_run(ray_offsets, i, N, M, "composite_packed" LUMIVOX_PACKED_RULE);
  PackedRay ray;
  for (int64_t k = run.begin; k < run.end; ++k) {
    const float delta = t_ends[k] - t_starts[k];
    ray.sample(expf(-(densities[k] * delta)), colors, t_starts, t_ends, k, weights);
  }
  ray.store(i, color, opacity, depth);
#endif
}

#if defined(__x86_64__) && !defined(__CUDACC__)
#include "runtime/lumivox_vector_exp.h"

namespace {

// The host path on AVX2: composite_packed_kernel's walk per ray, with the
// exponentials of 8 consecutive samples at a time from lumivox::expf_8 (the
// C library's bits; a ray's last partial 8 through masked loads), so every
// result has the kernel's bits.  Rays have their own lengths, so each ray
// runs alone; the vector takes the exponentials off its chain.
__attribute__((target("avx2,fma"))) void composite_packed_rays_avx2(
    const float* densities, const float* colors, const float* t_starts, const float* t_ends,
    const int64_t* ray_offsets, int64_t first, int64_t last, float* color, float* opacity,
    float* depth, float* weights) {
  for (int64_t i = first; i < last; ++i) {
    PackedRay ray;
    const int64_t end = ray_offsets[i + 1];
    for (int64_t k0 = ray_offsets[i]; k0 < end; k0 += 8) {
      const int n = int(std::min<int64_t>(8, end - k0));
      const __m256 delta = _mm256_sub_ps(lumivox::load_first(t_ends + k0, n),
                                         lumivox::load_first(t_starts + k0, n));
      const __m256 x = _mm256_xor_ps(_mm256_mul_ps(lumivox::load_first(densities + k0, n), delta),
                                     _mm256_set1_ps(-0.0f));
      const __m256 e = lumivox::expf_8(x);
      if (n == 8) {
        // A whole block's lanes straight from the register.
#pragma GCC unroll 8
        for (int s = 0; s < 8; ++s) ray.sample(e[s], colors, t_starts, t_ends, k0 + s, weights);
        continue;
      }
      alignas(32) float e_s[8];
      _mm256_store_ps(e_s, e);
      for (int s = 0; s < n; ++s) ray.sample(e_s[s], colors, t_starts, t_ends, k0 + s, weights);
    }
    ray.store(i, color, opacity, depth);
  }
}

// All N rays (N >= 1), in parallel over runs of rays of about equal work.
void composite_packed_avx2(const float* densities, const float* colors, const float* t_starts,
                           const float* t_ends, const int64_t* ray_offsets, int N, float* color,
                           float* opacity, float* depth, float* weights) {
  lumivox::parallel_for_packed_rays(ray_offsets, N, [&](int64_t first, int64_t last) {
    composite_packed_rays_avx2(densities, colors, t_starts, t_ends, ray_offsets, first, last,
                               color, opacity, depth, weights);
  });
}

}  // namespace
#endif  // defined(__x86_64__) && !defined(__CUDACC__)

// ray_offsets: int64 [N + 1] on the backend's device, starting at 0,
// non-decreasing and ending at M.  Its type and shape are checked here, its
// values by the kernels that read them on a GPU (nothing is read back) and
// here on the host backend (lumivox_packed.h).  Returns N.
int check_ray_offsets(const at::Tensor& ray_offsets, int64_t M, const char* fn) {
  lumivox::check_tensor(ray_offsets, fn, "ray_offsets");
  TORCH_CHECK_TYPE(ray_offsets.scalar_type() == at::kLong, fn,
                   ": ray_offsets must be an int64 tensor, got ", ray_offsets.scalar_type());
  TORCH_CHECK_VALUE(ray_offsets.dim() == 1 && ray_offsets.size(0) >= 1, fn,
                    ": ray_offsets must be 1-D [N + 1], got shape ", ray_offsets.sizes());
  const int N = lumivox::checked_work_items(ray_offsets.size(0) - 1, fn, "the number of rays N");
  lumivox::checked_count(M, fn, "the number of samples M");
#if defined(__CUDACC__)
  // Without rays no kernel reads the offsets; the rule then asks for M = 0.
  TORCH_CHECK_VALUE(N > 0 || M == 0, fn, LUMIVOX_PACKED_RULE " = ", M);
#else
  const at::Tensor offsets_c = ray_offsets.contiguous();
  lumivox::check_packed_offsets(offsets_c.data_ptr<int64_t>(), N, M, fn);
#endif
  return N;
}

// Shapes shared by the forward and the backward: densities, t_starts and
// t_ends [M], colors [M, 3], float32 on one device with ray_offsets.
void check_composite_packed_inputs(const at::Tensor& densities, const at::Tensor& colors,
                                   const at::Tensor& t_starts, const at::Tensor& t_ends,
                                   const char* fn) {
  lumivox::check_float_tensor(densities, fn, "densities");
  TORCH_CHECK_VALUE(densities.dim() == 1, fn, ": densities must be 1-D [M], got shape ",
                    densities.sizes());
  const int64_t M = densities.size(0);
  lumivox::check_shape(colors, fn, "colors", {M, 3}, "[M, 3]");
  lumivox::check_shape(t_starts, fn, "t_starts", {M}, "[M]");
  lumivox::check_shape(t_ends, fn, "t_ends", {M}, "[M]");
  lumivox::check_same_device(colors, fn, "colors", densities, "densities");
  lumivox::check_same_device(t_starts, fn, "t_starts", densities, "densities");
  lumivox::check_same_device(t_ends, fn, "t_ends", densities, "densities");
  lumivox::check_elements(colors, fn, "colors");
}

std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor> composite_packed(
    const at::Tensor& densities, const at::Tensor& colors, const at::Tensor& t_starts,
    const at::Tensor& t_ends, const at::Tensor& ray_offsets) {
  constexpr const char* fn = "composite_packed";
  check_composite_packed_inputs(densities, colors, t_starts, t_ends, fn);
  lumivox::check_same_device(ray_offsets, fn, "ray_offsets", densities, "densities");
  // The results' memory, refused before the offsets' values are read.
  if (ray_offsets.dim() == 1) {
    const int64_t rays = ray_offsets.size(0) - 1;
    lumivox::check_host_memory(
        (rays * 5 + densities.size(0) + (ray_offsets.is_contiguous() ? 0 : 2 * (rays + 1))) *
            int64_t(sizeof(float)),
        fn, "the results (colour, opacity, depth, weights)");
  }
  const int N = check_ray_offsets(ray_offsets, densities.size(0), fn);
  const lumivox::DeviceGuard guard(densities.device());
  const auto options = densities.options();
  at::Tensor color = at::empty({N, 3}, options);
  at::Tensor opacity = at::empty({N}, options);
  at::Tensor depth = at::empty({N}, options);
  at::Tensor weights = at::empty({densities.size(0)}, options);
  if (N == 0) return {color, opacity, depth, weights};

  const at::Tensor densities_c = lumivox::float_input(densities, fn, "densities");
  const at::Tensor colors_c = lumivox::float_input(colors, fn, "colors");
  const at::Tensor t_starts_c = lumivox::float_input(t_starts, fn, "t_starts");
  const at::Tensor t_ends_c = lumivox::float_input(t_ends, fn, "t_ends");
  const at::Tensor offsets_c = ray_offsets.contiguous();
#if defined(__x86_64__) && !defined(__CUDACC__)
  if (lumivox::use_avx2) {
    lumivox::record_event("lumivox::launch composite_packed_kernel");
    composite_packed_avx2(densities_c.data_ptr<float>(), colors_c.data_ptr<float>(),
                          t_starts_c.data_ptr<float>(), t_ends_c.data_ptr<float>(),
                          offsets_c.data_ptr<int64_t>(), N, color.data_ptr<float>(),
                          opacity.data_ptr<float>(), depth.data_ptr<float>(),
                          weights.data_ptr<float>());
    return {color, opacity, depth, weights};
  }
#endif
  LUMIVOX_LAUNCH(composite_packed_kernel, lumivox::per_ray_grid(N, lumivox::kPackedStaged),
                 lumivox::per_ray_block(lumivox::kPackedStaged), densities_c.data_ptr<float>(),
                 colors_c.data_ptr<float>(), t_starts_c.data_ptr<float>(),
                 t_ends_c.data_ptr<float>(), offsets_c.data_ptr<int64_t>(), N, densities.size(0),
                 color.data_ptr<float>(), opacity.data_ptr<float>(), depth.data_ptr<float>(),
                 weights.data_ptr<float>());
  lumivox::raise_pending_error();
  return {color, opacity, depth, weights};
}
