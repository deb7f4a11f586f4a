// Coarse and fine depths of each ray merged into one sorted row, as the fine
// pass of a NeRF evaluates them: the merge step of a merge sort, O(A + B)
// per ray, in place of sorting their concatenation.
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_per_ray.h"
#include "runtime/lumivox_runtime.h"
#include "runtime/lumivox_staging.h"

// One output of the merge.  x and y are the heads of the coarse and fine
// rows, each read clamped to its row's last entry (p < A ? p : A - 1, and
// the same for q), so the choice needs no branch on the data (a CPU would
// mispredict about every other one): a select picks one.  A tie takes the
// coarse depth first, so the merge is stable, and each result is a copy of
// an input (a NaN compares as not below anything and goes to the fine side).
LUMIVOX_DEVICE float merge_step(float x, float y, int& p, int& q, int A, int B) {
  const bool take_fine = (p == A) | ((q < B) & (y < x));
  q += int(take_fine);
  p += int(!take_fine);
  return take_fine ? y : x;
}

// A ray's positions in its coarse and fine rows.
struct MergeRay {
  int p = 0, q = 0;
};

// The warp's tiles in merge_depths_staged: windows of the coarse and fine
// rows, and a chunk of the merged row.
constexpr int kMergeChunk = lumivox::kStageChunk;
constexpr int kMergeTile = 3 * lumivox::stage_tile(kMergeChunk);

// The warp of rays base ... base + 31 (those below N), its merged rows in
// chunks of C (see lumivox_staging.h).  A chunk of C outputs advances p and
// q by C together, so it reads at most C entries of each input row from
// where the chunk starts: a window of C values per row, loaded coalesced
// from each ray's own start.  first[] holds the warp's window starts, two
// per lane; ray[slot] is a lane's state.
template <typename Warp>
LUMIVOX_DEVICE void merge_depths_staged(const Warp& warp, MergeRay* ray, float* tile,
                                        int* first, const float* coarse, const float* fine,
                                        int N, int A, int B, int base, float* result) {
  constexpr int C = kMergeChunk;
  float* t_a = tile;  // [32][C + 1] each
  float* t_b = t_a + lumivox::stage_tile(C);
  float* t_out = t_b + lumivox::stage_tile(C);
  int* first_a = first;
  int* first_b = first + lumivox::kWarpSize;
  const int rays = N - base < lumivox::kWarpSize ? N - base : lumivox::kWarpSize;
  const int T = A + B;
  coarse += base * A;
  fine += base * B;
  result += base * T;
  if (A == 0 || B == 0) {
    // One row is empty: the merged row is a copy of the other.
    const float* rows = A == 0 ? fine : coarse;
    for (int k0 = 0; k0 < T; k0 += C) {
      const int width = T - k0 < C ? T - k0 : C;
      warp.each([&](int lane, int) {
        lumivox::stage_load<C>(t_out, rows, T, rays, k0, width, lane);
      });
      warp.each([&](int lane, int) {
        lumivox::stage_store<C>(result, T, t_out, rays, k0, width, lane);
      });
    }
    return;
  }
  warp.each([&](int lane, int) {
    first_a[lane] = 0;
    first_b[lane] = 0;
  });
  for (int k0 = 0; k0 < T; k0 += C) {
    const int width = T - k0 < C ? T - k0 : C;
    warp.each([&](int lane, int) {
      lumivox::stage_load_windows<C>(t_a, coarse, A, rays, first_a, lane);
      lumivox::stage_load_windows<C>(t_b, fine, B, rays, first_b, lane);
    });
    warp.each([&](int lane, int slot) {
      if (lane >= rays) return;
      const float* a = t_a + lane * (C + 1);
      const float* b = t_b + lane * (C + 1);
      const int fa = first_a[lane], fb = first_b[lane];
      float* out = t_out + lane * (C + 1);
      int& p = ray[slot].p;
      int& q = ray[slot].q;
      for (int s = 0; s < width; ++s)
        out[s] = merge_step(a[(p < A ? p : A - 1) - fa], b[(q < B ? q : B - 1) - fb], p, q, A, B);
      // The next chunk's windows; only this lane reads its own starts here.
      first_a[lane] = p < A ? p : A - 1;
      first_b[lane] = q < B ? q : B - 1;
    });
    warp.each([&](int lane, int) {
      lumivox::stage_store<C>(result, T, t_out, rays, k0, width, lane);
    });
  }
}

