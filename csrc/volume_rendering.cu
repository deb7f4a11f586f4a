// Front-to-back alpha compositing of the samples along each ray.
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"

// One thread per ray; the ray walks its S samples in order.  Every sample is
// visited (no early termination), so the result does not depend on a cut-off.
LUMIVOX_GLOBAL void volume_rendering_kernel(const float* densities,  // [N, S]
                                            const float* colors,     // [N, S, 3]
                                            const float* deltas,     // [N, S]
                                            int N, int S,
                                            float* result) {         // [N, 3]
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  float T = 1.0f;
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
  for (int j = 0; j < S; ++j) {
    const int k = i * S + j;
    const float e = expf(-(densities[k] * deltas[k]));
    const float alpha = 1.0f - e;
    const float w = T * alpha;
    r = fmaf(colors[3 * k + 0], w, r);
    g = fmaf(colors[3 * k + 1], w, g);
    b = fmaf(colors[3 * k + 2], w, b);
    // 1 - alpha is taken from alpha, not from e, and the small constant keeps
    // T from reaching exactly 0 behind an opaque sample.
    T = T * ((1.0f - alpha) + 1e-10f);
  }
  result[3 * i + 0] = r;
  result[3 * i + 1] = g;
  result[3 * i + 2] = b;
}

#if defined(__x86_64__) && !defined(__CUDACC__)
#include <immintrin.h>

#include <algorithm>
#include <memory>

// SLEEF's vectorised expf, within 1 ulp of the exact value.  libtorch_cpu,
// which lumivox links, exports it; the declarations are weak, so a torch
// without it leaves them null and the kernel runs instead.
extern "C" {
__m512 Sleef_expf16_u10avx512f(__m512) __attribute__((weak));
__m256 Sleef_expf8_u10avx2(__m256) __attribute__((weak));
}

namespace {

// The host path: the kernel's loop over each ray's samples, with the
// exponentials of a chunk of rays computed first by vector code (each lane
// from its own sample only).  expf is the only step it changes; given the
// same exponentials, every result has the kernel's bits.

// e[k] = expf(-(densities[k] * deltas[k])) for k < n.
using ExpFn = void (*)(const float* densities, const float* deltas, float* e, int64_t n);

// The kernel's own expf, for holding the rest of the path against the kernel.
void exp_scalar(const float* densities, const float* deltas, float* e, int64_t n) {
  for (int64_t k = 0; k < n; ++k) e[k] = expf(-(densities[k] * deltas[k]));
}

__attribute__((target("avx512f"))) void exp_avx512(const float* densities, const float* deltas,
                                                   float* e, int64_t n) {
  const __m512i sign = _mm512_set1_epi32(int32_t(0x80000000u));
  for (int64_t k = 0; k < n; k += 16) {
    const __mmask16 m = n - k >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - k)) - 1);
    const __m512 x = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, densities + k),
                                   _mm512_maskz_loadu_ps(m, deltas + k));
    _mm512_mask_storeu_ps(e + k, m, Sleef_expf16_u10avx512f(
                                        _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(x), sign))));
  }
}

__attribute__((target("avx2,fma"))) void exp_avx2(const float* densities, const float* deltas,
                                                  float* e, int64_t n) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (int64_t k = 0; k < n; k += 8) {
    const __m256i m = lumivox::first_lanes(std::min<int64_t>(8, n - k));
    const __m256 x = _mm256_mul_ps(_mm256_maskload_ps(densities + k, m),
                                   _mm256_maskload_ps(deltas + k, m));
    _mm256_maskstore_ps(e + k, m, Sleef_expf8_u10avx2(_mm256_xor_ps(x, sign)));
  }
}

// The vector expf this CPU and this torch offer; null for none.
ExpFn vector_exp() {
  if (lumivox::use_avx2 && lumivox::use_avx512 && Sleef_expf16_u10avx512f != nullptr)
    return exp_avx512;
  if (lumivox::use_avx2 && Sleef_expf8_u10avx2 != nullptr) return exp_avx2;
  return nullptr;
}

// Samples per chunk of rays: a chunk's exponentials stay in the first-level cache.
constexpr int64_t kChunkSamples = 4096;

