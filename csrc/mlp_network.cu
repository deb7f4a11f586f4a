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

#if !defined(__CUDACC__)
#include <immintrin.h>

#include <cmath>

namespace {

// The host path of one layer on CPUs with AVX2 and FMA: the product and the
// ReLU in one pass.  Every element of C is still the kernel's sum, one fused
// multiply-add per k in ascending order from 0.0f, but the sums of a tile of
// 6 rows x 16 columns run side by side in twelve vector registers, so each
// loaded element of A and B serves several sums.  B is first copied into
// panels of 16 columns, each K x 16 contiguous (columns past N are zeros
// whose sums are never stored), so that a panel stays in the L1 cache while
// the tiles of a block of 96 rows pass over it.
constexpr int kPanelColumns = 16;
constexpr int kTileRows = 6;
constexpr int kBlockRows = 16 * kTileRows;

// Column panels of B [K, N].
std::vector<float> pack_panels(const float* B, int K, int N) {
  const int panels = (N + kPanelColumns - 1) / kPanelColumns;
  std::vector<float> packed(size_t(panels) * K * kPanelColumns, 0.0f);
  for (int p = 0; p < panels; ++p) {
    const int first = p * kPanelColumns;
    const int cols = std::min(kPanelColumns, N - first);
    float* panel = packed.data() + size_t(p) * K * kPanelColumns;
    for (int k = 0; k < K; ++k)
      std::copy(B + int64_t(k) * N + first, B + int64_t(k) * N + first + cols,
                panel + int64_t(k) * kPanelColumns);
  }
  return packed;
}

// Whether B's packed panels stay within twice B's memory (plus a little).
// Only a narrow, very tall B pads by more than that (16 times for N = 1);
// such layers run the kernels instead.
bool packed_panels_fit(int64_t K, int64_t N) {
  const int64_t panels = (N + kPanelColumns - 1) / kPanelColumns;
  return panels * kPanelColumns * K <= 2 * K * N + (int64_t(1) << 20);
}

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

// relu_activation's fmaxf(0.0f, x) on eight sums: NaN gives +0, and -0 gives
// the zero the kernel gives.
__attribute__((target("avx2"))) inline __m256 relu_avx2(__m256 x, bool keep_negative_zero) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 y = _mm256_max_ps(x, zero);  // x if x > 0, else +0 (NaN too)
  return keep_negative_zero ? _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, zero, _CMP_EQ_OQ)) : y;
}

// Stores ReLU of the sums of one tile row, columns 0 ... cols - 1 (<= 16).
__attribute__((target("avx2"))) inline void store_relu_row(float* row, __m256 sum0, __m256 sum1,
                                                           int cols, bool keep_negative_zero) {
  const __m256 y0 = relu_avx2(sum0, keep_negative_zero);
  const __m256 y1 = relu_avx2(sum1, keep_negative_zero);
  if (cols == kPanelColumns) {
    _mm256_storeu_ps(row, y0);
    _mm256_storeu_ps(row + 8, y1);
  } else if (cols > 8) {
    _mm256_storeu_ps(row, y0);
    _mm256_maskstore_ps(row + 8, lumivox::first_lanes(cols - 8), y1);
  } else {
    _mm256_maskstore_ps(row, lumivox::first_lanes(cols), y0);
  }
}

