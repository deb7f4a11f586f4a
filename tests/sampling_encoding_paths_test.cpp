// Checks of the host backend's CPU-shaped paths against the kernels they
// stand in for, run through LUMIVOX_LAUNCH on the same raw buffers:
//  - the batched XORWOW generators against random_init, on every vector
//    instruction set the CPU has, at remainders of the batch and at large
//    subsequences;
//  - the two random samplers' host paths against their kernels, bit for bit,
//    across task boundaries and near the largest thread index;
//  - the positional encoding's blocked path: bit for bit against the kernel
//    when it evaluates with the kernel's own sinf/cosf, and within 1 ulp of
//    both the kernel and the exact sine or cosine with each vector sincos.
// Prints "N passed, N failed" and exits non-zero on a failure.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "positional_encoding.cu"
#include "sampling.cu"

static int passed = 0, failed = 0;

static void check(bool ok, const char* what, const char* detail = "") {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAILED %s %s\n", what, detail);
  }
}

static uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

static bool same_bits(const float* a, const float* b, size_t n) {
  return std::memcmp(a, b, n * sizeof(float)) == 0;
}

static std::vector<lumivox::RandomSimd> simd_levels() {
  std::vector<lumivox::RandomSimd> levels = {lumivox::RandomSimd::kVector128};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) levels.push_back(lumivox::RandomSimd::kAvx2);
  if (__builtin_cpu_supports("avx512f")) levels.push_back(lumivox::RandomSimd::kAvx512);
#endif
  return levels;
}

static const char* simd_name(lumivox::RandomSimd simd) {
  switch (simd) {
    case lumivox::RandomSimd::kAvx512: return "SeededSubsequences (AVX-512)";
    case lumivox::RandomSimd::kAvx2: return "SeededSubsequences (AVX2)";
    default: return "SeededSubsequences (128-bit vectors)";
  }
}

static bool same_state(const lumivox::RandomState& a, const lumivox::RandomState& b) {
  return std::memcmp(a.v, b.v, sizeof a.v) == 0 && a.d == b.d;
}

// ---- batched generators -----------------------------------------------------

// Batches of these sizes in turn: full, single, empty, remainders.
static const int kCounts[] = {16, 1, 0, 7, 16, 9, 15, 16, 3};
static const uint64_t kFirsts[] = {0,           1,           15,          4095,
                                   2147483000u, 4294967290u, (1ull << 63) + 5, ~0ull - 160};

static void test_generators() {
  std::mt19937_64 rng(7);
  for (uint64_t first : kFirsts) {
    char detail[96];
    std::snprintf(detail, sizeof detail, "first subsequence %" PRIu64, first);
    // One seed: the walk.
    {
      lumivox::SubsequenceWalk walk(1234, first);
      uint64_t s = first;
      bool ok = true;
      for (int count : kCounts) {
        lumivox::RandomState got[64], want;
        const int n = count * 4 % 61;  // counts past the ring of four, too
        walk.next(n, got);
        for (int k = 0; k < n; ++k) {
          lumivox::random_init(1234, s + k, 0, &want);
          ok = ok && same_state(got[k], want);
        }
        s += n;
      }
      check(ok, "SubsequenceWalk matches random_init", detail);
    }
    // Own seeds: the polynomial jumps, on every instruction set.
    for (lumivox::RandomSimd simd : simd_levels()) {
      lumivox::SeededSubsequences gens(first, simd);
      uint64_t s = first;
      bool ok = true;
      for (int count : kCounts) {
        uint64_t seeds[16];
        for (int k = 0; k < count; ++k)
          seeds[k] = k % 3 == 0 ? rng() : static_cast<uint64_t>(hierarchical_seed(int(s + k)));
        lumivox::RandomState got[16], want;
        gens.next(seeds, count, got);
        for (int k = 0; k < count; ++k) {
          lumivox::random_init(seeds[k], s + k, 0, &want);
          ok = ok && same_state(got[k], want);
        }
        s += count;
      }
      check(ok, simd_name(simd), detail);
    }
    // Own seeds, first outputs only.
    for (lumivox::RandomSimd simd : simd_levels()) {
      lumivox::SeededSubsequences gens(first, simd);
      uint64_t s = first;
      bool ok = true;
      for (int count : kCounts) {
        uint64_t seeds[16];
        for (int k = 0; k < count; ++k)
          seeds[k] = k % 3 == 0 ? rng() : static_cast<uint64_t>(hierarchical_seed(int(s + k)));
        uint32_t got[16];
        gens.first_outputs(seeds, count, got);
        for (int k = 0; k < count; ++k) {
          lumivox::RandomState want;
          lumivox::random_init(seeds[k], s + k, 0, &want);
          ok = ok && got[k] == lumivox::random_next(&want);
        }
        s += count;
      }
      check(ok, simd_name(simd), (std::string("first outputs, ") + detail).c_str());
    }
  }
}

