// Sinusoidal positional encoding: every coordinate becomes its sines and
// cosines at the octave frequencies 1, 2, 4, ..., 2^(L-1).
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"

#if !defined(__CUDACC__)
#include <algorithm>
#endif
#if !defined(__CUDACC__) && defined(__x86_64__)
#include <immintrin.h>
#elif !defined(__CUDACC__) && defined(__aarch64__)
#include <arm_neon.h>
#endif

// Frequency i: 2^i exactly for i < 128, +inf from 128 on.
LUMIVOX_DEVICE float octave(int i) { return powf(2.0f, float(i)); }

// One thread per input coordinate, writing all 2L features of it.  Row n of
// the output holds, per frequency i, D sines then D cosines:
// column 2iD + d is sin(2^i x[n, d]) and column (2i + 1)D + d is cos(2^i x[n, d]).
LUMIVOX_GLOBAL void positional_encoding_kernel(const float* input,  // [N, D]
                                               float* output,       // [N, 2*L*D]
                                               int L, int N, int D) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= D * N) return;
  if (L < 1) return;
  const int n = t / D;
  const int d = t - n * D;
  const float x = input[t];
  const int base = n * D * 2 * L + d;
  for (int i = 0; i < L; ++i) {
    // The product is exact unless it overflows, and sinf/cosf reduce any
    // finite argument exactly.
    const float a = x * octave(i);
    output[base + 2 * i * D] = sinf(a);
    output[base + 2 * i * D + D] = cosf(a);
  }
}

#if !defined(__CUDACC__) && defined(__x86_64__)

// SLEEF's vectorised sincos, within 1 ulp of the exact values as the C
// library's sinf and cosf are.  libtorch_cpu, which lumivox links, exports
// them; the declarations are weak, so a torch without them leaves them null
// and the kernel runs instead.
namespace lumivox {
struct Float16Pair {
  __m512 first, second;
};
struct Float8Pair {
  __m256 first, second;
};
extern "C" {
Float16Pair Sleef_sincosf16_u10avx512f(__m512) __attribute__((weak));
Float8Pair Sleef_sincosf8_u10avx2(__m256) __attribute__((weak));
}
}  // namespace lumivox

#elif !defined(__CUDACC__) && defined(__aarch64__)

// The same with Advanced SIMD (NEON), four lanes, on aarch64.
namespace lumivox {
struct Float4Pair {
  float32x4_t first, second;
};
extern "C" Float4Pair Sleef_sincosf4_u10advsimd(float32x4_t) __attribute__((weak));
}  // namespace lumivox

#endif

namespace {

#if defined(__CUDACC__)

// The cuda backend always launches the kernel.
bool positional_encoding_host(const float*, float*, int, int, int) { return false; }

#else

// Host path: the kernel's frequencies, arguments and column layout, with the
// sines and cosines of a block of coordinates evaluated by vector code.
// sinf and cosf are the only steps it changes.

// s[k] = sin(a[k]) and c[k] = cos(a[k]) for k < count, a multiple of kSinCosLanes.
using SinCosFn = void (*)(const float* a, float* s, float* c, int count);
constexpr int kSinCosLanes = 16;

// SLEEF reduces a whole vector one way: by a short multiple of pi/2 when
// every lane is below kSmallArgument in magnitude, else every lane by the
// exact long reduction.  The two ways may round a lane differently, so a
// vector holding both kinds is evaluated twice, once with its large lanes
// replaced by 0 and once with its small lanes replaced by a large value, and
// each lane keeps the result of its own kind.  A coordinate's sines and
// cosines then depend on that coordinate alone, not on its neighbours in the
// batch.  (NaN counts as large, as SLEEF's comparison takes it.)
constexpr float kSmallArgument = 125.0f;
constexpr float kLargeFiller = 1024.0f;

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void sincos_avx512(const float* a, float* s, float* c,
                                                       int count) {
  for (int k = 0; k < count; k += 16) {
    const __m512 x = _mm512_loadu_ps(a + k);
    const __mmask16 small =
        _mm512_cmp_ps_mask(_mm512_abs_ps(x), _mm512_set1_ps(kSmallArgument), _CMP_LT_OQ);
    lumivox::Float16Pair r;
    if (small == 0xFFFF || small == 0) {
      r = lumivox::Sleef_sincosf16_u10avx512f(x);
    } else {
      const lumivox::Float16Pair rs = lumivox::Sleef_sincosf16_u10avx512f(
          _mm512_maskz_mov_ps(small, x));
      const lumivox::Float16Pair rl = lumivox::Sleef_sincosf16_u10avx512f(
          _mm512_mask_blend_ps(small, x, _mm512_set1_ps(kLargeFiller)));
      r.first = _mm512_mask_blend_ps(small, rl.first, rs.first);
      r.second = _mm512_mask_blend_ps(small, rl.second, rs.second);
    }
    _mm512_storeu_ps(s + k, r.first);
    _mm512_storeu_ps(c + k, r.second);
  }
}

__attribute__((target("avx2,fma"))) void sincos_avx2(const float* a, float* s, float* c,
                                                      int count) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  for (int k = 0; k < count; k += 8) {
    const __m256 x = _mm256_loadu_ps(a + k);
    const __m256 small = _mm256_cmp_ps(_mm256_and_ps(x, magnitude),
                                       _mm256_set1_ps(kSmallArgument), _CMP_LT_OQ);
    const int lanes = _mm256_movemask_ps(small);
    lumivox::Float8Pair r;
    if (lanes == 0xFF || lanes == 0) {
      r = lumivox::Sleef_sincosf8_u10avx2(x);
    } else {
      const lumivox::Float8Pair rs = lumivox::Sleef_sincosf8_u10avx2(_mm256_and_ps(x, small));
      const lumivox::Float8Pair rl = lumivox::Sleef_sincosf8_u10avx2(
          _mm256_blendv_ps(x, _mm256_set1_ps(kLargeFiller), small));
      r.first = _mm256_blendv_ps(rl.first, rs.first, small);
      r.second = _mm256_blendv_ps(rl.second, rs.second, small);
    }
    _mm256_storeu_ps(s + k, r.first);
    _mm256_storeu_ps(c + k, r.second);
  }
}

