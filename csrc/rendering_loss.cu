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