// ---- random samplers --------------------------------------------------------

// The batched search against search_cdf, draw for draw, with the vector
// search and without it: CDFs with ties, NaN and infinite entries, decreasing
// runs and signed zeros, draws equal to entries and beyond both ends, counts
// around the eight lanes.
static void test_search() {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::vector<std::vector<float>> cdfs = {
      {0.7f}, {0.5f, 1.0f}, {0.0f, 0.0f, 0.5f, 0.5f, 1.0f}, {NAN, NAN, NAN},
      {0.25f, NAN, 0.75f, 1.0f}, {-0.0f, 0.0f, 0.5f, 1.0f}, {0.5f, 0.2f, 0.9f, 0.1f, 1.0f},
      {0.0f, INFINITY, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}};
  for (int M : {7, 128, 1000, 65536 + 17}) {
    std::vector<float> cdf(M);
    float sum = 0.0f;
    for (float& c : cdf) c = sum += float(rng() % 4);  // repeated entries: zero weights
    for (float& c : cdf) c /= sum;
    cdfs.push_back(cdf);
  }
  const bool saved = lumivox::use_avx2, saved512 = lumivox::use_avx512;
  for (const auto& cdf : cdfs) {
    const int M = static_cast<int>(cdf.size());
    std::vector<float> u;
    for (float c : cdf) u.push_back(c);  // ties
    for (float extra : {0.0f, -1.0f, 2.0f, 1.0f, std::nextafter(1.0f, 0.0f), NAN, -0.0f})
      u.push_back(extra);
    while (u.size() < 300) u.push_back(uniform(rng));
    for (int count : {0, 1, 7, 8, 9, 15, 16, 17, 33, static_cast<int>(u.size())}) {
      std::vector<int> want(count);
      for (int k = 0; k < count; ++k) want[k] = search_cdf(cdf.data(), u[k], M);
      // Scalar, AVX2 and AVX-512 searches, as far as the CPU runs them.
      for (int level = 0; level < 3; ++level) {
        lumivox::use_avx2 = level >= 1 && saved;
        lumivox::use_avx512 = level == 2 && saved512;
        if (level == 2 && !saved512) continue;
        std::vector<int> got(count, -1);
        search_cdfs(cdf.data(), M, u.data(), count, got.data());
        char detail[64];
        std::snprintf(detail, sizeof detail, "M %d count %d level %d", M, count, level);
        check(got == want, "batched search equals search_cdf", detail);
      }
    }
  }
  lumivox::use_avx2 = saved;
  lumivox::use_avx512 = saved512;
}

static std::vector<float> cdf_of(const std::vector<float>& weights) {
  std::vector<float> cdf(weights.size());
  float sum = 0;
  for (size_t i = 0; i < weights.size(); ++i) cdf[i] = sum += weights[i];
  for (float& c : cdf) c /= sum;
  return cdf;
}

