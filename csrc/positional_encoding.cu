// Sinusoidal positional encoding: every coordinate becomes its sines and
// cosines at the octave frequencies 1, 2, 4, ..., 2^(L-1).
#include <ATen/core/Tensor.h>
#include <ATen/ops/zeros.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"

// One thread per input coordinate, writing all 2L features of it.  Row n of
// the output holds, per frequency i, D sines then D cosines:
// column 2iD + d is sin(2^i x[n, d]) and column (2i + 1)D + d is cos(2^i x[n, d]).
LUMIVOX_GLOBAL void positional_encoding_kernel(const float* input,  // [N, D]
                                               float* output,       // [N, 2*L*D]
                                               int L, int N, int D) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= D * N) return;
  if (L < 1) return;
  const int n = t / D;
  const int d = t - n * D;
  const float x = input[t];
  const int base = n * D * 2 * L + d;
  for (int i = 0; i < L; ++i) {
    // 2^i exactly for i < 128, +inf from 128 on; the product is exact unless
    // it overflows, and sinf/cosf reduce any finite argument exactly.
    const float a = x * powf(2.0f, float(i));
    output[base + 2 * i * D] = sinf(a);
    output[base + 2 * i * D + D] = cosf(a);
  }
}

at::Tensor positional_encoding_cuda(at::Tensor input, int num_frequencies) {
  constexpr const char* fn = "positional_encoding_cuda";
  TORCH_CHECK_TYPE(input.defined(), fn, ": input must be a tensor, got None");
  // Dimensions beyond the second are not looked at: the input is read as its
  // first size(0) * size(1) elements in row-major order.
  TORCH_CHECK_VALUE(input.dim() >= 2, fn, ": input must be [N, D], got shape ", input.sizes());
  TORCH_CHECK_VALUE(num_frequencies >= 0, fn, ": num_frequencies must not be negative, got ",
                    num_frequencies);
  // Sizes are checked before the contiguous copy, so a huge expanded view is
  // refused without being materialised.  Sizes, the row width and every
  // offset are 32-bit in the kernel.
  const int64_t rows = lumivox::checked_count(input.size(0), fn, "N = size 0 of input");
  const int64_t cols = lumivox::checked_count(input.size(1), fn, "D = size 1 of input");
  const int64_t coords = lumivox::checked_work_items(rows * cols, fn, "N * D of input");
  TORCH_CHECK_VALUE(input.numel() >= coords, fn, ": input of shape ", input.sizes(),
                    " holds fewer than its N * D = ", coords, " coordinates");
  const int64_t width = 2 * int64_t(num_frequencies) * cols;
  lumivox::checked_count(width, fn, "the output width 2 * num_frequencies * D");
  lumivox::checked_count(rows * width, fn, "the output size N * 2 * num_frequencies * D");
  input = lumivox::float_input(input, fn, "input");

  const int N = static_cast<int>(rows);
  const int D = static_cast<int>(cols);
  const auto options = at::TensorOptions().device(input.device()).dtype(at::kFloat);
  at::Tensor output = at::zeros({rows, width}, options);
  if (coords == 0 || num_frequencies == 0) return output;

  LUMIVOX_LAUNCH(positional_encoding_kernel, dim3(lumivox::num_blocks(N * D)),
                 dim3(lumivox::kThreadsPerBlock), input.data_ptr<float>(),
                 output.data_ptr<float>(), num_frequencies, N, D);
  // No wait for the kernel: work queued after it on the stream sees the
  // finished values.  A refused launch is raised here, not left pending.
  lumivox::raise_pending_error();
  return output;
}
