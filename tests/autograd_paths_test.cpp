// Holds the network gradient's vectorised host paths against its kernels,
// bit for bit: the linear last layer, dX = dY W^T with and without the ReLU
// mask, and dW = X^T dY.  The kernels run from the plain x86-64 build of the
// launch (lumivox::use_avx2 off), the paths with it on, on the AVX-512 tiles
// (where the CPU has them) and on the AVX2 ones.  Shapes cover one element,
// empty products and sums, widths below one vector, the remainders of the
// tiles, the 96-row blocks, the 128-row blocks of dW's sums and the two
// threads' ranges, and outputs taller than one launch's 65535 blocks of 16
// rows; values include NaN, infinities and both zeros.  Prints "N passed, N
// failed" and exits non-zero on a failure.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <ATen/ops/empty.h>

#include "autograd/mlp_network_backward.cu"

static int passed = 0, failed = 0;

static void expect_same_bits(const at::Tensor& got, const at::Tensor& want,
                             const std::string& what) {
  const bool same = got.sizes() == want.sizes() &&
                    std::memcmp(got.data_ptr<float>(), want.data_ptr<float>(),
                                sizeof(float) * got.numel()) == 0;
  same ? ++passed : ++failed;
  if (!same) std::printf("FAILED %s\n", what.c_str());
}

// Random values with holes: exact zeros, -0 and NaN (which the ReLU mask
// must treat as not positive), infinities, and tiny values whose products
// round to zero of either sign.
static at::Tensor random_matrix(int64_t rows, int64_t cols, std::mt19937& gen) {
  at::Tensor t = at::empty({rows, cols}, at::kFloat);
  std::normal_distribution<float> normal;
  const float holes[] = {0.0f, -0.0f, std::nanf(""), INFINITY, -INFINITY, 1e-30f, -1e-30f};
  float* p = t.data_ptr<float>();
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = i % 29 == 3 ? holes[(i / 29) % 7] : normal(gen);
  return t;
}

static std::string shape(const char* name, int64_t M, int64_t K, int64_t N) {
  return std::string(name) + " " + std::to_string(M) + " " + std::to_string(K) + " " +
         std::to_string(N);
}

// fn() with the kernels, then with the host paths on each build of the tiles.
template <typename Fn>
static void compare(Fn fn, const std::string& what) {
  const bool saved = lumivox::use_avx512;
  lumivox::use_avx2 = false;
  const at::Tensor kernel = fn();
  lumivox::use_avx2 = true;
  for (bool avx512 : {true, false}) {
    if (avx512 && !lumivox::cpu_has_avx512()) continue;
    lumivox::use_avx512 = avx512;
    expect_same_bits(fn(), kernel, what + (avx512 ? ", AVX-512 tiles" : ", AVX2 tiles"));
  }
  lumivox::use_avx512 = saved;
}

static void check_products(int64_t M, int64_t K, int64_t N, std::mt19937& gen) {
  const at::Tensor X = random_matrix(M, K, gen);
  const at::Tensor W = random_matrix(K, N, gen);
  const at::Tensor dY = random_matrix(M, N, gen);
  compare([&] { return linear_layer(X, W); }, shape("linear layer", M, K, N));
  compare([&] { return input_gradient(dY, W.data_ptr<float>(), int(K), at::Tensor()); },
          shape("input gradient", M, K, N));
  compare([&] { return input_gradient(dY, W.data_ptr<float>(), int(K), X); },
          shape("masked input gradient", M, K, N));
  compare(
      [&] {
        at::Tensor dW = at::empty({K, N}, at::kFloat);
        weight_gradient(X, dY, dW.data_ptr<float>());
        return dW;
      },
      shape("weight gradient", M, K, N));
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
  // M: the 6-, 8-, 12- and 16-row tiles' remainders, the 96-row blocks',
  // the 128-row blocks of dW's sums (129, 257: one row more), both threads.
  // K and N: empty, below one 8- or 16-lane vector, the 16- and 32-column
  // panels and their remainders, and a dW split unevenly between threads.
  for (int64_t M : {0, 1, 7, 13, 97, 129, 257, 300})
    for (int64_t K : {0, 1, 6, 16, 17, 33, 90})
      for (int64_t N : {0, 1, 9, 16, 17, 32, 45}) check_products(M, K, N, gen);
  check_products(300, 256, 256, gen);
  // One launch covers 65535 * 16 = 1,048,560 rows of an output.
  const int64_t tall = 65535 * 16 + 21;
  check_products(tall, 2, 3, gen);  // dX and the linear layer's C
  check_products(1, tall, 1, gen);  // dW
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
