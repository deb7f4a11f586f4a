// Holds the AVX2 host paths of composite(), composite_backward(),
// composite_packed(), composite_packed_backward() and
// volume_rendering_backward() against their kernels run through
// LUMIVOX_LAUNCH (the plain x86-64 build of the launch and its AVX2 build),
// bit for bit, on the same raw buffers, and lumivox::expf_8 against the C
// library's expf.  Shapes cover one ray, the remainders of the 8-ray groups
// and of the 8-sample blocks, rays long and short, on 1 to 3 threads;
// values include NaN, infinities, both zeros and negative densities in
// every lane.  Prints "N passed, N failed" and exits non-zero on a failure.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "operators/composite.cu"
#include "operators/composite_backward.cu"
#include "operators/composite_packed.cu"
#include "operators/composite_packed_backward.cu"
#include "operators/volume_rendering_backward.cu"

#if defined(__x86_64__)

static int passed = 0, failed = 0;

// Whether a and b have the same bits, any NaN counting as the same as any
// other: which NaN an operation on two NaNs returns depends on the order of
// its operands, and the compiler may swap those of a commutative operation.
static bool same_bits(float a, float b) {
  uint32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return x == y || (std::isnan(a) && std::isnan(b));
}

static void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want,
                             const std::string& what) {
  for (size_t i = 0; i < want.size(); ++i)
    if (got.size() != want.size() || !same_bits(got[i], want[i])) {
      ++failed;
      std::printf("FAILED %s: element %zu is %a, the kernel gives %a\n", what.c_str(), i,
                  got.size() == want.size() ? got[i] : NAN, want[i]);
      return;
    }
  ++passed;
}

__attribute__((target("avx2,fma"))) static void expf_lanes(const float* x, float* e) {
  _mm256_storeu_ps(e, lumivox::expf_8(_mm256_loadu_ps(x)));
}

// Every float whose bits are a multiple of `step` (so all exponents and a
// spread of mantissas, NaNs and infinities among them), and a dense run
// around the ends of the range the vector keeps.
static void check_expf() {
  std::vector<float> x;
  for (uint64_t bits = 0; bits <= UINT32_MAX; bits += 997) {
    float v;
    const uint32_t b = uint32_t(bits);
    std::memcpy(&v, &b, 4);
    x.push_back(v);
  }
  for (float edge : {-87.0f, 88.0f, 0.0f, -1e-6f})
    for (int k = -20000; k <= 20000; ++k) x.push_back(edge + float(k) * 1e-5f);
  for (float v : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                  std::nanf(""), -std::nanf("")})
    x.push_back(v);
  while (x.size() % 8) x.push_back(1.0f);
  size_t bad = 0, first_bad = 0;
  for (size_t i = 0; i < x.size(); i += 8) {
    float e[8];
    expf_lanes(&x[i], e);
    for (int q = 0; q < 8; ++q) {
      const float want = expf(x[i + q]);
      uint32_t a, b;
      std::memcpy(&a, &e[q], 4);
      std::memcpy(&b, &want, 4);
      if (a != b && bad++ == 0) first_bad = i + q;
    }
  }
  bad == 0 ? ++passed : ++failed;
  if (bad)
    std::printf("FAILED expf_8: %zu of %zu lanes differ from expf, first at %a\n", bad, x.size(),
                x[first_bad]);
}