static void test_samplers() {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  const std::vector<std::vector<float>> weight_sets = {
      {5.0f}, {1.0f, 3.0f}, {0, 1, 0, 1}, {1, 1, INFINITY, 1, 1}, {1, -1, 1, 2}};
  std::vector<float> random_weights(128);
  for (float& w : random_weights) w = uniform(rng);
  std::vector<std::vector<float>> all = weight_sets;
  all.push_back(random_weights);

  // Sizes around the block and batch sizes, and past one parallel task.
  for (int n : {1, 15, 16, 17, 255, 256, 257, 2 * 4096 + 21}) {
    for (const auto& weights : all) {
      const int M = static_cast<int>(weights.size());
      const std::vector<float> cdf = cdf_of(weights);
      std::vector<float> depths(M);
      for (int i = 0; i < M; ++i) depths[i] = 0.5f + i;
      char detail[64];
      std::snprintf(detail, sizeof detail, "n %d M %d", n, M);

      std::vector<int> idx_kernel(n, -1), idx_host(n, -2);
      LUMIVOX_LAUNCH(inverse_transform_sampling_kernel, dim3(lumivox::num_blocks(n)),
                     dim3(lumivox::kThreadsPerBlock), cdf.data(), idx_kernel.data(), n, M);
      check(inverse_transform_sampling_host(cdf.data(), idx_host.data(), n, M) &&
                idx_host == idx_kernel,
            "inverse transform host path equals the kernel", detail);

      std::vector<float> kernel(n, -1.0f);
      LUMIVOX_LAUNCH(hierarchical_sampling_kernel, dim3(lumivox::num_blocks(n)),
                     dim3(lumivox::kThreadsPerBlock), depths.data(), cdf.data(), kernel.data(),
                     n, M);
      for (lumivox::RandomSimd simd : simd_levels()) {
        std::vector<float> host(n, -2.0f);
        hierarchical_sampling_tasks(depths.data(), cdf.data(), host.data(), n, M, simd);
        check(same_bits(host.data(), kernel.data(), n),
              "hierarchical host path equals the kernel", detail);
      }
    }
  }

  // Ranges that start anywhere, near the largest thread index too (the
  // hierarchical seed t + 1234 wraps to negative at t = 2^31 - 1234): each
  // thread against the kernel's own steps for it.
  const int M = 128;
  const std::vector<float> cdf = cdf_of(random_weights);
  std::vector<float> depths(M);
  for (int i = 0; i < M; ++i) depths[i] = float(i);
  for (int64_t begin : {int64_t(0), int64_t(5), int64_t(4096 - 3), int64_t(2147482380),
                        int64_t(2147483647 - 256 - 50)}) {
    const int64_t end = std::min<int64_t>(begin + 50, 2147483647 - 256);
    const int n = static_cast<int>(end - begin);
    std::vector<int> idx(n);
    inverse_transform_sampling_range(cdf.data(), idx.data(), M, begin, end);
    bool ok_inverse = true;
    for (int64_t t = begin; t < end; ++t) {
      lumivox::RandomState state;
      lumivox::random_init(kInverseTransformSeed, static_cast<uint64_t>(t), 0, &state);
      ok_inverse = ok_inverse && idx[t - begin] == draw_index(&state, cdf.data(), M);
    }
    for (lumivox::RandomSimd simd : simd_levels()) {
      std::vector<float> out(n);
      hierarchical_sampling_range(depths.data(), cdf.data(), out.data(), M, begin, end, simd);
      bool ok = true;
      for (int64_t t = begin; t < end; ++t) {
        lumivox::RandomState state;
        lumivox::random_init(hierarchical_seed(int(t)), static_cast<uint64_t>(t), 0, &state);
        ok = ok && bits_of(out[t - begin]) == bits_of(depths[draw_index(&state, cdf.data(), M)]);
      }
      check(ok, "hierarchical range equals the kernel's steps");
    }
    char detail[48];
    std::snprintf(detail, sizeof detail, "begin %" PRId64, begin);
    check(ok_inverse, "inverse transform range equals the kernel's steps", detail);
  }
}

// ---- positional encoding ----------------------------------------------------

// The kernel's own sinf and cosf, one element at a time.
static void sincos_scalar(const float* a, float* s, float* c, int count) {
  for (int k = 0; k < count; ++k) {
    s[k] = sinf(a[k]);
    c[k] = cosf(a[k]);
  }
}
// The argument itself in both places, and which place is which.
static void sincos_identity(const float* a, float* s, float* c, int count) {
  std::memcpy(s, a, count * sizeof(float));
  std::memcpy(c, a, count * sizeof(float));
}
static void sincos_kind(const float*, float* s, float* c, int count) {
  for (int k = 0; k < count; ++k) {
    s[k] = 1.0f;
    c[k] = -1.0f;
  }
}

// Monotone integer image of a float: neighbours differ by one (+0 and -0 are equal).
static int64_t ordinal(float f) {
  const uint32_t b = bits_of(f);
  return (b >> 31) ? -int64_t(b & 0x7fffffffu) : int64_t(b);
}

// |value - exact| within one float ulp of the exact value, measured in double.
static bool within_one_ulp_of_exact(float value, double exact) {
  const float m = std::fabs(static_cast<float>(exact));
  const double ulp = double(std::nextafter(m, INFINITY)) - double(m);
  return std::fabs(double(value) - exact) <= ulp;
}

struct EncodingCase {
  int N, D, L;
};

