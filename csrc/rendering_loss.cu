// Mean squared error between a rendered and a reference image.
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"

// One thread per element.  Each block sums its 256 squared differences as a
// halving tree (threads past n add zeros) and stores the sum in its own slot
// of block_sums.  The tree and the slot fix the order of every addition, so
// a block's sum has the same bits on both backends and from run to run;
// there are no atomic additions, which on a GPU come in a varying order and
// flush subnormal sums to zero.
LUMIVOX_GLOBAL void mse_loss_kernel(const float* rendered_image,      // [n]
                                    const float* ground_truth_image,  // [n]
                                    float* block_sums,                // [ceil(n / 256)]
                                    int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  float q = 0.0f;
  if (i < n) {
    const float d = rendered_image[i] - ground_truth_image[i];
    q = d * d;
  }
  float total;
  if (lumivox::block_sum(q, &total)) block_sums[blockIdx.x] = total;
}

// One thread: the block sums added in block order in double precision, over
// n.  The total has the same bits on both backends and for any thread
// count, and stays accurate for the largest images (2^31 - 256 elements);
// two empty images give 0 / 0 = NaN.  Computed where the sums are, so the
// loss stays on the device until someone reads it.
LUMIVOX_GLOBAL void mse_loss_mean_kernel(const float* block_sums,  // [blocks]
                                         int blocks, int n,
                                         float* mean) {            // [1]
  if (blockIdx.x * blockDim.x + threadIdx.x != 0) return;
  double total = 0.0;
  for (int b = 0; b < blocks; ++b) total += block_sums[b];
  *mean = static_cast<float>(total / n);
}

#if !defined(__CUDACC__) && defined(__x86_64__)
#include <immintrin.h>

namespace {

// The host path on CPUs with AVX2: a block's 256 squared differences in 32
// vectors, then the kernel's halving tree on them.  Steps s = 128 ... 8 add
// vector k + s / 8 to vector k; steps 4, 2, 1 add within the last vector.
// Each lane does the kernel's additions of the same two terms, so the sum
// has the kernel's bits.
__attribute__((target("avx2"))) float block_tree_sum_avx2(const float* a, const float* b) {
  __m256 q[32];
  for (int k = 0; k < 32; ++k) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + 8 * k), _mm256_loadu_ps(b + 8 * k));
    q[k] = _mm256_mul_ps(d, d);
  }
  for (int vectors = 16; vectors >= 1; vectors /= 2)
    for (int k = 0; k < vectors; ++k) q[k] = _mm256_add_ps(q[k], q[k + vectors]);
  // s = 4: lanes 0-3 plus lanes 4-7; s = 2: lanes 0-1 plus 2-3; s = 1.
  __m128 w = _mm_add_ps(_mm256_castps256_ps128(q[0]), _mm256_extractf128_ps(q[0], 1));
  w = _mm_add_ps(w, _mm_movehl_ps(w, w));
  w = _mm_add_ss(w, _mm_shuffle_ps(w, w, 1));
  return _mm_cvtss_f32(w);
}

// Fills block_sums as the kernel does: the full blocks in parallel, then the
// last, partial block (if any) through the kernel itself.
void mse_loss_host(const float* rendered_image, const float* ground_truth_image,
                   float* block_sums, int n) {
  constexpr int kBlock = lumivox::kThreadsPerBlock;
  const int64_t full = n / kBlock;
  at::parallel_for(0, full, 64, [&](int64_t begin, int64_t end) {
    for (int64_t blk = begin; blk < end; ++blk)
      block_sums[blk] =
          block_tree_sum_avx2(rendered_image + blk * kBlock, ground_truth_image + blk * kBlock);
  });
  const int done = static_cast<int>(full * kBlock);
  if (done < n)
    LUMIVOX_LAUNCH(mse_loss_kernel, dim3(1), dim3(kBlock), rendered_image + done,
                   ground_truth_image + done, block_sums + full, n - done);
}

}  // namespace
#endif  // !defined(__CUDACC__) && defined(__x86_64__)

// The loss's checks, shared with its gradient in lumivox_autograd (which
// compiles this file too), so both refuse alike.  Returns the element count.
int rendering_loss_check(const char* fn, const at::Tensor& rendered_image,
                         const at::Tensor& ground_truth_image) {
  lumivox::check_tensor(rendered_image, fn, "rendered_image");
  lumivox::check_tensor(ground_truth_image, fn, "ground_truth_image");
  TORCH_CHECK(rendered_image.sizes() == ground_truth_image.sizes(),
              "Images must have the same dimensions");
  lumivox::check_float_tensor(rendered_image, fn, "rendered_image");
  lumivox::check_float_tensor(ground_truth_image, fn, "ground_truth_image");
  lumivox::check_same_device(ground_truth_image, fn, "ground_truth_image", rendered_image,
                             "rendered_image");
  return lumivox::checked_work_items(rendered_image.numel(), fn,
                                     "the element count of rendered_image");
}

// The loss's kernels, queued on the current stream without waiting (the
// form lumivox_autograd's operator uses); rendering_loss_cuda waits for them.
at::Tensor rendering_loss_launch(at::Tensor rendered_image, at::Tensor ground_truth_image,
                                 const char* fn) {
  const int n = rendering_loss_check(fn, rendered_image, ground_truth_image);
  const lumivox::DeviceGuard guard(rendered_image.device());
  rendered_image = lumivox::float_input(rendered_image, fn, "rendered_image");
  ground_truth_image = lumivox::float_input(ground_truth_image, fn, "ground_truth_image");

  const int blocks = lumivox::num_blocks(n);
  // Every slot is written below.
  at::Tensor block_sums = at::empty({blocks}, rendered_image.options());
  if (n > 0) {
#if !defined(__CUDACC__) && defined(__x86_64__)
    if (lumivox::use_avx2) {
      lumivox::record_event("lumivox::launch mse_loss_kernel");
      mse_loss_host(rendered_image.data_ptr<float>(), ground_truth_image.data_ptr<float>(),
                    block_sums.data_ptr<float>(), n);
    } else
#endif
      LUMIVOX_LAUNCH(mse_loss_kernel, dim3(blocks), dim3(lumivox::kThreadsPerBlock),
                     rendered_image.data_ptr<float>(), ground_truth_image.data_ptr<float>(),
                     block_sums.data_ptr<float>(), n);
    lumivox::raise_pending_error();
  }
  at::Tensor mean = at::empty({1}, rendered_image.options());
  LUMIVOX_LAUNCH(mse_loss_mean_kernel, dim3(1), dim3(1), block_sums.data_ptr<float>(), blocks, n,
                 mean.data_ptr<float>());
  lumivox::raise_pending_error();
  return mean;
}

at::Tensor rendering_loss_cuda(at::Tensor rendered_image, at::Tensor ground_truth_image) {
  at::Tensor mean = rendering_loss_launch(rendered_image, ground_truth_image,
                                          "rendering_loss_cuda");
  lumivox::stream_synchronize();
  lumivox::raise_pending_error();
  return mean;
}