static void check_composite() {
  const float inf = std::numeric_limits<float>::infinity();
  const int shapes[][2] = {{1, 1},  {1, 8},   {3, 2},   {7, 9},    {8, 8},   {9, 23},
                           {15, 3}, {16, 16}, {17, 64}, {23, 192}, {41, 13}, {2, 1000}};
  std::mt19937 gen(17);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const float special[] = {inf, -inf, std::nanf(""), -3.0f, 0.0f, -0.0f, 1e30f, 1e-30f};
  for (const auto& ns : shapes) {
    const int N = ns[0], S = ns[1];
    const size_t n = size_t(N) * S;
    std::vector<float> sigma(n), colors(3 * n), delta(n), z(n);
    for (float& v : sigma) v = unit(gen) * 4.0f;
    for (float& v : colors) v = unit(gen) * 1.5f;
    for (float& v : delta) v = unit(gen) * 0.3f;
    for (size_t k = 0; k < n; ++k) z[k] = 2.0f + float(k % S) * 0.3f;
    // Spread over rays and sample positions, so that each lane meets them.
    for (size_t k = 5; k < n; k += 29) {
      sigma[k] = special[k % 8];
      delta[k] = special[(k / 8) % 8];
      z[k] = special[(k / 3) % 8];
      colors[3 * k + k % 3] = special[(k / 5) % 8];
    }
    if (N > 1 && S > 1) sigma[size_t(N - 1) * S] = 1e4f;  // opaque at once: T ~ 1e-10 behind
    const auto outputs = [&] {
      return std::vector<std::vector<float>>{std::vector<float>(3 * N, -1.0f),
                                             std::vector<float>(n, -1.0f),
                                             std::vector<float>(N, -1.0f),
                                             std::vector<float>(N, -1.0f)};
    };
    const char* names[] = {"colour", "weights", "opacity", "depth"};
    // The gradients of every output, with specials among them too.
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> g_color(3 * N), g_weights(n), g_opacity(N), g_depth(N);
    for (auto* v : {&g_color, &g_weights, &g_opacity, &g_depth})
      for (size_t k = 0; k < v->size(); ++k) (*v)[k] = k % 31 == 4 ? special[k % 8] : normal(gen);
    std::vector<std::vector<float>> want[2];
    for (int avx2 = 0; avx2 < 2; ++avx2) {
      lumivox::use_avx2 = avx2 == 1;
      want[avx2] = outputs();
      auto& o = want[avx2];
      LUMIVOX_LAUNCH(composite_kernel, lumivox::per_ray_grid(N, false),
                     lumivox::per_ray_block(false), sigma.data(), colors.data(), delta.data(),
                     z.data(), N, S, o[0].data(), o[1].data(), o[2].data(), o[3].data());
    }
    lumivox::use_avx2 = true;
    for (int k = 0; k < 4; ++k)
      expect_same_bits(want[1][k], want[0][k],
                       "composite kernel's AVX2 launch " + std::to_string(N) + " x " +
                           std::to_string(S) + ", " + names[k]);
    for (int threads : {1, 2, 3}) {
      at::set_num_threads(threads);
      auto got = outputs();
      composite_avx2(sigma.data(), colors.data(), delta.data(), z.data(), N, S, got[0].data(),
                     got[1].data(), got[2].data(), got[3].data());
      for (int k = 0; k < 4; ++k)
        expect_same_bits(got[k], want[0][k],
                         "composite AVX2 path " + std::to_string(N) + " x " + std::to_string(S) +
                             ", " + std::to_string(threads) + " threads, " + names[k]);
    }
    const auto gradients = [&] {
      return std::vector<std::vector<float>>{std::vector<float>(n, -1.0f),
                                             std::vector<float>(3 * n, -1.0f),
                                             std::vector<float>(n, -1.0f)};
    };
    const char* grad_names[] = {"densities' gradient", "colours' gradient", "deltas' gradient"};
    lumivox::use_avx2 = false;
    auto grad_want = gradients();
    LUMIVOX_LAUNCH(composite_backward_kernel, lumivox::per_ray_grid(N, false),
                   lumivox::per_ray_block(false), g_color.data(), g_weights.data(),
                   g_opacity.data(), g_depth.data(), sigma.data(), colors.data(), delta.data(),
                   z.data(), N, S, grad_want[0].data(), grad_want[1].data(), grad_want[2].data());
    lumivox::use_avx2 = true;
    for (int threads : {1, 2, 3}) {
      at::set_num_threads(threads);
      auto got = gradients();
      composite_backward_avx2(g_color.data(), g_weights.data(), g_opacity.data(), g_depth.data(),
                              sigma.data(), colors.data(), delta.data(), z.data(), N, S,
                              got[0].data(), got[1].data(), got[2].data());
      for (int k = 0; k < 3; ++k)
        expect_same_bits(got[k], grad_want[k],
                         "composite_backward AVX2 path " + std::to_string(N) + " x " +
                             std::to_string(S) + ", " + std::to_string(threads) + " threads, " +
                             grad_names[k]);
    }
    // volume_rendering's gradient, for the colour gradient g_color.
    lumivox::use_avx2 = false;
    auto render_want = gradients();
    LUMIVOX_LAUNCH(volume_rendering_backward_kernel, dim3(lumivox::num_blocks(N)),
                   dim3(lumivox::kThreadsPerBlock), g_color.data(), sigma.data(), colors.data(),
                   delta.data(), N, S, render_want[0].data(), render_want[1].data(),
                   render_want[2].data());
    lumivox::use_avx2 = true;
    for (int threads : {1, 2, 3}) {
      at::set_num_threads(threads);
      auto got = gradients();
      volume_rendering_backward_avx2(g_color.data(), sigma.data(), colors.data(), delta.data(), N,
                                     S, got[0].data(), got[1].data(), got[2].data());
      for (int k = 0; k < 3; ++k)
        expect_same_bits(got[k], render_want[k],
                         "volume_rendering_backward AVX2 path " + std::to_string(N) + " x " +
                             std::to_string(S) + ", " + std::to_string(threads) + " threads, " +
                             grad_names[k]);
    }
  }
}

