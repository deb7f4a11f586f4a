// Holds the hash grid's host paths to the same bits: the forward's AVX-512
// path (on CPUs that have it) and AVX2 path against its kernel (the plain
// x86-64 build), and the backward's AVX-512 and AVX2 paths against the
// kernel's schedule (levels, or parts of levels, per thread) and against
// the GPU's schedule (a stable sort by entry), each at 1, 2 and 3 threads.  Shapes
// cover fewer points than a vector and a remainder, levels below and above
// 16, dense and hashed levels, T a power of two or not and T = 1, F = 1, 2
// and 3; points include the cube's corners, cell faces, NaN and infinities.
// Prints "N passed, N failed" and exits non-zero on a failure.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <ATen/Parallel.h>
#include <ATen/ops/empty.h>

#include "operators/hash_grid_encoding.cu"
#include "operators/hash_grid_encoding_backward.cu"

static int passed = 0, failed = 0;

static void expect_same_bits(const at::Tensor& got, const at::Tensor& want,
                             const std::string& what) {
  const bool same = got.sizes() == want.sizes() &&
                    (got.numel() == 0 || std::memcmp(got.data_ptr<float>(), want.data_ptr<float>(),
                                                     sizeof(float) * got.numel()) == 0);
  same ? ++passed : ++failed;
  if (!same) std::printf("FAILED %s\n", what.c_str());
}

static at::Tensor random_tensor(std::initializer_list<int64_t> shape, std::mt19937& gen) {
  at::Tensor t = at::empty(shape, at::kFloat);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  float* p = t.data_ptr<float>();
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = uniform(gen);
  return t;
}

static at::Tensor random_points(int64_t N, double R, std::mt19937& gen) {
  at::Tensor t = at::empty({N, 3}, at::kFloat);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  const float special[] = {0.0f, 1.0f, -0.0f, float(1.0 / R), float(3.0 / R), std::nanf(""),
                           INFINITY, -INFINITY, -0.5f, 1.5f};
  float* p = t.data_ptr<float>();
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = i % 7 == 2 ? special[(i / 7) % 10] : uniform(gen);
  return t;
}

static void check(int64_t N, int64_t L, int64_t T, int64_t F, double base, double scale,
                  std::mt19937& gen) {
  const at::Tensor points = random_points(N, base, gen);
  const at::Tensor table = random_tensor({L, T, F}, gen);
  const at::Tensor grad = random_tensor({N, L * F}, gen);
  const std::string shape = "N " + std::to_string(N) + ", L " + std::to_string(L) + ", T " +
                            std::to_string(T) + ", F " + std::to_string(F);
  at::Tensor out, grad_table;
  for (int threads : {1, 2, 3}) {
    at::set_num_threads(threads);
    const std::string at_threads = shape + ", " + std::to_string(threads) + " threads";
    for (int path = 0; path < 3; ++path) {
      lumivox::use_avx2 = path < 2 && lumivox::cpu_has_avx2_fma();
      lumivox::use_avx512 = path == 0 && lumivox::cpu_has_avx512();
      const at::Tensor o = hash_grid_encoding(points, table, base, scale);
      const at::Tensor g = hash_grid_encoding_backward(grad, points, table, base, scale);
      if (!out.defined()) {
        out = o;
        grad_table = g;
        continue;
      }
      const char* name[] = {"AVX-512 path", "AVX2 path", "kernel (plain build)"};
      expect_same_bits(o, out, std::string("forward, ") + name[path] + ", " + at_threads);
      expect_same_bits(g, grad_table, std::string("backward, ") + name[path] + ", " + at_threads);
    }
    expect_same_bits(hash_grid_encoding_backward_sorted(grad, points, table, base, scale),
                     grad_table, "backward, sorted, " + at_threads);
  }
  lumivox::use_avx2 = lumivox::cpu_has_avx2_fma();
  lumivox::use_avx512 = lumivox::cpu_has_avx512();
}

int main() {
  std::mt19937 gen(7);
  check(1, 1, 64, 1, 2.0, 2.0, gen);
  check(15, 3, 1000, 2, 3.0, 1.5, gen);
  check(257, 17, 4096, 2, 4.0, 1.38, gen);
  check(100, 20, 37, 3, 16.0, 1.2, gen);
  check(1000, 2, 1, 2, 5.0, 2.0, gen);
  check(3000, 16, 1 << 12, 2, 16.0, 1.38, gen);
  check(33, 4, 3001, 1, 1.0, 3.0, gen);
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
