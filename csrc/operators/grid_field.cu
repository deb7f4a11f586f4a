// The grid field's per-sample work in one operator: the hash-grid encoding
// of points, a density network on it, and a colour network on the density
// network's last features joined with a second input (the view direction's
// harmonics, say).  Both networks are lumivox's bias-free ReLU networks with
// a linear last layer.
//
//   encoded  = hash_grid_encoding(points, table)               [M, L F]
//   density  = network(encoded; density_weights)               [M, Nd]
//   colour   = network(cat(density[:, 1:], colour_input);      [M, Nc]
//                      colour_weights)
//
// A caller that has the encoding already (a gradient-free pass over the
// same points, say) passes it as `encoded`, and only the networks run.
//
// Every element has the bits of those operators composed: each row is
// computed on its own by the same chains of fused multiply-adds.  The host
// path (CPUs with AVX2 and FMA) takes a block of rows through all three
// steps while its activations are in the cache; other builds (the GPU, CPUs
// without AVX2) run the composed operators themselves.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#if !defined(__CUDACC__)
#include <ATen/Parallel.h>
#endif

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"

std::vector<int32_t> hash_grid_resolutions(const at::Tensor& points, const at::Tensor& table,
                                           double base_resolution, double per_level_scale,
                                           const char* fn);
at::Tensor hash_grid_encoding(const at::Tensor& points, const at::Tensor& table,
                              double base_resolution, double per_level_scale);
std::vector<at::Tensor> mlp_network_layers(const at::Tensor& input_a, const at::Tensor& input_b,
                                           at::TensorList weights, bool last_relu);
at::Tensor mlp_network_result(const at::Tensor& input_a, const at::Tensor& input_b,
                              at::TensorList weights, bool last_relu);
void mlp_network_check_matrix(const at::Tensor& t, const char* fn, const std::string& arg);

#if defined(__x86_64__) && !defined(__CUDACC__)
#include "runtime/lumivox_gemm.h"

void hash_grid_encoding_host_rows(const float* points, const float* table, const int* resolutions,
                                  int64_t rows, int L, int T, int F, float* result);
bool mlp_network_relu_keeps_negative_zero();
#endif

// The checks the forward and the backward share: the encoding's (points,
// table, levels), each weight matrix's rows matching its input's width, the
// density network giving at least one column, the colour input [M, Kb], and
// every count within the kernels' 32-bit indexing.  Returns the level
// resolutions (empty when nothing is encoded) and fills the two networks'
// widths (input first).
std::vector<int32_t> grid_field_check(const char* fn, const at::Tensor& points,
                                      const at::Tensor& table, double base_resolution,
                                      double per_level_scale, at::TensorList density_weights,
                                      const at::Tensor& colour_input,
                                      at::TensorList colour_weights, std::vector<int>& density,
                                      std::vector<int>& colour) {
  std::vector<int32_t> resolutions =
      hash_grid_resolutions(points, table, base_resolution, per_level_scale, fn);
  const int64_t M = points.size(0);
  TORCH_CHECK_VALUE(!density_weights.empty(), fn,
                    ": density_weights must hold at least one matrix");
  mlp_network_check_matrix(colour_input, fn, "colour_input");
  lumivox::check_same_device(colour_input, fn, "colour_input", points, "points");
  TORCH_CHECK_VALUE(colour_input.size(0) == M, fn, ": colour_input must have one row per point (",
                    M, "), got shape ", colour_input.sizes());
  const auto network = [&](at::TensorList weights, int64_t width, const char* name,
                           std::vector<int>& widths) {
    widths.assign(1, lumivox::checked_count(width, fn, "a network's input width"));
    for (size_t j = 0; j < weights.size(); ++j) {
      const std::string arg = std::string(name) + "[" + std::to_string(j) + "]";
      const at::Tensor& W = weights[j];
      mlp_network_check_matrix(W, fn, arg);
      lumivox::check_same_device(W, fn, arg.c_str(), points, "points");
      TORCH_CHECK_VALUE(W.size(0) == width, fn, ": ", arg, " must have ", width,
                        " rows, the width of layer ", j, "'s input, got shape ", W.sizes());
      width = W.size(1);
      lumivox::checked_count(width, fn, (arg + "'s columns").c_str());
      lumivox::checked_product(std::max<int64_t>(W.size(0), width), M, fn,
                               (arg + "'s rows times its columns or M").c_str());
      lumivox::checked_product(W.size(0), width, fn, (arg + "'s element count").c_str());
      widths.push_back(int(width));
    }
  };
  network(density_weights, table.size(0) * table.size(2), "density_weights", density);
  TORCH_CHECK_VALUE(density.back() >= 1, fn,
                    ": the density network's last layer must give at least one column");
  network(colour_weights, int64_t(density.back()) - 1 + colour_input.size(1), "colour_weights",
          colour);
  return resolutions;
}

