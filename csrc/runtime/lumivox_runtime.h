// The runtime layer every kernel file includes.
//
// One kernel source serves two backends:
//  - cuda: compiled by nvcc; everything below maps onto the CUDA runtime and
//    device library.
//  - host: compiled as C++; kernels run on the CPU.  A launch checks the
//    configuration against CUDA's limits, records refusals in a per-thread
//    last error, and runs the grid's blocks in parallel on PyTorch's intra-op
//    thread pool (threads of one block run one after another, which is sound
//    because no kernel uses shared memory, barriers or warp intrinsics).
#pragma once

#include <cstdint>

#if defined(__CUDACC__)

#include <cuda_runtime.h>

#define LUMIVOX_GLOBAL __global__
#define LUMIVOX_DEVICE __device__ __forceinline__
#define LUMIVOX_HOST_DEVICE __host__ __device__ __forceinline__
#define LUMIVOX_LAUNCH(kernel, grid, block, ...) \
  kernel<<<(grid), (block), 0, 0>>>(__VA_ARGS__)

namespace lumivox {

using Error = cudaError_t;
constexpr Error kSuccess = cudaSuccess;
constexpr Error kErrorInvalidConfiguration = cudaErrorInvalidConfiguration;
constexpr const char* kBackend = "cuda";

inline Error get_last_error() { return cudaGetLastError(); }
inline Error peek_last_error() { return cudaPeekAtLastError(); }
inline void device_synchronize() { cudaDeviceSynchronize(); }
inline const char* error_string(Error e) { return cudaGetErrorString(e); }
inline const char* error_name(Error e) { return cudaGetErrorName(e); }

}  // namespace lumivox

#else  // host backend

#include <math.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include <ATen/Parallel.h>

#define LUMIVOX_GLOBAL
#define LUMIVOX_DEVICE inline
#define LUMIVOX_HOST_DEVICE inline
#define LUMIVOX_LAUNCH(kernel, grid, block, ...) \
  ::lumivox::host_launch((grid), (block), kernel, __VA_ARGS__)

// Launch shape, as in CUDA: unset dimensions are 1.
struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
};

struct lumivox_index3 {
  unsigned int x, y, z;
};

// The indices a kernel reads.  Each CPU thread that runs blocks has its own.
inline thread_local lumivox_index3 blockIdx{0, 0, 0};
inline thread_local lumivox_index3 threadIdx{0, 0, 0};
inline thread_local lumivox_index3 blockDim{1, 1, 1};
inline thread_local lumivox_index3 gridDim{1, 1, 1};

namespace lumivox {

// Error codes keep CUDA's numbering, so messages and tests read the same on
// both backends.
enum Error : int {
  kSuccess = 0,
  kErrorInvalidConfiguration = 9,
};
constexpr const char* kBackend = "host";

// Last error of the calling thread; a query returns it and resets it.
Error get_last_error();
// The same without resetting it.
Error peek_last_error();
// Records an error for the calling thread, as a refused launch does.
void set_last_error(Error e);
// Every launch has finished when it returns, so there is nothing to wait for.
inline void device_synchronize() {}
const char* error_string(Error e);
const char* error_name(Error e);

// CUDA's launch limits: at most 1024 threads per block, block dimensions up
// to 1024 x 1024 x 64, grid dimensions up to (2^31 - 1) x 65535 x 65535, and
// no dimension may be zero.
bool launch_config_ok(dim3 grid, dim3 block);

// Runs kernel(args...) once for every thread of the grid.  Arguments are
// converted to the kernel's parameter types once, as a CUDA launch copies
// them.  A configuration CUDA would refuse runs nothing and records
// kErrorInvalidConfiguration for the calling thread.
template <typename... Params, typename... Args>
void host_launch(dim3 grid, dim3 block, void (*kernel)(Params...), Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "kernel argument count");
  if (!launch_config_ok(grid, block)) {
    set_last_error(kErrorInvalidConfiguration);
    return;
  }
  const std::tuple<std::decay_t<Params>...> params(std::forward<Args>(args)...);
  const int64_t blocks_per_plane = int64_t(grid.x) * grid.y;
  const int64_t num_blocks = blocks_per_plane * grid.z;
  at::parallel_for(0, num_blocks, 1, [&](int64_t begin, int64_t end) {
    gridDim = {grid.x, grid.y, grid.z};
    blockDim = {block.x, block.y, block.z};
    for (int64_t b = begin; b < end; ++b) {
      const int64_t in_plane = b % blocks_per_plane;
      blockIdx = {unsigned(in_plane % grid.x), unsigned(in_plane / grid.x),
                  unsigned(b / blocks_per_plane)};
      for (unsigned tz = 0; tz < block.z; ++tz)
        for (unsigned ty = 0; ty < block.y; ++ty)
          for (unsigned tx = 0; tx < block.x; ++tx) {
            threadIdx = {tx, ty, tz};
            std::apply(kernel, params);
          }
    }
  });
}

}  // namespace lumivox

// Single-precision atomic addition in memory shared by all threads.
inline float atomicAdd(float* address, float value) {
  static_assert(sizeof(float) == sizeof(uint32_t), "float is 32 bits");
  auto* word = reinterpret_cast<uint32_t*>(address);
  uint32_t expected = __atomic_load_n(word, __ATOMIC_RELAXED);
  for (;;) {
    float old_value, new_value;
    std::memcpy(&old_value, &expected, sizeof(float));
    new_value = old_value + value;
    uint32_t desired;
    std::memcpy(&desired, &new_value, sizeof(float));
    if (__atomic_compare_exchange_n(word, &expected, desired, /*weak=*/true,
                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return old_value;
  }
}

#endif  // backend

namespace lumivox {

// 1-D launch geometry shared by every kernel but the matrix product:
// 256 threads per block, ceil(n / 256) blocks in 32-bit arithmetic.
constexpr int kThreadsPerBlock = 256;
inline int num_blocks(int n) {
  return int((int64_t(n) + kThreadsPerBlock - 1) / kThreadsPerBlock);
}

}  // namespace lumivox
