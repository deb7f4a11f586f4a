// Depths along rays: evenly spaced and interval midpoints (deterministic),
// and depths or bin indices drawn from weights with per-thread XORWOW
// generators.
#include <algorithm>
#include <stdexcept>
#include <string>

#include <ATen/Version.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/linspace.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_random.h"
#include "runtime/lumivox_runtime.h"

// One thread per interval: the midpoint of boundaries t and t + 1, the sum
// rounded before the halving.
LUMIVOX_GLOBAL void stratified_sampling_kernel(const float* boundaries,  // [n]
                                               float* result,            // [n - 1]
                                               int n) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= n - 1) return;
  const float s = boundaries[t] + boundaries[t + 1];
  result[t] = s * 0.5f;
}

// One thread per depth: near + (far - near) * t / (n - 1), multiplying by t
// before dividing and adding near last, so depth 0 is exactly near.
LUMIVOX_GLOBAL void uniform_sampling_kernel(float* result,  // [n]
                                            float near, float far, int n) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= n) return;
  const float d = far - near;
  const float a = d * float(t);
  const float b = a / float(n - 1);
  result[t] = b + near;
}

#if !defined(__CUDACC__) && defined(__x86_64__)
#include <immintrin.h>

namespace {

// Host paths of the two kernels above on CPUs with AVX2: eight results at a
// time, each the kernel's operations in the kernel's order; the last, partial
// vector is read and written through a lane mask.

// Results begin ... end - 1 of stratified_sampling_kernel.
__attribute__((target("avx2"))) void stratified_sampling_avx2(const float* boundaries,
                                                              float* result, int64_t begin,
                                                              int64_t end) {
  const __m256 half = _mm256_set1_ps(0.5f);
  int64_t t = begin;
  for (; t + 8 <= end; t += 8) {
    const __m256 s =
        _mm256_add_ps(_mm256_loadu_ps(boundaries + t), _mm256_loadu_ps(boundaries + t + 1));
    _mm256_storeu_ps(result + t, _mm256_mul_ps(s, half));
  }
  if (t < end) {
    const __m256i m = lumivox::first_lanes(end - t);
    const __m256 s = _mm256_add_ps(_mm256_maskload_ps(boundaries + t, m),
                                   _mm256_maskload_ps(boundaries + t + 1, m));
    _mm256_maskstore_ps(result + t, m, _mm256_mul_ps(s, half));
  }
}

// Eight depths of uniform_sampling_kernel from t, given d = far - near,
// last = float(n - 1) and start = near in every lane.
__attribute__((target("avx2"))) inline __m256 uniform_depths_avx2(int64_t t, __m256 d, __m256 last,
                                                                  __m256 start) {
  const __m256 ft = _mm256_cvtepi32_ps(
      _mm256_add_epi32(_mm256_set1_epi32(int(t)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
  const __m256 a = _mm256_mul_ps(d, ft);
  const __m256 b = _mm256_div_ps(a, last);
  return _mm256_add_ps(b, start);
}

// Results begin ... end - 1 of uniform_sampling_kernel.
__attribute__((target("avx2"))) void uniform_sampling_avx2(float* result, float near, float far,
                                                           int n, int64_t begin, int64_t end) {
  const __m256 d = _mm256_set1_ps(far - near);
  const __m256 last = _mm256_set1_ps(float(n - 1));
  const __m256 start = _mm256_set1_ps(near);
  int64_t t = begin;
  for (; t + 8 <= end; t += 8) _mm256_storeu_ps(result + t, uniform_depths_avx2(t, d, last, start));
  if (t < end)
    _mm256_maskstore_ps(result + t, lumivox::first_lanes(end - t),
                        uniform_depths_avx2(t, d, last, start));
}

// Boundary i of the n evenly spaced values from near to far that torch's CPU
// linspace gives on AVX2 and AVX-512 CPUs: step = (far - near) / (n - 1);
// the first n / 2 values count up from near, the rest down from far, each in
// one fused multiply-add, so both ends are exact.
inline float linspace_value(float near, float far, float step, int64_t i, int64_t n) {
  return i < n / 2 ? fmaf(step, float(i), near) : fmaf(-step, float(n - 1 - i), far);
}

// The same for eight consecutive indices from i (i + 7 < 2^31), given step,
// n / 2 and n - 1 in every lane.
__attribute__((target("avx2,fma"))) inline __m256 linspace_values_avx2(
    int64_t i, __m256 near, __m256 far, __m256 step, __m256i half, __m256i last) {
  const __m256i index =
      _mm256_add_epi32(_mm256_set1_epi32(int(i)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256 up = _mm256_fmadd_ps(step, _mm256_cvtepi32_ps(index), near);
  const __m256 down =
      _mm256_fnmadd_ps(step, _mm256_cvtepi32_ps(_mm256_sub_epi32(last, index)), far);
  const __m256 first_half = _mm256_castsi256_ps(_mm256_cmpgt_epi32(half, index));
  return _mm256_blendv_ps(down, up, first_half);
}

// Results begin ... end - 1 of stratified_sampling_kernel over the boundaries
// linspace(near, far, n) without storing them: each boundary as
// linspace_value makes it, then the kernel's sum and halving.
__attribute__((target("avx2,fma"))) void stratified_midpoints_avx2(float near, float far,
                                                                   float* result, int n,
                                                                   int64_t begin, int64_t end) {
  const float step = (far - near) / float(n - 1);
  const __m256 vnear = _mm256_set1_ps(near), vfar = _mm256_set1_ps(far);
  const __m256 vstep = _mm256_set1_ps(step), half = _mm256_set1_ps(0.5f);
  const __m256i vhalf = _mm256_set1_epi32(n / 2), last = _mm256_set1_epi32(n - 1);
  int64_t t = begin;
  for (; t + 8 <= end; t += 8) {
    const __m256 s = _mm256_add_ps(linspace_values_avx2(t, vnear, vfar, vstep, vhalf, last),
                                   linspace_values_avx2(t + 1, vnear, vfar, vstep, vhalf, last));
    _mm256_storeu_ps(result + t, _mm256_mul_ps(s, half));
  }
  for (; t < end; ++t) {
    const float s =
        linspace_value(near, far, step, t, n) + linspace_value(near, far, step, t + 1, n);
    result[t] = s * 0.5f;
  }
}

// Whether torch's CPU linspace computes linspace_value: its AVX2 and
// AVX-512 kernels do; its plain build (ATEN_CPU_CAPABILITY=default) rounds
// differently.
bool linspace_is_fused() {
  static const bool fused = [] {
    const std::string capability = at::get_cpu_capability();
    return capability == "AVX2" || capability == "AVX512";
  }();
  return fused;
}

// The host paths over all results, in parallel over ranges of them, each
// range written in runs of 64K depths whose pages are prefaulted just before.
constexpr int64_t kRun = 65536;

void stratified_midpoints_host(float near, float far, float* result, int n) {
  at::parallel_for(0, n - 1, 32768, [&](int64_t begin, int64_t end) {
    lumivox::write_in_runs(begin, end, kRun, {{result, 1, n - 1}}, [&](int64_t s, int64_t e) {
      stratified_midpoints_avx2(near, far, result, n, s, e);
    });
  });
}

void stratified_sampling_host(const float* boundaries, float* result, int n) {
  at::parallel_for(0, n - 1, 32768, [&](int64_t begin, int64_t end) {
    lumivox::write_in_runs(begin, end, kRun, {{result, 1, n - 1}}, [&](int64_t s, int64_t e) {
      stratified_sampling_avx2(boundaries, result, s, e);
    });
  });
}

void uniform_sampling_host(float* result, float near, float far, int n) {
  at::parallel_for(0, n, 32768, [&](int64_t begin, int64_t end) {
    lumivox::write_in_runs(begin, end, kRun, {{result, 1, n}}, [&](int64_t s, int64_t e) {
      uniform_sampling_avx2(result, near, far, n, s, e);
    });
  });
}

}  // namespace
#endif  // !defined(__CUDACC__) && defined(__x86_64__)

// The first index whose CDF entry reaches u, searching entries 0 ... M - 2
// only (M - 1 when none does; 0 for M <= 1).  The ordered less-than sends
// ties and NaN entries to the left.
LUMIVOX_DEVICE int search_cdf(const float* cdf, float u, int M) {
  int lo = 0;
  int hi = M - 1;
  while (lo < hi) {
    // floor((lo + hi) / 2), without forming a sum that could pass 2^31 - 1
    const int mid = lo + (hi - lo) / 2;
    // lo = mid + 1 if cdf[mid] < u, else hi = mid; as arithmetic rather than
    // a branch, which a CPU would mispredict half of the time for random u.
    const int right = cdf[mid] < u;
    lo += right * (mid + 1 - lo);
    hi = mid + right * (hi - mid);
  }
  return lo;
}

// The index the first uniform of a generator draws.
LUMIVOX_DEVICE int draw_index(lumivox::RandomState* state, const float* cdf, int M) {
  const float u = lumivox::random_uniform(state);
  return search_cdf(cdf, u, M);
}

// Thread t of the hierarchical sampler seeds with t + 1234, the signed 32-bit
// sum, sign-extended.
LUMIVOX_DEVICE long long hierarchical_seed(int t) {
  return static_cast<long long>(static_cast<int>(static_cast<unsigned int>(t) + 1234u));
}

// Every thread of the inverse transform sampler seeds with 1234.
constexpr unsigned long long kInverseTransformSeed = 1234ull;

// One draw per thread: seed hierarchical_seed(t), subsequence t, offset 0.
LUMIVOX_GLOBAL void hierarchical_sampling_kernel(const float* depths,  // [M]
                                                 const float* cdf,     // [>= M]
                                                 float* result,        // [n]
                                                 int n, int M) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= n) return;
  lumivox::RandomState state;
  lumivox::random_init(hierarchical_seed(t), static_cast<unsigned long long>(t), 0ull, &state);
  result[t] = depths[draw_index(&state, cdf, M)];
}

// One draw per thread: seed 1234 for every thread, subsequence t, offset 0.
LUMIVOX_GLOBAL void inverse_transform_sampling_kernel(const float* cdf,  // [M]
                                                      int* result,       // [n]
                                                      int n, int M) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= n) return;
  lumivox::RandomState state;
  lumivox::random_init(kInverseTransformSeed, static_cast<unsigned long long>(t), 0ull, &state);
  result[t] = draw_index(&state, cdf, M);
}

namespace {

// A one-dimensional float32 tensor on the backend's device, read through a
// contiguous copy when strided.  Its size is checked before any copy is made.
at::Tensor vector_input(const at::Tensor& t, const char* fn, const char* arg) {
  lumivox::check_float_tensor(t, fn, arg);
  TORCH_CHECK_VALUE(t.dim() == 1, fn, ": ", arg, " must be one-dimensional, got shape ",
                    t.sizes());
  lumivox::checked_count(t.size(0), fn, (std::string("the size of ") + arg).c_str());
  return t.resolve_neg().contiguous();
}

// Weights normalised by their total: running sum, divided by its last entry.
at::Tensor normalised_cdf(const at::Tensor& sample_weights) {
  at::Tensor cdf = sample_weights.cumsum(0);
  return cdf.div(cdf[-1]);
}

// Called right after the launch of a random sampler.
void check_launch() {
  const lumivox::Error e = lumivox::get_last_error();
  if (e != lumivox::kSuccess)
    throw std::runtime_error(std::string("CUDA kernel launch failed: ") +
                             lumivox::error_string(e));
}

#if defined(__CUDACC__)

// The cuda backend always launches the kernels.
bool hierarchical_sampling_host(const float*, const float*, float*, int, int) { return false; }
bool inverse_transform_sampling_host(const float*, int*, int, int) { return false; }

#else

// Host paths of the two random samplers: thread for thread the kernels' own
// seeds, subsequences and draws (draw_index), with the generators set up many
// at a time (lumivox_random.h) instead of by one full skip-ahead per thread,
// and a batch's uniforms searched together (search_cdfs).

// Each parallel task starts its generators with one full skip-ahead.
constexpr int64_t kDrawsPerTask = 4096;

#if defined(__x86_64__)
// search_cdf for eight draws at once, one per lane: every lane makes the
// scalar search's comparisons (cdf[mid] < u, ordered) on the same midpoints
// in the same order, and stops where it would; the loop runs until the last
// lane has stopped.  Entries are gathered only for lanes still searching.
__attribute__((target("avx2"))) __m256i search_cdf_avx2(const float* cdf, __m256 u, int M) {
  const __m256i one = _mm256_set1_epi32(1);
  __m256i lo = _mm256_setzero_si256();
  __m256i hi = _mm256_set1_epi32(M - 1);
  for (;;) {
    const __m256i searching = _mm256_cmpgt_epi32(hi, lo);
    if (_mm256_testz_si256(searching, searching)) return lo;
    const __m256i mid = _mm256_add_epi32(lo, _mm256_srli_epi32(_mm256_sub_epi32(hi, lo), 1));
    const __m256 entry = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), cdf, mid,
                                                  _mm256_castsi256_ps(searching), 4);
    const __m256i right =
        _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(entry, u, _CMP_LT_OQ)), searching);
    const __m256i left = _mm256_andnot_si256(right, searching);
    lo = _mm256_blendv_epi8(lo, _mm256_add_epi32(mid, one), right);
    hi = _mm256_blendv_epi8(hi, mid, left);
  }
}

