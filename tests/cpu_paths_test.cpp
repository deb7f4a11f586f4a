// Holds every vectorised host path against its kernel run through
// LUMIVOX_LAUNCH, bit for bit, on the same raw buffers.  The kernels run from
// the plain x86-64 build of the launch (lumivox::use_avx2 off) and from its
// AVX2 build.  Shapes cover one work item, empty sums, and the remainders of
// the vector width, the tiles, the blocks and the two threads' ranges (the
// wrappers return before any path when there is no work).  Prints "N passed,
// N failed" and exits non-zero on a failure.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "generate_rays.cu"
#include "mlp_network.cu"
#include "rendering_loss.cu"
#include "sampling.cu"
#include "volume_rendering.cu"

#if defined(__x86_64__)

static int passed = 0, failed = 0;

static void expect(bool ok, const std::string& what) {
  ok ? ++passed : ++failed;
  if (!ok) std::printf("FAILED %s\n", what.c_str());
}

// Whether a and b have the same bits, any NaN counting as the same as any
// other: which NaN an operation on two NaNs returns depends on the order of
// its operands, and the compiler may swap those of a commutative operation.
static bool same_bits(float a, float b) {
  uint32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return x == y || (std::isnan(a) && std::isnan(b));
}

// Bitwise equality of two float arrays (NaNs as above); reports the first
// difference.
static void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want,
                             const std::string& what) {
  bool same = got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); ++i) same = same_bits(got[i], want[i]);
  if (same) {
    ++passed;
    return;
  }
  ++failed;
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    uint32_t a, b;
    std::memcpy(&a, &got[i], 4);
    std::memcpy(&b, &want[i], 4);
    if (!same_bits(got[i], want[i])) {
      std::printf("FAILED %s: element %zu is %a (0x%08x), the kernel gives %a (0x%08x)\n",
                  what.c_str(), i, got[i], a, want[i], b);
      return;
    }
  }
  std::printf("FAILED %s: %zu elements, the kernel gives %zu\n", what.c_str(), got.size(),
              want.size());
}

// Runs fn with the launch's plain build, then with its AVX2 build.
template <typename Fn>
static void for_each_launch_build(Fn fn) {
  const bool saved = lumivox::use_avx2;
  lumivox::use_avx2 = false;
  fn("plain launch");
  lumivox::use_avx2 = true;
  fn("AVX2 launch");
  lumivox::use_avx2 = saved;
}

static std::string shape(const char* name, std::initializer_list<long> sizes) {
  std::string s = name;
  for (long v : sizes) s += " " + std::to_string(v);
  return s;
}