// One thread per ray.  Both rows must be sorted.  On the GPU the rows go
// through tiles (merge_depths_staged).
LUMIVOX_GLOBAL void merge_depths_kernel(const float* coarse,  // [N, A]
                                        const float* fine,    // [N, B]
                                        int N, int A, int B,
                                        float* result) {      // [N, A + B]
#if defined(__CUDACC__)
  if (lumivox::staged(A + B)) {
    __shared__ float tiles[lumivox::kStageWarps][kMergeTile];
    __shared__ int firsts[lumivox::kStageWarps][2 * lumivox::kWarpSize];
    const int warp = threadIdx.x / lumivox::kWarpSize;
    const int base = blockIdx.x * blockDim.x + warp * lumivox::kWarpSize;
    if (base >= N) return;  // the whole warp
    MergeRay ray[1];
    merge_depths_staged(lumivox::DeviceWarp{}, ray, tiles[warp], firsts[warp], coarse, fine, N,
                        A, B, base, result);
    return;
  }
#endif
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= N) return;
  const float* a = coarse + i * A;
  const float* b = fine + i * B;
  float* out = result + i * (A + B);
  if (A == 0 || B == 0) {
    for (int k = 0; k < A; ++k) out[k] = a[k];
    for (int k = 0; k < B; ++k) out[k] = b[k];
    return;
  }
  int p = 0, q = 0;
  for (int k = 0; k < A + B; ++k)
    out[k] = merge_step(a[p < A ? p : A - 1], b[q < B ? q : B - 1], p, q, A, B);
}

at::Tensor merge_depths(const at::Tensor& coarse, const at::Tensor& fine) {
  constexpr const char* fn = "merge_depths";
  lumivox::check_float_tensor(coarse, fn, "coarse");
  TORCH_CHECK_VALUE(coarse.dim() == 2, fn, ": coarse must be 2-D [N, A], got shape ",
                    coarse.sizes());
  lumivox::check_float_tensor(fine, fn, "fine");
  lumivox::check_same_device(fine, fn, "fine", coarse, "coarse");
  TORCH_CHECK_VALUE(fine.dim() == 2 && fine.size(0) == coarse.size(0), fn,
                    ": fine must be 2-D [N, B] with coarse's N = ", coarse.size(0),
                    ", got shape ", fine.sizes());
  const int N = lumivox::checked_work_items(coarse.size(0), fn, "the number of rays N");
  // Each count is bounded on its own before the sum and the product, so zero
  // rays refuse the same A and B.
  const int A = lumivox::checked_count(coarse.size(1), fn, "A = size 1 of coarse");
  const int B = lumivox::checked_count(fine.size(1), fn, "B = size 1 of fine");
  const int64_t width = lumivox::checked_count(int64_t(A) + B, fn, "the merged row's length A + B");
  lumivox::checked_product(N, width, fn, "the result's element count N * (A + B)");

  const lumivox::DeviceGuard guard(coarse.device());
  at::Tensor result = at::empty({N, A + B}, coarse.options());
  if (N == 0 || A + B == 0) return result;
  const at::Tensor coarse_c = lumivox::float_input(coarse, fn, "coarse");
  const at::Tensor fine_c = lumivox::float_input(fine, fn, "fine");
  const bool stage = lumivox::staged(A + B);
  LUMIVOX_LAUNCH(merge_depths_kernel, lumivox::per_ray_grid(N, stage),
                 lumivox::per_ray_block(stage), coarse_c.data_ptr<float>(),
                 fine_c.data_ptr<float>(), N, A, B, result.data_ptr<float>());
  lumivox::raise_pending_error();
  return result;
}
