// Camera rays from pinhole intrinsics: one ray per pixel in the camera frame.
#include <cmath>
#include <limits>
#include <tuple>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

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

#if !defined(__CUDACC__) && defined(__x86_64__)
#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace {

// The host path on CPUs with AVX2 and FMA: the kernel's arithmetic for eight
// pixels of one row at a time, each operation the same IEEE single-precision
// operation in the same order (the fused multiply-add one instruction), with
// the directions stored interleaved, and the origins' zeros.

// The eight pixels of row r from column c: x, y and z of each direction.
__attribute__((target("avx2,fma"))) inline void ray_directions_avx2(int r, int c, float fx,
                                                                    float fy, float cx, float cy,
                                                                    __m256* d) {
  const __m256 col = _mm256_cvtepi32_ps(
      _mm256_add_epi32(_mm256_set1_epi32(c), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
  const __m256 x = _mm256_div_ps(_mm256_sub_ps(col, _mm256_set1_ps(cx)), _mm256_set1_ps(fx));
  const __m256 y = _mm256_set1_ps((float(r) - cy) / fy);
  const __m256 yy = _mm256_mul_ps(y, y);
  const __m256 s = _mm256_add_ps(_mm256_fmadd_ps(x, x, yy), _mm256_set1_ps(1.0f));
  const __m256 n = _mm256_sqrt_ps(s);
  d[0] = _mm256_div_ps(x, n);
  d[1] = _mm256_div_ps(y, n);
  d[2] = _mm256_div_ps(_mm256_set1_ps(1.0f), n);
}

// Stores the x, y, z vectors of eight rays as 24 floats x0 y0 z0 x1 ...
__attribute__((target("avx2,fma"))) inline void store_interleaved_avx2(float* out,
                                                                       const __m256* d) {
  // Output vector k takes lane idx[k][j] of x, y or z, by position j mod 3.
  const __m256i idx0 = _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2);
  const __m256i idx1 = _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5);
  const __m256i idx2 = _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7);
  const __m256 x0 = _mm256_permutevar8x32_ps(d[0], idx0);
  const __m256 y0 = _mm256_permutevar8x32_ps(d[1], idx0);
  const __m256 z0 = _mm256_permutevar8x32_ps(d[2], idx0);
  // positions: x at 0 3 6, y at 1 4 7, z at 2 5
  _mm256_storeu_ps(out, _mm256_blend_ps(_mm256_blend_ps(x0, y0, 0x92), z0, 0x24));
  const __m256 x1 = _mm256_permutevar8x32_ps(d[0], idx1);
  const __m256 y1 = _mm256_permutevar8x32_ps(d[1], idx1);
  const __m256 z1 = _mm256_permutevar8x32_ps(d[2], idx1);
  // positions: z at 0 3 6, x at 1 4 7, y at 2 5
  _mm256_storeu_ps(out + 8, _mm256_blend_ps(_mm256_blend_ps(z1, x1, 0x92), y1, 0x24));
  const __m256 x2 = _mm256_permutevar8x32_ps(d[0], idx2);
  const __m256 y2 = _mm256_permutevar8x32_ps(d[1], idx2);
  const __m256 z2 = _mm256_permutevar8x32_ps(d[2], idx2);
  // positions: y at 0 3 6, z at 1 4 7, x at 2 5
  _mm256_storeu_ps(out + 16, _mm256_blend_ps(_mm256_blend_ps(y2, z2, 0x92), x2, 0x24));
}

// Rays begin ... end - 1 (row-major pixel indices).
__attribute__((target("avx2,fma"))) void generate_rays_avx2(float* directions, float fx, float fy,
                                                            float cx, float cy, int width,
                                                            int64_t begin, int64_t end) {
  __m256 d[3];
  int64_t i = begin;
  while (i < end) {
    // The pixels of row r from column first to the end of the row or of
    // the range.
    const int r = int(i / width);
    const int first = int(i - int64_t(r) * width);
    const int stop = int(std::min<int64_t>(width, first + (end - i)));
    float* out = directions + 3 * i;
    int c = first;
    for (; c + 8 <= stop; c += 8, out += 24) {
      ray_directions_avx2(r, c, fx, fy, cx, cy, d);
      store_interleaved_avx2(out, d);
    }
    if (c < stop) {
      // Fewer than eight pixels left: all lanes are computed, the pixels
      // that exist are copied out.
      float rest[24];
      ray_directions_avx2(r, c, fx, fy, cx, cy, d);
      store_interleaved_avx2(rest, d);
      std::memcpy(out, rest, sizeof(float) * 3 * (stop - c));
    }
    i += stop - first;
  }
}

