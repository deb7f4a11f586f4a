// Replays the GPU's staged path of the per-ray kernels on the host and holds
// it against the kernels' direct path (what the host backend runs), bit for
// bit.  The staged drivers (lumivox_staging.h) are the code the GPU runs;
// EmulatedWarp runs each of their steps for all 32 lanes before the next
// step begins, as the warp's barrier after a step orders them there.  Every
// shape runs twice, lanes in increasing and in decreasing order within a
// step: a step whose lanes depended on one another (a race on the GPU) would
// give different results in one of the two orders.  Tiles start filled with
// a NaN that no kernel computes, and the staged outputs start with another
// NaN than the direct ones, so a tile value read before it is loaded and an
// output never stored both show as differences.  Buffers have their exact
// sizes, so a read or write outside them fails under AddressSanitizer.
// Shapes: rays 1, 31, 33 and 65 (one partial warp, a full one plus one ray,
// three warps of which the last has one ray) and rows shorter than, equal
// to, just over and many times a chunk.  Prints "N passed, N failed" and
// exits non-zero on a failure.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "operators/composite.cu"
#include "operators/composite_backward.cu"
#include "operators/composite_packed.cu"
#include "operators/composite_packed_backward.cu"
#include "operators/visible_samples.cu"
#include "operators/importance_depths.cu"
#include "operators/merge_depths.cu"
#include "operators/stratified_depths.cu"

static int passed = 0, failed = 0;

// One warp of the GPU, replayed: step(lane, slot) for every lane, slot being
// the lane's own state.
struct EmulatedWarp {
  bool reverse;
  template <typename Step>
  void each(Step&& step) const {
    for (int n = 0; n < lumivox::kWarpSize; ++n) {
      const int lane = reverse ? lumivox::kWarpSize - 1 - n : n;
      step(lane, lane);
    }
  }
};

static float nan_with(uint32_t payload) {
  const uint32_t bits = 0x7fc00000u | payload;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
static const float kUnloaded = nan_with(0x1234);  // a tile's start
static const float kDirect = nan_with(0x2345);    // outputs of the direct path
static const float kStaged = nan_with(0x3456);    // outputs of the staged path

// Runs drive(warp, lane states, tile, base) for each warp of N rays.
template <typename Ray, typename Drive>
static void replay(int N, int tile_floats, bool reverse, Drive&& drive) {
  for (int base = 0; base < N; base += lumivox::kWarpSize) {
    std::array<Ray, lumivox::kWarpSize> rays{};
    std::vector<float> tile(tile_floats, kUnloaded);
    drive(EmulatedWarp{reverse}, rays.data(), tile.data(), base);
  }
}

static void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want,
                             const std::string& what) {
  // Empty vectors may hold null data, which memcmp must not be given.
  if (got.size() == want.size() &&
      (got.empty() || std::memcmp(got.data(), want.data(), sizeof(float) * got.size()) == 0)) {
    ++passed;
    return;
  }
  ++failed;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
      std::printf("FAILED %s: element %zu is %a, the direct path gives %a\n", what.c_str(), i,
                  got[i], want[i]);
      return;
    }
  }
}

static std::vector<float> uniform(size_t n, float lo, float hi, std::mt19937& gen) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return v;
}

static std::string shape(const std::string& what, int N, bool reverse) {
  return what + ", N " + std::to_string(N) + (reverse ? ", lanes in decreasing order" : "");
}
static std::string shape(const char* fn, int N, int S, bool reverse) {
  return shape(std::string(fn) + ", S " + std::to_string(S), N, reverse);
}