static void check_generate_rays() {
  struct Camera {
    float fx, fy, cx, cy;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Camera cameras[] = {
      {517.3f, 516.5f, 318.6f, 255.3f},
      {0.37f, -2.9f, -3.25f, 7.5f},  // negative focal length, off-image centre
      {0.0f, 1e-30f, 1e30f, -0.0f},  // division by zero, overflow
      {inf, std::nanf(""), 2.0f, inf},
  };
  const int shapes[][2] = {{1, 1}, {1, 7}, {1, 8}, {1, 9}, {3, 8}, {5, 13}, {17, 3}, {2, 300},
                           {41, 1001}};
  for (const Camera& k : cameras)
    for (const auto& hw : shapes) {
      const int h = hw[0], w = hw[1];
      const size_t n = size_t(h) * w * 3;
      for_each_launch_build([&](const char* build) {
        std::vector<float> o_ref(n, -1.0f), d_ref(n, -1.0f), o_host(n, -2.0f), d_host(n, -2.0f);
        LUMIVOX_LAUNCH(generate_rays_kernel, dim3(lumivox::num_blocks(h * w)),
                       dim3(lumivox::kThreadsPerBlock), o_ref.data(), d_ref.data(), k.fx, k.fy,
                       k.cx, k.cy, h, w);
        generate_rays_host(o_host.data(), d_host.data(), k.fx, k.fy, k.cx, k.cy, h, w);
        expect_same_bits(d_host, d_ref, shape("generate_rays", {h, w}) + ", " + build);
        expect_same_bits(o_host, o_ref, shape("generate_rays origins", {h, w}) + ", " + build);
      });
    }
}

static void check_sampling() {
  const float inf = std::numeric_limits<float>::infinity();
  const float ranges[][2] = {{2.0f, 6.0f}, {0.1f, 100.7f}, {-3.3f, 1e-3f}, {5.0f, 5.0f},
                             {6.0f, -2.5f}, {-3e38f, 3e38f}, {0.0f, inf}};
  const int counts[] = {1, 2, 3, 8, 9, 15, 16, 17, 255, 256, 257, 65537 + 3};
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> spread(-1e3f, 1e3f);
  for (const auto& nf : ranges)
    for (int n : counts)
      for_each_launch_build([&](const char* build) {
        std::vector<float> ref(n, 0.0f), host(n, 0.0f);
        LUMIVOX_LAUNCH(uniform_sampling_kernel, dim3(lumivox::num_blocks(n)),
                       dim3(lumivox::kThreadsPerBlock), ref.data(), nf[0], nf[1], n);
        uniform_sampling_host(host.data(), nf[0], nf[1], n);
        expect_same_bits(host, ref, shape("uniform_sampling", {n}) + ", " + build);
      });
  // Stratified midpoints of arbitrary boundaries (the kernel reads any n
  // values), including infinities of both signs and NaN.
  for (int n : counts) {
    if (n < 2) continue;
    std::vector<float> boundaries(n);
    for (float& b : boundaries) b = spread(gen);
    if (n > 8) {
      boundaries[3] = inf;
      boundaries[4] = -inf;
      boundaries[7] = std::nanf("");
      boundaries[n - 1] = 3e38f;
      boundaries[n - 2] = 3e38f;
    }
    for_each_launch_build([&](const char* build) {
      std::vector<float> ref(n - 1, 0.0f), host(n - 1, 0.0f);
      LUMIVOX_LAUNCH(stratified_sampling_kernel, dim3(lumivox::num_blocks(n - 1)),
                     dim3(lumivox::kThreadsPerBlock), boundaries.data(), ref.data(), n);
      stratified_sampling_host(boundaries.data(), host.data(), n);
      expect_same_bits(host, ref, shape("stratified_sampling", {n}) + ", " + build);
    });
  }
}

// The fused midpoints against the kernel on torch's own linspace boundaries,
// when torch's linspace is the fused one (its AVX2 and AVX-512 kernels).
// Counts around the halfway switch, odd and even, the vector width and the
// tasks' ranges.
static void check_stratified_midpoints() {
  if (!linspace_is_fused()) {
    std::printf("skipped: torch's linspace here is its plain build\n");
    return;
  }
  const float inf = std::numeric_limits<float>::infinity();
  const float ranges[][2] = {{2.0f, 6.0f},   {0.1f, 100.7f}, {-3.3f, 1e-3f}, {5.0f, 5.0f},
                             {6.0f, -2.5f},  {-0.0f, 1.0f},  {-3e38f, 3e38f}, {0.0f, inf},
                             {0.0f, 1e-38f}, {-inf, inf}};
  const int counts[] = {2, 3, 4, 5, 9, 10, 16, 17, 18, 19, 255, 256, 257, 32768 + 2, 65537 + 3};
  for (const auto& nf : ranges)
    for (int n : counts) {
      const at::Tensor boundaries = at::linspace(nf[0], nf[1], n, at::kFloat);
      std::vector<float> ref(n - 1, 0.0f), host(n - 1, 0.0f);
      LUMIVOX_LAUNCH(stratified_sampling_kernel, dim3(lumivox::num_blocks(n - 1)),
                     dim3(lumivox::kThreadsPerBlock), boundaries.data_ptr<float>(), ref.data(),
                     n);
      stratified_midpoints_host(nf[0], nf[1], host.data(), n);
      expect_same_bits(host, ref, shape("stratified midpoints of linspace", {n}));
    }
}

static void check_rendering_loss() {
  // Differences over many orders of magnitude, so that any change in the
  // order of the additions shows in the last bits; NaN and infinity too.
  const int counts[] = {1, 7, 255, 256, 257, 2047, 2048, 2049, 4096 + 300, 8 * 2048 + 1,
                        40 * 2048};
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f), exponent(-6.0f, 6.0f);
  for (int n : counts)
    for (int special = 0; special < 2; ++special) {
      std::vector<float> a(n), b(n);
      for (int i = 0; i < n; ++i) {
        a[i] = unit(gen);
        b[i] = a[i] + (unit(gen) - 0.5f) * std::pow(10.0f, exponent(gen));
      }
      if (special) {
        a[n / 2] = std::numeric_limits<float>::infinity();
        b[n - 1] = std::nanf("");
      }
      const int blocks = lumivox::num_blocks(n);
      for_each_launch_build([&](const char* build) {
        std::vector<float> ref(blocks, 0.0f), host(blocks, 0.0f);
        LUMIVOX_LAUNCH(mse_loss_kernel, dim3(blocks), dim3(lumivox::kThreadsPerBlock), a.data(),
                       b.data(), ref.data(), n);
        mse_loss_host(a.data(), b.data(), host.data(), n);
        expect_same_bits(host, ref, shape("mse_loss block sums", {n, special}) + ", " + build);
      });
    }
}

