// The runtime layer every kernel file includes.
//
// One kernel source serves two backends:
//  - cuda: compiled by nvcc; everything below maps onto the CUDA runtime and
//    device library.  Launches go to PyTorch's current stream, waits are
//    waits for that stream, and a wrapper's DeviceGuard makes its tensors'
//    device current for the call.
//  - host: compiled as C++; kernels run on the CPU.  A launch checks the
//    configuration against CUDA's limits, records refusals in a per-thread
//    last error, and runs the grid's blocks in parallel on PyTorch's intra-op
//    thread pool (threads of one block run one after another, which is sound
//    because no kernel's host build uses shared memory, barriers or warp
//    intrinsics; the one block-wide step, block_sum, is this layer's,
//    written per backend).  A kernel that stages data in shared memory on
//    the GPU (__shared__, __syncthreads) keeps that part under __CUDACC__
//    and gives its host build the same arithmetic reading global memory
//    directly, as matmul_backward_weight_kernel does.
//    The kernel is a template argument of the launch and is inlined into the
//    loop over a block's threads, so that loop costs little more than the
//    kernel's own arithmetic.
#pragma once

#include <cstdint>

#if defined(__CUDACC__)

#include <cuda_runtime.h>

#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>

#define LUMIVOX_GLOBAL __global__
#define LUMIVOX_DEVICE __device__ __forceinline__
#define LUMIVOX_HOST_DEVICE __host__ __device__ __forceinline__
// Kernels go to PyTorch's current stream on the current device (the wrapper's
// DeviceGuard has made the inputs' device current), so they are ordered with
// the PyTorch work of the same call: allocations, copies, cumsum, cat.
#define LUMIVOX_LAUNCH(kernel, grid, block, ...) \
  kernel<<<(grid), (block), 0, ::lumivox::current_stream()>>>(__VA_ARGS__)

namespace lumivox {

using Error = cudaError_t;
constexpr Error kSuccess = cudaSuccess;
constexpr Error kErrorInvalidConfiguration = cudaErrorInvalidConfiguration;
constexpr const char* kBackend = "cuda";

inline Error get_last_error() { return cudaGetLastError(); }
inline Error peek_last_error() { return cudaPeekAtLastError(); }
inline const char* error_string(Error e) { return cudaGetErrorString(e); }
inline const char* error_name(Error e) { return cudaGetErrorName(e); }

// PyTorch's current stream of the current device: the default stream unless
// the caller made another one current (torch.cuda.stream).
inline cudaStream_t current_stream() { return c10::cuda::getCurrentCUDAStream().stream(); }

// Waits for the work queued on the current stream.  A failure becomes the
// thread's last error, which raise_pending_error reports.
inline void stream_synchronize() { cudaStreamSynchronize(current_stream()); }

// Events for the host backend's profile of a step (see the host backend's
// definition); nothing to record on a GPU, whose own profiler sees launches.
inline void record_event(const char*) {}

// Makes a device current for the lifetime of the guard and restores the
// previous one after it; streams and allocations of the call then belong to
// that device.
using DeviceGuard = c10::cuda::CUDAGuard;

// The sum of q over the threads of a 256-thread block, as the halving tree:
// for s = 128, 64, ..., 1 element i becomes element i plus element i + s.
// Every thread of the block must call it.  It returns true in the one thread
// that holds the sum in *total (thread 0 here).  The block must be 1-D with
// exactly 256 threads (kThreadsPerBlock, see the static_assert below), and a
// kernel calls it at most once: both backends keep the partial sums in one
// buffer per block (a second call would overwrite the first's on the host).
LUMIVOX_DEVICE bool block_sum(float q, float* total) {
  __shared__ float partial[256];
  const unsigned int t = threadIdx.x;
  partial[t] = q;
  __syncthreads();
  for (unsigned int s = 128; s > 0; s >>= 1) {
    if (t < s) partial[t] = partial[t] + partial[t + s];
    __syncthreads();
  }
  *total = partial[0];
  return t == 0;
}

}  // namespace lumivox

#else  // host backend

#include <math.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <ATen/Parallel.h>
#include <ATen/record_function.h>
#include <c10/core/Device.h>