static void test_encoding() {
  // Remainders of the 16 lanes and the 256-coordinate block, zero, one; more
  // frequencies than a block holds; rows longer than a block; several tasks.
  const EncodingCase cases[] = {{1, 1, 1},   {1, 1, 17},  {5, 3, 10},   {100, 7, 3},
                                {257, 1, 2}, {86, 3, 10}, {1, 300, 2},  {3, 85, 33},
                                {1500, 3, 4}, {2, 2, 131}, {4096, 3, 10}};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> coordinate(-10.0f, 10.0f);
  const float specials[] = {0.0f, -0.0f, NAN, INFINITY, -INFINITY, 1.0e30f, 1.0e-40f, 1000.0f};

  std::vector<std::pair<SinCosFn, const char*>> vector_fns;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f") && lumivox::Sleef_sincosf16_u10avx512f != nullptr)
    vector_fns.emplace_back(sincos_avx512, "AVX-512");
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
      lumivox::Sleef_sincosf8_u10avx2 != nullptr)
    vector_fns.emplace_back(sincos_avx2, "AVX2");
  // libtorch_cpu's SLEEF functions resolve through the weak declarations.
  check(vector_fns.empty() == !__builtin_cpu_supports("avx2"),
        "a vector sincos is found wherever the CPU has AVX2");
#elif defined(__aarch64__)
  if (lumivox::Sleef_sincosf4_u10advsimd != nullptr)
    vector_fns.emplace_back(sincos_advsimd, "Advanced SIMD");
  check(!vector_fns.empty(), "torch's Advanced SIMD sincos is found");
#endif
  check(vector_sincos() == (vector_fns.empty() ? nullptr : vector_fns.front().first),
        "the widest vector sincos is chosen");

  for (const EncodingCase& c : cases) {
    const int N = c.N, D = c.D, L = c.L;
    const int coords = N * D;
    const size_t size = size_t(coords) * 2 * L;
    std::vector<float> x(coords);
    for (int t = 0; t < coords; ++t)
      x[t] = t % 7 == 3 ? specials[(t / 7) % 8] : coordinate(rng);
    char detail[64];
    std::snprintf(detail, sizeof detail, "N %d D %d L %d", N, D, L);

    // Each output starts from its own NaN pattern, so a skipped element shows.
    const auto filled = [&](uint32_t pattern) {
      float f;
      std::memcpy(&f, &pattern, sizeof f);
      return std::vector<float>(size, f);
    };
    std::vector<float> kernel = filled(0x7fc0dead);
    LUMIVOX_LAUNCH(positional_encoding_kernel, dim3(lumivox::num_blocks(coords)),
                   dim3(lumivox::kThreadsPerBlock), x.data(), kernel.data(), L, N, D);

    std::vector<float> scalar = filled(0x7fc0beef);
    positional_encoding_tasks(x.data(), scalar.data(), L, N, D, sincos_scalar);
    check(same_bits(scalar.data(), kernel.data(), size),
          "blocked path with the kernel's sinf/cosf equals the kernel", detail);

    std::vector<float> args = filled(0x7fc0beef), kinds = filled(0x7fc0beef);
    positional_encoding_tasks(x.data(), args.data(), L, N, D, sincos_identity);
    positional_encoding_tasks(x.data(), kinds.data(), L, N, D, sincos_kind);
    for (const auto& [fn, name] : vector_fns) {
      std::vector<float> out = filled(0x7fc0beef);
      positional_encoding_tasks(x.data(), out.data(), L, N, D, fn);
      // One range on one thread gives the same bits as the parallel tasks.
      std::vector<float> whole = filled(0x7fc0f00d);
      positional_encoding_range(x.data(), whole.data(), L, D, 0, coords, fn);
      char what[96];
      std::snprintf(what, sizeof what, "%s sincos: the same bits on any number of threads", name);
      check(same_bits(whole.data(), out.data(), size), what, detail);
      bool nan_ok = true, exact_ok = true, kernel_ok = true;
      for (size_t e = 0; e < size; ++e) {
        nan_ok = nan_ok && std::isnan(out[e]) == std::isnan(kernel[e]);
        if (std::isnan(kernel[e])) continue;
        const double a = args[e];
        exact_ok = exact_ok && within_one_ulp_of_exact(out[e], kinds[e] > 0 ? std::sin(a)
                                                                             : std::cos(a));
        kernel_ok = kernel_ok && std::llabs(ordinal(out[e]) - ordinal(kernel[e])) <= 1;
      }
      std::snprintf(what, sizeof what, "%s sincos: NaN where the kernel has NaN", name);
      check(nan_ok, what, detail);
      std::snprintf(what, sizeof what, "%s sincos: within 1 ulp of the exact value", name);
      check(exact_ok, what, detail);
      std::snprintf(what, sizeof what, "%s sincos: within 1 ulp of the kernel", name);
      check(kernel_ok, what, detail);
    }
  }
}

int main() {
  at::set_num_threads(2);  // parallel tasks split the larger cases
  test_generators();
  test_search();
  test_samplers();
  test_encoding();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