// The kernels' network: cat(a, b), then matmul_kernel and relu_activation
// per layer (the last layer without the ReLU unless last_relu); every
// layer's output.
static std::vector<std::vector<float>> network_by_kernels(
    const std::vector<float>& a, int Ka, const std::vector<float>& b, int Kb, int M,
    const std::vector<std::vector<float>>& weights, const std::vector<int>& widths,
    bool last_relu) {
  std::vector<std::vector<float>> layers;
  std::vector<float> x(size_t(M) * (Ka + Kb));
  for (int r = 0; r < M; ++r) {
    std::copy(a.begin() + size_t(r) * Ka, a.begin() + size_t(r + 1) * Ka,
              x.begin() + size_t(r) * (Ka + Kb));
    std::copy(b.begin() + size_t(r) * Kb, b.begin() + size_t(r + 1) * Kb,
              x.begin() + size_t(r) * (Ka + Kb) + Ka);
  }
  for (size_t j = 0; j < weights.size(); ++j) {
    const int K = widths[j], N = widths[j + 1];
    std::vector<float> y(size_t(M) * N, 0.0f);
    if (N > 0) {
      LUMIVOX_LAUNCH(matmul_kernel, dim3((N + kTile - 1) / kTile, (M + kTile - 1) / kTile),
                     dim3(kTile, kTile), x.data(), weights[j].data(), y.data(), M, K, N);
      if (j + 1 < weights.size() || last_relu)
        LUMIVOX_LAUNCH(relu_activation, dim3(lumivox::num_blocks(M * N)),
                       dim3(lumivox::kThreadsPerBlock), y.data(), M * N);
    }
    layers.push_back(y);
    x.swap(y);
  }
  return layers;
}

// Runs fn with the AVX-512 tiles (where the CPU has them), then the AVX2 ones.
template <typename Fn>
static void for_each_tile_build(Fn fn) {
  const bool saved = lumivox::use_avx512;
  if (lumivox::cpu_has_avx512()) {
    lumivox::use_avx512 = true;
    fn("AVX-512 tiles");
  }
  lumivox::use_avx512 = false;
  fn("AVX2 tiles");
  lumivox::use_avx512 = saved;
}

