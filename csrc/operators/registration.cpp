// The operators of lumivox_autograd, in the torch.library namespace lumivox
// (torch.ops.lumivox.<name>).
//
// How an operator is added:
//  - its kernels and host wrapper go in csrc/operators/<operation>.cu (a
//    backward in <operation>_backward.cu, its kernels named after the
//    forward's: volume_rendering_kernel -> volume_rendering_backward_kernel);
//    setup.py compiles every csrc/operators/*.cu for both backends;
//  - here: the wrapper's declaration, one m.def line with its schema in
//    TORCH_LIBRARY, and one m.impl line in the device block (operators
//    without tensor arguments in the CompositeExplicitAutograd block);
//  - in Python: lumivox_autograd/<topic>.py registers its fake (shape-only)
//    implementation and, if it is differentiable, its autograd formula, and
//    defines the function users call; lumivox_autograd/__init__.py imports
//    the topic module and exports the function.
// Forward operators that run one of the nine call its own wrapper, compiled
// into this module from the same source, so they give the same bits and
// refuse the same inputs with the same messages.
#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include <Python.h>
#include <torch/library.h>

#include <ATen/core/Tensor.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <c10/util/Exception.h>

// The nine's wrappers (csrc/<operation>.cu), in the form that queues the
// kernels without waiting for them (<name>_launch): an operator's work stays
// ordered on PyTorch's current stream, as PyTorch's own operators do, and
// can be captured in a CUDA graph.  positional_encoding_cuda never waits.
at::Tensor stratified_sampling_launch(float near, float far, int num_points);
at::Tensor positional_encoding_cuda(at::Tensor input, int num_frequencies);
at::Tensor uniform_sampling_launch(float near, float far, int num_points);
at::Tensor hierarchical_sampling_launch(at::Tensor depths, at::Tensor sample_weights,
                                        int num_samples);
at::Tensor inverse_transform_sampling_launch(at::Tensor sample_weights, int num_samples);
at::Tensor volume_rendering_launch(at::Tensor densities, at::Tensor colors, at::Tensor deltas);
at::Tensor rendering_loss_launch(at::Tensor rendered_image, at::Tensor ground_truth_image,
                                 const char* fn);
std::tuple<at::Tensor, at::Tensor> generate_rays_launch(at::Tensor intrinsics, int height,
                                                        int width);

// The network keeping its layers' outputs, and the backward operators
// (csrc/operators/<operation>_backward.cu).
std::vector<at::Tensor> mlp_network_layers(const at::Tensor& input_a, const at::Tensor& input_b,
                                           at::TensorList weights, bool last_relu);
at::Tensor mlp_network_result(const at::Tensor& input_a, const at::Tensor& input_b,
                              at::TensorList weights, bool last_relu);
std::tuple<at::Tensor, at::Tensor, std::vector<at::Tensor>> mlp_network_backward(
    const at::Tensor& grad, const at::Tensor& input_a, const at::Tensor& input_b,
    at::TensorList weights, at::TensorList layers, bool last_relu,
    std::array<bool, 3> output_mask);
at::Tensor positional_encoding_backward(const at::Tensor& grad, const at::Tensor& input,
                                        const at::Tensor& output, int64_t num_frequencies);
std::tuple<at::Tensor, at::Tensor, at::Tensor> volume_rendering_backward(
    const at::Tensor& grad, const at::Tensor& densities, const at::Tensor& colors,
    const at::Tensor& deltas);
std::tuple<at::Tensor, at::Tensor> rendering_loss_backward(const at::Tensor& grad,
                                                           const at::Tensor& rendered_image,
                                                           const at::Tensor& ground_truth_image);

// Per-ray samplers and compositing for training (csrc/operators/<operation>.cu).
at::Tensor stratified_depths(const at::Tensor& near, const at::Tensor& far, int64_t num_samples,
                             bool jitter, int64_t seed, int64_t offset);
at::Tensor importance_depths(const at::Tensor& edges, const at::Tensor& weights,
                             int64_t num_samples, bool stratified, int64_t seed, int64_t offset);
at::Tensor merge_depths(const at::Tensor& coarse, const at::Tensor& fine);
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor> composite(const at::Tensor& densities,
                                                                     const at::Tensor& colors,
                                                                     const at::Tensor& deltas,
                                                                     const at::Tensor& depths);
std::tuple<at::Tensor, at::Tensor, at::Tensor> composite_backward(
    const at::Tensor& grad_color, const at::Tensor& grad_weights, const at::Tensor& grad_opacity,
    const at::Tensor& grad_depth, const at::Tensor& densities, const at::Tensor& colors,
    const at::Tensor& deltas, const at::Tensor& depths);

