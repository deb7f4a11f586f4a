// Spherical-harmonics encoding of directions: the real spherical-harmonics
// basis up to a degree of 1 ... 5 (1, 4, 9, 16 or 25 functions).
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"

// The basis at (x, y, z), functions 0 ... degree^2 - 1 in the usual order
// (band by band, m = -band ... band within a band), with the Condon-Shortley
// phase: the constants are sqrt((2 band + 1) / 4 pi) times the normalising
// factors of each order.  The polynomials are evaluated as written, for
// whatever (x, y, z) is given; they are the harmonics on unit vectors.
LUMIVOX_HOST_DEVICE void sh_basis(float x, float y, float z, int degree, float* out) {
  out[0] = 0.28209479177387814f;
  if (degree <= 1) return;
  out[1] = -0.48860251190291987f * y;
  out[2] = 0.48860251190291987f * z;
  out[3] = -0.48860251190291987f * x;
  if (degree <= 2) return;
  const float xy = x * y, xz = x * z, yz = y * z;
  const float x2 = x * x, y2 = y * y, z2 = z * z;
  out[4] = 1.0925484305920792f * xy;
  out[5] = -1.0925484305920792f * yz;
  out[6] = 0.94617469575755997f * z2 - 0.31539156525251999f;
  out[7] = -1.0925484305920792f * xz;
  out[8] = 0.54627421529603959f * (x2 - y2);
  if (degree <= 3) return;
  out[9] = 0.59004358992664352f * y * (y2 - 3.0f * x2);
  out[10] = 2.8906114426405538f * xy * z;
  out[11] = 0.45704579946446572f * y * (1.0f - 5.0f * z2);
  out[12] = 0.3731763325901154f * z * (5.0f * z2 - 3.0f);
  out[13] = 0.45704579946446572f * x * (1.0f - 5.0f * z2);
  out[14] = 1.4453057213202769f * z * (x2 - y2);
  out[15] = 0.59004358992664352f * x * (3.0f * y2 - x2);
  if (degree <= 4) return;
  out[16] = 2.5033429417967046f * xy * (x2 - y2);
  out[17] = 1.7701307697799304f * yz * (y2 - 3.0f * x2);
  out[18] = 0.94617469575756008f * xy * (7.0f * z2 - 1.0f);
  out[19] = 0.66904654355728921f * yz * (7.0f * z2 - 3.0f);
  out[20] = 0.10578554691520431f * (35.0f * z2 * z2 - 30.0f * z2 + 3.0f);
  out[21] = 0.66904654355728921f * xz * (7.0f * z2 - 3.0f);
  out[22] = 0.47308734787878004f * (x2 - y2) * (7.0f * z2 - 1.0f);
  out[23] = 1.7701307697799304f * xz * (3.0f * y2 - x2);
  out[24] = 0.62583573544917614f * (x2 * x2 - 6.0f * x2 * y2 + y2 * y2);
}

// One thread per direction; its degree^2 values are one row of the result.
LUMIVOX_GLOBAL void sh_encoding_kernel(const float* directions,  // [N, 3]
                                       int N, int degree,
                                       float* result) {          // [N, degree^2]
  const int n = blockIdx.x * blockDim.x + threadIdx.x;
  if (n >= N) return;
  float basis[25];
  const float* d = directions + 3 * int64_t(n);  // 64-bit: 3 * n passes 2^31 past N / 3
  sh_basis(d[0], d[1], d[2], degree, basis);
  const int width = degree * degree;
  float* out = result + int64_t(n) * width;
  for (int k = 0; k < width; ++k) out[k] = basis[k];
}

// directions: float32 [N, 3]; degree 1 ... 5.  Returns N.
int check_sh_inputs(const at::Tensor& directions, int64_t degree, const char* fn) {
  lumivox::check_float_tensor(directions, fn, "directions");
  TORCH_CHECK_VALUE(directions.dim() == 2 && directions.size(1) == 3, fn,
                    ": directions must have shape [N, 3], got ", directions.sizes());
  TORCH_CHECK_VALUE(degree >= 1 && degree <= 5, fn, ": degree must be 1 ... 5, got ", degree);
  const int N = lumivox::checked_work_items(directions.size(0), fn, "the number of directions N");
  lumivox::checked_count(int64_t(N) * degree * degree, fn,
                         "the result's element count N * degree^2");
  return N;
}

at::Tensor sh_encoding(const at::Tensor& directions, int64_t degree) {
  constexpr const char* fn = "sh_encoding";
  const int N = check_sh_inputs(directions, degree, fn);
  const lumivox::DeviceGuard guard(directions.device());
  at::Tensor result = at::empty({N, degree * degree}, directions.options());
  if (N == 0) return result;
  const at::Tensor directions_c = lumivox::float_input(directions, fn, "directions");
  LUMIVOX_LAUNCH(sh_encoding_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), directions_c.data_ptr<float>(), N,
                 int(degree), result.data_ptr<float>());
  lumivox::raise_pending_error();
  return result;
}