static void check_composite(int N, int S, bool reverse, std::mt19937& gen) {
  const size_t NS = size_t(N) * S;
  std::vector<float> densities = uniform(NS, 0.0f, 20.0f, gen);
  const std::vector<float> colors = uniform(3 * NS, 0.0f, 1.0f, gen);
  const std::vector<float> deltas = uniform(NS, 0.0f, 0.2f, gen);
  const std::vector<float> depths = uniform(NS, 2.0f, 6.0f, gen);
  if (NS > 3) densities[NS / 3] = INFINITY;  // an opaque sample mid-row
  std::vector<float> out_d(3 * N + NS + 2 * N, kDirect), out_s(out_d.size(), kStaged);
  const auto outputs = [&](std::vector<float>& o) {
    float* p = o.data();
    return std::array<float*, 4>{p, p + 3 * N, p + 3 * N + NS, p + 4 * N + NS};
  };
  const auto d = outputs(out_d);
  LUMIVOX_LAUNCH(composite_kernel, dim3(lumivox::num_blocks(N)), dim3(lumivox::kThreadsPerBlock),
                 densities.data(), colors.data(), deltas.data(), depths.data(), N, S, d[0], d[1],
                 d[2], d[3]);
  const auto s = outputs(out_s);
  replay<CompositeRay>(N, kCompositeTile, reverse,
                       [&](auto warp, auto* ray, float* tile, int base) {
                         composite_staged(warp, ray, tile, densities.data(), colors.data(),
                                          deltas.data(), depths.data(), N, S, base, s[0], s[1],
                                          s[2], s[3]);
                       });
  expect_same_bits(out_s, out_d,
                   shape("composite (colour, weights, opacity, depth)", N, S, reverse));

  const std::vector<float> grad_color = uniform(3 * N, -1.0f, 1.0f, gen);
  const std::vector<float> grad_weights = uniform(NS, -1.0f, 1.0f, gen);
  const std::vector<float> grad_opacity = uniform(N, -1.0f, 1.0f, gen);
  const std::vector<float> grad_depth = uniform(N, -1.0f, 1.0f, gen);
  std::vector<float> grad_d(5 * NS, kDirect), grad_s(5 * NS, kStaged);
  LUMIVOX_LAUNCH(composite_backward_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), grad_color.data(), grad_weights.data(),
                 grad_opacity.data(), grad_depth.data(), densities.data(), colors.data(),
                 deltas.data(), depths.data(), N, S, grad_d.data(), grad_d.data() + NS,
                 grad_d.data() + 4 * NS);
  replay<CompositeGradRay>(
      N, kCompositeBackwardTile, reverse, [&](auto warp, auto* ray, float* tile, int base) {
        composite_backward_staged(warp, ray, tile, grad_color.data(), grad_weights.data(),
                                  grad_opacity.data(), grad_depth.data(), densities.data(),
                                  colors.data(), deltas.data(), depths.data(), N, S, base,
                                  grad_s.data(), grad_s.data() + NS, grad_s.data() + 4 * NS);
      });
  expect_same_bits(grad_s, grad_d, shape("composite_backward", N, S, reverse));
}