// Encodings for radiance fields: the multiresolution hash grid and spherical
// harmonics (csrc/operators/hash_grid_encoding*.cu, sh_encoding*.cu).
at::Tensor hash_grid_encoding(const at::Tensor& points, const at::Tensor& table,
                              double base_resolution, double per_level_scale);
at::Tensor hash_grid_encoding_backward(const at::Tensor& grad, const at::Tensor& points,
                                       const at::Tensor& table, double base_resolution,
                                       double per_level_scale);
at::Tensor hash_grid_encoding_backward_sorted(const at::Tensor& grad, const at::Tensor& points,
                                              const at::Tensor& table, double base_resolution,
                                              double per_level_scale);
at::Tensor sh_encoding(const at::Tensor& directions, int64_t degree);
at::Tensor sh_encoding_backward(const at::Tensor& grad, const at::Tensor& directions,
                                int64_t degree);
// The grid field's per-sample work in one operator (csrc/operators/grid_field*.cu).
std::vector<at::Tensor> grid_field(const at::Tensor& points, const at::Tensor& table,
                                   double base_resolution, double per_level_scale,
                                   at::TensorList density_weights, const at::Tensor& colour_input,
                                   at::TensorList colour_weights,
                                   const std::optional<at::Tensor>& encoded, bool every_layer);
std::tuple<at::Tensor, std::vector<at::Tensor>, at::Tensor, std::vector<at::Tensor>>
grid_field_backward(const at::Tensor& grad_density, const at::Tensor& grad_colour,
                    const at::Tensor& points, const at::Tensor& table, double base_resolution,
                    double per_level_scale, at::TensorList density_weights,
                    const at::Tensor& colour_input, at::TensorList colour_weights,
                    const at::Tensor& encoded, at::TensorList layers,
                    std::array<bool, 3> output_mask);
// Empty-space skipping: packed ray marching through an occupancy grid,
// packed compositing and early termination (csrc/operators/<operation>.cu).
std::tuple<at::Tensor, at::Tensor, at::Tensor> march_rays(
    const at::Tensor& origins, const at::Tensor& directions, const at::Tensor& near,
    const at::Tensor& far, const at::Tensor& occupancy, const at::Tensor& aabb, double step_size,
    bool jitter, int64_t seed, int64_t offset, double cone_angle,
    std::optional<double> max_step_size, int64_t groups,
    const std::optional<at::Tensor>& pyramid);
at::Tensor march_rays_pyramid(const at::Tensor& occupancy);
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor> composite_packed(
    const at::Tensor& densities, const at::Tensor& colors, const at::Tensor& t_starts,
    const at::Tensor& t_ends, const at::Tensor& ray_offsets);
std::tuple<at::Tensor, at::Tensor> composite_packed_backward(
    const at::Tensor& grad_color, const at::Tensor& grad_opacity, const at::Tensor& grad_depth,
    const at::Tensor& grad_weights, const at::Tensor& densities, const at::Tensor& colors,
    const at::Tensor& t_starts, const at::Tensor& t_ends, const at::Tensor& ray_offsets);
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor> visible_samples(
    const at::Tensor& densities, const at::Tensor& t_starts, const at::Tensor& t_ends,
    const at::Tensor& ray_offsets, double threshold);
// Regularisers on packed samples (csrc/operators/distortion_loss.cu).
at::Tensor distortion_loss(const at::Tensor& weights, const at::Tensor& t_starts,
                           const at::Tensor& t_ends, const at::Tensor& ray_offsets);
at::Tensor distortion_loss_backward(const at::Tensor& grad, const at::Tensor& weights,
                                    const at::Tensor& t_starts, const at::Tensor& t_ends,
                                    const at::Tensor& ray_offsets);

