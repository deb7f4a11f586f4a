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
// and dH_{j-1} = dX_j.  Every element of dX is one fused multiply-add per
// step over n in ascending order from 0.0f, as the forward's products are.
// dW's sums run over all M rows, so they are split into chunks of
// kWeightChunk (256) rows: each chunk's sum c_i is its own chain of fused
// multiply-adds over its rows in ascending order from 0.0f.  Chunks form
// groups of kChunksPerGroup (8), 2,048 rows: a group's sum is its chunks'
// sums added in order, g_k = ((c_8k + c_8k+1) + c_8k+2) + ..., and dW is
// the groups' sums added in order, ((g_0 + g_1) + g_2) + ..., one rounding
// per addition.  The chunks run in parallel on a GPU; on the host each
// thread takes whole groups, through every layer, so a backward is one
// parallel region whatever M is.  No atomics: the same bits at any thread
// count and on both backends.
#include <algorithm>
#include <array>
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

// Its check of a matrix argument.
void mlp_network_check_matrix(const at::Tensor& t, const char* fn, const std::string& arg);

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

// Rows per chunk of dW's sums, and chunks per group (see the top of this
// file).
constexpr int kWeightChunk = 256;
constexpr int kChunksPerGroup = 8;
// dW's tiles: 64 x 64 elements per block of 16 x 16 threads, each thread
// holding 4 x 4 sums (rows k = ty + 16 i, columns n = tx + 16 j of the tile),
// the rows m staged 16 at a time.
constexpr int kWeightTile = 64;
constexpr int kWeightStage = 16;

// The sums of dW [K, N] = X [M, K]^T dY [M, N] over one chunk of rows each:
// block (x, y, z) computes the tile at columns 64 x, rows first_row + 64 y
// of chunk first_chunk + z, into partial + z K N ([K, N] per chunk).  Each
// sum runs over the chunk's rows m in ascending order from 0.0f.
// On a GPU the block stages 16 rows of X's and dY's tile columns in shared
// memory (loads coalesced along k and n) and every thread reads its 4 + 4
// values per row from there; the host runtime runs a block's threads one
// after another, so there each thread reads its values straight from X and
// dY, with the same arithmetic.
LUMIVOX_GLOBAL void matmul_backward_weight_kernel(const float* X,   // [M, K]
                                                  const float* dY,  // [M, N]
                                                  float* partial,   // [chunks, K, N]
                                                  int M, int K, int N, int first_row,
                                                  int first_chunk) {
  const int tx = int(threadIdx.x), ty = int(threadIdx.y);
  const int k0 = first_row + int(blockIdx.y) * kWeightTile;
  const int n0 = int(blockIdx.x) * kWeightTile;
  const int m_begin = (first_chunk + int(blockIdx.z)) * kWeightChunk;
  const int64_t chunk_end = int64_t(m_begin) + kWeightChunk;
  const int m_end = chunk_end < M ? int(chunk_end) : M;
  float sum[4][4];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) sum[i][j] = 0.0f;
#if defined(__CUDACC__)
  __shared__ float xs[kWeightStage][kWeightTile];
  __shared__ float ys[kWeightStage][kWeightTile];
  const int t = ty * 16 + tx;
  for (int m0 = m_begin; m0 < m_end; m0 += kWeightStage) {
    // 16 x 64 floats of each: 4 per thread, consecutive threads on
    // consecutive columns.
    for (int e = t; e < kWeightStage * kWeightTile; e += 256) {
      const int r = e / kWeightTile, c = e % kWeightTile;
      const int m = m0 + r;
      xs[r][c] = m < m_end && k0 + c < K ? X[m * K + k0 + c] : 0.0f;
      ys[r][c] = m < m_end && n0 + c < N ? dY[m * N + n0 + c] : 0.0f;
    }
    __syncthreads();
    const int rows = min(kWeightStage, m_end - m0);
    for (int r = 0; r < rows; ++r) {
      float x[4], y[4];
      for (int i = 0; i < 4; ++i) x[i] = xs[r][ty + 16 * i];
      for (int j = 0; j < 4; ++j) y[j] = ys[r][tx + 16 * j];
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) sum[i][j] = fmaf(x[i], y[j], sum[i][j]);
    }
    __syncthreads();
  }