// All rays of a height x width image, in parallel over ranges of pixels;
// each range's origins are zeroed by the thread that writes its directions,
// in runs of 8K pixels whose pages are prefaulted just before.
void generate_rays_host(float* origins, float* directions, float fx, float fy, float cx, float cy,
                        int height, int width) {
  const int64_t pixels = int64_t(height) * width;
  const lumivox::Output o{origins, 3, 3 * pixels}, d{directions, 3, 3 * pixels};
  at::parallel_for(0, pixels, 16384, [&](int64_t begin, int64_t end) {
    lumivox::write_in_runs(begin, end, 8192, {o, d}, [&](int64_t s, int64_t e) {
      std::memset(origins + 3 * s, 0, sizeof(float) * 3 * (e - s));
      generate_rays_avx2(directions, fx, fy, cx, cy, width, s, e);
    });
  });
}

}  // namespace
#endif  // !defined(__CUDACC__) && defined(__x86_64__)

namespace {

// Entry K[r][c] of intrinsics as a float32: an integer entry with one
// rounding, a floating-point entry with one rounding from its value, and a
// finite value beyond float32's range refused (as PyTorch's own float read
// refuses it) rather than read as an infinity.
float intrinsic(const at::Tensor& K, int r, int c, const char* name) {
  constexpr const char* fn = "generate_rays_cuda";
  const at::Scalar v = K[r][c].item();
  if (v.isBoolean()) return v.toBool() ? 1.0f : 0.0f;
  if (v.isIntegral(/*includeBool=*/false)) {
    // Non-negative integers are read unsigned (uint64 entries past 2^63 are
    // held so), without Scalar::isUnsigned, which torch 2.8 lacks.
    if (v.toDouble() >= 0.0) return static_cast<float>(v.toUInt64());
    return static_cast<float>(v.toLong());
  }
  const double d = v.toDouble();
  constexpr double kMax = std::numeric_limits<float>::max();
  TORCH_CHECK_VALUE(!std::isfinite(d) || (d >= -kMax && d <= kMax), fn, ": intrinsics entry ",
                    name, " = K[", r, "][", c, "] = ", d,
                    " cannot be converted to float32 without overflow");
  return static_cast<float>(d);
}

}  // namespace

// Queues the kernel on the current stream and reports a refused launch
// without waiting (lumivox_autograd's generate_rays calls this part).
std::tuple<at::Tensor, at::Tensor> generate_rays_launch(at::Tensor intrinsics, int height,
                                                        int width) {
  constexpr const char* fn = "generate_rays_cuda";
  lumivox::check_tensor(intrinsics, fn, "intrinsics");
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
  // Element offsets 3*i + 2 of the last pixel are 32-bit in the kernel.
  TORCH_CHECK_VALUE(pixels <= lumivox::kMaxCount / 3, fn, ": height * width = ", pixels,
                    " pixels need 3 floats each, above lumivox's limit of 2^31 - 1 elements "
                    "per tensor");

  const lumivox::DeviceGuard guard(intrinsics.device());
  intrinsics = intrinsics.resolve_neg();
  const float fx = intrinsic(intrinsics, 0, 0, "fx");
  const float fy = intrinsic(intrinsics, 1, 1, "fy");
  const float cx = intrinsic(intrinsics, 0, 2, "cx");
  const float cy = intrinsic(intrinsics, 1, 2, "cy");

  const auto options = at::TensorOptions().device(intrinsics.device()).dtype(at::kFloat);
  // Every element of both is written below.
  at::Tensor origins = at::empty({pixels, 3}, options);
  at::Tensor directions = at::empty({pixels, 3}, options);
  if (pixels == 0) return {origins, directions};

  const int n = static_cast<int>(pixels);
#if !defined(__CUDACC__) && defined(__x86_64__)
  if (lumivox::use_avx2)
    generate_rays_host(origins.data_ptr<float>(), directions.data_ptr<float>(), fx, fy, cx, cy,
                       height, width);
  else
#endif
    LUMIVOX_LAUNCH(generate_rays_kernel, dim3(lumivox::num_blocks(n)),
                   dim3(lumivox::kThreadsPerBlock), origins.data_ptr<float>(),
                   directions.data_ptr<float>(), fx, fy, cx, cy, height, width);
  lumivox::raise_pending_error();
  return {origins, directions};
}

// The bound function: the launch above, then a wait for the stream.
std::tuple<at::Tensor, at::Tensor> generate_rays_cuda(at::Tensor intrinsics, int height,
                                                      int width) {
  auto rays = generate_rays_launch(std::move(intrinsics), height, width);
  lumivox::stream_synchronize();
  lumivox::raise_pending_error();
  return rays;
}
