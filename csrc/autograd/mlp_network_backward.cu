// The network with gradients: a forward that keeps every layer's output for
// the backward, and the backward through the ReLU masks.
//
// Layer j maps X_j [M, K] to H_j = relu(X_j W_j) [M, N] (the last layer
// without the ReLU when last_relu is false), X_0 = cat(a, b) and
// X_j = H_{j-1}.  Given dH_j:
//   dZ_j = dH_j where H_j > 0, else 0   (ReLU'(0) = 0; the last layer without
//                                        a ReLU passes dH straight through)
//   dW_j = X_j^T dZ_j                    [K, N], summed over rows m
//   dX_j = dZ_j W_j^T                    [M, K], summed over columns n
// and dH_{j-1} = dX_j.  Every element of a product is one fused multiply-add
// per step over its sum's index in ascending order from 0.0f, as the forward
// does, with one thread (or one vector lane) per element: no atomics, and
// the same bits at any thread count.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"

// The forward network's argument checks (mlp_network.cu, compiled into this
// module too), so the differentiable network refuses what it refuses.
void mlp_network_check(const char* fn, const at::Tensor& input_a, const at::Tensor& input_b,
                       at::TensorList weights);

at::Tensor mlp_network_cuda(at::Tensor input_a, at::Tensor input_b,
                            std::vector<at::Tensor> weights);

// C [M, N] = A [M, K] B [K, N] without a ReLU: the last layer when it is
// linear.  One thread per element of C in 16 x 16 blocks, columns on x, rows
// on y, as the forward's matmul_kernel.
LUMIVOX_GLOBAL void linear_layer_kernel(const float* A,  // [M, K]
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

// dX [M, K] = dY [M, N] W [K, N]^T, and 0 where mask [M, K] (the layer's
// input, itself a ReLU output) is not positive; mask may be null.  Columns
// (k) on x, rows (m) on y.
LUMIVOX_GLOBAL void matmul_backward_input_kernel(const float* dY,    // [M, N]
                                                 const float* W,     // [K, N]
                                                 const float* mask,  // [M, K] or null
                                                 float* dX,          // [M, K]
                                                 int M, int K, int N) {
  const int row = blockIdx.y * blockDim.y + threadIdx.y;
  const int col = blockIdx.x * blockDim.x + threadIdx.x;
  if (row >= M || col >= K) return;
  float sum = 0.0f;
  for (int n = 0; n < N; ++n) sum = fmaf(dY[row * N + n], W[col * N + n], sum);
  if (mask != nullptr && !(mask[row * K + col] > 0.0f)) sum = 0.0f;
  dX[row * K + col] = sum;
}

// dW [K, N] = X [M, K]^T dY [M, N].  Columns (n) on x, rows (k) on y from
// first_row on (a launch covers at most 65535 blocks of rows).
LUMIVOX_GLOBAL void matmul_backward_weight_kernel(const float* X,   // [M, K]
                                                  const float* dY,  // [M, N]
                                                  float* dW,        // [K, N]
                                                  int M, int K, int N, int first_row) {
  const int row = first_row + int(blockIdx.y * blockDim.y + threadIdx.y);
  const int col = blockIdx.x * blockDim.x + threadIdx.x;
  if (row >= K || col >= N) return;
  float sum = 0.0f;
  for (int m = 0; m < M; ++m) sum = fmaf(X[m * K + row], dY[m * N + col], sum);
  dW[row * N + col] = sum;
}

// The last layer's ReLU: the gradient where the output is positive, else 0.
LUMIVOX_GLOBAL void relu_activation_backward(const float* grad,    // [n]
                                             const float* output,  // [n]
                                             float* result,        // [n]
                                             int n) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= n) return;
  result[t] = output[t] > 0.0f ? grad[t] : 0.0f;
}

#if !defined(__CUDACC__) && defined(__x86_64__)
#include <immintrin.h>