#else
  // A thread whose first element lies outside dW has none inside.
  if (k0 + ty >= K || n0 + tx >= N) return;
  for (int m = m_begin; m < m_end; ++m) {
    float x[4], y[4];
    for (int i = 0; i < 4; ++i) x[i] = k0 + ty + 16 * i < K ? X[m * K + k0 + ty + 16 * i] : 0.0f;
    for (int j = 0; j < 4; ++j) y[j] = n0 + tx + 16 * j < N ? dY[m * N + n0 + tx + 16 * j] : 0.0f;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) sum[i][j] = fmaf(x[i], y[j], sum[i][j]);
  }
#endif
  float* out = partial + int64_t(blockIdx.z) * K * N;
  for (int i = 0; i < 4; ++i) {
    const int k = k0 + ty + 16 * i;
    if (k >= K) break;
    for (int j = 0; j < 4; ++j) {
      const int n = n0 + tx + 16 * j;
      if (n < N) out[k * N + n] = sum[i][j];
    }
  }
}

// The sums of chunks first_chunk ... first_chunk + count - 1, partial
// [count, n], added in the order of the top of this file: group [n] holds
// the sum of the group in progress (carried from the launch before when a
// group spans two), dW [n] the groups' sum so far; a group is added to dW
// at its last chunk or at the last of all chunks (last_chunk).
LUMIVOX_GLOBAL void matmul_backward_weight_add_kernel(float* dW, float* group,
                                                      const float* partial, int first_chunk,
                                                      int count, int last_chunk, int n) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= n) return;
  float g = first_chunk % kChunksPerGroup == 0 ? 0.0f : group[t];
  float total = first_chunk == 0 ? 0.0f : dW[t];
  for (int c = 0; c < count; ++c) {
    const int chunk = first_chunk + c;
    const float value = partial[int64_t(c) * n + t];
    g = chunk % kChunksPerGroup == 0 ? value : g + value;
    if (chunk % kChunksPerGroup == kChunksPerGroup - 1 || chunk == last_chunk)
      total = chunk < kChunksPerGroup ? g : total + g;
  }
  group[t] = g;
  dW[t] = total;
}