// Packed rays of lengths 0 to `longest` (empty rays, rays shorter than one
// vector, whole vectors and remainders), forward and backward, on the same
// kinds of values as check_composite.  The larger layouts are cut into runs
// of rays per thread.
static void check_composite_packed() {
  const float inf = std::numeric_limits<float>::infinity();
  const float special[] = {inf, -inf, std::nanf(""), -3.0f, 0.0f, -0.0f, 1e30f, 1e-30f};
  std::mt19937 gen(23);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const int layouts[][2] = {{1, 40}, {5, 40}, {64, 40}, {65, 40}, {300, 40}, {1500, 70}};
  for (const auto& layout : layouts) {
    const int N = layout[0], longest = layout[1];
    std::vector<int64_t> offsets{0};
    for (int i = 0; i < N; ++i) offsets.push_back(offsets.back() + int64_t(gen() % (longest + 1)));
    const size_t M = size_t(offsets.back());
    std::vector<float> sigma(M), colors(3 * M), t0(M), t1(M);
    for (size_t k = 0; k < M; ++k) {
      sigma[k] = unit(gen) * 4.0f;
      t0[k] = 2.0f + unit(gen) * 4.0f;
      t1[k] = t0[k] + unit(gen) * 0.3f;
      for (int c = 0; c < 3; ++c) colors[3 * k + c] = unit(gen) * 1.5f;
      if (k % 23 == 7) {
        sigma[k] = special[k % 8];
        t1[k] = special[(k / 8) % 8];
        colors[3 * k + k % 3] = special[(k / 3) % 8];
      }
    }
    const std::string shape = std::to_string(N) + " rays of up to " + std::to_string(longest);
    std::vector<float> want[4] = {std::vector<float>(3 * N, -1.0f), std::vector<float>(N, -1.0f),
                                  std::vector<float>(N, -1.0f), std::vector<float>(M, -1.0f)};
    lumivox::use_avx2 = false;
    LUMIVOX_LAUNCH(composite_packed_kernel, dim3(lumivox::num_blocks(N)),
                   dim3(lumivox::kThreadsPerBlock), sigma.data(), colors.data(), t0.data(),
                   t1.data(), offsets.data(), N, int64_t(M), want[0].data(), want[1].data(), want[2].data(),
                   want[3].data());
    lumivox::use_avx2 = true;
    const char* names[] = {"colour", "opacity", "depth", "weights"};
    for (int threads : {1, 2, 3}) {
      at::set_num_threads(threads);
      std::vector<float> got[4] = {std::vector<float>(3 * N, -2.0f), std::vector<float>(N, -2.0f),
                                   std::vector<float>(N, -2.0f), std::vector<float>(M, -2.0f)};
      composite_packed_avx2(sigma.data(), colors.data(), t0.data(), t1.data(), offsets.data(), N,
                            got[0].data(), got[1].data(), got[2].data(), got[3].data());
      for (int k = 0; k < 4; ++k)
        expect_same_bits(got[k], want[k],
                         "composite_packed AVX2 path, " + shape + ", " +
                             std::to_string(threads) + " threads, " + names[k]);
    }
    // The gradients of every output, specials among them.
    std::vector<float> g_color(3 * N), g_opacity(N), g_depth(N), g_weights(M);
    for (auto* v : {&g_color, &g_opacity, &g_depth, &g_weights})
      for (size_t k = 0; k < v->size(); ++k) (*v)[k] = k % 31 == 4 ? special[k % 8] : normal(gen);
    std::vector<float> grad_want[2] = {std::vector<float>(M, -1.0f),
                                       std::vector<float>(3 * M, -1.0f)};
    lumivox::use_avx2 = false;
    LUMIVOX_LAUNCH(composite_packed_backward_kernel, dim3(lumivox::num_blocks(N)),
                   dim3(lumivox::kThreadsPerBlock), g_color.data(), g_opacity.data(),
                   g_depth.data(), g_weights.data(), sigma.data(), colors.data(), t0.data(),
                   t1.data(), offsets.data(), N, int64_t(M), grad_want[0].data(),
                   grad_want[1].data());
    lumivox::use_avx2 = true;
    const char* grad_names[] = {"densities' gradient", "colours' gradient"};
    for (int threads : {1, 2, 3}) {
      at::set_num_threads(threads);
      std::vector<float> got[2] = {std::vector<float>(M, -2.0f), std::vector<float>(3 * M, -2.0f)};
      composite_packed_backward_avx2(g_color.data(), g_opacity.data(), g_depth.data(),
                                     g_weights.data(), sigma.data(), colors.data(), t0.data(),
                                     t1.data(), offsets.data(), N, got[0].data(), got[1].data());
      for (int k = 0; k < 2; ++k)
        expect_same_bits(got[k], grad_want[k],
                         "composite_packed_backward AVX2 path, " + shape + ", " +
                             std::to_string(threads) + " threads, " + grad_names[k]);
    }
  }
}

int main() {
  if (!lumivox::cpu_has_avx2_fma()) {
    std::printf("this CPU has no AVX2/FMA: the vectorised paths are never taken\n");
    std::printf("%d passed, %d failed\n", passed, failed);
    return 0;
  }
  check_expf();
  check_composite();
  check_composite_packed();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

#else  // no x86-64 vectorised paths on this CPU: the kernels always run

int main() {
  std::printf("not an x86-64 build: there are no vectorised paths to check\n");
  std::printf("0 passed, 0 failed\n");
  return 0;
}

#endif  // __x86_64__