namespace {

// The nine take C ints; an operator's int is 64-bit.  A value outside the
// 32-bit range is refused rather than wrapped.
int narrow_int(int64_t value, const char* fn, const char* arg) {
  TORCH_CHECK_VALUE(value >= INT32_MIN && value <= INT32_MAX, fn, ": ", arg, " is ", value,
                    ", outside the 32-bit int range");
  return static_cast<int>(value);
}

at::Tensor stratified_sampling(double near, double far, int64_t num_points) {
  return stratified_sampling_launch(float(near), float(far),
                                    narrow_int(num_points, "stratified_sampling_cuda", "num_points"));
}

at::Tensor uniform_sampling(double near, double far, int64_t num_points) {
  return uniform_sampling_launch(float(near), float(far),
                                 narrow_int(num_points, "uniform_sampling_cuda", "num_points"));
}

at::Tensor hierarchical_sampling(const at::Tensor& depths, const at::Tensor& sample_weights,
                                 int64_t num_samples) {
  return hierarchical_sampling_launch(
      depths, sample_weights, narrow_int(num_samples, "hierarchical_sampling_cuda", "num_samples"));
}

at::Tensor inverse_transform_sampling(const at::Tensor& sample_weights, int64_t num_samples) {
  return inverse_transform_sampling_launch(
      sample_weights, narrow_int(num_samples, "inverse_transform_sampling_cuda", "num_samples"));
}

std::tuple<at::Tensor, at::Tensor> generate_rays(const at::Tensor& intrinsics, int64_t height,
                                                 int64_t width) {
  return generate_rays_launch(intrinsics, narrow_int(height, "generate_rays_cuda", "height"),
                              narrow_int(width, "generate_rays_cuda", "width"));
}

at::Tensor positional_encoding(const at::Tensor& input, int64_t num_frequencies) {
  return positional_encoding_cuda(
      input, narrow_int(num_frequencies, "positional_encoding_cuda", "num_frequencies"));
}

at::Tensor volume_rendering(const at::Tensor& densities, const at::Tensor& colors,
                            const at::Tensor& deltas) {
  return volume_rendering_launch(densities, colors, deltas);
}

at::Tensor rendering_loss(const at::Tensor& rendered_image, const at::Tensor& ground_truth_image) {
  return rendering_loss_launch(rendered_image, ground_truth_image, "rendering_loss_cuda");
}

// The network's result: the last of mlp_network_layers' outputs, which the
// backward needs all of.  Autograd, fake tensors and tracing see
// mlp_network_layers.
at::Tensor mlp_network(const at::Tensor& input_a, const at::Tensor& input_b,
                       at::TensorList weights, bool last_relu) {
  static const auto layers =
      c10::Dispatcher::singleton()
          .findSchemaOrThrow("lumivox::mlp_network_layers", "")
          .typed<std::vector<at::Tensor>(const at::Tensor&, const at::Tensor&, at::TensorList,
                                         bool)>();
  return layers.call(input_a, input_b, weights, last_relu).back();
}

}  // namespace

