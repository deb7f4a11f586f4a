// Holds the differentiable network's host paths against its kernels, bit
// for bit: the forward keeping every layer's output (the last layer with or
// without its ReLU) and the backward, dX = dZ W^T through the ReLU masks and
// dW = X^T dZ, each gradient alone as well as all together.  The kernels
// run from the plain x86-64 build of the launch (lumivox::use_avx2 off), the
// host paths with it on, on the AVX-512 tiles (where the CPU has them) and
// on the AVX2 ones.  Shapes cover no row and one, empty inputs, layers and
// sums, widths below one vector, the remainders of the tiles, the 96-row
// blocks, the 128-row steps of dW's sums, the passes through the layers and
// the two threads' ranges, and outputs taller than one launch's 65535
// blocks of 16 rows; values include NaN, infinities and both zeros.  Prints
// "N passed, N failed" and exits non-zero on a failure.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <ATen/ops/empty.h>

#include "operators/mlp_network_backward.cu"

static int passed = 0, failed = 0;

static void expect_same_bits(const at::Tensor& got, const at::Tensor& want,
                             const std::string& what) {
  const bool same = got.sizes() == want.sizes() &&
                    (got.numel() == 0 || std::memcmp(got.data_ptr<float>(), want.data_ptr<float>(),
                                                     sizeof(float) * got.numel()) == 0);
  same ? ++passed : ++failed;
  if (!same) std::printf("FAILED %s\n", what.c_str());
}

// Normal values times scale; with holes, every 41st is an exact zero, -0,
// NaN, an infinity or a value whose products round to zero of either sign.
static at::Tensor random_matrix(int64_t rows, int64_t cols, std::mt19937& gen, float scale,
                                bool holes) {
  at::Tensor t = at::empty({rows, cols}, at::kFloat);
  std::normal_distribution<float> normal;
  const float special[] = {0.0f, -0.0f, std::nanf(""), INFINITY, -INFINITY, 1e-30f, -1e-30f};
  float* p = t.data_ptr<float>();
  for (int64_t i = 0; i < t.numel(); ++i)
    p[i] = holes && i % 41 == 3 ? special[(i / 41) % 7] : normal(gen) * scale;
  return t;
}

static std::string shape(int64_t M, int64_t Ka, int64_t Kb, const std::vector<int64_t>& widths,
                         bool last_relu) {
  std::string s = "rows " + std::to_string(M) + ", inputs " + std::to_string(Ka) + " + " +
                  std::to_string(Kb) + ", widths";
  for (int64_t w : widths) s += " " + std::to_string(w);
  return s + (last_relu ? "" : ", linear last");
}

// The network's layers and gradients (all together, then some alone) by
// the kernels, then by the host paths on each build of the tiles.
static void check_network(int64_t M, int64_t Ka, int64_t Kb, const std::vector<int64_t>& widths,
                          bool last_relu, std::mt19937& gen) {
  const at::Tensor a = random_matrix(M, Ka, gen, 1.0f, true);
  const at::Tensor b = random_matrix(M, Kb, gen, 1.0f, true);
  std::vector<at::Tensor> weights;
  int64_t K = Ka + Kb;
  for (int64_t N : widths) {
    weights.push_back(random_matrix(K, N, gen, 1.5f / std::sqrt(float(K) + 1.0f), false));
    K = N;
  }
  const at::Tensor grad = random_matrix(M, K, gen, 1.0f, true);
  const std::array<bool, 3> masks[] = {
      {true, true, true}, {false, false, true}, {true, false, false}, {false, true, false}};
  // Every output in one list: the layers, then each mask's gradients.
  const auto run = [&] {
    std::vector<at::Tensor> out = mlp_network_layers(a, b, weights, last_relu);
    const std::vector<at::Tensor> layers = out;
    for (const auto& mask : masks) {
      auto [ga, gb, gw] = mlp_network_backward(grad, a, b, weights, layers, last_relu, mask);
      out.push_back(ga);
      out.push_back(gb);
      out.insert(out.end(), gw.begin(), gw.end());
    }
    return out;
  };
  const std::string what = shape(M, Ka, Kb, widths, last_relu);
  const bool saved = lumivox::use_avx512;
  lumivox::use_avx2 = false;
  const std::vector<at::Tensor> kernels = run();
  lumivox::use_avx2 = true;
  for (bool avx512 : {true, false}) {
    if (avx512 && !lumivox::cpu_has_avx512()) continue;
    lumivox::use_avx512 = avx512;
    const std::vector<at::Tensor> host = run();
    const std::string build = avx512 ? ", AVX-512 tiles" : ", AVX2 tiles";
    if (host.size() != kernels.size()) {
      ++failed;
      std::printf("FAILED %s%s: %zu outputs, the kernels give %zu\n", what.c_str(),
                  build.c_str(), host.size(), kernels.size());
      continue;
    }
    for (size_t i = 0; i < host.size(); ++i)
      expect_same_bits(host[i], kernels[i], what + ", output " + std::to_string(i) + build);
  }
  lumivox::use_avx512 = saved;
}

int main() {
  if (!lumivox::cpu_has_avx2_fma()) {
    std::printf("this CPU has no AVX2/FMA: the vectorised paths are never taken\n");
    std::printf("%d passed, %d failed\n", passed, failed);
    return 0;
  }
  // Two threads, so that the paths' ranges split work between threads.
  at::set_num_threads(2);
  std::mt19937 gen(11);
  // Rows: none, one, the 6-, 8-, 12- and 16-row tiles' remainders, the
  // 96-row blocks', the 128-row steps and 256-row chunks of dW's sums.
  // Widths: empty inputs and layers, below one 8- or 16-lane vector, the 16-
  // and 32-column panels and their remainders, one wider than 256.
  const std::vector<int64_t> nets[] = {{1},        {7, 3},      {17, 33, 9, 4}, {0, 5},
                                       {40, 0, 6}, {16, 32, 1}, {129, 129, 4},  {300, 2},
                                       {45, 8, 45}};
  const int64_t inputs[][2] = {{3, 2}, {0, 4}, {5, 0}, {36, 4}, {0, 0}, {1, 1}};
  // Each network meets both last layers and every pair of inputs along the
  // row counts.
  for (int64_t M : {0, 1, 7, 13, 97, 129, 257, 600})
    for (size_t i = 0; i < std::size(nets); ++i) {
      const int64_t* ab = inputs[(M + i) % std::size(inputs)];
      check_network(M, ab[0], ab[1], nets[i], (M + i) % 2 == 0, gen);
    }
  // Groups of 2,048 rows of dW's sums: one whole, a second just begun, two
  // and a part (both threads with groups of their own).
  for (int64_t M : {2048, 2049, 4607})
    check_network(M, M % 2 == 0 ? 3 : 0, 2, {9, 4}, M % 2 == 1, gen);
  // One launch covers 65535 * 16 = 1,048,560 rows of an output.
  check_network(65535 * 16 + 21, 2, 1, {3, 2}, true, gen);
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