// The same on sixteen lanes, the lanes still searching held in a mask.
__attribute__((target("avx512f"))) __m512i search_cdf_avx512(const float* cdf, __m512 u, int M) {
  const __m512i one = _mm512_set1_epi32(1);
  __m512i lo = _mm512_setzero_si512();
  __m512i hi = _mm512_set1_epi32(M - 1);
  for (;;) {
    const __mmask16 searching = _mm512_cmpgt_epi32_mask(hi, lo);
    if (searching == 0) return lo;
    const __m512i mid = _mm512_add_epi32(lo, _mm512_srli_epi32(_mm512_sub_epi32(hi, lo), 1));
    const __m512 entry =
        _mm512_mask_i32gather_ps(_mm512_setzero_ps(), searching, mid, cdf, 4);
    const __mmask16 right = _mm512_mask_cmp_ps_mask(searching, entry, u, _CMP_LT_OQ);
    lo = _mm512_mask_add_epi32(lo, right, mid, one);
    hi = _mm512_mask_mov_epi32(hi, searching & ~right, mid);
  }
}

__attribute__((target("avx512f"))) void search_cdfs_avx512(const float* cdf, int M,
                                                           const float* u, int count,
                                                           int* index) {
  int k = 0;
  for (; k + 16 <= count; k += 16)
    _mm512_storeu_si512(index + k, search_cdf_avx512(cdf, _mm512_loadu_ps(u + k), M));
  for (; k < count; ++k) index[k] = search_cdf(cdf, u[k], M);
}