#elif defined(__aarch64__)
void sincos_advsimd(const float* a, float* s, float* c, int count) {
  for (int k = 0; k < count; k += 4) {
    const float32x4_t x = vld1q_f32(a + k);
    const uint32x4_t small = vcltq_f32(vabsq_f32(x), vdupq_n_f32(kSmallArgument));
    lumivox::Float4Pair r;
    if (vminvq_u32(small) != 0 || vmaxvq_u32(small) == 0) {
      r = lumivox::Sleef_sincosf4_u10advsimd(x);
    } else {
      const lumivox::Float4Pair rs =
          lumivox::Sleef_sincosf4_u10advsimd(vbslq_f32(small, x, vdupq_n_f32(0.0f)));
      const lumivox::Float4Pair rl =
          lumivox::Sleef_sincosf4_u10advsimd(vbslq_f32(small, vdupq_n_f32(kLargeFiller), x));
      r.first = vbslq_f32(small, rs.first, rl.first);
      r.second = vbslq_f32(small, rs.second, rl.second);
    }
    vst1q_f32(s + k, r.first);
    vst1q_f32(c + k, r.second);
  }
}
#endif

// The widest sincos this CPU and this torch offer; null for none.
SinCosFn vector_sincos() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f") && lumivox::Sleef_sincosf16_u10avx512f != nullptr)
    return sincos_avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
      lumivox::Sleef_sincosf8_u10avx2 != nullptr)
    return sincos_avx2;
#elif defined(__aarch64__)
  // Advanced SIMD is part of every aarch64 CPU.
  if (lumivox::Sleef_sincosf4_u10advsimd != nullptr) return sincos_advsimd;
#endif
  return nullptr;
}

// A block's arguments and results stay in the first-level cache.
constexpr int kBlockCoords = 256;  // a multiple of kSinCosLanes
constexpr int kBlockFrequencies = 16;

// Threads begin ... end - 1 of positional_encoding_kernel (L >= 1), begin a
// multiple of kBlockCoords.
void positional_encoding_range(const float* input, float* output, int L, int D, int64_t begin,
                               int64_t end, SinCosFn sincos) {
  alignas(64) float arg[kBlockCoords];
  alignas(64) float sines[kBlockFrequencies][kBlockCoords];
  alignas(64) float cosines[kBlockFrequencies][kBlockCoords];
  for (int64_t first = begin; first < end; first += kBlockCoords) {
    const int count = static_cast<int>(std::min<int64_t>(kBlockCoords, end - first));
    const int padded = (count + kSinCosLanes - 1) / kSinCosLanes * kSinCosLanes;
    std::fill(arg + count, arg + padded, 0.0f);
    for (int i0 = 0; i0 < L; i0 += kBlockFrequencies) {
      const int frequencies = std::min(kBlockFrequencies, L - i0);
      for (int f = 0; f < frequencies; ++f) {
        const float scale = octave(i0 + f);
        for (int k = 0; k < count; ++k) arg[k] = input[first + k] * scale;
        sincos(arg, sines[f], cosines[f], padded);
      }
      // Coordinate t = nD + d: sine of frequency i at column 2iD + d of row n,
      // its cosine D columns further on.
      int64_t n = first / D;
      int64_t d = first - n * D;
      for (int k = 0; k < count; ++k) {
        float* row = output + n * D * 2 * L + d;
        for (int f = 0; f < frequencies; ++f) {
          const int64_t column = 2 * int64_t(i0 + f) * D;
          row[column] = sines[f][k];
          row[column + D] = cosines[f][k];
        }
        if (++d == D) {
          d = 0;
          ++n;
        }
      }
    }
  }
}

