// Fully connected network without biases: the two inputs side by side, then
// per weight matrix a matrix product followed by a ReLU (the last layer too).
#include <algorithm>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/empty.h>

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

#if defined(__x86_64__) && !defined(__CUDACC__)
#include <cmath>

#include "runtime/lumivox_gemm.h"

namespace {

// Whether relu_activation maps -0 to -0.  fmaxf(0.0f, -0.0f) may return
// either zero (C leaves it open, and the compiler may swap the arguments),
// so the fused ReLU asks the kernel once.  A sum is -0 when its products are
// negative and round to zero, below the smallest subnormal.
bool relu_keeps_negative_zero() {
  static const bool keeps = [] {
    float v = -0.0f;
    LUMIVOX_LAUNCH(relu_activation, dim3(1), dim3(1), &v, 1);
    return std::signbit(v);
  }();
  return keeps;
}

// Calls with fewer rows read the weights where they lie: packing them would
// cost more than it saves.
constexpr int64_t kPackRows = 64;

}  // namespace

// The ReLU's choice of zero for -0, for other host paths that apply it.
bool mlp_network_relu_keeps_negative_zero() { return relu_keeps_negative_zero(); }

// The host path of the whole network (CPUs with AVX2 and FMA): each block
// of rows goes through every layer while its activations are in the cache,
// from two block-sized buffers instead of a tensor per layer.  Every element
// is still the kernels' value: each product's sums run as matmul_kernel's
// (lumivox_gemm.h), each followed by relu_activation's ReLU (the last layer
// without it when last_relu is false).  The weights are packed once per
// call and shared by every block and thread.
// a [M, Ka], b [M, Kb], weights[j] [widths[j], widths[j + 1]] with widths[0]
// = Ka + Kb.  outputs[j], if not null, receives layer j's output [M,
// widths[j + 1]] (row-major); the last layer's must be given.  Also the
// differentiable network's forward, which keeps every layer's output.
void mlp_network_host(const float* a, int Ka, const float* b, int Kb, int64_t M,
                      const std::vector<const float*>& weights, const std::vector<int>& widths,
                      const std::vector<float*>& outputs, bool last_relu) {
  namespace gemm = lumivox::gemm;
  const size_t layers = weights.size();
  std::vector<std::vector<float>> storage(layers);
  std::vector<gemm::Panels> panels;
  for (size_t j = 0; j < layers; ++j) {
    const int K = widths[j], N = widths[j + 1];
    panels.push_back(M >= kPackRows && gemm::packed_panels_fit(K, N)
                         ? gemm::pack_panels(storage[j], weights[j], N, 1, K, N)
                         : gemm::panels_in_place(weights[j], K, N));
  }
  const int64_t widest = std::max<int64_t>(1, *std::max_element(widths.begin(), widths.end()));
  // A block's two activations take at most 2 x 96 KB of the second-level
  // cache (fewer rows for layers wider than 256).
  const int64_t block = std::clamp<int64_t>(gemm::kBlockRows * 256 / widest, 1, gemm::kBlockRows);
  const gemm::Relu relu{relu_keeps_negative_zero()};
  const int K0 = Ka + Kb;
  at::parallel_for(0, M, block, [&](int64_t begin, int64_t end) {
    const int64_t most = std::min(block, end - begin);
    std::vector<float> x_storage, y_storage;
    float* const x = gemm::aligned_floats(x_storage, size_t(most * widest));
    float* const y = gemm::aligned_floats(y_storage, size_t(most * widest));
    for (int64_t first = begin; first < end; first += block) {
      const int64_t rows = std::min(block, end - first);
      for (int64_t r = 0; r < rows; ++r) {  // the joined input, cat(a, b)
        std::copy(a + (first + r) * Ka, a + (first + r + 1) * Ka, x + r * K0);
        std::copy(b + (first + r) * Kb, b + (first + r + 1) * Kb, x + r * K0 + Ka);
      }
      // Layer j reads its input where layer j - 1 wrote it: a buffer or
      // that layer's output.
      const float* in = x;
      for (size_t j = 0; j < layers; ++j) {
        const int K = widths[j], N = widths[j + 1];
        float* c = outputs[j] != nullptr ? outputs[j] + first * N : in == x ? y : x;
        if (outputs[j] != nullptr)
          lumivox::prefault_items({outputs[j], N, M * N}, first, first + rows);
        if (j + 1 == layers && !last_relu)
          gemm::multiply_rows(in, K, 1, rows, panels[j], c, N, gemm::Store{});
        else
          gemm::multiply_rows(in, K, 1, rows, panels[j], c, N, relu);
        in = c;
      }
    }
  });
}

#endif  // defined(__x86_64__) && !defined(__CUDACC__)

namespace {

constexpr int kTile = 16;
// CUDA allows at most 65535 blocks on the y dimension, so one launch covers
// at most this many rows; taller products are launched tile by tile.
constexpr int64_t kRowsPerLaunch = int64_t(65535) * kTile;

// X: dense; returns X after the ReLU in place.
at::Tensor launch_relu(const at::Tensor& X) {
  const int n = static_cast<int>(X.numel());
  if (n == 0) return X;
  LUMIVOX_LAUNCH(relu_activation, dim3(lumivox::num_blocks(n)), dim3(lumivox::kThreadsPerBlock),
                 X.data_ptr<float>(), n);
  return X;
}

}  // namespace

