// Gradient of the sinusoidal positional encoding, from the saved encoding:
// d sin(2^i x) / dx = 2^i cos(2^i x) and d cos(2^i x) / dx = -2^i sin(2^i x),
// the sines and cosines being the forward's own values at its argument 2^i x.
#include <utility>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"

// One thread per input coordinate t = nD + d, reading its 2L features
// (columns 2iD + d and (2i + 1)D + d of row n) and their gradients, the
// frequencies in ascending order.  Scaling by 2^i is exact, so each term
// costs one rounding for g_sin cos - g_cos sin and one for its fused
// addition to the sum.
LUMIVOX_GLOBAL void positional_encoding_backward_kernel(const float* grad,    // [N, 2*L*D]
                                                        const float* output,  // [N, 2*L*D]
                                                        float* grad_input,    // [N, D]
                                                        int L, int N, int D) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= D * N) return;
  const int n = t / D;
  const int d = t - n * D;
  const int base = n * D * 2 * L + d;
  float sum = 0.0f;
  for (int i = 0; i < L; ++i) {
    const int s = base + 2 * i * D;
    const float term = fmaf(grad[s], output[s + D], -(grad[s + D] * output[s]));
    sum = fmaf(ldexpf(1.0f, i), term, sum);
  }
  grad_input[t] = sum;
}

at::Tensor positional_encoding_backward(const at::Tensor& grad, const at::Tensor& input,
                                        const at::Tensor& output, int64_t num_frequencies) {
  constexpr const char* fn = "positional_encoding_backward";
  lumivox::check_float_tensor(input, fn, "input");
  TORCH_CHECK_VALUE(input.dim() == 2, fn, ": input must be 2-D [N, D], got shape ",
                    input.sizes());
  TORCH_CHECK_VALUE(num_frequencies >= 0 && num_frequencies <= lumivox::kMaxCount, fn,
                    ": num_frequencies must be in 0 ... 2^31 - 1, got ", num_frequencies);
  const int64_t rows = lumivox::checked_count(input.size(0), fn, "N = size 0 of input");
  const int64_t cols = lumivox::checked_count(input.size(1), fn, "D = size 1 of input");
  const int64_t coords = lumivox::checked_work_items(rows * cols, fn, "N * D of input");
  const int64_t width = lumivox::checked_count(2 * num_frequencies * cols, fn,
                                               "the output width 2 * num_frequencies * D");
  lumivox::checked_count(rows * width, fn, "the output size N * 2 * num_frequencies * D");
  for (const auto& [t, arg] : {std::pair{&grad, "grad"}, std::pair{&output, "output"}}) {
    lumivox::check_float_tensor(*t, fn, arg);
    lumivox::check_same_device(*t, fn, arg, input, "input");
    TORCH_CHECK_VALUE(t->dim() == 2 && t->size(0) == rows && t->size(1) == width, fn, ": ", arg,
                      " must have the encoding's shape [", rows, ", ", width, "], got ",
                      t->sizes());
  }

  const auto options = at::TensorOptions().device(input.device()).dtype(at::kFloat);
  if (coords == 0 || num_frequencies == 0) return at::zeros({rows, cols}, options);
  const lumivox::DeviceGuard guard(input.device());
  const at::Tensor g = lumivox::float_input(grad, fn, "grad");
  const at::Tensor out = lumivox::float_input(output, fn, "output");
  at::Tensor grad_input = at::empty({rows, cols}, options);  // every element is written below
  LUMIVOX_LAUNCH(positional_encoding_backward_kernel, dim3(lumivox::num_blocks(int(coords))),
                 dim3(lumivox::kThreadsPerBlock), g.data_ptr<float>(), out.data_ptr<float>(),
                 grad_input.data_ptr<float>(), int(num_frequencies), int(rows), int(cols));
  lumivox::raise_pending_error();
  return grad_input;
}
