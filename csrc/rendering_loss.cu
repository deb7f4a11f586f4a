// Mean squared error between a rendered and a reference image.
#include <ATen/core/Tensor.h>
#include <ATen/ops/zeros.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"

// One thread per element.  Each block adds its squared differences into its
// own slot of block_sums rather than into one shared accumulator: at most 256
// additions meet at an address, and on the host backend, which runs a block's
// threads one after another, a slot ends up holding its block's sum in index
// order whatever thread ran the block.
LUMIVOX_GLOBAL void mse_loss_kernel(const float* rendered_image,      // [n]
                                    const float* ground_truth_image,  // [n]
                                    float* block_sums,                // [ceil(n / 256)]
                                    int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float d = rendered_image[i] - ground_truth_image[i];
  const float q = d * d;
  atomicAdd(&block_sums[blockIdx.x], q);
}

#if !defined(__CUDACC__) && defined(__x86_64__)
#include <immintrin.h>

namespace {

// The host path on CPUs with AVX2.  A block's sum is a chain of additions in
// thread order, so the path runs eight blocks side by side, one per lane: it
// squares the differences of eight consecutive elements of each block as the
// kernel does, transposes the 8 x 8 tile so that each vector holds one
// thread index of all eight blocks, and adds those vectors in thread order.
// Every lane thus adds its block's terms in the kernel's order.

// Rows v[0 .. 7] become columns.
__attribute__((target("avx2"))) inline void transpose_8x8(__m256* v) {
  __m256 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(v[i], v[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(v[i], v[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
    v[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
  }
}

// Adds the terms of blocks 8 * first ... 8 * end - 1, all full, to their
// slots of block_sums.
__attribute__((target("avx2"))) void mse_block_sums_avx2(const float* rendered_image,
                                                         const float* ground_truth_image,
                                                         float* block_sums, int64_t first,
                                                         int64_t end) {
  constexpr int kBlock = lumivox::kThreadsPerBlock;
  for (int64_t group = first; group < end; ++group) {
    const float* a = rendered_image + group * 8 * kBlock;
    const float* b = ground_truth_image + group * 8 * kBlock;
    __m256 sum = _mm256_loadu_ps(block_sums + 8 * group);
    // The group reads 8 rows at 1 KB strides; the next group's lines are
    // fetched while this one is summed.
    const bool prefetch = group + 1 < end;
    for (int t = 0; t < kBlock; t += 8) {
      if (prefetch && t % 16 == 0)
        for (int lane = 0; lane < 8; ++lane) {
          _mm_prefetch(reinterpret_cast<const char*>(a + (8 + lane) * kBlock + t), _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(b + (8 + lane) * kBlock + t), _MM_HINT_T0);
        }
      __m256 q[8];
      for (int lane = 0; lane < 8; ++lane) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + lane * kBlock + t),
                                       _mm256_loadu_ps(b + lane * kBlock + t));
        q[lane] = _mm256_mul_ps(d, d);
      }
      transpose_8x8(q);
      for (int k = 0; k < 8; ++k) sum = _mm256_add_ps(sum, q[k]);
    }
    _mm256_storeu_ps(block_sums + 8 * group, sum);
  }
}

// Fills block_sums as the kernel does: groups of eight full blocks in
// parallel, then the blocks that remain through the kernel itself, launched
// on the tail of the images.
void mse_loss_host(const float* rendered_image, const float* ground_truth_image,
                   float* block_sums, int n) {
  constexpr int kBlock = lumivox::kThreadsPerBlock;
  const int64_t groups = n / (8 * kBlock);
  at::parallel_for(0, groups, 8, [&](int64_t begin, int64_t end) {
    mse_block_sums_avx2(rendered_image, ground_truth_image, block_sums, begin, end);
  });
  const int done = static_cast<int>(groups * 8 * kBlock);
  if (done < n)
    LUMIVOX_LAUNCH(mse_loss_kernel, dim3(lumivox::num_blocks(n - done)), dim3(kBlock),
                   rendered_image + done, ground_truth_image + done, block_sums + groups * 8,
                   n - done);
}

}  // namespace
#endif  // !defined(__CUDACC__) && defined(__x86_64__)

at::Tensor rendering_loss_cuda(at::Tensor rendered_image, at::Tensor ground_truth_image) {
  constexpr const char* fn = "rendering_loss_cuda";
  TORCH_CHECK(rendered_image.sizes() == ground_truth_image.sizes(),
              "Images must have the same dimensions");
  const int n = lumivox::checked_work_items(rendered_image.numel(), fn,
                                            "the element count of rendered_image");
  rendered_image = lumivox::float_input(rendered_image, fn, "rendered_image");
  ground_truth_image = lumivox::float_input(ground_truth_image, fn, "ground_truth_image");

  const int blocks = lumivox::num_blocks(n);
  at::Tensor block_sums = at::zeros({blocks}, rendered_image.options());
  if (n > 0) {
#if !defined(__CUDACC__) && defined(__x86_64__)
    if (lumivox::use_avx2)
      mse_loss_host(rendered_image.data_ptr<float>(), ground_truth_image.data_ptr<float>(),
                    block_sums.data_ptr<float>(), n);
    else
#endif
      LUMIVOX_LAUNCH(mse_loss_kernel, dim3(blocks), dim3(lumivox::kThreadsPerBlock),
                     rendered_image.data_ptr<float>(), ground_truth_image.data_ptr<float>(),
                     block_sums.data_ptr<float>(), n);
    lumivox::device_synchronize();
    lumivox::raise_pending_error();
  }

  // The block sums are added in block order, so the total does not depend on
  // how blocks were scheduled (on the host, not on the number of threads).
  const at::Tensor sums = block_sums.cpu();
  const float* partial = sums.data_ptr<float>();
  float total = 0.0f;
  for (int b = 0; b < blocks; ++b) total += partial[b];

  at::Tensor accumulator = at::zeros({1}, rendered_image.options());
  accumulator.fill_(total);
  // Two empty images give 0 / 0 = NaN.
  return accumulator.div(n);
}
