// Gradients of the grid field operator (grid_field.cu): for the table, both
// networks' weights and the colour input, given the gradients of the
// density network's result [M, Nd] and the colour network's [M, Nc].
//
// The density network's result meets two gradients: the caller's, and
// (columns 1 ... Nd - 1) the colour network's for its joined input; they
// are added, grad + 0 in column 0 and grad + d_features in the others, as
// autograd adds the gradients of the two slices when the operators are
// composed.  Each network's backward has mlp_network_backward's bits (its
// weight sums in chunks of 256 rows, groups of 8 chunks, the groups added
// in order), and the table's gradient is hash_grid_encoding_backward's, on
// the gradient of the encoding.
//
// The host path (CPUs with AVX2 and FMA) takes each chunk of rows through
// the colour network's backward, the join, and the density network's
// backward while the chunk's gradients are in the cache, threads taking
// whole groups; only the encoding's gradient is written out in full, for
// the table's ordered adds.  Other builds run the composed backwards.
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/ops/add.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>

#if !defined(__CUDACC__)
#include <ATen/Parallel.h>
#endif

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"

std::vector<int32_t> grid_field_check(const char* fn, const at::Tensor& points,
                                      const at::Tensor& table, double base_resolution,
                                      double per_level_scale, at::TensorList density_weights,
                                      const at::Tensor& colour_input,
                                      at::TensorList colour_weights, std::vector<int>& density,
                                      std::vector<int>& colour);
void mlp_network_check_matrix(const at::Tensor& t, const char* fn, const std::string& arg);
void grid_field_check_encoding(const char* fn, const at::Tensor& encoded,
                               const at::Tensor& points, int width);
at::Tensor hash_grid_encoding_backward(const at::Tensor& grad, const at::Tensor& points,
                                       const at::Tensor& table, double base_resolution,
                                       double per_level_scale);
std::tuple<at::Tensor, at::Tensor, std::vector<at::Tensor>> mlp_network_backward(
    const at::Tensor& grad, const at::Tensor& input_a, const at::Tensor& input_b,
    at::TensorList weights, at::TensorList layers, bool last_relu,
    std::array<bool, 3> output_mask);

#if defined(__x86_64__) && !defined(__CUDACC__)
#include "runtime/lumivox_gemm.h"

void hash_grid_encoding_backward_host(const float* grad, int64_t grad_row, int64_t grad_level,
                                      const float* points, const int* resolutions, int N, int L,
                                      int T, int F, float* grad_table);

namespace {

namespace gemm = lumivox::gemm;

// mlp_network_backward's schedule of the weights' sums: chunks of 256 rows,
// each summed kWeightRows rows at a time, groups of 8 chunks.
constexpr int64_t kWeightChunk = 256;
constexpr int64_t kChunksPerGroup = 8;
constexpr int64_t kWeightRows = 128;
constexpr int64_t kGroupRows = kWeightChunk * kChunksPerGroup;
// Floats of the groups' sums kept at once (64 MB).
constexpr int64_t kGroupWorkspace = int64_t(1) << 24;

// dW rows [count, N] = X^T dZ over `rows` rows; element (k, m) of X^T at
// X[m * x_row + k], dZ [rows, N] row-major; the first kWeightRows rows'
// sums stored and the next ones continued, each sum one chain.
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

// One network's part of a backward: its transposed weights, its layers'
// outputs and where its sums go in a group's workspace.
struct Network {
  std::vector<int> widths;
  std::vector<const float*> layers;  // layer j's output [M, widths[j + 1]]
  std::vector<gemm::Panels> Wt;      // W_j^T; W_0's first Ka rows only
  gemm::Panels Wt_b{};               // W_0's rows after Ka, transposed
  std::vector<int64_t> offset;       // layer j's sums in a group's workspace
  std::vector<std::vector<float>> storage;

  Network(const std::vector<at::Tensor>& W, const std::vector<int>& w, int Ka,
          const std::vector<at::Tensor>& outputs, int64_t first_offset)
      : widths(w), storage(W.size() + 1) {
    const size_t L = W.size();
    for (size_t j = 0; j < L; ++j) {
      const int K = j == 0 ? Ka : widths[j], N = widths[j + 1];
      Wt.push_back(gemm::pack_panels(storage[j], W[j].data_ptr<float>(), 1, N, N, K));
      layers.push_back(outputs[j].data_ptr<float>());
    }
    Wt_b = gemm::pack_panels(storage[L], W[0].data_ptr<float>() + int64_t(Ka) * widths[1], 1,
                             widths[1], widths[1], widths[0] - Ka);
    offset.push_back(first_offset);
    for (size_t j = 0; j < L; ++j) offset.push_back(offset[j] + int64_t(widths[j]) * widths[j + 1]);
  }