// Packed runs of `longest` samples at most, some empty, one of them an
// opaque sample mid-run; `longest` past the window makes runs span windows.
static void check_composite_packed(int N, int longest, bool reverse, std::mt19937& gen) {
  std::uniform_int_distribution<int> length(0, longest);
  std::vector<int64_t> offsets(N + 1, 0);
  for (int i = 0; i < N; ++i) offsets[i + 1] = offsets[i] + (i % 5 == 1 ? 0 : length(gen));
  const int64_t M = offsets[N];
  std::vector<float> densities = uniform(M, 0.0f, 20.0f, gen);
  const std::vector<float> colors = uniform(3 * M, 0.0f, 1.0f, gen);
  const std::vector<float> t_starts = uniform(M, 2.0f, 3.0f, gen);
  std::vector<float> t_ends = uniform(M, 0.0f, 0.05f, gen);
  for (int64_t k = 0; k < M; ++k) t_ends[k] += t_starts[k];
  if (M > 3) densities[M / 3] = INFINITY;
  std::vector<float> out_d(5 * N + M, kDirect), out_s(out_d.size(), kStaged);
  const auto outputs = [&](std::vector<float>& o) {
    float* p = o.data();
    return std::array<float*, 4>{p, p + 3 * N, p + 4 * N, p + 5 * N};
  };
  const auto d = outputs(out_d);
  LUMIVOX_LAUNCH(composite_packed_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), densities.data(), colors.data(),
                 t_starts.data(), t_ends.data(), offsets.data(), N, M, d[0], d[1], d[2], d[3]);
  const auto s = outputs(out_s);
  replay<PackedRay>(N, kPackedTile, reverse, [&](auto warp, auto* ray, float* tile, int base) {
    std::vector<int64_t> runs(2 * lumivox::kWarpSize, -1);
    composite_packed_staged(warp, ray, tile, runs.data(), densities.data(), colors.data(),
                            t_starts.data(), t_ends.data(), offsets.data(), N, M, base, s[0], s[1],
                            s[2], s[3]);
  });
  expect_same_bits(out_s, out_d,
                   shape("composite_packed (colour, opacity, depth, weights), runs up to " +
                             std::to_string(longest),
                         N, reverse));

  const std::vector<float> grad_color = uniform(3 * N, -1.0f, 1.0f, gen);
  const std::vector<float> grad_opacity = uniform(N, -1.0f, 1.0f, gen);
  const std::vector<float> grad_depth = uniform(N, -1.0f, 1.0f, gen);
  const std::vector<float> grad_weights = uniform(M, -1.0f, 1.0f, gen);
  std::vector<float> grad_d(4 * M, kDirect), grad_s(4 * M, kStaged);
  LUMIVOX_LAUNCH(composite_packed_backward_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), grad_color.data(), grad_opacity.data(),
                 grad_depth.data(), grad_weights.data(), densities.data(), colors.data(),
                 t_starts.data(), t_ends.data(), offsets.data(), N, M, grad_d.data(),
                 grad_d.data() + M);
  replay<PackedGradRay>(
      N, kPackedBackwardTile, reverse, [&](auto warp, auto* ray, float* tile, int base) {
        std::vector<int64_t> runs(2 * lumivox::kWarpSize, -1);
        composite_packed_backward_staged(warp, ray, tile, runs.data(), grad_color.data(),
                                         grad_opacity.data(), grad_depth.data(),
                                         grad_weights.data(), densities.data(), colors.data(),
                                         t_starts.data(), t_ends.data(), offsets.data(), N, M,
                                         base, grad_s.data(), grad_s.data() + M);
      });
  expect_same_bits(grad_s, grad_d,
                   shape("composite_packed_backward, runs up to " + std::to_string(longest), N,
                         reverse));

  // visible_samples' counts: rays stop at different depths, or never (0),
  // or after their first sample (1).
  for (float threshold : {1e-4f, 0.0f, 1.0f}) {
    std::vector<int64_t> count_d(N + 1, -1), count_s(N + 1, -2);
    LUMIVOX_LAUNCH(visible_samples_count_kernel, dim3(lumivox::num_blocks(N)),
                   dim3(lumivox::kThreadsPerBlock), densities.data(), t_starts.data(),
                   t_ends.data(), offsets.data(), N, M, threshold, count_d.data());
    replay<VisibleRay>(N, kVisibleTile, reverse, [&](auto warp, auto* ray, float* tile, int base) {
      std::vector<int64_t> runs(2 * lumivox::kWarpSize, -1);
      visible_samples_count_staged(warp, ray, tile, runs.data(), densities.data(),
                                   t_starts.data(), t_ends.data(), offsets.data(), N, M,
                                   threshold, base, count_s.data());
    });
    const std::string what = shape("visible_samples counts, threshold " +
                                       std::to_string(threshold) + ", runs up to " +
                                       std::to_string(longest),
                                   N, reverse);
    if (std::equal(count_s.begin() + 1, count_s.end(), count_d.begin() + 1)) {
      ++passed;
    } else {
      ++failed;
      std::printf("FAILED %s\n", what.c_str());
    }
  }
}

static void check_stratified(int N, int S, bool jitter, bool reverse, std::mt19937& gen) {
  std::vector<float> near = uniform(N, 0.0f, 2.0f, gen);
  std::vector<float> far = uniform(N, 3.0f, 6.0f, gen);
  // Rays without an interval among them: near > far, a NaN bound, a span
  // past float32.
  if (N > 3) {
    near[1] = 7.0f;
    far[2] = std::nanf("");
    near[3] = -3e38f;
    far[3] = 3e38f;
  }
  const unsigned long long seed = 0x0123456789abcdefull, offset = 7;
  std::vector<float> out_d(size_t(N) * S, kDirect), out_s(out_d.size(), kStaged);
  LUMIVOX_LAUNCH(stratified_depths_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), near.data(), far.data(), N, S, jitter, seed,
                 offset, out_d.data());
  replay<StratifiedRay>(N, kStratifiedTile, reverse,
                        [&](auto warp, auto* ray, float* tile, int base) {
                          stratified_depths_staged(warp, ray, tile, near.data(), far.data(), N,
                                                   S, jitter, seed, offset, base, out_s.data());
                        });
  expect_same_bits(out_s, out_d,
                   shape(jitter ? "stratified_depths, jitter" : "stratified_depths", N, S,
                         reverse));
}

