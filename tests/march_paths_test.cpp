// Holds march_rays' host path (one walk per ray, runs kept between the
// count and the writes) against its two kernels, bit for bit: the offsets
// and every sample's start and end.  Scenes cover rays fewer than one block
// of 256 and blocks with a remainder, one and two threads, steps far
// shorter and far longer than a cell (the walk's searches and its tests of
// single samples), grids from one cell to 40^3 and nearly empty to full,
// jitter on and off, cascades of grids and growing steps, and rays along
// the axes, through the box's edges, starting inside it and missing it, and
// rays marched as several runs of draws (more runs than rays included); the
// host path is given the grid's coarse levels built beforehand, the kernels
// build their own.  Prints "N passed, N failed" and exits
// non-zero on a failure.
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include <ATen/Parallel.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/equal.h>

#include "operators/march_rays.cu"

static int passed = 0, failed = 0;

static at::Tensor floats(std::initializer_list<int64_t> shape) {
  return at::empty(shape, at::kFloat);
}

static void check(int64_t N, std::array<int64_t, 3> res, double fill, double step, bool jitter,
                  std::mt19937& gen, int64_t grids = 0, double cone = 0.0,
                  std::optional<double> max_step = std::nullopt, int64_t groups = 1) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  at::Tensor origins = floats({N, 3}), directions = floats({N, 3}), near = floats({N}),
             far = floats({N});
  const float box[6] = {-1.0f, -0.5f, -0.75f, 1.0f, 0.5f, 0.75f};
  at::Tensor aabb = floats({6});
  std::memcpy(aabb.data_ptr<float>(), box, sizeof(box));
  float *o = origins.data_ptr<float>(), *d = directions.data_ptr<float>();
  for (int64_t i = 0; i < N; ++i) {
    for (int a = 0; a < 3; ++a) {
      o[3 * i + a] = (i % 5 == 3) ? box[a] + (box[a + 3] - box[a]) * u(gen)  // inside
                                  : 3.0f * (2.0f * u(gen) - 1.0f);
      d[3 * i + a] = 2.0f * u(gen) - 1.0f;
    }
    if (i % 7 == 1) d[3 * i + int(i % 3)] = 0.0f;                 // parallel to a face
    if (i % 11 == 2) d[3 * i] = d[3 * i + 1] = 0.0f;              // along an axis
    if (i % 13 == 4) o[3 * i + 1] = box[4];                       // on a face
    near.data_ptr<float>()[i] = (i % 4 == 0) ? 0.0f : 0.5f * u(gen);
    far.data_ptr<float>()[i] = near.data_ptr<float>()[i] + 8.0f * u(gen);
  }
  // grids 0: one 3-D grid; else a stack of them, the rays spread over the
  // largest box.
  at::Tensor occupancy = grids ? at::empty({grids, res[0], res[1], res[2]}, at::kBool)
                               : at::empty({res[0], res[1], res[2]}, at::kBool);
  if (grids > 1)
    for (int64_t i = 0; i < 3 * N; ++i) o[i] *= float(int64_t(1) << (grids - 1));
  bool* cells = occupancy.data_ptr<bool>();
  for (int64_t c = 0; c < occupancy.numel(); ++c) cells[c] = u(gen) < fill;
  const std::string what = "N " + std::to_string(N) + ", grid " + std::to_string(res[0]) + "x" +
                           std::to_string(res[1]) + "x" + std::to_string(res[2]) + ", fill " +
                           std::to_string(fill) + ", step " + std::to_string(step) +
                           (jitter ? ", jitter" : "") + ", grids " + std::to_string(grids) +
                           ", cone " + std::to_string(cone) + ", groups " +
                           std::to_string(groups);
  const at::Tensor levels = march_rays_pyramid(occupancy);
  for (int threads : {1, 2}) {
    at::set_num_threads(threads);
    lumivox::use_avx2 = false;
    const auto want = march_rays(origins, directions, near, far, occupancy, aabb, step, jitter,
                                 5, 3, cone, max_step, groups, std::nullopt);
    lumivox::use_avx2 = true;
    const auto got = march_rays(origins, directions, near, far, occupancy, aabb, step, jitter,
                                5, 3, cone, max_step, groups, levels);
    const bool same = at::equal(std::get<0>(got), std::get<0>(want)) &&
                      at::equal(std::get<1>(got), std::get<1>(want)) &&
                      at::equal(std::get<2>(got), std::get<2>(want));
    same ? ++passed : ++failed;
    if (!same)
      std::printf("FAILED %s, %d threads: %ld samples, the kernels give %ld\n", what.c_str(),
                  threads, long(std::get<1>(got).numel()), long(std::get<1>(want).numel()));
  }
}

int main() {
  if (!lumivox::cpu_has_avx2_fma()) {
    std::printf("this CPU has no AVX2/FMA: the host path is never taken\n");
    std::printf("%d passed, %d failed\n", passed, failed);
    return 0;
  }
  std::mt19937 gen(3);
  check(1, {4, 4, 4}, 0.5, 0.05, false, gen);
  check(255, {16, 16, 16}, 0.1, 0.013, true, gen);
  check(257, {33, 2, 9}, 0.9, 0.2, false, gen);
  check(600, {1, 1, 1}, 1.0, 0.07, true, gen);
  check(1000, {40, 40, 40}, 0.02, 0.004, false, gen);
  check(513, {64, 64, 64}, 0.3, 0.0135, true, gen);
  check(300, {64, 64, 64}, 0.3, 0.0005, false, gen);
  check(300, {8, 8, 8}, 0.0, 0.01, false, gen);
  check(600, {16, 16, 16}, 0.2, 0.01, true, gen, 4);
  check(300, {8, 6, 7}, 0.5, 0.005, false, gen, 1, 1.0 / 32.0, 0.2);
  check(513, {32, 32, 32}, 0.1, 0.002, true, gen, 5, 1.0 / 256.0);
  check(700, {16, 16, 16}, 0.3, 0.01, true, gen, 0, 0.0, std::nullopt, 3);
  check(5, {8, 8, 8}, 0.5, 0.01, true, gen, 0, 0.0, std::nullopt, 8);
  lumivox::use_avx2 = lumivox::cpu_has_avx2_fma();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
