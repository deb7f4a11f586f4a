// Gradient of the spherical-harmonics encoding for the directions: each
// basis function's partial derivatives in x, y and z (of the polynomials as
// written in sh_encoding.cu), weighted by the incoming gradient.
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_runtime.h"

int check_sh_inputs(const at::Tensor& directions, int64_t degree, const char* fn);

// One thread per direction.  The terms are added function by function in
// ascending order; a function's derivative constants are its own constant
// times the polynomial's exponents, rounded once.
LUMIVOX_GLOBAL void sh_encoding_backward_kernel(const float* grad,        // [N, degree^2]
                                                const float* directions,  // [N, 3]
                                                int N, int degree,
                                                float* grad_directions) { // [N, 3]
  const int n = blockIdx.x * blockDim.x + threadIdx.x;
  if (n >= N) return;
  const int64_t row = 3 * int64_t(n);  // 64-bit: 3 * n passes 2^31 past N / 3
  const float x = directions[row], y = directions[row + 1], z = directions[row + 2];
  const float* g = grad + int64_t(n) * degree * degree;
  float gx = 0.0f, gy = 0.0f, gz = 0.0f;
  if (degree >= 2) {
    gy = gy + g[1] * -0.48860251190291987f;
    gz = gz + g[2] * 0.48860251190291987f;
    gx = gx + g[3] * -0.48860251190291987f;
  }
  if (degree >= 3) {
    const float x2 = x * x, y2 = y * y, z2 = z * z;
    gx = gx + g[4] * (1.0925484305920792f * y);
    gy = gy + g[4] * (1.0925484305920792f * x);
    gy = gy + g[5] * (-1.0925484305920792f * z);
    gz = gz + g[5] * (-1.0925484305920792f * y);
    gz = gz + g[6] * (1.8923493915151202f * z);
    gx = gx + g[7] * (-1.0925484305920792f * z);
    gz = gz + g[7] * (-1.0925484305920792f * x);
    gx = gx + g[8] * (1.0925484305920792f * x);
    gy = gy + g[8] * (-1.0925484305920792f * y);
    if (degree >= 4) {
      const float xy = x * y, xz = x * z, yz = y * z;
      gx = gx + g[9] * (-3.5402615395598609f * xy);
      gy = gy + g[9] * (1.7701307697799304f * (y2 - x2));
      gx = gx + g[10] * (2.8906114426405538f * yz);
      gy = gy + g[10] * (2.8906114426405538f * xz);
      gz = gz + g[10] * (2.8906114426405538f * xy);
      gy = gy + g[11] * (0.45704579946446572f * (1.0f - 5.0f * z2));
      gz = gz + g[11] * (-4.5704579946446575f * yz);
      gz = gz + g[12] * (1.1195289977703462f * (5.0f * z2 - 1.0f));
      gx = gx + g[13] * (0.45704579946446572f * (1.0f - 5.0f * z2));
      gz = gz + g[13] * (-4.5704579946446575f * xz);
      gx = gx + g[14] * (2.8906114426405538f * xz);
      gy = gy + g[14] * (-2.8906114426405538f * yz);
      gz = gz + g[14] * (1.4453057213202769f * (x2 - y2));
      gx = gx + g[15] * (1.7701307697799304f * (y2 - x2));
      gy = gy + g[15] * (3.5402615395598609f * xy);
      if (degree >= 5) {
        const float s = 7.0f * z2 - 1.0f, t = 7.0f * z2 - 3.0f;
        gx = gx + g[16] * (2.5033429417967046f * y * (3.0f * x2 - y2));
        gy = gy + g[16] * (2.5033429417967046f * x * (x2 - 3.0f * y2));
        gx = gx + g[17] * (-10.620784618679583f * xy * z);
        gy = gy + g[17] * (5.3103923093397913f * z * (y2 - x2));
        gz = gz + g[17] * (1.7701307697799304f * y * (y2 - 3.0f * x2));
        gx = gx + g[18] * (0.94617469575756008f * y * s);
        gy = gy + g[18] * (0.94617469575756008f * x * s);
        gz = gz + g[18] * (13.246445740605841f * xy * z);
        gy = gy + g[19] * (0.66904654355728921f * z * t);
        gz = gz + g[19] * (2.0071396306718676f * y * s);
        gz = gz + g[20] * (2.1157109383040862f * z * t);
        gx = gx + g[21] * (0.66904654355728921f * z * t);
        gz = gz + g[21] * (2.0071396306718676f * x * s);
        gx = gx + g[22] * (0.94617469575756008f * x * s);
        gy = gy + g[22] * (-0.94617469575756008f * y * s);
        gz = gz + g[22] * (6.6232228703029206f * z * (x2 - y2));
        gx = gx + g[23] * (5.3103923093397913f * z * (y2 - x2));
        gy = gy + g[23] * (10.620784618679583f * xy * z);
        gz = gz + g[23] * (1.7701307697799304f * x * (3.0f * y2 - x2));
        gx = gx + g[24] * (2.5033429417967046f * x * (x2 - 3.0f * y2));
        gy = gy + g[24] * (2.5033429417967046f * y * (y2 - 3.0f * x2));
      }
    }
  }
  grad_directions[row] = gx;
  grad_directions[row + 1] = gy;
  grad_directions[row + 2] = gz;
}

at::Tensor sh_encoding_backward(const at::Tensor& grad, const at::Tensor& directions,
                                int64_t degree) {
  constexpr const char* fn = "sh_encoding_backward";
  const int N = check_sh_inputs(directions, degree, fn);
  lumivox::check_float_tensor(grad, fn, "grad");
  lumivox::check_same_device(grad, fn, "grad", directions, "directions");
  TORCH_CHECK_VALUE(grad.dim() == 2 && grad.size(0) == N && grad.size(1) == degree * degree, fn,
                    ": grad must have the encoding's shape [N, degree^2] = [", N, ", ",
                    degree * degree, "], got ", grad.sizes());
  const lumivox::DeviceGuard guard(directions.device());
  at::Tensor grad_directions = at::empty({N, 3}, directions.options());
  if (N == 0) return grad_directions;
  const at::Tensor grad_c = lumivox::float_input(grad, fn, "grad");
  const at::Tensor directions_c = lumivox::float_input(directions, fn, "directions");
  LUMIVOX_LAUNCH(sh_encoding_backward_kernel, dim3(lumivox::num_blocks(N)),
                 dim3(lumivox::kThreadsPerBlock), grad_c.data_ptr<float>(),
                 directions_c.data_ptr<float>(), N, int(degree),
                 grad_directions.data_ptr<float>());
  lumivox::raise_pending_error();
  return grad_directions;
}