TORCH_LIBRARY(lumivox, m) {
  // Not differentiable: passed through so that a whole pipeline traces.
  m.def("generate_rays(Tensor intrinsics, int height, int width) -> (Tensor, Tensor)");
  m.def("stratified_sampling(float near, float far, int num_points) -> Tensor");
  m.def("uniform_sampling(float near, float far, int num_points) -> Tensor");
  m.def("hierarchical_sampling(Tensor depths, Tensor sample_weights, int num_samples) -> Tensor");
  m.def("inverse_transform_sampling(Tensor sample_weights, int num_samples) -> Tensor");
  // Differentiable, each with its backward.
  m.def("positional_encoding(Tensor input, int num_frequencies) -> Tensor");
  m.def("positional_encoding_backward(Tensor grad, Tensor input, Tensor output,"
        " int num_frequencies) -> Tensor");
  m.def("mlp_network(Tensor input_a, Tensor input_b, Tensor[] weights, bool last_relu=True)"
        " -> Tensor");
  m.def("mlp_network_layers(Tensor input_a, Tensor input_b, Tensor[] weights,"
        " bool last_relu=True) -> Tensor[]");
  // The result alone, for passes without gradient (not differentiable).
  m.def("mlp_network_result(Tensor input_a, Tensor input_b, Tensor[] weights,"
        " bool last_relu=True) -> Tensor");
  // output_mask: which of the gradients (input_a, input_b, weights) to
  // compute; the others come back empty.
  m.def("mlp_network_backward(Tensor grad, Tensor input_a, Tensor input_b, Tensor[] weights,"
        " Tensor[] layers, bool last_relu, bool[3] output_mask=[True, True, True])"
        " -> (Tensor, Tensor, Tensor[])");
  m.def("volume_rendering(Tensor densities, Tensor colors, Tensor deltas) -> Tensor");
  m.def("volume_rendering_backward(Tensor grad, Tensor densities, Tensor colors, Tensor deltas)"
        " -> (Tensor, Tensor, Tensor)");
  m.def("rendering_loss(Tensor rendered_image, Tensor ground_truth_image) -> Tensor");
  m.def("rendering_loss_backward(Tensor grad, Tensor rendered_image, Tensor ground_truth_image)"
        " -> (Tensor, Tensor)");
  // Per-ray samplers (not differentiable) and compositing for training.
  m.def("stratified_depths(Tensor near, Tensor far, int num_samples, bool jitter=False,"
        " int seed=0, int offset=0) -> Tensor");
  m.def("importance_depths(Tensor edges, Tensor weights, int num_samples,"
        " bool stratified=False, int seed=0, int offset=0) -> Tensor");
  m.def("merge_depths(Tensor coarse, Tensor fine) -> Tensor");
  m.def("composite(Tensor densities, Tensor colors, Tensor deltas, Tensor depths)"
        " -> (Tensor, Tensor, Tensor, Tensor)");
  m.def("composite_backward(Tensor grad_color, Tensor grad_weights, Tensor grad_opacity,"
        " Tensor grad_depth, Tensor densities, Tensor colors, Tensor deltas, Tensor depths)"
        " -> (Tensor, Tensor, Tensor)");
  // Encodings: hash grid (gradient for the table only; the backward reads the
  // table's shape) and spherical harmonics (gradient for the directions).
  // _hash_grid_encoding_backward_sorted runs the GPU's schedule of the
  // backward on any backend, for the tests.
  m.def("hash_grid_encoding(Tensor points, Tensor table, float base_resolution,"
        " float per_level_scale) -> Tensor");
  m.def("hash_grid_encoding_backward(Tensor grad, Tensor points, Tensor table,"
        " float base_resolution, float per_level_scale) -> Tensor");
  m.def("_hash_grid_encoding_backward_sorted(Tensor grad, Tensor points, Tensor table,"
        " float base_resolution, float per_level_scale) -> Tensor");
  m.def("sh_encoding(Tensor directions, int degree) -> Tensor");
  m.def("sh_encoding_backward(Tensor grad, Tensor directions, int degree) -> Tensor");
  // The grid field: hash-grid encoding, density network, colour network on
  // the density's features after the first joined with colour_input
  // (encoded: the points' encoding if the caller has it).  With every_layer,
  // the encoding (unless given) and every layer's output (what the backward
  // reads); otherwise the two networks' results.  output_mask: which of the
  // gradients (table, weights, colour_input) to compute.
  m.def("grid_field(Tensor points, Tensor table, float base_resolution, float per_level_scale,"
        " Tensor[] density_weights, Tensor colour_input, Tensor[] colour_weights,"
        " Tensor? encoded=None, bool every_layer=True) -> Tensor[]");
  m.def("grid_field_backward(Tensor grad_density, Tensor grad_colour, Tensor points,"
        " Tensor table, float base_resolution, float per_level_scale, Tensor[] density_weights,"
        " Tensor colour_input, Tensor[] colour_weights, Tensor encoded, Tensor[] layers,"
        " bool[3] output_mask=[True, True, True]) -> (Tensor, Tensor[], Tensor, Tensor[])");
  // Empty-space skipping on packed samples (ray r owns samples
  // ray_offsets[r] ... ray_offsets[r + 1] - 1).
  m.def("march_rays(Tensor origins, Tensor directions, Tensor near, Tensor far,"
        " Tensor occupancy, Tensor aabb, float step_size, bool jitter=False, int seed=0,"
        " int offset=0, float cone_angle=0., float? max_step_size=None, int groups=1,"
        " Tensor? pyramid=None) -> (Tensor, Tensor, Tensor)");
  m.def("march_rays_pyramid(Tensor occupancy) -> Tensor");
  m.def("composite_packed(Tensor densities, Tensor colors, Tensor t_starts, Tensor t_ends,"
        " Tensor ray_offsets) -> (Tensor, Tensor, Tensor, Tensor)");
  m.def("composite_packed_backward(Tensor grad_color, Tensor grad_opacity, Tensor grad_depth,"
        " Tensor grad_weights, Tensor densities, Tensor colors, Tensor t_starts, Tensor t_ends,"
        " Tensor ray_offsets) -> (Tensor, Tensor)");
  m.def("visible_samples(Tensor densities, Tensor t_starts, Tensor t_ends, Tensor ray_offsets,"
        " float threshold) -> (Tensor, Tensor, Tensor, Tensor)");
  // Regularisers on packed samples: the distortion of each ray's weights
  // (gradient for the weights).
  m.def("distortion_loss(Tensor weights, Tensor t_starts, Tensor t_ends, Tensor ray_offsets)"
        " -> Tensor");
  m.def("distortion_loss_backward(Tensor grad, Tensor weights, Tensor t_starts, Tensor t_ends,"
        " Tensor ray_offsets) -> Tensor");
}

