// The lumivox module: the function table, in its fixed order.  Arguments are
// positional only (no names, no defaults); the doc strings are the table's.
#include <tuple>
#include <vector>

#include <torch/extension.h>

at::Tensor stratified_sampling_cuda(float near, float far, int num_points);
at::Tensor positional_encoding_cuda(at::Tensor input, int num_frequencies);
at::Tensor uniform_sampling_cuda(float near, float far, int num_points);
at::Tensor hierarchical_sampling_cuda(at::Tensor depths, at::Tensor sample_weights,
                                      int num_samples);
at::Tensor inverse_transform_sampling_cuda(at::Tensor sample_weights, int num_samples);
at::Tensor volume_rendering_cuda(at::Tensor densities, at::Tensor colors, at::Tensor deltas);
at::Tensor mlp_network_cuda(at::Tensor input_a, at::Tensor input_b,
                            std::vector<at::Tensor> weights);
at::Tensor rendering_loss_cuda(at::Tensor rendered_image, at::Tensor ground_truth_image);
std::tuple<at::Tensor, at::Tensor> generate_rays_cuda(at::Tensor intrinsics, int height,
                                                      int width);

PYBIND11_MODULE(lumivox, m) {
  m.def("stratified_sampling_cuda", &stratified_sampling_cuda, "Stratified Sampling CUDA");
  m.def("positional_encoding_cuda", &positional_encoding_cuda, "Positional Encoding CUDA");
  m.def("uniform_sampling_cuda", &uniform_sampling_cuda, "Uniform Sampling CUDA");
  m.def("hierarchical_sampling_cuda", &hierarchical_sampling_cuda, "Hierarchical Sampling CUDA");
  m.def("inverse_transform_sampling_cuda", &inverse_transform_sampling_cuda,
        "Inverse Transform Sampling CUDA");
  m.def("volume_rendering_cuda", &volume_rendering_cuda, "Volume Rendering CUDA");
  m.def("mlp_network_cuda", &mlp_network_cuda, "MLP Network using CUDA");
  m.def("rendering_loss_cuda", &rendering_loss_cuda, "MSE loss for rendering using CUDA");
  m.def("generate_rays_cuda", &generate_rays_cuda, "Generate rays using CUDA");
}
