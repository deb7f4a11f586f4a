// Front-to-back alpha compositing of the samples along each ray.
#include <ATen/core/Tensor.h>
#include <ATen/ops/zeros.h>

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

at::Tensor volume_rendering_cuda(at::Tensor densities, at::Tensor colors, at::Tensor deltas) {
  constexpr const char* fn = "volume_rendering_cuda";
  lumivox::check_float_tensor(densities, fn, "densities");
  lumivox::check_float_tensor(colors, fn, "colors");
  lumivox::check_float_tensor(deltas, fn, "deltas");
  lumivox::check_same_device(colors, fn, "colors", densities, "densities");
  lumivox::check_same_device(deltas, fn, "deltas", densities, "densities");
  TORCH_CHECK_VALUE(densities.dim() == 2, fn, ": densities must be 2-D [N, S], got shape ",
                    densities.sizes());
  const int64_t rays = densities.size(0);
  const int64_t samples = densities.size(1);
  // Colour offsets 3*(i*S + j) and result offsets 3*i are 32-bit in the kernel.
  TORCH_CHECK_VALUE(densities.numel() <= lumivox::kMaxCount / 3 && rays <= lumivox::kMaxCount / 3,
                    fn, ": densities of shape ", densities.sizes(),
                    " needs N * S * 3 colour elements and N * 3 result elements, above "
                    "lumivox's limit of 2^31 - 1 = ", lumivox::kMaxCount);
  // colors and deltas are read by element count in ray-major order: colours
  // as [N, S, 3], [N*S, 3] or flat, deltas of any shape with N * S elements.
  // Other colour shapes of that count (a transposed [N, 3, S]) would be
  // composited channel-scrambled, and a count that differs (RGBA) is not
  // the colours of these samples, so both are refused.
  const int64_t elements = rays * samples;
  const bool colour_shape = colors.sizes() == at::IntArrayRef{rays, samples, 3} ||
                            colors.sizes() == at::IntArrayRef{elements, 3} ||
                            colors.sizes() == at::IntArrayRef{elements * 3};
  TORCH_CHECK_VALUE(colour_shape, fn, ": colors must be [N, S, 3] = [", rays, ", ", samples,
                    ", 3], [N * S, 3] or flat with N * S * 3 = ", elements * 3,
                    " elements for densities of shape ", densities.sizes(), ", got shape ",
                    colors.sizes());
  TORCH_CHECK_VALUE(deltas.numel() == elements, fn, ": deltas must hold N * S = ", elements,
                    " elements for densities of shape ", densities.sizes(), ", got ",
                    deltas.numel(), " (shape ", deltas.sizes(), ")");
  // Sizes are checked first so that a refused call copies nothing.
  const lumivox::DeviceGuard guard(densities.device());
  densities = lumivox::float_input(densities, fn, "densities");
  colors = lumivox::float_input(colors, fn, "colors");
  deltas = lumivox::float_input(deltas, fn, "deltas");

  at::Tensor result = at::zeros({rays, 3}, densities.options());
  if (rays == 0) return result;

  const int N = static_cast<int>(rays);
  const int S = static_cast<int>(samples);  // N >= 1, so S <= N * S fits

  // With S == 0 the kernel stores zeros.
  LUMIVOX_LAUNCH(volume_rendering_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), densities.data_ptr<float>(),
                 colors.data_ptr<float>(), deltas.data_ptr<float>(), N, S,
                 result.data_ptr<float>());
  lumivox::stream_synchronize();
  lumivox::raise_pending_error(/*print_first=*/true);
  return result;
}
