// Packed samples: ray i of N owns samples ray_offsets[i] ... ray_offsets[i + 1]
// - 1 of M.  Valid offsets start at 0, never decrease and end at M.
//
// The kernels that read the offsets check them as they go, so no launch or
// read back is spent on it: each ray checks its own run (inside 0 ... M, not
// decreasing), the first ray that it starts at 0, the last that it ends at
// M.  On a GPU a ray that finds its run wrong stops the kernel with a
// device-side assert naming the operator and the rule, which the next wait
// (or read) reports as "device-side assert triggered"; the host backend,
// where reading the offsets costs no wait, refuses them before launching
// with the same words and M as a ValueError (check_packed_offsets).  Either
// way a wrong run is taken as empty, so no thread reads or writes outside
// the samples.
#pragma once

#include <cstdint>

#include "lumivox_runtime.h"

#if defined(__CUDACC__)
#include <c10/macros/Macros.h>
#else
#include <c10/util/Exception.h>
#endif

// The rule, after the operator's name, in both backends' messages.
#define LUMIVOX_PACKED_RULE \
  ": ray_offsets must start at 0, never decrease and end at the number of samples M"

namespace lumivox {

// Whether the packed kernels stage their samples (composite_packed_staged):
// on a GPU, in blocks of kStageThreads; the host backend reads them directly.
#if defined(__CUDACC__)
constexpr bool kPackedStaged = true;
#else
constexpr bool kPackedStaged = false;
#endif

struct PackedRun {
  int64_t begin, end;
};

// Ray i's run (0 <= i < N), or an empty one where the offsets break the rule
// (`message`: the operator's name followed by LUMIVOX_PACKED_RULE, a string
// literal, printed by the device-side assert).
LUMIVOX_DEVICE PackedRun packed_run(const int64_t* ray_offsets, int i, int N, int64_t M,
                                    const char* message) {
  const int64_t begin = ray_offsets[i], end = ray_offsets[i + 1];
  const bool ok = begin >= 0 && begin <= end && end <= M && (i > 0 || begin == 0) &&
                  (i < N - 1 || end == M);
#if defined(__CUDACC__)
  CUDA_KERNEL_ASSERT_MSG(ok, message);
#else
  (void)message;
#endif
  return ok ? PackedRun{begin, end} : PackedRun{0, 0};
}

#if !defined(__CUDACC__)
// The host backend's check of contiguous offsets [N + 1] before a launch.
inline void check_packed_offsets(const int64_t* ray_offsets, int N, int64_t M, const char* fn) {
  bool ok = ray_offsets[0] == 0 && ray_offsets[N] == M;
  for (int i = 0; ok && i < N; ++i) ok = ray_offsets[i] <= ray_offsets[i + 1];
  TORCH_CHECK_VALUE(ok, fn, LUMIVOX_PACKED_RULE " = ", M);
}
#endif

}  // namespace lumivox