// A given encoding: float32 [M, width] on the points' device.
void grid_field_check_encoding(const char* fn, const at::Tensor& encoded,
                               const at::Tensor& points, int width) {
  mlp_network_check_matrix(encoded, fn, "encoded");
  lumivox::check_same_device(encoded, fn, "encoded", points, "points");
  TORCH_CHECK_VALUE(encoded.size(0) == points.size(0) && encoded.size(1) == width, fn,
                    ": encoded must be the points' encoding [M, L * F] = [", points.size(0), ", ",
                    width, "], got shape ", encoded.sizes());
}

#if defined(__x86_64__) && !defined(__CUDACC__)
namespace {

namespace gemm = lumivox::gemm;

// Rows a thread encodes at a time (level by level, as the encoding's own
// host path does: a level's hot entries stay in the cache across its
// rows), then takes through the networks kFieldBlock at a time, whose
// activations (at most 64 floats a row per layer) stay in the second-level
// cache.
constexpr int64_t kEncodeBlock = 1024;
constexpr int64_t kFieldBlock = 128;
// Calls with fewer rows read the weights where they lie (as the network's
// host path does).
constexpr int64_t kPackRows = 64;

std::vector<gemm::Panels> weight_panels(at::TensorList W, std::vector<at::Tensor>& dense,
                                        std::vector<std::vector<float>>& storage, int64_t M) {
  std::vector<gemm::Panels> panels;
  for (const at::Tensor& w : W) {
    dense.push_back(w.resolve_neg().contiguous());
    storage.emplace_back();
    const int K = int(w.size(0)), N = int(w.size(1));
    const float* data = dense.back().data_ptr<float>();
    panels.push_back(M >= kPackRows && gemm::packed_panels_fit(K, N)
                         ? gemm::pack_panels(storage.back(), data, N, 1, K, N)
                         : gemm::panels_in_place(data, K, N));
  }
  return panels;
}

// outputs: the tensors the call returns, in its order; each layer's rows
// go to its tensor when it has one, else to the block's buffers.
// encoded_in: the encoding [M, L F] to use, or null to compute it.
void grid_field_host(const float* points, const float* table, const std::vector<int32_t>& levels,
                     int T, int F, const float* encoded_in, const float* colour_input, int Kb,
                     int64_t M,
                     const std::vector<gemm::Panels>& density_panels,
                     const std::vector<gemm::Panels>& colour_panels,
                     const std::vector<int>& density, const std::vector<int>& colour,
                     const std::vector<float*>& outputs) {
  const int L = int(levels.size());
  const size_t nd = density_panels.size(), nc = colour_panels.size();
  const int geo = density.back() - 1;
  const int widest = std::max(*std::max_element(density.begin(), density.end()),
                              *std::max_element(colour.begin(), colour.end()));
  const gemm::Relu relu{mlp_network_relu_keeps_negative_zero()};
  at::parallel_for(0, M, kEncodeBlock, [&](int64_t begin, int64_t end) {
    // One buffer per step (the encoding, each layer, the joined colour
    // input), used where the step's tensor is not returned.
    const size_t steps = 2 + nd + nc;
    std::vector<std::vector<float>> storage(steps);
    std::vector<float*> buffer(steps);
    for (size_t s = 0; s < steps; ++s)
      buffer[s] = gemm::aligned_floats(
          storage[s], s == 0 ? size_t(kEncodeBlock * density[0])
                             : size_t(kFieldBlock * std::max(widest, 1)));
    for (int64_t outer = begin; outer < end; outer += kEncodeBlock) {
      const int64_t outer_rows = std::min(kEncodeBlock, end - outer);
      // The encoding of the whole outer block, level by level.
      const float* encoded = nullptr;
      if (encoded_in != nullptr) {
        encoded = encoded_in + outer * density[0];
      } else {
        float* e = buffer[0];
        if (outputs[0] != nullptr) {
          lumivox::prefault_items({outputs[0], density[0], M * density[0]}, outer,
                                  outer + outer_rows);
          e = outputs[0] + outer * density[0];
        }
        hash_grid_encoding_host_rows(points + 3 * outer, table, levels.data(), outer_rows, L, T,
                                     F, e);
        encoded = e;
      }
      for (int64_t first = outer; first < outer + outer_rows; first += kFieldBlock) {
        const int64_t rows = std::min(kFieldBlock, outer + outer_rows - first);
        const auto target = [&](size_t s, int width) {
          float* out = outputs[s];
          if (out == nullptr) return buffer[s];
          lumivox::prefault_items({out, width, M * width}, first, first + rows);
          return out + first * width;
        };
        const float* in = encoded + (first - outer) * density[0];
        for (size_t j = 0; j < nd; ++j) {
          float* c = target(1 + j, density[j + 1]);
          if (j + 1 == nd)
            gemm::multiply_rows(in, density[j], 1, rows, density_panels[j], c, density[j + 1],
                                gemm::Store{});
          else
            gemm::multiply_rows(in, density[j], 1, rows, density_panels[j], c, density[j + 1],
                                relu);
          in = c;
        }
        if (nc == 0) continue;
        // The colour network's joined input: the density's features after
        // the first, then the colour input's row.
        float* joined = buffer[steps - 1];
        const int K0 = colour[0];
        for (int64_t r = 0; r < rows; ++r) {
          std::copy(in + r * density[nd] + 1, in + (r + 1) * density[nd], joined + r * K0);
          std::copy(colour_input + (first + r) * Kb, colour_input + (first + r + 1) * Kb,
                    joined + r * K0 + geo);
        }
        in = joined;
        for (size_t j = 0; j < nc; ++j) {
          float* c = target(1 + nd + j, colour[j + 1]);
          if (j + 1 == nc)
            gemm::multiply_rows(in, colour[j], 1, rows, colour_panels[j], c, colour[j + 1],
                                gemm::Store{});
          else
            gemm::multiply_rows(in, colour[j], 1, rows, colour_panels[j], c, colour[j + 1], relu);
          in = c;
        }
      }
    }
  });
}

}  // namespace
#endif  // defined(__x86_64__) && !defined(__CUDACC__)