// One layer of the network with gradients, C = X W with X the two matrices
// a [M, Ka] and b [M, Kb] side by side (the joined input without a copy;
// Kb = 0 after the first layer), then relu_activation's fmaxf(0.0f, .) when
// relu.  The sum runs over k in ascending order from 0.0f with one fused
// multiply-add per step, as matmul_kernel's over the joined input, so every
// element has the forward's bits.  Columns on x, rows on y.
LUMIVOX_GLOBAL void matmul_joined_kernel(const float* a,  // [M, Ka]
                                         const float* b,  // [M, Kb]
                                         const float* W,  // [Ka + Kb, N]
                                         float* C,        // [M, N]
                                         int M, int Ka, int Kb, int N, bool relu) {
  const int row = blockIdx.y * blockDim.y + threadIdx.y;
  const int col = blockIdx.x * blockDim.x + threadIdx.x;
  if (row >= M || col >= N) return;
  float sum = 0.0f;
  for (int k = 0; k < Ka; ++k) sum = fmaf(a[row * Ka + k], W[k * N + col], sum);
  for (int k = 0; k < Kb; ++k) sum = fmaf(b[row * Kb + k], W[(Ka + k) * N + col], sum);
  C[row * N + col] = relu ? fmaxf(0.0f, sum) : sum;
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
#include "runtime/lumivox_gemm.h"

// The forward network's host path (mlp_network.cu), writing the outputs of
// the layers that outputs names.
void mlp_network_host(const float* a, int Ka, const float* b, int Kb, int64_t M,
                      const std::vector<const float*>& weights, const std::vector<int>& widths,
                      const std::vector<float*>& outputs, bool last_relu);

namespace {

namespace gemm = lumivox::gemm;

// Rows m per step of dW's sums: a tile's columns of X and its panel of dZ
// over these rows stay in the first-level cache while it runs over them.
// It divides kWeightChunk, so a step never spans two chunks.
constexpr int64_t kWeightRows = 128;
static_assert(kWeightChunk % kWeightRows == 0, "steps of dW's sums within one chunk");

// Floats of the groups' sums kept at once (64 MB): a taller network runs
// as several parallel regions of whole groups.
constexpr int64_t kGroupWorkspace = int64_t(1) << 24;

// The sum of one chunk's rows, dW rows [count, N] = X^T dZ over rows
// [rows]: element (k, m) of X^T at X[m * x_row + k], dZ [rows, N]
// row-major; kWeightRows rows of m at a time, the first step's sums stored
// and the next ones continued, which leaves each sum one chain.
void chunk_sums(const float* X, int64_t x_row, int64_t rows, const float* dZ, int N, int count,
                float* sums) {
  for (int64_t m = 0; m < rows; m += kWeightRows) {
    const int64_t step = std::min(kWeightRows, rows - m);
    const gemm::Panels block = gemm::panels_in_place(dZ + m * N, int(step), N);
    if (m == 0)
      gemm::multiply_rows(X + m * x_row, 1, x_row, count, block, sums, N, gemm::Store{});
    else
      gemm::multiply_rows(X + m * x_row, 1, x_row, count, block, sums, N, gemm::Continue{});
  }
}

// The host path of the backward (CPUs with AVX2 and FMA), on the register
// tiles of lumivox_gemm.h, which keep each element the kernels' chain of
// fused multiply-adds in ascending order from 0.0f.  The threads split the
// rows in whole groups of kWeightChunk * kChunksPerGroup rows, and each
// takes its groups' chunks through every layer, last to first, so a
// chunk's dZ stays in the cache from layer to layer and nothing waits for
// the other threads until the end: then the groups' sums are added in
// order.  Every element has the kernels' sum and the same bits at any
// thread count.  g [M, widths.back()], a [M, Ka], b [M, Kb], W[j]
// [widths[j], widths[j + 1]], layers[j] layer j's output; grad_a, grad_b
// (if not null) and grad_W (if not empty) receive the gradients.  M > 0.
void network_backward_host(const float* g, const float* a, int Ka, const float* b, int Kb,
                           int64_t M, const std::vector<const float*>& W,
                           const std::vector<const float*>& layers,
                           const std::vector<int>& widths, bool last_relu, float* grad_a,
                           float* grad_b, const std::vector<float*>& grad_W) {
  const size_t L = W.size();
  // W_j^T for dX_j = dZ_j W_j^T; W_0's rows for a and for b apart.
  std::vector<std::vector<float>> storage(L + 1);
  std::vector<gemm::Panels> Wt;
  for (size_t j = 0; j < L; ++j) {
    const int K = j == 0 ? Ka : widths[j], N = widths[j + 1];
    Wt.push_back(gemm::pack_panels(storage[j], W[j], 1, N, N, K));
  }
  const gemm::Panels Wt_b = gemm::pack_panels(storage[L], W[0] + int64_t(Ka) * widths[1], 1,
                                              widths[1], widths[1], Kb);
  const int64_t widest = std::max<int64_t>(1, *std::max_element(widths.begin(), widths.end()));
  // Layer j's sums at offset[j] of a group's [sum_j K_j N_j] floats.
  std::vector<int64_t> offset{0};
  for (size_t j = 0; j < L; ++j) offset.push_back(offset[j] + int64_t(widths[j]) * widths[j + 1]);
  const int64_t per_group = grad_W.empty() ? 0 : offset[L];
  constexpr int64_t kGroupRows = int64_t(kWeightChunk) * kChunksPerGroup;
  const int64_t groups = (M + kGroupRows - 1) / kGroupRows;
  const int64_t batch =
      per_group == 0 ? groups : std::clamp<int64_t>(kGroupWorkspace / per_group, 1, groups);
  std::vector<float> workspace(size_t(std::min(batch, groups) * per_group));

  for (int64_t first_group = 0; first_group < groups; first_group += batch) {
    const int64_t count = std::min(batch, groups - first_group);
    at::parallel_for(0, count, 1, [&](int64_t begin, int64_t end) {
      std::vector<float> dz_storage, dx_storage, chunk_storage;
      float* dz = gemm::aligned_floats(dz_storage, size_t(kWeightChunk * widest));
      float* dx = gemm::aligned_floats(dx_storage, size_t(kWeightChunk * widest));
      float* chunk = gemm::aligned_floats(chunk_storage, size_t(per_group));
      for (int64_t group = begin; group < end; ++group) {
        float* sums = workspace.data() + group * per_group;
        const int64_t group_first = (first_group + group) * kGroupRows;
        for (int64_t first = group_first; first < std::min(M, group_first + kGroupRows);
             first += kWeightChunk) {
          const int64_t rows = std::min<int64_t>(kWeightChunk, M - first);
          const bool first_chunk = first == group_first;
          // dZ of the last layer.
          const int N_last = widths[L];
          const float* dZ = g + first * N_last;
          if (last_relu) {
            const float* out = layers[L - 1] + first * N_last;
            for (int64_t i = 0; i < rows * N_last; ++i) dz[i] = out[i] > 0.0f ? dZ[i] : 0.0f;
            dZ = dz;
          }
          for (size_t j = L; j-- > 0;) {
            const int K = widths[j], N = widths[j + 1];
            if (per_group > 0) {
              // The chunk's sums: the group's own for its first chunk,
              // else added to them.
              float* target = (first_chunk ? sums : chunk) + offset[j];
              if (j > 0) {
                chunk_sums(layers[j - 1] + first * K, K, rows, dZ, N, K, target);
              } else {
                chunk_sums(a + first * Ka, Ka, rows, dZ, N, Ka, target);
                chunk_sums(b + first * Kb, Kb, rows, dZ, N, Kb, target + int64_t(Ka) * N);
              }
              if (!first_chunk) {
                float* s = sums + offset[j];
                for (int64_t i = 0; i < int64_t(K) * N; ++i) s[i] = s[i] + target[i];
              }
            }
            if (j > 0) {
              // The input is the previous layer's ReLU output: dX is that
              // layer's dZ.
              const float* X = layers[j - 1] + first * K;
              gemm::multiply_rows(dZ, N, 1, rows, Wt[j], dx, K, gemm::ZeroWhereNotPositive{dx, X});
              std::swap(dz, dx);
              dZ = dz;
            } else {
              if (grad_a != nullptr)
                gemm::multiply_rows(dZ, N, 1, rows, Wt[0], grad_a + first * Ka, Ka, gemm::Store{});
              if (grad_b != nullptr)
                gemm::multiply_rows(dZ, N, 1, rows, Wt_b, grad_b + first * Kb, Kb, gemm::Store{});
            }
          }
        }
      }
    });
    // The groups' sums, in order.
    if (per_group > 0) {
      at::parallel_for(0, per_group, 4096, [&](int64_t begin, int64_t end) {
        for (size_t j = 0; j < L; ++j) {
          const int64_t lo = std::max(begin, offset[j]), hi = std::min(end, offset[j + 1]);
          for (int64_t i = lo; i < hi; ++i) {
            float& dW = grad_W[j][i - offset[j]];
            float total = first_group == 0 ? workspace[size_t(i)] : dW + workspace[size_t(i)];
            for (int64_t group = 1; group < count; ++group)
              total = total + workspace[size_t(group * per_group + i)];
            dW = total;
          }
        }
      });
    }
  }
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

// dX [M, K] = dY [M, N] W^T, W being K rows of N (dense, row-major, maybe
// rows of a larger matrix); zero where mask [M, K] (if defined) is not
// positive.
at::Tensor input_gradient(const at::Tensor& dY, const float* W, int K, const at::Tensor& mask) {
  const int M = static_cast<int>(dY.size(0));
  const int N = static_cast<int>(dY.size(1));
  at::Tensor dX = at::empty({M, K}, dY.options());
  if (int64_t(M) * K == 0) return dX;
  const float* m = mask.defined() ? mask.data_ptr<float>() : nullptr;
  for (int64_t first = 0; first < M; first += kRowsPerLaunch) {
    const int rows = static_cast<int>(std::min<int64_t>(kRowsPerLaunch, M - first));
    LUMIVOX_LAUNCH(matmul_backward_input_kernel,
                   dim3((unsigned(K) + kTile - 1) / kTile, (unsigned(rows) + kTile - 1) / kTile),
                   dim3(kTile, kTile), dY.data_ptr<float>() + first * N, W,
                   m == nullptr ? nullptr : m + first * K, dX.data_ptr<float>() + first * K,
                   rows, K, N);
  }
  return dX;
}

// One layer by matmul_joined_kernel: [M, N] from a [M, Ka], b [M, Kb] (both
// dense) and W [Ka + Kb, N] (dense).
at::Tensor joined_layer(const at::Tensor& a, const at::Tensor& b, const at::Tensor& W,
                        bool relu) {
  const int M = static_cast<int>(a.size(0));
  const int Ka = static_cast<int>(a.size(1));
  const int Kb = static_cast<int>(b.size(1));
  const int N = static_cast<int>(W.size(1));
  at::Tensor C = at::empty({M, N}, a.options());
  if (int64_t(M) * N == 0) return C;
  for (int64_t first = 0; first < M; first += kRowsPerLaunch) {
    const int rows = static_cast<int>(std::min<int64_t>(kRowsPerLaunch, M - first));
    LUMIVOX_LAUNCH(matmul_joined_kernel,
                   dim3((unsigned(N) + kTile - 1) / kTile, (unsigned(rows) + kTile - 1) / kTile),
                   dim3(kTile, kTile), a.data_ptr<float>() + first * Ka,
                   b.data_ptr<float>() + first * Kb, W.data_ptr<float>(),
                   C.data_ptr<float>() + first * N, rows, Ka, Kb, N, relu);
  }
  return C;
}

// Chunks' sums waiting to be added to dW take at most this many floats (or
// one chunk's [K, N] for larger dW): 64 MB.
constexpr int64_t kWeightWorkspace = int64_t(1) << 24;
// Rows k of dW per launch: CUDA allows at most 65535 blocks on y.
constexpr int64_t kWeightRowsPerLaunch = int64_t(65535) * kWeightTile;

// The sums of chunks first_chunk ... first_chunk + chunks - 1 into partial
// [chunks, K, N].
void launch_weight_chunks(const float* X, const float* dY, float* partial, int M, int K, int N,
                          int64_t first_chunk, int64_t chunks) {
  for (int64_t first = 0; first < K; first += kWeightRowsPerLaunch) {
    const int rows = static_cast<int>(std::min<int64_t>(kWeightRowsPerLaunch, K - first));
    const dim3 grid((unsigned(N) + kWeightTile - 1) / kWeightTile,
                    (unsigned(rows) + kWeightTile - 1) / kWeightTile, unsigned(chunks));
    LUMIVOX_LAUNCH(matmul_backward_weight_kernel, grid, dim3(16, 16), X, dY, partial, M, K, N,
                   int(first), int(first_chunk));
  }
}

// dW [K, N] = X [M, K]^T dY [M, N], written to K rows of N at dW, in the
// order of the top of this file: the chunks' sums, as many at once as the
// workspace holds, each batch added to the groups' sums in chunk order.
void weight_gradient(const at::Tensor& X, const at::Tensor& dY, float* dW) {
  const int M = static_cast<int>(X.size(0));
  const int K = static_cast<int>(X.size(1));
  const int N = static_cast<int>(dY.size(1));
  const int64_t KN = int64_t(K) * N;
  if (KN == 0) return;
  const float* x = X.data_ptr<float>();
  const float* dy = dY.data_ptr<float>();
  // With no rows, one chunk of empty sums: dW is 0.
  const int64_t chunks = std::max<int64_t>(1, (int64_t(M) + kWeightChunk - 1) / kWeightChunk);
  const int64_t batch = std::clamp<int64_t>(kWeightWorkspace / KN, 1, std::min<int64_t>(chunks, 65535));
  // The batch's chunks, then the group in progress.
  at::Tensor workspace = at::empty({(batch + 1) * KN}, X.options());
  float* partial = workspace.data_ptr<float>();
  float* group = partial + batch * KN;
  for (int64_t c = 0; c < chunks; c += batch) {
    const int64_t count = std::min(batch, chunks - c);
    launch_weight_chunks(x, dy, partial, M, K, N, c, count);
    const int n = static_cast<int>(KN);
    LUMIVOX_LAUNCH(matmul_backward_weight_add_kernel, dim3(lumivox::num_blocks(n)),
                   dim3(lumivox::kThreadsPerBlock), dW, group, partial, int(c), int(count),
                   int(chunks - 1), n);
  }
}

}  // namespace

#if !defined(__CUDACC__) && defined(__x86_64__)
namespace {

// One pass of the forward's host path over dense a and b and at least one
// weight matrix: every layer written to its own tensor, or (every_layer
// false) only the last, the others kept in the pass's block buffers and
// left undefined here.
std::vector<at::Tensor> host_layers(const at::Tensor& a, const at::Tensor& b,
                                    at::TensorList weights, bool last_relu, bool every_layer) {
  const int64_t M = a.size(0);
  std::vector<at::Tensor> W, layers;
  std::vector<const float*> matrices;
  std::vector<float*> outputs;
  std::vector<int> widths{static_cast<int>(a.size(1) + b.size(1))};
  for (size_t j = 0; j < weights.size(); ++j) {
    const at::Tensor& w = weights[j];
    W.push_back(w.resolve_neg().contiguous());
    layers.push_back(every_layer || j + 1 == weights.size()
                         ? at::empty({M, w.size(1)}, a.options())
                         : at::Tensor());
    matrices.push_back(W.back().data_ptr<float>());
    outputs.push_back(layers.back().defined() ? layers.back().data_ptr<float>() : nullptr);
    widths.push_back(static_cast<int>(w.size(1)));
  }
  if (M > 0)
    mlp_network_host(a.data_ptr<float>(), static_cast<int>(a.size(1)), b.data_ptr<float>(),
                     static_cast<int>(b.size(1)), M, matrices, widths, outputs, last_relu);
  return layers;
}

}  // namespace
#endif

// Every layer's output, the last one being the network's result (with no
// weights, the joined input).  Each output has the forward's bits
// (mlp_network_cuda's).  Nothing waits for the kernels: a refused launch is
// reported at once, a fault while they run at the next wait.
std::vector<at::Tensor> mlp_network_layers(const at::Tensor& input_a, const at::Tensor& input_b,
                                           at::TensorList weights, bool last_relu) {
  constexpr const char* fn = "mlp_network_cuda";
  mlp_network_check(fn, input_a, input_b, weights);
  if (weights.empty()) return {at::cat({input_a.resolve_neg(), input_b.resolve_neg()}, -1)};
  const lumivox::DeviceGuard guard(input_a.device());
  const at::Tensor a = input_a.resolve_neg().contiguous();
  const at::Tensor b = input_b.resolve_neg().contiguous();
  const int64_t M = a.size(0);
#if !defined(__CUDACC__) && defined(__x86_64__)
  if (use_host_path()) return host_layers(a, b, weights, last_relu, /*every_layer=*/true);
#endif
  // The first layer reads a and b where they lie, each later one the layer
  // before it; the ReLU is part of each layer's kernel.
  const at::Tensor nothing = at::empty({M, 0}, a.options());
  std::vector<at::Tensor> layers;
  for (size_t j = 0; j < weights.size(); ++j) {
    const bool relu = j + 1 < weights.size() || last_relu;
    const at::Tensor W = weights[j].resolve_neg().contiguous();
    layers.push_back(j == 0 ? joined_layer(a, b, W, relu)
                            : joined_layer(layers.back(), nothing, W, relu));
  }
  lumivox::raise_pending_error(/*print_first=*/true);
  return layers;
}

// The network's result alone, with the bits of mlp_network_layers' last
// output, for passes that want no gradient: on the host the inner layers
// stay in the forward's cache-sized block buffers instead of tensors of
// their own, so a tall call writes one output instead of every layer's
// (three times as fast at a quarter of a million rows, on the
// 2-core machine of the project's benchmarks).
at::Tensor mlp_network_result(const at::Tensor& input_a, const at::Tensor& input_b,
                              at::TensorList weights, bool last_relu) {
#if !defined(__CUDACC__) && defined(__x86_64__)
  if (use_host_path() && !weights.empty()) {
    mlp_network_check("mlp_network_cuda", input_a, input_b, weights);
    const lumivox::DeviceGuard guard(input_a.device());
    return host_layers(input_a.resolve_neg().contiguous(), input_b.resolve_neg().contiguous(),
                       weights, last_relu, /*every_layer=*/false)
        .back();
  }
#endif
  return mlp_network_layers(input_a, input_b, weights, last_relu).back();
}

// Gradients for input_a, input_b and every weight matrix, given the
// gradient of the network's result and the layers mlp_network_layers gave.
// output_mask says which of the three (input_a, input_b, the weights) are
// wanted; the others are not computed and come back empty (a tensor of
// shape [0], no weight gradients), so a caller that needs only the
// weights' gradients skips the first layer's input products.
std::tuple<at::Tensor, at::Tensor, std::vector<at::Tensor>> mlp_network_backward(
    const at::Tensor& grad, const at::Tensor& input_a, const at::Tensor& input_b,
    at::TensorList weights, at::TensorList layers, bool last_relu,
    std::array<bool, 3> output_mask) {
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
    mlp_network_check_matrix(layers[j], fn, arg);
    lumivox::check_same_device(layers[j], fn, arg.c_str(), input_a, "input_a");
    TORCH_CHECK_VALUE(layers[j].size(0) == M && layers[j].size(1) == width, fn, ": ", arg,
                      " must have shape [", M, ", ", width, "], got ", layers[j].sizes());
  }
  mlp_network_check_matrix(grad, fn, "grad");
  lumivox::check_same_device(grad, fn, "grad", input_a, "input_a");
  TORCH_CHECK_VALUE(grad.sizes() == layers.back().sizes(), fn,
                    ": grad must have the result's shape ", layers.back().sizes(), ", got ",
                    grad.sizes());

  const lumivox::DeviceGuard guard(input_a.device());
  const at::Tensor g = lumivox::float_input(grad, fn, "grad");
  const bool need_a = output_mask[0], need_b = output_mask[1], need_weights = output_mask[2];
  // An empty tensor of its own for each gradient not asked for (outputs do
  // not alias).
  const auto skipped = [&] { return at::empty({0}, g.options()); };
  std::vector<at::Tensor> grad_weights;
  if (L == 0) {
    // The result is the joined input itself.
    return {need_a ? g.slice(1, 0, Ka).contiguous() : skipped(),
            need_b ? g.slice(1, Ka).contiguous() : skipped(), grad_weights};
  }
  const at::Tensor a = lumivox::float_input(input_a, fn, "input_a");
  const at::Tensor b = lumivox::float_input(input_b, fn, "input_b");
  std::vector<at::Tensor> W;
  for (const at::Tensor& w : weights) W.push_back(w.resolve_neg().contiguous());
  if (need_weights) grad_weights.resize(L);
  at::Tensor grad_a = need_a ? at::Tensor() : skipped();
  at::Tensor grad_b = need_b ? at::Tensor() : skipped();

#if !defined(__CUDACC__) && defined(__x86_64__)
  if (use_host_path()) {
    if (need_a) grad_a = at::empty({M, Ka}, g.options());
    if (need_b) grad_b = at::empty({M, Kb}, g.options());
    std::vector<at::Tensor> X;
    std::vector<const float*> matrices, outputs;
    std::vector<float*> dW;
    std::vector<int> widths{static_cast<int>(Ka + Kb)};
    for (size_t j = 0; j < L; ++j) {
      X.push_back(layers[j].resolve_neg().contiguous());
      matrices.push_back(W[j].data_ptr<float>());
      outputs.push_back(X[j].data_ptr<float>());
      widths.push_back(static_cast<int>(W[j].size(1)));
      if (need_weights) {
        // With no rows every sum is 0.0f.
        grad_weights[j] = M > 0 ? at::empty(W[j].sizes(), g.options())
                                : at::zeros(W[j].sizes(), g.options());
        dW.push_back(grad_weights[j].data_ptr<float>());
      }
    }
    if (M > 0)
      network_backward_host(g.data_ptr<float>(), a.data_ptr<float>(), static_cast<int>(Ka),
                            b.data_ptr<float>(), static_cast<int>(Kb), M, matrices, outputs,
                            widths, last_relu, need_a ? grad_a.data_ptr<float>() : nullptr,
                            need_b ? grad_b.data_ptr<float>() : nullptr, dW);
    return {grad_a, grad_b, grad_weights};
  }
#endif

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
  for (size_t j = L; j-- > 0;) {
    const int64_t N = W[j].size(1);
    float* dW = nullptr;
    if (need_weights) {
      grad_weights[j] = at::empty({W[j].size(0), N}, g.options());
      dW = grad_weights[j].data_ptr<float>();
    }
    const float* w = W[j].data_ptr<float>();
    if (j > 0) {
      const at::Tensor x = layers[j - 1].resolve_neg().contiguous();
      if (need_weights) weight_gradient(x, dZ, dW);
      // The input is the previous layer's ReLU output: dZ of that layer.
      dZ = input_gradient(dZ, w, static_cast<int>(x.size(1)), x);
    } else {
      // Rows 0 ... Ka - 1 of W_0 meet input_a, the others input_b.
      if (need_weights) {
        weight_gradient(a, dZ, dW);
        weight_gradient(b, dZ, dW + Ka * N);
      }
      if (need_a) grad_a = input_gradient(dZ, w, static_cast<int>(Ka), at::Tensor());
      if (need_b) grad_b = input_gradient(dZ, w + Ka * N, static_cast<int>(Kb), at::Tensor());
    }
  }
  lumivox::raise_pending_error(/*print_first=*/true);
  return {grad_a, grad_b, grad_weights};
}
