// volume_rendering.cu's kernel launch and AVX2 path for
// benchmarks/compositing_paths.cpp, in a unit of their own.
#include "volume_rendering.cu"

void volume_rendering_kernel_launch(const float* densities, const float* colors,
                                    const float* deltas, int N, int S, float* result) {
  LUMIVOX_LAUNCH(volume_rendering_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), densities, colors, deltas, N, S, result);
}

void volume_rendering_avx2_path(const float* densities, const float* colors, const float* deltas,
                                int N, int S, float* result) {
  volume_rendering_avx2(densities, colors, deltas, N, S, result);
}
