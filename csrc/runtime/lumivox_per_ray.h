// Argument checks shared by the per-ray operators (samplers and compositing
// of the lumivox_autograd package).
#pragma once

#include <cstdint>
#include <initializer_list>

#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include "lumivox_checks.h"

namespace lumivox {

// A float32 tensor on the backend's device whose shape is exactly `shape`
// (the caller names it in `shape_text`, e.g. "[N, S]").
inline void check_shape(const at::Tensor& t, const char* fn, const char* arg,
                        std::initializer_list<int64_t> shape, const char* shape_text) {
  check_float_tensor(t, fn, arg);
  TORCH_CHECK_VALUE(t.sizes() == at::IntArrayRef(shape), fn, ": ", arg, " must have shape ",
                    shape_text, " = ", at::IntArrayRef(shape), ", got ", t.sizes());
}

// The element count of a per-ray tensor, refused past 2^31 - 1.
inline void check_elements(const at::Tensor& t, const char* fn, const char* arg) {
  TORCH_CHECK_VALUE(t.numel() <= kMaxCount, fn, ": ", arg, " of shape ", t.sizes(), " has ",
                    t.numel(), " elements, above lumivox's limit of 2^31 - 1 = ", kMaxCount);
}

// Elements per input a per-ray operator copies at a time when an input is
// not dense row-major (an expanded or sliced view): it runs on blocks of
// rays, so no whole copy is made beside the results.
constexpr int64_t kRayBlockElements = int64_t(1) << 22;

// Whether t can be read in place: dense row-major, values as stored.
inline bool is_dense(const at::Tensor& t) { return t.is_contiguous() && !t.is_neg(); }

// Rays first ... first + count - 1 of t, dense row-major (a view when t is).
inline at::Tensor ray_block(const at::Tensor& t, int64_t first, int64_t count, const char* fn,
                            const char* arg) {
  return float_input(t.narrow(0, first, count), fn, arg);
}

// A random sampler's stream offset: 0 ... 2^32 - 1 (it selects the upper
// half of each ray's Philox subsequence).
inline uint64_t checked_stream_offset(int64_t offset, const char* fn) {
  TORCH_CHECK_VALUE(offset >= 0 && offset <= int64_t(UINT32_MAX), fn,
                    ": offset must lie in 0 ... 2^32 - 1 = 4294967295, got ", offset);
  return static_cast<uint64_t>(offset);
}

}  // namespace lumivox