__attribute__((target("avx2"))) void search_cdfs_avx2(const float* cdf, int M, const float* u,
                                                      int count, int* index) {
  int k = 0;
  for (; k + 8 <= count; k += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(index + k),
                        search_cdf_avx2(cdf, _mm256_loadu_ps(u + k), M));
  for (; k < count; ++k) index[k] = search_cdf(cdf, u[k], M);
}
#endif  // __x86_64__

// index[k] = search_cdf(cdf, u[k], M) for k < count.
void search_cdfs(const float* cdf, int M, const float* u, int count, int* index) {
#if defined(__x86_64__)
  if (lumivox::use_avx2 && lumivox::use_avx512) {
    search_cdfs_avx512(cdf, M, u, count, index);
    return;
  }
  if (lumivox::use_avx2) {
    search_cdfs_avx2(cdf, M, u, count, index);
    return;
  }
#endif
  for (int k = 0; k < count; ++k) index[k] = search_cdf(cdf, u[k], M);
}

// Threads begin ... end - 1 of hierarchical_sampling_kernel; out[k] is thread begin + k.
void hierarchical_sampling_range(const float* depths, const float* cdf, float* out, int M,
                                 int64_t begin, int64_t end, lumivox::RandomSimd simd) {
  constexpr int kBatch = lumivox::SeededSubsequences::kBatch;
  lumivox::SeededSubsequences generators(static_cast<uint64_t>(begin), simd);
  uint64_t seeds[kBatch];
  uint32_t bits[kBatch];
  float u[kBatch];
  int index[kBatch];
  for (int64_t first = begin; first < end; first += kBatch) {
    const int count = static_cast<int>(std::min<int64_t>(kBatch, end - first));
    for (int k = 0; k < count; ++k)
      seeds[k] = static_cast<uint64_t>(hierarchical_seed(static_cast<int>(first + k)));
    // A draw needs only its generator's first output.
    generators.first_outputs(seeds, count, bits);
    for (int k = 0; k < count; ++k) u[k] = lumivox::uniform_from_bits(bits[k]);
    search_cdfs(cdf, M, u, count, index);
    for (int k = 0; k < count; ++k) out[first - begin + k] = depths[index[k]];
  }
}