// Tasks split at whole blocks, each written in runs of 16 blocks.  Input
// coordinate t writes its 2L features near output float 2Lt, so a run of
// coordinates prefaults the output's pages from 2L floats per coordinate.
void positional_encoding_tasks(const float* input, float* output, int L, int N, int D,
                               SinCosFn sincos) {
  const int64_t coords = int64_t(N) * D;
  const int64_t blocks = (coords + kBlockCoords - 1) / kBlockCoords;
  at::parallel_for(0, blocks, 8, [&](int64_t first, int64_t last) {
    lumivox::write_in_runs(first * kBlockCoords, std::min(coords, last * kBlockCoords),
                           16 * kBlockCoords, {{output, 2 * int64_t(L), 2 * int64_t(L) * coords}},
                           [&](int64_t s, int64_t e) {
                             positional_encoding_range(input, output, L, D, s, e, sincos);
                           });
  });
}

// False where the CPU or torch lacks the vector sincos: then the kernel runs.
bool positional_encoding_host(const float* input, float* output, int L, int N, int D) {
  const SinCosFn sincos = vector_sincos();
  if (sincos == nullptr) return false;
  positional_encoding_tasks(input, output, L, N, D, sincos);
  return true;
}

#endif  // backend

}  // namespace

at::Tensor positional_encoding_cuda(at::Tensor input, int num_frequencies) {
  constexpr const char* fn = "positional_encoding_cuda";
  lumivox::check_float_tensor(input, fn, "input");
  // A batch of sample points [rays, samples, 3] would otherwise be read as
  // [rays, samples]: the caller reshapes it to [N, D] first.
  TORCH_CHECK_VALUE(input.dim() == 2, fn, ": input must be 2-D [N, D], got shape ",
                    input.sizes(), input.dim() > 2 ? "; reshape it to [N, D] first" : "");
  TORCH_CHECK_VALUE(num_frequencies >= 0, fn, ": num_frequencies must not be negative, got ",
                    num_frequencies);
  // Sizes are checked before the contiguous copy, so a huge expanded view is
  // refused without being materialised.  Sizes, the row width and every
  // offset are 32-bit in the kernel.
  const int64_t rows = lumivox::checked_count(input.size(0), fn, "N = size 0 of input");
  const int64_t cols = lumivox::checked_count(input.size(1), fn, "D = size 1 of input");
  const int64_t coords = lumivox::checked_work_items(rows * cols, fn, "N * D of input");
  const int64_t width = 2 * int64_t(num_frequencies) * cols;
  lumivox::checked_count(width, fn, "the output width 2 * num_frequencies * D");
  lumivox::checked_count(rows * width, fn, "the output size N * 2 * num_frequencies * D");
  const lumivox::DeviceGuard guard(input.device());
  input = lumivox::float_input(input, fn, "input");

  const int N = static_cast<int>(rows);
  const int D = static_cast<int>(cols);
  const auto options = at::TensorOptions().device(input.device()).dtype(at::kFloat);
  if (coords == 0 || num_frequencies == 0) return at::zeros({rows, width}, options);
  // Every element is written below.
  at::Tensor output = at::empty({rows, width}, options);

  if (!positional_encoding_host(input.data_ptr<float>(), output.data_ptr<float>(),
                                num_frequencies, N, D))
    LUMIVOX_LAUNCH(positional_encoding_kernel, dim3(lumivox::num_blocks(N * D)),
                   dim3(lumivox::kThreadsPerBlock), input.data_ptr<float>(),
                   output.data_ptr<float>(), num_frequencies, N, D);
  // No wait for the kernel: work queued after it on the stream sees the
  // finished values.  A refused launch is raised here, not left pending.
  lumivox::raise_pending_error();
  return output;
}