static void check_network() {
  // Rows: 1, the remainders of the tiles (6, 8, 12, 16 rows), of the 96-row
  // block and of the two threads' ranges, below and above the row count
  // from which weights are packed.  Widths: remainders of the 8- and
  // 16-lane vectors and of the 16- and 32-column panels, layers narrow
  // enough for the one-vector tiles, an empty sum (width 0) and an empty
  // layer in the middle.
  const int rows[] = {1, 5, 7, 13, 17, 63, 64, 97, 301};
  const std::vector<std::vector<int>> nets = {
      {3, 2, 1},  {0, 0, 5, 4},        {5, 4, 9, 33, 17, 4},   {60, 30, 64, 16, 8, 3},
      {7, 0, 31}, {2, 1, 40, 0, 7, 5}, {63, 27, 256, 256, 4}, {1, 0, 2}};
  std::mt19937 gen(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const auto& net : nets)
    for (int M : rows) {
      const int Ka = net[0], Kb = net[1];
      std::vector<int> widths{Ka + Kb};
      widths.insert(widths.end(), net.begin() + 2, net.end());
      std::vector<float> a(size_t(M) * Ka), b(size_t(M) * Kb);
      for (float& v : a) v = normal(gen);
      for (float& v : b) v = normal(gen);
      std::vector<std::vector<float>> weights;
      for (size_t j = 0; j + 1 < widths.size(); ++j) {
        const int K = widths[j], N = widths[j + 1];
        std::vector<float> W(size_t(K) * N);
        for (float& v : W) v = normal(gen) / std::sqrt(float(K) + 1.0f);
        weights.push_back(W);
      }
      if (size_t(M) * Ka > 4 && weights[0].size() > 4) {
        // A NaN and an infinite product, and one row whose first sums round
        // to -0: products negative and far below the smallest subnormal.
        a[1] = std::nanf("");
        weights[0][2] = std::numeric_limits<float>::infinity();
        for (int k = 0; k < Ka; ++k) a[size_t(M - 1) * Ka + k] = -1e-30f;
        std::fill(b.end() - Kb, b.end(), -1e-30f);
        for (float& v : weights[0]) v = std::abs(v) * 1e-20f;
      }
      std::vector<const float*> matrices;
      for (const auto& W : weights) matrices.push_back(W.data());
      std::string what = "network rows " + std::to_string(M) + ", widths";
      for (int w : widths) what += " " + std::to_string(w);
      // The result alone (hidden layers in the block's buffers), then every
      // layer kept in its own array with the last layer linear, as the
      // differentiable network runs it.
      for (bool keep_layers : {false, true}) {
        const std::vector<std::vector<float>> want =
            network_by_kernels(a, Ka, b, Kb, M, weights, widths, /*last_relu=*/!keep_layers);
        for_each_tile_build([&](const char* build) {
          std::vector<std::vector<float>> got;
          std::vector<float*> outputs;
          for (size_t j = 0; j < weights.size(); ++j) {
            got.emplace_back(size_t(M) * widths[j + 1], -1.0f);
            outputs.push_back(keep_layers || j + 1 == weights.size() ? got.back().data()
                                                                     : nullptr);
          }
          mlp_network_host(a.data(), Ka, b.data(), Kb, M, matrices, widths, outputs,
                           /*last_relu=*/!keep_layers);
          for (size_t j = keep_layers ? 0 : weights.size() - 1; j < weights.size(); ++j)
            expect_same_bits(got[j], want[j],
                             what + (keep_layers ? ", linear last, layer " : ", layer ") +
                                 std::to_string(j) + ", " + build);
        });
      }
    }
}

