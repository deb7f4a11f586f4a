// Argument checks and error reporting shared by the host wrappers.
//
// Every message starts with the bound function's name and names the argument,
// so a caller can tell which call and which argument to fix.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>

#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include "lumivox_runtime.h"

namespace lumivox {

constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

// Where "the current device" is: the CPU for the host backend, the calling
// thread's current GPU for the cuda backend.
inline at::Device current_device() {
#if defined(__CUDACC__)
  int index = 0;
  cudaGetDevice(&index);
  return at::Device(at::kCUDA, static_cast<c10::DeviceIndex>(index));
#else
  return at::Device(at::kCPU);
#endif
}

// Refuses a tensor the backend's kernels cannot reach.
inline void check_device(const at::Tensor& t, const char* fn, const char* arg) {
  const at::Device want = current_device();
  TORCH_CHECK(t.device() == want, fn, ": ", arg, " must be on ", want,
              " for lumivox's ", kBackend, " backend, got a tensor on ", t.device());
}

// Refuses anything but a float32 tensor on the backend's device (no copy is
// made, so sizes can still be checked before one is).
inline void check_float_tensor(const at::Tensor& t, const char* fn, const char* arg) {
  TORCH_CHECK_TYPE(t.defined(), fn, ": ", arg, " must be a tensor, got None");
  check_device(t, fn, arg);
  TORCH_CHECK_TYPE(t.scalar_type() == at::kFloat, fn, ": ", arg,
                   " must be a float32 tensor, got ", t.scalar_type());
}

// A float32 tensor on the backend's device, dense and row-major: strided
// inputs are read through a contiguous copy.
inline at::Tensor float_input(const at::Tensor& t, const char* fn, const char* arg) {
  check_float_tensor(t, fn, arg);
  return t.contiguous();
}

// Narrows a size or element count to the signed 32-bit arithmetic the
// kernels index with, refusing what would overflow.
inline int32_t checked_count(int64_t n, const char* fn, const char* what) {
  TORCH_CHECK_VALUE(n <= kMaxCount, fn, ": ", what, " is ", n,
                    ", above lumivox's limit of 2^31 - 1 = ", kMaxCount);
  return static_cast<int32_t>(n);
}

// The work items of a 1-D launch: its (n + 255) / 256 block count must be
// computable in signed 32-bit arithmetic, so n stays at or below 2^31 - 256.
constexpr int64_t kMaxWorkItems = kMaxCount - (kThreadsPerBlock - 1);

inline int32_t checked_work_items(int64_t n, const char* fn, const char* what) {
  TORCH_CHECK_VALUE(n <= kMaxWorkItems, fn, ": ", what, " is ", n,
                    ", above lumivox's limit of 2^31 - 256 = ", kMaxWorkItems,
                    " work items per launch");
  return static_cast<int32_t>(n);
}

// Called after an operation synchronised: a runtime error still pending for
// this thread (a refused launch or a fault while the kernels ran) becomes a
// RuntimeError "CUDA error: <description>".  With print_first the line is
// also written to standard output, as the compositing and network
// operations report it.
inline void raise_pending_error(bool print_first = false) {
  const Error e = get_last_error();
  if (e == kSuccess) return;
  if (print_first) {
    std::printf("CUDA error: %s\n", error_string(e));
    std::fflush(stdout);
  }
  TORCH_CHECK(false, "CUDA error: ", error_string(e));
}

}  // namespace lumivox
