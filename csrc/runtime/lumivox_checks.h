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

// The device a call without tensor arguments runs on: the CPU for the host
// backend, PyTorch's current GPU for the cuda backend.
inline at::Device current_device() {
#if defined(__CUDACC__)
  return at::Device(at::kCUDA, c10::cuda::current_device());
#else
  return at::Device(at::kCPU);
#endif
}

// The device type the backend's kernels reach.
constexpr at::DeviceType kDeviceType =
#if defined(__CUDACC__)
    at::kCUDA;
#else
    at::kCPU;
#endif

// Refuses a tensor the backend's kernels cannot reach: one not on the CPU
// for the host backend, one not on a GPU for the cuda backend.
inline void check_device(const at::Tensor& t, const char* fn, const char* arg) {
  TORCH_CHECK(t.device().type() == kDeviceType, fn, ": ", arg, " must be on ",
              at::DeviceTypeName(kDeviceType, /*lower_case=*/true), " for lumivox's ",
              kBackend, " backend, got a tensor on ", t.device());
}

// Refuses None and anything but a dense strided tensor (sparse, mkldnn and
// nested tensors have no plain storage to index) before any of its sizes is
// read, and a tensor the backend's kernels cannot reach.
inline void check_tensor(const at::Tensor& t, const char* fn, const char* arg) {
  TORCH_CHECK_TYPE(t.defined(), fn, ": ", arg, " must be a tensor, got None");
  TORCH_CHECK_TYPE(!t.is_nested(), fn, ": ", arg,
                   " must be a dense (strided) tensor, got a nested tensor");
  TORCH_CHECK_TYPE(t.layout() == at::kStrided, fn, ": ", arg,
                   " must be a dense (strided) tensor, got layout ", t.layout());
  check_device(t, fn, arg);
}

// Refuses a tensor on another device than the call's first tensor argument:
// one call runs on one device.
inline void check_same_device(const at::Tensor& t, const char* fn, const char* arg,
                              const at::Tensor& first, const char* first_arg) {
  TORCH_CHECK(t.device() == first.device(), fn, ": ", arg, " is on ", t.device(), " but ",
              first_arg, " is on ", first.device(), "; all tensors of a call must be on one device");
}

// Refuses anything but a float32 tensor on the backend's device (no copy is
// made, so sizes can still be checked before one is).
inline void check_float_tensor(const at::Tensor& t, const char* fn, const char* arg) {
  check_tensor(t, fn, arg);
  TORCH_CHECK_TYPE(t.scalar_type() == at::kFloat, fn, ": ", arg,
                   " must be a float32 tensor, got ", t.scalar_type());
}

// A float32 tensor on the backend's device, dense, row-major and holding its
// values as stored: a negated view (the negative bit) is materialised, and
// strided inputs are read through a contiguous copy.
inline at::Tensor float_input(const at::Tensor& t, const char* fn, const char* arg) {
  check_float_tensor(t, fn, arg);
  return t.resolve_neg().contiguous();
}

// Narrows a size or element count to the signed 32-bit arithmetic the
// kernels index with, refusing what would overflow.
inline int32_t checked_count(int64_t n, const char* fn, const char* what) {
  TORCH_CHECK_VALUE(n <= kMaxCount, fn, ": ", what, " is ", n,
                    ", above lumivox's limit of 2^31 - 1 = ", kMaxCount);
  return static_cast<int32_t>(n);
}

// a * b for counts a, b >= 0, refused past 2^31 - 1 without forming a
// product that could overflow 64 bits (the message shows the product where
// 64 bits hold it).
inline int64_t checked_product(int64_t a, int64_t b, const char* fn, const char* what) {
  if (b != 0 && a > kMaxCount / b) {
    TORCH_CHECK_VALUE(a > std::numeric_limits<int64_t>::max() / b, fn, ": ", what, " is ",
                      a * b, ", above lumivox's limit of 2^31 - 1 = ", kMaxCount);
    TORCH_CHECK_VALUE(false, fn, ": ", what, " is ", a, " * ", b,
                      ", above lumivox's limit of 2^31 - 1 = ", kMaxCount);
  }
  return a * b;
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

// Refuses, as torch.OutOfMemoryError, new tensors of more bytes in all than
// the host has available: Linux grants such allocations and kills the
// process once their pages are touched.  A GPU's allocator refuses them by
// itself, so the cuda backend checks nothing here.
inline void check_host_memory(int64_t bytes, const char* fn, const char* what) {
#if !defined(__CUDACC__)
  constexpr int64_t kSmall = int64_t(1) << 30;  // below 1 GiB nothing is looked up
  if (bytes < kSmall) return;
  int64_t available = -1;
  if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[128];
    long long kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "MemAvailable: %lld kB", &kib) == 1) available = kib * 1024;
    std::fclose(f);
  }
  TORCH_CHECK_WITH(OutOfMemoryError, available < 0 || bytes <= available, fn, ": ", what,
                   " need ", bytes >> 20, " MiB, more than the ", available >> 20,
                   " MiB the machine has available");
#else
  (void)bytes, (void)fn, (void)what;
#endif
}

// t's values where the host can read them: a copy on the host for the cuda
// backend, which waits for the work queued before it; t itself for the host
// backend, which records the read it stands for (see record_event).
inline at::Tensor to_host(const at::Tensor& t) {
#if defined(__CUDACC__)
  return t.cpu();
#else
  record_event("lumivox::host_read");
  return t;
#endif
}

// A runtime error still pending for this thread becomes a RuntimeError
// "CUDA error: <description>".  It does not wait: right after a launch it
// reports a refused launch (lumivox_autograd's operators stop there, so
// their work stays ordered on the stream and can be captured in a CUDA
// graph; a fault while their kernels run surfaces at the next wait, as it
// does for PyTorch's own operators), and after the nine's stream wait it
// also reports a fault while the kernels ran.  With print_first the line is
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