// Tensors live on the CPU for the host backend and on the GPU for cuda.
// Sparse tensors on that device reach the same wrappers (see the blocks
// after this one), whose checks refuse them with a TypeError naming the
// argument, as the nine do, where the dispatcher would raise
// NotImplementedError.
#if defined(LUMIVOX_CUDA_BACKEND)
#define LUMIVOX_DISPATCH_KEY CUDA
#define LUMIVOX_SPARSE_KEY SparseCUDA
#define LUMIVOX_SPARSE_CSR_KEY SparseCsrCUDA
#else
#define LUMIVOX_DISPATCH_KEY CPU
#define LUMIVOX_SPARSE_KEY SparseCPU
#define LUMIVOX_SPARSE_CSR_KEY SparseCsrCPU
#endif

static void register_device_kernels(torch::Library& m) {
  m.impl("generate_rays", &generate_rays);
  m.impl("hierarchical_sampling", &hierarchical_sampling);
  m.impl("inverse_transform_sampling", &inverse_transform_sampling);
  m.impl("positional_encoding", &positional_encoding);
  m.impl("positional_encoding_backward", &positional_encoding_backward);
  m.impl("mlp_network_layers", &mlp_network_layers);
  m.impl("mlp_network_result", &mlp_network_result);
  m.impl("mlp_network_backward", &mlp_network_backward);
  m.impl("volume_rendering", &volume_rendering);
  m.impl("volume_rendering_backward", &volume_rendering_backward);
  m.impl("rendering_loss", &rendering_loss);
  m.impl("rendering_loss_backward", &rendering_loss_backward);
  m.impl("stratified_depths", &stratified_depths);
  m.impl("importance_depths", &importance_depths);
  m.impl("merge_depths", &merge_depths);
  m.impl("composite", &composite);
  m.impl("composite_backward", &composite_backward);
  m.impl("hash_grid_encoding", &hash_grid_encoding);
  m.impl("hash_grid_encoding_backward", &hash_grid_encoding_backward);
  m.impl("_hash_grid_encoding_backward_sorted", &hash_grid_encoding_backward_sorted);
  m.impl("grid_field", &grid_field);
  m.impl("grid_field_backward", &grid_field_backward);
  m.impl("sh_encoding", &sh_encoding);
  m.impl("sh_encoding_backward", &sh_encoding_backward);
  m.impl("march_rays", &march_rays);
  m.impl("march_rays_pyramid", &march_rays_pyramid);
  m.impl("composite_packed", &composite_packed);
  m.impl("composite_packed_backward", &composite_packed_backward);
  m.impl("visible_samples", &visible_samples);
  m.impl("distortion_loss", &distortion_loss);
  m.impl("distortion_loss_backward", &distortion_loss_backward);
}

TORCH_LIBRARY_IMPL(lumivox, LUMIVOX_DISPATCH_KEY, m) { register_device_kernels(m); }
TORCH_LIBRARY_IMPL(lumivox, LUMIVOX_SPARSE_KEY, m) { register_device_kernels(m); }
TORCH_LIBRARY_IMPL(lumivox, LUMIVOX_SPARSE_CSR_KEY, m) { register_device_kernels(m); }

// No tensor argument to dispatch on: the result goes where the backend's
// tensors live.
TORCH_LIBRARY_IMPL(lumivox, CompositeExplicitAutograd, m) {
  m.impl("stratified_sampling", &stratified_sampling);
  m.impl("uniform_sampling", &uniform_sampling);
}

TORCH_LIBRARY_IMPL(lumivox, CompositeImplicitAutograd, m) {
  m.impl("mlp_network", &mlp_network);
}

// Importing lumivox_autograd._C registers the operators above.
// Its one attribute, backend, says where tensors live ("host" or "cuda").
extern "C" PyMODINIT_FUNC PyInit__C(void) {
  static PyModuleDef module = {PyModuleDef_HEAD_INIT, "_C",
                               "lumivox_autograd's operators (torch.ops.lumivox)", -1, nullptr};
  PyObject* m = PyModule_Create(&module);
#if defined(LUMIVOX_CUDA_BACKEND)
  constexpr const char* backend = "cuda";
#else
  constexpr const char* backend = "host";
#endif
  if (m != nullptr && PyModule_AddStringConstant(m, "backend", backend) != 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