// Kernels are always inlined into the launch's loop over threads (each
// kernel has that one call site).
#define LUMIVOX_GLOBAL [[gnu::always_inline]] inline
#define LUMIVOX_DEVICE inline
#define LUMIVOX_HOST_DEVICE inline
#define LUMIVOX_LAUNCH(kernel, grid, block, ...) \
  ::lumivox::host_launch<kernel>("lumivox::launch " #kernel, (grid), (block), __VA_ARGS__)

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
// On x86-64 the initial-exec model makes every access one
// thread-pointer-relative load or store instead of a call to the dynamic TLS
// resolver (the module's thread-local data then takes static TLS space that
// the loader keeps for modules opened later).  aarch64's loader keeps too
// little of that space for the module's thread-local data, and its TLS
// descriptors already make an access a load from a resolved offset, so
// there the default model is kept.
#if defined(__x86_64__)
#define LUMIVOX_INDEX_TLS thread_local __attribute__((tls_model("initial-exec")))
#else
#define LUMIVOX_INDEX_TLS thread_local
#endif
inline LUMIVOX_INDEX_TLS lumivox_index3 blockIdx{0, 0, 0};
inline LUMIVOX_INDEX_TLS lumivox_index3 threadIdx{0, 0, 0};
inline LUMIVOX_INDEX_TLS lumivox_index3 blockDim{1, 1, 1};
inline LUMIVOX_INDEX_TLS lumivox_index3 gridDim{1, 1, 1};
#undef LUMIVOX_INDEX_TLS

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
inline void stream_synchronize() {}
const char* error_string(Error e);
const char* error_name(Error e);

// Maps the whole pages inside [begin, begin + bytes) for writing, in one
// request to the kernel, before a host path fills them.  A fresh result of
// 32 MB or more comes straight from mmap, and its first stores would
// otherwise take one page fault per 4 KB page; mapped in runs of a few
// hundred kilobytes just ahead of the stores, the pages are cheaper to get
// and still in cache when written.  Only pages wholly inside the range are
// touched, their contents are not changed, pages already mapped are left as
// they are, and a kernel that does not know the request just ignores it.
void prefault(void* begin, size_t bytes);

// The size from which glibc maps every allocation fresh (its largest mmap
// threshold); smaller results usually come from the heap's pages, already
// mapped, where a prefault request would cost a system call for nothing.
constexpr size_t kFreshBytes = size_t(32) << 20;

// A result of `total` floats, `per_item` floats per item.
struct Output {
  float* data;
  int64_t per_item;
  int64_t total;
};

// Prefaults out's floats s * per_item ... e * per_item - 1 when out is
// kFreshBytes or more.
inline void prefault_items(const Output& out, int64_t s, int64_t e) {
  if (size_t(out.total) * sizeof(float) >= kFreshBytes)
    prefault(out.data + s * out.per_item, size_t((e - s) * out.per_item) * sizeof(float));
}

// Calls write(s, e) for consecutive runs s ... e - 1 of at most `run` items
// covering begin ... end - 1, each after prefault_items(out, s, e) for every
// output.
template <typename Write>
void write_in_runs(int64_t begin, int64_t end, int64_t run, std::initializer_list<Output> outputs,
                   Write&& write) {
  for (int64_t s = begin; s < end; s += run) {
    const int64_t e = std::min(end, s + run);
    for (const Output& out : outputs) prefault_items(out, s, e);
    write(s, e);
  }
}

// CUDA's launch limits: at most 1024 threads per block, block dimensions up
// to 1024 x 1024 x 64, grid dimensions up to (2^31 - 1) x 65535 x 65535, and
// no dimension may be zero.
bool launch_config_ok(dim3 grid, dim3 block);

#if defined(__x86_64__)
// Whether the CPU (and the operating system) runs AVX2 and FMA instructions.
inline bool cpu_has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Code compiled for AVX2 and FMA (per function, with the target attribute)
// runs only while this is true: the launch's AVX2 build of the thread loop
// and the vectorised host paths of the operations.  Otherwise kernels run
// from the plain x86-64 build.  It starts as cpu_has_avx2_fma(); the C++
// tests turn it off to compare the vectorised paths with the plain build.
inline bool use_avx2 = cpu_has_avx2_fma();

// Whether the CPU (and the operating system) runs the AVX-512 foundation
// and vector-length instructions as well.
inline bool cpu_has_avx512() {
  __builtin_cpu_init();
  return cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl");
}

// The host paths that have an AVX-512 build take it while this is true (and
// use_avx2 is); otherwise they take their AVX2 build.  The C++ tests turn it
// off to hold both builds against the kernels.
inline bool use_avx512 = cpu_has_avx512();

// An AVX2 lane mask with lanes 0 ... count - 1 set (count <= 8): the last,
// partial vector of a vectorised host path is read and written through it.
__attribute__((target("avx2"))) inline __m256i first_lanes(int64_t count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(count)),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
#endif  // __x86_64__

// Runs the blocks begin ... end - 1 of a launch on the calling thread, each
// block's threads in index order (x fastest).  The parameters are taken by
// value, so the compiler knows that the kernel's stores do not change them.
template <auto Kernel, typename... Params>
[[gnu::always_inline]] inline void run_blocks_inline(int64_t begin, int64_t end, dim3 grid,
                                                     dim3 block, Params... params) {
  gridDim = {grid.x, grid.y, grid.z};
  blockDim = {block.x, block.y, block.z};
  threadIdx = {0, 0, 0};
  const int64_t blocks_per_plane = int64_t(grid.x) * grid.y;
  for (int64_t b = begin; b < end; ++b) {
    const int64_t in_plane = b % blocks_per_plane;
    blockIdx = {unsigned(in_plane % grid.x), unsigned(in_plane / grid.x),
                unsigned(b / blocks_per_plane)};
    if (block.y == 1 && block.z == 1) {
      // 1-D blocks, the common case: only threadIdx.x changes.
      for (unsigned tx = 0; tx < block.x; ++tx) {
        threadIdx.x = tx;
        Kernel(params...);
      }
    } else {
      for (unsigned tz = 0; tz < block.z; ++tz)
        for (unsigned ty = 0; ty < block.y; ++ty)
          for (unsigned tx = 0; tx < block.x; ++tx) {
            threadIdx = {tx, ty, tz};
            Kernel(params...);
          }
    }
  }
}

template <auto Kernel, typename... Params>
void run_blocks(int64_t begin, int64_t end, dim3 grid, dim3 block, Params... params) {
  run_blocks_inline<Kernel>(begin, end, grid, block, params...);
}

#if defined(__x86_64__)
// The same compiled for AVX2 and FMA: fmaf becomes one instruction instead
// of a call into the math library, and the compiler may use the wider
// vectors for the kernel's own arithmetic.  Neither changes a result: fmaf
// rounds once either way, contraction stays off, and vector instructions
// round each operation as the scalar ones do.
template <auto Kernel, typename... Params>
__attribute__((target("avx2,fma"))) void run_blocks_avx2(int64_t begin, int64_t end, dim3 grid,
                                                         dim3 block, Params... params) {
  run_blocks_inline<Kernel>(begin, end, grid, block, params...);
}
#endif  // __x86_64__

template <auto Kernel, typename... Params, typename... Args>
void host_launch_as(void (*)(Params...), dim3 grid, dim3 block, Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "kernel argument count");
  if (!launch_config_ok(grid, block)) {
    set_last_error(kErrorInvalidConfiguration);
    return;
  }
  const std::tuple<std::decay_t<Params>...> params(std::forward<Args>(args)...);
  const int64_t num_blocks = int64_t(grid.x) * grid.y * grid.z;
#if defined(__x86_64__)
  const bool avx2 = use_avx2;
#endif
  at::parallel_for(0, num_blocks, 1, [&](int64_t begin, int64_t end) {
    std::apply(
        [&](const auto&... p) {
#if defined(__x86_64__)
          if (avx2)
            run_blocks_avx2<Kernel>(begin, end, grid, block, p...);
          else
#endif
            run_blocks<Kernel>(begin, end, grid, block, p...);
        },
        params);
  });
}

