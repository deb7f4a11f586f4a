// Coarse and fine depths of each ray merged into one sorted row, as the fine
// pass of a NeRF evaluates them: the merge step of a merge sort, O(A + B)
// per ray, in place of sorting their concatenation.
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_per_ray.h"
#include "runtime/lumivox_runtime.h"

// One thread per ray.  Both rows must be sorted; a tie takes the coarse
// depth first, so the merge is stable, and each result is a copy of an
// input (a NaN compares as not below anything and goes to the fine side).
LUMIVOX_GLOBAL void merge_depths_kernel(const float* coarse,  // [N, A]
                                        const float* fine,    // [N, B]
                                        int N, int A, int B,
                                        float* result) {      // [N, A + B]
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
  // Without branches on the data (a CPU would mispredict about every other
  // one): both heads are read, clamped to the rows' last entries, and a
  // select picks one.
  int p = 0, q = 0;
  for (int k = 0; k < A + B; ++k) {
    const float x = a[p < A ? p : A - 1];
    const float y = b[q < B ? q : B - 1];
    const bool take_fine = (p == A) | ((q < B) & (y < x));
    out[k] = take_fine ? y : x;
    q += int(take_fine);
    p += int(!take_fine);
  }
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
  LUMIVOX_LAUNCH(merge_depths_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), coarse_c.data_ptr<float>(),
                 fine_c.data_ptr<float>(), N, A, B, result.data_ptr<float>());
  lumivox::raise_pending_error();
  return result;
}
