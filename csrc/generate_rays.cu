// Camera rays from pinhole intrinsics: one ray per pixel in the camera frame.
#include <tuple>

#include <ATen/core/Tensor.h>
#include <ATen/ops/zeros.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"

// One thread per pixel, row-major.  Rays start at the origin and point
// through integer pixel positions (no half-pixel offset); x follows columns,
// y follows rows, z is +1 before normalisation.
LUMIVOX_GLOBAL void generate_rays_kernel(float* origins,     // [H*W, 3]
                                         float* directions,  // [H*W, 3]
                                         float fx, float fy, float cx, float cy,
                                         int height, int width) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= height * width) return;
  const int r = i / width;
  const int c = i - r * width;
  const float x = (float(c) - cx) / fx;
  const float y = (float(r) - cy) / fy;
  // s = x*x + y*y + 1 with x*x fused into the addition of y*y.
  const float yy = y * y;
  const float s = fmaf(x, x, yy) + 1.0f;
  const float n = sqrtf(s);
  const int o = 3 * i;
  directions[o + 0] = x / n;
  directions[o + 1] = y / n;
  directions[o + 2] = 1.0f / n;
  origins[o + 0] = 0.0f;
  origins[o + 1] = 0.0f;
  origins[o + 2] = 0.0f;
}

std::tuple<at::Tensor, at::Tensor> generate_rays_cuda(at::Tensor intrinsics, int height,
                                                      int width) {
  constexpr const char* fn = "generate_rays_cuda";
  TORCH_CHECK_TYPE(intrinsics.defined(), fn, ": intrinsics must be a tensor, got None");
  lumivox::check_device(intrinsics, fn, "intrinsics");
  TORCH_CHECK_TYPE(!intrinsics.is_complex(), fn,
                   ": intrinsics must hold real numbers, got ", intrinsics.scalar_type());
  TORCH_CHECK_VALUE(intrinsics.dim() >= 2 && intrinsics.size(0) >= 2 && intrinsics.size(1) >= 3,
                    fn, ": intrinsics must have at least 2 rows and 3 columns, got shape ",
                    intrinsics.sizes());
  TORCH_CHECK_VALUE(intrinsics[0][0].numel() == 1, fn,
                    ": each entry of intrinsics must be a single value, got shape ",
                    intrinsics.sizes());
  TORCH_CHECK_VALUE(height >= 0, fn, ": height must not be negative, got ", height);
  TORCH_CHECK_VALUE(width >= 0, fn, ": width must not be negative, got ", width);
  const int64_t pixels = int64_t(height) * width;
  // Element offsets 3*i are 32-bit in the kernel.
  TORCH_CHECK_VALUE(pixels <= lumivox::kMaxCount / 3 + 1, fn, ": height * width = ", pixels,
                    " pixels need 3 floats each, above lumivox's limit of 2^31 - 1 elements "
                    "per tensor");

  // Each entry is rounded to float32 as a cast does (a value beyond float32's
  // range becomes infinite rather than an error).
  const auto entry = [&](int r, int c) {
    return static_cast<float>(intrinsics[r][c].item<double>());
  };
  const float fx = entry(0, 0);
  const float fy = entry(1, 1);
  const float cx = entry(0, 2);
  const float cy = entry(1, 2);

  const auto options = at::TensorOptions().device(intrinsics.device()).dtype(at::kFloat);
  at::Tensor origins = at::zeros({pixels, 3}, options);
  at::Tensor directions = at::zeros({pixels, 3}, options);
  if (pixels == 0) return {origins, directions};

  const int n = static_cast<int>(pixels);
  LUMIVOX_LAUNCH(generate_rays_kernel, dim3(lumivox::num_blocks(n)),
                 dim3(lumivox::kThreadsPerBlock), origins.data_ptr<float>(),
                 directions.data_ptr<float>(), fx, fy, cx, cy, height, width);
  lumivox::device_synchronize();
  lumivox::raise_pending_error();
  return {origins, directions};
}