// Threads begin ... end - 1 of inverse_transform_sampling_kernel; out[k] is thread begin + k.
void inverse_transform_sampling_range(const float* cdf, int* out, int M, int64_t begin,
                                      int64_t end) {
  constexpr int kBatch = 64;
  lumivox::SubsequenceWalk generators(kInverseTransformSeed, static_cast<uint64_t>(begin));
  lumivox::RandomState states[kBatch];
  float u[kBatch];
  for (int64_t first = begin; first < end; first += kBatch) {
    const int count = static_cast<int>(std::min<int64_t>(kBatch, end - first));
    generators.next(count, states);
    for (int k = 0; k < count; ++k) u[k] = lumivox::random_uniform(&states[k]);
    search_cdfs(cdf, M, u, count, out + (first - begin));
  }
}

void hierarchical_sampling_tasks(const float* depths, const float* cdf, float* result, int n,
                                 int M, lumivox::RandomSimd simd) {
  at::parallel_for(0, n, kDrawsPerTask, [&](int64_t begin, int64_t end) {
    hierarchical_sampling_range(depths, cdf, result + begin, M, begin, end, simd);
  });
}

// Always taken on the host: every CPU runs at least the portable vectors.
bool hierarchical_sampling_host(const float* depths, const float* cdf, float* result, int n,
                                int M) {
  hierarchical_sampling_tasks(depths, cdf, result, n, M, lumivox::random_simd_supported());
  return true;
}

