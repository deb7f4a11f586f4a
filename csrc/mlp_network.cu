// Fully connected network without biases: the two inputs side by side, then
// per weight matrix a matrix product followed by a ReLU (the last layer too).
#include <algorithm>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/zeros.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"

// One thread per element of C, in 16 x 16 blocks: columns on x, rows on y.
// The sum runs over k in ascending order with one rounding per step, which
// fixes the rounding of every result.
LUMIVOX_GLOBAL void matmul_kernel(const float* A,  // [M, K]
                                  const float* B,  // [K, N]
                                  float* C,        // [M, N]
                                  int M, int K, int N) {
  const int row = blockIdx.y * blockDim.y + threadIdx.y;
  const int col = blockIdx.x * blockDim.x + threadIdx.x;
  if (row >= M || col >= N) return;
  float sum = 0.0f;
  for (int k = 0; k < K; ++k) sum = fmaf(A[row * K + k], B[k * N + col], sum);
  C[row * N + col] = sum;
}

// In place; fmaxf turns NaN into 0.
LUMIVOX_GLOBAL void relu_activation(float* data, int n) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= n) return;
  data[t] = fmaxf(0.0f, data[t]);
}

namespace {

constexpr int kTile = 16;
// CUDA allows at most 65535 blocks on the y dimension, so one launch covers
// at most this many rows; taller products are launched tile by tile.
constexpr int64_t kRowsPerLaunch = int64_t(65535) * kTile;

// A: [M, K], B: [K, N], both dense and row-major.  Returns C = A B, [M, N].
at::Tensor launch_matmul(const at::Tensor& A, const at::Tensor& B) {
  const int M = static_cast<int>(A.size(0));
  const int K = static_cast<int>(A.size(1));
  const int N = static_cast<int>(B.size(1));
  at::Tensor C = at::zeros({M, N}, at::TensorOptions().device(A.device()).dtype(at::kFloat));
  if (int64_t(M) * N == 0) return C;
  const float* a = A.data_ptr<float>();
  const float* b = B.data_ptr<float>();
  float* c = C.data_ptr<float>();
  for (int64_t first = 0; first < M; first += kRowsPerLaunch) {
    const int rows = static_cast<int>(std::min<int64_t>(kRowsPerLaunch, M - first));
    const dim3 grid((unsigned(N) + kTile - 1) / kTile, (unsigned(rows) + kTile - 1) / kTile);
    LUMIVOX_LAUNCH(matmul_kernel, grid, dim3(kTile, kTile), a + first * K, b, c + first * N,
                   rows, K, N);
  }
  return C;
}

// X: dense; returns X after the ReLU in place.
at::Tensor launch_relu(const at::Tensor& X) {
  const int n = static_cast<int>(X.numel());
  if (n == 0) return X;
  LUMIVOX_LAUNCH(relu_activation, dim3(lumivox::num_blocks(n)), dim3(lumivox::kThreadsPerBlock),
                 X.data_ptr<float>(), n);
  return X;
}

// A two-dimensional float32 tensor on the backend's device (not copied yet).
void check_matrix(const at::Tensor& t, const char* fn, const std::string& arg) {
  TORCH_CHECK_TYPE(t.defined(), fn, ": ", arg, " must be a tensor, got None");
  lumivox::check_device(t, fn, arg.c_str());
  TORCH_CHECK_TYPE(t.scalar_type() == at::kFloat, fn, ": ", arg,
                   " must be a float32 tensor, got ", t.scalar_type());
  TORCH_CHECK_VALUE(t.dim() == 2, fn, ": ", arg, " must be two-dimensional, got shape ",
                    t.sizes());
}

}  // namespace

at::Tensor mlp_network_cuda(at::Tensor input_a, at::Tensor input_b,
                            std::vector<at::Tensor> weights) {
  constexpr const char* fn = "mlp_network_cuda";
  check_matrix(input_a, fn, "input_a");
  check_matrix(input_b, fn, "input_b");
  TORCH_CHECK_VALUE(input_a.size(0) == input_b.size(0), fn,
                    ": input_a and input_b must have the same number of rows, got shapes ",
                    input_a.sizes(), " and ", input_b.sizes());

  // Every layer is checked before anything runs.  Sizes, element counts and
  // offsets are 32-bit in the kernels, so M, K, N and the products M*K,
  // M*N, K*N of every layer must fit; they are checked before any
  // contiguous copy, so a huge expanded view is refused without being made.
  const int64_t M = input_a.size(0);
  int64_t width = input_a.size(1) + input_b.size(1);
  TORCH_CHECK_VALUE(M * width <= lumivox::kMaxCount, fn, ": the joined input of ", M, " rows and ",
                    width, " features is above lumivox's limit of 2^31 - 1 elements");
  for (size_t j = 0; j < weights.size(); ++j) {
    const std::string arg = "weights[" + std::to_string(j) + "]";
    const at::Tensor& W = weights[j];
    check_matrix(W, fn, arg);
    TORCH_CHECK_VALUE(W.size(0) == width, fn, ": ", arg, " must have ", width,
                      " rows, the width of layer ", j, "'s input, got shape ", W.sizes());
    const int64_t K = width, N = W.size(1);
    const bool fits = M <= lumivox::kMaxCount && K <= lumivox::kMaxCount &&
                      N <= lumivox::kMaxCount && M * K <= lumivox::kMaxCount &&
                      M * N <= lumivox::kMaxWorkItems && K * N <= lumivox::kMaxCount;
    TORCH_CHECK_VALUE(fits, fn, ": layer ", j, " maps ", M, " rows from ", K, " to ", N,
                      " features; M * K and K * N must stay within lumivox's limit of "
                      "2^31 - 1, and M * N (the ReLU's work items) within 2^31 - 256");
    width = N;
  }
  for (at::Tensor& W : weights) W = W.contiguous();

  at::Tensor x = at::cat({input_a, input_b}, -1);
  for (const at::Tensor& W : weights) {
    x = launch_matmul(x, W);
    x = launch_relu(x);
  }
  // One wait for all layers; a failure in any of them is reported here.
  lumivox::device_synchronize();
  lumivox::raise_pending_error(/*print_first=*/true);
  return x;
}
