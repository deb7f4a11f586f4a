// Coalesced access to per-ray rows on the GPU: staging through shared memory.
//
// The per-ray kernels run one thread per ray over [N, S] rows.  Read
// directly, a warp's 32 loads of sample j fall in 32 different rows, each in
// its own 32-byte sector.  Staged, each warp walks the rows of its 32 rays in
// chunks of kStageChunk samples: the warp copies the chunk of every ray into
// a tile in shared memory with consecutive lanes on consecutive addresses
// (the 32 rows of a warp are one contiguous span, so a chunk of each row is
// a run of whole sectors), each lane runs the per-sample arithmetic for its
// own ray reading the tile, and results go back through a tile the same way.
// The per-sample arithmetic is one function that the direct path (the host
// backend, and the GPU where staging does not pay) calls as well, so both
// give the same bits.
//
// A staged driver is written once, as a template over a Warp with one
// member: warp.each(step) runs step(lane, slot) for every lane of the warp,
// then the warp's barrier.  Code between two steps must be the same for
// every lane (chunk positions, ray counts); what differs per lane lives in a
// tile or in the lane's state, indexed by slot.  On the GPU (DeviceWarp) a
// thread is one lane and slot is 0; tests/staging_test.cpp replays the
// drivers on the host lane after lane, one step at a time.  The host
// backend's kernels never run them: they read the rows directly.
//
// A tile holds, for the warp's 32 rays, W values each: ray r's values at
// r * (W + 1).  The odd row stride lets the 32 lanes of the arithmetic read
// their own rows from 32 different banks.
#pragma once

#include "lumivox_runtime.h"

namespace lumivox {

constexpr int kWarpSize = 32;
// Samples per ray and chunk: one 32-byte sector per ray and array.
constexpr int kStageChunk = 8;
// Threads per block of a staged launch: four warps, each with tiles of its
// own, which keeps the largest kernel's tiles (composite_backward_kernel,
// about 31 KB) within the 48 KB of static shared memory a block may have.
constexpr int kStageThreads = 128;
constexpr int kStageWarps = kStageThreads / kWarpSize;

// Floats of a tile of W values per ray.
constexpr int stage_tile(int W) { return kWarpSize * (W + 1); }

// Whether a kernel whose rows hold row_len values stages them.  A row of one
// value is read coalesced as it is; the host backend never stages.
LUMIVOX_HOST_DEVICE bool staged(int row_len) {
#if defined(__CUDACC__)
  return row_len >= 2;
#else
  (void)row_len;
  return false;
#endif
}

// The launch shape of a per-ray kernel over n rays.
inline dim3 per_ray_block(bool stage) { return dim3(stage ? kStageThreads : kThreadsPerBlock); }
inline dim3 per_ray_grid(int n, bool stage) {
  const int64_t threads = stage ? kStageThreads : kThreadsPerBlock;
  return dim3(unsigned((int64_t(n) + threads - 1) / threads));
}

// One step's share of a cooperative copy into a tile: values first ...
// first + width - 1 (width <= W) of rows 0 ... rays - 1, each row_len long.
template <int W>
LUMIVOX_DEVICE void stage_load(float* tile, const float* rows, int row_len, int rays,
                               int first, int width, int lane) {
  for (int f = lane; f < rays * width; f += kWarpSize) {
    const int r = f / width, s = f - r * width;
    tile[r * (W + 1) + s] = rows[r * row_len + first + s];
  }
}

// The same back: tile values 0 ... width - 1 of each ray to its row.
template <int W>
LUMIVOX_DEVICE void stage_store(float* rows, int row_len, const float* tile, int rays,
                                int first, int width, int lane) {
  for (int f = lane; f < rays * width; f += kWarpSize) {
    const int r = f / width, s = f - r * width;
    rows[r * row_len + first + s] = tile[r * (W + 1) + s];
  }
}

// A window of W values of each row from its own start first[r]
// (0 <= first[r] < row_len), positions past the row's end reading its last
// value.
template <int W>
LUMIVOX_DEVICE void stage_load_windows(float* tile, const float* rows, int row_len,
                                       int rays, const int* first, int lane) {
  for (int f = lane; f < rays * W; f += kWarpSize) {
    const int r = f / W, s = f - r * W;
    const int at = first[r] + s;
    tile[r * (W + 1) + s] = rows[r * row_len + (at < row_len ? at : row_len - 1)];
  }
}

#if defined(__CUDACC__)
// The calling thread as one lane of its warp: each() runs the step for this
// lane, then waits for the warp's other lanes (and orders their shared and
// global memory accesses before the next step's).
struct DeviceWarp {
  template <typename Step>
  __device__ __forceinline__ void each(Step&& step) const {
    step(int(threadIdx.x % kWarpSize), 0);
    __syncwarp();
  }
};
#endif

}  // namespace lumivox