// What a GPU would be asked for, as events PyTorch's profiler records
// (tests/device_audit.py counts them per training step): `what` names a
// kernel launch ("lumivox::launch <kernel>") or a read of a tensor's values
// by the host ("lumivox::host_read <what>").  A host path that stands in for
// a launch records the launch it replaces.  Without a profiler each costs a
// check of a thread-local flag.
inline void record_event(const char* what) { RECORD_USER_SCOPE(what); }

// Runs Kernel(args...) once for every thread of the grid.  Arguments are
// converted to the kernel's parameter types once, as a CUDA launch copies
// them.  A configuration CUDA would refuse runs nothing and records
// kErrorInvalidConfiguration for the calling thread.
template <auto Kernel, typename... Args>
void host_launch(const char* name, dim3 grid, dim3 block, Args&&... args) {
  record_event(name);
  host_launch_as<Kernel>(Kernel, grid, block, std::forward<Args>(args)...);
}

// There is one device, the CPU.
struct DeviceGuard {
  explicit DeviceGuard(const c10::Device&) {}
};

// The sum of q over the threads of a 256-thread block, as the halving tree:
// for s = 128, 64, ..., 1 element i becomes element i plus element i + s.
// Every thread of the block must call it.  It returns true in the one thread
// that holds the sum in *total: here the last, since a block's threads run
// one after another in index order.  As on the GPU: 1-D blocks of exactly
// 256 threads, and at most one call per kernel (thread 0 runs the whole
// kernel before thread 1 starts, so a second call would overwrite
// partial[0] before thread 255 adds the first call's values).
inline bool block_sum(float q, float* total) {
  static thread_local float partial[256];
  partial[threadIdx.x] = q;
  if (threadIdx.x != 255) return false;
  for (int s = 128; s > 0; s >>= 1)
    for (int t = 0; t < s; ++t) partial[t] = partial[t] + partial[t + s];
  *total = partial[0];
  return true;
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
static_assert(kThreadsPerBlock == 256, "block_sum's tree and buffer cover 256 threads");
inline int num_blocks(int n) {
  return int((int64_t(n) + kThreadsPerBlock - 1) / kThreadsPerBlock);
}

}  // namespace lumivox