bool inverse_transform_sampling_host(const float* cdf, int* result, int n, int M) {
  at::parallel_for(0, n, kDrawsPerTask, [&](int64_t begin, int64_t end) {
    inverse_transform_sampling_range(cdf, result + begin, M, begin, end);
  });
  return true;
}

#endif  // backend

}  // namespace

// Each sampler in two parts: <name>_launch queues its kernel on the current
// stream and reports a refused launch without waiting (lumivox_autograd's
// operators call it, so their work stays stream-ordered), and the bound
// function <name>_cuda adds the wait before it returns.
at::Tensor stratified_sampling_launch(float near, float far, int num_points) {
  constexpr const char* fn = "stratified_sampling_cuda";
  TORCH_CHECK_VALUE(num_points >= 1, fn,
                    ": num_points must be at least 1 (it counts interval boundaries), got ",
                    num_points);
  const int n = lumivox::checked_work_items(num_points, fn, "num_points");
  const auto options = at::TensorOptions().device(lumivox::current_device()).dtype(at::kFloat);
  at::Tensor result = at::empty({n - 1}, options);  // every element is written
  if (n == 1) return result;

#if !defined(__CUDACC__) && defined(__x86_64__)
  // The boundaries linspace would give, made in the same pass as the midpoints.
  if (lumivox::use_avx2 && linspace_is_fused()) {
    stratified_midpoints_host(near, far, result.data_ptr<float>(), n);
    return result;
  }
#endif
  const at::Tensor boundaries = at::linspace(at::Scalar(near), at::Scalar(far), n, options);
#if !defined(__CUDACC__) && defined(__x86_64__)
  if (lumivox::use_avx2)
    stratified_sampling_host(boundaries.data_ptr<float>(), result.data_ptr<float>(), n);
  else
#endif
    LUMIVOX_LAUNCH(stratified_sampling_kernel, dim3(lumivox::num_blocks(n - 1)),
                   dim3(lumivox::kThreadsPerBlock), boundaries.data_ptr<float>(),
                   result.data_ptr<float>(), n);
  lumivox::raise_pending_error();
  return result;
}

at::Tensor stratified_sampling_cuda(float near, float far, int num_points) {
  at::Tensor result = stratified_sampling_launch(near, far, num_points);
  lumivox::stream_synchronize();
  lumivox::raise_pending_error();
  return result;
}

at::Tensor uniform_sampling_launch(float near, float far, int num_points) {
  constexpr const char* fn = "uniform_sampling_cuda";
  TORCH_CHECK_VALUE(num_points >= 0, fn, ": num_points must not be negative, got ", num_points);
  const int n = lumivox::checked_work_items(num_points, fn, "num_points");
  const auto options = at::TensorOptions().device(lumivox::current_device()).dtype(at::kFloat);
  at::Tensor result = at::empty({n}, options);  // every element is written
  if (n == 0) return result;

#if !defined(__CUDACC__) && defined(__x86_64__)
  if (lumivox::use_avx2)
    uniform_sampling_host(result.data_ptr<float>(), near, far, n);
  else
#endif
    LUMIVOX_LAUNCH(uniform_sampling_kernel, dim3(lumivox::num_blocks(n)),
                   dim3(lumivox::kThreadsPerBlock), result.data_ptr<float>(), near, far, n);
  lumivox::raise_pending_error();
  return result;
}

