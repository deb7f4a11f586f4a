// The lumivox module: the function table, in its fixed order.  Arguments are
// positional only (no names, no defaults); the doc strings are the table's.
#include <tuple>
#include <vector>

#include <torch/extension.h>

std::tuple<at::Tensor, at::Tensor> generate_rays_cuda(at::Tensor intrinsics, int height,
                                                      int width);

PYBIND11_MODULE(lumivox, m) {
  m.def("generate_rays_cuda", &generate_rays_cuda, "Generate rays using CUDA");
}