namespace {

// Host paths of the three products on CPUs with AVX2 and FMA, register-
// blocked as the forward's: the sums of a tile of up to 6 rows x 16 columns
// run side by side in twelve vector registers, each still the kernel's
// chain of fused multiply-adds in ascending order from 0.0f.
constexpr int kPanelColumns = 16;
constexpr int kTileRows = 6;
constexpr int kBlockRows = 16 * kTileRows;

// Panels of 16 columns of B, each [R, 16] contiguous (columns past the end
// are zeros whose sums are never stored).  Column c of B, row r, is at
// B[r * r_step + c * c_step]: B itself (r_step = N, c_step = 1) or the
// transpose of a row-major W [C, R] (r_step = 1, c_step = R).
std::vector<float> pack_panels(const float* B, int R, int C, int64_t r_step, int64_t c_step) {
  const int panels = (C + kPanelColumns - 1) / kPanelColumns;
  std::vector<float> packed(size_t(panels) * R * kPanelColumns, 0.0f);
  for (int p = 0; p < panels; ++p) {
    const int cols = std::min(kPanelColumns, C - p * kPanelColumns);
    float* panel = packed.data() + size_t(p) * R * kPanelColumns;
    for (int c = 0; c < cols; ++c) {
      const float* column = B + int64_t(p * kPanelColumns + c) * c_step;
      for (int r = 0; r < R; ++r) panel[int64_t(r) * kPanelColumns + c] = column[r * r_step];
    }
  }
  return packed;
}

// Whether the packed panels of a [R, C] operand stay within twice its size
// (plus a little); a narrow, very tall one runs the kernel instead.
bool packed_panels_fit(int64_t R, int64_t C) {
  const int64_t panels = (C + kPanelColumns - 1) / kPanelColumns;
  return panels * kPanelColumns * R <= 2 * R * C + (int64_t(1) << 20);
}

// Stores a tile row's sums, columns 0 ... cols - 1 (<= 16), each set to 0
// where mask (if not null) is not positive.
__attribute__((target("avx2"))) inline void store_row(float* row, const float* mask, __m256 y0,
                                                      __m256 y1, int cols) {
  const __m256i m0 = lumivox::first_lanes(std::min(cols, 8));
  const __m256i m1 = lumivox::first_lanes(std::max(cols - 8, 0));
  if (mask != nullptr) {
    const __m256 zero = _mm256_setzero_ps();
    y0 = _mm256_and_ps(y0, _mm256_cmp_ps(_mm256_maskload_ps(mask, m0), zero, _CMP_GT_OQ));
    y1 = _mm256_and_ps(y1, _mm256_cmp_ps(_mm256_maskload_ps(mask + 8, m1), zero, _CMP_GT_OQ));
  }
  if (cols == kPanelColumns) {
    _mm256_storeu_ps(row, y0);
    _mm256_storeu_ps(row + 8, y1);
  } else {
    _mm256_maskstore_ps(row, m0, y0);
    _mm256_maskstore_ps(row + 8, m1, y1);
  }
}

// C rows [Rows, cols] = A rows [Rows, R] x panel [R, 16], masked as above,
// with element (r, k) of the rows at A[r * row_step + k * k_step].
template <int Rows>
__attribute__((target("avx2,fma"))) inline void panel_tile(const float* A, int64_t row_step,
                                                           int64_t k_step, int R,
                                                           const float* panel, float* C,
                                                           int64_t ldc, const float* mask,
                                                           int cols) {
  __m256 sum0[Rows], sum1[Rows];
#pragma GCC unroll 8
  for (int r = 0; r < Rows; ++r) sum0[r] = sum1[r] = _mm256_setzero_ps();
  for (int k = 0; k < R; ++k, A += k_step, panel += kPanelColumns) {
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
    store_row(C + r * ldc, mask == nullptr ? nullptr : mask + r * ldc, sum0[r], sum1[r], cols);
}

// Rows begin ... end - 1 of C [M, C] = A [M, R] x B, from B's packed panels,
// in blocks of rows that stay in cache while every panel passes over them.
// When several panels pass over a block, its full 6-row tiles are first
// copied so that each is [R, 6] contiguous (its rows' k-th elements side by
// side); rows left over go one at a time, read where they are.
__attribute__((target("avx2,fma"))) void panel_product_rows(const float* A, const float* packed,
                                                            float* C, const float* mask, int R,
                                                            int cols_total, int64_t begin,
                                                            int64_t end) {
  const int panels = (cols_total + kPanelColumns - 1) / kPanelColumns;
  const bool copy_tiles = panels > 1;
  std::vector<float> tiles(copy_tiles ? size_t(std::min<int64_t>(kBlockRows, end - begin)) * R : 0);
  const int64_t row_step = copy_tiles ? 1 : R;
  const int64_t k_step = copy_tiles ? kTileRows : 1;
  for (int64_t first = begin; first < end; first += kBlockRows) {
    const int64_t last = std::min(end, first + kBlockRows);
    const int64_t full = (last - first) / kTileRows;
    if (copy_tiles)
      for (int64_t t = 0; t < full; ++t)
        for (int r = 0; r < kTileRows; ++r) {
          const float* row = A + (first + t * kTileRows + r) * R;
          float* tile = tiles.data() + t * R * kTileRows + r;
          for (int k = 0; k < R; ++k) tile[int64_t(k) * kTileRows] = row[k];
        }
    for (int p = 0; p < panels; ++p) {
      const float* panel = packed + int64_t(p) * R * kPanelColumns;
      const int cols = std::min(kPanelColumns, cols_total - p * kPanelColumns);
      const int64_t offset = p * kPanelColumns;
      for (int64_t t = 0; t < full; ++t) {
        const int64_t r = first + t * kTileRows;
        const float* a = copy_tiles ? tiles.data() + t * R * kTileRows : A + r * R;
        panel_tile<kTileRows>(a, row_step, k_step, R, panel, C + r * cols_total + offset,
                              cols_total, mask == nullptr ? nullptr : mask + r * cols_total + offset,
                              cols);
      }
      for (int64_t r = first + full * kTileRows; r < last; ++r)
        panel_tile<1>(A + r * R, R, 1, R, panel, C + r * cols_total + offset, cols_total,
                      mask == nullptr ? nullptr : mask + r * cols_total + offset, cols);
    }
  }
}

// C [M, cols] = A [M, R] x B with B's panels packed; in parallel over blocks
// of rows.  M * cols > 0.
void panel_product(const float* A, const std::vector<float>& packed, float* C, const float* mask,
                   int M, int R, int cols) {
  at::parallel_for(0, M, kBlockRows, [&](int64_t begin, int64_t end) {
    panel_product_rows(A, packed.data(), C, mask, R, cols, begin, end);
  });
}

// Rows of X and dY handled together.  A block of X is copied into 6-row
// tiles of dW, each [rows, 6] contiguous, and a 16-column panel of the
// block of dY into [rows, 16], so that the products read both in order from
// the first-level cache instead of one cache line per row.
constexpr int64_t kWeightBlockRows = 128;

// The sums of dW rows k0 ... k0 + valid - 1 (valid <= 6), columns n0 ...
// n0 + cols - 1, continued over a block of rows from the sums stored in dW
// (from 0.0f for the first block).  Storing and reloading a float sum
// between blocks leaves each element's chain of fused multiply-adds
// unchanged; padded rows and columns are summed but never stored.
__attribute__((target("avx2,fma"))) inline void weight_tile(const float* x_tile,
                                                            const float* dy_panel, int64_t rows,
                                                            float* dW, int N, int k0, int valid,
                                                            int n0, int cols, bool first) {
  const __m256i mask0 = lumivox::first_lanes(std::min(cols, 8));
  const __m256i mask1 = lumivox::first_lanes(std::max(cols - 8, 0));
  __m256 sum0[kTileRows], sum1[kTileRows];
#pragma GCC unroll 8
  for (int r = 0; r < kTileRows; ++r) {
    const float* row = dW + int64_t(k0 + r) * N + n0;
    const bool load = !first && r < valid;
    sum0[r] = load ? _mm256_maskload_ps(row, mask0) : _mm256_setzero_ps();
    sum1[r] = load ? _mm256_maskload_ps(row + 8, mask1) : _mm256_setzero_ps();
  }
  for (int64_t m = 0; m < rows; ++m, x_tile += kTileRows, dy_panel += kPanelColumns) {
    const __m256 b0 = _mm256_loadu_ps(dy_panel);
    const __m256 b1 = _mm256_loadu_ps(dy_panel + 8);
#pragma GCC unroll 8
    for (int r = 0; r < kTileRows; ++r) {
      const __m256 a = _mm256_broadcast_ss(x_tile + r);
      sum0[r] = _mm256_fmadd_ps(a, b0, sum0[r]);
      sum1[r] = _mm256_fmadd_ps(a, b1, sum1[r]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < kTileRows; ++r) {
    if (r >= valid) break;
    float* row = dW + int64_t(k0 + r) * N + n0;
    _mm256_maskstore_ps(row, mask0, sum0[r]);
    _mm256_maskstore_ps(row + 8, mask1, sum1[r]);
  }
}

// dW rows k_begin ... k_end - 1 of X^T dY, over all M rows.
__attribute__((target("avx2,fma"))) void weight_product_rows(const float* X, const float* dY,
                                                             float* dW, int64_t M, int K, int N,
                                                             int k_begin, int k_end) {
  const int tiles = (k_end - k_begin + kTileRows - 1) / kTileRows;
  std::vector<float> x_tiles(size_t(tiles) * kWeightBlockRows * kTileRows);
  std::vector<float> dy_panel(size_t(kWeightBlockRows) * kPanelColumns);
  for (int64_t m0 = 0; m0 < M; m0 += kWeightBlockRows) {
    const int64_t rows = std::min(M - m0, kWeightBlockRows);
    for (int t = 0; t < tiles; ++t)
      for (int64_t m = 0; m < rows; ++m)
        for (int r = 0; r < kTileRows; ++r) {
          const int k = k_begin + t * kTileRows + r;
          x_tiles[(size_t(t) * rows + m) * kTileRows + r] = k < k_end ? X[(m0 + m) * K + k] : 0.0f;
        }
    for (int n0 = 0; n0 < N; n0 += kPanelColumns) {
      const int cols = std::min(kPanelColumns, N - n0);
      for (int64_t m = 0; m < rows; ++m) {
        float* dst = dy_panel.data() + m * kPanelColumns;
        std::copy(dY + (m0 + m) * N + n0, dY + (m0 + m) * N + n0 + cols, dst);
        std::fill(dst + cols, dst + kPanelColumns, 0.0f);
      }
      for (int t = 0; t < tiles; ++t) {
        const int k0 = k_begin + t * kTileRows;
        weight_tile(x_tiles.data() + size_t(t) * rows * kTileRows, dy_panel.data(), rows, dW, N,
                    k0, std::min(kTileRows, k_end - k0), n0, cols, m0 == 0);
      }
    }
  }
}

// dW [K, N] = X [M, K]^T dY [M, N], in parallel over tiles of rows of dW.
// M >= 1, K * N > 0.
void weight_product(const float* X, const float* dY, float* dW, int M, int K, int N) {
  const int64_t tiles = (K + kTileRows - 1) / kTileRows;
  at::parallel_for(0, tiles, 1, [&](int64_t begin, int64_t end) {
    weight_product_rows(X, dY, dW, M, K, N, int(begin * kTileRows),
                        int(std::min<int64_t>(K, end * kTileRows)));
  });
}

}  // namespace
#endif  // host x86-64

namespace {

constexpr int kTile = 16;
// CUDA allows at most 65535 blocks on the y dimension, so one launch covers
// at most this many rows; taller outputs are launched tile by tile.
constexpr int64_t kRowsPerLaunch = int64_t(65535) * kTile;

bool use_host_path() {
#if !defined(__CUDACC__) && defined(__x86_64__)
  return lumivox::use_avx2;
#else
  return false;
#endif
}

// C [M, N] = A [M, K] B [K, N]; A and B dense and row-major.
at::Tensor linear_layer(const at::Tensor& A, const at::Tensor& B) {
  const int M = static_cast<int>(A.size(0));
  const int K = static_cast<int>(A.size(1));
  const int N = static_cast<int>(B.size(1));
  at::Tensor C = at::zeros({M, N}, A.options());
  if (int64_t(M) * N == 0) return C;
#if !defined(__CUDACC__) && defined(__x86_64__)
  if (use_host_path() && packed_panels_fit(K, N)) {
    panel_product(A.data_ptr<float>(), pack_panels(B.data_ptr<float>(), K, N, N, 1),
                  C.data_ptr<float>(), nullptr, M, K, N);
    return C;
  }
#endif
  for (int64_t first = 0; first < M; first += kRowsPerLaunch) {
    const int rows = static_cast<int>(std::min<int64_t>(kRowsPerLaunch, M - first));
    LUMIVOX_LAUNCH(linear_layer_kernel, dim3((N + kTile - 1) / kTile, (rows + kTile - 1) / kTile),
                   dim3(kTile, kTile), A.data_ptr<float>() + first * K, B.data_ptr<float>(),
                   C.data_ptr<float>() + first * N, rows, K, N);
  }
  return C;
}

// dX [M, K] = dY [M, N] W^T, W being K rows of N (dense, row-major, maybe
// rows of a larger matrix); zero where mask [M, K] (if defined) is not
// positive.
at::Tensor input_gradient(const at::Tensor& dY, const float* W, int K, const at::Tensor& mask) {
  const int M = static_cast<int>(dY.size(0));
  const int N = static_cast<int>(dY.size(1));
  at::Tensor dX = at::empty({M, K}, dY.options());
  if (int64_t(M) * K == 0) return dX;
  const float* m = mask.defined() ? mask.data_ptr<float>() : nullptr;
#if !defined(__CUDACC__) && defined(__x86_64__)
  if (use_host_path() && packed_panels_fit(N, K)) {
    panel_product(dY.data_ptr<float>(), pack_panels(W, N, K, 1, N), dX.data_ptr<float>(), m, M, N,
                  K);
    return dX;
  }
#endif
  for (int64_t first = 0; first < M; first += kRowsPerLaunch) {
    const int rows = static_cast<int>(std::min<int64_t>(kRowsPerLaunch, M - first));
    LUMIVOX_LAUNCH(matmul_backward_input_kernel,
                   dim3((K + kTile - 1) / kTile, (rows + kTile - 1) / kTile), dim3(kTile, kTile),
                   dY.data_ptr<float>() + first * N, W, m == nullptr ? nullptr : m + first * K,
                   dX.data_ptr<float>() + first * K, rows, K, N);
  }
  return dX;
}

// dW [K, N] = X [M, K]^T dY [M, N], written to K rows of N at dW.
void weight_gradient(const at::Tensor& X, const at::Tensor& dY, float* dW) {
  const int M = static_cast<int>(X.size(0));
  const int K = static_cast<int>(X.size(1));
  const int N = static_cast<int>(dY.size(1));
  if (int64_t(K) * N == 0) return;
#if !defined(__CUDACC__) && defined(__x86_64__)
  if (use_host_path() && M > 0) {
    weight_product(X.data_ptr<float>(), dY.data_ptr<float>(), dW, M, K, N);
    return;
  }
#endif
  for (int64_t first = 0; first < K; first += kRowsPerLaunch) {
    const int rows = static_cast<int>(std::min<int64_t>(kRowsPerLaunch, K - first));
    LUMIVOX_LAUNCH(matmul_backward_weight_kernel,
                   dim3((N + kTile - 1) / kTile, (rows + kTile - 1) / kTile), dim3(kTile, kTile),
                   X.data_ptr<float>(), dY.data_ptr<float>(), dW, M, K, N, int(first));
  }
}

// A two-dimensional float32 tensor on the backend's device (not copied yet).
void check_matrix(const at::Tensor& t, const char* fn, const std::string& arg) {
  lumivox::check_float_tensor(t, fn, arg.c_str());
  TORCH_CHECK_VALUE(t.dim() == 2, fn, ": ", arg, " must be two-dimensional, got shape ",
                    t.sizes());
}


}  // namespace

// Every layer's output, the last one being the network's result (with no
// weights, the joined input).  Layers with a ReLU run mlp_network_cuda on
// their input, one layer at a time, so each output has the forward's bits.
std::vector<at::Tensor> mlp_network_layers(const at::Tensor& input_a, const at::Tensor& input_b,
                                           at::TensorList weights, bool last_relu) {
  constexpr const char* fn = "mlp_network_cuda";
  mlp_network_check(fn, input_a, input_b, weights);
  if (weights.empty()) return {mlp_network_cuda(input_a, input_b, {})};
  const lumivox::DeviceGuard guard(input_a.device());
  const at::Tensor nothing = at::empty({input_a.size(0), 0}, input_a.options());
  std::vector<at::Tensor> layers;
  for (size_t j = 0; j < weights.size(); ++j) {
    const at::Tensor& W = weights[j];
    if (j + 1 < weights.size() || last_relu) {
      layers.push_back(j == 0 ? mlp_network_cuda(input_a, input_b, {W})
                              : mlp_network_cuda(layers.back(), nothing, {W}));
    } else {
      const at::Tensor x =
          j == 0 ? at::cat({input_a.resolve_neg(), input_b.resolve_neg()}, -1) : layers.back();
      layers.push_back(linear_layer(x, W.resolve_neg().contiguous()));
      lumivox::stream_synchronize();
      lumivox::raise_pending_error(/*print_first=*/true);
    }
  }
  return layers;
}

// Gradients for input_a, input_b and every weight matrix, given the
// gradient of the network's result and the layers mlp_network_layers gave.
std::tuple<at::Tensor, at::Tensor, std::vector<at::Tensor>> mlp_network_backward(
    const at::Tensor& grad, const at::Tensor& input_a, const at::Tensor& input_b,
    at::TensorList weights, at::TensorList layers, bool last_relu) {
  constexpr const char* fn = "mlp_network_backward";
  mlp_network_check(fn, input_a, input_b, weights);
  const int64_t M = input_a.size(0);
  const int64_t Ka = input_a.size(1);
  const int64_t Kb = input_b.size(1);
  const size_t L = weights.size();
  TORCH_CHECK_VALUE(layers.size() == std::max<size_t>(L, 1), fn, ": layers must hold ",
                    std::max<size_t>(L, 1), " tensors (one per layer), got ", layers.size());
  for (size_t j = 0; j < layers.size(); ++j) {
    const std::string arg = "layers[" + std::to_string(j) + "]";
    const int64_t width = L == 0 ? Ka + Kb : weights[j].size(1);
    check_matrix(layers[j], fn, arg);
    lumivox::check_same_device(layers[j], fn, arg.c_str(), input_a, "input_a");
    TORCH_CHECK_VALUE(layers[j].size(0) == M && layers[j].size(1) == width, fn, ": ", arg,
                      " must have shape [", M, ", ", width, "], got ", layers[j].sizes());
  }
  check_matrix(grad, fn, "grad");
  lumivox::check_same_device(grad, fn, "grad", input_a, "input_a");
  TORCH_CHECK_VALUE(grad.sizes() == layers.back().sizes(), fn,
                    ": grad must have the result's shape ", layers.back().sizes(), ", got ",
                    grad.sizes());

  const lumivox::DeviceGuard guard(input_a.device());
  const at::Tensor g = lumivox::float_input(grad, fn, "grad");
  std::vector<at::Tensor> grad_weights;
  if (L == 0) {
    // The result is the joined input itself.
    return {g.slice(1, 0, Ka).contiguous(), g.slice(1, Ka).contiguous(), grad_weights};
  }
  const at::Tensor a = lumivox::float_input(input_a, fn, "input_a");
  const at::Tensor b = lumivox::float_input(input_b, fn, "input_b");
  std::vector<at::Tensor> W;
  for (const at::Tensor& w : weights) W.push_back(w.resolve_neg().contiguous());

  // dZ of the last layer.
  at::Tensor dZ = g;
  if (last_relu && g.numel() > 0) {
    const at::Tensor out = layers.back().resolve_neg().contiguous();
    dZ = at::empty(g.sizes(), g.options());
    const int n = static_cast<int>(g.numel());
    LUMIVOX_LAUNCH(relu_activation_backward, dim3(lumivox::num_blocks(n)),
                   dim3(lumivox::kThreadsPerBlock), g.data_ptr<float>(), out.data_ptr<float>(),
                   dZ.data_ptr<float>(), n);
  }
  grad_weights.resize(L);
  at::Tensor grad_a, grad_b;
  for (size_t j = L; j-- > 0;) {
    const int64_t N = W[j].size(1);
    grad_weights[j] = at::zeros({W[j].size(0), N}, g.options());
    float* dW = grad_weights[j].data_ptr<float>();
    const float* w = W[j].data_ptr<float>();
    if (j > 0) {
      const at::Tensor x = layers[j - 1].resolve_neg().contiguous();
      weight_gradient(x, dZ, dW);
      // The input is the previous layer's ReLU output: dZ of that layer.
      dZ = input_gradient(dZ, w, static_cast<int>(x.size(1)), x);
    } else {
      // Rows 0 ... Ka - 1 of W_0 meet input_a, the others input_b.
      weight_gradient(a, dZ, dW);
      weight_gradient(b, dZ, dW + Ka * N);
      grad_a = input_gradient(dZ, w, static_cast<int>(Ka), at::Tensor());
      grad_b = input_gradient(dZ, w + Ka * N, static_cast<int>(Kb), at::Tensor());
    }
  }
  lumivox::stream_synchronize();
  lumivox::raise_pending_error(/*print_first=*/true);
  return {grad_a, grad_b, grad_weights};
}