// A: [M, K], B: [K, N], both dense and row-major.  Returns C = A B, [M, N],
// from matmul_kernel without a ReLU.
at::Tensor mlp_network_matmul(const at::Tensor& A, const at::Tensor& B) {
  const int M = static_cast<int>(A.size(0));
  const int K = static_cast<int>(A.size(1));
  const int N = static_cast<int>(B.size(1));
  at::Tensor C = at::empty({M, N}, at::TensorOptions().device(A.device()).dtype(at::kFloat));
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

// A two-dimensional float32 tensor on the backend's device (not copied yet).
// Shared with the differentiable network's backward.
void mlp_network_check_matrix(const at::Tensor& t, const char* fn, const std::string& arg) {
  lumivox::check_float_tensor(t, fn, arg.c_str());
  TORCH_CHECK_VALUE(t.dim() == 2, fn, ": ", arg, " must be two-dimensional, got shape ",
                    t.sizes());
}

// The network's checks, shared with the differentiable network of
// lumivox_autograd (which compiles this file too), so both refuse alike.
void mlp_network_check(const char* fn, const at::Tensor& input_a, const at::Tensor& input_b,
                       at::TensorList weights) {
  mlp_network_check_matrix(input_a, fn, "input_a");
  mlp_network_check_matrix(input_b, fn, "input_b");
  lumivox::check_same_device(input_b, fn, "input_b", input_a, "input_a");
  TORCH_CHECK_VALUE(input_a.size(0) == input_b.size(0), fn,
                    ": input_a and input_b must have the same number of rows, got shapes ",
                    input_a.sizes(), " and ", input_b.sizes());

  // Every layer is checked before anything runs.  Sizes, element counts and
  // offsets are 32-bit in the kernels, so M, K, N and the products M*K,
  // M*N, K*N of every layer must fit; they are checked before any
  // contiguous copy, so a huge expanded view is refused without being made.
  // Each size is bounded before it is added or multiplied, so no count
  // overflows 64 bits.
  const int64_t M = lumivox::checked_count(input_a.size(0), fn, "M = size 0 of input_a");
  lumivox::checked_count(input_a.size(1), fn, "size 1 of input_a");
  lumivox::checked_count(input_b.size(1), fn, "size 1 of input_b");
  int64_t width = lumivox::checked_count(input_a.size(1) + input_b.size(1), fn,
                                         "the joined input's width Ka + Kb");
  TORCH_CHECK_VALUE(width == 0 || M <= lumivox::kMaxCount / width, fn, ": the joined input of ",
                    M, " rows and ", width,
                    " features is above lumivox's limit of 2^31 - 1 elements");
  for (size_t j = 0; j < weights.size(); ++j) {
    const std::string arg = "weights[" + std::to_string(j) + "]";
    const at::Tensor& W = weights[j];
    mlp_network_check_matrix(W, fn, arg);
    lumivox::check_same_device(W, fn, arg.c_str(), input_a, "input_a");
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
}

at::Tensor mlp_network_cuda(at::Tensor input_a, at::Tensor input_b,
                            std::vector<at::Tensor> weights) {
  mlp_network_check("mlp_network_cuda", input_a, input_b, weights);
  const int64_t M = input_a.size(0);
  const lumivox::DeviceGuard guard(input_a.device());
  for (at::Tensor& W : weights) W = W.resolve_neg().contiguous();

#if defined(__x86_64__) && !defined(__CUDACC__)
  if (lumivox::use_avx2 && !weights.empty()) {
    input_a = input_a.resolve_neg().contiguous();
    input_b = input_b.resolve_neg().contiguous();
    std::vector<const float*> matrices;
    std::vector<int> widths{static_cast<int>(input_a.size(1) + input_b.size(1))};
    for (const at::Tensor& W : weights) {
      matrices.push_back(W.data_ptr<float>());
      widths.push_back(static_cast<int>(W.size(1)));
    }
    at::Tensor result = at::empty({M, widths.back()}, input_a.options());
    std::vector<float*> outputs(matrices.size(), nullptr);
    outputs.back() = result.data_ptr<float>();
    if (M * widths.back() > 0)
      mlp_network_host(input_a.data_ptr<float>(), static_cast<int>(input_a.size(1)),
                       input_b.data_ptr<float>(), static_cast<int>(input_b.size(1)), M, matrices,
                       widths, outputs, /*last_relu=*/true);
    return result;
  }
#endif
  at::Tensor x = at::cat({input_a.resolve_neg(), input_b.resolve_neg()}, -1);
  for (const at::Tensor& W : weights) {
    x = mlp_network_matmul(x, W);
    x = launch_relu(x);
  }
  // One wait for all layers; a failure in any of them is reported here.
  lumivox::stream_synchronize();
  lumivox::raise_pending_error(/*print_first=*/true);
  return x;
}
