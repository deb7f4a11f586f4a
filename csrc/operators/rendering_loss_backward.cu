// Gradient of the mean squared error between a rendered and a reference
// image: d loss / d rendered = 2 (rendered - truth) / n times the incoming
// gradient, and its negative for the reference.
#include <tuple>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"

// One thread per element.  The incoming gradient is read from device memory,
// so the backward needs no copy of it to the host.
LUMIVOX_GLOBAL void mse_loss_backward_kernel(const float* grad,                // [1]
                                             const float* rendered_image,      // [n]
                                             const float* ground_truth_image,  // [n]
                                             float* grad_rendered,             // [n]
                                             float* grad_truth,                // [n]
                                             int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float d = rendered_image[i] - ground_truth_image[i];
  const float g = ((2.0f * d) / float(n)) * grad[0];
  grad_rendered[i] = g;
  grad_truth[i] = -g;
}

// The loss's own checks (rendering_loss.cu, compiled into this module too).
int rendering_loss_check(const char* fn, const at::Tensor& rendered_image,
                         const at::Tensor& ground_truth_image);

std::tuple<at::Tensor, at::Tensor> rendering_loss_backward(const at::Tensor& grad,
                                                           const at::Tensor& rendered_image,
                                                           const at::Tensor& ground_truth_image) {
  constexpr const char* fn = "rendering_loss_backward";
  const int n = rendering_loss_check(fn, rendered_image, ground_truth_image);
  lumivox::check_float_tensor(grad, fn, "grad");
  lumivox::check_same_device(grad, fn, "grad", rendered_image, "rendered_image");
  TORCH_CHECK_VALUE(grad.dim() == 1 && grad.size(0) == 1, fn,
                    ": grad must have the loss's shape [1], got ", grad.sizes());
  const lumivox::DeviceGuard guard(rendered_image.device());
  const at::Tensor a = lumivox::float_input(rendered_image, fn, "rendered_image");
  const at::Tensor b = lumivox::float_input(ground_truth_image, fn, "ground_truth_image");
  const at::Tensor g = lumivox::float_input(grad, fn, "grad");

  // Every element is written below.
  at::Tensor grad_rendered = at::empty(rendered_image.sizes(), a.options());
  at::Tensor grad_truth = at::empty(ground_truth_image.sizes(), b.options());
  if (n == 0) return {grad_rendered, grad_truth};

  LUMIVOX_LAUNCH(mse_loss_backward_kernel, dim3(lumivox::num_blocks(n)),
                 dim3(lumivox::kThreadsPerBlock), g.data_ptr<float>(), a.data_ptr<float>(),
                 b.data_ptr<float>(), grad_rendered.data_ptr<float>(),
                 grad_truth.data_ptr<float>(), n);
  lumivox::raise_pending_error();
  return {grad_rendered, grad_truth};
}