// The products without the ReLU, with A read through its transpose and B
// packed from its transpose, as other products (a backward pass) use them.
static void check_transposed_product() {
  const int shapes[][3] = {{1, 1, 1},    {9, 0, 3},     {13, 7, 16}, {97, 33, 17},
                           {200, 64, 45}, {17, 130, 33}, {5, 3, 0}};
  std::mt19937 gen(9);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const auto& mkn : shapes) {
    const int M = mkn[0], K = mkn[1], N = mkn[2];
    // At [K, M] and Bt [N, K] hold A and B transposed.
    std::vector<float> A(size_t(M) * K), B(size_t(K) * N), At(A.size()), Bt(B.size());
    for (int r = 0; r < M; ++r)
      for (int k = 0; k < K; ++k) At[size_t(k) * M + r] = A[size_t(r) * K + k] = normal(gen);
    for (int k = 0; k < K; ++k)
      for (int n = 0; n < N; ++n) Bt[size_t(n) * K + k] = B[size_t(k) * N + n] = normal(gen);
    std::vector<float> want(size_t(M) * N, 0.0f);
    LUMIVOX_LAUNCH(matmul_kernel, dim3((N + kTile - 1) / kTile, (M + kTile - 1) / kTile),
                   dim3(kTile, kTile), A.data(), B.data(), want.data(), M, K, N);
    for_each_tile_build([&](const char* build) {
      for (bool packed : {false, true}) {
        std::vector<float> storage, got(size_t(M) * N, -1.0f);
        const lumivox::gemm::Panels panels =
            packed ? lumivox::gemm::pack_panels(storage, Bt.data(), 1, K, K, N)
                   : lumivox::gemm::panels_in_place(B.data(), K, N);
        lumivox::gemm::multiply_rows(At.data(), 1, M, M, panels, got.data(), N,
                                     lumivox::gemm::Store{});
        expect_same_bits(got, want,
                         shape("transposed product", {M, K, N, packed}) + ", " + build);
      }
      // The same sums over k in blocks of `step`, A read through its
      // transpose and B in place: the first block stored, the others
      // continued from C.
      for (int step : {1, 5, 64}) {
        std::vector<float> got(size_t(M) * N, -1.0f);
        int k0 = 0;
        do {
          const int k = std::min(step, K - k0);
          const lumivox::gemm::Panels block =
              lumivox::gemm::panels_in_place(B.data() + size_t(k0) * N, k, N);
          if (k0 == 0)
            lumivox::gemm::multiply_rows(At.data(), 1, M, M, block, got.data(), N,
                                         lumivox::gemm::Store{});
          else
            lumivox::gemm::multiply_rows(At.data() + size_t(k0) * M, 1, M, M, block, got.data(),
                                         N, lumivox::gemm::Continue{});
          k0 += k;
        } while (k0 < K);
        expect_same_bits(got, want, shape("product continued", {M, K, N, step}) + ", " + build);
      }
    });
    // Zeroed where a mask laid out like C is not positive: 0, -0, NaN,
    // negative and positive mask values in every lane position.
    std::vector<float> mask(size_t(M) * N), masked(want);
    const float holes[] = {0.0f, -0.0f, std::nanf(""), -1.0f, 2.0f, 1e-45f, -1e-45f};
    for (size_t i = 0; i < mask.size(); ++i) {
      mask[i] = i % 3 == 0 ? holes[(i / 3) % 7] : normal(gen);
      if (!(mask[i] > 0.0f)) masked[i] = 0.0f;
    }
    for_each_tile_build([&](const char* build) {
      std::vector<float> storage, got(size_t(M) * N, -1.0f);
      const lumivox::gemm::Panels panels =
          lumivox::gemm::pack_panels(storage, Bt.data(), 1, K, K, N);
      lumivox::gemm::multiply_rows(A.data(), K, 1, M, panels, got.data(), N,
                                   lumivox::gemm::ZeroWhereNotPositive{got.data(), mask.data()});
      expect_same_bits(got, masked, shape("masked product", {M, K, N}) + ", " + build);
    });
  }
  expect(lumivox::gemm::packed_panels_fit(256, 256) && lumivox::gemm::packed_panels_fit(90, 4),
         "packed panels of usual layers fit");
  expect(!lumivox::gemm::packed_panels_fit(1 << 22, 1),
         "packed panels of a narrow, very tall B do not fit");
}

// Distance in units in the last place between two floats (NaN to NaN is 0).
static int64_t ulps(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : INT64_MAX;
  const auto ordered = [](float f) {
    int32_t i;
    std::memcpy(&i, &f, 4);
    return i < 0 ? -int64_t(i & 0x7fffffff) : int64_t(i);
  };
  return std::llabs(ordered(a) - ordered(b));
}

// exponentials_8<kSideBySide>, the ray-per-lane path's exponentials, of
// x[0 ... n - 1] (n a multiple of 8 kSideBySide) as -(x * -1).
__attribute__((target("avx2,fma"))) static void side_by_side_exponentials(const float* x,
                                                                           float* e, size_t n) {
  for (size_t i = 0; i < n; i += 8 * kSideBySide) {
    __m256 sigma[kSideBySide], delta[kSideBySide], out[kSideBySide];
    for (int s = 0; s < kSideBySide; ++s) {
      sigma[s] = _mm256_loadu_ps(x + i + 8 * s);
      delta[s] = _mm256_set1_ps(-1.0f);
    }
    exponentials_8<kSideBySide>(sigma, delta, out);
    for (int s = 0; s < kSideBySide; ++s) _mm256_storeu_ps(e + i + 8 * s, out[s]);
  }
}