at::Tensor uniform_sampling_cuda(float near, float far, int num_points) {
  at::Tensor result = uniform_sampling_launch(near, far, num_points);
  lumivox::stream_synchronize();
  lumivox::raise_pending_error();
  return result;
}

at::Tensor hierarchical_sampling_launch(at::Tensor depths, at::Tensor sample_weights,
                                      int num_samples) {
  constexpr const char* fn = "hierarchical_sampling_cuda";
  lumivox::check_float_tensor(depths, fn, "depths");
  lumivox::check_float_tensor(sample_weights, fn, "sample_weights");
  lumivox::check_same_device(sample_weights, fn, "sample_weights", depths, "depths");
  const lumivox::DeviceGuard guard(depths.device());
  depths = vector_input(depths, fn, "depths");
  sample_weights = vector_input(sample_weights, fn, "sample_weights");
  const int M = static_cast<int>(depths.size(0));
  TORCH_CHECK_VALUE(M >= 1, fn, ": depths must hold at least one candidate, got none");
  // The search reads CDF entries up to M - 2 and the total is the last weight's entry.
  TORCH_CHECK_VALUE(sample_weights.size(0) >= M, fn,
                    ": sample_weights must hold one weight per candidate depth (", M,
                    "), got ", sample_weights.size(0));
  TORCH_CHECK_VALUE(num_samples >= 0, fn, ": num_samples must not be negative, got ",
                    num_samples);
  const int n = lumivox::checked_work_items(num_samples, fn, "num_samples");

  const at::Tensor cdf = normalised_cdf(sample_weights);
  const auto options = at::TensorOptions().device(depths.device()).dtype(at::kFloat);
  at::Tensor result = at::empty({n}, options);  // every element is drawn below
  if (n == 0) return result;

  if (!hierarchical_sampling_host(depths.data_ptr<float>(), cdf.data_ptr<float>(),
                                  result.data_ptr<float>(), n, M))
    LUMIVOX_LAUNCH(hierarchical_sampling_kernel, dim3(lumivox::num_blocks(n)),
                   dim3(lumivox::kThreadsPerBlock), depths.data_ptr<float>(),
                   cdf.data_ptr<float>(), result.data_ptr<float>(), n, M);
  check_launch();
  lumivox::raise_pending_error();
  return result;
}

at::Tensor hierarchical_sampling_cuda(at::Tensor depths, at::Tensor sample_weights,
                                      int num_samples) {
  at::Tensor result = hierarchical_sampling_launch(depths, sample_weights, num_samples);
  lumivox::stream_synchronize();
  lumivox::raise_pending_error();
  return result;
}

at::Tensor inverse_transform_sampling_launch(at::Tensor sample_weights, int num_samples) {
  constexpr const char* fn = "inverse_transform_sampling_cuda";
  lumivox::check_float_tensor(sample_weights, fn, "sample_weights");
  const lumivox::DeviceGuard guard(sample_weights.device());
  sample_weights = vector_input(sample_weights, fn, "sample_weights");
  const int M = static_cast<int>(sample_weights.size(0));
  TORCH_CHECK_VALUE(M >= 1, fn, ": sample_weights must hold at least one weight, got none");
  TORCH_CHECK_VALUE(num_samples >= 0, fn, ": num_samples must not be negative, got ",
                    num_samples);
  const int n = lumivox::checked_work_items(num_samples, fn, "num_samples");

  const at::Tensor cdf = normalised_cdf(sample_weights);
  const auto options = at::TensorOptions().device(sample_weights.device()).dtype(at::kInt);
  at::Tensor result = at::empty({n}, options);  // every element is drawn below
  if (n == 0) return result;

  if (!inverse_transform_sampling_host(cdf.data_ptr<float>(), result.data_ptr<int>(), n, M))
    LUMIVOX_LAUNCH(inverse_transform_sampling_kernel, dim3(lumivox::num_blocks(n)),
                   dim3(lumivox::kThreadsPerBlock), cdf.data_ptr<float>(),
                   result.data_ptr<int>(), n, M);
  check_launch();
  lumivox::raise_pending_error();
  return result;
}

at::Tensor inverse_transform_sampling_cuda(at::Tensor sample_weights, int num_samples) {
  at::Tensor result = inverse_transform_sampling_launch(sample_weights, num_samples);
  lumivox::stream_synchronize();
  lumivox::raise_pending_error();
  return result;
}