// every_layer: the encoding (unless given), each density layer and each
// colour layer, in that order (what the backward needs); otherwise the
// density network's result, then the colour network's if it has layers.
std::vector<at::Tensor> grid_field(const at::Tensor& points, const at::Tensor& table,
                                   double base_resolution, double per_level_scale,
                                   at::TensorList density_weights, const at::Tensor& colour_input,
                                   at::TensorList colour_weights,
                                   const std::optional<at::Tensor>& encoded_in, bool every_layer) {
  constexpr const char* fn = "grid_field";
  std::vector<int> density, colour;
  const std::vector<int32_t> levels =
      grid_field_check(fn, points, table, base_resolution, per_level_scale, density_weights,
                       colour_input, colour_weights, density, colour);
  const lumivox::DeviceGuard guard(points.device());
  const int64_t M = points.size(0);
  const size_t nd = density_weights.size(), nc = colour_weights.size();
  const bool given = encoded_in.has_value();
  if (given) grid_field_check_encoding(fn, *encoded_in, points, density[0]);

#if defined(__x86_64__) && !defined(__CUDACC__)
  if (lumivox::use_avx2 && M > 0 && density[0] > 0) {
    const at::Tensor p = lumivox::float_input(points, fn, "points");
    const at::Tensor t = lumivox::float_input(table, fn, "table");
    const at::Tensor ci = lumivox::float_input(colour_input, fn, "colour_input");
    const at::Tensor e = given ? lumivox::float_input(*encoded_in, fn, "encoded") : at::Tensor();
    std::vector<at::Tensor> dense;
    std::vector<std::vector<float>> storage;
    const std::vector<lumivox::gemm::Panels> dp = weight_panels(density_weights, dense, storage, M);
    const std::vector<lumivox::gemm::Panels> cp = weight_panels(colour_weights, dense, storage, M);
    std::vector<at::Tensor> result;
    std::vector<float*> outputs(2 + nd + nc, nullptr);
    const auto keep = [&](size_t s, int width) {
      result.push_back(at::empty({M, width}, points.options()));
      outputs[s] = result.back().data_ptr<float>();
    };
    if (every_layer && !given) keep(0, density[0]);
    for (size_t j = 0; j < nd; ++j)
      if (every_layer || j + 1 == nd) keep(1 + j, density[j + 1]);
    for (size_t j = 0; j < nc; ++j)
      if (every_layer || j + 1 == nc) keep(1 + nd + j, colour[j + 1]);
    grid_field_host(p.data_ptr<float>(), t.data_ptr<float>(), levels, int(table.size(1)),
                    int(table.size(2)), given ? e.data_ptr<float>() : nullptr,
                    ci.data_ptr<float>(), int(ci.size(1)), M, dp, cp, density, colour, outputs);
    return result;
  }
#endif

  // The composed operators.
  const at::Tensor encoded =
      given ? *encoded_in : hash_grid_encoding(points, table, base_resolution, per_level_scale);
  const at::Tensor nothing = at::empty({M, 0}, points.options());
  std::vector<at::Tensor> result;
  if (every_layer && !given) result.push_back(encoded);
  std::vector<at::Tensor> layers = mlp_network_layers(encoded, nothing, density_weights, false);
  const at::Tensor density_out = layers.back();
  if (every_layer)
    result.insert(result.end(), layers.begin(), layers.end());
  else
    result.push_back(density_out);
  if (nc > 0) {
    const at::Tensor geometry = density_out.slice(1, 1);
    if (every_layer) {
      layers = mlp_network_layers(geometry, colour_input, colour_weights, false);
      result.insert(result.end(), layers.begin(), layers.end());
    } else {
      result.push_back(mlp_network_result(geometry, colour_input, colour_weights, false));
    }
  }
  return result;
}