static void check_volume_rendering() {
  // Given the kernel's expf, the host path's compositing has the kernel's
  // bits: rays in groups of 4 and alone, chunks of rays, groups of 16 and
  // their remainders, both threads, S = 0,
  // a ray longer than a chunk; densities that give NaN (inf * 0), e > 1
  // (negative) and e = 0; colours infinite and NaN.
  const float inf = std::numeric_limits<float>::infinity();
  const int shapes[][2] = {{1, 0},  {1, 1},    {3, 2},   {4, 17},   {5, 16},  {8, 8},
                           {9, 23}, {15, 3},   {16, 9},  {17, 192}, {23, 13}, {33, 5},
                           {97, 7}, {301, 64}, {2, 5000}};
  std::mt19937 gen(13);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const auto& ns : shapes) {
    const int N = ns[0], S = ns[1];
    const size_t n = size_t(N) * S;
    std::vector<float> sigma(n), colors(3 * n), delta(n);
    for (float& v : sigma) v = unit(gen) * 4.0f;
    for (float& v : colors) v = unit(gen);
    for (float& v : delta) v = unit(gen) * 0.1f;
    if (n > 8) {
      sigma[1] = inf, delta[1] = 0.0f;  // NaN
      sigma[2] = -3.0f;                  // e > 1
      sigma[5] = inf;                    // e = 0
      sigma[6] = -0.0f;
      colors[3 * 7 + 1] = inf, colors[3 * 8] = std::nanf("");
      // The same spread over every ray and sample position, so that each
      // lane of a vector path meets them.
      const float special[] = {inf, -inf, std::nanf(""), -3.0f, 0.0f, -0.0f, 1e30f};
      for (size_t k = 11; k < n; k += 37) {
        sigma[k] = special[k % 7];
        delta[k] = special[(k / 7) % 7];
        colors[3 * k + k % 3] = special[(k / 3) % 7];
      }
    }
    if (N > 1 && S > 1) {
      // The last ray's first sample is opaque and black: the rest of it is
      // seen only through the 1e-10 that keeps T above 0.
      const size_t k = size_t(N - 1) * S;
      sigma[k] = inf;
      colors[3 * k] = colors[3 * k + 1] = colors[3 * k + 2] = 0.0f;
    }
    std::vector<float> want(size_t(N) * 3, 0.0f), got(size_t(N) * 3, -1.0f);
    LUMIVOX_LAUNCH(volume_rendering_kernel, dim3(lumivox::num_blocks(N)),
                   dim3(lumivox::kThreadsPerBlock), sigma.data(), colors.data(), delta.data(), N,
                   S, want.data());
    volume_rendering_host(sigma.data(), colors.data(), delta.data(), N, S, got.data(),
                          exp_scalar);
    expect_same_bits(got, want, shape("volume_rendering with expf", {N, S}));
    if (lumivox::cpu_has_avx512()) {
      // 16 rays per vector (gathered samples, the next rays prefetched) give
      // the bits of the path above with the same vector expf.
      std::vector<float> chunks(size_t(N) * 3, -1.0f), lanes(size_t(N) * 3, -2.0f);
      volume_rendering_host(sigma.data(), colors.data(), delta.data(), N, S, chunks.data(),
                            exp_avx512);
      volume_rendering_avx512(sigma.data(), colors.data(), delta.data(), N, S, lanes.data());
      expect_same_bits(lanes, chunks, shape("volume_rendering, a ray per lane", {N, S}));
    }
    // 8 rays per AVX2 vector (samples read 8 at a time and transposed, the
    // rest one by one, the next rays prefetched) give the bits of the path
    // above with exp_avx2, on any number of threads.
    std::vector<float> chunks(size_t(N) * 3, -1.0f);
    volume_rendering_host(sigma.data(), colors.data(), delta.data(), N, S, chunks.data(),
                          exp_avx2);
    for (int threads : {1, 2, 3}) {
      at::set_num_threads(threads);
      std::vector<float> lanes(size_t(N) * 3, -2.0f);
      volume_rendering_avx2(sigma.data(), colors.data(), delta.data(), N, S, lanes.data());
      expect_same_bits(lanes, chunks,
                       shape("volume_rendering, a ray per AVX2 lane", {N, S, threads}));
    }
    at::set_num_threads(2);
  }

  // The vector expf: every lane within 1 ulp of expf, and each lane's value
  // its own, whatever its neighbours hold and wherever the vector ends.
  std::vector<float> x;
  for (float v : {0.0f, -0.0f, inf, -inf, std::nanf(""), 88.72283f, 88.72284f, -87.33655f,
                  -103.97208f, -103.972084f, -104.0f, 1e-30f, -1e-30f, 3e38f, -3e38f})
    x.push_back(v);
  std::uniform_real_distribution<float> wide(-110.0f, 90.0f);
  for (int i = 0; i < 200000; ++i) x.push_back(wide(gen));
  for (int i = 0; i < 2000; ++i) x.push_back(wide(gen) * 1e-6f);
  const std::vector<float> minus_one(x.size(), -1.0f);  // -(x * -1) is x
  std::vector<float> scalar(x.size());
  exp_scalar(x.data(), minus_one.data(), scalar.data(), int64_t(x.size()));
  for (bool avx512 : {true, false}) {
    if (avx512 && !lumivox::cpu_has_avx512()) continue;
    const ExpFn vec = avx512 ? exp_avx512 : exp_avx2;
    const char* build = avx512 ? "AVX-512 expf" : "AVX2 expf";
    std::vector<float> all(x.size());
    vec(x.data(), minus_one.data(), all.data(), int64_t(x.size()));
    int64_t worst = 0;
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, ulps(all[i], scalar[i]));
    expect(worst <= 1, std::string(build) + " within 1 ulp of expf (worst " +
                           std::to_string(worst) + ")");
    bool alone_same = true;
    for (size_t i = 0; i < 3000; ++i) {
      float one = 0.0f;
      vec(x.data() + i, minus_one.data() + i, &one, 1);
      alone_same &= std::memcmp(&one, &all[i], 4) == 0;
    }
    expect(alone_same, std::string(build) + ": each lane's value is its own");
    std::vector<float> tail(21, 7.0f);
    vec(x.data() + 100, minus_one.data() + 100, tail.data(), 19);
    expect(tail[19] == 7.0f && tail[20] == 7.0f &&
               std::memcmp(tail.data(), all.data() + 100, 19 * 4) == 0,
           std::string(build) + ": a partial vector stores its lanes only");
  }

  // The ray-per-lane path computes exp_avx2's values with other steps (the
  // clamp in float, k from 1.5 * 2^52): the same bits, NaNs included, on
  // the arguments above and on every float whose bits are a multiple of 997.
  for (uint64_t bits = 0; bits <= UINT32_MAX; bits += 997) {
    const uint32_t b = uint32_t(bits);
    float v;
    std::memcpy(&v, &b, 4);
    x.push_back(v);
  }
  while (x.size() % (8 * kSideBySide)) x.push_back(0.5f);
  const std::vector<float> minus_ones(x.size(), -1.0f);
  std::vector<float> want(x.size()), got(x.size());
  exp_avx2(x.data(), minus_ones.data(), want.data(), int64_t(x.size()));
  side_by_side_exponentials(x.data(), got.data(), x.size());
  expect(std::memcmp(got.data(), want.data(), x.size() * 4) == 0,
         "the ray-per-lane path's exponentials have exp_avx2's bits");
}

int main() {
  if (!lumivox::cpu_has_avx2_fma()) {
    std::printf("this CPU has no AVX2/FMA: the vectorised paths are never taken\n");
    std::printf("%d passed, %d failed\n", passed, failed);
    return 0;
  }
  // Two threads, so that the paths' ranges split work between threads.
  at::set_num_threads(2);
  check_generate_rays();
  check_sampling();
  check_stratified_midpoints();
  check_rendering_loss();
  check_volume_rendering();
  check_network();
  check_transposed_product();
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
