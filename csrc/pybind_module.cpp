// The lumivox module: the function table, in its fixed order.  Arguments are
// positional only (no names, no defaults); the doc strings are the table's.
#include <tuple>
#include <vector>

#include <torch/extension.h>

at::Tensor stratified_sampling_cuda(float near, float far, int num_points);
at::Tensor uniform_sampling_cuda(float near, float far, int num_points);
at::Tensor hierarchical_sampling_cuda(at::Tensor depths, at::Tensor sample_weights,
                                      int num_samples);
at::Tensor inverse_transform_sampling_cuda(at::Tensor sample_weights, int num_samples);
std::tuple<at::Tensor, at::Tensor> generate_rays_cuda(at::Tensor intrinsics, int height,
                                                      int width);

PYBIND11_MODULE(lumivox, m) {
  m.def("stratified_sampling_cuda", &stratified_sampling_cuda, "Stratified Sampling CUDA");
  m.def("uniform_sampling_cuda", &uniform_sampling_cuda, "Uniform Sampling CUDA");
  m.def("hierarchical_sampling_cuda", &hierarchical_sampling_cuda, "Hierarchical Sampling CUDA");
  m.def("inverse_transform_sampling_cuda", &inverse_transform_sampling_cuda,
        "Inverse Transform Sampling CUDA");
  m.def("generate_rays_cuda", &generate_rays_cuda, "Generate rays using CUDA");
}