// C rows [Rows, cols] = ReLU(A rows [Rows, K] x panel [K, 16]), cols <= 16,
// with element (r, k) of the rows at A[r * row_step + k * k_step].  The
// loops over rows are unrolled, so that the sums stay in registers.
template <int Rows>
__attribute__((target("avx2,fma"))) inline void matmul_relu_tile(
    const float* A, int64_t row_step, int64_t k_step, int K, const float* panel, float* C, int N,
    int cols, bool keep_negative_zero) {
  __m256 sum0[Rows], sum1[Rows];
#pragma GCC unroll 8
  for (int r = 0; r < Rows; ++r) sum0[r] = sum1[r] = _mm256_setzero_ps();
  for (int k = 0; k < K; ++k, A += k_step, panel += kPanelColumns) {
    const __m256 b0 = _mm256_loadu_ps(panel);
    const __m256 b1 = _mm256_loadu_ps(panel + 8);
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r) {
      const __m256 a = _mm256_broadcast_ss(A + r * row_step);
      sum0[r] = _mm256_fmadd_ps(a, b0, sum0[r]);
      sum1[r] = _mm256_fmadd_ps(a, b1, sum1[r]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < Rows; ++r)
    store_relu_row(C + int64_t(r) * N, sum0[r], sum1[r], cols, keep_negative_zero);
}

// Rows begin ... end - 1 of C = ReLU(A B), from B's packed panels, in blocks
// of rows.  When several panels will pass over a block, its full 6-row tiles
// are first copied so that each tile is K x 6 contiguous (its rows' k-th
// elements side by side).  Rows left over at the end of the range go one at
// a time, read where they are.
__attribute__((target("avx2,fma"))) void matmul_relu_rows_avx2(const float* A, const float* packed,
                                                               float* C, int K, int N,
                                                               int64_t begin, int64_t end,
                                                               bool keep_negative_zero) {
  const int panels = (N + kPanelColumns - 1) / kPanelColumns;
  const bool copy_tiles = panels > 1;
  std::vector<float> tiles(copy_tiles ? size_t(std::min<int64_t>(kBlockRows, end - begin)) * K : 0);
  // Element (r, k) of tile t is at tile_rows(t)[r * row_step + k * k_step].
  const int64_t row_step = copy_tiles ? 1 : K;
  const int64_t k_step = copy_tiles ? kTileRows : 1;
  for (int64_t first = begin; first < end; first += kBlockRows) {
    const int64_t last = std::min(end, first + kBlockRows);
    const int64_t full = (last - first) / kTileRows;
    const auto tile_rows = [&](int64_t t) {
      return copy_tiles ? tiles.data() + t * K * kTileRows : A + (first + t * kTileRows) * K;
    };
    if (copy_tiles)
      for (int64_t t = 0; t < full; ++t)
        for (int r = 0; r < kTileRows; ++r) {
          const float* row = A + (first + t * kTileRows + r) * K;
          float* tile = tiles.data() + t * K * kTileRows + r;
          for (int k = 0; k < K; ++k) tile[int64_t(k) * kTileRows] = row[k];
        }
    for (int p = 0; p < panels; ++p) {
      const float* panel = packed + int64_t(p) * K * kPanelColumns;
      const int cols = std::min(kPanelColumns, N - p * kPanelColumns);
      float* c = C + first * N + p * kPanelColumns;
      for (int64_t t = 0; t < full; ++t, c += kTileRows * N)
        matmul_relu_tile<kTileRows>(tile_rows(t), row_step, k_step, K, panel, c, N, cols,
                                    keep_negative_zero);
      for (int64_t r = first + full * kTileRows; r < last; ++r, c += N)
        matmul_relu_tile<1>(A + r * K, K, 1, K, panel, c, N, cols, keep_negative_zero);
    }
  }
}

// C [M, N] = ReLU(A [M, K] x B [K, N]), in parallel over blocks of rows;
// M * N > 0.
void matmul_relu_host(const float* A, const float* B, float* C, int M, int K, int N) {
  const std::vector<float> packed = pack_panels(B, K, N);
  const bool keep_negative_zero = relu_keeps_negative_zero();
  at::parallel_for(0, M, kBlockRows, [&](int64_t begin, int64_t end) {
    matmul_relu_rows_avx2(A, packed.data(), C, K, N, begin, end, keep_negative_zero);
  });
}

}  // namespace
#endif  // !defined(__CUDACC__)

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

#if !defined(__CUDACC__)
// The host path of launch_matmul followed by launch_relu.
at::Tensor host_matmul_relu(const at::Tensor& A, const at::Tensor& B) {
  const int M = static_cast<int>(A.size(0));
  const int K = static_cast<int>(A.size(1));
  const int N = static_cast<int>(B.size(1));
  at::Tensor C = at::zeros({M, N}, at::TensorOptions().device(A.device()).dtype(at::kFloat));
  if (int64_t(M) * N == 0) return C;
  matmul_relu_host(A.data_ptr<float>(), B.data_ptr<float>(), C.data_ptr<float>(), M, K, N);
  return C;
}
#endif

// A two-dimensional float32 tensor on the backend's device (not copied yet).
void check_matrix(const at::Tensor& t, const char* fn, const std::string& arg) {
  lumivox::check_float_tensor(t, fn, arg.c_str());
  TORCH_CHECK_VALUE(t.dim() == 2, fn, ": ", arg, " must be two-dimensional, got shape ",
                    t.sizes());
}

}  // namespace

at::Tensor mlp_network_cuda(at::Tensor input_a, at::Tensor input_b,
                            std::vector<at::Tensor> weights) {
  constexpr const char* fn = "mlp_network_cuda";
  check_matrix(input_a, fn, "input_a");
  check_matrix(input_b, fn, "input_b");
  lumivox::check_same_device(input_b, fn, "input_b", input_a, "input_a");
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
  const lumivox::DeviceGuard guard(input_a.device());
  for (at::Tensor& W : weights) W = W.resolve_neg().contiguous();

  at::Tensor x = at::cat({input_a.resolve_neg(), input_b.resolve_neg()}, -1);
  for (const at::Tensor& W : weights) {
#if !defined(__CUDACC__)
    if (lumivox::use_avx2 && packed_panels_fit(x.size(1), W.size(1))) {
      x = host_matmul_relu(x, W);
      continue;
    }
#endif
    x = launch_matmul(x, W);
    x = launch_relu(x);
  }
  // One wait for all layers; a failure in any of them is reported here.
  lumivox::stream_synchronize();
  lumivox::raise_pending_error(/*print_first=*/true);
  return x;
}