// The kernel's loop for Rays rays side by side (independent chains, so they
// overlap), from the exponentials e of their samples.
template <int Rays>
__attribute__((target("avx2,fma"))) inline void composite(const float* e, const float* colors,
                                                          int S, float* result) {
  float T[Rays], r[Rays], g[Rays], b[Rays];
  for (int q = 0; q < Rays; ++q) T[q] = 1.0f, r[q] = g[q] = b[q] = 0.0f;
  for (int j = 0; j < S; ++j)
#pragma GCC unroll 4
    for (int q = 0; q < Rays; ++q) {
      const int64_t k = int64_t(q) * S + j;
      const float alpha = 1.0f - e[k];
      const float w = T[q] * alpha;
      r[q] = fmaf(colors[3 * k + 0], w, r[q]);
      g[q] = fmaf(colors[3 * k + 1], w, g[q]);
      b[q] = fmaf(colors[3 * k + 2], w, b[q]);
      T[q] = T[q] * ((1.0f - alpha) + 1e-10f);
    }
  for (int q = 0; q < Rays; ++q) {
    result[3 * q + 0] = r[q];
    result[3 * q + 1] = g[q];
    result[3 * q + 2] = b[q];
  }
}

// All N rays (N >= 1), in parallel over chunks of rays.
__attribute__((target("avx2,fma"))) void volume_rendering_host(const float* densities,
                                                               const float* colors,
                                                               const float* deltas, int N, int S,
                                                               float* result, ExpFn exp_fn) {
  const int64_t chunk = std::max<int64_t>(4, kChunkSamples / std::max(S, 1) / 4 * 4);
  at::parallel_for(0, N, chunk, [&](int64_t begin, int64_t end) {
    const std::unique_ptr<float[]> e(new float[std::min(chunk, end - begin) * S]);
    for (int64_t first = begin; first < end; first += chunk) {
      const int64_t rays = std::min(chunk, end - first);
      const int64_t k0 = first * S;
      exp_fn(densities + k0, deltas + k0, e.get(), rays * S);
      int64_t i = 0;
      for (; i + 4 <= rays; i += 4)
        composite<4>(e.get() + i * S, colors + 3 * (k0 + i * S), S, result + 3 * (first + i));
      for (; i < rays; ++i)
        composite<1>(e.get() + i * S, colors + 3 * (k0 + i * S), S, result + 3 * (first + i));
    }
  });
}

}  // namespace
#endif  // defined(__x86_64__) && !defined(__CUDACC__)

at::Tensor volume_rendering_cuda(at::Tensor densities, at::Tensor colors, at::Tensor deltas) {
  constexpr const char* fn = "volume_rendering_cuda";
  TORCH_CHECK_VALUE(densities.dim() == 2, fn, ": densities must be 2-D [N, S], got shape ",
                    densities.sizes());
  const int64_t rays = densities.size(0);
  const int64_t samples = densities.size(1);
  // Colour offsets 3*(i*S + j) and result offsets 3*i are 32-bit in the kernel.
  TORCH_CHECK_VALUE(densities.numel() <= lumivox::kMaxCount / 3 && rays <= lumivox::kMaxCount / 3,
                    fn, ": densities of shape ", densities.sizes(),
                    " needs N * S * 3 colour elements and N * 3 result elements, above "
                    "lumivox's limit of 2^31 - 1 = ", lumivox::kMaxCount);
  // colors and deltas are read by element count in ray-major order, so
  // [N*S, 3] colours serve as well as [N, S, 3]; extra elements are not read.
  const int64_t elements = rays * samples;
  TORCH_CHECK_VALUE(colors.numel() >= elements * 3, fn, ": colors must hold at least N * S * 3 = ",
                    elements * 3, " elements for densities of shape ", densities.sizes(),
                    ", got ", colors.numel(), " (shape ", colors.sizes(), ")");
  TORCH_CHECK_VALUE(deltas.numel() >= elements, fn, ": deltas must hold at least N * S = ",
                    elements, " elements for densities of shape ", densities.sizes(), ", got ",
                    deltas.numel(), " (shape ", deltas.sizes(), ")");
  // Sizes are checked first so that a refused call copies nothing.
  densities = lumivox::float_input(densities, fn, "densities");
  colors = lumivox::float_input(colors, fn, "colors");
  deltas = lumivox::float_input(deltas, fn, "deltas");

  // Every element is written below.
  at::Tensor result = at::empty({rays, 3}, densities.options());
  if (rays == 0) return result;

  const int N = static_cast<int>(rays);
  const int S = static_cast<int>(samples);  // N >= 1, so S <= N * S fits

#if defined(__x86_64__) && !defined(__CUDACC__)
  if (const ExpFn exp_fn = vector_exp()) {
    volume_rendering_host(densities.data_ptr<float>(), colors.data_ptr<float>(),
                          deltas.data_ptr<float>(), N, S, result.data_ptr<float>(), exp_fn);
    return result;
  }
#endif

  // With S == 0 the kernel stores zeros.
  LUMIVOX_LAUNCH(volume_rendering_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), densities.data_ptr<float>(),
                 colors.data_ptr<float>(), deltas.data_ptr<float>(), N, S,
                 result.data_ptr<float>());
  lumivox::device_synchronize();
  lumivox::raise_pending_error(/*print_first=*/true);
  return result;
}