static void check_importance(int N, int S, int n, bool stratified, bool reverse,
                             std::mt19937& gen) {
  std::vector<float> edges(size_t(N) * (S + 1));
  for (int i = 0; i < N; ++i) {
    float z = 2.0f;
    for (int j = 0; j <= S; ++j) edges[size_t(i) * (S + 1) + j] = z += 0.1f;
  }
  std::vector<float> weights = uniform(size_t(N) * S, -0.1f, 1.0f, gen);
  if (weights.size() > 2) weights[1] = std::nanf("");
  const unsigned long long seed = 42, offset = 3;
  std::vector<float> out_d(size_t(N) * n, kDirect), out_s(out_d.size(), kStaged);
  LUMIVOX_LAUNCH(importance_depths_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), edges.data(), weights.data(), N, S, n,
                 stratified, seed, offset, out_d.data());
  replay<ImportanceRay>(N, kImportanceTile, reverse,
                        [&](auto warp, auto* ray, float* tile, int base) {
                          importance_depths_staged(warp, ray, tile, edges.data(), weights.data(),
                                                   N, S, n, stratified, seed, offset, base,
                                                   out_s.data());
                        });
  expect_same_bits(out_s, out_d,
                   shape(std::string(stratified ? "importance_depths, stratified"
                                                : "importance_depths") +
                             ", S " + std::to_string(S) + ", n " + std::to_string(n),
                         N, reverse));
}

// Rows sorted per ray from a few values, so that the two rows tie often, or
// left as drawn (the merge's indexing does not depend on the order).
static std::vector<float> rows(int N, int width, bool sorted, std::mt19937& gen) {
  std::uniform_int_distribution<int> d(0, 6);
  std::vector<float> v(size_t(N) * width);
  for (float& x : v) x = float(d(gen));
  if (sorted)
    for (int i = 0; i < N; ++i)
      std::sort(v.begin() + size_t(i) * width, v.begin() + size_t(i + 1) * width);
  return v;
}

static void check_merge(int N, int A, int B, bool sorted, bool reverse, std::mt19937& gen) {
  const std::vector<float> coarse = rows(N, A, sorted, gen), fine = rows(N, B, sorted, gen);
  std::vector<float> out_d(size_t(N) * (A + B), kDirect), out_s(out_d.size(), kStaged);
  LUMIVOX_LAUNCH(merge_depths_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), coarse.data(), fine.data(), N, A, B,
                 out_d.data());
  replay<MergeRay>(N, kMergeTile, reverse, [&](auto warp, auto* ray, float* tile, int base) {
    std::vector<int> first(2 * lumivox::kWarpSize, -1);
    merge_depths_staged(warp, ray, tile, first.data(), coarse.data(), fine.data(), N, A, B, base,
                        out_s.data());
  });
  expect_same_bits(out_s, out_d,
                   shape(std::string(sorted ? "merge_depths, sorted rows" : "merge_depths") +
                             ", A " + std::to_string(A) + ", B " + std::to_string(B),
                         N, reverse));
}

int main() {
  std::mt19937 gen(2024);
  for (bool reverse : {false, true})
    for (int N : {1, 31, 33, 65}) {
      for (int S : {1, 7, 8, 9, 31, 32, 33, 100}) {
        check_composite(N, S, reverse, gen);
        for (bool jitter : {false, true}) check_stratified(N, S, jitter, reverse, gen);
        for (int n : {1, 9, 33})
          for (bool stratified : {false, true})
            check_importance(N, S, n, stratified, reverse, gen);
      }
      for (int longest : {0, 3, 9, 300}) check_composite_packed(N, longest, reverse, gen);
      for (auto [A, B] : {std::pair{0, 5}, {5, 0}, {1, 1}, {3, 9}, {8, 8}, {31, 33}, {64, 100}})
        for (bool sorted : {false, true}) check_merge(N, A, B, sorted, reverse, gen);
    }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