  // Rows first ... first + rows - 1 (one chunk), from dZ of the last layer
  // [rows, N_last]: the chunk's weight sums into `sums` (the group's) or
  // `chunk` then added to them (sums null: none), and the gradients of the
  // joined input's two parts into grad_a [rows, Ka] and grad_b [rows, Kb]
  // (null: not wanted).  Input a's element (m, k) is at a[m * a_row + k].
  // dz and dx: buffers of the chunk's rows at the widest layer; dZ may be dz.
  void chunk_backward(const float* dZ, const float* a, int64_t a_row, int Ka, const float* b,
                      int64_t first, int64_t rows, bool first_chunk, float* sums, float* chunk,
                      float* dz, float* dx, float* grad_a, float* grad_b) const {
    const int Kb = widths[0] - Ka;
    for (size_t j = Wt.size(); j-- > 0;) {
      const int K = widths[j], N = widths[j + 1];
      if (sums != nullptr) {
        float* target = (first_chunk ? sums : chunk) + offset[j];
        if (j > 0) {
          chunk_sums(layers[j - 1] + first * K, K, rows, dZ, N, K, target);
        } else {
          chunk_sums(a + first * a_row, a_row, rows, dZ, N, Ka, target);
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
          gemm::multiply_rows(dZ, N, 1, rows, Wt[0], grad_a, Ka, gemm::Store{});
        if (grad_b != nullptr)
          gemm::multiply_rows(dZ, N, 1, rows, Wt_b, grad_b, Kb, gemm::Store{});
      }
    }
  }
};

}  // namespace
#endif  // defined(__x86_64__) && !defined(__CUDACC__)

// encoded: the points' encoding; layers: each density layer's output, then
// each colour layer's (grid_field's with every_layer).  output_mask: which of the gradients (table,
// weights, colour_input) to compute; the others come back empty (a tensor
// of shape [0], no weight gradients).
std::tuple<at::Tensor, std::vector<at::Tensor>, at::Tensor, std::vector<at::Tensor>>
grid_field_backward(const at::Tensor& grad_density, const at::Tensor& grad_colour,
                    const at::Tensor& points, const at::Tensor& table, double base_resolution,
                    double per_level_scale, at::TensorList density_weights,
                    const at::Tensor& colour_input, at::TensorList colour_weights,
                    const at::Tensor& encoded_in, at::TensorList layers,
                    std::array<bool, 3> output_mask) {
  constexpr const char* fn = "grid_field_backward";
  std::vector<int> density, colour;
  const std::vector<int32_t> levels =
      grid_field_check(fn, points, table, base_resolution, per_level_scale, density_weights,
                       colour_input, colour_weights, density, colour);
  const int64_t M = points.size(0);
  const size_t nd = density_weights.size(), nc = colour_weights.size();
  grid_field_check_encoding(fn, encoded_in, points, density[0]);
  TORCH_CHECK_VALUE(layers.size() == nd + nc, fn, ": layers must hold ", nd + nc,
                    " tensors (one per layer), got ", layers.size());
  for (size_t s = 0; s < layers.size(); ++s) {
    const std::string arg = "layers[" + std::to_string(s) + "]";
    const int width = s < nd ? density[s + 1] : colour[s - nd + 1];
    mlp_network_check_matrix(layers[s], fn, arg);
    lumivox::check_same_device(layers[s], fn, arg.c_str(), points, "points");
    TORCH_CHECK_VALUE(layers[s].size(0) == M && layers[s].size(1) == width, fn, ": ", arg,
                      " must have shape [", M, ", ", width, "], got ", layers[s].sizes());
  }
  const auto check_grad = [&](const at::Tensor& g, const char* arg, int width) {
    mlp_network_check_matrix(g, fn, arg);
    lumivox::check_same_device(g, fn, arg, points, "points");
    TORCH_CHECK_VALUE(g.size(0) == M && g.size(1) == width, fn, ": ", arg, " must have shape [",
                      M, ", ", width, "], got ", g.sizes());
  };
  check_grad(grad_density, "grad_density", density.back());
  check_grad(grad_colour, "grad_colour", nc > 0 ? colour.back() : 0);

  const lumivox::DeviceGuard guard(points.device());
  const bool need_table = output_mask[0], need_weights = output_mask[1],
             need_input = output_mask[2] && nc > 0;
  const auto skipped = [&] { return at::empty({0}, points.options()); };
  const int geo = density.back() - 1;

#if defined(__x86_64__) && !defined(__CUDACC__)
  if (lumivox::use_avx2 && M > 0 && density[0] > 0) {
    const auto dense = [&](const at::Tensor& t, const char* arg) {
      return lumivox::float_input(t, fn, arg);
    };
    const at::Tensor gd = dense(grad_density, "grad_density");
    const at::Tensor gc = dense(grad_colour, "grad_colour");
    const at::Tensor ci = dense(colour_input, "colour_input");
    std::vector<at::Tensor> Wd, Wc, Ld, Lc;
    for (const at::Tensor& w : density_weights) Wd.push_back(w.resolve_neg().contiguous());
    for (const at::Tensor& w : colour_weights) Wc.push_back(w.resolve_neg().contiguous());
    for (size_t s = 0; s < layers.size(); ++s)
      (s < nd ? Ld : Lc).push_back(dense(layers[s], "layers"));
    const at::Tensor encoded = dense(encoded_in, "encoded");
    const Network dnet(Wd, density, density[0], Ld, 0);
    const int64_t colour_offset = dnet.offset.back();
    const Network* cnet = nullptr;
    std::unique_ptr<Network> colour_net;
    if (nc > 0) {
      colour_net = std::make_unique<Network>(Wc, colour, geo, Lc, colour_offset);
      cnet = colour_net.get();
    }
    const int64_t per_group =
        need_weights ? (cnet != nullptr ? cnet->offset.back() : colour_offset) : 0;
    // The encoding's gradient level by level ([L, M, F]): each level's pass
    // of the table's adds reads its own features only.
    const int L = int(table.size(0)), F = int(table.size(2));
    at::Tensor grad_levels = need_table ? at::empty({L, M, F}, points.options()) : at::Tensor();
    at::Tensor grad_input =
        need_input ? at::empty({M, colour[0] - geo}, points.options()) : skipped();
    std::vector<at::Tensor> grad_dw, grad_cw;
    if (need_weights) {
      for (const at::Tensor& w : Wd) grad_dw.push_back(at::empty(w.sizes(), w.options()));
      for (const at::Tensor& w : Wc) grad_cw.push_back(at::empty(w.sizes(), w.options()));
    }
    const int widest = std::max(*std::max_element(density.begin(), density.end()),
                                *std::max_element(colour.begin(), colour.end()));
    const int64_t groups = (M + kGroupRows - 1) / kGroupRows;
    const int64_t batch =
        per_group == 0 ? groups : std::clamp<int64_t>(kGroupWorkspace / per_group, 1, groups);
    std::vector<float> workspace(size_t(std::min(batch, groups) * per_group));
    const float* g_density = gd.data_ptr<float>();
    const float* g_colour = gc.data_ptr<float>();
    const float* encoded_data = encoded.data_ptr<float>();
    const float* features = Ld.back().data_ptr<float>() + 1;  // density[:, 1:]
    const float* input = ci.data_ptr<float>();
    const int Nd = density.back();
    const int Kb = colour[0] - geo;
    for (int64_t first_group = 0; first_group < groups; first_group += batch) {
      const int64_t count = std::min(batch, groups - first_group);
      at::parallel_for(0, count, 1, [&](int64_t begin, int64_t end) {
        std::vector<float> dz_storage, dx_storage, chunk_storage, dd_storage, df_storage,
            de_storage;
        float* de = gemm::aligned_floats(de_storage, size_t(kWeightChunk * density[0]));
        float* dz = gemm::aligned_floats(dz_storage, size_t(kWeightChunk * widest));
        float* dx = gemm::aligned_floats(dx_storage, size_t(kWeightChunk * widest));
        float* dd = gemm::aligned_floats(dd_storage, size_t(kWeightChunk * Nd));
        float* df = gemm::aligned_floats(df_storage, size_t(kWeightChunk * std::max(geo, 1)));
        float* chunk = gemm::aligned_floats(chunk_storage, size_t(per_group));
        for (int64_t group = begin; group < end; ++group) {
          float* sums = per_group > 0 ? workspace.data() + group * per_group : nullptr;
          const int64_t group_first = (first_group + group) * kGroupRows;
          for (int64_t first = group_first; first < std::min(M, group_first + kGroupRows);
               first += kWeightChunk) {
            const int64_t rows = std::min<int64_t>(kWeightChunk, M - first);
            const bool first_chunk = first == group_first;
            const float* dZ = g_density + first * Nd;
            if (cnet != nullptr) {
              cnet->chunk_backward(g_colour + first * colour.back(), features, Nd, geo, input,
                                   first, rows, first_chunk, sums, chunk, dz, dx, df,
                                   need_input ? grad_input.data_ptr<float>() + first * Kb : nullptr);
              // The two gradients of the density network's result, added.
              for (int64_t r = 0; r < rows; ++r) {
                dd[r * Nd] = dZ[r * Nd] + 0.0f;
                for (int k = 0; k < geo; ++k)
                  dd[r * Nd + 1 + k] = dZ[r * Nd + 1 + k] + df[r * geo + k];
              }
              dZ = dd;
            }
            dnet.chunk_backward(dZ, encoded_data, density[0], density[0], nullptr, first, rows,
                                first_chunk, sums, chunk, dz, dx, need_table ? de : nullptr,
                                nullptr);
            if (need_table) {
              float* gl = grad_levels.data_ptr<float>();
              for (int l = 0; l < L; ++l)
                for (int64_t r = 0; r < rows; ++r)
                  for (int q = 0; q < F; ++q)
                    gl[(int64_t(l) * M + first + r) * F + q] = de[r * density[0] + l * F + q];
            }
          }
        }
      });
      // The groups' sums, in order.
      if (per_group > 0) {
        std::vector<float*> targets;
        std::vector<int64_t> offsets{0};
        for (at::Tensor& g : grad_dw) targets.push_back(g.data_ptr<float>());
        for (at::Tensor& g : grad_cw) targets.push_back(g.data_ptr<float>());
        for (size_t j = 0; j < nd; ++j) offsets.push_back(dnet.offset[j + 1]);
        for (size_t j = 0; j < nc; ++j) offsets.push_back(cnet->offset[j + 1]);
        at::parallel_for(0, per_group, 4096, [&](int64_t begin, int64_t end) {
          for (size_t j = 0; j < targets.size(); ++j) {
            const int64_t lo = std::max(begin, offsets[j]), hi = std::min(end, offsets[j + 1]);
            for (int64_t i = lo; i < hi; ++i) {
              float& dW = targets[j][i - offsets[j]];
              float total = first_group == 0 ? workspace[size_t(i)] : dW + workspace[size_t(i)];
              for (int64_t group = 1; group < count; ++group)
                total = total + workspace[size_t(group * per_group + i)];
              dW = total;
            }
          }
        });
      }
    }
    at::Tensor grad_table = skipped();
    if (need_table) {
      const at::Tensor p = dense(points, "points");
      grad_table = at::empty(table.sizes(), table.options());
      hash_grid_encoding_backward_host(grad_levels.data_ptr<float>(), F, M * F,
                                       p.data_ptr<float>(), levels.data(), int(M), L,
                                       int(table.size(1)), F, grad_table.data_ptr<float>());
    }
    return {grad_table, grad_dw, grad_input, grad_cw};
  }
#endif

  // The composed backwards.
  std::vector<at::Tensor> Ld(layers.begin(), layers.begin() + nd);
  std::vector<at::Tensor> Lc(layers.begin() + nd, layers.end());
  at::Tensor d_out = grad_density;
  at::Tensor grad_input = skipped();
  std::vector<at::Tensor> grad_cw;
  if (nc > 0) {
    at::Tensor d_features;
    std::tie(d_features, grad_input, grad_cw) = mlp_network_backward(
        grad_colour, Ld.back().slice(1, 1), colour_input, colour_weights, Lc, false,
        {true, need_input, need_weights});
    d_out = at::cat({at::add(grad_density.slice(1, 0, 1), 0.0),
                     at::add(grad_density.slice(1, 1), d_features)},
                    1);
  }
  const at::Tensor nothing = at::empty({M, 0}, points.options());
  auto [grad_encoded, unused, grad_dw] = mlp_network_backward(
      d_out, encoded_in, nothing, density_weights, Ld, false, {need_table, false, need_weights});
  at::Tensor grad_table =
      need_table ? hash_grid_encoding_backward(grad_encoded, points, table, base_resolution,
                                               per_level_scale)
                 : skipped();
  return {grad_table, grad_dw, grad_input, grad_cw};
}
